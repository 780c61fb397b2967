#include "flasher/Signals.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
// Set once main has returned: the program's last line is out.
HANDLE g_Finished = nullptr;

// How long a closed console, a log-off or a shutdown waits for the stopped update: the system ends
// the program itself after 5 s (closed console) or 20 s (shutdown) anyway.
constexpr DWORD kEndWaitMs = 20000;

// Ctrl+C and Ctrl+Break on a Windows console: the first one asks to stop, the second ends the
// process at once with the code a shell shows for an interrupted program. A closed console, a
// log-off or a shutdown asks for the same stop as SIGTERM (exit 143) and holds the
// system's end of the program until the stage in hand is over: the process ends as this returns.
BOOL WINAPI OnConsoleControl(DWORD event) {
    int none = 0;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (!g_StopSignal.compare_exchange_strong(none, SIGINT)) {
            ExitProcess(130);
        }
        return TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        g_StopSignal.compare_exchange_strong(none, SIGTERM);
        if (g_Finished != nullptr) {
            WaitForSingleObject(g_Finished, kEndWaitMs);
        }
        return TRUE;
    }
    return FALSE;
}

void SetFinished() {
    SetEvent(g_Finished);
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
    if (g_Finished == nullptr) {
        g_Finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atexit(SetFinished);
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#endif
    // A signal ignored when the program started stays ignored: whoever started it (nohup, a shell
    // starting a job in the background) asked for that.
    for (const NamedSignal& s : kStopSignals) {
#ifdef _WIN32
        if (std::signal(s.number, OnStopSignal) == SIG_IGN) {
            std::signal(s.number, SIG_IGN);
        }
#else
        struct sigaction previous {};
        if (sigaction(s.number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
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
