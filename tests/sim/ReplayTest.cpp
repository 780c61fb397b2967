// A recorded trace played back: what a program sees of the replayed controller is what it saw of
// the recorded one, the first report that differs is named with its line and both sides, and a
// trace that is no trace (or not one this version replays) is refused with its line.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "base/Diagnostics.h"
#include "device/HidTrace.h"
#include "device/TraceFormat.h"
#include "sim/Replay.h"
#include "sim/TraceFile.h"

namespace tevoro::sim::testing {
namespace {

namespace fs = std::filesystem;

// Records a fixed series of HID calls on a simulated controller, plays the trace back through a
// ReplayController and compares what the caller saw both times. Program turns each call's result
// and its time into a line of text, so two runs compare as lists of strings. The ReplayTest
// fixture records into a temporary file, while the Replay tests parse short handwritten traces to
// pin down single records, listings, events and error messages. Debug output is gathered here
// through a global hook, which has to be set before the replay speaks and taken off afterwards.
std::string g_Said;
void Capture(std::string_view text) {
    // Appends instead of replacing, so a message given twice can be noticed.
    g_Said += text;
}

std::string ReadText(const fs::path& p) {
    // Binary, so no line ending is translated and the text is what the file holds.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::array<uint8_t, 65> Report(const CommandPacket& p) {
    const auto bytes = p.Encode();
    // Byte 0 stays zero as the report ID and the packet starts at byte 1, so byte 20 of a report
    // is byte 19 of the packet.
    std::array<uint8_t, 65> report{};
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    return report;
}

// A program's view of a controller, in words: what each call gave and when, on the clock.
struct Program {
    HidBackend& backend;
    DeviceEventSource& events;
    Clock& clock;
    std::function<void()> pullCable;      // the recorded run's cable; nothing in a replay
    std::function<void()> deliverEvents;  // what is due on the virtual clock
    // A member, so that a test can change a byte before Run and make the replay diverge at the
    // first write.
    std::array<uint8_t, 65> firstReport = Report(TypeQueryPacket());

