#include "dialog_win32/Win32UpdateDlg.h"

#include <commctrl.h>

#include <stdexcept>
#include <string>

#include "dialog_win32/Resource.h"
#include "dialog_win32/Win32MessageBox.h"
#include "dialog_win32/Win32MessageLoop.h"
#include "texts/Texts.h"

namespace tevoro {

namespace {

std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

Win32UpdateDlg::Win32UpdateDlg(Services services, HINSTANCE instance)
    : m_Services(services),
      m_Instance(instance),
      m_UiThreadId(GetCurrentThreadId()),
      m_Events(services.chainedEvents),
      m_TracedEvents(services.trace != nullptr ? services.trace->TraceEvents(m_Events) : nullptr),
      m_Core(UpdateDialogCore::Services{services.backend,
                                        m_TracedEvents ? m_TracedEvents.get() : &m_Events,
                                        services.clock, services.language, services.inhibitor,
                                        services.simulated, services.updateStarting},
             *this) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);

    m_hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
    // The small icon from the image of its own size rather than the big one shrunk.
    m_hSmallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (m_hSmallIcon == nullptr) {
        m_hSmallIcon = m_hIcon;
    }

    // WM_INITDIALOG runs the core's initialisation; the template's WS_VISIBLE shows it after.
    const HWND window = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), nullptr,
                                           DialogProc, reinterpret_cast<LPARAM>(this));
    if (window == nullptr) {
        throw std::runtime_error("cannot create the dialog window (template " +
                                 std::to_string(IDD_UPDATE_DIALOG) + "): error " +
                                 std::to_string(GetLastError()));
    }
}

Win32UpdateDlg::~Win32UpdateDlg() {
    // The window goes first; the core, destroyed next, stops a running worker and waits for it.
    // Calls the worker makes meanwhile find no window to wake and are released by the core.
    const HWND window = m_hDlg.exchange(nullptr);
    if (window != nullptr) {
        SetWindowLongPtrW(window, DWLP_USER, 0);
        DestroyWindow(window);
    }
    if (m_hSmallIcon != nullptr && m_hSmallIcon != m_hIcon) {
        DestroyIcon(m_hSmallIcon);
    }
}

// --- The window's messages -----------------------------------------------------------------------

INT_PTR CALLBACK Win32UpdateDlg::DialogProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* const self = reinterpret_cast<Win32UpdateDlg*>(lParam);
        return self->OnInitDialog(window);
    }
    auto* const self = reinterpret_cast<Win32UpdateDlg*>(GetWindowLongPtrW(window, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    return self->OnMessage(message, wParam, lParam);
}

BOOL Win32UpdateDlg::OnInitDialog(HWND window) {
    m_hDlg.store(window);
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(this));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));

    m_hProgress = GetDlgItem(window, IDC_PROGRESS);
    m_hButton = GetDlgItem(window, IDC_UPDATE_BUTTON);
    m_hInstruction = GetDlgItem(window, IDC_INSTRUCTION_TEXT);
    // The success text's id is -1, which the template stores as 0xFFFF or 0xFFFFFFFF.
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetDlgCtrlID(child) & 0xFFFF) == 0xFFFF) {
            m_hSuccessText = child;
            break;
        }
    }

    // The notice line, ours: a hidden static in the dialog's font, after the template's controls.
    RECT notice{7, 113, 259, 12};
    MapDialogRect(window, &notice);
    m_hNotice = CreateWindowExW(0, L"Static", L"", WS_CHILD | SS_CENTER, notice.left, notice.top,
                                notice.right, notice.bottom, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_NOTICE)),
                                m_Instance, nullptr);
    SendMessageW(m_hNotice, WM_SETFONT, SendMessageW(window, WM_GETFONT, 0, 0), FALSE);

    // Before the core's first controller search, which registers for the notifications.
    m_Events.SetWindow(window);
    m_InInit = true;
    m_FocusAfterInit = false;
    m_Core.Init();
    m_InInit = false;
    // TRUE lets the dialog manager put the focus on the first tab stop, the button, when enabled.
    return m_FocusAfterInit ? TRUE : FALSE;
}

