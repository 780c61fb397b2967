// tevoro-flash end to end: the real binary against its built-in simulated controller, which runs on
// a virtual clock here (TEVORO_SIM_VIRTUAL_CLOCK=1) so the protocol's delays cost no real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/UnpackedArchive.h"

namespace {

// --simulate= with a sample scenario of the source tree, by its path (a bare name is looked up
// only where the package installs them).
std::string SampleScenario(const std::string& name) {
    return "--simulate=" + std::string(TEVORO_SAMPLE_SCENARIOS) + "/" + name + ".json";
}

namespace fs = std::filesystem;
using nlohmann::json;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
    const std::string s = ReadText(p);
    return {s.begin(), s.end()};
}

// UTF-8 to the UTF-16LE bytes the log holds (BMP only, which is all the log uses).
std::string Utf16le(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        uint32_t c = b;
        size_t n = 1;
        if (b >= 0xE0) {
            c = ((b & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
            n = 3;
        } else if (b >= 0xC0) {
            c = ((b & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            n = 2;
        }
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
        i += n;
    }
    return out;
}

class FlashCli : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tevoro-cli-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        chmod(templ, 0755);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    fs::path Path(const std::string& name) const { return m_Dir / name; }

    // Runs tevoro-flash with args; env is a prefix of NAME=value words for the shell.
    RunResult Flash(const std::vector<std::string>& args, const std::string& env = "",
                    const std::string& wrapper = "") const {
        std::string cmd = "TEVORO_SIM_VIRTUAL_CLOCK=1 LANGUAGE= LC_ALL= LC_MESSAGES= LANG=C " +
                          env + " " + wrapper + " " + Quote(TEVORO_FLASH);
        for (const auto& a : args) {
            cmd += " " + Quote(a);
        }
        const fs::path out = Path(".stdout"), err = Path(".stderr");
        cmd += " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
        const int status = std::system(cmd.c_str());
        RunResult r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        r.out = ReadText(out);
        r.err = ReadText(err);
        return r;
    }

    fs::path Image(const std::string& name, const std::string& mkimageArgs = "") const {
        const fs::path p = Path(name);
        const std::string cmd =
            Quote(TEVORO_MKIMAGE) + " -o " + Quote(p.string()) + " " + mkimageArgs + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return p;
    }

    fs::path Scenario(const std::string& name, const std::string& text) const {
        const fs::path p = Path(name + ".json");
        std::ofstream(p) << text;
        return p;
    }

    // Starts tevoro-flash with its standard output on a pipe and its standard error in a file. With
    // closedReader the pipe's read end is closed before the flasher starts, so every write to
    // stdout fails; otherwise the caller reads it from *out. SIGPIPE has its default action in
    // the child, as in a shell.
    pid_t Start(const std::vector<std::string>& args, bool virtualClock, bool closedReader,
                std::FILE** out) const {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        if (closedReader) {
            close(fds[0]);
        }
        const std::string err = Path(".stderr").string();
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(errFd, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            if (!closedReader) {
                close(fds[0]);
            }
            close(fds[1]);
            signal(SIGPIPE, SIG_DFL);
            if (virtualClock) {
                setenv("TEVORO_SIM_VIRTUAL_CLOCK", "1", 1);
            } else {
                unsetenv("TEVORO_SIM_VIRTUAL_CLOCK");
            }
            setenv("LANG", "C", 1);
            unsetenv("LANGUAGE");
            unsetenv("LC_ALL");
            unsetenv("LC_MESSAGES");
            std::vector<char*> argv = {const_cast<char*>(TEVORO_FLASH)};
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(TEVORO_FLASH, argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (out != nullptr) {
            *out = closedReader ? nullptr : fdopen(fds[0], "r");
        }
        return child;
    }

    // Waits for a started flasher; code as Flash() gives it.
    RunResult Wait(pid_t child, std::FILE* out) const {
        RunResult r;
        if (out != nullptr) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) {
                r.out.append(buf, n);
            }
            std::fclose(out);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        r.err = ReadText(Path(".stderr"));
        return r;
    }

    // Reads stdout lines until one starts with prefix; false at the end of the output.
    static bool ReadUntil(std::FILE* out, const std::string& prefix, std::string& seen) {
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            seen += line;
            if (std::string(line).rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    static json Json(const RunResult& r) {
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON object:\n" << r.out;
        return j;
    }

    fs::path m_Dir;
};

TEST_F(FlashCli, SimulatedUpdateWritesTheImageAndTheLog) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000 --pattern random --seed 3");
    const fs::path log = Path("update.txt");
    const fs::path flash = Path("flash.bin");
    const RunResult r = Flash({"--json", "update", "--simulate", image.string(), "--log",
                               log.string(), "--sim-flash-out", flash.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["command"], "update");
    EXPECT_EQ(j["exit_code"], 0);
    EXPECT_EQ(j["result"], "success");
    EXPECT_EQ(j["outcome"], "success");
    EXPECT_EQ(j["log"], log.string());
    EXPECT_EQ(j["log_complete"], true);
    EXPECT_EQ(j["controller"]["type"], 0x2015);
    EXPECT_EQ(j["simulated"]["scenario"], "default");

    // The default controller keeps no head offset: data position p is flash byte p.
    const std::vector<uint8_t> img = ReadBytes(image);
    const std::vector<uint8_t> got = ReadBytes(flash);
    ASSERT_GE(got.size(), 0x3000u);
    EXPECT_TRUE(std::equal(img.begin() + 28, img.begin() + 28 + 0x3000, got.begin()));

    const std::string text = ReadText(log);
    const std::string start = "\xFF\xFE" + Utf16le(
                                               "打开文件\r\n打开文件成功\r\n读取crc\r\n开始升级\r\n"
                                               "fileContent:3000---ret:1\r\n");
    EXPECT_EQ(text.substr(0, start.size()), start);
    const std::string end = Utf16le("ret1\r\niResult1\r\n");
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_EQ(text.find(Utf16le("写入失败")), std::string::npos);
}

// Its last line needs the updater's run report (verification fields) to read "written and checked".
TEST_F(FlashCli, PlainOutputShowsStagesProgressAndALastLine) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path log = Path("1.txt");
    RunResult r = Flash({"update", "--simulate", image.string(), "--log", log.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* want :
         {"controller: sim:controller-0, type 0x2015", "stage: erase", "stage: write",
          "write: 100%  12288 / 12288 bytes", "Updated successful!\n"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
    }
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no bar redraws when not on a terminal";
    EXPECT_EQ(r.err, "") << "the controller: line says where it is";
    const std::string last =
        "Done: the firmware was written and checked; the controller "
        "restarts. Log: " +
        log.string() + "\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);

    r = Flash({"update", "--simulate", image.string(), "--log", log.string()}, "LANG=zh_CN.UTF-8");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("更新成功!\n"), std::string::npos) << r.out;
}

TEST_F(FlashCli, ExitCodeForEachWayAnUpdateEnds) {
    const fs::path good = Image("good.dat", "--data-length 0x3000");
    const fs::path otherType = Image("other.dat", "--pid 0x2016");
    struct Case {
        const char* name;
        std::string scenario;  // JSON; empty for the default controller
        fs::path image;
        int code;
        const char* result;
        const char* message;  // part of the last line on stderr
    };
    const Case cases[] = {
        {"controller of another type", R"({"gamepadType": "0x2018"})", good, 3, "no_controller",
         "answered type 0x2018"},
        {"silent controller", R"({"typeAnswers": [{"silent": true}]})", good, 3, "no_controller",
         "did not answer"},
        // One answer of another type and then silence: some answer came, none was accepted.
        {"other type, then silent",
         R"({"typeAnswers": [{"type": "0x2018", "count": 1}, {"silent": true}]})", good, 3,
         "no_controller", "answered type 0x2018"},
        // Silent at first, then an accepted type: one accepted answer is enough.
        {"slow to wake up",
         R"({"typeAnswers": [{"silent": true, "count": 9}, {"type": "0x2016"}]})", good, 0,
         "success", "Done: the firmware was written"},
        {"no controller", R"({"identity": {"productId": "0x3209"}})", good, 3, "no_controller",
         "no controller found"},
        {"image for another type", "", otherType, 4, "image_refused",
         "built for controller type 0x2016"},
        {"chunk refused", R"({"faults": [{"kind": "refusal", "chunk": 5}]})", good, 5,
         "update_failed", "Failed at the write stage"},
        // The controller stops taking reports: each write gives up after its bound.
        {"writes stall", R"({"faults": [{"kind": "stall", "chunk": 5}]})", good, 5, "update_failed",
         "Failed at the write stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string simulate = "--simulate";
        if (!c.scenario.empty()) {
            simulate += "=" + Scenario("scenario", c.scenario).string();
        }
        const fs::path log = Path("log.txt");
        fs::remove(log);
        const RunResult r =
            Flash({"update", simulate, c.image.string(), "--json", "--log", log.string()});
        EXPECT_EQ(r.code, c.code) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["exit_code"], c.code);
        EXPECT_EQ(j["result"], c.result);
        // With --json the last line goes to stderr, whatever the result.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.code == 5) {
            EXPECT_EQ(j["stage"], "write");
            EXPECT_EQ(j["outcome"], "write_failed");
            EXPECT_NE(ReadText(log).find(Utf16le("写入失败\r\n")), std::string::npos);
        }
        if (c.code == 3) {
            EXPECT_FALSE(fs::exists(log)) << "nothing started, so no log";
        }
        if (c.code == 4) {
            // The same start and procedure as the dialog's: the log ends on the refusal.
            const std::string text = ReadText(log);
            const std::string last = Utf16le("升级固件不匹配:gamepad_type:2015---pid:2016\r\n");
            ASSERT_GE(text.size(), last.size());
            EXPECT_EQ(text.substr(text.size() - last.size()), last);
        }
    }
}

// Every usage error exits with 2 and says why on stderr; with --json (wherever it stands) stdout
// holds one object with the exit code and the error as well.
TEST_F(FlashCli, UsageErrorsExitWithTwo) {
    const fs::path good = Image("good.dat");
    ASSERT_EQ(mkfifo(Path("fifo.json").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        const char* says;  // part of stderr
    };
    const Case cases[] = {
        {{}, "subcommand is required"},
        {{"frobnicate"}, "subcommand is required"},
        {{"update"}, "IMAGE is required"},
        {{"update", good.string(), "--no-such-option"}, "--no-such-option"},
        {{"update", "--simulate=no-such-scenario", good.string()}, "no scenario named"},
        {{"update", "--simulate=/dev/null", good.string()}, "/dev/null: is a device"},
        {{"update", "--simulate=" + Path("fifo.json").string(), good.string()},
         "is a pipe (FIFO), not a scenario file"},
        {{"update", "--simulate", good.string(), "--trace", Path("missing/dir/t.txt").string()},
         "cannot create the trace file"},
        {{"update", "--sim-flash-out", Path("f").string(), good.string()}, "need --simulate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        for (const bool jsonMode : {false, true}) {
            std::vector<std::string> args = c.args;
            if (jsonMode) {
                args.insert(args.begin() + (args.empty() ? 0 : 1), "--json");
            }
            const RunResult r = Flash(args);
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(Count(r.err, c.says), 1u) << "said once: " << r.err;
            if (jsonMode) {
                const json j = Json(r);
                EXPECT_EQ(j["exit_code"], 2) << r.out;
                const std::string error =
                    j.contains("error") ? j["error"].get<std::string>() : j.value("message", "");
                EXPECT_NE(error.find(c.says), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

TEST_F(FlashCli, CtrlCStopsAtTheNextChunkAndSaysTheControllerStaysInBootMode) {
    const fs::path image = Image("fw.dat", "--data-length 0x4000");
    const fs::path log = Path("log.txt");
    const RunResult r = Flash({"--json", "update", "--simulate", image.string(), "--log",
                               log.string(), "--sim-interrupt-at", "4600"});
    EXPECT_EQ(r.code, 130) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["result"], "stopped");
    EXPECT_EQ(j["outcome"], "stopped");
    EXPECT_EQ(j["stage"], "write");
    EXPECT_NE(r.err.find("stays in boot mode and can be flashed again"), std::string::npos)
        << r.err;
    // Ctrl+C came as the progress showed the 100th chunk's 4600 bytes, the 101st chunk's report
    // out already: no chunk is sent after it.
    const std::string text = ReadText(log);
    const std::string acked = Utf16le("iResult1\r\n");
    size_t chunks = 0;
    for (size_t at = text.find(acked); at != std::string::npos; at = text.find(acked, at + 1)) {
        ++chunks;
    }
    EXPECT_EQ(chunks, 101u);
}

TEST_F(FlashCli, BadImagesGetAClearMessageAndAnExitCode) {
    fs::create_directory(Path("dir.dat"));
    ASSERT_EQ(mkfifo(Path("fifo.dat").c_str(), 0644), 0);
    std::ofstream(Path("empty.dat")).close();
    struct Case {
        std::string file;
        int code;
        const char* verdict;
        const char* reason;
    };
    const Case cases[] = {
        {Path("missing.dat").string(), 2, "unreadable", "no such file"},
        {Path("dir.dat").string(), 2, "unreadable", "is a directory"},
        {Path("fifo.dat").string(), 2, "unreadable", "not a regular file"},
        {Path("empty.dat").string(), 4, "too_short", "0 bytes long"},
        {Image("27.dat", "--truncate 27").string(), 4, "too_short", "27 bytes long"},
        {Image("cut.dat", "--data-length 0x3000 --truncate 0x2000").string(), 4, "data_past_end",
         "ends 4124 bytes short"},
        {Image("4g.dat", "--file-content 0xFFFFFFFF").string(), 4, "data_past_end",
         "claims 4294967295 bytes"},
        {Image("nodata.dat", "--data-length 0 --file-content 0").string(), 4, "no_data",
         "fileContent 0"},
        {Image("46.dat", "--data-length 46").string(), 4, "unverifiable",
         "46 bytes of firmware data are not a whole number of 4096-byte blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* command : {"inspect", "update"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {"--json", command, c.file};
            if (std::string(command) == "update") {
                args.push_back("--simulate");
                args.push_back("--log");
                args.push_back(Path("log.txt").string());
            }
            const RunResult r = Flash(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            const json j = Json(r);
            EXPECT_EQ(j["image"]["verdict"], c.verdict);
            EXPECT_NE(j["image"].value("reason", "").find(c.reason), std::string::npos) << j.dump();
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
    }
}

TEST_F(FlashCli, FileWithoutReadPermissionIsUnreadable) {
    const fs::path image = Image("locked.dat");
    ASSERT_EQ(chmod(image.c_str(), 0), 0);
    // Root reads everything; drop to nobody for this run when the tests run as root.
    std::string wrapper;
    if (geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null") != 0) {
            GTEST_SKIP() << "running as root without setpriv";
        }
        wrapper = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    }
    const RunResult r = Flash({"inspect", image.string()}, "", wrapper);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot be opened: Permission denied"), std::string::npos) << r.err;
}

TEST_F(FlashCli, InspectReportsTheHeaderFields) {
    struct Case {
        std::string args;
        bool record;
    };
    for (const Case& c :
         {Case{"--data-length 0x2000", true}, Case{"--data-length 0x2000 --no-record", false}}) {
        const fs::path image = Image("fw.dat", "--version 0x0216 --beta 3 --pid 0x2015 " + c.args);
        const RunResult r = Flash({"inspect", image.string(), "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["command"], "inspect");
        EXPECT_EQ(j["image"]["verdict"], "fine");
        EXPECT_EQ(j["image"]["size"], 28 + 0x2000 + (c.record ? 28 : 0));
        EXPECT_EQ(
            j["image"]["header"],
            json({{"version", 0x216}, {"beta", 3}, {"fileContent", 0x2000}, {"pid", 0x2015}}));
        EXPECT_EQ(j["image"]["record_behind_data"], c.record);
    }
    const RunResult plain = Flash({"inspect", Image("x.dat", "--pid 7").string()});
    EXPECT_EQ(plain.code, 4);
    EXPECT_NE(plain.out.find("pid:          0x7\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("verdict: refused for its type"), std::string::npos) << plain.out;
}

TEST_F(FlashCli, ListShowsEachControllerAndItsType) {
    const fs::path scenario = Scenario("two", R"({"extraDevices": [
        {"path": "sim:other", "productId": "0x1234", "listedFirst": true}]})");
    const RunResult r = Flash({"list", "--simulate=" + scenario.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    ASSERT_EQ(j["controllers"].size(), 1u) << "only the controller's IDs are listed";
    const json& c = j["controllers"][0];
    EXPECT_EQ(c["path"], "sim:controller-0");
    EXPECT_EQ(c["vendor_id"], 0x1209);
    EXPECT_EQ(c["product_id"], 0x3208);
    EXPECT_EQ(c["type"], 0x2015);
    EXPECT_EQ(c["answers"], 10);
    EXPECT_EQ(c["accepted"], true);

    const RunResult none =
        Flash({"list", "--simulate=" + Scenario("none", R"({"gamepadType": 7})").string()});
    EXPECT_EQ(none.code, 3);
    EXPECT_NE(none.out.find("type 0x7 (not accepted)"), std::string::npos) << none.out;
}

TEST_F(FlashCli, TraceRecordsEveryReportOfARun) {
    const fs::path trace = Path("trace.txt");
    const RunResult r = Flash({"list", "--simulate", "--trace", trace.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = ReadText(trace);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // The ten type queries (command 8) and their acknowledgements carrying type 0x2015.
    EXPECT_EQ(count(" out 00 05 08 00 "), 10u) << text;
    EXPECT_EQ(count(" in 00 05 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 15 20 "), 10u)
        << text;
    EXPECT_NE(text.find("open probe sim:controller-0"), std::string::npos) << text;
}

// A trace the disk cannot take (here a file size limit of 32 KiB) is said once on stderr and in
// --json, ends with its last whole record, and fails no update; a whole trace is said complete.
TEST_F(FlashCli, ATraceThatCannotBeWrittenIsSaidOnceAndFailsNothing) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const std::string limited = "sh -c 'trap \"\" XFSZ; ulimit -f 64; exec \"$0\" \"$@\"'";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string wrapper;
        bool complete;
    };
    const Case cases[] = {
        {"whole", {"--simulate"}, "", true},
        {"cut", {"--simulate"}, limited, false},
        {"cut with --all", {"--all", SampleScenario("two-controllers")}, limited, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path trace = Path("trace.txt");
        const fs::path log = Path(std::string(c.name) + " log");
        std::vector<std::string> args = {"--json",     "update",  image.string(), "--log",
                                         log.string(), "--trace", trace.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Flash(args, "", c.wrapper);
        EXPECT_EQ(r.code, 0) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["result"], "success");
        EXPECT_EQ(j["trace_complete"], c.complete);
        EXPECT_EQ(Count(r.err, "the trace is incomplete"), c.complete ? 0u : 1u) << r.err;
        const std::string text = ReadText(trace);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the trace ends mid-record";
    }
}

TEST_F(FlashCli, VersionAndHelp) {
    RunResult r = Flash({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("tevoro-flash ") + TEVORO_VERSION + "\n");
    r = Flash({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* want : {"list", "inspect", "update", "Exit codes", "130"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
    }
    // Every command's options on one page (what help2man reads), with the exit codes.
    r = Flash({"--help-all"});
    EXPECT_EQ(r.code, 0);
    for (const char* want : {"--simulate", "--trace", "--log", "IMAGE", "Exit codes", "143"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
    }
    EXPECT_EQ(r.out.find("--sim-"), std::string::npos) << "test hooks stay hidden";
}

// The last line and --json claim only what the run verified.
// Needs the updater's run report (verification fields): on the flasher's branch alone, before that
// is merged, every field reads as its default and this test fails.
TEST_F(FlashCli, LastLineAndJsonSayWhatWasVerified) {
    const fs::path threeBlocks = Image("three.dat", "--data-length 0x3000");
    const fs::path twoBlocks = Image("two.dat", "--data-length 0x2000");
    struct Case {
        const char* name;
        std::string scenario;
        fs::path image;
        json verified;
        const char* line;  // part of the last line
    };
    const Case cases[] = {
        {"everything checked",
         "",
         threeBlocks,
         {{"body_blocks_checked", 1},
          {"body_blocks", 1},
          {"head", "checked"},
          {"restart_acknowledged", true}},
         "Done: the firmware was written and checked; the controller restarts."},
        {"no block past the head",
         "",
         twoBlocks,
         {{"body_blocks_checked", 0},
          {"body_blocks", 0},
          {"head", "checked"},
          {"restart_acknowledged", true}},
         "Done: the firmware was written; no body block to check"},
        {"save head not acknowledged",
         R"({"faults": [{"kind": "refusal", "command": "0xC2"}]})",
         threeBlocks,
         {{"body_blocks_checked", 1},
          {"body_blocks", 1},
          {"head", "skipped"},
          {"restart_acknowledged", true}},
         "the head was not checked (the controller did not acknowledge save head)"},
        {"restart unanswered",
         R"({"faults": [{"kind": "silent", "command": 7}]})",
         threeBlocks,
         {{"body_blocks_checked", 1},
          {"body_blocks", 1},
          {"head", "checked"},
          {"restart_acknowledged", false}},
         "the restart was not acknowledged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string simulate = "--simulate";
        if (!c.scenario.empty()) {
            simulate += "=" + Scenario("scenario", c.scenario).string();
        }
        const RunResult r = Flash(
            {"--json", "update", simulate, c.image.string(), "--log", Path("log.txt").string()});
        ASSERT_EQ(r.code, 0) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["result"], "success");
        EXPECT_EQ(j["verified"], c.verified);
        EXPECT_NE(j["message"].get<std::string>().find(c.line), std::string::npos) << j["message"];
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        if (c.verified != cases[0].verified) {
            EXPECT_EQ(r.err.find("written and checked"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("the controller restarts"),
                      c.verified["restart_acknowledged"] ? r.err.find("the controller restarts")
                                                         : std::string::npos)
                << r.err;
        }
    }
}

// An image file that is cut short while its data is being sent: the last line names the file, not
// the controller. Runs on the real clock (2 ms per answer) so the file can be cut once the write
// shows progress.
// Needs the updater's run report (its image-read failure field): on the flasher's branch alone,
// before that is merged, the line still blames the controller and this test fails.
TEST_F(FlashCli, ImageThatEndsDuringTheWriteIsNamedAsTheCause) {
    const fs::path image = Image("fw.dat", "--data-length 0x4000");
    const fs::path slow = Scenario("slow", R"({"timings": {"answerLatencyMs": 2}})");
    std::FILE* out = nullptr;
    const pid_t child = Start({"update", "--simulate=" + slow.string(), image.string(), "--log",
                               Path("log.txt").string()},
                              false, false, &out);
    std::string seen;
    ASSERT_TRUE(ReadUntil(out, "write: ", seen)) << seen;
    fs::resize_file(image, 28 + 100);
    const RunResult r = Wait(child, out);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(
        r.err.find("Failed at the write stage: the image file ended before its firmware data"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("did not acknowledge"), std::string::npos) << r.err;
}

// A reader that goes away (update ... | head -1) must not end the update: the flash and the log
// are complete and the exit code is the update's.
TEST_F(FlashCli, ClosedStdoutNeverStopsAnUpdate) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000 --pattern random --seed 5");
    for (const bool jsonMode : {false, true}) {
        SCOPED_TRACE(jsonMode ? "--json" : "plain");
        const fs::path log = Path(jsonMode ? "json.txt" : "plain.txt");
        const fs::path flash = Path(jsonMode ? "json.bin" : "plain.bin");
        std::vector<std::string> args = {"update",     "--simulate",      image.string(), "--log",
                                         log.string(), "--sim-flash-out", flash.string()};
        if (jsonMode) {
            args.insert(args.begin(), "--json");
        }
        const RunResult r = Wait(Start(args, true, true, nullptr), nullptr);
        EXPECT_EQ(r.code, 0) << r.err;
        const std::vector<uint8_t> img = ReadBytes(image);
        const std::vector<uint8_t> got = ReadBytes(flash);
        ASSERT_GE(got.size(), 0x3000u);
        EXPECT_TRUE(std::equal(img.begin() + 28, img.begin() + 28 + 0x3000, got.begin()));
        const std::string text = ReadText(log);
        const std::string end = Utf16le("ret1\r\niResult1\r\n");
        ASSERT_GE(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
    }
}

// SIGTERM, SIGHUP and SIGQUIT stop an update as Ctrl+C does: before the next chunk, "用户停止升级"
// in the log, exit 128 + the signal, and a last line that names it.
TEST_F(FlashCli, StopSignalsEndTheUpdateBeforeTheNextChunk) {
    const fs::path image = Image("fw.dat", "--data-length 0x4000");
    struct Case {
        const char* signal;
        int code;
        const char* named;
    };
    for (const Case& c :
         {Case{"INT", 130, "Stopped by Ctrl+C (SIGINT) during the write stage"},
          Case{"TERM", 143, "Stopped by SIGTERM during the write stage"},
          Case{"HUP", 129, "Stopped by SIGHUP during the write stage"},
          Case{"QUIT", 131, "Stopped by Ctrl+\\ (SIGQUIT) during the write stage"}}) {
        SCOPED_TRACE(c.signal);
        const fs::path log = Path(std::string(c.signal) + ".txt");
        const RunResult r =
            Flash({"--json", "update", "--simulate", image.string(), "--log", log.string(),
                   "--sim-interrupt-at", "4600", "--sim-signal", c.signal});
        EXPECT_EQ(r.code, c.code) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["exit_code"], c.code);
        EXPECT_EQ(j["result"], "stopped");
        EXPECT_EQ(j["signal"], std::string("SIG") + c.signal);
        EXPECT_NE(j["message"].get<std::string>().find(c.named), std::string::npos) << j["message"];
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        const std::string text = ReadText(log);
        // Raised with the 100th chunk's progress, the 101st out already.
        EXPECT_EQ(Count(text, Utf16le("iResult1\r\n")), 101u) << "no chunk after the signal";
        const std::string last = Utf16le("用户停止升级\r\n");
        ASSERT_GE(text.size(), last.size());
        EXPECT_EQ(text.substr(text.size() - last.size()), last);
    }
}

// Started under nohup, SIGHUP stays ignored, for one controller and for --all: the update runs to
// its end. The other signals still stop it.
TEST_F(FlashCli, SighupIgnoredAtStartStaysIgnored) {
    const fs::path image = Image("fw.dat", "--data-length 0x4000");
    struct Case {
        const char* signal;
        std::vector<std::string> extra;
        int code;
    };
    const Case cases[] = {
        {"HUP", {"--simulate"}, 0},
        {"HUP", {"--all", SampleScenario("two-controllers")}, 0},
        {"TERM", {"--simulate"}, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signal) + " " + c.extra.front());
        const bool all = c.extra.front() == "--all";
        std::vector<std::string> args = {"--json",
                                         "update",
                                         image.string(),
                                         "--log",
                                         Path(all ? "logs" : "log.txt").string(),
                                         "--sim-interrupt-at",
                                         "4600",
                                         "--sim-signal",
                                         c.signal};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Flash(args, "", "nohup");
        EXPECT_EQ(r.code, c.code) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["result"], c.code == 0 ? "success" : "stopped");
        EXPECT_EQ(j.contains("signal"), c.code != 0) << j.dump();
    }
}

// A SIGTERM from another process (a service manager, kill) reaches the process, not the worker.
TEST_F(FlashCli, SigtermFromOutsideStopsTheUpdate) {
    const fs::path image = Image("fw.dat", "--data-length 0x8000");
    const fs::path slow = Scenario("slow", R"({"timings": {"answerLatencyMs": 2}})");
    const fs::path log = Path("log.txt");
    std::FILE* out = nullptr;
    const pid_t child =
        Start({"update", "--simulate=" + slow.string(), image.string(), "--log", log.string()},
              false, false, &out);
    std::string seen;
    ASSERT_TRUE(ReadUntil(out, "write: ", seen)) << seen;
    ASSERT_EQ(kill(child, SIGTERM), 0);
    const RunResult r = Wait(child, out);
    EXPECT_EQ(r.code, 143) << r.err;
    EXPECT_NE(r.err.find("Stopped by SIGTERM during the write stage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stays in boot mode and can be flashed again"), std::string::npos)
        << r.err;
    EXPECT_NE(ReadText(log).find(Utf16le("用户停止升级\r\n")), std::string::npos);
}

// A path that is not UTF-8 comes out of --json with U+FFFD in place of its bad bytes; the exit code
// is the update's.
TEST_F(FlashCli, JsonWithAPathThatIsNotUtf8) {
    const fs::path image = Image("fw\xff\xfe.dat", "--data-length 0x3000");
    for (const char* command : {"inspect", "update"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"--json", command, image.string()};
        if (std::string(command) == "update") {
            args.insert(args.end(), {"--simulate", "--log", Path("log.txt").string()});
        }
        const RunResult r = Flash(args);
        EXPECT_EQ(r.code, 0) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["exit_code"], 0);
        EXPECT_NE(j["image"]["path"].get<std::string>().find("fw\xEF\xBF\xBD"), std::string::npos)
            << j["image"]["path"];
    }
}

// No log could be created: nothing names a log path, --json says so, and the update runs.
TEST_F(FlashCli, NoLogIsNamedWhenNoneCouldBeCreated) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path log = Path("missing/dir/log.txt");
    const RunResult r =
        Flash({"--json", "update", "--simulate", image.string(), "--log", log.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_TRUE(j["log"].is_null()) << j.dump();
    EXPECT_EQ(j["log_complete"], false);
    EXPECT_EQ(j["message"].get<std::string>().find("Log:"), std::string::npos) << j["message"];
    EXPECT_EQ(Count(r.err, "no log could be created"), 1u) << r.err;
    EXPECT_EQ(r.err.find("Log: "), std::string::npos) << r.err;
}

// --sim-flash-out writes the file its path names, a regular file, and nothing else.
TEST_F(FlashCli, FlashOutRefusesLinksAndFilesThatAreNotRegular) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path target = Path("target.txt");
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, Path("link.bin"));
    ASSERT_EQ(mkfifo(Path("fifo.bin").c_str(), 0644), 0);
    fs::create_directory(Path("dir.bin"));
    struct Case {
        const char* name;
        const char* why;
    };
    for (const Case& c :
         {Case{"link.bin", "is a symbolic link"}, Case{"fifo.bin", "is not a regular file"},
          Case{"dir.bin", "is not a regular file"}}) {
        SCOPED_TRACE(c.name);
        const fs::path log = Path("log.txt");
        fs::remove(log);
        const RunResult r = Flash({"update", "--simulate", image.string(), "--log", log.string(),
                                   "--sim-flash-out", Path(c.name).string()});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(Path(c.name).string() + " " + c.why), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(log)) << "refused before the update";
    }
    EXPECT_EQ(ReadText(target), "keep me");
}

// A file the run writes that is one it reads (the image, the scenario) or writes already, under
// any name, is refused before anything is opened for writing: exit 2, a message naming both, and
// every file byte for byte as it was.
TEST_F(FlashCli, AnOutputThatIsAnotherFileOfTheRunIsRefusedAndNothingIsTouched) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000 --pattern random --seed 9");
    const std::string imageBytes = ReadText(image);
    const fs::path scenario = Scenario("sc", "{}");
    const std::string scenarioBytes = ReadText(scenario);
    fs::create_hard_link(image, Path("hard.dat"));
    const std::string simulateFile = "--simulate=" + scenario.string();
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
        const char* says;
    };
    const std::string asImage = " is the same file as the image " + image.string();
    const Case cases[] = {
        {"log", {"--log", image.string()}, "--log "},
        {"log by another path", {"--log", (m_Dir / "." / "fw.dat").string()}, "--log "},
        {"log as a hard link", {"--log", Path("hard.dat").string()}, "--log "},
        {"trace", {"--trace", image.string()}, "cannot create the trace file "},
        {"flash dump", {"--sim-flash-out", image.string()}, "--sim-flash-out: "},
        {"log as the scenario", {"--log", scenario.string()}, "the scenario"},
        {"log as the trace",
         {"--trace", Path("t.txt").string(), "--log", Path("t.txt").string()},
         "is the same file as the trace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"update", simulateFile, image.string()};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const RunResult r = Flash(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.find(asImage) != std::string::npos ||
                    r.err.find("is the same file as the") != std::string::npos)
            << r.err;
        EXPECT_TRUE(ReadText(image) == imageBytes) << "the image was changed";
        EXPECT_EQ(ReadText(scenario), scenarioBytes);
    }
}

// One file named as two outputs of a run (each pair, and --all's folder of logs) is refused before
// either is opened: a file that was there keeps its bytes, one that was not is not made. An output
// that cannot be opened leaves the ones opened before it as they were too.
TEST_F(FlashCli, ARefusedRunLeavesEveryOutputAsItWas) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const std::string p = Path("P").string();
    const std::string otherName = (m_Dir / "." / "P").string();
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
        std::string says;
    };
    const Case cases[] = {
        {"log and trace",
         {"--log", p, "--trace", p},
         "--log " + p + " is the same file as the trace " + p + "."},
        {"log and flash dump",
         {"--log", p, "--sim-flash-out", otherName},
         "--log " + p + " is the same file as the flash dump " + otherName + "."},
        {"trace and flash dump",
         {"--trace", p, "--sim-flash-out", p},
         "--sim-flash-out: " + p + " is the same file as the trace " + p},
        {"folder of logs and trace",
         {"--all", "--log", p, "--trace", p},
         "--log " + p + " is the same file as the trace " + p + "."},
        {"flash dump that cannot be opened",
         {"--trace", p, "--sim-flash-out", Path("none/f.bin").string()},
         "--sim-flash-out: " + Path("none/f.bin").string() + " cannot be opened"},
        {"folder of logs that cannot be made",
         {"--all", "--trace", p, "--log", (image / "logs").string()},
         "with --all it names a folder, and this is none that can be made"},
    };
    for (const bool there : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (there ? ", a file that is there" : ", no file"));
            fs::remove(p);
            if (there) {
                std::ofstream(p) << "keep";
            }
            std::vector<std::string> args = {"update", "--simulate", image.string()};
            args.insert(args.end(), c.outputs.begin(), c.outputs.end());
            const RunResult r = Flash(args);
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            if (there) {
                EXPECT_EQ(ReadText(p), "keep");
            } else {
                EXPECT_FALSE(fs::exists(p)) << "made by a refused run";
            }
        }
    }
}

// Started with its standard streams closed (a service, "<&- >&- 2>&-"), the flasher writes its log
// exactly as a normal run does: no progress line, last line or JSON lands in it, and the trace gets
// no stage lines.
TEST_F(FlashCli, ClosedStandardStreamsLeaveTheLogAsANormalRunHasIt) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const auto run = [&](const std::string& log, const std::string& extra,
                         const std::string& redirect) {
        const std::string cmd = "TEVORO_SIM_VIRTUAL_CLOCK=1 LANG=C " + Quote(TEVORO_FLASH) +
                                " update --simulate " + Quote(image.string()) + " --log " +
                                Quote(Path(log).string()) + " " + extra + " " + redirect;
        const int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    };
    run("normal.txt", "", ">/dev/null 2>&1 </dev/null");
    run("closed.txt", "", "<&- >&- 2>&-");
    run("json.txt", "--json", "<&- >&- 2>&-");
    run("trace-run.txt", "--trace " + Quote(Path("trace.txt").string()), ">&-");
    const std::string normal = ReadText(Path("normal.txt"));
    ASSERT_GT(normal.size(), 2u);
    for (const char* log : {"closed.txt", "json.txt", "trace-run.txt"}) {
        EXPECT_TRUE(ReadText(Path(log)) == normal) << log << " differs from a normal run's log";
    }
    const std::string trace = ReadText(Path("trace.txt"));
    EXPECT_EQ(trace.find("stage:"), std::string::npos) << trace.substr(0, 300);
    EXPECT_EQ(trace.rfind("# tevoro HID trace", 0), 0u);
}

// A signal once the head is being saved stops nothing (the update runs to its end from there): the
// run says so, exits as the success it is, and --json names the signal.
TEST_F(FlashCli, ASignalAfterTheHeadIsSavedStopsNothingAndSaysSo) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    for (const char* stage : {"save-head", "restart"}) {
        SCOPED_TRACE(stage);
        const RunResult r =
            Flash({"--json", "update", "--simulate", image.string(), "--log",
                   Path("log.txt").string(), "--sim-interrupt-at", stage, "--sim-signal", "TERM"});
        EXPECT_EQ(r.code, 0) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["result"], "success");
        EXPECT_EQ(j["signal"], "SIGTERM");
        EXPECT_NE(j["message"].get<std::string>().find("SIGTERM came after the head was saved, "
                                                       "too late to stop the update"),
                  std::string::npos)
            << j["message"];
        EXPECT_EQ(r.err.find("stopping before the next chunk"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the head is saved, the update runs to its end"), std::string::npos)
            << r.err;
    }
}

// A path with a line end or an escape sequence in it is shown with them as \xNN: the last line is
// one line and nothing reaches the terminal as a command. JSON keeps the name as it is.
TEST_F(FlashCli, ControlCharactersInPathsArePrintedEscaped) {
    const fs::path image = Image("fw\n\x1b[2J\xc2\x9b.dat", "--data-length 0x3000");
    const fs::path log = Path("log\r.txt");
    const std::string shown = (m_Dir / "fw\\x0a\\x1b[2J\\xc2\\x9b.dat").string();
    RunResult r = Flash({"update", "--simulate", image.string(), "--log", log.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Log: " + (m_Dir / "log\\x0d.txt").string() + "\n"), std::string::npos)
        << r.out;
    r = Flash({"inspect", image.string()});
    EXPECT_NE(r.out.find("image:        " + shown + "\n"), std::string::npos) << r.out;
    r = Flash({"update", "--simulate", image.string(), "--log", Path("none/log.txt").string(),
               "--trace", image.string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    for (const std::string& text : {r.out, r.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    }
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    r = Flash({"--json", "inspect", image.string()});
    EXPECT_EQ(Json(r)["image"]["path"], image.string());
}

// An erase unit the controller refused ends the erase stage, and the run goes on; when it then
// fails, the last line names the erase as the failure and the stage that failed after it.
TEST_F(FlashCli, AFailedEraseIsNamedInTheLastLine) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path scenario =
        Scenario("refused-erase",
                 R"({"flashFill": "0x5A", "faults": [{"kind": "refusal", "eraseUnit": 2}]})");
    const RunResult r = Flash({"--json", "update", "--simulate=" + scenario.string(),
                               image.string(), "--log", Path("log.txt").string()});
    EXPECT_EQ(r.code, 5) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["erase_failed_at"], 0x2000);
    EXPECT_EQ(j["stage"], "flash check");
    EXPECT_NE(r.err.find("Failed at the erase stage: the controller did not erase the unit at "
                         "flash offset 0x2000"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("then failed at the flash check stage"), std::string::npos) << r.err;
    EXPECT_EQ(Json(Flash({"--json", "update", "--simulate", image.string(), "--log",
                          Path("log.txt").string()}))["erase_failed_at"],
              nullptr);
}

// A scenario named by a bare word is looked up only where the program's package puts them (relative
// to the executable), never in the folder the program was built from.
TEST_F(FlashCli, BareScenarioNamesAreLookedUpOnlyWhereTheyAreInstalled) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    // The source tree has this sample; the build must not find it there.
    RunResult r = Flash({"update", "--simulate=fault-refusal", image.string()});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("no scenario named 'fault-refusal'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("share/tevoro-update/scenarios"), std::string::npos) << r.err;

    // An installed layout: bin/tevoro-flash and share/tevoro-update/scenarios/NAME.json.
    fs::create_directories(Path("usr/bin"));
    fs::create_directories(Path("usr/share/tevoro-update/scenarios"));
    fs::copy_file(TEVORO_FLASH, Path("usr/bin/tevoro-flash"));
    std::ofstream(Path("usr/share/tevoro-update/scenarios/other.json"))
        << R"({"gamepadType": "0x2018"})";
    const std::string cmd = "TEVORO_SIM_VIRTUAL_CLOCK=1 " +
                            Quote(Path("usr/bin/tevoro-flash").string()) +
                            " --json list --simulate=other >" + Quote(Path("out").string());
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const json j = json::parse(ReadText(Path("out")), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["controllers"][0]["type"], 0x2018);
    EXPECT_EQ(j["simulated"]["scenario"], "other");
}

}  // namespace

// Several controllers on one bus: ids, --device, the refusal without it, --all.

TEST_F(FlashCli, ListGivesEachControllerAnId) {
    RunResult r = Flash({"list", SampleScenario("two-controllers"), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = Json(r);
    ASSERT_EQ(j["controllers"].size(), 2u);
    EXPECT_EQ(j["controllers"][0]["id"], "TV3208-0001");
    EXPECT_EQ(j["controllers"][0]["serial"], "TV3208-0001");
    EXPECT_EQ(j["controllers"][0]["path"], "sim:bus1-port1");
    EXPECT_EQ(j["controllers"][1]["id"], "TV3208-0002");
    EXPECT_EQ(j["controllers"][1]["type"], 0x2016);

    r = Flash({"list", SampleScenario("two-controllers")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        r.out.find("TV3208-0002  1209:3208  type 0x2016 (accepted)\n    path: sim:bus1-port2\n"),
        std::string::npos)
        << r.out;

    // Without a serial number the path is the id.
    r = Flash({"list", "--json",
               "--simulate=" + Scenario("bare", R"({"controllers": [{}, {}]})").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    j = Json(r);
    EXPECT_EQ(j["controllers"][1]["id"], "sim:controller-1");
    EXPECT_EQ(j["controllers"][1]["serial"], nullptr);
}

// A simulated flash takes room for what was written to it, not for its size: eight controllers of
// 256 MiB are listed, and one is flashed, where no file may grow past 1 MiB. A page its temporary
// file cannot take is an error that names the file, and the command that needed it fails.
TEST_F(FlashCli, ASimulatedFlashTakesRoomOnlyForWhatWasWritten) {
    std::string controllers;
    for (int i = 0; i < 8; ++i) {
        controllers += i == 0 ? "{}" : ", {}";
    }
    const fs::path large =
        Scenario("large", R"({"flashSize": 268435456, "controllers": [)" + controllers + "]}");
    const std::string tmp = "TMPDIR=" + Quote(m_Dir.string());
    // ulimit -f counts blocks of 512 bytes in sh: 2048 are 1 MiB a file.
    RunResult r = Flash({"--json", "list", "--simulate=" + large.string()}, tmp,
                        "sh -c 'ulimit -f 2048; exec \"$0\" \"$@\"'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json(r)["controllers"].size(), 8u);

    const fs::path one = Scenario("one", R"({"flashSize": 268435456})");
    const std::vector<std::string> update = {"--json",
                                             "update",
                                             "--simulate=" + one.string(),
                                             Image("fw.dat", "--data-length 0x100000").string(),
                                             "--log",
                                             Path("log.txt").string()};
    r = Flash(update, tmp, "sh -c 'ulimit -f 4096; exec \"$0\" \"$@\"'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("simulated flash"), std::string::npos) << r.err;

    // 256 KiB a file: the flash's file fills up a quarter into the transfer (the log, at 32
    // bytes a chunk, is still below it then). A write past the limit fails, not the process.
    r = Flash(update, tmp, "sh -c 'trap \"\" XFSZ; ulimit -f 512; exec \"$0\" \"$@\"'");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(Json(r)["outcome"], "write_failed");
    EXPECT_NE(r.err.find("sim:controller-0: the simulated flash could not be written to its "
                         "temporary file in " +
                         m_Dir.string() + ": File too large"),
              std::string::npos)
        << r.err;
}

TEST_F(FlashCli, SeveralControllersNeedDeviceOrAll) {
    const fs::path image = Image("fw.dat", "--data-length 0x2000");
    const fs::path same = Scenario("same", R"({"controllers": [
        {"identity": {"serial": "TWIN"}}, {"identity": {"serial": "TWIN"}},
        {"identity": {"serial": "MUTE"}, "typeAnswers": [{"silent": true}]},
        {"identity": {"serial": "OTHER"}, "gamepadType": "0x3000"}]})");
    struct Case {
        std::vector<std::string> args;
        const char* result;
        std::vector<const char*> said;
    };
    const Case cases[] = {
        {{SampleScenario("two-controllers")},
         "several_controllers",
         {"2 controllers answer an accepted type: TV3208-0001 (sim:bus1-port1), TV3208-0002 "
          "(sim:bus1-port2)",
          "--device ID", "--all"}},
        {{SampleScenario("two-controllers"), "--device", "TV3208-0009"},
         "bad_option",
         {"--device TV3208-0009: no controller has this id; attached: TV3208-0001 "
          "(sim:bus1-port1), TV3208-0002 (sim:bus1-port2)."}},
        {{"--simulate=" + same.string(), "--device", "TWIN"},
         "bad_option",
         {"--device TWIN: 2 controllers have this id; pick one by its path"}},
        // A mute controller and one of another type never count: the twins are the two.
        {{"--simulate=" + same.string()}, "several_controllers", {"2 controllers answer"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", "update", image.string(), "--log",
                                         Path("refused.txt").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const RunResult r = Flash(args);
        EXPECT_EQ(r.code, 2) << r.err;
        const json j = Json(r);
        EXPECT_EQ(j["result"], c.result);
        EXPECT_FALSE(j["controllers"].empty());
        for (const char* want : c.said) {
            EXPECT_NE(r.err.find(want), std::string::npos) << want << " in:\n" << r.err;
        }
        EXPECT_FALSE(fs::exists(Path("refused.txt"))) << "nothing was started";
    }
    // A path names one of the twins.
    const RunResult r = Flash({"update", image.string(), "--simulate=" + same.string(), "--device",
                               "sim:controller-1", "--log", Path("twin.txt").string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(FlashCli, DeviceFlashesThatControllerAndNoOther) {
    const fs::path image = Image("fw.dat", "--data-length 0x2000 --pattern random --seed 5");
    const fs::path trace = Path("trace.txt");
    const RunResult r =
        Flash({"--json", "update", image.string(), SampleScenario("two-controllers"), "--device",
               "TV3208-0002", "--trace", trace.string(), "--log", Path("second.txt").string(),
               "--sim-flash-out", Path("flash.bin").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["controller"]["path"], "sim:bus1-port2");
    EXPECT_EQ(j["controller"]["type"], 0x2016);
    const std::vector<uint8_t> img = ReadBytes(image);
    const std::vector<uint8_t> flash = ReadBytes(Path("flash.bin"));
    ASSERT_GE(flash.size(), 0x2000u);
    EXPECT_TRUE(std::equal(img.begin() + 28, img.begin() + 28 + 0x2000, flash.begin()));

    // The first controller is listed by the enumeration and never opened (nor claimed).
    const std::string text = ReadText(trace);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sim:bus1-port1") != std::string::npos) {
            EXPECT_NE(line.find(" - enumerate "), std::string::npos) << line;
        }
    }
    EXPECT_NE(text.find("open write sim:bus1-port2"), std::string::npos) << text;
}

TEST_F(FlashCli, AllFlashesEachControllerWithALogLikeALoneRun) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000 --pattern random --seed 9");
    const fs::path logs = Path("logs");
    RunResult r = Flash({"--json", "update", "--all", image.string(),
                         SampleScenario("two-controllers"), "--log", logs.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["result"], "success");
    ASSERT_EQ(j["controllers"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const json& c = j["controllers"][i];
        const std::string id = "TV3208-000" + std::to_string(i + 1);
        SCOPED_TRACE(id);
        EXPECT_EQ(c["id"], id);
        EXPECT_EQ(c["result"], "success");
        EXPECT_EQ(c["verified"]["head"], "checked");
        EXPECT_EQ(c["log"], (logs / (id + ".txt")).string());
        // Back after the restart, matched by serial at a new path.
        EXPECT_EQ(c["came_back"], true);
        EXPECT_EQ(c["back_path"], "sim:bus1-port" + std::to_string(i + 1) + "-again");

        const fs::path lone = Path("lone-" + id + ".txt");
        const RunResult one = Flash({"update", image.string(), SampleScenario("two-controllers"),
                                     "--device", id, "--log", lone.string()});
        ASSERT_EQ(one.code, 0) << one.err;
        EXPECT_EQ(ReadText(logs / (id + ".txt")), ReadText(lone));
    }
    EXPECT_EQ(j["summary"]["succeeded"], json({"TV3208-0001", "TV3208-0002"}));
    EXPECT_EQ(j["summary"]["came_back"].size(), 2u);

    // For people: a line per stage and controller, the table, who came back, the last line.
    r = Flash({"update", "--all", image.string(), SampleScenario("two-controllers"), "--log",
               logs.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* want :
         {"TV3208-0002: stage: write", "TV3208-0001: write: 100%", "controller   outcome",
          "TV3208-0002  success", "back after the restart: TV3208-0001, TV3208-0002\n",
          "Done: all 2 controllers were updated; 2 of 2 came back after the restart.\n"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
    }
}

// A controller whose log cannot be made (a folder stands at its name) is updated all the same, and
// the summary and the last line say it ran without a log: "all updated" claims no log for it.
TEST_F(FlashCli, AllNamesAControllerThatRanWithoutALog) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path logs = Path("logs");
    fs::create_directories(logs / "TV3208-0002.txt");
    RunResult r = Flash({"--json", "update", "--all", image.string(),
                         SampleScenario("two-controllers"), "--log", logs.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["summary"]["no_log"], json({"TV3208-0002"}));
    EXPECT_TRUE(j["controllers"][1]["log"].is_null());
    EXPECT_NE(j["message"].get<std::string>().find(
                  "Done: all 2 controllers were updated, 1 of them without a log (TV3208-0002);"),
              std::string::npos)
        << j["message"];

    r = Flash({"update", "--all", image.string(), SampleScenario("two-controllers"), "--log",
               logs.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ran without a log: TV3208-0002\n"), std::string::npos) << r.out;
}

TEST_F(FlashCli, AllWithOneFailingControllerSaysWhichAndExitsWithItsCode) {
    const fs::path image = Image("fw.dat", "--data-length 0x4000");
    const RunResult r =
        Flash({"--json", "update", "--all", image.string(), SampleScenario("eight-controllers"),
               "--log", Path("logs").string()});
    EXPECT_EQ(r.code, 5) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["result"], "update_failed");
    EXPECT_EQ(j["summary"]["succeeded"].size(), 7u);
    EXPECT_EQ(j["summary"]["failed"], json({"TV3208-0016"}));
    EXPECT_EQ(j["controllers"][5]["stage"], "flash check");
    EXPECT_EQ(j["controllers"][5]["came_back"], nullptr) << "a failed run does not restart";
    EXPECT_NE(j["message"].get<std::string>().find("7 of 8 controllers were updated; not "
                                                   "updated: TV3208-0016 (update_failed)."),
              std::string::npos)
        << j["message"];
    // Its refused erase is named first, then the check that failed after it.
    EXPECT_NE(r.err.find("TV3208-0016: Failed at the erase stage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("then failed at the flash check stage"), std::string::npos) << r.err;
}

TEST_F(FlashCli, CtrlCStopsEveryRunOfAll) {
    const fs::path image = Image("fw.dat", "--data-length 0x10000");
    const fs::path logs = Path("logs");
    const RunResult r =
        Flash({"--json", "update", "--all", image.string(), SampleScenario("two-controllers"),
               "--log", logs.string(), "--sim-interrupt-at", "4600"});
    EXPECT_EQ(r.code, 130) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["result"], "stopped");
    EXPECT_EQ(j["controllers"][0]["result"], "stopped");
    // The other run stops too, unless it had already ended.
    EXPECT_NE(j["controllers"][1]["result"], "update_failed");
    const std::string text = ReadText(logs / "TV3208-0001.txt");
    EXPECT_EQ(Count(text, Utf16le("iResult1\r\n")), 101u);
    EXPECT_NE(text.find(Utf16le("用户停止升级")), std::string::npos);
}

// A stop while the controllers are asked their type (a mute one would be asked for 2 s, eight for
// 16 s) is heard between two queries: nothing is written, no log made, the exit code is the
// signal's.
TEST_F(FlashCli, AStopWhileTheControllersAreAskedTheirTypeIsHeard) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path mute = Scenario("mute", R"({"controllers": [
        {"identity": {"serial": "M1"}, "typeAnswers": [{"silent": true}]},
        {"identity": {"serial": "M2"}, "typeAnswers": [{"silent": true}]}]})");
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "one");
        std::vector<std::string> args = {"--json",
                                         "update",
                                         image.string(),
                                         "--simulate=" + mute.string(),
                                         "--log",
                                         Path(all ? "logs" : "log.txt").string(),
                                         "--sim-interrupt-at",
                                         "type-query",
                                         "--sim-signal",
                                         "TERM"};
        if (all) {
            args.push_back("--all");
        }
        const RunResult r = Flash(args);
        EXPECT_EQ(r.code, 143) << r.err;
        json j = Json(r);
        EXPECT_EQ(j["result"], "stopped");
        EXPECT_EQ(j["signal"], "SIGTERM");
        EXPECT_EQ(j["message"], "Stopped by SIGTERM before anything was written.");
        EXPECT_FALSE(fs::exists(Path("log.txt")));
    }
}

// A stop that is pending as the program starts (blocked by whoever started it) is heard from the
// first instruction: the run says it and ends with the signal's code, --json included.
TEST_F(FlashCli, AStopPendingAsTheProgramStartsIsHeardAndSaid) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const std::string err = Path(".stderr").string();
    const std::string log = Path("log.txt").string();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(errFd, STDERR_FILENO);
        setenv("TEVORO_SIM_VIRTUAL_CLOCK", "1", 1);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        raise(SIGTERM);  // pending across the exec
        execl(TEVORO_FLASH, TEVORO_FLASH, "--json", "update", image.c_str(), "--simulate", "--log",
              log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const RunResult r = Wait(child, fdopen(fds[0], "r"));
    EXPECT_EQ(r.code, 143) << r.err;
    json j = Json(r);
    EXPECT_EQ(j["result"], "stopped");
    EXPECT_EQ(j["signal"], "SIGTERM");
    EXPECT_NE(r.err.find("Stopped by SIGTERM before anything was written."), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(log));
}

// --all with a signal once the heads are being saved: every run ends as it would have, and the
// document names the signal, at the top and for each controller whose line says it came too late.
TEST_F(FlashCli, AllNamesASignalThatCameTooLate) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path one = Scenario("one", R"({"controllers": [{"identity": {"serial": "S1"}}]})");
    const RunResult r =
        Flash({"--json", "update", "--all", image.string(), "--simulate=" + one.string(), "--log",
               Path("logs").string(), "--sim-interrupt-at", "save-head", "--sim-signal", "TERM"});
    EXPECT_EQ(r.code, 0) << r.err;
    json j = Json(r);
    EXPECT_EQ(j["signal"], "SIGTERM");
    json& c = j["controllers"][0];
    EXPECT_EQ(c["result"], "success");
    EXPECT_EQ(c["signal"], "SIGTERM");
    EXPECT_NE(c["message"].get<std::string>().find("too late to stop the update"),
              std::string::npos)
        << c["message"];
    EXPECT_NE(r.err.find("SIGTERM: the head is saved, the update runs to its end"),
              std::string::npos)
        << r.err;
}

// A stop while --all waits for the restarted controllers ends the wait: the summary does not say
// they did not come back, only that they were not seen back before the stop; the signal is named
// and the updates' own exit code stands.
TEST_F(FlashCli, AStopDuringTheWaitForTheComeBackIsSaidForWhatItIs) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path slow = Scenario("slow", R"({"restart": {"delayMs": 30000}})");
    const RunResult r =
        Flash({"--json", "update", "--all", image.string(), "--simulate=" + slow.string(), "--log",
               Path("logs").string(), "--sim-interrupt-at", "restart", "--sim-signal", "INT"});
    EXPECT_EQ(r.code, 0) << r.err;
    json j = Json(r);
    EXPECT_EQ(j["signal"], "SIGINT");
    EXPECT_EQ(j["controllers"][0]["came_back"], nullptr);
    EXPECT_EQ(j["summary"]["not_seen"], json({"sim:controller-0"}));
    EXPECT_TRUE(j["summary"]["not_back"].empty());
    EXPECT_EQ(j["message"],
              "Done: the controller was updated; Ctrl+C (SIGINT) stopped the wait for the "
              "restarted controllers to come back (0 of 1 back by then).");
    EXPECT_NE(r.err.find("not seen back before the stop: sim:controller-0"), std::string::npos)
        << r.err;
}

// --all names every controller it does not flash: one that answers no accepted type, and one that
// answers nothing; the last line says how many it flashed, and which it did not.
TEST_F(FlashCli, AllNamesTheControllersItDoesNotFlash) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path mixed = Scenario("mixed", R"({"controllers": [
        {"identity": {"serial": "OK"}},
        {"identity": {"serial": "MUTE"}, "typeAnswers": [{"silent": true}]},
        {"identity": {"serial": "OTHER"}, "gamepadType": "0x3000"}]})");
    const RunResult r = Flash({"--json", "update", "--all", image.string(),
                               "--simulate=" + mixed.string(), "--log", Path("logs").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    json j = Json(r);
    EXPECT_EQ(j["summary"]["not_flashed"], json({"MUTE", "OTHER"}));
    EXPECT_EQ(j["message"],
              "Done: the controller that answers an accepted type was updated; 1 of 1 came back "
              "after the restart; not flashed: MUTE (no answer to the type query), OTHER (type "
              "0x3000).");
    for (const char* want : {"MUTE: not flashed: it did not answer the type query",
                             "OTHER: not flashed: it answered type 0x3000"}) {
        EXPECT_NE(r.err.find(want), std::string::npos) << want << " in:\n" << r.err;
    }
}

// With --all and --log DIR, a controller's log that would be the image or the scenario (the image
// S1.txt and a controller with the id S1) is refused before anything is touched.
TEST_F(FlashCli, AllRefusesALogThatWouldBeAFileOfTheRunBeforeAnythingIsTouched) {
    const fs::path image = Image("S1.txt", "--data-length 0x3000");
    const fs::path scenario = Path("S2.txt");
    std::ofstream(scenario) << R"({"controllers": [{"identity": {"serial": "S1"}},
                                                   {"identity": {"serial": "S2"}}]})";
    const std::string imageBefore = ReadText(image);
    const std::string scenarioBefore = ReadText(scenario);
    const RunResult r = Flash({"--json", "update", "--all", image.string(),
                               "--simulate=" + scenario.string(), "--log", m_Dir.string()});
    EXPECT_EQ(r.code, 2) << r.err;
    json j = Json(r);
    EXPECT_EQ(j["result"], "bad_option");
    EXPECT_NE(j["message"].get<std::string>().find("is the same file as the image"),
              std::string::npos)
        << j["message"];
    EXPECT_EQ(ReadText(image), imageBefore);
    EXPECT_EQ(ReadText(scenario), scenarioBefore);
}

// The summary table keeps each controller on one line: a line break in a path is escaped there as
// on every other line.
TEST_F(FlashCli, TheSummaryTableKeepsEachRowOnOneLine) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path odd =
        Scenario("odd", R"({"controllers": [{"identity": {"path": "sim:d\u001b[31mRED\n2nd"}}]})");
    const RunResult r = Flash({"update", "--all", image.string(), "--simulate=" + odd.string(),
                               "--log", Path("logs").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("\n2nd"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sim:d\\x1b[31mRED\\x0a2nd  success"), std::string::npos) << r.out;
}

// The records of a trace without their times: what a replay of it must do again.
std::vector<std::string> Records(const std::string& trace) {
    std::vector<std::string> records;
    size_t at = trace.find('\n');  // after the first line, which names the format
    while (at != std::string::npos && at + 1 < trace.size()) {
        const size_t end = trace.find('\n', at + 1);
        const std::string line = trace.substr(at + 1, end - at - 1);
        records.push_back(line.substr(line.find(' ') + 1));
        at = end;
    }
    return records;
}

// A recorded run replayed gives that run's log byte for byte and its exit code: a success, each
// simulated fault, a run stopped by a signal, and two controllers at once. The replay, traced in
// its turn, makes the recording's records again.
TEST_F(FlashCli, ReplayingATraceGivesTheRunsLogAndExitCode) {
    const fs::path image = Image("fw.dat", "--data-length 0x5000 --pattern random --seed 5");
    struct Case {
        const char* name;
        const char* scenario;  // a sample scenario; empty for the default controller
        std::vector<std::string> more;
        int code;
    };
    const std::vector<std::string> signal = {"--sim-interrupt-at", "4600", "--sim-signal", "TERM"};
    const Case cases[] = {
        {"success", "", {}, 0},
        {"silent", "fault-silent", {}, 5},
        {"late", "fault-late", {}, 5},
        {"refusal", "fault-refusal", {}, 5},
        {"unplug", "fault-unplug", {}, 5},
        {"bad flash", "fault-bad-flash", {}, 5},
        {"wrong type", "fault-wrong-type", {}, 0},
        {"stall", "fault-stall", {}, 5},
        {"stopped by SIGTERM", "", signal, 143},
        {"two controllers", "two-controllers", {"--all"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool all = !c.more.empty() && c.more[0] == "--all";
        const fs::path trace = Path("recorded.trace"), again = Path("replayed.trace");
        const fs::path recordedLog = Path("recorded-log"), replayedLog = Path("replayed-log");
        fs::remove_all(recordedLog);
        fs::remove_all(replayedLog);
        std::vector<std::string> run = {"--json",
                                        "update",
                                        image.string(),
                                        "--log",
                                        recordedLog.string(),
                                        "--trace",
                                        trace.string(),
                                        *c.scenario ? SampleScenario(c.scenario) : "--simulate"};
        run.insert(run.end(), c.more.begin(), c.more.end());
        const RunResult recorded = Flash(run);
        ASSERT_EQ(recorded.code, c.code) << recorded.err;

        run[4] = replayedLog.string();
        run[6] = again.string();
        run[7] = "--simulate=replay:" + trace.string();
        const RunResult replayed = Flash(run);
        EXPECT_EQ(replayed.code, recorded.code) << replayed.err;
        EXPECT_EQ(replayed.err.find("replay of"), std::string::npos) << replayed.err;
        const json was = Json(recorded), is = Json(replayed);
        EXPECT_EQ(is["result"], was["result"]);
        if (all) {
            EXPECT_EQ(is["summary"]["came_back"], was["summary"]["came_back"]);
            for (const char* id : {"TV3208-0001.txt", "TV3208-0002.txt"}) {
                ASSERT_TRUE(fs::exists(recordedLog / id));
                EXPECT_TRUE(ReadText(recordedLog / id) == ReadText(replayedLog / id)) << id;
            }
        } else {
            EXPECT_EQ(is["stage"], was["stage"]);
            ASSERT_TRUE(fs::exists(recordedLog));
            EXPECT_TRUE(ReadText(recordedLog) == ReadText(replayedLog)) << "the logs differ";
        }
        const std::vector<std::string> records = Records(ReadText(trace));
        if (!all) {  // two controllers interleave their records as their threads ran
            EXPECT_EQ(Records(ReadText(again)), records);
        }
        EXPECT_GT(records.size(), 20u);
    }
}

// Every update keeps its report trace in the state folder, --trace or not, and the kept trace of a
// run, played back, ends as the run did: the same log and exit code. A replay is an update too:
// its own trace is then the newest, the one it played a step older.
TEST_F(FlashCli, TheKeptTraceOfARunReplaysIt) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path state = Path("state");
    const std::string env = "TEVORO_STATE_DIR=" + Quote(state.string());
    const fs::path kept = state / "last-run.trace";
    for (const auto& [scenario, code] :
         {std::pair{std::string("--simulate"), 0}, {SampleScenario("fault-refusal"), 5}}) {
        SCOPED_TRACE(scenario);
        fs::remove_all(state);
        const RunResult recorded = Flash(
            {"update", image.string(), "--log", Path("recorded.txt").string(), scenario}, env);
        ASSERT_EQ(recorded.code, code) << recorded.err;
        ASSERT_TRUE(fs::exists(kept)) << recorded.err;
        const std::string keptText = ReadText(kept);
        EXPECT_EQ(recorded.err.find("trace"), std::string::npos) << recorded.err;

        const RunResult replayed =
            Flash({"update", image.string(), "--log", Path("replayed.txt").string(),
                   "--simulate=replay:" + kept.string()},
                  env);
        EXPECT_EQ(replayed.code, code) << replayed.err;
        EXPECT_EQ(replayed.err.find("replay of"), std::string::npos) << replayed.err;
        EXPECT_TRUE(ReadText(Path("recorded.txt")) == ReadText(Path("replayed.txt")))
            << "the logs differ";
        EXPECT_TRUE(ReadText(state / "last-run.1.trace") == keptText);
        EXPECT_EQ(Records(ReadText(kept)), Records(keptText));
    }
}

// With --trace the run writes both, and they are the same trace.
TEST_F(FlashCli, TheKeptTraceIsTheTraceAskedFor) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path state = Path("state");
    const RunResult r = Flash({"update", image.string(), "--log", Path("1.txt").string(), "--trace",
                               Path("asked.trace").string(), SampleScenario("fault-unplug")},
                              "TEVORO_STATE_DIR=" + Quote(state.string()));
    ASSERT_EQ(r.code, 5) << r.err;
    const std::string asked = ReadText(Path("asked.trace"));
    EXPECT_GT(asked.size(), 1000u);
    EXPECT_TRUE(ReadText(state / "last-run.trace") == asked) << "the traces differ";
}

// A state folder that cannot be made keeps no trace: said once, and the update goes on as ever.
TEST_F(FlashCli, NoStateFolderIsSaidOnceAndTheUpdateSucceeds) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    std::ofstream(Path("a-file")) << "not a folder";
    const RunResult r =
        Flash({"update", image.string(), "--log", Path("1.txt").string(), "--simulate"},
              "TEVORO_STATE_DIR=" + Quote(Path("a-file/state").string()));
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string said = "The report trace of this run is not kept: the state folder ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Done: the firmware was written and checked"), std::string::npos);
}

// A kept trace whose write fails (here past a file size limit, as a full disk would) is said
// once, ends where it could be written, and the update goes on to its success.
TEST_F(FlashCli, AKeptTraceThatCannotBeWrittenIsSaidOnce) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path state = Path("state");
    // ulimit -f counts blocks of 512 bytes in sh: 64 KiB a file, the log (10 KiB) fits, the
    // trace (about 110 KiB) does not.
    const RunResult r =
        Flash({"update", image.string(), "--log", Path("1.txt").string(), "--simulate"},
              "TEVORO_STATE_DIR=" + Quote(state.string()),
              "sh -c 'trap \"\" XFSZ; ulimit -f 128; exec \"$0\" \"$@\"'");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string said = "nothing more is written to it (the update goes on)";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("last-run.trace"), std::string::npos) << r.err;
    const std::string kept = ReadText(state / "last-run.trace");
    EXPECT_LE(kept.size(), 64u * 1024u);
    EXPECT_TRUE(kept.ends_with("\n"));  // cut back to its last whole line
    EXPECT_NE(r.out.find("Done: the firmware was written and checked"), std::string::npos);
}

// support lists what its archive holds, and the archive holds that and nothing else, the last
// run's kept trace as it was kept. A second run never replaces the archive, and a refused one
// leaves nothing behind.
TEST_F(FlashCli, SupportWritesWhatItListsAndReplacesNothing) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path state = Path("state");
    const std::string env = "TEVORO_STATE_DIR=" + Quote(state.string());
    ASSERT_EQ(
        Flash({"update", image.string(), "--log", Path("1.txt").string(), "--simulate"}, env).code,
        0);
    fs::create_directories(Path("out"));
    const fs::path archive = Path("out/bundle.tar.gz");
    RunResult r = Flash({"--json", "support", "--output", archive.string()}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = Json(r);
    EXPECT_EQ(j["command"], "support");
    EXPECT_EQ(j["exit_code"], 0);
    std::vector<std::string> listed;
    for (const json& file : j["files"]) {
        listed.push_back(file["name"]);
    }
    for (const char* always : {"system.txt", "controllers.json", "access.txt"}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), always), listed.end()) << always;
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "traces/last-run.trace"), listed.end());

    const fs::path unpacked = Path("unpacked");
    fs::create_directories(unpacked);
    ASSERT_EQ(
        std::system(
            ("tar -xzf " + Quote(archive.string()) + " -C " + Quote(unpacked.string())).c_str()),
        0);
    const tevoro::test::UnpackedArchive held = tevoro::test::ReadUnpacked(unpacked);
    const fs::path folder = held.folder;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(held.files, listed);
    EXPECT_TRUE(folder.filename().string().starts_with("tevoro-support-")) << folder;
    EXPECT_TRUE(ReadText(folder / "traces/last-run.trace") == ReadText(state / "last-run.trace"));
    const json controllers = json::parse(ReadText(folder / "controllers.json"));
    EXPECT_EQ(controllers["command"], "list");
    EXPECT_TRUE(controllers["controllers"].is_array());

    // Never replaced; nothing left behind by the refused runs.
    const std::string before = ReadText(archive);
    r = Flash({"support", "--output", archive.string()}, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("is there already"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadText(archive) == before);
    r = Flash({"support", "--output", Path("missing/bundle.tar.gz").string()}, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(fs::exists(Path("missing")));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Path("out"))) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

// A trace edited in one byte: of a report the program sends (the replay names that report, its
// line, the program's bytes and the trace's), or of an answer (the replay names the first report
// where the program then goes another way, and the answer it was given last).
TEST_F(FlashCli, AnEditedTraceNamesTheReportItsLineAndWhatWasExpected) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path trace = Path("run.trace");
    ASSERT_EQ(Flash({"update", "--simulate", image.string(), "--log", Path("1.txt").string(),
                     "--trace", trace.string()})
                  .code,
              0);
    std::vector<std::string> lines;
    {
        std::istringstream in(ReadText(trace));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    // The sixth chunk (command 3) and its acknowledgement after it.
    size_t chunk = 0;
    for (size_t i = 0, seen = 0; i < lines.size(); ++i) {
        if (lines[i].find(" out 00 05 03 00 ") != std::string::npos && ++seen == 6) {
            chunk = i;
            break;
        }
    }
    ASSERT_NE(chunk, 0u);
    ASSERT_NE(lines[chunk + 1].find(" in 00 05 00 00 03 00 "), std::string::npos);
    auto edited = [&](size_t line, const std::string& from, const std::string& to) {
        std::vector<std::string> copy = lines;
        const size_t at = copy[line].find(from);
        EXPECT_NE(at, std::string::npos) << copy[line];
        copy[line].replace(at, from.size(), to);
        const fs::path file = Path("edited.trace");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const std::string& l : copy) {
            out << l << '\n';
        }
        return std::make_pair(file, copy[line].substr(copy[line].find(" out ") + 5));
    };

    // The chunk's 20th byte (its data) changed in the trace.
    const std::string sent = lines[chunk].substr(lines[chunk].find(" out ") + 5);
    const std::string byte20 = sent.substr(20 * 3, 2);
    const std::string other = byte20 == "ff" ? "fe" : "ff";
    const auto [file, expected] = edited(chunk, " " + sent.substr(19 * 3, 5) + " ",
                                         " " + sent.substr(19 * 3, 3) + other + " ");
    RunResult r = Flash({"update", "--simulate=replay:" + file.string(), image.string(), "--log",
                         Path("2.txt").string()});
    EXPECT_EQ(r.code, 5) << r.err;
    const std::string lineNo = "line " + std::to_string(chunk + 1);
    EXPECT_NE(r.err.find("replay of " + file.string() + ": " + lineNo +
                         ": the program's report on #2 (sim:controller-0) differs from the "
                         "trace's (first at byte 20)\n  program: " +
                         sent + "\n  trace:   " + expected + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the replay stops here"), std::string::npos) << r.err;

    // The chunk's acknowledgement turned into an erase's: the program reads on where the trace
    // has the next chunk.
    const auto [file2, unused] =
        edited(chunk + 1, " in 00 05 00 00 03 00 ", " in 00 05 00 00 04 00 ");
    r = Flash({"update", "--simulate=replay:" + file2.string(), image.string(), "--log",
               Path("3.txt").string()});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("line " + std::to_string(chunk + 3) +
                         ": the program reads an answer on #3 (sim:controller-0) (waiting 200 ms) "
                         "where the trace has\n  trace:   #2 out 00 05 03 00 "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(the last answer the program was given: line " +
                         std::to_string(chunk + 2) + ")"),
              std::string::npos)
        << r.err;
}

// A trace this version cannot replay is a usage error that says why, and nothing runs.
TEST_F(FlashCli, ATraceThatCannotBeReplayedIsRefusedWithTheReason) {
    const fs::path image = Image("fw.dat", "--data-length 0x3000");
    const fs::path old = Path("old.trace");
    std::ofstream(old) << "# tevoro HID trace 1: time-ms handle event [details]\n"
                          "- #1 open write sim:controller-0\n";
    const fs::path log = Path("1.txt");
    for (const auto& [value, said] :
         {std::pair{"replay:" + old.string(), "a trace of format 1, written by an older version"},
          {"replay:" + Path("missing.trace").string(), "cannot be read"},
          {"replay:" + m_Dir.string(), "is a directory, not a trace file"},
          {std::string("replay:"), "no trace file named"}}) {
        SCOPED_TRACE(value);
        const RunResult r =
            Flash({"update", "--simulate=" + value, image.string(), "--log", log.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("replay: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(log));
    }
}

// The traces recorded through the real kernel (scripts/record-kernel-traces.sh) replayed: each
// gives the log and the exit code the real stack gave, and plays every report it holds.
TEST_F(FlashCli, KernelTracesReplayAsTheyWereRecorded) {
    const fs::path image = Image("fw.dat", "--data-length 8192 --pattern random --seed 11");
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(TEVORO_KERNEL_TRACES)) {
        if (entry.path().extension() != ".trace") {
            continue;
        }
        const fs::path base = fs::path(entry.path()).replace_extension();
        const std::string name = base.filename().string();
        SCOPED_TRACE(name);
        const fs::path recordedLog = fs::path(base).replace_extension(".log");
        const fs::path log = Path(name + ".log");
        std::vector<std::string> args = {"update"};
        std::istringstream words(ReadText(fs::path(base).replace_extension(".args")));
        for (std::string word; words >> word;) {
            args.push_back(word == "IMAGE" ? image.string() : word == "LOG" ? log.string() : word);
        }
        args.push_back("--simulate=replay:" + entry.path().string());
        const int code = std::stoi(ReadText(fs::path(base).replace_extension(".exit")));
        const RunResult r = Flash(args);
        EXPECT_EQ(r.code, code) << r.err;
        EXPECT_EQ(r.err.find("replay of"), std::string::npos) << r.err;
        if (fs::is_directory(recordedLog)) {
            size_t logs = 0;
            for (const auto& one : fs::directory_iterator(recordedLog)) {
                EXPECT_TRUE(ReadText(one.path()) == ReadText(log / one.path().filename()))
                    << one.path();
                ++logs;
            }
            EXPECT_GT(logs, 0u);
        } else {
            EXPECT_TRUE(ReadText(recordedLog) == ReadText(log)) << "the logs differ";
        }
        ++replayed;
    }
    EXPECT_GE(replayed, 3u);
}