    // Makes the same calls in the same order whichever backend it is given; the replay depends on
    // that, as it answers from the trace in sequence. Only pullCable and deliverEvents differ: a
    // recording unplugs the simulator and has nothing to deliver, a replay does the reverse.
    std::vector<std::string> Run() {
        EventRecorder recorder;
        events.Register(&recorder);
        const Clock::TimePoint start = clock.Now();
        std::vector<std::string> seen;
        auto say = [&](const std::string& what) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - start);
            // Stamped after the call has returned and relative to the start of the run, so time
            // spent waiting in a read is compared too, and the two clocks need not agree on their
            // origin.
            seen.push_back(std::to_string(us.count()) + "us " + what);
        };
        auto list = [&] {
            std::string text = "listed:";
            for (const HidInterfaceInfo& info : backend.Enumerate()) {
                text += " " + info.path + "/" + info.serialNumber + "/" +
                        std::to_string(info.vendorId) + ":" + std::to_string(info.productId);
            }
            say(text);
        };
        list();
        const std::string path = "sim:controller-0";
        {
            // The inner block closes the probe before the claim and the two real opens, so it is
            // handle #1 in the trace, the writer #2 and the reader #3.
            auto probe = backend.Open(path, HidOpenMode::Probe);
            uint16_t vendor = 0, product = 0;
            say("probe " + std::to_string(probe != nullptr) + " attributes " +
                std::to_string(probe && probe->GetAttributes(vendor, product)) + " " +
                std::to_string(vendor) + ":" + std::to_string(product));
        }
        // Kept in a local, so the claim is held until Run returns.
        HidLockResult claim = backend.Lock(path);
        say("claim " + std::to_string(claim.lock != nullptr));
        auto writer = backend.Open(path, HidOpenMode::Write);
        auto reader = backend.Open(path, HidOpenMode::Read);
        // EXPECT with a return by hand, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(writer && reader);
        if (!writer || !reader) {
            return seen;
        }
        auto read = [&](std::chrono::milliseconds wait) {
            AnswerBytes answer{};
            const int n = reader->Read(answer.data(), answer.size(), wait);
            // The bytes are added only when something was read; otherwise the result alone is
            // noted.
            say("read " + std::to_string(n) + " " + (n > 0 ? trace::HexBytes(answer) : ""));
        };
        say("write " + std::to_string(writer->Write(firstReport.data(), firstReport.size())));
        read(std::chrono::milliseconds(200));
        read(std::chrono::milliseconds(200));  // nothing more comes
        const auto checksum = Report(ChecksumPacket(0, 4096));
        say("write " + std::to_string(writer->Write(checksum.data(), checksum.size())));
        read(std::chrono::milliseconds(200));
        HidError why;
        // A path no controller has: the replay must give back the kind of error and its wording,
        // not just the failure.
        say("open elsewhere " +
            std::to_string(backend.Open("sim:elsewhere", HidOpenMode::Read, &why) != nullptr) +
            " " + trace::ErrorKindName(why.kind) + " " + why.text);
        pullCable();
        deliverEvents();
        std::string changes = "events:";
        for (DeviceChange change : recorder.Take()) {
            changes += std::string(" ") + trace::ChangeName(change);
        }
        say(changes);
        // From here on the controller is gone, so the failures of an open handle and the empty
        // listing are part of the comparison.
        say("write " + std::to_string(writer->Write(checksum.data(), checksum.size())));
        read(std::chrono::milliseconds(200));
        list();
        // The recorder is a local, so it must be unregistered before Run returns.
        events.Unregister();
        return seen;
    }
};

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Said.clear();
        SetDebugOutputHook(Capture);
        file =
            fs::temp_directory_path() /
            ("tevoro-replay-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt");
    }
    void TearDown() override {
        SetDebugOutputHook(nullptr);
        // After a failure the trace stays behind, to be looked at.
        if (!HasFailure()) {
            fs::remove(file);
        }
    }

    // The program on a simulated controller (answers after 1.5 ms), recorded to file.
    std::vector<std::string> Record() {
        VirtualClock clock;
        Scenario scenario = DefaultScenario();
        scenario.answerLatency = std::chrono::microseconds(1500);
        SimController sim(scenario, clock);
        std::string error;
        // The tracing backend stands between the program and the simulator and writes down each
        // call. It is local to this function and so is gone before a test loads the file.
        auto traced = MakeTracingBackend(sim.Backend(), file, clock, &error);
        EXPECT_NE(traced, nullptr) << error;
        // The events are taken through the tracer as well; otherwise the removal would be missing
        // from the trace and the replay could not deliver it.
        auto events = traced->TraceEvents(sim.Events());
        Program program{*traced, *events, clock, [&] { sim.Unplug(); }, [] {}};
        return program.Run();
    }

    fs::path file;
};

TEST_F(ReplayTest, AProgramSeesWhatItSawWhenTheTraceWasRecorded) {
    const std::vector<std::string> recorded = Record();
    // A full run gives 13 lines, but one that stopped at a failed open just 3. Without this check
    // two such short runs could pass as equal.
    ASSERT_GT(recorded.size(), 10u);

    // A clock of its own: the replay must reproduce the times from the trace, with nothing left
    // over from the recording.
    VirtualClock clock;
    ReplayController replay(LoadTrace(file), clock);
    Program program{replay.Backend(), replay.Events(), clock, [] {},
                    [&] { replay.DeliverDueEvents(); }};
    EXPECT_EQ(program.Run(), recorded);
    EXPECT_EQ(replay.Divergence(), "");
    EXPECT_EQ(replay.FirstUnplayedReport(), 0u) << "every report was played";
    EXPECT_EQ(g_Said, "");
}

