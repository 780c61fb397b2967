#pragma once
// One dialog per session: the first instance holds a named mutex for as long as it runs, and its
// window carries a property that a later instance looks for to bring it forward.

#include <windows.h>

namespace tevoro {

class Win32SingleInstance {
public:
    Win32SingleInstance();  // creates or opens the session's mutex
    ~Win32SingleInstance();
    Win32SingleInstance(const Win32SingleInstance&) = delete;
    Win32SingleInstance& operator=(const Win32SingleInstance&) = delete;

    // Whether no other instance held the mutex when this one was made.
    bool IsFirst() const { return m_First; }

private:
    HANDLE m_Mutex = nullptr;
    bool m_First = true;
};

// Marks the first instance's window (before it is shown), and unmarks it before it goes.
void MarkDialogWindow(HWND window);
void UnmarkDialogWindow(HWND window);
// Restores and brings forward the marked window of another instance; false when none is found.
bool BringMarkedDialogForward();

}  // namespace tevoro
