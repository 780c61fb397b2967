// The dialog core on the simulated controller and a virtual clock: start-up, a whole update from
// the button to the controller coming back, the boxes of failed runs, and closing or being told to
// quit while an update runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "RecordingView.h"
#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "device/HidTrace.h"
#include "dialog/UpdateDialogCore.h"
#include "sim/Replay.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "texts/Texts.h"
#include "update/LogPlacement.h"
#include "update/Outcome.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using test::RecordingView;
using Calls = std::vector<std::string>;

void DropDebugLine(std::string_view) {}

// The getter reads id anew on each call, and the atomic lets another thread read it while the test
// writes. A test sets id before Make(), because Init() sets the start-up texts.
class SwitchableLanguage final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return id.load(); }
    std::atomic<uint16_t> id{0x0409};
};

constexpr std::u16string_view kFailedEnglish = u"Firmware update failure";
constexpr std::u16string_view kFailedBootEnglish =
    u"Firmware update failure, please handle work in BOOT mode";
// Searched for in the log to tell a run that was stopped from one that ended by itself. It is in
// Chinese although the tests that look for it run with the English language id.
constexpr std::u16string_view kStopLine = u"用户停止升级";

// The update log as text (UTF-16LE behind its byte-order mark).
std::u16string ReadLog(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty second argument is the end-of-stream iterator. A file that cannot be opened gives
    // no bytes and so an empty text, in which no line is found.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::u16string text;
    // Starting at 2 steps over the byte-order mark, and i + 1 keeps the pair inside the buffer, so
    // an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first: 0x28 0x75 gives 0x7528, the first character of kStopLine. The
        // casts to uint8_t matter because char may be signed, and a byte from 0x80 up would
        // otherwise set the high bits as well.
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                             (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
    return text;
}

// A test calls Make() for a started core on fresh objects, sets the view's answers and callbacks,
// then triggers the core from the test thread, which plays the UI thread. The update runs on a
// worker that waits for that thread at its feedback calls, so a test decides what happens during a
// run.
class DialogRunTest : public ::testing::Test {
protected:
    static constexpr uint32_t kTotal = 3 * 4096;

    void SetUp() override { SetDebugOutputHook(DropDebugLine); }
    void TearDown() override {
        // The core goes while the hook is still installed, so that debug lines from its
        // destruction are dropped too.
        Reset();
        SetDebugOutputHook(nullptr);
    }
    void Reset() {
        if (core) {
            core->Updater().ClearUpdatingFlag();
        }
        // The core was given references to the controller's backend and events and to the view, so
        // it has to be gone before they are replaced.
        core.reset();
        controller.reset();
        view = std::make_unique<RecordingView>();
    }
    // Because Reset() replaces the view, answers and callbacks set before this call are lost;
    // tests set them on view afterwards. The clock and the language are kept, so virtual time runs
    // on from one case to the next.
    UpdateDialogCore& Make(sim::Scenario scenario = sim::DefaultScenario(), bool plugged = true,
                           bool simulated = false) {
        Reset();
        controller = std::make_unique<sim::SimController>(std::move(scenario), clock);
        if (!plugged) {
            controller->Unplug();
        }
        core = std::make_unique<UpdateDialogCore>(
            UpdateDialogCore::Services{controller->Backend(), &controller->Events(), clock,
                                       language, nullptr, simulated},
            *view);
        // Init() already calls the view, so the back pointer and the log path are set first.
        view->core = core.get();
        core->Updater().SetLogPath(dir / "1.txt");
        core->Init();
        return *core;
    }
    // Replaces any earlier firmware.dat and keeps the bytes in image for comparison with the
    // flash. A length below 28 + kTotal ends the file before its data does: 28 + 4096 holds only
    // 4096 of the 12288 data bytes.
    std::filesystem::path Image(uint32_t pid = 0x2015, size_t length = 28 + kTotal + 28) {
        image = testing::PseudoRandomImage(kTotal, pid, length);
        const std::filesystem::path path = dir / "firmware.dat";
        testing::WriteFile(path, image);
        return path;
    }
    // Lets the worker run to its end and the UI thread take the end in.
    void RunToEnd() {
        // Waiting must pump: the worker needs the UI thread for its feedback, and WaitForWorker()
        // alone would leave each waiting for the other. With no worker running the condition holds
        // at once. The last Pump() handles what the worker's end left queued.
        ASSERT_TRUE(view->PumpUntil([&] { return !core->Updater().IsWorkerRunning(); }));
        core->Updater().WaitForWorker();
        view->Pump();
    }
    // Starts a run; its worker then waits for the UI thread at its first feedback call.
    void Start(uint32_t pid = 0x2015) {
        view->pickAnswer = Image(pid);
        core->OnUpdateButton();
        ASSERT_TRUE(core->Updater().IsWorkerRunning());
    }
    // The restarted controller goes and comes back.
    void RestartedControllerReturns() {
        controller->DeliverDueEvents();
        // The removal was due at once and is delivered above; the arrival becomes due only
        // restartDelay later, so it takes the advance and a second delivery. Callers then pump the
        // view so that the core takes the events in.
        clock.Advance(controller->GetScenario().restartDelay);
        controller->DeliverDueEvents();
    }
    // The line under a failure box's text: the log is in the test's folder, not beside the test
    // program.
    std::u16string LogLine() const {
        return (language.IsSimplifiedChinese() ? u"\r\n\r\n升级日志 1.txt 位于："
                                               : u"\r\n\r\nThe update log 1.txt is in ") +
               dir.Path().u16string();
    }
    std::vector<std::u16string> BoxTexts() const {
        std::vector<std::u16string> texts;
        for (const RecordingView::Box& box : view->boxes) {
            texts.push_back(box.text);
        }
        return texts;
    }

    // Members are destroyed from the last to the first: core before view and controller, which it
    // refers to, and the folder after everything that may hold a file in it.
    testing::TempDir dir;
    VirtualClock clock;
    SwitchableLanguage language;
    std::vector<uint8_t> image;
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<RecordingView> view = std::make_unique<RecordingView>();
    std::unique_ptr<UpdateDialogCore> core;
};

TEST_F(DialogRunTest, StartUpOrder) {
    struct Case {
        const char* name;
        bool plugged;
        std::optional<uint16_t> type;  // nullopt: the controller never answers
        Calls query;                   // between the progress set-up and the title
    };
    // Each of the ten queries at start-up enables the button when the type is accepted. Another
    // product gives a single disable although it is also asked ten times, and silence leaves the
    // button alone. Without a controller nothing is sent, yet the button is disabled.
    const Case cases[] = {
        {"accepted controller", true, 0x2015, Calls(10, "enable")},
        {"another product", true, 0x2018, {"disable"}},
        {"silent controller", true, std::nullopt, {}},
        {"no controller", false, 0x2015, {"disable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.typeAnswers = {{c.type, std::nullopt}};
        Make(scenario, c.plugged);
        Calls expected{"instruction", "successText", "success:0", "range:0-100", "progress:0"};
        expected.insert(expected.end(), c.query.begin(), c.query.end());
        expected.insert(expected.end(), {"title", "focus"});
        EXPECT_EQ(view->calls, expected);
        EXPECT_EQ(view->title, u"Tevoro Update v2.16");
        EXPECT_EQ(view->instruction, INSTRUCTION_TEXT_ENGLISH);
        EXPECT_EQ(view->successText, u"Updated successful!");
        EXPECT_EQ(controller->CommandCount(CMD_GAMEPAD_TYPE), c.plugged ? 10u : 0u);
    }

    // Registered for events even without a controller: its arrival enables the button.
    view->pickAnswer.reset();
    // The core is still that of the last case, the one without a controller, so that case has to
    // stay last in the table. The mark leaves the start-up calls out of the comparison.
    const size_t mark = view->calls.size();
    controller->Plug();
    view->Pump();
    Calls expectedOnArrival = Calls(10, "enable");
    expectedOnArrival.push_back("focus");
    EXPECT_EQ(view->CallsSince(mark), expectedOnArrival);
}

TEST_F(DialogRunTest, TextsFollowTheExactLanguage) {
    // Only 0x0804 gives Chinese texts. 0x1004 has the same primary language in its low ten bits
    // (0x004) but another sublanguage, and must get English: comparing the primary language alone
    // would fail this case.
    const struct {
        uint16_t id;
        std::u16string_view instruction;
        std::u16string_view success;
    } cases[] = {
        {0x0804, INSTRUCTION_TEXT_CHINESE, u"更新成功！"},
        {0x0409, INSTRUCTION_TEXT_ENGLISH, u"Updated successful!"},
        {0x1004, INSTRUCTION_TEXT_ENGLISH, u"Updated successful!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        language.id = c.id;
        Make();
        EXPECT_EQ(view->instruction, c.instruction);
        EXPECT_EQ(view->successText, c.success);
        EXPECT_EQ(view->title, u"Tevoro Update v2.16");
    }
}

// The simulator's dialog says so in its title, whenever it is set; the boxes keep text 6.
TEST_F(DialogRunTest, TheSimulatorsTitleSaysItIsASimulation) {
    const struct {
        uint16_t id;
        std::u16string_view title;
    } cases[] = {
        {0x0804, u"Tevoro Update v2.16（模拟手柄）"},
        {0x0409, u"Tevoro Update v2.16 (simulated controller)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        language.id = c.id;
        Make(sim::DefaultScenario(), true, true);
        EXPECT_EQ(view->title, c.title);
        // Emptied so that the check below can pass only if the removal sets the title again.
        view->title.clear();
        controller->Unplug();
        view->Pump();
        EXPECT_EQ(view->title, c.title);
        view->pickAnswer = dir / "missing.dat";
        core->OnUpdateButton();
        ASSERT_EQ(view->boxes.size(), 1u);
        EXPECT_EQ(view->boxes[0].caption, u"Tevoro Update v2.16");
    }
}

TEST_F(DialogRunTest, TheButtonOffersDatFilesFromTheWorkingDirectoryAndHidesSuccess) {
    const struct {
        uint16_t id;
        std::u16string filter;
    } cases[] = {{0x0409, u"File type(*.dat)"}, {0x0804, u"文件类型中显示的内容(*.dat)"}};
    for (const auto& c : cases) {
        language.id = c.id;
        Make();
        view->successShown = true;
        const size_t mark = view->calls.size();
        // The fresh view has no pickAnswer, which is the cancel. A run that starts would go on
        // with "disable" and "progress:0", so their absence shows that nothing began.
        core->OnUpdateButton();  // cancelled
        EXPECT_EQ(view->CallsSince(mark), (Calls{"success:0", "pick"}));
        EXPECT_EQ(view->lastRequest.filterDescription, c.filter);
        EXPECT_EQ(view->lastRequest.pattern, u"*.dat");
        EXPECT_EQ(view->lastRequest.startDirectory, std::filesystem::current_path());
        EXPECT_FALSE(core->Updater().IsWorkerRunning());
        EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
    }
}

TEST_F(DialogRunTest, AWholeUpdateThroughTheCore) {
    Make();
    ASSERT_TRUE(view->buttonEnabled);
    const uint32_t queriesBefore = controller->CommandCount(CMD_GAMEPAD_TYPE);
    bool boxSeen = false;
    // Runs while the success box is open. The bar is already back at 0, but the success text comes
    // only after the box is closed, in the order that the last three calls confirm below.
    view->onBox = [&](const RecordingView::Box& box) {
        boxSeen = true;
        EXPECT_EQ(box.caption, u"Tevoro Update v2.16");
        EXPECT_EQ(view->progress, 0);
        EXPECT_FALSE(view->successShown);
        EXPECT_TRUE(core->Updater().IsWorkerRunning());  // held by the box
    };
    const size_t mark = view->calls.size();
    Start();
    RunToEnd();

    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_EQ(core->FirmwarePath(), dir / "firmware.dat");
    const Calls calls = view->CallsSince(mark);
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{"success:0", "pick", "disable", "progress:0"}));
    EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
              (Calls{"progress:0", "box:Updated successful!", "success:1"}));
    EXPECT_EQ(BoxTexts(), std::vector<std::u16string>{u"Updated successful!"});
    // The bar climbs without going back until the success resets it.
    const std::vector<int>& positions = view->positions;
    // The positions run 0 (start-up), 0 (start of the run), the climb, 0 (reset on success).
    // Leaving out the first and the last gives a range that must be sorted.
    EXPECT_TRUE(std::is_sorted(positions.begin() + 1, positions.end() - 1));
    EXPECT_GE(positions[positions.size() - 2], 99);
    EXPECT_FALSE(view->buttonEnabled);
    EXPECT_TRUE(view->successShown);
    const std::vector<uint8_t> flash = controller->Flash();
    // The flash starts with the data, so the image's first 28 bytes are skipped; its last 28 are
    // not compared.
    EXPECT_TRUE(std::equal(image.begin() + 28, image.begin() + 28 + kTotal, flash.begin()));
    EXPECT_EQ(controller->CommandCount(CMD_GAMEPAD_TYPE), queriesBefore);

    // The restarted controller comes back once the worker has ended: it is asked again.
    RestartedControllerReturns();
    view->Pump();
    EXPECT_TRUE(view->buttonEnabled);
    EXPECT_EQ(controller->CommandCount(CMD_GAMEPAD_TYPE), queriesBefore + 10);
    EXPECT_FALSE(core->Updater().IsUpdatingFlagSet());
}

// A whole run of the dialog recorded to a trace (reports, listings and the device events: the
// restart's removal and return, which ask the controller again) and played back: the dialog shows
// what it showed, writes the same log, and every recorded report is played.
TEST_F(DialogRunTest, AReplayedRunShowsWhatTheRecordedRunShowed) {
    const std::filesystem::path trace = dir / "run.trace";
    const std::filesystem::path firmware = Image();
    struct Seen {
        Calls calls;
        std::vector<std::u16string> boxes;
        std::u16string log;
    };
    // Start-up, an update from the button, the controller back after its restart.
    auto run = [&](HidBackend& backend, DeviceEventSource& events, Clock& runClock,
                   const std::function<void()>& comeBack, const std::string& logName) {
        // Each run ends by dropping its core, so no core still refers to the view replaced here.
        // Make() is not used because it would connect the core to the simulated controller
        // directly, past the tracing backend.
        view = std::make_unique<RecordingView>();
        core = std::make_unique<UpdateDialogCore>(
            UpdateDialogCore::Services{backend, &events, runClock, language, nullptr, false},
            *view);
        view->core = core.get();
        core->Updater().SetLogPath(dir / logName);
        core->Init();
        view->pickAnswer = firmware;
        core->OnUpdateButton();
        RunToEnd();
        comeBack();
        view->Pump();
        Seen seen{view->calls, BoxTexts(), ReadLog(dir / logName)};
        core.reset();
        return seen;
    };

    controller = std::make_unique<sim::SimController>(sim::DefaultScenario(), clock);
    std::string error;
    std::unique_ptr<TracingHidBackend> traced =
        MakeTracingBackend(controller->Backend(), trace, clock, &error);
    ASSERT_NE(traced, nullptr) << error;
    std::unique_ptr<DeviceEventSource> tracedEvents = traced->TraceEvents(controller->Events());
    const Seen recorded = run(
        *traced, *tracedEvents, clock, [&] { RestartedControllerReturns(); }, "recorded.txt");
    // The events came from traced, so they go first. Both are gone before LoadTrace() reads the
    // file they were recording to.
    tracedEvents.reset();
    traced.reset();
    ASSERT_EQ(recorded.boxes, std::vector<std::u16string>{u"Updated successful!"});
    // Ten at start-up and ten after the restart. It guards the comparison: a recording that lacked
    // the return could match its replay and prove little.
    ASSERT_EQ(std::count(recorded.calls.begin(), recorded.calls.end(), "enable"), 20)
        << "asked again after the restart";

    VirtualClock replayClock;
    sim::ReplayController replay(sim::LoadTrace(trace), replayClock);
    const Seen replayed = run(
        replay.Backend(), replay.Events(), replayClock,
        [&] {
            replay.DeliverDueEvents();
            replayClock.Advance(controller->GetScenario().restartDelay);
            replay.DeliverDueEvents();
        },
        "replayed.txt");
    EXPECT_EQ(replayed.calls, recorded.calls);
    EXPECT_EQ(replayed.boxes, recorded.boxes);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not both logs.
    EXPECT_TRUE(replayed.log == recorded.log) << "the logs differ";
    EXPECT_EQ(replay.Divergence(), "");
    EXPECT_EQ(replay.FirstUnplayedReport(), 0u);
}

TEST_F(DialogRunTest, TheControllerBackDuringTheSuccessBoxIsAskedOnceTheWorkerHasEnded) {
    Make();
    const uint32_t queriesBefore = controller->CommandCount(CMD_GAMEPAD_TYPE);
    view->onBox = [&](const RecordingView::Box&) {
        // The user reads the box while the controller restarts and comes back.
        RestartedControllerReturns();
        // Pumping inside the box hands the core the removal and the arrival while the worker is
        // still held by the box. The core must put the queries off, so the count stays unchanged
        // and the button stays disabled.
        view->Pump();
        EXPECT_TRUE(controller->IsPlugged());
        EXPECT_FALSE(view->buttonEnabled);
        EXPECT_EQ(controller->CommandCount(CMD_GAMEPAD_TYPE), queriesBefore);  // worker still runs
    };
    Start();
    RunToEnd();
    EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_TRUE(view->buttonEnabled);
    // Exactly one round of ten: the arrival put off during the box is neither lost nor handled
    // twice.
    EXPECT_EQ(controller->CommandCount(CMD_GAMEPAD_TYPE), queriesBefore + 10);
    EXPECT_TRUE(view->successShown);
}

TEST_F(DialogRunTest, EveryFailedRunShowsOneBoxAndResetsTheBar) {
    using sim::Fault;
    using sim::FaultKind;
    using sim::FaultTarget;
    // The faults are injected and the image is offered; the rest is what must come of it. The
    // button stays disabled when a command, write or flash check has failed on the controller, and
    // is usable again when the image itself was turned down.
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        uint32_t pid;
        size_t length;
        UpdateOutcome outcome;
        std::u16string_view text;
        bool buttonAfter;
    };
    Fault chunk{FaultKind::Refusal, FaultTarget::Chunk};
    chunk.index = 150;  // past half of the transfer
    Fault block{FaultKind::BadFlash, FaultTarget::CheckBlock};
    block.index = 2;
    Fault info{FaultKind::Refusal, FaultTarget::Command};
    info.command = CMD_DEVICE_INFO;
    const size_t full = 28 + kTotal + 28;
    const Case cases[] = {
        {"write fails",
         {chunk},
         0x2015,
         full,
         UpdateOutcome::WriteFailed,
         kFailedBootEnglish,
         false},
        {"flash check fails",
         {block},
         0x2015,
         full,
         UpdateOutcome::BodyCheckFailed,
         kFailedBootEnglish,
         false},
        {"device information refused",
         {info},
         0x2015,
         full,
         UpdateOutcome::DeviceInfoFailed,
         kFailedEnglish,
         false},
        {"image for another type",
         {},
         0x2016,
         full,
         UpdateOutcome::TypeMismatch,
         kFailedEnglish,
         true},
        {"image shorter than its data",
         {},
         0x2015,
         28 + 4096,
         UpdateOutcome::ImageRefused,
         kFailedEnglish,
         true},  // refused before anything was touched: the button is usable again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.faults = c.faults;
        Make(scenario);
        view->pickAnswer = Image(c.pid, c.length);
        core->OnUpdateButton();
        RunToEnd();
        EXPECT_EQ(core->Updater().LastOutcome(), c.outcome);
        ASSERT_EQ(view->boxes.size(), 1u);
        EXPECT_EQ(view->boxes[0].caption, u"Tevoro Update v2.16");
        EXPECT_EQ(view->boxes[0].text, std::u16string(c.text) + LogLine());
        EXPECT_EQ(view->progress, 0);
        EXPECT_EQ(view->buttonEnabled, c.buttonAfter);
        EXPECT_FALSE(view->successShown);
        EXPECT_FALSE(view->closed.has_value());
        // A bar that never moved would also be at 0. Here the fault comes late enough that it must
        // have moved, which makes the check for 0 above a check of the reset.
        if (c.outcome == UpdateOutcome::WriteFailed) {
            EXPECT_GT(*std::max_element(view->positions.begin(), view->positions.end()), 0);
        }
    }
}

TEST_F(DialogRunTest, FailureBoxesSpeakTheUiLanguage) {
    language.id = 0x0804;
    sim::Fault chunk{sim::FaultKind::Refusal, sim::FaultTarget::Chunk};
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.faults = {chunk};
    Make(scenario);
    Start();
    RunToEnd();
    EXPECT_EQ(BoxTexts(),
              std::vector<std::u16string>{u"固件更新失败,请将手柄工作在 BOOT 模式" + LogLine()});
}

// Where the user was told to look, the box says nothing more; elsewhere it names the folder
// (above).
TEST_F(DialogRunTest, AFailureBoxSaysNothingOfALogBesideTheExecutable) {
    Make();
    const std::filesystem::path beside = LogPathBesideExecutable();
    ASSERT_FALSE(beside.empty());
    core->Updater().SetLogPath(beside);
    view->pickAnswer = dir / "missing.dat";
    core->OnUpdateButton();
    core.reset();  // lets go of the log
    std::error_code ignored;
    std::filesystem::remove(beside, ignored);
    EXPECT_EQ(BoxTexts(), std::vector<std::u16string>{std::u16string(kFailedEnglish)});
}

TEST_F(DialogRunTest, AnImageThatCannotBeUsedAtTheStartShowsOneBox) {
    Make();
    // Missing: nothing on the controller was touched.
    view->pickAnswer = dir / "missing.dat";
    core->OnUpdateButton();
    EXPECT_FALSE(core->Updater().IsWorkerRunning());
    EXPECT_EQ(BoxTexts(), std::vector<std::u16string>{std::u16string(kFailedEnglish) + LogLine()});
    EXPECT_EQ(view->progress, 0);

    // Too short for its header: the start's own box, no second one.
    view->boxes.clear();
    view->pickAnswer = dir / "short.dat";
    // 27 bytes is one short of the 28 in front of the data.
    testing::WriteFile(*view->pickAnswer, std::vector<uint8_t>(27, 0x15));
    core->OnUpdateButton();
    EXPECT_FALSE(core->Updater().IsWorkerRunning());
    // This text is Chinese although the language is English, and it has no log line after it.
    EXPECT_EQ(BoxTexts(), std::vector<std::u16string>{u"文件不匹配"});
    EXPECT_EQ(view->boxes[0].caption, u"Tevoro Update v2.16");
}

TEST_F(DialogRunTest, ClosingWhenIdleEndsAtOnce) {
    Make();
    core->RequestClose(DialogResult::Accepted);
    EXPECT_TRUE(view->questions.empty());
    EXPECT_EQ(view->closed, DialogResult::Accepted);
}

TEST_F(DialogRunTest, ClosingDuringAnUpdateAsksAndNoGoesOn) {
    Make();
    Start();
    view->onQuestion = [] { return StopAnswer::No; };
    core->RequestClose(DialogResult::Rejected);
    ASSERT_EQ(view->questions.size(), 1u);
    EXPECT_EQ(view->questions[0].caption, u"Tevoro Update v2.16");
    EXPECT_EQ(view->questions[0].text, u"The new firmware is updating,and it is turned off");
    EXPECT_FALSE(view->closed.has_value());
    RunToEnd();
    EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_FALSE(view->closed.has_value());
}

TEST_F(DialogRunTest, ClosingDuringAnUpdateYesStopsItAndClosesOnceTheWorkerHasEnded) {
    Make();
    Start();
    view->onQuestion = [] { return StopAnswer::Yes; };
    core->RequestClose(DialogResult::Rejected);
    // The UI thread does not wait for the worker: the dialog closes when it ends.
    EXPECT_FALSE(view->closed.has_value());
    // Yes only asks the worker to stop. The core remembers that it is to close, and this state
    // also keeps a repeated request from asking again.
    EXPECT_TRUE(core->IsClosingAfterWorker());
    core->RequestClose(DialogResult::Rejected);  // a second close while waiting asks nothing
    EXPECT_EQ(view->questions.size(), 1u);
    // Pumping lets the waiting worker go on to notice the stop, and then delivers its end, which
    // closes the dialog with the result of the request.
    RunToEnd();
    EXPECT_EQ(view->closed, DialogResult::Rejected);
    EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Stopped);
    EXPECT_TRUE(view->boxes.empty());
    EXPECT_NE(ReadLog(dir / "1.txt").find(kStopLine), std::u16string::npos);
}

