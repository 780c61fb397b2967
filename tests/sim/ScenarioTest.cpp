// Scenario files: what they set, and how a bad one is refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sim/Scenario.h"

namespace tevoro::sim {
namespace {

// Feeds scenario JSON to ParseScenario as text, or to LoadScenario as a file, and checks either
// the Scenario that comes back or the ScenarioError that is thrown. Accepted input is compared
// field by field, including defaults and what each controller takes over from the top level. For
// refused input the message is the contract: it must start with the file name, then name the place
// and the reason. Tests that need real files share a fixture which gives each one its own folder,
// and they turn a throw into a string through Refusal.
TEST(Scenario, ReadsEveryField) {
    const Scenario s = ParseScenario(R"({
      "description": "all of it",
      "identity": {"path": "sim:x", "vendorId": "0x1209", "productId": 12808},
      "extraDevices": [{"path": "sim:y", "productId": "0x1", "listedFirst": true}],
      "gamepadType": "0x2017",
      "typeAnswers": [{"silent": true, "count": 9}, {"type": "0x2016"}],
      "deviceInfo": {"imageOffset": "0x1000", "eraseUnitSize": 2048, "reserved4": 7, "reserved8": 8},
      "flashSize": 65536,
      "flashFill": "0x5A",
      "timings": {"answerLatencyMs": 0.5, "eraseUnitMs": 20},
      "restart": {"reappear": "otherProduct", "productId": "0x3209", "delayMs": 800},
      "faults": [
        {"kind": "late", "command": "0xC3", "occurrence": 2, "reads": 3},
        {"kind": "foreign", "chunk": 5, "answer": 4, "thenOwn": false},
        {"kind": "badFlash", "checkBlock": 2},
        {"kind": "refusal", "eraseUnit": 1, "note": "why"}
      ]
    })",
                                     "all.json");
    EXPECT_EQ(s.identity.path, "sim:x");
    // Numbers may be plain or hex strings: the decimal 12808 in the text is 0x3208.
    EXPECT_EQ(s.identity.productId, 0x3208);
    ASSERT_EQ(s.extraDevices.size(), 1u);
    EXPECT_EQ(s.extraDevices[0].identity.vendorId, 0x1209);  // the controller's by default
    EXPECT_TRUE(s.extraDevices[0].listedFirst);
    EXPECT_EQ(s.gamepadType, 0x2017);
    ASSERT_EQ(s.typeAnswers.size(), 2u);
    // A silent answer is stored as an entry without a type, not as a special type value. The
    // second entry shows the counterpart: leaving out "count" gives an empty optional, not 0 or 1.
    EXPECT_FALSE(s.typeAnswers[0].type.has_value());
    EXPECT_EQ(s.typeAnswers[0].count, 9u);
    EXPECT_EQ(s.typeAnswers[1].type, 0x2016);
    EXPECT_FALSE(s.typeAnswers[1].count.has_value());
    EXPECT_EQ(s.imageOffset, 0x1000u);
    EXPECT_EQ(s.eraseUnitSize, 2048u);
    EXPECT_EQ(s.flashSize, 65536u);
    EXPECT_EQ(s.flashFill, 0x5A);
    // Fractions of a millisecond must survive: 0.5 ms becomes 500 microseconds, where rounding to
    // whole milliseconds would lose the value.
    EXPECT_EQ(s.answerLatency, std::chrono::microseconds(500));
    EXPECT_EQ(s.eraseTimePerUnit, std::chrono::milliseconds(20));
    EXPECT_EQ(s.reappear, Reappear::OtherProduct);
    EXPECT_EQ(s.reappearProductId, 0x3209);
    EXPECT_EQ(s.restartDelay, std::chrono::milliseconds(800));
    ASSERT_EQ(s.faults.size(), 4u);
    EXPECT_EQ(s.faults[0].kind, FaultKind::Late);
    EXPECT_EQ(s.faults[0].command, 0xC3);
    EXPECT_EQ(s.faults[0].occurrence, 2u);
    EXPECT_EQ(s.faults[0].reads, 3u);
    // The target comes from which key the fault carries, and that key's number becomes the index:
    // "chunk": 5 gives Chunk with index 5.
    EXPECT_EQ(s.faults[1].target, FaultTarget::Chunk);
    EXPECT_EQ(s.faults[1].index, 5u);
    EXPECT_FALSE(s.faults[1].thenOwn);
    EXPECT_EQ(s.faults[2].target, FaultTarget::CheckBlock);
    EXPECT_EQ(s.faults[3].target, FaultTarget::EraseUnit);
}

