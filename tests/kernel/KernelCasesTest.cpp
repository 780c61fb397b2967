// The controller through a real kernel: each case serves the simulated controller as a USB HID
// gadget (tevoro-gadget) and runs the unmodified programs against the guest's own usbhid, hidraw
// and systemd-udevd. Runs inside the guest of scripts/kernel-controller.sh (CTest starts it
// there with --no-gadget --udevd, all cases in one boot); outside a guest it fails at once.
// The references are the same programs with --simulate on a virtual clock, run beside.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vcontroller/VirtualTestSupport.h"

namespace tevoro::kernel::test {
namespace {

namespace fs = std::filesystem;
using vc::test::Quote;
using vc::test::ReadFile;
using vc::test::RunResult;
using vc::test::RunShell;
using vc::test::TraceEvents;
using vc::test::WriteScenario;

constexpr size_t kFlashSize = 0x110000;

// The log is UTF-16LE: a UTF-8 text (BMP only) in that form, to look for in it.
std::string Utf16(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t n = b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        const char32_t c =
            n == 3   ? ((b & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu)
            : n == 2 ? ((b & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu)
                     : b;
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
        i += n;
    }
    return out;
}

// The end of a UTF-16LE log as UTF-8, for a failure message.
std::string LogTail(const std::string& log, size_t chars = 120) {
    std::string out;
    const size_t from = log.size() > chars * 2 ? log.size() - chars * 2 : 2;
    for (size_t i = from & ~size_t{1}; i + 1 < log.size(); i += 2) {
        const auto c = static_cast<char32_t>(static_cast<unsigned char>(log[i]) |
                                             static_cast<unsigned char>(log[i + 1]) << 8);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The trace's records up to the restart report: what follows it (the acknowledgement, read
// within the restart's own 50 ms, the closes) depends on the moment the controller resets.
std::vector<std::string> TraceBeforeRestart(const fs::path& trace) {
    std::vector<std::string> events = TraceEvents(trace);
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].find(" out 00 05 07 00") != std::string::npos) {
            events.resize(i + 1);
            break;
        }
    }
    return events;
}

class KernelController : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("TEVORO_KERNEL_GUEST") == nullptr) {
            GTEST_FAIL() << "runs in the guest of scripts/kernel-controller.sh (CTest starts it)";
        }
    }

    void SetUp() override {
        char templ[] = "/tmp/tevoro-kernel-case-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        for (const auto& [name, length] : {std::pair{"fw.dat", 65536}, {"small.dat", 16384}}) {
            const RunResult made =
                RunShell(m_Dir, Quote(TEVORO_MKIMAGE) + " -o " + name + " --data-length " +
                                    std::to_string(length) + " --pattern random --seed 11");
            ASSERT_EQ(made.code, 0) << made.err;
        }
    }
    // A failed case's folder (its logs, traces, gadget.txt) goes to the --keep-log folder, as
    // cases/NAME, for the one who reads the failure.
    void TearDown() override {
        std::error_code ec;
        const char* keep = std::getenv("TEVORO_KERNEL_KEEP_LOG");
        if (HasFailure() && keep != nullptr && *keep != '\0') {
            const fs::path to = fs::path(keep) / "cases" /
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
            fs::remove_all(to, ec);
            fs::create_directories(to, ec);
            fs::copy(m_Dir, to, fs::copy_options::recursive, ec);
            std::printf("[ kernel   ] the case's files: %s%s\n", to.c_str(),
                        ec ? (" (not all copied: " + ec.message() + ")").c_str() : "");
        }
        fs::remove_all(m_Dir, ec);
    }

    // tevoro-flash ARGS on the simulated controller of the scenario (virtual clock).
    RunResult Simulated(const std::string& args, const fs::path& scenario) const {
        return RunShell(
            m_Dir, "TEVORO_SIM_VIRTUAL_CLOCK=1 LANG=C LANGUAGE= LC_ALL= " + Quote(TEVORO_FLASH) +
                       " " + args + " --simulate=" + Quote(scenario.string()));
    }

    // A shell command run under the gadgets of the scenario; gadgetArgs: more of tevoro-gadget's
    // options. What the gadgets did goes to gadget.txt.
    RunResult UnderGadget(const fs::path& scenario, const std::string& command,
                          const std::string& gadgetArgs = "") const {
        return RunShell(m_Dir, "LANG=C LANGUAGE= LC_ALL= " + Quote(TEVORO_GADGET) +
                                   " --log gadget.txt --scenario " + Quote(scenario.string()) +
                                   " " + gadgetArgs + " -- sh -c " + Quote(command));
    }

    std::string Flash() const { return Quote(TEVORO_FLASH); }
    std::string Data(const char* image, size_t length) const {
        return ReadFile(m_Dir / image).substr(28, length);
    }

    fs::path m_Dir;
};

