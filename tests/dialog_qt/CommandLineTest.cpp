// The dialogs answer --help and --version on the terminal and exit 0 before any window exists:
// the runs have no display, and a program that made one would abort.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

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
        {TEVORO_UPDATE_SIM, "tevoro-update-sim", "--help", true, "SCENARIO.json"},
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

}  // namespace
