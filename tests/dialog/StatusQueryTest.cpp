/*
 * Checks the status query and the device-change handler against a scripted controller, a virtual
 * clock and recorded feedback. A test searches for the device first, scripts the type answers,
 * runs the code and then compares the type commands sent with the feedback words. The updating
 * flag and the captured debug lines are globals, so the fixture resets them around each test. The
 * handler gets the query as a callback, which lets its table count the queries through the same
 * controller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeController.h"
#include "FeedbackRecorder.h"
#include "device/CHid.h"
#include "base/Diagnostics.h"
#include "dialog/StatusQuery.h"
#include "base/Clock.h"

namespace tevoro {
namespace {

using test::FakeController;
using test::FeedbackRecorder;
using Calls = std::vector<std::string>;

// Global because the hook is a free function with no object to write to; it is emptied before each
// test and each table row.
std::vector<std::string> g_DebugLines;
void CaptureDebug(std::string_view line) {
    g_DebugLines.emplace_back(line);
}

class StatusQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bUpdating.store(0);
        g_DebugLines.clear();
        SetDebugOutputHook(CaptureDebug);
    }
    void TearDown() override {
        SetDebugOutputHook(nullptr);
        g_bUpdating.store(0);
    }
    // The search a caller makes first; fills m_DevicePath.
    void Found() {
        // The counts are reset after the search, so its own traffic does not show up in what a
        // test checks.
        ASSERT_EQ(hid.OpenController(), 1);
        controller.ResetCounts();
    }

    // Comes before hid, which is built on it; members are destroyed in reverse, so the controller
    // outlives hid.
    FakeController controller;
    CHid hid{controller};
    VirtualClock clock;
    FeedbackRecorder feedback;
};

// The query sends ten type commands whatever comes back, and each answer from 0x2015 to 0x2017
// gives one "enable". A script shorter than ten goes on with its last entry: {0x2015, none} is one
// accepted answer and nine silent ones, so one "enable".
TEST_F(StatusQueryTest, AnswersDecideEnablingButNeverDisable) {
    struct Case {
        const char* name;
        std::vector<std::optional<uint16_t>> script;
        size_t enables;
    };
    const std::optional<uint16_t> none;
    const Case cases[] = {
        {"0x2015 always", {0x2015}, 10},
        {"0x2016 always", {0x2016}, 10},
        {"0x2017 always", {0x2017}, 10},
        {"0x2014 always", {0x2014}, 0},
        {"0x2018 always", {0x2018}, 0},
        {"silent", {none}, 0},
        {"accepted only on the tenth",
         {0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, none, 0x2016},
         1},
        {"accepted first, then silent", {0x2015, none}, 1},
    };
    Found();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.ResetCounts();
        controller.ScriptTypes(c.script);
        feedback.Clear();
        QueryDeviceStatus(hid, clock, feedback);
        EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
        EXPECT_EQ(feedback.Calls(), Calls(c.enables, "enable"));
    }
}

TEST_F(StatusQueryTest, TypeIsReadLowByteFirst) {
    Found();
    // 0x15 first, then 0x20, reads as 0x2015 and is accepted ten times; swapped, the value is
    // 0x1520 and gives no feedback.
    controller.ScriptRawTypeBytes(0x15, 0x20);
    QueryDeviceStatus(hid, clock, feedback);
    EXPECT_EQ(feedback.Calls().size(), 10u);

    feedback.Clear();
    controller.ScriptRawTypeBytes(0x20, 0x15);
    QueryDeviceStatus(hid, clock, feedback);
    EXPECT_TRUE(feedback.Calls().empty());
}

TEST_F(StatusQueryTest, SkippedWhileUpdatingOrWithoutHandles) {
    Found();
    controller.ScriptTypes({0x2015});

    // With the flag set the query stops before it opens a handle; with the flag clear but failing
    // handles it tries to open them and then sends nothing.
    g_bUpdating.store(1);
    QueryDeviceStatus(hid, clock, feedback);
    EXPECT_EQ(controller.ReportHandleOpens(), 0u);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_TRUE(feedback.Calls().empty());

    g_bUpdating.store(0);
    controller.FailReportHandles(true);
    QueryDeviceStatus(hid, clock, feedback);
    EXPECT_GT(controller.ReportHandleOpens(), 0u);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_TRUE(feedback.Calls().empty());
}

TEST_F(StatusQueryTest, DeviceChangeTable) {
    struct Case {
        uint32_t code;
        bool present;
        bool workerRunning;
        bool searched;
        uint32_t queries;
        Calls calls;
        int updatingAfter;  // g_bUpdating starts at 1
        bool titleLogged;
    };
    // The last row masks to its low 16 bits: 0x00018000 becomes 0x8000, DBT_DEVICEARRIVAL, so it
    // must act like the plain arrival with a controller present.
    const Case cases[] = {
        {DBT_DEVNODES_CHANGED, false, false, true, 0, {"disable", "title"}, 1, false},
        {DBT_DEVNODES_CHANGED, true, false, true, 0, {}, 1, false},
        {DBT_DEVICEARRIVAL, false, false, true, 0, {}, 1, false},
        {DBT_DEVICEARRIVAL, true, false, true, 10, Calls(10, "enable"), 0, false},
        {DBT_DEVICEARRIVAL, true, true, true, 0, {}, 1, false},
        {DBT_DEVICEREMOVECOMPLETE, false, false, true, 0, {"disable", "title"}, 1, true},
        {DBT_DEVICEREMOVECOMPLETE, false, true, true, 0, {"disable", "title"}, 1, true},
        {DBT_DEVICEREMOVECOMPLETE, true, false, true, 0, {}, 1, false},
        {0x8001 /* query remove */, false, false, false, 0, {}, 1, false},
        {0x0018 /* config changed */, true, false, false, 0, {}, 1, false},
        {0x00018000 /* only the low 16 bits count */, true, false, true, 10, Calls(10, "enable"), 0,
         false},
    };
    controller.ScriptTypes({0x2016});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << " present "
                                          << c.present << " worker " << c.workerRunning);
        controller.SetPresent(c.present);
        controller.ResetCounts();
        feedback.Clear();
        g_DebugLines.clear();
        // The query does nothing while this is 1, so the ten queries of the arrival rows also show
        // that the handler clears the flag before it calls the query.
        g_bUpdating.store(1);
        DeviceChangeContext context{
            hid,
            feedback,
            [&] { return c.workerRunning; },
            [&] { QueryDeviceStatus(hid, clock, feedback); },
            [] { return std::u16string(u"Tevoro Update v2.16"); },
        };
        // The result is true for the ignored codes too.
        EXPECT_TRUE(OnDeviceChange(context, c.code));
        EXPECT_EQ(controller.Enumerations() > 0, c.searched);
        EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), c.queries);
        EXPECT_EQ(feedback.Calls(), c.calls);
        EXPECT_EQ(g_bUpdating.load(), c.updatingAfter);
        bool logged = false;
        for (const std::string& line : g_DebugLines) {
            logged = logged || line == "Tevoro Update v2.16\n";
        }
        EXPECT_EQ(logged, c.titleLogged);
    }
}

}  // namespace
}  // namespace tevoro