TEST_F(ReplayTest, TheFirstReportThatDiffersIsNamedWithItsLineAndBothSides) {
    Record();
    VirtualClock clock;
    ReplayController replay(LoadTrace(file), clock);
    Program program{replay.Backend(), replay.Events(), clock, [] {},
                    [&] { replay.DeliverDueEvents(); }};
    program.firstReport[20] = 0x5A;  // the type query, one byte changed
    const std::vector<std::string> seen = program.Run();

    // The line of the type query in the trace.
    const std::string text = ReadText(file);
    // The first report written in the trace is the type query. The newlines before it, plus one,
    // give its line, so the test does not depend on how many records come ahead of it.
    const size_t at = text.find(" out 00 05 08 00");
    ASSERT_NE(at, std::string::npos);
    const std::string line = std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1);
    const std::string said = replay.Divergence();
    EXPECT_NE(said.find("line " + line +
                        ": the program's report on #2 (sim:controller-0) differs "
                        "from the trace's (first at byte 20)"),
              std::string::npos)
        << said;
    EXPECT_NE(
        said.find("\n  program: 00 05 08 00 00 00 02 00 00 00 02 00 00 00 00 00 00 00 00 00 5a "),
        std::string::npos)
        << said;
    EXPECT_NE(
        said.find("\n  trace:   00 05 08 00 00 00 02 00 00 00 02 00 00 00 00 00 00 00 00 00 00 "),
        std::string::npos)
        << said;
    // Said once; from then on the controller is gone for the program.
    EXPECT_EQ(g_Said.find(said), 0u) << g_Said;
    // The search starts at 1 to pass over the opening words of the first message; a match further
    // on would be a second one.
    EXPECT_EQ(g_Said.find("replay of", 1), std::string::npos) << g_Said;
    ASSERT_GE(seen.size(), 4u);
    // Entries 0 to 2 are the listing, the probe and the claim, which come before the changed
    // report and still match. Entry 3 is the write that differs, entry 4 the read after it.
    EXPECT_NE(seen[3].find("write -1"), std::string::npos);
    EXPECT_NE(seen[4].find("read -1"), std::string::npos);
    EXPECT_NE(seen.back().find("listed:"), std::string::npos);
    // The time in front is cut off; nothing after the colon means that no device was listed.
    EXPECT_EQ(seen.back().substr(seen.back().find("listed:")), "listed:");
}

constexpr const char* kHeader = "# tevoro HID trace 2: time-ms handle event [details]\n";

RecordedTrace Parse(const std::string& body) {
    return ParseTrace(kHeader + body, "t.txt");
}

// Every sort of record a program meets: a refused claim, a failed open with its kind, attributes
// that cannot be read, report lengths, a write held before it failed, a read that failed.
TEST(Replay, EveryRecordIsAnsweredAsItWasRecorded) {
    // Used both for the trace's records and for the bytes written below, so the two cannot drift
    // apart.
    const std::string out = "00 05 c2 00 00 00 00 00";
    VirtualClock clock;
    // Words are separated by spaces, so a space within one is written as an escape of exactly two
    // hex digits: \x205 is a space followed by the digit 5. A lone dash stands for an empty serial
    // number, hence a path that really is a dash appears as \x2d.
    ReplayController replay(
        Parse("- - enumerate 1209:3208 /dev/hidraw\\x205 - 1209:3208 \\x2d TV\\x5c1\n"
              "- - lock /dev/hidraw\\x205 refused 1234 tevoro-flash: held by process 1234 "
              "(tevoro-flash)\n"
              "- - lock /dev/hidraw\\x205 failed permission: Permission denied\n"
              "- - open read /dev/hidraw\\x205 failed permission: cannot open: Permission\\x5c "
              "denied\n"
              "- #1 open probe /dev/hidraw\\x205 reports 33/65\n"
              "- #1 attributes failed\n"
              "- - lock /dev/hidraw\\x205 taken\n"
              "- #2 open write /dev/hidraw\\x205 reports 65/65\n"
              "0.000 #2 out " +
              out +
              " failed after 5000.000ms\n"
              "5000.000 #2 out " +
              out +
              "\n"
              "5003.250 #2 in failed\n"),
        clock);
    HidBackend& backend = replay.Backend();
    const std::vector<HidInterfaceInfo> listed = backend.Enumerate();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "/dev/hidraw 5");
    EXPECT_EQ(listed[0].serialNumber, "");
    EXPECT_EQ(listed[1].path, "-");
    EXPECT_EQ(listed[1].serialNumber, "TV\\1");
    EXPECT_EQ(listed[1].vendorId, 0x1209);

    const std::string path = "/dev/hidraw 5";
    // The calls to Lock take the trace's lock records one after the other, though the path is the
    // same: first refused, then failed, and further down taken.
    const HidLockResult refused = backend.Lock(path);
    ASSERT_TRUE(refused.heldBy);
    EXPECT_EQ(refused.heldBy->Describe(), "process 1234 (tevoro-flash)");
    const HidLockResult failed = backend.Lock(path);
    EXPECT_EQ(failed.lock, nullptr);
    EXPECT_EQ(failed.error.kind, HidErrorKind::PermissionDenied);
    HidError why;
    EXPECT_EQ(backend.Open(path, HidOpenMode::Read, &why), nullptr);
    EXPECT_EQ(why.kind, HidErrorKind::PermissionDenied);
    EXPECT_EQ(why.text, "cannot open: Permission\\ denied");
    auto probe = backend.Open(path, HidOpenMode::Probe);
    ASSERT_NE(probe, nullptr);
    // The input length comes first in the record's 33/65.
    EXPECT_EQ(probe->ReportLengths().input, 33);
    uint16_t vendor = 0, product = 0;
    EXPECT_FALSE(probe->GetAttributes(vendor, product));
    // The result is a temporary, so this claim is given up again at the end of the statement.
    EXPECT_NE(backend.Lock(path).lock, nullptr);
    auto writer = backend.Open(path, HidOpenMode::Write);
    ASSERT_NE(writer, nullptr);

    std::vector<uint8_t> report;
    // Two hex digits and a space make a step of 3: the 23 characters give 8 bytes.
    for (size_t i = 0; i < out.size(); i += 3) {
        report.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    }
    const Clock::TimePoint start = clock.Now();
    EXPECT_EQ(writer->Write(report.data(), report.size()), -1);
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5)) << "held as long as recorded";
    EXPECT_EQ(writer->Write(report.data(), report.size()), static_cast<int>(report.size()));
    AnswerBytes answer{};
    // The read on the write handle failed 3.25 ms after the write, within the program's wait.
    EXPECT_EQ(writer->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), -1);
    // 5000 ms for the failed write and 3.25 ms up to the failed read. The read ends when the
    // recorded failure comes, not after its full 200 ms.
    EXPECT_EQ(clock.Now() - start, std::chrono::microseconds(5003250));
    EXPECT_EQ(replay.Divergence(), "");
}

