// The dialog core on a scripted controller: the status query, the device-change table and the
// order in which device events are handled.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeController.h"
#include "RecordingView.h"
#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "device/CHid.h"
#include "dialog/UpdateDialogCore.h"
#include "texts/Texts.h"
#include "update/TempDir.h"
#include "update/TestImage.h"

namespace tevoro {
namespace {

using test::FakeController;
using test::RecordingView;
using Calls = std::vector<std::string>;

// Ten enables from the ten type queries, then the button takes the focus.
Calls TenEnablesThenFocus() {
    Calls calls = Calls(10, "enable");
    calls.push_back("focus");
    return calls;
}

std::vector<std::string> g_DebugLines;
void CaptureDebug(std::string_view line) {
    g_DebugLines.emplace_back(line);
}

class EnglishUi final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

class DialogCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_DebugLines.clear();
        SetDebugOutputHook(CaptureDebug);
        controller.ScriptTypes({0x2015});
    }
    void TearDown() override {
        controller.Release();
        if (core) {
            core->Updater().ClearUpdatingFlag();
        }
        core.reset();
        SetDebugOutputHook(nullptr);
    }
    UpdateDialogCore& Make() {
        core = std::make_unique<UpdateDialogCore>(
            UpdateDialogCore::Services{controller, nullptr, clock, language}, view);
        view.core = core.get();
        core->Updater().SetLogPath(dir / "1.txt");
        core->Init();
        return *core;
    }
    std::filesystem::path GoodImage() {
        const std::filesystem::path path = dir / "good.dat";
        testing::WriteFile(path, testing::PseudoRandomImage(100, 0x2015, 28 + 100 + 28));
        return path;
    }
    // Lets the worker of a start run to its end and the UI thread take the end in.
    void RunToEnd() {
        ASSERT_TRUE(view.PumpUntil([&] { return !core->Updater().IsWorkerRunning(); }));
        core->Updater().WaitForWorker();
        view.Pump();
    }
    // A run that fails in its device-information query (this controller answers only the type):
    // the run-in-progress flag stays set, as after any failed run.
    void FailARun() {
        view.pickAnswer = GoodImage();
        core->OnUpdateButton();
        RunToEnd();
        ASSERT_EQ(core->Updater().LastOutcome(), UpdateOutcome::DeviceInfoFailed);
        ASSERT_TRUE(core->Updater().IsUpdatingFlagSet());
    }
    // Starts a run whose worker then hangs in its device-information read.
    void StartHangingRun() {
        controller.HangOtherReads(true);
        view.pickAnswer = GoodImage();
        core->OnUpdateButton();
        // The worker disables the button through the UI thread, then hangs without waking it.
        ASSERT_TRUE(view.PumpUntil([&] { return !view.buttonEnabled; }));
        ASSERT_TRUE(controller.WaitUntilHanging());
        ASSERT_TRUE(core->Updater().IsWorkerRunning());
    }
    size_t Enables(size_t from) const {
        size_t n = 0;
        for (const std::string& call : view.CallsSince(from)) {
            n += call == "enable" ? 1 : 0;
        }
        return n;
    }

    testing::TempDir dir;
    FakeController controller;
    VirtualClock clock;
    EnglishUi language;
    RecordingView view;
    std::unique_ptr<UpdateDialogCore> core;
};

TEST_F(DialogCoreTest, AnswersDecideTheButton) {
    struct Case {
        const char* name;
        std::vector<std::optional<uint16_t>> script;
        Calls calls;
    };
    const std::optional<uint16_t> none;
    const Case cases[] = {
        {"0x2015 always", {0x2015}, Calls(10, "enable")},
        {"0x2016 always", {0x2016}, Calls(10, "enable")},
        {"0x2017 always", {0x2017}, Calls(10, "enable")},
        // Another product answers: it must not be flashed.
        {"0x2014 always", {0x2014}, {"disable"}},
        {"0x2018 always", {0x2018}, {"disable"}},
        {"0x2018 once, then silent", {0x2018, none}, {"disable"}},
        // Never answered: the button keeps its state.
        {"silent", {none}, {}},
        {"accepted only on the tenth",
         {0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, 0x2018, none, 0x2016},
         {"enable"}},
        {"accepted first, then silent", {0x2015, none}, {"enable"}},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.ResetCounts();
        controller.ScriptTypes(c.script);
        const size_t mark = view.calls.size();
        core->QueryDeviceStatus();
        EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
        EXPECT_EQ(view.CallsSince(mark), c.calls);
    }
}

