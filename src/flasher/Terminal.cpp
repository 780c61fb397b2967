#include "flasher/Terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tevoro::cli {

namespace {

std::atomic<bool> g_Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) {
    g_Interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

#ifdef _WIN32
// Ctrl+C and Ctrl+Break on a Windows console: the first one asks to stop, the second ends the
// process at once with the code a shell shows for an interrupted program.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (g_Interrupted.exchange(true)) {
        ExitProcess(130);
    }
    return TRUE;
}
#endif

}  // namespace

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

void CatchInterrupt() {
    std::signal(SIGINT, OnInterrupt);
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#endif
}

bool InterruptRequested() {
    return g_Interrupted.load();
}

}  // namespace tevoro::cli