// `list` and a 64 KiB update through usbhid and hidraw: the same list, log and reports as the
// simulated run, and the flash holds the image's data.
TEST_F(KernelController, ListAndUpdateAsSimulated) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult simulatedList = Simulated("list", scenario);
    const RunResult simulated =
        Simulated("update fw.dat --log sim.txt --trace sim.trace", scenario);
    ASSERT_EQ(simulated.code, 0) << simulated.err;

    const RunResult real = UnderGadget(scenario,
                                       Flash() + " list >list.out && " + Flash() +
                                           " update fw.dat --log real.txt --trace real.trace",
                                       "--flash-out real.bin");
    ASSERT_EQ(real.code, 0) << real.out << real.err << ReadFile(m_Dir / "gadget.txt");
    EXPECT_EQ(ReadFile(m_Dir / "list.out"), "/dev/hidraw0  1209:3208  type 0x2015 (accepted)\n");
    EXPECT_EQ(ReadFile(m_Dir / "list.out"), simulatedList.out);

    const std::string log = ReadFile(m_Dir / "real.txt");
    ASSERT_GT(log.size(), 100u);
    EXPECT_TRUE(log == ReadFile(m_Dir / "sim.txt")) << "the logs differ";
    const std::vector<std::string> simTrace = TraceBeforeRestart(m_Dir / "sim.trace");
    const std::vector<std::string> realTrace = TraceBeforeRestart(m_Dir / "real.trace");
    ASSERT_GT(realTrace.size(), 2900u);  // 1425 chunks and their answers, at least
    EXPECT_EQ(realTrace.size(), simTrace.size());
    for (size_t i = 0; i < std::min(realTrace.size(), simTrace.size()); ++i) {
        ASSERT_EQ(realTrace[i], simTrace[i]) << "trace record " << i;
    }
    const std::string flash = ReadFile(m_Dir / "real.bin");
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(flash.substr(0, 65536) == Data("fw.dat", 65536)) << "the flash is not the data";
    // Every report reached the controller whole: 64 bytes, as the report descriptor says.
    EXPECT_NE(ReadFile(m_Dir / "gadget.txt").find("shorter than 64 bytes: 0;"), std::string::npos)
        << ReadFile(m_Dir / "gadget.txt");
}

