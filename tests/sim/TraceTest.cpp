// The report trace over the simulated controller: what a support person reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "SimTestSupport.h"
#include "device/HidTrace.h"

namespace tevoro::sim::testing {
namespace {

// Returns the lines without their line ends. Some tests call this while the trace is still open,
// so a record has to be in the file by the time the traced call returns.
std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Puts the tracing backend between the test and the controller. It works on the controller's
// backend and is declared after it, so it is also destroyed first.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the file name. A trace file can't be opened twice at once, so
        // tests running side by side must not share one.
        file =
            std::filesystem::temp_directory_path() /
            ("tevoro-trace-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt");
        Scenario s = DefaultScenario();
        s.answerLatency = std::chrono::microseconds(1500);
        sim = std::make_unique<SimController>(s, clock);
        std::string error;
        // The trace gets the same virtual clock as the controller, which makes the times in the
        // records exact enough to compare as text.
        traced = MakeTracingBackend(sim->Backend(), file, clock, &error);
        ASSERT_NE(traced, nullptr) << error;
    }
    void TearDown() override {
        traced.reset();  // closes the trace: Windows deletes no file that is still open
        // After a failure the trace stays on disk, so that it can be read.
        if (!HasFailure()) {
            std::filesystem::remove(file);
        }
    }

    std::filesystem::path file;
    VirtualClock clock;
    std::unique_ptr<SimController> sim;
    std::unique_ptr<TracingHidBackend> traced;
};

TEST_F(TraceTest, RecordsOpensReportsTimeOutsFailuresAndCloses) {
    clock.Advance(std::chrono::seconds(5));  // time counts from the first report, not from zero
    auto h = traced->Open("sim:controller-0", HidOpenMode::Write);
    ASSERT_NE(h, nullptr);
    const auto packet = Packet({.cmd = CMD_DEVICE_INFO}).Encode();
    std::array<uint8_t, 65> report{};
    std::copy(packet.begin(), packet.end(), report.begin() + 1);
    ASSERT_EQ(h->Write(report.data(), report.size()), 65);
    AnswerBytes answer{};
    ASSERT_EQ(h->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), 64);
    // The one answer has been read, so this read waits its full 200 ms. That moves the clock from
    // 1.5 ms to 201.5 ms after the first report, the time on the later records.
    ASSERT_EQ(h->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), 0);
    sim->Unplug();
    EXPECT_EQ(h->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), -1);
    EXPECT_LT(h->Write(report.data(), report.size()), 0);
    EXPECT_EQ(traced->Open("sim:controller-0", HidOpenMode::Read), nullptr);
    h.reset();

    const auto lines = Lines(file);
    // One header line and eight records: open, write, answer, time-out, failed read, failed write,
    // failed open, close.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "# tevoro HID trace 2: time-ms handle event [details]");
    // A dash stands in place of the time because no report has been sent yet. The handle gets a
    // number, which ties its later records to this open.
    EXPECT_EQ(lines[1], "- #1 open write sim:controller-0 reports 65/65");
    EXPECT_EQ(lines[2].substr(0, 27), "0.000 #1 out 00 05 c1 00 00");
    // A byte takes two hex digits and a blank, except for the last one: 65 bytes give 65 * 3 - 1 =
    // 194 characters. The answer below has 64 bytes, as it comes without the report ID, and so
    // 191.
    EXPECT_EQ(lines[2].size(), std::string("0.000 #1 out ").size() + 65 * 3 - 1);
    EXPECT_EQ(lines[3].substr(0, 26), "1.500 #1 in 00 05 00 00 c1");
    EXPECT_EQ(lines[3].size(), std::string("1.500 #1 in ").size() + 64 * 3 - 1);
    EXPECT_EQ(lines[4], "201.500 #1 in timeout 200ms");
    EXPECT_EQ(lines[5], "201.500 #1 in failed");
    EXPECT_EQ(lines[6].substr(0, 29), "201.500 #1 out 00 05 c1 00 00");
    // The ending is 21 characters long. A failed write still records its bytes, with the time it
    // took after them.
    EXPECT_EQ(lines[6].substr(lines[6].size() - 21), " failed after 0.000ms");
    // An open that failed has no handle, so a dash stands in place of the number. The mode, the
    // path and the reason are still recorded.
    EXPECT_EQ(lines[7],
              "201.500 - open read sim:controller-0 failed not-found: no such device: "
              "sim:controller-0");
    EXPECT_EQ(lines[8], "201.500 #1 close");
}

