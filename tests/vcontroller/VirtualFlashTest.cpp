// tevoro-flash without --simulate, through hidapi and libudev, against the virtual controller: the
// same scenario as the simulated run must give the same exit, log, trace and flash. The images are
// small (32 KiB): every report crosses umockdev's socket, a few milliseconds a round trip.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vcontroller/VirtualTestSupport.h"

namespace tevoro::vc::test {
namespace {

class VirtualFlash : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tevoro-vflash-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        m_Image = m_Dir / "fw.dat";
        const RunResult made = RunShell(m_Dir, Quote(TEVORO_MKIMAGE) + " -o fw.dat --data-length " +
                                                   "32768 --pattern random --seed 11");
        ASSERT_EQ(made.code, 0) << made.err;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    // tevoro-flash ARGS on the simulated controller (virtual clock: no real time).
    RunResult Simulated(const std::string& args, const fs::path& scenario) const {
        return RunShell(
            m_Dir, "TEVORO_SIM_VIRTUAL_CLOCK=1 LANG=C LANGUAGE= LC_ALL= " + Quote(TEVORO_FLASH) +
                       " " + args + " --simulate=" + Quote(scenario.string()));
    }

    // tevoro-flash ARGS through the virtual controller.
    RunResult Virtual(const std::string& args, const fs::path& scenario,
                      const std::string& harnessArgs = "") const {
        return RunShell(m_Dir, "TEVORO_VCONTROLLER=" + Quote(TEVORO_VCONTROLLER) +
                                   " LANG=C LANGUAGE= LC_ALL= bash " +
                                   Quote(TEVORO_VCONTROLLER_SCRIPT) + " --scenario " +
                                   Quote(scenario.string()) + " " + harnessArgs + " -- " +
                                   Quote(TEVORO_FLASH) + " " + args);
    }

    fs::path m_Dir;
    fs::path m_Image;
};

TEST_F(VirtualFlash, ListShowsTheControllerAsSimulateDoes) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult simulated = Simulated("list", scenario);
    const RunResult real = Virtual("list", scenario);
    ASSERT_EQ(simulated.code, 0) << simulated.err;
    ASSERT_EQ(real.code, 0) << real.err;
    EXPECT_EQ(real.out, "/dev/hidraw0  1209:3208  type 0x2015 (accepted)\n");
    EXPECT_EQ(real.out, simulated.out);
}

// hidapi reads the serial number from the node's udev properties: it becomes the id.
TEST_F(VirtualFlash, ListNamesAControllerByItsSerialNumber) {
    const fs::path scenario = m_Dir / "serial.json";
    std::ofstream(scenario) << R"({"identity": {"path": "/dev/hidraw0", "serial": "VC-0001"}})";
    const RunResult real = Virtual("list", scenario);
    ASSERT_EQ(real.code, 0) << real.err;
    EXPECT_EQ(real.out, "VC-0001  1209:3208  type 0x2015 (accepted)\n    path: /dev/hidraw0\n");
}

// A whole update: the same log, the same reports in the same order, the same flash.
TEST_F(VirtualFlash, UpdateMatchesSimulateLogTraceAndFlash) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult simulated = Simulated(
        "update fw.dat --log sim.txt --trace sim.trace --sim-flash-out sim.bin", scenario);
    const RunResult real = Virtual("update fw.dat --log real.txt --trace real.trace", scenario,
                                   "--flash-out real.bin");
    ASSERT_EQ(simulated.code, 0) << simulated.err;
    ASSERT_EQ(real.code, 0) << real.out << real.err;
    const std::string log = ReadFile(m_Dir / "real.txt");
    ASSERT_GT(log.size(), 100u);
    EXPECT_TRUE(log == ReadFile(m_Dir / "sim.txt")) << "the logs differ";

    const std::vector<std::string> simTrace = TraceEvents(m_Dir / "sim.trace");
    const std::vector<std::string> realTrace = TraceEvents(m_Dir / "real.trace");
    ASSERT_GT(realTrace.size(), 1400u);  // 713 chunks and their answers, at least
    EXPECT_EQ(realTrace.size(), simTrace.size());
    for (size_t i = 0; i < std::min(realTrace.size(), simTrace.size()); ++i) {
        ASSERT_EQ(realTrace[i], simTrace[i]) << "trace record " << i;
    }

    const std::string flash = ReadFile(m_Dir / "real.bin");
    ASSERT_EQ(flash.size(), 0x110000u);
    EXPECT_TRUE(flash == ReadFile(m_Dir / "sim.bin")) << "the flash contents differ";
    const std::string image = ReadFile(m_Image);
    EXPECT_EQ(flash.substr(0, 32768), image.substr(28, 32768));
}