// The cable pulled (the gadget unbound from its UDC) mid-write and at "save head": the exit, the
// log and the flash of the simulated run, in bounded time.
TEST_F(KernelController, UnpluggedEndsAsSimulated) {
    struct Case {
        const char* name;
        const char* faults;
        const char* logHas;
        bool chunkWriteFails;  // the simulated log's last chunk shows its write failed (ret0)
    };
    const Case cases[] = {
        {"mid-write", R"("faults": [{"kind": "unplug", "chunk": 200}])", "写入失败", true},
        {"at save head", R"("faults": [{"kind": "unplug", "command": "0xC2"}])", "保存头写入失败",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scenario = WriteScenario(m_Dir, "unplug", c.faults);
        const RunResult simulated =
            Simulated("update small.dat --log sim.txt --sim-flash-out sim.bin", scenario);
        const RunResult real =
            UnderGadget(scenario, Flash() + " update small.dat --log real.txt --trace real.trace",
                        "--flash-out real.bin");
        EXPECT_EQ(simulated.code, 5) << simulated.err;
        EXPECT_EQ(real.code, 5) << real.out << real.err;
        EXPECT_EQ(real.err, std::regex_replace(simulated.err, std::regex("sim\\.txt"), "real.txt"));
        EXPECT_LT(real.seconds, 60);
        const std::string log = ReadFile(m_Dir / "real.txt");
        const std::string simLog = ReadFile(m_Dir / "sim.txt");
        // On the bus a write is done once the gadget has taken the report, and the cable comes
        // out after that: where the simulated write of the last chunk fails (ret0), the bus has
        // taken it (ret1) and each of the chunk's 20 reads finds the controller gone (iResult1
        // each). Everything else is the simulated log's, byte for byte.
        std::string taken = simLog;
        const std::string failed = Utf16("\r\nret0\r\n");
        const size_t at = simLog.rfind(failed);
        ASSERT_EQ(at != std::string::npos, c.chunkWriteFails) << LogTail(simLog);
        if (c.chunkWriteFails) {
            std::string lines = "\r\nret1\r\n";
            for (int read = 0; read < 20; ++read) {
                lines += "iResult1\r\n";
            }
            taken.replace(at, failed.size(), Utf16(lines));
        }
        EXPECT_TRUE(log == taken) << "the logs differ; through the kernel:\n"
                                  << LogTail(log) << "\nsimulated, the last write taken:\n"
                                  << LogTail(taken);
        const std::string end = Utf16(std::string(c.logHas) + "\r\n");
        EXPECT_TRUE(log.size() > end.size() &&
                    log.compare(log.size() - end.size(), end.size(), end) == 0)
            << LogTail(log);
        EXPECT_TRUE(ReadFile(m_Dir / "real.bin") == ReadFile(m_Dir / "sim.bin"))
            << "the flash contents differ";
    }
}

// The cable pulled during the two seconds before the restart command: the update itself was
// done and checked; the restart report fails on the removed device.
TEST_F(KernelController, UnpluggedDuringTheRestartWait) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    // The flasher's lines pass through a loop that pulls the cable at "stage: restart"; its
    // status comes back through a file.
    const std::string withStatus =
        "{ " + Flash() + " update small.dat --log real.txt --trace real.trace; " +
        "echo $? >code; } 2>&1 | while IFS= read -r line; do echo \"$line\"; " +
        "if [ \"$line\" = 'stage: restart' ]; then : >\"$TEVORO_VCONTROLLER_CONTROL/unplug\"; " +
        "fi; done";
    const RunResult real = UnderGadget(scenario, withStatus);
    ASSERT_EQ(real.code, 0) << real.out << real.err;
    EXPECT_EQ(ReadFile(m_Dir / "code"), "0\n") << real.out;
    EXPECT_NE(real.out.find("the restart was not acknowledged"), std::string::npos) << real.out;
    EXPECT_LT(real.seconds, 60);
    bool failedRestart = false;
    for (const std::string& record : TraceEvents(m_Dir / "real.trace")) {
        if (record.find(" out 00 05 07 00") != std::string::npos &&
            record.find(" failed after ") != std::string::npos) {
            failedRestart = true;
        }
    }
    EXPECT_TRUE(failedRestart) << "no failed restart report in the trace";
}

