/*
 * Runs a modeless dialog's messages in two ways: a blocking loop until a condition holds, and a
 * bounded wait that also polls. Both send each message through DispatchDialogMessage and ask for
 * the dialog's window anew each time, since handling a message may destroy it. Both repost
 * WM_QUIT.
 */
#include "dialog_win32/Win32MessageLoop.h"

#include <string>

#include "base/Diagnostics.h"

namespace tevoro {

void DispatchDialogMessage(HWND dialog, MSG& msg, HACCEL accelerators) {
    if (dialog != nullptr) {
        if (accelerators != nullptr && TranslateAcceleratorW(dialog, accelerators, &msg) != 0) {
            return;
        }
        if (IsDialogMessageW(dialog, &msg) != FALSE) {
            return;
        }
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

void RunDialogLoop(const DialogWindow& dialog, HACCEL accelerators,
                   const std::function<bool()>& ended) {
    // Tested only between messages: GetMessageW blocks, so code that makes ended() true needs a
    // message to follow, as CloseDialog does with WM_NULL.
    while (!ended()) {
        MSG msg;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // for whoever loops outside
            break;
        }
        // On an error msg holds no message to dispatch.
        if (got == -1) {
            DebugOutput("GetMessageW failed: error " + std::to_string(GetLastError()) + "\n");
            break;
        }
        DispatchDialogMessage(dialog(), msg, accelerators);
    }
}

bool PumpDialogMessagesUntil(const DialogWindow& dialog, const std::function<bool()>& done,
                             DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return done();
            }
            DispatchDialogMessage(dialog(), msg, nullptr);
            // Checked after each message, so later ones stay queued once the condition holds.
            if (done()) {
                return true;
            }
        }
        if (done()) {
            return true;
        }
        // Reached only with the queue drained, so even a timeout of 0 handles waiting messages
        // once. With 300 ms left the wait is 20 ms, with 5 left it is 5.
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return false;
        }
        // Wakes on the next message; the bound covers a condition no message announces.
        const DWORD wait = static_cast<DWORD>(deadline - now < 20 ? deadline - now : 20);
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

}  // namespace tevoro