TEST_F(DialogRunTest, AQuestionLeftOpenClosesItselfWhenTheUpdateEnds) {
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        UpdateOutcome outcome;
        std::u16string box;
    };
    const Case cases[] = {
        {"success", {}, UpdateOutcome::Success, u"Updated successful!"},
        {"write fails",
         {sim::Fault{sim::FaultKind::Refusal, sim::FaultTarget::Chunk}},
         UpdateOutcome::WriteFailed,
         std::u16string(kFailedBootEnglish) + LogLine()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.faults = c.faults;
        Make(scenario);
        Start();
        // Starts as true so that the test fails if no box is ever shown.
        bool questionOpenAtBox = true;
        // Records whether the question was still up when the box appeared; the core has to dismiss
        // it first, so that the box does not open on top of it.
        view->onBox = [&](const RecordingView::Box&) {
            questionOpenAtBox = view->questionOpen && !view->questionDismissed;
        };
        // The user leaves the question open; the update goes on meanwhile.
        view->onQuestion = [&] {
            // A nested pump, as a modal question runs it: it takes the update to the point where
            // the core dismisses the question, all before RequestClose() returns.
            EXPECT_TRUE(view->PumpUntil([&] { return view->questionDismissed; }));
            return StopAnswer::Yes;  // too late: the question is gone
        };
        core->RequestClose(DialogResult::Rejected);
        RunToEnd();
        EXPECT_FALSE(core->IsStopQuestionOpen());
        EXPECT_EQ(core->Updater().LastOutcome(), c.outcome);
        EXPECT_EQ(BoxTexts(), std::vector<std::u16string>{c.box});
        EXPECT_FALSE(questionOpenAtBox);
        EXPECT_FALSE(view->closed.has_value());
        // The late Yes must change nothing: no close is pending, and the log below has no line
        // about a stop.
        EXPECT_FALSE(core->IsClosingAfterWorker());
        EXPECT_EQ(ReadLog(dir / "1.txt").find(kStopLine), std::u16string::npos);
    }
}

