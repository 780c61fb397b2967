// The Windows flasher against the Linux one: tevoro-flash.exe under wine and this build's
// tevoro-flash run the same simulated update of the same image and must leave the same log and
// the same flash, byte for byte. The image lies in a folder named 测试 under the name 固件.dat and
// is given as a path that starts with '/', which exercises the wide command line, UTF-8 paths and
// CLI11's Windows-style options at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace fs = std::filesystem;
using nlohmann::json;

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

class WineFlash : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(TEVORO_WINE_FLASH_EXE)) {
            GTEST_SKIP() << TEVORO_WINE_FLASH_EXE << " is not built (cmake --preset mingw)";
        }
        if (!OnPath("wine")) {
            GTEST_SKIP() << "wine is not installed";
        }
        char templ[] = "/tmp/tevoro-wine-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        fs::create_directories(m_Dir / "测试");
        m_Image = m_Dir / "测试" / "固件.dat";
        // 64 KiB of firmware between the 28-byte header and the 28-byte record.
        const std::string make = Quote(TEVORO_MKIMAGE) + " -o " + Quote(m_Image.string()) +
                                 " --data-length 65536 --pattern random --seed 7 >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        ASSERT_EQ(fs::file_size(m_Image), 65536u + 56u);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_Dir.empty()) {
            fs::remove_all(m_Dir, ec);
        }
    }

    // Runs a flasher (wine or not) in m_Dir. Every stream is a file: wine's server may outlive
    // the run and must not hold the test's pipes.
    // The simulated controller runs on a virtual clock unless realClock.
    RunResult Flash(const std::string& program, const std::vector<std::string>& args,
                    const std::string& lang, bool realClock = false) const {
        std::string cmd = "cd " + Quote(m_Dir.string()) + " && " +
                          (realClock ? "" : "TEVORO_SIM_VIRTUAL_CLOCK=1 ") +
                          "WINEDEBUG=-all LANGUAGE= LC_ALL= LC_MESSAGES= LANG=" + lang + " " +
                          program;
        for (const auto& a : args) {
            cmd += " " + Quote(a);
        }
        const fs::path out = m_Dir / ".stdout";
        const fs::path err = m_Dir / ".stderr";
        cmd += " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
        const int status = std::system(cmd.c_str());
        RunResult r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    fs::path m_Dir;
    fs::path m_Image;
};