TEST_F(DialogCoreTest, TypeIsReadLowByteFirst) {
    Make();
    controller.ScriptRawTypeBytes(0x15, 0x20);
    size_t mark = view.calls.size();
    core->QueryDeviceStatus();
    EXPECT_EQ(view.CallsSince(mark), Calls(10, "enable"));

    controller.ScriptRawTypeBytes(0x20, 0x15);
    mark = view.calls.size();
    core->QueryDeviceStatus();
    EXPECT_EQ(view.CallsSince(mark), Calls{"disable"});
}

TEST_F(DialogCoreTest, QuerySkippedWhileUpdatingOrWithoutHandles) {
    Make();
    FailARun();
    controller.ResetCounts();
    size_t mark = view.calls.size();
    core->QueryDeviceStatus();
    EXPECT_EQ(controller.ReportHandleOpens(), 0u);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_TRUE(view.CallsSince(mark).empty());

    core->Updater().ClearUpdatingFlag();
    controller.FailReportHandles(true);
    mark = view.calls.size();
    core->QueryDeviceStatus();
    EXPECT_GT(controller.ReportHandleOpens(), 0u);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_TRUE(view.CallsSince(mark).empty());
}

// Another program holds the controller: nothing is sent to it, the button stays off and our line
// says why; the next device change asks again, and the line goes once the controller is free.
TEST_F(DialogCoreTest, AControllerHeldElsewhereIsNotAskedAndTriedAgainOnTheNextChange) {
    controller.SetHeldElsewhere(true);
    Make();
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_EQ(controller.ReportHandleOpens(), 0u);
    EXPECT_FALSE(view.buttonEnabled);
    EXPECT_EQ(view.notice, u"Another program is using the controller.");

    // Still held at the next change: asked again, refused again, nothing sent.
    core->OnDeviceChange(DeviceChange::NodesChanged);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_FALSE(view.notice.empty());

    controller.SetHeldElsewhere(false);
    core->OnDeviceChange(DeviceChange::NodesChanged);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
    EXPECT_TRUE(view.notice.empty());
    EXPECT_TRUE(view.buttonEnabled);

    // The controller gone takes the line with it.
    controller.SetHeldElsewhere(true);
    core->QueryDeviceStatus();
    ASSERT_FALSE(view.notice.empty());
    controller.SetPresent(false);
    core->OnDeviceChange(DeviceChange::RemoveComplete);
    EXPECT_TRUE(view.notice.empty());
}

TEST_F(DialogCoreTest, DeviceChangeTable) {
    struct Case {
        DeviceChange change;
        bool present;
        uint32_t queries;
        Calls calls;
        bool updatingAfter;  // a failed run has left the flag set before each case
        bool titleLogged;
    };
    const Case cases[] = {
        {DeviceChange::NodesChanged, false, 0, {"disable", "title"}, true, false},
        {DeviceChange::NodesChanged, true, 0, {}, true, false},
        {DeviceChange::Arrival, false, 0, {}, true, false},
        {DeviceChange::Arrival, true, 10, TenEnablesThenFocus(), false, false},
        {DeviceChange::RemoveComplete, false, 0, {"disable", "title"}, true, true},
        {DeviceChange::RemoveComplete, true, 0, {}, true, false},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "change " << static_cast<int>(c.change) << " present " << c.present);
        controller.SetPresent(true);
        controller.ScriptTypes({0x2016});
        core->Updater().ClearUpdatingFlag();
        FailARun();
        controller.SetPresent(c.present);
        controller.ResetCounts();
        g_DebugLines.clear();
        const size_t mark = view.calls.size();

        core->OnDeviceChange(c.change);
        EXPECT_EQ(controller.Enumerations(), 1u);  // every change searches once
        EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), c.queries);
        EXPECT_EQ(view.CallsSince(mark), c.calls);
        EXPECT_EQ(core->Updater().IsUpdatingFlagSet(), c.updatingAfter);
        bool logged = false;
        for (const std::string& line : g_DebugLines) {
            logged = logged || line == "Tevoro Update v2.16\n";
        }
        EXPECT_EQ(logged, c.titleLogged);
    }
}

