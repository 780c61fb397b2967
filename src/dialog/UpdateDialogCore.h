#pragma once
// The dialog's whole behaviour, without a toolkit: start-up, device changes, the status query, the
// update button, closing during an update, the feedback of the update and the hand-over of the
// worker's calls to the UI thread. A view (DialogView) draws it and reports the user's actions.
//
// Threads: the core lives on the UI thread. The five feedback operations (and the update's
// UpdateFeedback, which the worker calls) and DeviceEventSink may be called from any thread;
// everything else from the UI thread only. A feedback call from another thread is queued,
// the view is woken, and the caller waits until the UI thread has run it (a box holds the caller
// until it is closed), so calls keep their order and each is in effect before it returns. A
// progress position the bar already shows from the worker's previous call is in effect already:
// that call returns at once (the transfer calls it for every 46-byte chunk; the position changes
// about a hundred times a run). Device
// events are always queued, from the UI thread too, so they keep their order and never run inside
// the search that registered for them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/Clock.h"
#include "device/CHid.h"
#include "device/ControllerQuery.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "dialog/DialogView.h"
#include "texts/UiLanguage.h"
#include "update/UpdateFeedback.h"
#include "update/Updater.h"

namespace tevoro {

class UpdateDialogCore final : public UpdateFeedback, public DeviceEventSink {
public:
    struct Services {
        HidBackend& backend;
        DeviceEventSource* events;  // may be null: no hotplug
        Clock& clock;
        const UiLanguage& language;
        SleepInhibitor* inhibitor = nullptr;  // holds off sleep during an update; may be null
        // The controller is the simulator's: the window title says so.
        bool simulated = false;
        // Called as an update starts (an image was chosen), before anything of it is sent: the
        // session's report trace is kept from then on (DialogTrace). May be empty.
        std::function<void()> updateStarting = {};
    };

    // Builds the connection and the updater; nothing is shown or searched before Init().
    UpdateDialogCore(Services services, DialogView& view);
    // Asks a running worker to stop and waits for it; calls from other threads return at once
    // from here on. The view must still exist.
    ~UpdateDialogCore() override;
    UpdateDialogCore(const UpdateDialogCore&) = delete;
    UpdateDialogCore& operator=(const UpdateDialogCore&) = delete;

    // The initialisation, before the window is shown: texts by language, the progress range 0..100
    // at 0, the event sink, the controller search, then the status query or a disabled button, and
    // the title.
    void Init();

    // What the view reports (UI thread).
    void OnUpdateButton();                   // the button was pressed
    void RequestClose(DialogResult result);  // Enter, Escape, the close box
    // A termination signal: closes whatever is open (the file dialog too), stops the update without
    // asking and ends the dialog; no update starts after it.
    void StopAndQuit();
    void RunQueuedCalls();  // after WakeUiThread()

    // Handlers (UI thread); public so that tests can drive them directly.
    void OnDeviceChange(DeviceChange change);
    void QueryDeviceStatus();

    // The session ends (a log-off, a shutdown; the Win32 view hears of it).
    // Whether the session should be asked to wait: an update runs, and cutting it short would
    // leave the controller erased.
    bool ShouldDelaySessionEnd() const;
    // The session ends all the same: everything StopAndQuit does; the view keeps running its
    // messages until SessionEndDone.
    void EndForSession();
    // Whether the update has ended (its worker is then joined), so the dialog may close.
    bool SessionEndDone();

    // The five feedback operations through which the dialog changes what the user sees: from any
    // thread. The update's worker reaches the first four through UpdateFeedback.
    void EnableUpdateButton(bool enable) override;
    void SetUpdateProgress(uint32_t percent);
    void ShowSuccessText(bool show) override;
    void ShowUpdateMessage(std::u16string_view text) override;
    void RestoreWindowTitle();

    // UpdateFeedback: the transfer's figure moves the bar; the rest is noted (worker thread).
    void SetUpdateProgress(const TransferProgress& progress) override;
    void OnStopsNoLongerHonoured() override;

    // DeviceEventSink: from any thread; handled on the UI thread in the order received.
    void OnDeviceEvent(DeviceChange change) override;

    CHid& Hid() { return m_Hid; }
    CUpdater& Updater() { return m_Updater; }
    const std::filesystem::path& FirmwarePath() const { return m_FirmwarePath; }
    // Whether the dialog waits for the worker to end before it closes.
    bool IsClosingAfterWorker() const { return m_CloseAfterWorker; }
    bool IsStopQuestionOpen() const { return m_StopQuestionOpen; }

private:
    struct Call {
        std::function<void()> fn;
        bool* finished = nullptr;  // null for calls nobody waits for
    };

    // Runs fn on the UI thread: at once when called there and wait is set, else queued (and, if
    // wait, waited for).
    void RunOnUiThread(std::function<void()> fn, bool wait);
    void OnWorkerEnded();
    void HandleQueuedArrival();
    void HandleArrival();
    void RetryIfInUse();
    void ClearInUseNotice();
    void ShowBox(std::u16string_view text);
    void ShowProgress(int position);  // the UI thread's own setting of the bar
    // A failure box (text n), with the log's folder under it when the log is not beside the
    // executable, where the user was told to look.
    void ShowFailureBox(uint32_t n);
    // Where the start put the log, on the diagnostic output.
    void SayWhereTheLogIs();
    void DismissStopQuestion();
    void CloseAfterWorker(DialogResult result);
    std::u16string Title() const;
    std::u16string WindowTitle() const;

    // First, so they outlive the members whose destruction may still see calls from other threads.
    std::mutex m_CallLock;
    std::condition_variable m_CallDone;
    std::deque<Call> m_Calls;
    bool m_Closing = false;  // guarded by m_CallLock: queued calls are dropped, waiters released
    // Arrivals queued and not yet handled, and how many of those an earlier handling has already
    // answered (one USB device with several HID interfaces sends an arrival for each). Guarded by
    // m_CallLock.
    int m_ArrivalsQueued = 0;
    int m_ArrivalsAnswered = 0;

    Services m_Services;
    DialogView& m_View;
    CHid m_Hid;
    CUpdater m_Updater;
    std::filesystem::path m_FirmwarePath;

    // The position the bar shows from the worker's last SetUpdateProgress, -1 when the UI thread
    // has set the bar since (or a new run starts). Written on the UI thread, read by the worker.
    std::atomic<int> m_WorkerPosition{-1};

    // UI thread only.
    bool m_FilePickerOpen = false;
    bool m_Quitting = false;  // StopAndQuit was called: no update starts any more
    bool m_StopQuestionOpen = false;
    int m_BoxesOpen = 0;
    // The running update has passed its last stop point: a close or a signal from now on waits
    // for its end. Written by the worker, read on the UI thread.
    std::atomic<bool> m_RunsToItsEnd{false};
    bool m_CloseAfterWorker = false;
    DialogResult m_CloseResult = DialogResult::Rejected;
    bool m_ArrivalMissed = false;  // a controller arrival came while the worker ran
    // The last status query found the controller held by another program: the notice is shown,
    // and the next device change tries again.
    bool m_ControllerInUse = false;
};

}  // namespace tevoro