// The simulated update of a 64 KiB image, run to the end and stopped by Ctrl+C half-way: the
// Windows build's exit code, JSON result, log and flash are the Linux build's.
TEST_F(WineFlash, SimulatedUpdateMatchesTheLinuxBuild) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int code;
        const char* result;
    };
    const Case cases[] = {
        {"whole", {}, 0, "success"},
        {"stopped", {"--sim-interrupt-at", "32768"}, 130, "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> files;
        RunResult runs[2];
        for (int windows = 0; windows < 2; ++windows) {
            const std::string tag = std::string(c.name) + (windows ? "-win" : "-linux");
            std::vector<std::string> args = {
                "--json",          "update",
                "--simulate",      m_Image.string(),
                "--log",           (m_Dir / (tag + "-log.txt")).string(),
                "--sim-flash-out", (m_Dir / (tag + "-flash.bin")).string()};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const std::string program =
                windows ? "wine " + Quote(TEVORO_WINE_FLASH_EXE) : Quote(TEVORO_FLASH);
            runs[windows] = Flash(program, args, "C.UTF-8");
            ASSERT_EQ(runs[windows].code, c.code) << tag << ":\n" << runs[windows].err;
            const json j = json::parse(runs[windows].out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << tag << ": stdout is not JSON:\n" << runs[windows].out;
            EXPECT_EQ(j["result"], c.result) << tag;
            EXPECT_EQ(j["image"]["size"], 65536 + 56) << tag;
            EXPECT_EQ(runs[windows].out.find('\r'), std::string::npos) << tag << ": CR on stdout";
            files.push_back(tag);
        }
        const std::string linuxLog = ReadFile(m_Dir / (files[0] + "-log.txt"));
        const std::string windowsLog = ReadFile(m_Dir / (files[1] + "-log.txt"));
        ASSERT_GT(linuxLog.size(), 2u);
        EXPECT_TRUE(linuxLog == windowsLog) << "the logs differ";
        const std::string linuxFlash = ReadFile(m_Dir / (files[0] + "-flash.bin"));
        const std::string windowsFlash = ReadFile(m_Dir / (files[1] + "-flash.bin"));
        ASSERT_FALSE(linuxFlash.empty());
        EXPECT_TRUE(linuxFlash == windowsFlash) << "the flash contents differ";
    }
}

// The flash check's 20 ms are a lower bound on Windows too, also now that the image's block is
// read and its CRC worked out within them: in simulated updates of a five-block image on the real
// clock, every body checksum answer is read at least 20 ms after its request went out. Measured
// from the trace, which stamps a write when it is handed over and a read when it returns; a busy
// machine only makes the gaps longer.
TEST_F(WineFlash, EveryBodyChecksumAnswerIsReadAtLeast20msAfterItsRequest) {
    const fs::path image = m_Dir / "five.dat";
    const std::string make =
        Quote(TEVORO_MKIMAGE) + " -o " + Quote(image.string()) + " --data-length 20480 >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const fs::path trace = m_Dir / ("trace-" + std::to_string(run) + ".txt");
        const RunResult r = Flash("wine " + Quote(TEVORO_WINE_FLASH_EXE),
                                  {"update", "--simulate", image.string(), "--log",
                                   (m_Dir / "log.txt").string(), "--trace", trace.string()},
                                  "C.UTF-8", /*realClock=*/true);
        ASSERT_EQ(r.code, 0) << r.err;
        // The body's requests are the checksum requests before save head (c2); each answer is
        // the next report read.
        std::istringstream lines(ReadFile(trace));
        std::string line;
        double askedAt = -1;  // the open body request's time, or -1
        bool headSaved = false;
        std::vector<double> gaps;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string time, handle, event, reportId, marker, cmd;
            words >> time >> handle >> event >> reportId >> marker >> cmd;
            if (event == "out") {
                headSaved = headSaved || cmd == "c2";
                askedAt = cmd == "c3" && !headSaved ? std::stod(time) : -1;
            } else if (event == "in" && askedAt >= 0) {
                ASSERT_NE(reportId, "timeout") << line;
                gaps.push_back(std::stod(time) - askedAt);
                askedAt = -1;
            }
        }
        ASSERT_EQ(gaps.size(), 3u) << "blocks 2, 3 and 4";
        for (const double gap : gaps) {
            EXPECT_GE(gap, 20.0) << "a body checksum answer read " << gap
                                 << " ms after its request";
        }
    }
}

// The language comes from GetUserDefaultUILanguage, which wine derives from LANG: Chinese (PRC)
// gets the Chinese success message, anything else the English one.
// Wine takes the language from LANG only when the Linux side has that locale (scripts/setup.sh
// generates zh_CN.UTF-8).
TEST_F(WineFlash, SuccessMessageFollowsTheUiLanguage) {
    if (std::system("locale -a 2>/dev/null | grep -qiE '^zh_CN\\.utf-?8$'") != 0) {
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is not generated (scripts/setup.sh does it)";
    }
    const std::string exe = "wine " + Quote(TEVORO_WINE_FLASH_EXE);
    fs::copy_file(m_Image, m_Dir / "fw.dat");
    const RunResult chinese =
        Flash(exe, {"update", "--simulate", "fw.dat", "--log", "zh.txt"}, "zh_CN.UTF-8");
    ASSERT_EQ(chinese.code, 0) << chinese.err;
    EXPECT_NE(chinese.out.find("更新成功!"), std::string::npos) << chinese.out;
    const RunResult english =
        Flash(exe, {"update", "--simulate", "fw.dat", "--log", "en.txt"}, "en_US.UTF-8");
    ASSERT_EQ(english.code, 0) << english.err;
    EXPECT_NE(english.out.find("Updated successful!"), std::string::npos) << english.out;
}

