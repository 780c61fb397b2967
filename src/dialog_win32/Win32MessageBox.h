#pragma once
// The dialog's boxes: a caption, a text and OK, or Yes and No. A box of our own, laid out from the
// system's fonts so that it is wide enough for its whole caption as well as its text (the system's
// MessageBoxW sizes to the text alone and cuts a caption longer than that). The program can close
// it itself (EndDialog) when it has lost its point.

#include <string>

#include <windows.h>

#include "texts/UiLanguage.h"

namespace tevoro {

// Runs the box modally over owner (disabled meanwhile) and returns the button: IDOK, IDYES or
// IDNO. type is MB_OK or MB_YESNO, with MB_DEFBUTTON2 to make No the default. The OK box takes
// Escape and its close box as OK; the question has no close box and ignores Escape, like the
// system's. The buttons speak the UI language. While the box is up *open holds its window;
// afterwards *open is what it was before, so a box run inside another box's wait keeps the outer
// one's. When the box cannot be made, the system's MessageBoxW shows the same texts instead (not
// to be closed by the program), and the failure is said on the diagnostic output. UI thread only.
int RunOwnedMessageBox(HWND owner, const std::wstring& caption, const std::wstring& text, UINT type,
                       const UiLanguage& language, HWND* open);

// The box's controls: its text is the static control 0xFFFF, its buttons IDOK, IDYES and IDNO.
inline constexpr int BOX_TEXT_ID = 0xFFFF;

}  // namespace tevoro
