#pragma once
// The main dialog on Win32: dialog template 102 of the program's resources (progress bar 1003,
// instruction text 1016, the hidden success text -1 and the "USB_Update" button 1009), its message
// boxes and its file dialog. It is the view of UpdateDialogCore, which owns the controller
// connection and the updater and decides everything the dialog does.
//
// The dialog is modeless with a message loop of its own (RunModal), so that the simulator's keys
// can be accelerators and tests can pump its messages; it behaves like a modal dialog: closing it
// ends RunModal and the program.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "dialog/DialogTrace.h"
#include "dialog/DialogView.h"
#include "dialog/UpdateDialogCore.h"
#include "dialog_win32/Win32DeviceEvents.h"
#include "dialog_win32/Win32FilePicker.h"
#include "texts/UiLanguage.h"

#include <windows.h>

namespace tevoro {

// The message that has the UI thread run the core's queued calls.
inline constexpr UINT WM_APP_RUN_QUEUED_CALLS = WM_APP + 1;
// How long the dialog waits for a stopped worker when the session ends: one bounded write and
// the stage's end.
inline constexpr DWORD END_SESSION_WAIT_MS = static_cast<DWORD>(HID_WRITE_TIMEOUT.count()) + 2000;

class Win32UpdateDlg final : public DialogView {
public:
    struct Services {
        HidBackend& backend;
        Clock& clock;
        const UiLanguage& language;
        Win32FilePicker& picker;
        // Another source of device events beside the window's notifications (the simulator's
        // hotplug); may be null.
        DeviceEventSource* chainedEvents = nullptr;
        SleepInhibitor* inhibitor = nullptr;  // may be null (the simulated controller's dialog)
        bool simulated = false;               // the simulator's controller: the title says so
        // Called as an update starts (UpdateDialogCore); may be empty.
        std::function<void()> updateStarting = {};
        // The session's report trace, which records the window's device events too; may be null.
        DialogTrace* trace = nullptr;
    };

    // Creates the window from template 102 and runs the core's initialisation (controller search
    // and status query included) before it is shown. Throws std::runtime_error when the window
    // cannot be created.
    Win32UpdateDlg(Services services, HINSTANCE instance);
    ~Win32UpdateDlg() override;
    Win32UpdateDlg(const Win32UpdateDlg&) = delete;
    Win32UpdateDlg& operator=(const Win32UpdateDlg&) = delete;

    // Runs the thread's messages until the dialog ends. Keys of accelerators go to the command
    // handler (SetCommandHandler) as WM_COMMAND ids.
    DialogResult RunModal(HACCEL accelerators = nullptr);
    // Runs the messages that are there, then waits for more, until done() holds or timeoutMs pass.
    // Whether done() held. For tests and for a caller with a loop of its own.
    bool PumpMessagesUntil(const std::function<bool()>& done, DWORD timeoutMs);
    // One message through the dialog's keyboard handling (accelerators, Tab, Enter, Escape).
    void DispatchThreadMessage(MSG& msg, HACCEL accelerators = nullptr);

    void SetCommandHandler(std::function<void(int)> handler) { m_OnCommand = std::move(handler); }

    HWND Window() const { return m_hDlg.load(); }
    HWND UpdateButton() const { return m_hButton; }
    HWND ProgressBar() const { return m_hProgress; }
    HWND SuccessText() const { return m_hSuccessText; }
    HWND InstructionText() const { return m_hInstruction; }
    HWND Notice() const { return m_hNotice; }
    // The boxes open right now (null when none).
    HWND OpenMessageBox() const { return m_hMessageBox; }
    HWND OpenStopQuestion() const { return m_hStopQuestion; }
    bool HasEnded() const { return m_Ended; }
    DialogResult Result() const { return m_Result; }
    bool DeviceNotificationsRegistered() const { return m_Events.IsRegistered(); }

    UpdateDialogCore& Core() { return m_Core; }
    CUpdater& Updater() { return m_Core.Updater(); }

    // DialogView.
    void SetWindowTitle(std::u16string_view title) override;
    void SetInstructionText(std::u16string_view text) override;
    void SetSuccessText(std::u16string_view text) override;
    void EnableUpdateButton(bool enable) override;
    void SetProgressRange(int minimum, int maximum) override;
    void SetProgress(int position) override;
    void ShowSuccessText(bool show) override;
    void ShowNotice(std::u16string_view text) override;
    void ShowMessageBox(std::u16string_view caption, std::u16string_view text) override;
    void DismissMessageBox() override;
    StopAnswer AskStopQuestion(std::u16string_view caption, std::u16string_view text) override;
    void DismissStopQuestion() override;
    std::optional<std::filesystem::path> PickFile(const FilePickRequest& request) override;
    void DismissFilePicker() override;
    void CloseDialog(DialogResult result) override;
    void FocusUpdateButton() override;
    void WakeUiThread() override;
    bool IsUiThread() const override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog(HWND window);
    void OnCommand(WORD id, WORD code);
    bool PaintIconic();
    // The session ends: the worker is asked to stop and waited for (its messages still run) for
    // at most END_SESSION_WAIT, and the dialog ends whatever is open.
    void EndForSession();
    // A shutdown block reason while the worker runs, none once it has ended.
    void SyncShutdownBlock();
    // A box owned by the dialog (Win32MessageBox.h); *open holds its window while it is up.
    int RunBox(std::u16string_view caption, std::u16string_view text, UINT type, HWND* open);

    Services m_Services;
    HINSTANCE m_Instance;
    DWORD m_UiThreadId;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    std::atomic<HWND> m_hDlg{nullptr};
    HWND m_hProgress = nullptr;
    HWND m_hButton = nullptr;
    HWND m_hSuccessText = nullptr;
    HWND m_hInstruction = nullptr;
    HWND m_hNotice = nullptr;
    HWND m_hMessageBox = nullptr;
    HWND m_hStopQuestion = nullptr;
    bool m_StopQuestionDismissed = false;
    bool m_InInit = false;
    bool m_FocusAfterInit = false;
    bool m_Ended = false;
    bool m_BlockingShutdown = false;  // a shutdown block reason is set
    DialogResult m_Result = DialogResult::Rejected;
    std::function<void(int)> m_OnCommand;
    Win32DeviceEvents m_Events;
    std::unique_ptr<DeviceEventSource> m_TracedEvents;  // m_Events recorded; null without a trace

    // Last: destroyed first, while the window and the event source it uses still exist.
    UpdateDialogCore m_Core;
};

}  // namespace tevoro