// Two controllers, each a gadget of its own: `update --all` flashes both, each log a lone
// simulated run's; the restart makes each leave and come back as a new USB device (a new device
// number on its bus), and the flasher says both came back.
TEST_F(KernelController, TwoControllersRestartAndComeBack) {
    const fs::path scenario = fs::path(TEVORO_SCENARIOS) / "two-controllers.json";
    const char* const ids[] = {"TV3208-0001", "TV3208-0002"};
    for (const char* id : ids) {
        const RunResult lone =
            Simulated("update small.dat --device " + std::string(id) + " --log lone-" + id + ".txt",
                      scenario);
        ASSERT_EQ(lone.code, 0) << lone.err;
    }
    const std::string devnums =
        "for d in /sys/devices/platform/dummy_hcd.0/usb*/*-1 "
        "/sys/devices/platform/dummy_hcd.1/usb*/*-1; do cat $d/devnum; done";
    const RunResult real = UnderGadget(
        scenario,
        devnums + " >before; " + Flash() +
            " update --all small.dat --log logs --trace all.trace --json >all.json; code=$?; " +
            devnums + " >after; exit $code",
        "--flash-out all.bin");
    ASSERT_EQ(real.code, 0) << ReadFile(m_Dir / "all.json") << real.err;
    const nlohmann::json j = nlohmann::json::parse(ReadFile(m_Dir / "all.json"));
    EXPECT_EQ(j["summary"]["succeeded"], nlohmann::json(ids)) << j.dump();
    EXPECT_EQ(j["summary"]["came_back"], nlohmann::json(ids)) << j.dump();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        const std::string log = ReadFile(m_Dir / "logs" / (std::string(ids[i]) + ".txt"));
        ASSERT_GT(log.size(), 100u);
        EXPECT_TRUE(log == ReadFile(m_Dir / ("lone-" + std::string(ids[i]) + ".txt")))
            << "the logs differ";
        const std::string flash = ReadFile(m_Dir / (i == 0 ? "all.bin" : "all.bin.1"));
        EXPECT_TRUE(flash.substr(0, 16384) == Data("small.dat", 16384));
        // What the flasher saw: back at another hidraw node (the old one was still open when
        // the new device came).
        const nlohmann::json& c = j["controllers"][i];
        EXPECT_TRUE(
            std::regex_match(c["back_path"].get<std::string>(), std::regex("/dev/hidraw[0-9]+")))
            << c.dump();
        EXPECT_NE(c["back_path"], c["controller"]["path"]) << c.dump();
        // The restart's acknowledgement: the controller leaves the bus as soon as the host
        // controller has taken it, and hidapi reads nothing from a node whose device has gone,
        // queued or not. So a program that comes to read it after the kernel has seen the device
        // leave finds the read failed (one CPU, two updates at once: it happens). Either it was
        // read, or the run says it was not, in the words a user is told.
        ASSERT_TRUE(c["verified"]["restart_acknowledged"].is_boolean()) << c.dump();
        if (!c["verified"]["restart_acknowledged"].get<bool>()) {
            EXPECT_NE(c["message"].get<std::string>().find(
                          "the restart was not acknowledged: if the controller does not come "
                          "back, re-plug it."),
                      std::string::npos)
                << c.dump();
        }
        std::printf("[ kernel   ] %s: %s, back at %s\n", ids[i],
                    c["controller"]["path"].get<std::string>().c_str(),
                    c["back_path"].get<std::string>().c_str());
    }
    // Each USB device is a new one: the bus gave it the next device number.
    const std::string before = ReadFile(m_Dir / "before");
    const std::string after = ReadFile(m_Dir / "after");
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;
    ASSERT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
    std::istringstream b(before), a(after);
    for (int i = 0; i < 2; ++i) {
        int was = 0, now = 0;
        b >> was;
        a >> now;
        EXPECT_GT(now, was) << "controller " << i << " kept its USB device number";
    }
}

// Two programs on one controller: the second finds the real node taken (flock on the hidraw
// node) and exits 6 without sending a report; the first runs on as if alone.
TEST_F(KernelController, ASecondProgramIsRefused) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult lone = Simulated("update small.dat --log lone.txt", scenario);
    ASSERT_EQ(lone.code, 0) << lone.err;
    // The second starts once the first names a stage (it holds the controller from its type
    // query on): a FIFO carries the first's lines, so nothing polls.
    const std::string both =
        "mkfifo first.pipe; " + Flash() +
        " update small.dat --log first.txt >first.pipe 2>&1 & first=$!; " +
        "while IFS= read -r line; do echo \"$line\" >>first.out; case \"$line\" in 'stage: '*) " +
        "[ -f second.code ] || { " + Flash() +
        " update small.dat --json --log second.txt --trace second.trace >second.json; " +
        "echo $? >second.code; } ;; esac; done <first.pipe; wait $first";
    const RunResult r = UnderGadget(scenario, both);
    EXPECT_EQ(r.code, 0) << ReadFile(m_Dir / "first.out") << r.err;
    ASSERT_EQ(ReadFile(m_Dir / "second.code"), "6\n") << r.err;
    EXPECT_TRUE(ReadFile(m_Dir / "first.txt") == ReadFile(m_Dir / "lone.txt")) << "the logs differ";
    const nlohmann::json j = nlohmann::json::parse(ReadFile(m_Dir / "second.json"));
    EXPECT_EQ(j["result"], "controller_in_use");
    EXPECT_EQ(j["controller"]["in_use_by"]["name"], "tevoro-flash") << j.dump();
    EXPECT_FALSE(fs::exists(m_Dir / "second.txt")) << "nothing started, so no log";
    for (const std::string& record : TraceEvents(m_Dir / "second.trace")) {
        EXPECT_EQ(record.find(" out "), std::string::npos) << "a report was sent: " << record;
    }
}

