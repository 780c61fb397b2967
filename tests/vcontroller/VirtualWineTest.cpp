// The Windows build through wine's HID stack (SetupAPI, HID.DLL, overlapped ReadFile, wine's
// hidraw bus) against the virtual controller: tevoro-flash.exe must leave the log and flash of
// the Linux tevoro-flash through hidapi, byte for byte, and end the fault cases with the same
// exits. Skips when the Windows build or wine is not there (scripts/wine-test.sh builds and runs
// it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "vcontroller/VirtualTestSupport.h"

namespace tevoro::vc::test {
namespace {

// Runs the Linux and the Windows flasher through the same harness script and compares what they
// leave behind. The fixture gives each test a temporary folder holding a generated image, fw.dat.
// A test names a scenario file, written into that folder or taken from the shared scenarios, and
// calls Flash, which runs the chosen build with the folder as working directory. Relative names in
// the arguments therefore land there, where ReadFile finds the logs and flash dumps once the run
// has ended.
class VirtualWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(TEVORO_WINE_FLASH_EXE)) {
            // The skip returns from SetUp with m_Dir still empty. The test body is then not run,
            // but TearDown is, which is why it checks m_Dir first.
            GTEST_SKIP() << "SKIPPED: " << TEVORO_WINE_FLASH_EXE
                         << " is not built (cmake --preset mingw && cmake --build --preset mingw, "
                            "or scripts/wine-test.sh)";
        }
        if (!OnPath("wine") || !OnPath("wineserver")) {
            GTEST_SKIP() << "SKIPPED: wine is not installed (scripts/setup.sh)";
        }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/tevoro-vwine-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_Dir = templ;
        // The fixed seed gives the same image in each test. The data length of 32768 is what
        // UpdateLeavesTheLinuxLogAndFlash counts on when it cuts the data out of fw.dat.
        const RunResult made = RunShell(m_Dir, Quote(TEVORO_MKIMAGE) + " -o fw.dat --data-length " +
                                                   "32768 --pattern random --seed 23");
        ASSERT_EQ(made.code, 0) << made.err;
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_Dir.empty()) {
            fs::remove_all(m_Dir, ec);
        }
    }

    // A flasher through the virtual controller: the Linux one, or the Windows one under wine.
    RunResult Flash(bool windows, const std::string& args, const fs::path& scenario,
                    const std::string& harnessArgs = "") const {
        // The assignments before bash hold for this one command; LC_ALL is emptied because a set
        // one would override LANG. harnessArgs and args go in unquoted so that the shell splits
        // them into words, so a name with spaces in them must come already quoted. What stands
        // before the bare -- is for the harness, what follows it is the flasher and its arguments.
        return RunShell(m_Dir, "TEVORO_VCONTROLLER=" + Quote(TEVORO_VCONTROLLER) +
                                   " LANG=C.UTF-8 LANGUAGE= LC_ALL= bash " +
                                   Quote(TEVORO_VCONTROLLER_SCRIPT) + (windows ? " --wine" : "") +
                                   " --scenario " + Quote(scenario.string()) + " " + harnessArgs +
                                   " -- " + Quote(windows ? TEVORO_WINE_FLASH_EXE : TEVORO_FLASH) +
                                   " " + args);
    }

    fs::path m_Dir;
};

TEST_F(VirtualWine, ListFindsTheControllerThroughWinesHidStack) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult r = Flash(true, "list", scenario);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\\\\?\\hid#vid_1209&pid_3208"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1209:3208  type 0x2015 (accepted)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("its reports are"), std::string::npos) << r.out;
}

// Two controllers on two nodes: wine's hidraw bus shows both, each with its serial number.
TEST_F(VirtualWine, ListFindsEveryControllerThroughWinesHidStack) {
    const fs::path scenario = fs::path(TEVORO_SCENARIOS) / "two-controllers.json";
    const RunResult r = Flash(true, "--json list", scenario);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // With exceptions turned off, bad JSON gives a discarded value, so the next check can fail
    // with the output shown instead of the test ending in a throw.
    const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << r.out;
    ASSERT_EQ(list["controllers"].size(), 2u) << r.out;
    // A set, because the order in which the nodes are listed does not matter. Two entries with the
    // same serial number would shrink it to one element and fail the comparison below.
    std::set<std::string> ids;
    for (const nlohmann::json& c : list["controllers"]) {
        ids.insert(c["id"].get<std::string>());
        EXPECT_NE(c["path"].get<std::string>().find("vid_1209&pid_3208"), std::string::npos)
            << c.dump();
    }
    EXPECT_EQ(ids, (std::set<std::string>{"TV3208-0001", "TV3208-0002"})) << r.out;
}