// Faults at the system level: the exit, the log and the flash are those of the simulated run,
// and the run ends in bounded time.
TEST_F(VirtualFlash, FaultsEndAsTheySimulate) {
    struct Case {
        const char* name;
        const char* scenario;
        int code;
        const char* logHas;  // a line the log must hold
        double maxSeconds;
    };
    const Case cases[] = {
        {"node gone mid-transfer", R"("faults": [{"kind": "unplug", "chunk": 200}])", 5, "写入失败",
         60},
        {"node gone at save head", R"("faults": [{"kind": "unplug", "command": "0xC2"}])", 5,
         "保存头写入失败", 60},
        // The stalled write gives up after its 5 s bound (the harness holds it that long).
        {"writes stall mid-transfer", R"("faults": [{"kind": "stall", "chunk": 200}])", 5,
         "写入失败", 30},
        {"silent controller", R"("typeAnswers": [{"silent": true}])", 3, nullptr, 30},
        {"another product's type", R"("gamepadType": "0x3001")", 3, nullptr, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scenario = WriteScenario(m_Dir, "fault", c.scenario);
        for (const char* f : {"sim.txt", "real.txt", "sim.bin", "real.bin"}) {
            fs::remove(m_Dir / f);
        }
        const RunResult simulated =
            Simulated("update fw.dat --log sim.txt --sim-flash-out sim.bin", scenario);
        const RunResult real =
            Virtual("update fw.dat --log real.txt", scenario, "--flash-out real.bin");
        EXPECT_EQ(simulated.code, c.code) << simulated.err;
        EXPECT_EQ(real.code, c.code) << real.out << real.err;
        EXPECT_LT(real.seconds, c.maxSeconds);
        const std::string log = ReadFile(m_Dir / "real.txt");
        EXPECT_TRUE(log == ReadFile(m_Dir / "sim.txt")) << "the logs differ";
        if (c.logHas != nullptr) {
            const std::string line = c.logHas;
            // The log is UTF-16LE; the Chinese words are compared in that form.
            std::u16string wide;
            for (size_t i = 0; i < line.size();) {
                const auto b = static_cast<unsigned char>(line[i]);
                const size_t n = b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                char32_t ch = n == 3 ? ((b & 0x0Fu) << 12) | ((line[i + 1] & 0x3Fu) << 6) |
                                           (line[i + 2] & 0x3Fu)
                              : n == 2 ? ((b & 0x1Fu) << 6) | (line[i + 1] & 0x3Fu)
                                       : b;
                wide += static_cast<char16_t>(ch);
                i += n;
            }
            const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
            EXPECT_NE(log.find(bytes), std::string::npos) << "no line with " << c.logHas;
        }
        if (c.code == 5) {  // the update ran: what it left in the flash
            const std::string flash = ReadFile(m_Dir / "real.bin");
            EXPECT_EQ(flash.size(), 0x110000u);
            EXPECT_TRUE(flash == ReadFile(m_Dir / "sim.bin")) << "the flash contents differ";
        }
    }
}

// The cable pulled during the two seconds before the restart command: the restart report cannot
// be written, the update itself was done and checked.
TEST_F(VirtualFlash, NodeGoneDuringTheRestartWait) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    // The program tells where the control folder is, then becomes tevoro-flash.
    const std::string command =
        "TEVORO_VCONTROLLER=" + Quote(TEVORO_VCONTROLLER) + " LANG=C LANGUAGE= LC_ALL= exec bash " +
        Quote(TEVORO_VCONTROLLER_SCRIPT) + " --scenario " + Quote(scenario.string()) +
        " -- sh -c 'echo \"control: $TEVORO_VCONTROLLER_CONTROL\"; exec \"$0\" \"$@\"' " +
        Quote(TEVORO_FLASH) + " update fw.dat --log real.txt --trace real.trace";
    const auto start = std::chrono::steady_clock::now();
    std::FILE* out =
        popen(("cd " + Quote(m_Dir.string()) + " && " + command + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string seen;
    std::string control;
    bool pulled = false;
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string l = line;
        seen += l;
        if (l.rfind("control: ", 0) == 0) {
            control = l.substr(9, l.size() - 10);
        } else if (l == "stage: restart\n" && !control.empty()) {
            std::ofstream(fs::path(control) / "unplug").close();
            pulled = true;
        }
    }
    const int status = pclose(out);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(pulled) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_NE(seen.find("the restart was not acknowledged"), std::string::npos) << seen;
    EXPECT_LT(seconds, 60);
    // The restart report is the last thing tried, and fails: the handle's device is gone.
    const std::vector<std::string> trace = TraceEvents(m_Dir / "real.trace");
    ASSERT_FALSE(trace.empty());
    bool failedRestart = false;
    for (const std::string& record : trace) {
        if (record.find(" out 00 05 07 00") != std::string::npos &&
            record.find(" failed after ") != std::string::npos) {
            failedRestart = true;
        }
    }
    EXPECT_TRUE(failedRestart) << "no failed restart report in the trace";
}

// Two programs on one controller: the second, started once the first is at work, finds the
// controller taken and sends nothing; the first runs on as if alone.
TEST_F(VirtualFlash, ASecondProgramIsRefusedWithoutSendingAReport) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult lone = Virtual("update fw.dat --log lone.txt", scenario);
    ASSERT_EQ(lone.code, 0) << lone.err;

    // The first update in the background; the second once the first names a stage (it holds the
    // controller from its type query on), waited for at most 30 s.
    const std::string flash = Quote(TEVORO_FLASH);
    const std::string both =
        flash + " update fw.dat --log first.txt >first.out 2>&1 & first=$!; " +
        "for i in $(seq 600); do grep -q '^stage: ' first.out && break; sleep 0.05; done; " +
        flash + " update fw.dat --json --log second.txt --trace second.trace >second.json; " +
        "echo $? >second.code; wait $first";
    const RunResult r = RunShell(
        m_Dir, "TEVORO_VCONTROLLER=" + Quote(TEVORO_VCONTROLLER) +
                   " LANG=C LANGUAGE= LC_ALL= bash " + Quote(TEVORO_VCONTROLLER_SCRIPT) +
                   " --scenario " + Quote(scenario.string()) + " -- bash -c " + Quote(both));
    EXPECT_EQ(r.code, 0) << ReadFile(m_Dir / "first.out") << r.err;
    ASSERT_EQ(ReadFile(m_Dir / "second.code"), "6\n") << r.err;
    EXPECT_TRUE(ReadFile(m_Dir / "first.txt") == ReadFile(m_Dir / "lone.txt")) << "the logs differ";

    const nlohmann::json j = nlohmann::json::parse(ReadFile(m_Dir / "second.json"));
    EXPECT_EQ(j["result"], "controller_in_use");
    EXPECT_EQ(j["exit_code"], 6);
    EXPECT_EQ(j["controller"]["in_use_by"]["name"], "tevoro-flash");
    EXPECT_TRUE(j["controller"]["in_use_by"]["pid"].is_number()) << j.dump();
    EXPECT_NE(j["message"].get<std::string>().find("in use by process "), std::string::npos);
    EXPECT_FALSE(fs::exists(m_Dir / "second.txt")) << "nothing started, so no log";
    const std::vector<std::string> trace = TraceEvents(m_Dir / "second.trace");
    bool refused = false;
    for (const std::string& record : trace) {
        EXPECT_EQ(record.find(" out "), std::string::npos) << "a report was sent: " << record;
        refused = refused || record.find("lock /dev/hidraw0 refused") != std::string::npos;
    }
    EXPECT_TRUE(refused) << "the trace does not show the refused claim";
}

