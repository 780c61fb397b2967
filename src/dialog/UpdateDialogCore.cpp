#include "dialog/UpdateDialogCore.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/Diagnostics.h"
#include "texts/Texts.h"
#include "update/LogPlacement.h"
#include "update/Outcome.h"

namespace tevoro {

UpdateDialogCore::UpdateDialogCore(Services services, DialogView& view)
    : m_Services(services),
      m_View(view),
      m_Hid(services.backend, services.events),
      m_Updater(CUpdater::Services{m_Hid, services.clock, *this, services.language,
                                   [this] { return m_Hid.TargetFound(); }, services.inhibitor}) {
    // Called on the worker as its last act; the UI thread learns of the end in its own turn.
    m_Updater.SetWorkerEndedCallback([this] { RunOnUiThread([this] { OnWorkerEnded(); }, false); });
}

UpdateDialogCore::~UpdateDialogCore() {
    {
        // From here on, calls from other threads return at once and nobody waits for the UI.
        const std::lock_guard lock(m_CallLock);
        m_Closing = true;
        m_Calls.clear();
    }
    m_CallDone.notify_all();
    if (m_Updater.IsWorkerRunning()) {
        m_Updater.RequestStop();
    }
    m_Updater.WaitForWorker();
    m_Hid.SetEventSink(nullptr);
}

std::u16string UpdateDialogCore::Title() const {
    return LoadLocalizedText(TEXT_TITLE, m_Services.language);
}

std::u16string UpdateDialogCore::WindowTitle() const {
    std::u16string title = Title();
    if (m_Services.simulated) {
        title += SimulationTitleSuffix(m_Services.language);
    }
    return title;
}

void UpdateDialogCore::Init() {
    const UiLanguage& language = m_Services.language;
    m_View.SetInstructionText(InstructionText(language));
    m_View.SetSuccessText(SuccessText(language));
    m_View.ShowSuccessText(false);

    m_View.SetProgressRange(0, 100);
    ShowProgress(0);

    // Before the first OpenController, which registers for device events with this sink.
    m_Hid.SetEventSink(this);
    if (m_Hid.OpenController() != 0) {
        QueryDeviceStatus();
    } else {
        EnableUpdateButton(false);
    }

    m_View.SetWindowTitle(WindowTitle());
    // The first tab stop takes the focus, when it can.
    m_View.FocusUpdateButton();
}

// --- The hand-over -------------------------------------------------------------------------------

void UpdateDialogCore::RunOnUiThread(std::function<void()> fn, bool wait) {
    if (wait && m_View.IsUiThread()) {
        fn();
        return;
    }
    bool finished = false;
    std::unique_lock lock(m_CallLock);
    if (m_Closing) {
        return;
    }
    m_Calls.push_back(Call{std::move(fn), wait ? &finished : nullptr});
    // Woken under the lock so the destructor cannot come between the check and the wake-up.
    m_View.WakeUiThread();
    if (wait) {
        m_CallDone.wait(lock, [&] { return finished || m_Closing; });
    }
}

void UpdateDialogCore::RunQueuedCalls() {
    for (;;) {
        Call call;
        {
            const std::lock_guard lock(m_CallLock);
            if (m_Calls.empty() || m_Closing) {
                return;
            }
            call = std::move(m_Calls.front());
            m_Calls.pop_front();
        }
        // May run a modal wait (a box) inside which later calls are run meanwhile.
        call.fn();
        if (call.finished != nullptr) {
            {
                const std::lock_guard lock(m_CallLock);
                if (!m_Closing) {
                    *call.finished = true;
                }
            }
            m_CallDone.notify_all();
        }
    }
}

// --- Feedback ------------------------------------------------------------------------------------

void UpdateDialogCore::SetUpdateProgress(const TransferProgress& progress) {
    SetUpdateProgress(progress.percent);
}

void UpdateDialogCore::OnStopsNoLongerHonoured() {
    m_RunsToItsEnd.store(true);
}

void UpdateDialogCore::EnableUpdateButton(bool enable) {
    RunOnUiThread([this, enable] { m_View.EnableUpdateButton(enable); }, true);
}

void UpdateDialogCore::SetUpdateProgress(uint32_t percent) {
    // The bar keeps its position inside 0..100: above 100 shows full.
    const int position = static_cast<int>(std::min<uint32_t>(percent, 100));
    // Already shown: the worker need not wait for the UI thread to set it again.
    if (m_WorkerPosition.load() == position) {
        return;
    }
    RunOnUiThread(
        [this, position] {
            m_View.SetProgress(position);
            m_WorkerPosition.store(position);
        },
        true);
}

void UpdateDialogCore::ShowProgress(int position) {
    m_View.SetProgress(position);
    m_WorkerPosition.store(-1);
}

void UpdateDialogCore::ShowSuccessText(bool show) {
    RunOnUiThread([this, show] { m_View.ShowSuccessText(show); }, true);
}

void UpdateDialogCore::ShowUpdateMessage(std::u16string_view text) {
    RunOnUiThread([this, message = std::u16string(text)] { ShowBox(message); }, true);
}

void UpdateDialogCore::RestoreWindowTitle() {
    RunOnUiThread([this] { m_View.SetWindowTitle(WindowTitle()); }, true);
}

void UpdateDialogCore::ShowBox(std::u16string_view text) {
    // A box comes only at the end of a run: a close question still open has lost its point and
    // would sit under the box.
    DismissStopQuestion();
    ++m_BoxesOpen;
    m_View.ShowMessageBox(Title(), text);
    --m_BoxesOpen;
}

namespace {

// A path as the user reads it; empty when it cannot be told (not UTF-8 on POSIX).
std::u16string PathText(const std::filesystem::path& path) {
    try {
        return path.u16string();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void UpdateDialogCore::ShowFailureBox(uint32_t n) {
    std::u16string text = LoadLocalizedText(n, m_Services.language);
    if (m_Updater.HasLog()) {
        const std::u16string folderText = PathText(m_Updater.LogPath().parent_path());
        if (!IsBesideExecutable(m_Updater.LogPath()) && !folderText.empty()) {
            text += u"\r\n\r\n" + LogFolderLine(folderText, m_Services.language);
        }
    }
    ShowBox(text);
}

void UpdateDialogCore::SayWhereTheLogIs() {
    if (m_Updater.HasLog()) {
        DebugOutput(u"Update log: " + PathText(m_Updater.LogPath()) + u"\n");
    }
}

// --- Device events and the status query ----------------------------------------------------------

void UpdateDialogCore::OnDeviceEvent(DeviceChange change) {
    if (change == DeviceChange::Arrival) {
        {
            const std::lock_guard lock(m_CallLock);
            ++m_ArrivalsQueued;
        }
        RunOnUiThread([this] { HandleQueuedArrival(); }, false);
        return;
    }
    RunOnUiThread([this, change] { OnDeviceChange(change); }, false);
}

void UpdateDialogCore::HandleQueuedArrival() {
    {
        const std::lock_guard lock(m_CallLock);
        --m_ArrivalsQueued;
        if (m_ArrivalsAnswered > 0) {
            --m_ArrivalsAnswered;
            return;
        }
        // This handling answers every arrival already waiting behind it: the ten type queries run
        // once, not once per interface, and the window is not held for each.
        m_ArrivalsAnswered = m_ArrivalsQueued;
    }
    HandleArrival();
}

void UpdateDialogCore::OnDeviceChange(DeviceChange change) {
    switch (change) {
        case DeviceChange::NodesChanged:
            if (m_Hid.OpenController() == 0) {
                EnableUpdateButton(false);
                RestoreWindowTitle();
                ClearInUseNotice();
            } else {
                RetryIfInUse();
            }
            break;
        case DeviceChange::Arrival:
            HandleArrival();
            break;
        case DeviceChange::RemoveComplete:
            if (m_Hid.OpenController() == 0) {
                EnableUpdateButton(false);
                DebugOutput(Title() + u"\n");
                RestoreWindowTitle();
                ClearInUseNotice();
            } else {
                RetryIfInUse();
            }
            break;
    }
}

void UpdateDialogCore::RetryIfInUse() {
    // The program that held the controller may have let it go; asking costs nothing when it
    // has not (the claim is refused before anything is sent).
    if (m_ControllerInUse && !m_Updater.IsWorkerRunning()) {
        QueryDeviceStatus();
    }
}

void UpdateDialogCore::ClearInUseNotice() {
    if (m_ControllerInUse) {
        m_ControllerInUse = false;
        m_View.ShowNotice({});
    }
}

void UpdateDialogCore::HandleArrival() {
    // Any arrival counts, whatever device it concerns.
    if (m_Hid.OpenController() == 0) {
        return;
    }
    if (m_Updater.IsWorkerRunning()) {
        // Neither the flag nor the connection is touched while a worker runs; the arrival is
        // handled once the worker has ended (the restarted controller comes back while the
        // success box still holds the worker).
        m_ArrivalMissed = true;
        return;
    }
    m_Updater.ClearUpdatingFlag();
    QueryDeviceStatus();
    // A controller plugged in again enables the button: Space and Enter should press it at once.
    m_View.FocusUpdateButton();
}

void UpdateDialogCore::QueryDeviceStatus() {
    if (m_Updater.IsUpdatingFlagSet()) {
        return;
    }
    // Each accepted answer enables the button again.
    const TypeQueryResult result =
        QueryControllerType(m_Hid, m_Services.clock, [this] { EnableUpdateButton(true); });
    if (result.inUseBy) {
        // Nothing was sent: the controller is another program's until it lets go.
        EnableUpdateButton(false);
        m_ControllerInUse = true;
        m_View.ShowSuccessText(false);
        m_View.ShowNotice(ControllerInUseText(m_Services.language));
        return;
    }
    ClearInUseNotice();
    // A controller that answers and names only other types is another product: not to be flashed.
    // One that never answered leaves the button as it was.
    if (result.AnsweredOtherType()) {
        EnableUpdateButton(false);
    }
    // The dialog updates the first controller found; with several attached, the diagnostics say
    // how many the search saw (the others are not opened or asked).
    if (m_Hid.ControllersListed() > 1) {
        DebugOutput(std::to_string(m_Hid.ControllersListed()) +
                    " controllers are attached; this dialog updates the first found, " +
                    m_Hid.DevicePath() + " (" + std::to_string(result.answers) +
                    " answers to the type query)\n");
    }
}

// --- The button ----------------------------------------------------------------------------------

void UpdateDialogCore::OnUpdateButton() {
    if (m_Quitting) {
        return;
    }
    FilePickRequest request;
    request.filterDescription = ImageFilterDescription(m_Services.language);
    request.pattern = std::u16string(IMAGE_FILTER_PATTERN);
    ShowSuccessText(false);
    std::error_code error;
    request.startDirectory = std::filesystem::current_path(error);

    m_FilePickerOpen = true;
    const std::optional<std::filesystem::path> chosen = m_View.PickFile(request);
    m_FilePickerOpen = false;
    // A termination signal while the file dialog was open ends the program: a file chosen
    // meanwhile is not opened and no log is written.
    if (!chosen || m_Quitting) {
        return;
    }
    m_FirmwarePath = *chosen;
    if (m_Services.updateStarting) {
        m_Services.updateStarting();
    }
    // The run's first position reaches the bar whatever it showed before.
    m_WorkerPosition.store(-1);
    m_RunsToItsEnd.store(false);
    // The updater logs each step and shows the box for an image too short for its header.
    const StartResult started = m_Updater.StartUpdate(m_FirmwarePath);
    if (started != StartResult::Busy) {
        SayWhereTheLogIs();
    }
    if (started == StartResult::NotOpened) {
        ShowProgress(0);
        ShowFailureBox(TEXT_UPDATE_FAILED);
    }
}

// --- The end of a run and closing ----------------------------------------------------------------

void UpdateDialogCore::OnWorkerEnded() {
    if (m_Updater.IsWorkerRunning()) {
        return;  // a newer run has started since this end was queued
    }
    DismissStopQuestion();
    if (m_CloseAfterWorker) {
        m_View.CloseDialog(m_CloseResult);
        return;
    }
    if (m_ArrivalMissed) {
        m_ArrivalMissed = false;
        HandleArrival();
    }
    const OutcomeInfo& info = DescribeOutcome(m_Updater.LastOutcome());
    if (info.kind == OutcomeKind::Success || info.kind == OutcomeKind::Stopped) {
        return;
    }
    ShowProgress(0);
    ShowFailureBox(info.flashTouched ? TEXT_UPDATE_FAILED_BOOT : TEXT_UPDATE_FAILED);
}

void UpdateDialogCore::DismissStopQuestion() {
    if (m_StopQuestionOpen) {
        m_StopQuestionOpen = false;
        m_View.DismissStopQuestion();
    }
}

void UpdateDialogCore::RequestClose(DialogResult result) {
    if (m_CloseAfterWorker || m_StopQuestionOpen) {
        return;  // already waiting for the worker, or already asking
    }
    if (!m_Updater.IsWorkerRunning()) {
        m_View.CloseDialog(result);
        return;
    }
    m_StopQuestionOpen = true;
    const StopAnswer answer =
        m_View.AskStopQuestion(Title(), LoadLocalizedText(TEXT_STOP_QUESTION, m_Services.language));
    m_StopQuestionOpen = false;
    if (answer == StopAnswer::Yes && !m_CloseAfterWorker) {
        CloseAfterWorker(result);
    }
}

void UpdateDialogCore::StopAndQuit() {
    m_Quitting = true;
    if (m_FilePickerOpen) {
        m_View.DismissFilePicker();
    }
    DismissStopQuestion();
    // A box may hold the worker (or just the user): it goes too.
    if (m_BoxesOpen > 0) {
        m_View.DismissMessageBox();
    }
    if (!m_CloseAfterWorker) {
        CloseAfterWorker(DialogResult::Rejected);
    }
}

void UpdateDialogCore::CloseAfterWorker(DialogResult result) {
    if (!m_Updater.IsWorkerRunning()) {
        m_View.CloseDialog(result);
        return;
    }
    // The worker may be waiting on this thread (a progress step, a box), so the UI keeps running;
    // the end of the worker closes the dialog.
    m_CloseAfterWorker = true;
    m_CloseResult = result;
    if (!m_Updater.RequestStop() && m_RunsToItsEnd.load()) {
        DebugOutput(
            "The head is being saved: the update runs to its end before the dialog "
            "closes\n");
    }
}

// --- The session's end ---------------------------------------------------------------------------

bool UpdateDialogCore::ShouldDelaySessionEnd() const {
    return m_Updater.IsWorkerRunning();
}

void UpdateDialogCore::EndForSession() {
    StopAndQuit();
}

bool UpdateDialogCore::SessionEndDone() {
    if (m_Updater.IsWorkerRunning()) {
        return false;
    }
    m_Updater.WaitForWorker();
    return true;
}

}  // namespace tevoro