// What a replay needs besides the reports: the listing, every claim, and the events a program
// follows, each a record of its own.
TEST_F(TraceTest, RecordsListingsClaimsAndEvents) {
    traced->Enumerate();
    const HidLockResult claim = traced->Lock("sim:controller-0");
    ASSERT_NE(claim.lock, nullptr);
    // The first claim is still held by the variable above, so this one is refused and says who
    // holds it. Dropping that variable would end the claim too early.
    EXPECT_TRUE(traced->Lock("sim:controller-0").heldBy);
    EventRecorder recorder;
    // The wrapper passes the controller's events on to the recorder unchanged and writes a record
    // for each. Registering with the controller directly would leave them out of the trace.
    const std::unique_ptr<DeviceEventSource> events = traced->TraceEvents(sim->Events());
    ASSERT_TRUE(events->Register(&recorder));
    sim->Unplug();
    EXPECT_EQ(recorder.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                          DeviceChange::NodesChanged}));
    // With the device gone the listing is empty. It must still leave a record, here one without a
    // device behind it.
    traced->Enumerate();
    events->Unregister();

    // No report was sent in this test, so the time stays a dash throughout. Blanks inside the
    // holder's name are written as \x20, which keeps it one field when a line is split at blanks.
    EXPECT_EQ(Lines(file), (std::vector<std::string>{
                               "# tevoro HID trace 2: time-ms handle event [details]",
                               "- - enumerate 1209:3208 sim:controller-0 -",
                               "- - lock sim:controller-0 taken",
                               "- - lock sim:controller-0 refused - another\\x20connection\\x20of"
                               "\\x20this\\x20program: held by another connection of this program",
                               "- - event removal",
                               "- - event changed",
                               "- - enumerate",
                           }));
}

TEST_F(TraceTest, KeepsOneLinePerRecordAcrossThreadsAndOddPaths) {
    auto w = traced->Open("sim:controller-0", HidOpenMode::Write);
    auto r = traced->Open("sim:controller-0", HidOpenMode::Read);
    // The line break in this path would split the record in two if it were written as it is.
    EXPECT_EQ(traced->Open("bad\npath", HidOpenMode::Probe), nullptr);
    const auto packet = Packet({.cmd = CMD_SAVE_HEAD}).Encode();
    std::array<uint8_t, 65> report{};
    std::copy(packet.begin(), packet.end(), report.begin() + 1);
    constexpr int kRounds = 50;
    // Writes and reads run at the same time on two handles of one trace, so their records compete
    // for the file. A record torn apart or run into another would change the line count or the
    // markers checked below.
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            w->Write(report.data(), report.size());
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        AnswerBytes a{};
        // With a time-out of 0 the read returns at once. Whether it finds an answer depends on the
        // writer, but either way it leaves one " in " record.
        r->Read(a.data(), a.size(), std::chrono::milliseconds(0));
    }
    // The writer uses w and report, so it has to finish before the handles are closed.
    writer.join();
    w.reset();
    r.reset();
    const auto lines = Lines(file);
    // The header, three opens, 50 writes and 50 reads, and two closes make 106 lines. The failed
    // open counts as a record, but it has no close.
    ASSERT_EQ(lines.size(), 1u + 3u + 2u * kRounds + 2u);
    EXPECT_NE(lines[3].find("bad\\x0apath"), std::string::npos);
    // Starts after the header and the three opens and stops before the two closes. The order of
    // the lines in between depends on the threads, so only their kind is checked.
    for (size_t i = 4; i < lines.size() - 2; ++i) {
        const bool ok = lines[i].find(" out ") != std::string::npos ||
                        lines[i].find(" in ") != std::string::npos;
        EXPECT_TRUE(ok) << lines[i];
    }
}

// A trace that can't be created has to show at the start, with the path in the message, and not as
// a missing file after the run.
TEST(Trace, UncreatableFileIsReported) {
    VirtualClock clock;
    SimController sim(DefaultScenario(), clock);
    std::string error;
    EXPECT_EQ(MakeTracingBackend(sim.Backend(), "/nonexistent-dir/trace.txt", clock, &error),
              nullptr);
    EXPECT_NE(error.find("/nonexistent-dir/trace.txt"), std::string::npos);
}

#ifndef _WIN32
// A trace path in a shared directory where someone planted a link: the link's target is left
// alone, and a second run on the same trace is refused while the first holds it.
TEST(Trace, NeitherFollowsALinkNorSharesTheFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "tevoro-trace-link-test";
    // Clears what an interrupted run may have left, since creating the link fails if its name is
    // already taken.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "precious.txt";
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the trace is tried.
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, dir / "trace.txt");

    VirtualClock clock;
    SimController sim(DefaultScenario(), clock);
    std::string error;
    EXPECT_EQ(MakeTracingBackend(sim.Backend(), dir / "trace.txt", clock, &error), nullptr);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // A null result alone would not show that the target was spared: the file could have been
    // emptied before the refusal.
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");

    // Removes the link and not its target, which frees the name for a real trace file.
    fs::remove(dir / "trace.txt");
    auto first = MakeTracingBackend(sim.Backend(), dir / "trace.txt", clock, &error);
    ASSERT_NE(first, nullptr) << error;
    // The first trace is still open, so the same path is refused now, although it was accepted a
    // moment ago.
    EXPECT_EQ(MakeTracingBackend(sim.Backend(), dir / "trace.txt", clock, &error), nullptr);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    // Closes the trace before its directory is deleted.
    first.reset();
    fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tevoro::sim::testing
