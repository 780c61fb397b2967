// The dialogs answer --help and --version on the terminal and exit 0 before any window exists:
// the runs have no display, and a program that made one would abort.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>
#include <utility>

namespace {

struct Answer {
    int code = -1;
    std::string out;
};

Answer RunProgram(const std::string& program, const std::string& args) {
    // A program that opened its dialog anyway (on -platform offscreen) is ended after a while.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout -k 5 30 '" + program + "' " +
        args + " 2>/dev/null </dev/null";
    Answer answer;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return answer;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        answer.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    answer.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return answer;
}

struct Case {
    const char* program;
    const char* name;  // as the usage line and the version line give it
    const char* args;
    bool help;             // else the version
    const char* argument;  // the argument the help names; empty: none
};

TEST(DialogCommandLine, HelpAndVersionAnswerOnTheTerminal) {
    const Case cases[] = {
        {TEVORO_UPDATE, "tevoro-update", "--help", true, ""},
        {TEVORO_UPDATE, "tevoro-update", "-h", true, ""},
        {TEVORO_UPDATE, "tevoro-update", "--version", false, ""},
        {TEVORO_UPDATE, "tevoro-update", "-v", false, ""},
        // Qt's own options before it change nothing.
        {TEVORO_UPDATE, "tevoro-update", "-platform offscreen -reverse --help", true, ""},
        {TEVORO_UPDATE_SIM, "tevoro-update-sim", "--help", true, "SCENARIO.json|replay:TRACE"},
        {TEVORO_UPDATE_SIM, "tevoro-update-sim", "scenario.json --version", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const Answer answer = RunProgram(c.program, c.args);
        EXPECT_EQ(answer.code, 0);
        if (c.help) {
            const std::string usage = std::string(c.name) + " [options]";
            EXPECT_EQ(answer.out.rfind("Usage: ", 0), 0u) << answer.out;
            EXPECT_NE(answer.out.find(usage), std::string::npos) << answer.out;
            EXPECT_NE(answer.out.find("--version"), std::string::npos) << answer.out;
            if (*c.argument != '\0') {
                EXPECT_NE(answer.out.find(std::string("[") + c.argument + "]"), std::string::npos)
                    << answer.out;
            } else {
                EXPECT_EQ(answer.out.find("Arguments:"), std::string::npos) << answer.out;
            }
        } else {
            EXPECT_EQ(answer.out, std::string(c.name) + " " + TEVORO_VERSION + "\n");
        }
    }
}

// A trace the sim dialog cannot replay is refused on the terminal with exit 2, before a window
// exists, as a scenario it cannot use is.
TEST(DialogCommandLine, TheSimDialogRefusesATraceItCannotReplay) {
    const std::string old = ::testing::TempDir() + "tevoro-old.trace";
    if (FILE* f = std::fopen(old.c_str(), "w")) {
        std::fputs("# tevoro HID trace 1: time-ms handle event [details]\n", f);
        std::fclose(f);
    }
    for (const auto& [trace, said] :
         {std::pair{old, "a trace of format 1, written by an older version"},
          {std::string("/nonexistent.trace"), "cannot be read"}}) {
        SCOPED_TRACE(trace);
        const std::string command = "QT_QPA_PLATFORM=offscreen timeout -k 5 30 '" +
                                    std::string(TEVORO_UPDATE_SIM) + "' 'replay:" + trace +
                                    "' 2>&1 </dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[512];
        for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
        EXPECT_NE(out.find("tevoro-update-sim: replay: " + trace + ": "), std::string::npos) << out;
        EXPECT_NE(out.find(said), std::string::npos) << out;
    }
    std::remove(old.c_str());
}

}  // namespace