// A listing after the first report is the one the recorded run had at that moment (a controller
// that restarted is away, then back at another path); an event comes once every report recorded
// before it has been played and its moment has come.
TEST(Replay, ListingsAndEventsFollowTheRecordedRun) {
    const std::string query = " out 00 05 08 00";
    VirtualClock clock;
    // The steps below follow these times: the answer and the removal at 1 ms, an empty listing at
    // 100 ms, the arrival at 1600 ms and the listing with the new path half a millisecond later.
    ReplayController replay(Parse("- - enumerate 1209:3208 sim:a -\n"
                                  "- #1 open write sim:a reports 65/65\n"
                                  "0.000 #1" +
                                  query +
                                  "\n"
                                  "1.000 #1 in 00 05 00 00 08 00\n"
                                  "1.000 - event removal\n"
                                  "100.000 - enumerate\n"
                                  "1600.000 - event arrival\n"
                                  "1600.500 - enumerate 1209:3208 sim:b -\n"),
                            clock);
    EventRecorder recorder;
    replay.Events().Register(&recorder);
    // No listing in this trace has more than one device, so the result is that device's path, or
    // empty when there is none.
    auto listed = [&] {
        std::string paths;
        for (const HidInterfaceInfo& info : replay.Backend().Enumerate()) {
            paths += info.path;
        }
        return paths;
    };
    EXPECT_EQ(listed(), "sim:a");
    auto handle = replay.Backend().Open("sim:a", HidOpenMode::Write);
    ASSERT_NE(handle, nullptr);
    const uint8_t report[4] = {0x00, 0x05, 0x08, 0x00};
    replay.DeliverDueEvents();
    EXPECT_TRUE(recorder.Take().empty()) << "nothing before the reports recorded ahead of it";
    ASSERT_EQ(handle->Write(report, sizeof report), 4);
    replay.DeliverDueEvents();
    EXPECT_TRUE(recorder.Take().empty()) << "nor before the answer";
    AnswerBytes answer{};
    ASSERT_EQ(handle->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), 6);
    EXPECT_EQ(listed(), "sim:a") << "the recorded run listed it gone only at 100 ms";
    // The read left the clock at 1 ms, so this makes it 100 ms, the moment of the empty listing.
    clock.Advance(std::chrono::milliseconds(99));
    EXPECT_EQ(listed(), "");
    replay.DeliverDueEvents();
    EXPECT_EQ(recorder.Take(), std::vector<DeviceChange>{DeviceChange::RemoveComplete});
    // Now at 1500 ms, still 100 ms short of the arrival.
    clock.Advance(std::chrono::milliseconds(1400));
    replay.DeliverDueEvents();
    EXPECT_TRUE(recorder.Take().empty()) << "the arrival came at 1600 ms";
    EXPECT_EQ(listed(), "");
    clock.Advance(std::chrono::milliseconds(100));
    replay.DeliverDueEvents();
    EXPECT_EQ(recorder.Take(), std::vector<DeviceChange>{DeviceChange::Arrival});
    // The program lists because of the arrival: it sees the listing that followed it, though the
    // recorded run made that one half a millisecond later.
    EXPECT_EQ(listed(), "sim:b");
    replay.Events().Unregister();
}

