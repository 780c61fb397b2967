/*
 * Exercises a controller connection without hardware: the search for the device, the opening of
 * its write and read handles, reports in both directions, and the exclusive claim on a path. Tests
 * script the fake backend's interfaces and read steps, call CHid, then compare its results with
 * the opens, writes and time-outs the backend recorded. The path comes from OpenController or
 * SetDevicePath, and OpenReportHandles then opens it. Handles and claim last as long as the CHid,
 * so a test needing several on one path lets the earlier one go first. Waiting happens on a
 * virtual clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "FakeHidBackend.h"
#include "base/Diagnostics.h"
#include "device/CHid.h"
#include "device/ControllerQuery.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceEvents;
using test::FakeHidBackend;
using test::FakeInterface;
using Bytes = std::vector<uint8_t>;

// CaptureLine is a free function with no fixture to write to, so captured lines go to globals; the
// lock keeps two lines arriving at once from corrupting the vector.
std::mutex g_LinesLock;
std::vector<std::string> g_Lines;
void CaptureLine(std::string_view text) {
    std::lock_guard lock(g_LinesLock);
    g_Lines.emplace_back(text);
}

struct NullSink : DeviceEventSink {
    void OnDeviceEvent(DeviceChange) override {}
};

class CHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list outlives each fixture, so it is emptied here; otherwise tests that count lines
        // would see those of an earlier test.
        g_Lines.clear();
        SetDebugOutputHook(&CaptureLine);
    }
    void TearDown() override { SetDebugOutputHook(nullptr); }

    // An interface with the right IDs that opens in every mode and gives its attributes. Tests
    // copy it and set failingOpens or attributesFail to break one step.
    static FakeInterface Controller(std::string path) {
        return {std::move(path), VENDOR_ID_CONTROLLER, PRODUCT_ID_CONTROLLER, {}, false};
    }

    // A CHid whose working handles are open on a controller.
    std::unique_ptr<CHid> Opened() {
        // This replaces the whole interface list, so a test wanting a second interface must add it
        // after calling Opened().
        backend.interfaces = {Controller("/dev/hidraw0")};
        auto hid = std::make_unique<CHid>(backend, &events);
        EXPECT_EQ(hid->OpenController(), 1);
        EXPECT_EQ(hid->OpenReportHandles(), 1);
        return hid;
    }

    // The backend is constructed from the clock, so the clock has to be declared first. A scripted
    // time-out moves this clock forward, which lets tests measure waits exactly.
    VirtualClock clock;
    FakeHidBackend backend{clock};
    FakeDeviceEvents events;
};

TEST_F(CHidTest, DiscoveryMatchesVendorAndProductOnly) {
    // 312 characters, against 12 for the interface listed before it: a buffer sized by the first
    // path would cut this one short.
    const std::string longPath = "/dev/hidraw-" + std::string(300, 'x');
    auto unopenable = Controller("/dev/hidraw1");
    unopenable.failingOpens = {HidOpenMode::Probe};
    auto unreadable = Controller("/dev/hidraw2");
    unreadable.attributesFail = true;
    // This interface and the next each differ from a controller in one ID only, so a search
    // comparing just the vendor or just the product would wrongly accept one of them.
    const FakeInterface otherProduct{"/dev/hidraw3", VENDOR_ID_CONTROLLER, 0x3209, {}, false};
    const FakeInterface otherVendor{"/dev/hidraw4", 0x1208, PRODUCT_ID_CONTROLLER, {}, false};

    struct Case {
        const char* name;
        std::vector<FakeInterface> present;
        std::string found;  // empty: none
        size_t probes;      // other devices are not opened, nor anything after the match
    } cases[] = {
        {"nothing present", {}, "", 0},
        {"other product, other vendor", {otherProduct, otherVendor}, "", 0},
        {"two controllers: the first listed",
         {otherVendor, Controller("/dev/b"), Controller("/dev/a")},
         "/dev/b",
         1},
        {"unopenable and unreadable skipped",
         {unopenable, unreadable, Controller("/dev/c")},
         "/dev/c",
         3},
        {"longer path than the first interface's",
         {otherProduct, Controller(longPath)},
         longPath,
         1},
    };
    for (const Case& c : cases) {
        g_Lines.clear();
        backend.interfaces = c.present;
        backend.opens.clear();
        // A new CHid for each row, because a connection keeps its found state and path through
        // later searches that find nothing; reusing one would carry a match into the next row.
        CHid hid(backend);
        EXPECT_EQ(hid.OpenController(), c.found.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(hid.DevicePath(), c.found) << c.name;
        EXPECT_EQ(hid.TargetFound(), !c.found.empty()) << c.name;
        // A failed open counts as a probe too: in the fourth row the unopenable interface, the
        // unreadable one and /dev/c make 3. In the third row /dev/b matches at once, so /dev/a is
        // never opened and the count is 1.
        EXPECT_EQ(backend.opens.size(), c.probes) << c.name;
        EXPECT_EQ(backend.openHandles, 0) << c.name;  // no probe stays open
    }
}

TEST_F(CHidTest, TheWholeSearchListsEveryControllerInterfaceAndWhyOneCannotBeUsed) {
    auto locked = Controller("/dev/hidraw1");
    locked.failingOpens = {HidOpenMode::Probe};
    auto unreadable = Controller("/dev/hidraw2");
    unreadable.attributesFail = true;
    const FakeInterface otherVendor{"/dev/hidraw4", 0x1208, PRODUCT_ID_CONTROLLER, {}, false};
    backend.interfaces = {Controller("/dev/b"), locked, unreadable, otherVendor,
                          Controller("/dev/a")};

    const std::vector<ControllerInterface> all = FindControllerInterfaces(backend);
    // Five interfaces give three entries, in the order the backend lists them. The one that cannot
    // be opened stays in the list with its error, while the one that opens but gives no attributes
    // is dropped like the other vendor's.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].info.path, "/dev/b");
    EXPECT_TRUE(all[0].usable);
    EXPECT_EQ(all[1].info.path, "/dev/hidraw1");
    EXPECT_FALSE(all[1].usable);
    EXPECT_EQ(all[1].error.kind, HidErrorKind::PermissionDenied);
    EXPECT_EQ(all[2].info.path, "/dev/a");
    EXPECT_TRUE(all[2].usable);
    EXPECT_EQ(backend.openHandles, 0);

    // With FirstUsable the search ends at /dev/b, so neither the locked interface nor /dev/a
    // appears.
    const auto first = FindControllerInterfaces(backend, ControllerSearch::FirstUsable);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].info.path, "/dev/b");
    EXPECT_TRUE(g_Lines.empty());  // the search itself says nothing
}

TEST_F(CHidTest, FoundControllerIsAnnouncedAndRemembered) {
    backend.interfaces = {Controller("/dev/hidraw7")};
    CHid hid(backend, &events);
    EXPECT_EQ(hid.OpenController(), 1);
    EXPECT_EQ(backend.openHandles, 0);  // the probe is closed again
    EXPECT_EQ(g_Lines, std::vector<std::string>{"m_DevicePath:/dev/hidraw7\n"});

    backend.interfaces.clear();  // unplugged
    // A search that finds nothing returns 0 but does not erase the earlier match, so callers must
    // take the result, not TargetFound(), as the answer to whether the controller is present now.
    EXPECT_EQ(hid.OpenController(), 0);
    EXPECT_TRUE(hid.TargetFound());
    EXPECT_FALSE(CHid(backend).TargetFound());  // each connection knows its own
    EXPECT_EQ(hid.DevicePath(), "/dev/hidraw7");
}

TEST_F(CHidTest, UnopenableControllerIsExplainedOnTheDiagnosticStream) {
    auto locked = Controller("/dev/hidraw5");
    locked.failingOpens = {HidOpenMode::Probe};
    // Just as locked, but not a controller: it must not produce a line of its own, which is why
    // exactly one line is expected below.
    const FakeInterface otherLocked{"/dev/hidraw6", 0x046D, 0xC52B, {HidOpenMode::Probe}, false};
    backend.interfaces = {otherLocked, locked};
    CHid hid(backend);
    EXPECT_EQ(hid.OpenController(), 0);
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_NE(g_Lines[0].find("/dev/hidraw5"), std::string::npos);
    EXPECT_NE(g_Lines[0].find("permission denied"), std::string::npos);
}

TEST_F(CHidTest, RegistersForEventsExactlyOnceWhateverTheResult) {
    for (bool accept : {true, false}) {
        // Declared outside the inner block so that it outlives the CHid: the unregister count is
        // read after the destructor has run. A new one for each round starts both counts at zero.
        FakeDeviceEvents source;
        source.accept = accept;
        backend.interfaces.clear();
        {
            CHid hid(backend, &source);
            NullSink window;
            // The sink is set before the first search because the registration hands it to the
            // source; the check on source.sink below depends on this order.
            hid.SetEventSink(&window);
            EXPECT_FALSE(hid.EventsRegistered());
            EXPECT_EQ(hid.OpenController(), 0);
            backend.interfaces = {Controller("/dev/hidraw0")};
            EXPECT_EQ(hid.OpenController(), 1);
            EXPECT_EQ(hid.OpenController(), 1);
            // Three searches, one without a controller and two with, make a single registration
            // between them. A refused registration is not tried again either.
            EXPECT_EQ(source.registers, 1) << accept;
            EXPECT_EQ(source.sink, &window);
            EXPECT_EQ(hid.EventsRegistered(), accept);
        }
        // Withdrawn on destruction only when it was made.
        EXPECT_EQ(source.unregisters, accept ? 1 : 0);
    }
}

// An event source was passed in, but without a search there is no registration, so the destructor
// has nothing to withdraw.
TEST_F(CHidTest, DestroyingAnUnusedConnectionTouchesNothing) {
    { CHid hid(backend, &events); }
    EXPECT_EQ(events.registers, 0);
    EXPECT_EQ(events.unregisters, 0);
    EXPECT_TRUE(backend.opens.empty());
}

// The write handle is opened first: if that fails, the read open is not left behind and no handle
// remains. If only the read open fails, one handle stays open, yet ReportHandlesOpen() is false
// because it needs both.
TEST_F(CHidTest, OpenReportHandles) {
    struct Case {
        const char* name;
        std::set<HidOpenMode> failing;
        int result;
        int handlesOpen;
    } cases[] = {
        {"both open", {}, 1, 2},
        {"write open fails", {HidOpenMode::Write}, 0, 0},
        {"read open fails: write stays open", {HidOpenMode::Read}, 0, 1},
    };
    for (const Case& c : cases) {
        auto controller = Controller("/dev/hidraw0");
        controller.failingOpens = c.failing;
        backend.interfaces = {controller};
        // Destroyed at the end of each row, which closes its handles and gives up its claim, so
        // the next row starts from zero and may open the same path.
        CHid hid(backend);
        ASSERT_EQ(hid.OpenController(), 1);
        EXPECT_FALSE(hid.ReportHandlesOpen()) << c.name;
        EXPECT_EQ(hid.OpenReportHandles(), c.result) << c.name;
        EXPECT_EQ(hid.ReportHandlesOpen(), c.result == 1) << c.name;
        EXPECT_EQ(backend.openHandles, c.handlesOpen) << c.name;
    }
    EXPECT_EQ(backend.openHandles, 0);  // every CHid closed what it held
}

// One connection at a time per controller: a second one opens nothing and sends nothing until the
// first has gone; another controller's path is another claim.
TEST_F(CHidTest, ASecondConnectionToTheSameControllerIsRefusedUntilTheFirstGoes) {
    auto first = Opened();
    backend.interfaces.push_back(Controller("/dev/hidraw1"));
    CHid second(backend);
    // Sets the target directly, without a search, so the refusal that follows comes from opening
    // the handles and not from discovery.
    second.SetDevicePath("/dev/hidraw0");
    // The query opens the report handles itself, so a refusal shows in its result: opened is
    // false, inUseBy describes the holder, and no type request is written.
    const TypeQueryResult refused = QueryControllerType(second, clock);
    EXPECT_FALSE(refused.opened);
    ASSERT_TRUE(refused.inUseBy.has_value());
    EXPECT_EQ(refused.inUseBy->Describe(), "a test's other connection");
    EXPECT_EQ(backend.openHandles, 2);  // the first connection's
    EXPECT_TRUE(backend.writes.empty());
    EXPECT_FALSE(second.HoldsLock());

    CHid other(backend);
    other.SetDevicePath("/dev/hidraw1");
    EXPECT_EQ(other.OpenReportHandles(), 1);

    // Destroying the first connection releases the claim. The second then succeeds with the path
    // it already had, and its record of the earlier holder is cleared.
    first.reset();
    EXPECT_EQ(second.OpenReportHandles(), 1);
    EXPECT_TRUE(second.HoldsLock());
    EXPECT_FALSE(second.InUseBy().has_value());
}

// The description falls back step by step: process number with name, number alone, then a general
// phrase when neither is known.
TEST(HidLockHolder, SaysWhoAsFarAsItIsKnown) {
    EXPECT_EQ((HidLockHolder{4242, "tevoro-flash"}.Describe()), "process 4242 (tevoro-flash)");
    EXPECT_EQ((HidLockHolder{4242, ""}.Describe()), "process 4242");
    EXPECT_EQ((HidLockHolder{std::nullopt, ""}.Describe()), "another program");
}

TEST_F(CHidTest, OpenReportHandlesReplacesTheOldHandles) {
    auto hid = Opened();
    ASSERT_EQ(backend.openHandles, 2);
    // The connection's own claim does not block it from opening again, and the old pair is closed,
    // so the count stays at 2 instead of growing to 4.
    EXPECT_EQ(hid->OpenReportHandles(), 1);
    EXPECT_EQ(backend.openHandles, 2);
    hid.reset();
    EXPECT_EQ(backend.openHandles, 0);
}

TEST_F(CHidTest, ShortReportsKeepTheTailOfEarlierOnes) {
    auto hid = Opened();
    Bytes long63(63, 0xAA);
    Bytes short17(17);
    std::iota(short17.begin(), short17.end(), uint8_t{1});
    ASSERT_EQ(hid->WriteShortReport(long63.data(), 63), 1);
    // The output report is kept between writes and only the given bytes are overwritten. The first
    // write fills indexes 1 to 63 with AA, this one replaces 1 to 17, and index 0 stays the report
    // ID.
    ASSERT_EQ(hid->WriteShortReport(short17.data(), 17), 1);
    ASSERT_EQ(backend.writes.size(), 2u);
    const Bytes& sent = backend.writes[1];
    ASSERT_EQ(sent.size(), 65u);
    EXPECT_EQ(sent[0], 0);
    EXPECT_TRUE(std::equal(short17.begin(), short17.end(), sent.begin() + 1));
    // Indexes 18 to 63 were not touched by the second write, which leaves 63 - 17 = 46 bytes of
    // AA.
    EXPECT_EQ(Bytes(sent.begin() + 18, sent.begin() + 64), Bytes(46, 0xAA));
}

TEST_F(CHidTest, WritesWithoutAHandle) {
    CHid hid(backend);
    const uint8_t data[3] = {5, 9, 9};
    EXPECT_EQ(hid.WriteShortReport(data, 3), 0);
    EXPECT_EQ(hid.OutReport()[0], 0);  // the buffer is changed all the same
    // Data starts at index 1, after the report ID, so data[0] lands here and data[2] at index 3.
    EXPECT_EQ(hid.OutReport()[1], 5);
    EXPECT_EQ(hid.OutReport()[3], 9);
    EXPECT_EQ(hid.WriteFullReport(data, 0, 3), 0);
    EXPECT_TRUE(backend.writes.empty());
}

TEST_F(CHidTest, FullReportsAreLenPlusOneBytes) {
    auto hid = Opened();
    Bytes packet(64);
    std::iota(packet.begin(), packet.end(), uint8_t{1});
    EXPECT_EQ(hid->WriteFullReport(packet.data(), 0, 64), 1);
    // Length 0 is valid and still sends one byte, the report ID. Unlike the short form, which
    // sends 65 bytes whatever its length, the size here follows the argument.
    EXPECT_EQ(hid->WriteFullReport(packet.data(), 0, 0), 1);
    ASSERT_EQ(backend.writes.size(), 2u);
    Bytes expected{0};
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(backend.writes[0], expected);
    EXPECT_EQ(backend.writes[1], Bytes{0});

    // From here the backend refuses writes although the handles are still open; both forms must
    // turn that into 0.
    backend.writeResult = -1;  // unplugged
    EXPECT_EQ(hid->WriteFullReport(packet.data(), 0, 64), 0);
    EXPECT_EQ(hid->WriteShortReport(packet.data(), 17), 0);
}

TEST_F(CHidTest, ReadResults) {
    Bytes report(64);
    std::iota(report.begin(), report.end(), uint8_t{1});
    struct Case {
        const char* name;
        // A step is either a report's bytes, 0 for a time-out, or -1 for a failed read.
        std::vector<FakeHidBackend::ReadStep> steps;
        uint8_t len;
        ReadResult result;
        // The EE filling shows which bytes a read touched: a time-out or failure must leave all 64
        // as they were.
        Bytes dest;  // after the read, starting from 64 x EE
    } cases[] = {
        {"report", {report}, 64, ReadResult::Report, report},
        {"time-out", {0}, 64, ReadResult::TimedOut, Bytes(64, 0xEE)},
        {"device gone", {-1}, 64, ReadResult::Failed, Bytes(64, 0xEE)},
        {"length 0 takes the report, copies nothing",
         {report},
         0,
         ReadResult::Report,
         Bytes(64, 0xEE)},
        {"length 2 copies two",
         {report},
         2,
         ReadResult::Report,
         [] {
             // Only the two requested bytes change. The rest of the report is consumed and lost,
             // not kept for the next read.
             Bytes b(64, 0xEE);
             b[0] = 1;
             b[1] = 2;
             return b;
         }()},
        {"short report reads as zero-padded",
         {Bytes{0, 5}},
         64,
         ReadResult::Report,
         [] {
             // The step supplies two bytes, 0 and 5, but all 64 are written: the missing 62 arrive
             // as zeros, not as the EE that was there.
             Bytes b(64, 0);
             b[1] = 5;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        auto hid = Opened();
        backend.reads.assign(c.steps.begin(), c.steps.end());
        // A spare report behind the scripted step: if ReadReport read twice, the queue would be
        // empty and the size check below would fail.
        backend.reads.push_back(Bytes(64, 0x33));  // whatever comes next
        // The backend is shared by all rows, so the recorded time-outs must be cleared for the
        // comparison with a single 200 ms entry to hold.
        backend.readTimeouts.clear();
        Bytes dest(64, 0xEE);
        const auto start = clock.Now();
        EXPECT_EQ(hid->ReadReport(dest.data(), c.len), c.result) << c.name;
        EXPECT_EQ(dest, c.dest) << c.name;
        EXPECT_EQ(backend.readTimeouts, std::vector<std::chrono::milliseconds>{200ms}) << c.name;
        EXPECT_EQ(backend.reads.size(), 1u) << c.name;  // exactly one report consumed
        if (c.result == ReadResult::TimedOut) {
            EXPECT_EQ(clock.Now() - start, 200ms) << c.name;
        }
    }
}

// Whether the device under the handles has gone: a read with no wait tells, unless a read failed
// already (the restart's answer, say): then nothing more is read, so a trace recorded without that
// read replays as it was.
TEST_F(CHidTest, DeviceGoneReadsOnlyWhenNoReadHasFailed) {
    struct Case {
        const char* name;
        std::vector<FakeHidBackend::ReadStep> before;  // what the update's reads got
        std::vector<FakeHidBackend::ReadStep> then;    // what DeviceGone's read would get
        bool gone;
        std::vector<std::chrono::milliseconds> timeouts;  // of DeviceGone's reads
    } cases[] = {
        {"there", {}, {0}, false, {0ms}},
        {"gone since", {}, {-1}, true, {0ms}},
        {"a read failed already", {-1}, {Bytes(64, 1)}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hid = Opened();
        backend.reads.assign(c.before.begin(), c.before.end());
        Bytes dest(64);
        // Plays the earlier reads through ReadReport so that the connection itself records a
        // failure; DeviceGone later relies on that record.
        for (size_t i = 0; i < c.before.size(); ++i) {
            hid->ReadReport(dest.data(), 64);
        }
        // In the last row a good report is waiting here. DeviceGone must still answer true and
        // leave it unread, which the empty time-out list proves.
        backend.reads.assign(c.then.begin(), c.then.end());
        backend.readTimeouts.clear();
        EXPECT_EQ(hid->DeviceGone(), c.gone);
        EXPECT_EQ(backend.readTimeouts, c.timeouts);
    }
    // A connection that was never opened has no device to lose, so the answer is false.
    CHid closed(backend);
    EXPECT_FALSE(closed.DeviceGone());
}

TEST_F(CHidTest, ReadWithoutHandleReturnsAtOnce) {
    CHid hid(backend);
    // A report is ready, so an attempted read would succeed and be noticed; the result must be
    // NotOpen, which is distinct from the Failed of a device that went away.
    backend.reads.push_back(Bytes(64, 1));
    Bytes dest(64, 0xEE);
    EXPECT_EQ(hid.ReadReport(dest.data(), 64), ReadResult::NotOpen);
    EXPECT_EQ(dest, Bytes(64, 0xEE));
    EXPECT_TRUE(backend.readTimeouts.empty());
}

}  // namespace
}  // namespace tevoro