INT_PTR Win32UpdateDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    static_cast<void>(lParam);
    const HWND window = m_hDlg.load();
    switch (message) {
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            SyncShutdownBlock();
            return TRUE;
        case WM_APP_RUN_QUEUED_CALLS:
            m_Core.RunQueuedCalls();
            SyncShutdownBlock();
            return TRUE;
        case WM_DEVICECHANGE:
            m_Events.OnDeviceChange(wParam);
            SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_PAINT:
            return PaintIconic() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_QUERYENDSESSION:
            // An update cut short leaves the controller erased: the session waits for it.
            SyncShutdownBlock();
            SetWindowLongPtrW(window, DWLP_MSGRESULT,
                              m_Core.ShouldDelaySessionEnd() ? FALSE : TRUE);
            return TRUE;
        case WM_ENDSESSION:
            // The session ends all the same: stop the update, no question, and end.
            if (wParam != 0) {
                EndForSession();
            }
            return TRUE;
        default:
            return FALSE;
    }
}

void Win32UpdateDlg::EndForSession() {
    m_Core.EndForSession();
    // The worker may wait for this thread (a progress step, a box): its messages keep running.
    PumpMessagesUntil([this] { return m_Core.SessionEndDone(); }, END_SESSION_WAIT_MS);
    SyncShutdownBlock();
    if (!m_Ended) {
        CloseDialog(DialogResult::Rejected);
    }
}

void Win32UpdateDlg::SyncShutdownBlock() {
    const HWND window = m_hDlg.load();
    const bool running = m_Core.ShouldDelaySessionEnd();
    if (window == nullptr || running == m_BlockingShutdown) {
        return;
    }
    if (running) {
        m_BlockingShutdown =
            ShutdownBlockReasonCreate(
                window, Wide(UpdateRunningText(m_Services.language)).c_str()) != FALSE;
    } else {
        ShutdownBlockReasonDestroy(window);
        m_BlockingShutdown = false;
    }
}

void Win32UpdateDlg::OnCommand(WORD id, WORD code) {
    if (id == IDC_UPDATE_BUTTON) {
        if (code == BN_CLICKED) {
            m_Core.OnUpdateButton();
        }
        return;
    }
    // Enter while no button has the focus, Escape, the close box: the core asks first while an
    // update runs.
    if (id == IDOK) {
        m_Core.RequestClose(DialogResult::Accepted);
    } else if (id == IDCANCEL) {
        m_Core.RequestClose(DialogResult::Rejected);
    } else if (m_OnCommand) {
        m_OnCommand(id);
    }
}

bool Win32UpdateDlg::PaintIconic() {
    const HWND window = m_hDlg.load();
    if (IsIconic(window) == FALSE) {
        return false;  // the dialog manager paints the dialog
    }
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT client;
    GetClientRect(window, &client);
    // Centred, with the +1 before halving.
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(window, &paint);
    return true;
}

// --- The message loop ----------------------------------------------------------------------------

void Win32UpdateDlg::DispatchThreadMessage(MSG& msg, HACCEL accelerators) {
    DispatchDialogMessage(m_hDlg.load(), msg, accelerators);
}

DialogResult Win32UpdateDlg::RunModal(HACCEL accelerators) {
    RunDialogLoop([this] { return m_hDlg.load(); }, accelerators, [this] { return m_Ended; });
    return m_Result;
}

bool Win32UpdateDlg::PumpMessagesUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    return PumpDialogMessagesUntil([this] { return m_hDlg.load(); }, done, timeoutMs);
}

// --- DialogView ----------------------------------------------------------------------------------

void Win32UpdateDlg::SetWindowTitle(std::u16string_view title) {
    SetWindowTextW(m_hDlg.load(), Wide(title).c_str());
}

