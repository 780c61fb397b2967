#pragma once
// MessageBoxW owned by a window, whose own window is caught as it is created so that the program
// can close the box itself (EndDialog) when it has lost its point.

#include <string>

#include <windows.h>

namespace tevoro {

// Runs the box (type: MB_OK, MB_YESNO | MB_DEFBUTTON2, ...) and returns MessageBoxW's answer; 0
// when the box failed, which is said on the diagnostic stream. While the box is up *open holds its
// window; afterwards *open is what it was before, so a box run inside another box's wait keeps the
// outer one's. UI thread only.
int RunOwnedMessageBox(HWND owner, const std::wstring& caption, const std::wstring& text, UINT type,
                       HWND* open);

}  // namespace tevoro