TEST_F(DialogRunTest, StopAndQuitStopsTheUpdateWithoutAsking) {
    struct Case {
        const char* name;
        bool running;
        bool questionOpen;
    };
    const Case cases[] = {
        {"idle", false, false},
        {"during an update", true, false},
        {"while the close question is open", true, true},
        {"while the success box holds the worker", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        if (c.running) {
            Start();
        }
        if (c.questionOpen) {
            // StopAndQuit() arrives from inside the question, as it would with the dialog on
            // screen. The question is dismissed, and the No that it still returns must not let the
            // update run on.
            view->onQuestion = [&] {
                core->StopAndQuit();
                EXPECT_TRUE(view->questionDismissed);
                return StopAnswer::No;
            };
            core->RequestClose(DialogResult::Accepted);
            EXPECT_EQ(view->questions.size(), 1u);
        } else if (c.name == std::string_view("while the success box holds the worker")) {
            view->onBox = [&](const RecordingView::Box&) {
                core->StopAndQuit();
                EXPECT_TRUE(view->boxDismissed);
            };
            RunToEnd();
            // The update was complete before the quit came, so the outcome stays Success while the
            // dialog still closes as Rejected.
            EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Success);
            EXPECT_EQ(view->closed, DialogResult::Rejected);
            // The checks below expect a stopped run and no box, which this case does not give.
            continue;
        } else {
            core->StopAndQuit();
            EXPECT_TRUE(view->questions.empty());
        }
        if (c.running) {
            EXPECT_FALSE(view->closed.has_value());
            RunToEnd();
            EXPECT_EQ(core->Updater().LastOutcome(), UpdateOutcome::Stopped);
            EXPECT_NE(ReadLog(dir / "1.txt").find(kStopLine), std::u16string::npos);
        }
        // Rejected in each case, even where RequestClose() had asked for Accepted before.
        EXPECT_EQ(view->closed, DialogResult::Rejected);
        EXPECT_TRUE(view->boxes.empty());
    }
}

// A termination signal while the file dialog is open closes it and ends the dialog; a file chosen
// at that moment is not opened, no log is written, and the button starts nothing afterwards.
TEST_F(DialogRunTest, StopAndQuitWithTheFileDialogOpenStartsNothing) {
    Make();
    view->pickAnswer = Image();
    // Runs while the file dialog is open. pickAnswer stays set, so the dialog returns a file
    // although it was dismissed, and the core has to ignore it.
    view->onPick = [&] { core->StopAndQuit(); };
    core->OnUpdateButton();
    EXPECT_TRUE(view->pickDismissed);
    EXPECT_EQ(view->closed, DialogResult::Rejected);
    EXPECT_FALSE(core->Updater().IsWorkerRunning());
    EXPECT_FALSE(core->Updater().ImageIsOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));

    view->onPick = nullptr;
    const size_t picks = std::count(view->calls.begin(), view->calls.end(), "pick");
    core->OnUpdateButton();
    EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "pick"),
              static_cast<std::ptrdiff_t>(picks));
    EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
}

}  // namespace
}  // namespace tevoro
