/*
 * Tells whether this process came first in its session by creating a named mutex, and lets a later
 * instance find the first one's window by a property set on it. The two are independent: a window
 * is found only between its marking and unmarking.
 */
#include "dialog_win32/SingleInstance.h"

namespace tevoro {

namespace {

constexpr const wchar_t* kMutexName = L"Local\\TevoroUpdate.dialog";
constexpr const wchar_t* kWindowMark = L"TevoroUpdate.dialog";

BOOL CALLBACK FindMarked(HWND window, LPARAM found) {
    if (GetPropW(window, kWindowMark) != nullptr) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

Win32SingleInstance::Win32SingleInstance() {
    // Created without ownership: the name's existence is what counts. GetLastError must be read
    // straight after.
    m_Mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    // A mutex that cannot be made at all decides nothing: this instance runs.
    m_First = m_Mutex == nullptr || GetLastError() != ERROR_ALREADY_EXISTS;
}

Win32SingleInstance::~Win32SingleInstance() {
    if (m_Mutex != nullptr) {
        CloseHandle(m_Mutex);
    }
}

void MarkDialogWindow(HWND window) {
    SetPropW(window, kWindowMark, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(1)));
}

void UnmarkDialogWindow(HWND window) {
    RemovePropW(window, kWindowMark);
}

bool BringMarkedDialogForward() {
    HWND found = nullptr;
    // EnumWindows also returns FALSE when the callback stops it, so found decides.
    EnumWindows(FindMarked, reinterpret_cast<LPARAM>(&found));
    if (found == nullptr) {
        return false;
    }
    if (IsIconic(found) != FALSE) {
        ShowWindow(found, SW_RESTORE);
    }
    SetForegroundWindow(found);
    return true;
}

}  // namespace tevoro