// Each start says where its log is on the diagnostic output (DebugView on Windows).
TEST_F(DialogCoreTest, AStartSaysWhereTheLogIs) {
    Make();
    g_DebugLines.clear();
    FailARun();
    EXPECT_NE(std::find(g_DebugLines.begin(), g_DebugLines.end(),
                        "Update log: " + (dir / "1.txt").string() + "\n"),
              g_DebugLines.end());
}

TEST_F(DialogCoreTest, WhileAWorkerRunsAnArrivalOnlySearchesAndARemovalActsAtOnce) {
    Make();
    StartHangingRun();
    EXPECT_TRUE(core->Updater().IsUpdatingFlagSet());
    controller.ResetCounts();

    core->OnDeviceChange(DeviceChange::Arrival);
    EXPECT_EQ(controller.Enumerations(), 1u);
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 0u);
    EXPECT_TRUE(core->Updater().IsUpdatingFlagSet());

    // The controller goes: button off and title back at once, the worker left to fail.
    controller.SetPresent(false);
    size_t mark = view.calls.size();
    core->OnDeviceChange(DeviceChange::RemoveComplete);
    EXPECT_EQ(view.CallsSince(mark), (Calls{"disable", "title"}));
    EXPECT_TRUE(core->Updater().IsWorkerRunning());

    // The arrival seen during the run counts once the worker has ended: the controller is gone
    // by then, so it finds nothing and leaves the failed run's flag.
    controller.Release();
    RunToEnd();
    EXPECT_TRUE(core->Updater().IsUpdatingFlagSet());
}

TEST_F(DialogCoreTest, DeviceEventsAreQueuedAndHandledInOrderOnTheUiThread) {
    Make();
    FailARun();
    controller.ResetCounts();
    std::thread source([&] {
        core->OnDeviceEvent(DeviceChange::Arrival);
        core->OnDeviceEvent(DeviceChange::NodesChanged);
    });
    source.join();
    // From the UI thread too: queued behind the others, not run at once.
    core->OnDeviceEvent(DeviceChange::RemoveComplete);
    EXPECT_EQ(controller.Enumerations(), 0u);
    EXPECT_TRUE(core->Updater().IsUpdatingFlagSet());

    const size_t mark = view.calls.size();
    view.Pump();
    EXPECT_EQ(controller.Enumerations(), 3u);
    EXPECT_FALSE(core->Updater().IsUpdatingFlagSet());
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
    EXPECT_EQ(view.CallsSince(mark), TenEnablesThenFocus());
    for (const std::thread::id id : controller.EnumeratingThreads()) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

// The transfer sets the bar once per chunk; a position the bar already shows from the worker's
// last call is in effect, so the worker does not wait for the UI thread again.
TEST_F(DialogCoreTest, AProgressPositionAlreadyShownDoesNotWaitForTheUiThread) {
    Make();
    const size_t mark = view.calls.size();
    std::atomic<int> step{0};
    std::thread worker([&] {
        core->SetUpdateProgress(0);  // the bar shows 0 since Init, but not from the worker
        core->SetUpdateProgress(5);
        step = 1;
        core->SetUpdateProgress(5);
        core->SetUpdateProgress(5);
        step = 2;
        core->SetUpdateProgress(138);  // full
        core->SetUpdateProgress(100);
        step = 3;
    });
    ASSERT_TRUE(view.PumpUntil([&] { return step.load() >= 1; }));
    // Not pumped meanwhile: the repeated positions return by themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (step.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(step.load(), 2);
    ASSERT_TRUE(view.PumpUntil([&] { return step.load() == 3; }));
    worker.join();
    EXPECT_EQ(view.CallsSince(mark), (Calls{"progress:0", "progress:5", "progress:100"}));
}

TEST_F(DialogCoreTest, ArrivalsAlreadyWaitingAreAnsweredByOneStatusQuery) {
    Make();
    FailARun();
    controller.ResetCounts();
    // One USB device with three HID interfaces: three arrivals queued before the UI thread runs.
    for (int i = 0; i < 3; ++i) {
        core->OnDeviceEvent(DeviceChange::Arrival);
        core->OnDeviceEvent(DeviceChange::NodesChanged);
    }
    view.Pump();
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
    EXPECT_FALSE(core->Updater().IsUpdatingFlagSet());
    EXPECT_TRUE(view.buttonEnabled);

    // An arrival that comes after that handling is a new one and is answered again.
    controller.ResetCounts();
    core->OnDeviceEvent(DeviceChange::Arrival);
    view.Pump();
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
}

}  // namespace
}  // namespace tevoro