// Leaving everything out is valid input. The path is compared with DefaultScenario, while the type
// and erase unit are spelled out so that a changed default shows up here.
TEST(Scenario, EmptyObjectIsTheDefault) {
    const Scenario s = ParseScenario("{}", "empty.json");
    const Scenario d = DefaultScenario();
    EXPECT_EQ(s.identity.path, d.identity.path);
    EXPECT_EQ(s.gamepadType, 0x2015);
    EXPECT_EQ(s.eraseUnitSize, 4096u);
    EXPECT_TRUE(s.faults.empty());
}

TEST(Scenario, RefusesBadInputNamingFilePlaceAndReason) {
    // Both place and reason are looked for as substrings of the message, so the wording around
    // them may change without breaking a case.
    struct Case {
        const char* json;
        const char* place;
        const char* reason;
    };
    // Each entry is meant to break one rule, except where the order of checks matters: with two
    // empty faults before a misspelt kind, the report must be about faults[0], the first one met.
    // Some clashes come from defaults, as when an extra device uses "sim:controller-0", the path a
    // controller has when none is given. Ranges are tried just past the edge where that is cheap:
    // 256 for a fill byte that ends at 255.
    const Case cases[] = {
        {R"({"gamepadTyp": 1})", "gamepadTyp", "unknown field"},
        {R"({"faults": [{}, {}, {"kind": "slient", "command": 8}]})", "faults[0].kind", "missing"},
        {R"({"faults": [{"kind": "silent", "command": 8}, {"kind": "slient", "command": 8}]})",
         "faults[1].kind", "unknown fault kind \"slient\""},
        {R"({"faults": [{"kind": "silent"}]})", "faults[0]", "exactly one target"},
        {R"({"faults": [{"kind": "silent", "chunk": 1, "eraseUnit": 2}]})", "faults[0]",
         "exactly one target"},
        {R"({"faults": [{"kind": "silent", "chunk": 1, "reads": 2}]})", "faults[0].reads",
         "only goes with kind \"late\""},
        {R"({"faults": [{"kind": "badFlash", "chunk": 1}]})", "faults[0]", "checkBlock"},
        {R"({"faults": [{"kind": "wrongType", "command": 3}]})", "faults[0]", "command 8"},
        {R"({"faults": [{"kind": "silent", "command": 8, "occurrence": 0}]})",
         "faults[0].occurrence", "counts from 1"},
        {R"({"faults": [{"kind": "silent", "command": 8, "speed": 1}]})", "faults[0].speed",
         "unknown field"},
        {R"({"gamepadType": "0x1FFFF"})", "gamepadType", "larger than 65535"},
        {R"({"gamepadType": "twenty"})", "gamepadType", "not a number"},
        {R"({"deviceInfo": {"imageOffset": -1}})", "deviceInfo.imageOffset", "negative"},
        {R"({"flashSize": 0})", "flashSize", "at least 1 byte"},
        {R"({"flashFill": 256})", "flashFill", "larger than 255"},
        {R"({"flashSize": "0x20000000"})", "flashSize", "larger than"},
        {R"({"timings": {"answerLatencyMs": "1"}})", "timings.answerLatencyMs", "milliseconds"},
        {R"({"typeAnswers": [{"type": 1}, {"silent": true}]})", "typeAnswers[0].count", "missing"},
        {R"({"typeAnswers": [{"type": 1, "silent": true}]})", "typeAnswers[0]", "either"},
        {R"({"restart": {"reappear": "otherProduct"}})", "restart.productId", "missing"},
        {R"({"restart": {"reappear": "sometimes"}})", "restart.reappear", "unknown mode"},
        {R"({"extraDevices": [{"path": "sim:controller-0"}]})", "extraDevices[0].path",
         "same path"},
        {R"({"controllers": []})", "controllers", "needs 1 to 64"},
        {R"({"controllers": [{}, {"faults": [{"kind": "slient", "command": 8}]}]})",
         "controllers[1].faults[0].kind", "unknown fault kind"},
        {R"({"controllers": [{"restart": {"reappear": "otherProduct"}}]})",
         "controllers[0].restart.productId", "missing"},
        {R"({"controllers": [{"extraDevices": []}]})", "controllers[0].extraDevices",
         "unknown field"},
        {R"({"controllers": [{}, {"identity": {"path": "sim:controller-0"}}]})",
         "controllers[1].identity.path", "same path as controllers[0]"},
        {R"({"controllers": [{}], "extraDevices": [{"path": "sim:controller-0"}]})",
         "extraDevices[0].path", "same path as controllers[0]"},
        {R"([1, 2])", "(top level)", "expected an object"},
        {"{\n  \"flashSize\": 1,\n  oops\n}", "line 3", "not valid JSON"},
        {"{\n  \"flashSize\": 1e400\n}", "line 2, column", "number overflow"},
    };
    for (const Case& c : cases) {
        // All cases run through the same assertions, so the JSON text in the trace is what tells a
        // failing case from the others.
        SCOPED_TRACE(c.json);
        try {
            ParseScenario(c.json, "bad.json");
            // Reached only when parsing returned without a throw. The failure is non-fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            const std::string what = e.what();
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a "starts with" test.
            EXPECT_EQ(what.rfind("bad.json: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.place), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

TEST(Scenario, SeveralControllersStartFromTheTopLevelAndGiveTheirOwn) {
    const Scenario s = ParseScenario(R"({
      "timings": {"answerLatencyMs": 1},
      "identity": {"serial": "not inherited"},
      "faults": [{"kind": "silent", "command": 8}],
      "controllers": [
        {"identity": {"serial": "A-1"}},
        {"identity": {"path": "sim:b", "serial": "B-2"}, "gamepadType": "0x2016",
         "restart": {"path": "sim:b-again"}, "faults": []}
      ]
    })",
                                     "two.json");
    // Fatal on purpose: the references below index into the vector and would be out of bounds with
    // fewer entries.
    ASSERT_EQ(s.controllers.size(), 2u);
    const Scenario& a = s.controllers[0];
    const Scenario& b = s.controllers[1];
    EXPECT_EQ(a.identity.path, "sim:controller-0");  // each gets a path of its own
    EXPECT_EQ(a.identity.serial, "A-1");
    EXPECT_EQ(a.answerLatency, std::chrono::milliseconds(1));
    // The first controller says nothing about faults and so keeps the top level's one. The second
    // gives an empty list, which replaces the inherited list instead of adding to it.
    EXPECT_EQ(a.faults.size(), 1u);
    EXPECT_EQ(b.identity.path, "sim:b");
    EXPECT_EQ(b.identity.serial, "B-2");
    EXPECT_EQ(b.gamepadType, 0x2016);
    EXPECT_EQ(b.answerLatency, std::chrono::milliseconds(1));
    EXPECT_TRUE(b.faults.empty());
    EXPECT_EQ(b.reappearPath, "sim:b-again");
    // An entry made from the top level must not carry the controllers list along with it.
    EXPECT_TRUE(a.controllers.empty());

    const Scenario lone = ParseScenario(R"({"controllers": [{}]})", "one.json");
    ASSERT_EQ(lone.controllers.size(), 1u);
    EXPECT_TRUE(lone.controllers[0].identity.serial.empty());
}

TEST(Scenario, UnreadableFileIsNamed) {
    const auto missing = std::filesystem::temp_directory_path() / "tevoro-no-such-scenario.json";
    try {
        LoadScenario(missing);
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos);
    }
    // A path that exists but is a directory has to end in the same error type as a missing one.
    EXPECT_THROW(LoadScenario(std::filesystem::temp_directory_path()), ScenarioError);
}

// The message of the ScenarioError that loading or parsing throws; "" when it loads.
template <typename Load>
std::string Refusal(Load load) {
    // Only ScenarioError is caught. Any other exception leaves the helper and fails the test, so
    // it can't pass for a proper refusal.
    try {
        load();
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

// Gives each test a fresh folder before its body and removes it afterwards, so tests can reuse
// simple file names without seeing each other's files.
class ScenarioFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named for the test and a random number: the tests run as processes side by side, and
        // an address (the same in each under a sanitizer) would give two of them one folder.
        dir = std::filesystem::path(::testing::TempDir()) /
              ("tevoro-scenario-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    // Runs even after a fatal assertion in the test body, and removes whatever the test left in
    // the folder, the FIFO included.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path Write(const std::string& name, const std::string& text) {
        const auto file = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller loads the file. Binary mode keeps the size on disk equal to text.size(),
        // with no newline translation.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    std::filesystem::path dir;
};

TEST_F(ScenarioFileTest, LargerThanTheCapIsRefusedBeforeParsing) {
    // Valid JSON, 2 MiB of it: the size alone refuses it.
    const std::string big = "{" + std::string(2u << 20, ' ') + "}";
    const auto file = Write("big.json", big);
    const std::string what = Refusal([&] { LoadScenario(file); });
    EXPECT_EQ(what.rfind(file.string() + ": ", 0), 0u) << what;
    EXPECT_NE(what.find("more than a scenario may have"), std::string::npos) << what;
    // Text handed over directly is held to the same limit, not just files.
    EXPECT_NE(Refusal([&] { ParseScenario(big, "big.json"); }).find("more than"),
              std::string::npos);
    // Right at the cap it still loads.
    const std::string atCap = "{" + std::string(MAX_SCENARIO_BYTES - 2, ' ') + "}";
    EXPECT_EQ(Refusal([&] { LoadScenario(Write("cap.json", atCap)); }), "");
}

TEST_F(ScenarioFileTest, DeepNestingIsRefusedWithItsPlace) {
    const std::string deep = "{\"description\":\n" + std::string(10000, '[');
    const std::string what = Refusal([&] { LoadScenario(Write("deep.json", deep)); });
    EXPECT_NE(what.find("deep.json: line 2, column " + std::to_string(MAX_SCENARIO_DEPTH)),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("nested deeper than"), std::string::npos) << what;
    // Brackets inside a string are text, not nesting.
    const std::string inString = "{\"description\": \"\\\"" + std::string(10000, '[') + "\"}";
    EXPECT_EQ(Refusal([&] { ParseScenario(inString, "text.json"); }), "");
}

TEST_F(ScenarioFileTest, OnlyRegularFilesAreRead) {
    EXPECT_NE(Refusal([&] { LoadScenario(dir); }).find("is a directory"), std::string::npos);
#if !defined(_WIN32)
    // Opening a FIFO would wait for a writer for ever; reading a device would never end.
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string what = Refusal([&] { LoadScenario(fifo); });
    EXPECT_EQ(what.rfind(fifo.string() + ": ", 0), 0u) << what;
    EXPECT_NE(what.find("pipe"), std::string::npos) << what;
    // The device check is skipped where the system has no such file.
    if (std::filesystem::exists("/dev/zero")) {
        EXPECT_NE(Refusal([] { LoadScenario("/dev/zero"); }).find("is a device"),
                  std::string::npos);
    }
#endif
}

TEST_F(ScenarioFileTest, ManyExtraDevicesLoadAndADuplicateAtTheEndIsNamed) {
    constexpr size_t kCount = 50000;
    // Builds entries e0 to e49999 and then one more with the given path. Each numbered entry takes
    // at most 18 bytes, so the list stays below about 900,000 bytes.
    auto list = [&](const std::string& last) {
        // Compact, so that 50,001 devices stay under the size cap.
        std::string text = "{\"extraDevices\":[";
        for (size_t i = 0; i < kCount; ++i) {
            text += "{\"path\":\"e" + std::to_string(i) + "\"},";
        }
        return text + "{\"path\":\"" + last + "\"}]}";
    };
    const Scenario s = LoadScenario(Write("many.json", list("last")));
    EXPECT_EQ(s.extraDevices.size(), kCount + 1);
    EXPECT_EQ(s.extraDevices.back().identity.path, "last");

    // "e3" repeats the entry at index 3. The error is placed at the later entry, index 50000, and
    // points back to the earlier one. Comparing every pair would take some 1.25 billion
    // comparisons at this size, so a slow duplicate check shows here as a long run.
    const std::string what = Refusal([&] { ParseScenario(list("e3"), "dup.json"); });
    EXPECT_NE(what.find("dup.json: extraDevices[" + std::to_string(kCount) +
                        "].path: same path as extraDevices[3]"),
              std::string::npos)
        << what;
}

TEST(Scenario, EverySampleFileLoads) {
    int count = 0;
    // Looks only at the folder itself, not at subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(TEVORO_SCENARIO_DIR)) {
        if (entry.path().extension() == ".json") {
            SCOPED_TRACE(entry.path().string());
            EXPECT_NO_THROW(LoadScenario(entry.path()));
            ++count;
        }
    }
    // Without this, a folder with no .json files would pass without having loaded anything.
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace tevoro::sim
