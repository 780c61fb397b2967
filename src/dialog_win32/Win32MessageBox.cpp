#include "dialog_win32/Win32MessageBox.h"

#include <cwchar>

#include "base/Diagnostics.h"

namespace tevoro {

namespace {

// The window of a message box is found as it is created: a CBT hook on the UI thread catches the
// first window of the system's dialog class ("#32770") made while the box runs. The slot is per
// thread; a box inside another box's wait gets its own slot and hook.
thread_local HWND* t_BoxSlot = nullptr;

LRESULT CALLBACK CaptureBoxWindow(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && t_BoxSlot != nullptr && *t_BoxSlot == nullptr) {
        const HWND window = reinterpret_cast<HWND>(wParam);
        wchar_t className[8] = {};
        if (GetClassNameW(window, className, 8) != 0 && std::wcscmp(className, L"#32770") == 0) {
            *t_BoxSlot = window;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class BoxCapture {
public:
    explicit BoxCapture(HWND* slot) : m_OuterSlot(t_BoxSlot) {
        t_BoxSlot = slot;
        m_Hook = SetWindowsHookExW(WH_CBT, CaptureBoxWindow, nullptr, GetCurrentThreadId());
        if (m_Hook == nullptr) {
            DebugOutput("cannot watch for the message box: error " +
                        std::to_string(GetLastError()) + "\n");
        }
    }
    ~BoxCapture() {
        if (m_Hook != nullptr) {
            UnhookWindowsHookEx(m_Hook);
        }
        t_BoxSlot = m_OuterSlot;
    }
    BoxCapture(const BoxCapture&) = delete;
    BoxCapture& operator=(const BoxCapture&) = delete;

private:
    HWND* m_OuterSlot;
    HHOOK m_Hook = nullptr;
};

}  // namespace

int RunOwnedMessageBox(HWND owner, const std::wstring& caption, const std::wstring& text, UINT type,
                       HWND* open) {
    const HWND outer = *open;
    *open = nullptr;
    int answer = 0;
    {
        const BoxCapture capture(open);
        answer = MessageBoxW(owner, text.c_str(), caption.c_str(), type);
    }
    if (answer == 0) {
        DebugOutput("MessageBoxW failed: error " + std::to_string(GetLastError()) + "\n");
    }
    *open = outer;
    return answer;
}

}  // namespace tevoro
