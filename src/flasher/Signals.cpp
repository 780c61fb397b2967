#include "flasher/Signals.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flasher/Console.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tevoro::cli {

namespace {

std::atomic<int> g_StopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    g_StopSignal.compare_exchange_strong(none, signal);
#ifdef _WIN32
    // No SA_RESETHAND here: put the default back by hand so a second one ends the process.
    std::signal(signal, SIG_DFL);
#endif
}

struct NamedSignal {
    int number;
    const char* name;
};

constexpr NamedSignal kStopSignals[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
#ifdef SIGHUP
    {SIGHUP, "SIGHUP"},
#endif
#ifdef SIGQUIT
    {SIGQUIT, "SIGQUIT"},
#endif
};

#ifdef _WIN32
// Ctrl+C and Ctrl+Break on a Windows console: the first one asks to stop, the second ends the
// process at once with the code a shell shows for an interrupted program.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    int none = 0;
    if (!g_StopSignal.compare_exchange_strong(none, SIGINT)) {
        RestoreConsole();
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

void IgnoreBrokenPipe() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void CatchStopSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#endif
    for (const NamedSignal& s : kStopSignals) {
#ifdef _WIN32
        std::signal(s.number, OnStopSignal);
#else
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        // The second signal of a kind gets the default action: it ends the process at once.
        action.sa_flags = SA_RESETHAND;
        sigaction(s.number, &action, nullptr);
#endif
    }
}

int StopSignal() {
    return g_StopSignal.load();
}

const char* SignalName(int signal) {
    for (const NamedSignal& s : kStopSignals) {
        if (s.number == signal) {
            return s.name;
        }
    }
    return "signal";
}

const char* StopCauseText(int signal) {
#ifdef SIGQUIT
    if (signal == SIGQUIT) {
        return "Ctrl+\\ (SIGQUIT)";
    }
#endif
    return signal == SIGINT ? "Ctrl+C (SIGINT)" : SignalName(signal);
}

int StopSignalByName(const char* name) {
    std::string wanted = name;
    for (char& c : wanted) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (wanted.rfind("SIG", 0) != 0) {
        wanted = "SIG" + wanted;
    }
    for (const NamedSignal& s : kStopSignals) {
        if (wanted == s.name || std::to_string(s.number) == name) {
            return s.number;
        }
    }
    return 0;
}

}  // namespace tevoro::cli