// Several controllers, each on a node of its own (/dev/hidraw0, /dev/hidraw1) with its serial
// number: the ids, --device, the refusal without it and --all, through hidapi and libudev. Each
// run's log is byte for byte a lone simulated run's of that controller.
TEST_F(VirtualFlash, TwoControllersOnTwoNodes) {
    const fs::path scenario = fs::path(TEVORO_SCENARIOS) / "two-controllers.json";
    const char* const ids[] = {"TV3208-0001", "TV3208-0002"};
    const std::string image = ReadFile(m_Image);
    const std::string erased(0x110000, '\xFF');

    const RunResult list = Virtual("list", scenario);
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out,
              "TV3208-0001  1209:3208  type 0x2015 (accepted)\n    path: /dev/hidraw0\n"
              "TV3208-0002  1209:3208  type 0x2016 (accepted)\n    path: /dev/hidraw1\n");

    const RunResult refused = Virtual("update fw.dat --log refused.txt", scenario);
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_NE(refused.err.find("2 controllers answer an accepted type: TV3208-0001 (/dev/hidraw0), "
                               "TV3208-0002 (/dev/hidraw1)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(m_Dir / "refused.txt"));

    // What a lone simulated run of each controller leaves: its log.
    for (const char* id : ids) {
        const RunResult lone = Simulated(
            "update fw.dat --device " + std::string(id) + " --log lone-" + id + ".txt", scenario);
        ASSERT_EQ(lone.code, 0) << lone.err;
    }

    // The second only: the first's flash is as it was.
    const RunResult second = Virtual("update fw.dat --device TV3208-0002 --log second.txt",
                                     scenario, "--flash-out device.bin");
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(m_Dir / "device.bin") == erased) << "the first controller was written";
    const std::string flashed = ReadFile(m_Dir / "device.bin.1");
    ASSERT_EQ(flashed.size(), 0x110000u);
    EXPECT_EQ(flashed.substr(0, 32768), image.substr(28, 32768));
    EXPECT_TRUE(ReadFile(m_Dir / "second.txt") == ReadFile(m_Dir / "lone-TV3208-0002.txt"))
        << "the logs differ";

    // Both at once, each with its own log.
    const RunResult all =
        Virtual("update --all fw.dat --log logs --json", scenario, "--flash-out all.bin");
    ASSERT_EQ(all.code, 0) << all.out << all.err;
    const nlohmann::json j = nlohmann::json::parse(all.out);
    EXPECT_EQ(j["summary"]["succeeded"], nlohmann::json(ids)) << all.out;
    EXPECT_EQ(j["summary"]["came_back"].size(), 2u) << all.out;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        const std::string log = ReadFile(m_Dir / "logs" / (std::string(ids[i]) + ".txt"));
        ASSERT_GT(log.size(), 100u);
        EXPECT_TRUE(log == ReadFile(m_Dir / ("lone-" + std::string(ids[i]) + ".txt")))
            << "the logs differ";
        const std::string flash = ReadFile(m_Dir / (i == 0 ? "all.bin" : "all.bin.1"));
        ASSERT_EQ(flash.size(), 0x110000u);
        EXPECT_EQ(flash.substr(0, 32768), image.substr(28, 32768));
    }
}