TEST_F(VirtualWine, UpdateLeavesTheLinuxLogAndFlash) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    // Both runs share the folder, the image and the scenario, so the log and flash names must
    // differ or the second run would overwrite what the first left.
    const RunResult linux =
        Flash(false, "update fw.dat --log linux.txt", scenario, "--flash-out linux.bin");
    const RunResult windows =
        Flash(true, "update fw.dat --log windows.txt", scenario, "--flash-out windows.bin");
    ASSERT_EQ(linux.code, 0) << linux.out << linux.err;
    ASSERT_EQ(windows.code, 0) << windows.out << windows.err;
    const std::string log = ReadFile(m_Dir / "linux.txt");
    // ReadFile gives an empty string for a file it cannot open, so two missing logs would compare
    // equal without this bound.
    ASSERT_GT(log.size(), 100u);
    EXPECT_TRUE(log == ReadFile(m_Dir / "windows.txt")) << "the logs differ";
    const std::string flash = ReadFile(m_Dir / "linux.bin");
    ASSERT_EQ(flash.size(), 0x110000u);
    EXPECT_TRUE(flash == ReadFile(m_Dir / "windows.bin")) << "the flash contents differ";
    // The image's data starts after its 28-byte header: bytes 28 to 32795 of fw.dat must be bytes
    // 0 to 32767 of the flash.
    EXPECT_EQ(flash.substr(0, 32768), ReadFile(m_Dir / "fw.dat").substr(28, 32768));
}

TEST_F(VirtualWine, FaultsEndWithTheLinuxExits) {
    struct Case {
        const char* name;
        const char* scenario;
        int code;
    };
    // Each scenario is a JSON member without outer braces, since WriteScenario puts it after
    // "identity" in the object. Code 5 goes with the faults during the transfer, 3 with a
    // controller that does not answer with the expected type.
    const Case cases[] = {
        {"node gone mid-transfer", R"("faults": [{"kind": "unplug", "chunk": 200}])", 5},
        {"node gone at save head", R"("faults": [{"kind": "unplug", "command": "0xC2"}])", 5},
        // Writes that stall: the write gives up after its bound, as on Linux.
        {"writes stall mid-transfer", R"("faults": [{"kind": "stall", "chunk": 200}])", 5},
        {"silent controller", R"("typeAnswers": [{"silent": true}])", 3},
        {"another product's type", R"("gamepadType": "0x3001")", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scenario = WriteScenario(m_Dir, "fault", c.scenario);
        const RunResult linux = Flash(false, "update fw.dat --log linux.txt", scenario);
        const RunResult windows = Flash(true, "update fw.dat --log windows.txt", scenario);
        EXPECT_EQ(linux.code, c.code) << linux.out << linux.err;
        EXPECT_EQ(windows.code, c.code) << windows.out << windows.err;
        // Counts the whole harness run, start-up included, so a Windows build that hangs on a
        // fault for a while is caught even if its exit code is right.
        EXPECT_LT(windows.seconds, 120);
    }
}

// A device whose descriptor gives 32-byte reports (33 with the report ID): list names its
// lengths instead of failing silently.
TEST_F(VirtualWine, ListSaysWhenTheReportLengthsAreNotTheControllers) {
    const fs::path scenario = WriteScenario(m_Dir, "healthy", "");
    const RunResult r = Flash(true, "list", scenario, "--report-size 32");
    EXPECT_NE(r.out.find("its reports are 33 bytes in and 33 bytes out (the controller's are 65 "
                         "and 65)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("has reports of 33 bytes in and 33 bytes out, not the controller's 65 "
                         "and 65"),
              std::string::npos)
        << "no diagnostic line:\n"
        << r.err;
    const RunResult j = Flash(true, "--json list", scenario, "--report-size 32");
    const nlohmann::json list = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << j.out;
    ASSERT_EQ(list["controllers"].size(), 1u) << j.out;
    // The braced pairs make a JSON object, so key order is irrelevant but an additional key would
    // fail. 33 is the 32 data bytes plus the report ID.
    EXPECT_EQ(list["controllers"][0]["report_lengths"],
              nlohmann::json({{"input", 33}, {"output", 33}}));
}

}  // namespace
}  // namespace tevoro::vc::test