// An image in a folder deeper than the old limit of 260 characters, named the Windows way (drive
// letter, backslashes), flashes; its log goes beside it. A log that names the image is refused and
// the image is left as it was (told apart by the Windows file ID).
TEST_F(WineFlash, AnImageUnderALongPathFlashesAndIsNeverItsOwnLog) {
    fs::path deep = m_Dir;
    while (deep.string().size() < 300) {
        deep /= std::string(40, 'd');
    }
    fs::create_directories(deep);
    fs::copy_file(m_Image, deep / "fw.dat");
    // wine's drive Z: is the Linux root.
    const auto windowsPath = [](const fs::path& p) {
        std::string w = "Z:" + p.string();
        std::replace(w.begin(), w.end(), '/', '\\');
        return w;
    };
    const std::string image = windowsPath(deep / "fw.dat");
    ASSERT_GT(image.size(), 300u);
    const std::string exe = "wine " + Quote(TEVORO_WINE_FLASH_EXE);
    RunResult r =
        Flash(exe,
              {"--json", "update", "--simulate", image, "--log", windowsPath(deep / "1.txt"),
               "--sim-flash-out", windowsPath(deep / "flash.bin")},
              "C.UTF-8");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(json::parse(r.out, nullptr, false)["result"], "success") << r.out;
    EXPECT_GT(fs::file_size(deep / "1.txt"), 2u);
    EXPECT_GT(fs::file_size(deep / "flash.bin"), 0u);

    const std::string before = ReadFile(deep / "fw.dat");
    r = Flash(exe, {"update", "--simulate", image, "--log", image}, "C.UTF-8");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("is the same file as the image"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(deep / "fw.dat") == before) << "the image was changed";
}

// One file named as two outputs of a run, the second time in other letters' case (Windows compares
// names without regard to case): refused before either is opened. A file that was there keeps its
// bytes; one that was not is not made.
TEST_F(WineFlash, AFileNamedTwiceInAnotherCaseIsLeftAsItWas) {
    fs::copy_file(m_Image, m_Dir / "fw.dat");
    const std::vector<std::vector<std::string>> pairs = {
        {"--log", "p.txt", "--trace", "P.TXT"},
        {"--log", "p.txt", "--sim-flash-out", "P.txt"},
        {"--trace", "p.txt", "--sim-flash-out", "P.TXT"},
        {"--all", "--log", "p.txt", "--trace", "P.Txt"},
    };
    for (const bool there : {true, false}) {
        for (const auto& pair : pairs) {
            SCOPED_TRACE(pair[1] + " " + pair[3] + (there ? ", there" : ", not there"));
            fs::remove(m_Dir / "p.txt");
            if (there) {
                std::ofstream(m_Dir / "p.txt") << "keep";
            }
            std::vector<std::string> args = {"update", "--simulate", "fw.dat"};
            args.insert(args.end(), pair.begin(), pair.end());
            const RunResult r = Flash("wine " + Quote(TEVORO_WINE_FLASH_EXE), args, "C.UTF-8");
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find("is the same file as the"), std::string::npos) << r.err;
            if (there) {
                EXPECT_EQ(ReadFile(m_Dir / "p.txt"), "keep");
            }
            for (const char* name : {"p.txt", "P.TXT", "P.txt", "P.Txt"}) {
                EXPECT_TRUE(there || !fs::exists(m_Dir / name)) << name << " was made";
            }
        }
    }
}

// --all with serial numbers that are names Windows keeps for its devices: every controller gets a
// log of its own that is a plain file (CON_.txt, ...), and none runs without one.
TEST_F(WineFlash, AllGivesControllersWithDeviceNamesALogEach) {
    fs::copy_file(m_Image, m_Dir / "fw.dat");
    std::ofstream(m_Dir / "devices.json") << R"({"controllers": [
        {"identity": {"path": "sim:1", "serial": "CON"}},
        {"identity": {"path": "sim:2", "serial": "nul"}},
        {"identity": {"path": "sim:3", "serial": "COM1"}},
        {"identity": {"path": "sim:4", "serial": "AUX.txt"}}]})";
    const RunResult r =
        Flash("wine " + Quote(TEVORO_WINE_FLASH_EXE),
              {"--json", "update", "--all", "fw.dat", "--simulate=devices.json", "--log", "logs"},
              "C.UTF-8");
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["summary"]["no_log"], json::array()) << r.err;
    EXPECT_EQ(j["message"].get<std::string>().find("without a log"), std::string::npos)
        << j["message"];
    for (const char* name : {"CON_.txt", "nul_.txt", "COM1_.txt", "AUX_.txt.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(m_Dir / "logs" / name)) << name;
        EXPECT_GT(fs::file_size(m_Dir / "logs" / name), 2u) << name;
    }
}