// On the system clock the replay's own thread delivers an event when it comes due; unregistering
// waits for a delivery under way, so the sink can go right after.
TEST(Replay, OnTheSystemClockEventsComeByThemselves) {
    // Called from the replay's thread while the test waits in its own, so the list is guarded by
    // the mutex. It is declared ahead of the replay and therefore outlives it.
    struct Waiter final : DeviceEventSink {
        void OnDeviceEvent(DeviceChange change) override {
            std::lock_guard lock(mutex);
            changes.push_back(change);
            arrived.notify_all();
        }
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<DeviceChange> changes;
    } waiter;
    ReplayController replay(Parse("- #1 open read sim:a reports 65/65\n"
                                  "0.000 #1 in 00 05 00 00 07 00\n"
                                  "2.000 - event removal\n"
                                  "2.000 - event changed\n"),
                            SystemClock::Instance());
    ASSERT_TRUE(replay.Events().Register(&waiter));
    auto handle = replay.Backend().Open("sim:a", HidOpenMode::Read);
    ASSERT_NE(handle, nullptr);
    AnswerBytes answer{};
    // Both events are recorded behind this answer, so they cannot come before it has been read.
    ASSERT_EQ(handle->Read(answer.data(), answer.size(), std::chrono::milliseconds(200)), 6);
    {
        std::unique_lock lock(waiter.mutex);
        // They are due 2 ms into the trace; the ten seconds only keep a failure from hanging. The
        // predicate also covers events that came before the wait began.
        ASSERT_TRUE(waiter.arrived.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return waiter.changes.size() == 2; }));
    }
    replay.Events().Unregister();
    // Read without the mutex: once unregistered, the sink is no longer called from the other
    // thread.
    EXPECT_EQ(waiter.changes, (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                         DeviceChange::NodesChanged}));
}

// A program that ends before its trace does is told from which line the rest went unplayed; one
// that never came to the replay (a run refused for its options) is told nothing.
TEST(Replay, AProgramThatEndsEarlyIsToldWhereTheTraceWentOn) {
    const std::string trace =
        "- #1 open write sim:a reports 65/65\n"
        "0.000 #1 out 00 05 08 00\n"
        "0.500 #1 in 00 05 00 00 08 00\n"
        "1.000 #1 out 00 05 08 00\n"
        "1.500 #1 in 00 05 00 00 08 00\n";
    // These tests have no fixture, so the text left by an earlier test is cleared and the hook is
    // set by hand.
    g_Said.clear();
    SetDebugOutputHook(Capture);
    VirtualClock clock;
    { ReplayController untouched(Parse(trace), clock); }
    EXPECT_EQ(g_Said, "");
    {
        ReplayController replay(Parse(trace), clock);
        auto handle = replay.Backend().Open("sim:a", HidOpenMode::Write);
        ASSERT_NE(handle, nullptr);
        const uint8_t report[4] = {0x00, 0x05, 0x08, 0x00};
        EXPECT_EQ(handle->Write(report, sizeof report), 4);
        EXPECT_EQ(replay.FirstUnplayedReport(), 4u);
    }
    // Taken off only after the inner block, since the message is given when the replay is
    // destroyed.
    SetDebugOutputHook(nullptr);
    EXPECT_EQ(g_Said,
              "replay of t.txt: the program ended with 3 of the trace's reports not played, from "
              "line 4\n");
}