// A controller that stops reading: what the kernel makes of output reports nobody takes. The
// gadget's endpoint still takes a few (the function's queue); from then on each write waits
// for the bus and fails once usbhid's bound of 5 s runs out.
TEST_F(KernelController, AControllerThatStopsReading) {
    // The first type query sets off the stall: the gadget reads no report after it.
    const fs::path stall =
        WriteScenario(m_Dir, "stall", R"("faults": [{"kind": "stall", "command": 8}])");
    const RunResult flood = UnderGadget(stall, Quote(TEVORO_PROBE) + " flood /dev/hidraw0 12");
    std::printf("%s", flood.out.c_str());
    EXPECT_EQ(flood.code, 1) << "every write went through: " << flood.out << flood.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(flood.out, m,
                                  std::regex("write ([0-9]+): failed after ([0-9]+) ms: (.*)")))
        << flood.out;
    const int failedAt = std::stoi(m[1]);
    const int afterMs = std::stoi(m[2]);
    EXPECT_EQ(m[3], "Connection timed out");
    EXPECT_GE(afterMs, 4900);
    EXPECT_LE(afterMs, 5500);
    EXPECT_GT(failedAt, 1) << "the first report is taken before the controller stops";

    // The flasher: a stall at chunk 200 is a chunk whose answer never comes; the write itself
    // went through, so the run ends at the answer's time-out, long before any write's bound.
    const fs::path chunk =
        WriteScenario(m_Dir, "stall-chunk", R"("faults": [{"kind": "stall", "chunk": 200}])");
    const RunResult real = UnderGadget(chunk, Flash() + " update small.dat --log real.txt");
    EXPECT_EQ(real.code, 5) << real.out << real.err;
    EXPECT_NE(ReadFile(m_Dir / "real.txt").find(Utf16("写入失败")), std::string::npos);
    EXPECT_LT(real.seconds, 30);
    std::printf("[ kernel   ] stalled at chunk 200: exit %d after %.1f s: %s", real.code,
                real.seconds, real.err.c_str());
}

// The package's udev rule, applied by systemd-udevd: the controller's node gets the uaccess tag
// (the seat's user gets an ACL from logind) and keeps its default mode and group; a device with
// another product ID gets nothing.
TEST_F(KernelController, TheUdevRuleTagsTheControllerOnly) {
    const std::string info =
        "udevadm settle --timeout=30; udevadm info --query=property "
        "--name=/dev/hidraw0; stat -c 'mode=%a group=%G' /dev/hidraw0";
    const fs::path controller = WriteScenario(m_Dir, "controller", "");
    const RunResult mine = UnderGadget(controller, info);
    ASSERT_EQ(mine.code, 0) << mine.out << mine.err;
    EXPECT_TRUE(std::regex_search(mine.out, std::regex("\nTAGS=.*:uaccess:")))
        << "the rule did not tag the controller's node:\n"
        << mine.out;
    EXPECT_TRUE(std::regex_search(mine.out, std::regex("\nCURRENT_TAGS=.*:uaccess:"))) << mine.out;
    EXPECT_NE(mine.out.find("mode=600 group=root"), std::string::npos) << mine.out;

    const fs::path other = m_Dir / "other.json";
    std::ofstream(other) << R"({"identity": {"path": "/dev/hidraw0", "productId": "0x3209"}})";
    const RunResult theirs = UnderGadget(other, info);
    ASSERT_EQ(theirs.code, 0) << theirs.out << theirs.err;
    EXPECT_NE(theirs.out.find("/0003:1209:3209."), std::string::npos) << theirs.out;
    EXPECT_EQ(theirs.out.find("uaccess"), std::string::npos) << "the rule tagged another product:\n"
                                                             << theirs.out;
}

// The Qt dialog as tevoro-update puts it together (hidapi, the udev monitor), on the offscreen
// platform, with systemd-udevd sending the uevents: the button enables when the gadget binds,
// an update succeeds, the restart's removal and return re-run the status query; a removal
// mid-update ends in the failure box and disables the button.
TEST_F(KernelController, TheQtDialog) {
#ifdef TEVORO_DIALOG_TEST
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    for (const auto& [name, args] :
         {std::pair{"ArrivesUpdatesAndComesBackAfterTheRestart", "--absent"},
          {"ARemovalMidUpdateEndsInTheFailureBox", ""}}) {
        SCOPED_TRACE(name);
        const RunResult r = UnderGadget(scenario,
                                        "QT_QPA_PLATFORM=offscreen " + Quote(TEVORO_DIALOG_TEST) +
                                            " --gtest_filter=VirtualDialog." + name,
                                        args);
        EXPECT_EQ(r.code, 0) << r.out << r.err << ReadFile(m_Dir / "gadget.txt");
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
#else
    GTEST_SKIP() << "built without the Qt dialog";
#endif
}

}  // namespace
}  // namespace tevoro::kernel::test
