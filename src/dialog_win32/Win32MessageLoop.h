#pragma once
// The thread's message loop for a modeless dialog that behaves like a modal one: its keys go
// through the dialog's keyboard handling and the caller's accelerators.

#include <functional>

#include <windows.h>

namespace tevoro {

// The dialog's window as it is now; null once it is gone.
using DialogWindow = std::function<HWND()>;

// One message through the dialog's keyboard handling (the accelerators, then Tab, Enter, Escape)
// or, when neither takes it, translated and dispatched.
void DispatchDialogMessage(HWND dialog, MSG& msg, HACCEL accelerators);

// Gets and dispatches the thread's messages until ended() holds. A WM_QUIT ends it early and is
// posted again for whoever loops outside.
void RunDialogLoop(const DialogWindow& dialog, HACCEL accelerators,
                   const std::function<bool()>& ended);

// Dispatches the messages there are, then waits for more, until done() holds or timeoutMs pass;
// a WM_QUIT is posted again and ends the wait. Whether done() held.
bool PumpDialogMessagesUntil(const DialogWindow& dialog, const std::function<bool()>& done,
                             DWORD timeoutMs);

}  // namespace tevoro