// Wine turns SIGINT into the console's Ctrl+C: sent during the write stage, it stops the update
// before its next chunk, as on Linux: exit 130, a last line that says so, the log's stop text.
// (SIGTERM and SIGHUP end a program under wine at once, and SIGQUIT ends one of its threads: wine
// handles them itself, and a Windows program never sees them.)
TEST_F(WineFlash, CtrlCFromOutsideStopsTheUpdate) {
    fs::copy_file(m_Image, m_Dir / "fw.dat");
    std::ofstream(m_Dir / "slow.json") << R"({"timings": {"answerLatencyMs": 2}})";
    const fs::path out = m_Dir / ".stdout", err = m_Dir / ".stderr", log = m_Dir / "log.txt";
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(m_Dir.c_str()) != 0) {
            _exit(127);
        }
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr) ||
            !freopen("/dev/null", "r", stdin)) {
            _exit(127);
        }
        setenv("WINEDEBUG", "-all", 1);
        setenv("LANG", "C.UTF-8", 1);
        execlp("wine", "wine", TEVORO_WINE_FLASH_EXE, "update", "--simulate=slow.json", "fw.dat",
               "--log", "log.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Well into the write stage: chunks are in the log.
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
        writing = fs::exists(log) && fs::file_size(log) > 400;
        if (!writing) {
            usleep(10000);  // looks again every 10 ms, for up to 30 s
        }
    }
    EXPECT_TRUE(writing) << ReadFile(err);
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("Stopped by Ctrl+C (SIGINT) during the write stage."),
              std::string::npos)
        << ReadFile(err);
    const std::u16string last = u"用户停止升级\r\n";
    const std::string bytes = ReadFile(log);
    const std::string lastBytes(reinterpret_cast<const char*>(last.data()), last.size() * 2);
    ASSERT_GE(bytes.size(), lastBytes.size());
    EXPECT_EQ(bytes.substr(bytes.size() - lastBytes.size()), lastBytes);
}

// Wine's own HID devices (a mouse and a keyboard) are listed by the Win32 backend; none is the
// controller, so the answer is "no controller" (exit 3) with an empty list, and no crash.
TEST_F(WineFlash, ListFindsNoControllerAmongWinesDevices) {
    const RunResult r =
        Flash("wine " + Quote(TEVORO_WINE_FLASH_EXE), {"--json", "list"}, "C.UTF-8");
    ASSERT_EQ(r.code, 3) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["controllers"], json::array());
}

// The Windows flasher keeps its update's trace in the state folder and writes the support archive
// as a zip: the trace, the system (Windows, under wine) and the controllers in it, nothing else.
TEST_F(WineFlash, KeepsTheTraceAndWritesTheSupportZip) {
    const std::string exe = "wine " + Quote(TEVORO_WINE_FLASH_EXE);
    // The state folder as Windows names it (wine's drive Z: is the root).
    std::string state = "Z:" + (m_Dir / "state").string();
    std::replace(state.begin(), state.end(), '/', '\\');
    const std::string env = "TEVORO_STATE_DIR=" + Quote(state) + " ";
    RunResult r =
        Flash(env + exe, {"update", "--simulate", m_Image.string(), "--log", "1.txt"}, "C.UTF-8");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string kept = ReadFile(m_Dir / "state" / "last-run.trace");
    EXPECT_TRUE(kept.starts_with("# tevoro HID trace 2:")) << kept.substr(0, 200);
    EXPECT_NE(kept.find(" #2 out 00 05 "), std::string::npos);

    r = Flash(env + exe, {"--json", "support", "--output", "bundle.zip"}, "C.UTF-8");
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    std::vector<std::string> listed;
    for (const json& file : j["files"]) {
        listed.push_back(file["name"]);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "traces/last-run.trace"), listed.end());
    const fs::path unpacked = m_Dir / "unpacked";
    ASSERT_EQ(std::system(("unzip -q " + Quote((m_Dir / "bundle.zip").string()) + " -d " +
                           Quote(unpacked.string()))
                              .c_str()),
              0);
    const tevoro::test::UnpackedArchive held = tevoro::test::ReadUnpacked(unpacked);
    const fs::path folder = held.folder;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(held.files, listed);
    EXPECT_TRUE(ReadFile(folder / "traces/last-run.trace") == kept);
    const std::string system = ReadFile(folder / "system.txt");
    EXPECT_NE(system.find("system: Windows"), std::string::npos) << system;
    EXPECT_NE(system.find("(under wine)"), std::string::npos) << system;
    EXPECT_NE(system.find("HID library: HID.DLL"), std::string::npos) << system;
}

}  // namespace