TEST(Replay, ATraceThatIsNoneOrNotThisVersionsIsRefusedWithItsLine) {
    const std::string open = "- #1 open write p reports 65/65\n";
    struct Case {
        std::string text;
        const char* said;
    };
    // Each entry pairs a text with a piece of the message it must raise. Most pieces include the
    // line number, which shows that the count takes in the header and the records before the bad
    // one.
    const Case cases[] = {
        {"", "t.txt: line 1: the file is empty"},
        {"time handle event\n", "t.txt: line 1: not a report trace"},
        {"# tevoro HID trace 1: time-ms handle event [details]\n- #1 open write p\n",
         "t.txt: a trace of format 1, written by an older version: it holds no device listings"},
        {"# tevoro HID trace 3: time-ms handle event [details]\n",
         "newer than this version reads (2)"},
        {kHeader + std::string("soon #1 open write p\n"), "line 2: \"soon\" is no time"},
        {kHeader + std::string("- #0 open write p\n"), "line 2: \"#0\" is no handle"},
        {kHeader + std::string("- #99 open write p\n"), "handles are numbered"},
        {kHeader + std::string("- - frobnicate\n"), "line 2: unknown event \"frobnicate\""},
        {kHeader + std::string("0.000 #1 out 00 05\n"), "line 2: #1 was never opened"},
        {kHeader + open + "- #1 close\n0.000 #1 out 00\n", "line 4: #1 was closed before"},
        {kHeader + open + open, "line 3: #1 is opened a second time"},
        {kHeader + open + "0.000 #1 out 0g\n", "line 3: a report needs its bytes"},
        {kHeader + open + "0.000 #1 out 00 later\n", "only \"failed after MSms\" may follow"},
        {kHeader + open + "- #1 in 00\n", "line 3: a report needs its time"},
        {kHeader + open + "0.000 #1 in timeout 200\n", "\"in timeout MSms\""},
        {kHeader + std::string("- - enumerate 1209:3208\n"), "no path of a listed device"},
        {kHeader + std::string("- - enumerate 12093208 p -\n"), "VVVV:PPPP PATH SERIAL"},
        {kHeader + std::string("- - open write a\\b\n"), "no path"},
        {kHeader + std::string("- - open read p failed nope: x\n"), "failed KIND: REASON"},
        {kHeader + std::string("- - lock p grabbed\n"), "taken, refused or failed"},
        {kHeader + std::string("- - lock p refused x y: z\n"), "refused PID NAME"},
        {kHeader + std::string("- - event arrived\n"), "arrival, removal or changed"},
        {kHeader + std::string("- - event arrival now\n"), "more words than the event record"},
        {kHeader + std::string("- #1 event arrival\n"), "the event record has no handle"},
        {kHeader + open + "0.000 #1 attributes 1209-3208\n", "VVVV:PPPP (hex) or failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        try {
            ParseTrace(c.text, "t.txt");
            if (*c.said != '\0') {
                ADD_FAILURE() << "accepted";
            }
        } catch (const TraceError& e) {
            // Searched for as a part of the message, so the wording around it may change without
            // breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    // A report longer than any device's.
    std::string huge = kHeader + open + "0.000 #1 in 00";
    // One byte is there already, so the loop makes the report exactly one byte longer than the
    // limit.
    for (size_t i = 0; i < MAX_TRACE_REPORT_BYTES; ++i) {
        huge += " 00";
    }
    EXPECT_THROW(ParseTrace(huge, "t.txt"), TraceError);
    // Not a regular file: refused before it is opened.
    try {
        // The temporary folder serves as a path that exists but is no file.
        LoadTrace(fs::temp_directory_path());
        ADD_FAILURE() << "a folder was read as a trace";
    } catch (const TraceError& e) {
        EXPECT_NE(std::string(e.what()).find("is a directory, not a trace file"), std::string::npos)
            << e.what();
    }
}

TEST(Replay, WordsOfTheTraceComeBackAsTheyWere) {
    // Chosen for what could break a record: nothing at all, the dash that stands for nothing, a
    // space, a backslash, control bytes and one beyond ASCII.
    for (const std::string text : {"", "-", "/dev/hidraw0", "a b\\c", "\x01\x7f\xff", "x-"}) {
        const std::string word = trace::Token(text);
        // A space left in a word would split it in two when the line is read back.
        EXPECT_EQ(word.find(' '), std::string::npos) << word;
        EXPECT_EQ(trace::FromToken(word), text) << word;
    }
    EXPECT_EQ(trace::Token(""), "-");
    // Must be escaped, or it would be read back as the empty text.
    EXPECT_EQ(trace::Token("-"), "\\x2d");
    // In order: no word at all, a bare space, a backslash with nothing after it, an escape one
    // digit short, an unknown escape letter and a digit that is not hex. Each is refused as a
    // whole and not partly decoded.
    for (const char* bad : {"", "a b", "\\", "\\x4", "\\y41", "\\x4g"}) {
        EXPECT_EQ(trace::FromToken(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tevoro::sim::testing