void Win32UpdateDlg::SetInstructionText(std::u16string_view text) {
    SetWindowTextW(m_hInstruction, Wide(text).c_str());
}

void Win32UpdateDlg::SetSuccessText(std::u16string_view text) {
    SetWindowTextW(m_hSuccessText, Wide(text).c_str());
}

void Win32UpdateDlg::EnableUpdateButton(bool enable) {
    EnableWindow(m_hButton, enable ? TRUE : FALSE);
}

void Win32UpdateDlg::SetProgressRange(int minimum, int maximum) {
    SendMessageW(m_hProgress, PBM_SETRANGE, 0, MAKELPARAM(minimum, maximum));
}

void Win32UpdateDlg::SetProgress(int position) {
    SendMessageW(m_hProgress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32UpdateDlg::ShowSuccessText(bool show) {
    ShowWindow(m_hSuccessText, show ? SW_SHOW : SW_HIDE);
}

void Win32UpdateDlg::ShowNotice(std::u16string_view text) {
    SetWindowTextW(m_hNotice, Wide(text).c_str());
    ShowWindow(m_hNotice, text.empty() ? SW_HIDE : SW_SHOW);
}

int Win32UpdateDlg::RunBox(std::u16string_view caption, std::u16string_view text, UINT type,
                           HWND* open) {
    return RunOwnedMessageBox(m_hDlg.load(), Wide(caption), Wide(text), type, m_Services.language,
                              open);
}

void Win32UpdateDlg::ShowMessageBox(std::u16string_view caption, std::u16string_view text) {
    // One OK button, no icon; the dialog, its owner, takes no input while it is open.
    RunBox(caption, text, MB_OK, &m_hMessageBox);
}

void Win32UpdateDlg::DismissMessageBox() {
    if (m_hMessageBox != nullptr) {
        EndDialog(m_hMessageBox, IDOK);
    }
}

StopAnswer Win32UpdateDlg::AskStopQuestion(std::u16string_view caption, std::u16string_view text) {
    m_StopQuestionDismissed = false;
    const int answer = RunBox(caption, text, MB_YESNO | MB_DEFBUTTON2, &m_hStopQuestion);
    if (m_StopQuestionDismissed) {
        m_StopQuestionDismissed = false;
        return StopAnswer::Dismissed;
    }
    return answer == IDYES ? StopAnswer::Yes : StopAnswer::No;
}

void Win32UpdateDlg::DismissStopQuestion() {
    if (m_hStopQuestion != nullptr) {
        m_StopQuestionDismissed = true;
        EndDialog(m_hStopQuestion, IDNO);
    }
}

std::optional<std::filesystem::path> Win32UpdateDlg::PickFile(const FilePickRequest& request) {
    return m_Services.picker.PickFile(m_hDlg.load(), request);
}

void Win32UpdateDlg::DismissFilePicker() {
    m_Services.picker.Dismiss();
}

void Win32UpdateDlg::CloseDialog(DialogResult result) {
    // Like EndDialog: the loop ends once the message in hand is done; the window goes with us.
    m_Ended = true;
    m_Result = result;
    const HWND window = m_hDlg.load();
    ShowWindow(window, SW_HIDE);
    PostMessageW(window, WM_NULL, 0, 0);
}

void Win32UpdateDlg::FocusUpdateButton() {
    const bool enabled = IsWindowEnabled(m_hButton) != FALSE;
    if (m_InInit) {
        m_FocusAfterInit = enabled;
        return;
    }
    if (enabled) {
        SendMessageW(m_hDlg.load(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_hButton), TRUE);
    }
}

void Win32UpdateDlg::WakeUiThread() {
    if (const HWND window = m_hDlg.load()) {
        PostMessageW(window, WM_APP_RUN_QUEUED_CALLS, 0, 0);
    }
}

bool Win32UpdateDlg::IsUiThread() const {
    return GetCurrentThreadId() == m_UiThreadId;
}

}  // namespace tevoro