// Eight controllers on eight nodes, one of which refuses an erase: seven are updated, the summary
// names the eighth, and the run ends with its code.
TEST_F(VirtualFlash, EightControllersOneRefusingAnErase) {
    const fs::path scenario = fs::path(TEVORO_SCENARIOS) / "eight-controllers.json";
    const RunResult r = Virtual("update --all fw.dat --log logs --json", scenario);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["summary"]["succeeded"].size(), 7u) << r.out;
    EXPECT_EQ(j["summary"]["failed"], nlohmann::json({"TV3208-0016"})) << r.out;
    ASSERT_EQ(j["controllers"].size(), 8u);
    std::set<std::string> nodes;
    for (const nlohmann::json& c : j["controllers"]) {
        const bool failing = c["id"] == "TV3208-0016";
        EXPECT_EQ(c["result"], failing ? "update_failed" : "success") << c.dump();
        nodes.insert(c["controller"]["path"].get<std::string>());
    }
    EXPECT_EQ(nodes.size(), 8u);
    EXPECT_EQ(*nodes.begin(), "/dev/hidraw0");
    EXPECT_EQ(*nodes.rbegin(), "/dev/hidraw7");
    EXPECT_NE(j["message"].get<std::string>().find("not updated: TV3208-0016 (update_failed)"),
              std::string::npos)
        << j["message"];
}

}  // namespace
}  // namespace tevoro::vc::test
