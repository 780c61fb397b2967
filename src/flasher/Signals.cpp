#include "flasher/Signals.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flasher/ExitCodes.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <io.h>

#include "texts/SystemUiLanguage.h"
#include "texts/Texts.h"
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
// Whether an update works on a controller: the session's end is then held off.
std::atomic<bool> g_UpdateRunning{false};
// The words for a stop that came as an event of Windows rather than as a signal: Ctrl+Break, the
// console's closing, the session's end. Null for Ctrl+C and for signals.
std::atomic<const char*> g_StopCause{nullptr};
// Set once main has returned: the program's last line is out.
HANDLE g_Finished = nullptr;

// How long a closed console, a log-off or a shutdown waits for the stopped update: the system ends
// the program itself after 5 s (closed console) or 20 s (shutdown) anyway.
constexpr DWORD kEndWaitMs = 20000;

void RequestStop(int signal, const char* cause) {
    int none = 0;
    if (g_StopSignal.compare_exchange_strong(none, signal)) {
        g_StopCause.store(cause);
    }
}

// For a stop Windows ends the program after (a closed console, the session's end): waits for the
// stopped run to end and its last line to be out, then leaves the end to the program's own exit,
// so the exit code is the run's. Returning early would let the system end the program first.
void HoldTheEndUntilFinished() {
    if (g_Finished != nullptr && WaitForSingleObject(g_Finished, kEndWaitMs) == WAIT_OBJECT_0) {
        Sleep(kEndWaitMs);  // the program's exit ends this thread
    }
}

// The console's events. Ctrl+C and Ctrl+Break: the first asks to stop, the second ends the process
// at once with the code a shell shows for an interrupted program (Windows' own handling would end
// it too, and under wine with exit 0). A closed console (and, for a program without user32, a
// log-off or a shutdown) asks for the same stop as SIGTERM (exit 143).
BOOL WINAPI OnConsoleControl(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (interrupt && g_StopSignal.load() != 0) {
        ExitProcess(static_cast<UINT>(ExitCodeForSignal(interrupt ? SIGINT : SIGTERM)));
    }
    switch (event) {
        case CTRL_C_EVENT:
            RequestStop(SIGINT, nullptr);
            return TRUE;
        case CTRL_BREAK_EVENT:
            RequestStop(SIGINT, "Ctrl+Break");
            return TRUE;
        case CTRL_CLOSE_EVENT:
            RequestStop(SIGTERM, "the closing of the console");
            HoldTheEndUntilFinished();
            return TRUE;
        case CTRL_LOGOFF_EVENT:
            RequestStop(SIGTERM, "the log-off");
            HoldTheEndUntilFinished();
            return TRUE;
        case CTRL_SHUTDOWN_EVENT:
            RequestStop(SIGTERM, "the shutdown");
            HoldTheEndUntilFinished();
            return TRUE;
        default:
            return FALSE;
    }
}

constexpr wchar_t kSessionWindowClass[] = L"TevoroFlashSession";

// A program that has user32 loaded (this one does, through shell32 and SetupAPI) hears of a
// log-off or a shutdown only as messages to its top-level windows, never as console events: a
// window that is never shown hears them for the update.
LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            // An update cut short leaves the controller erased: the session is asked to wait, and
            // told why.
            if (g_UpdateRunning.load()) {
                const SystemUiLanguage language;
                const std::u16string_view reason = UpdateRunningText(language);
                ShutdownBlockReasonCreate(window,
                                          std::wstring(reason.begin(), reason.end()).c_str());
                return FALSE;
            }
            ShutdownBlockReasonDestroy(window);
            return TRUE;
        case WM_ENDSESSION:
            // The session ends all the same: the update stops before its next chunk or stage.
            if (wParam != 0) {
                RequestStop(SIGTERM,
                            (lParam & ENDSESSION_LOGOFF) != 0 ? "the log-off" : "the shutdown");
                HoldTheEndUntilFinished();
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

DWORD WINAPI SessionWindowThread(void*) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = OnSessionMessage;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kSessionWindowClass;
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, kSessionWindowClass, L"tevoro-flash", WS_OVERLAPPED, 0,
                                        0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 0;  // no window station (a service): the session's end then comes as an event
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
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

void PrepareStopSignals() {
#ifdef _WIN32
    g_Finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atexit(SetFinished);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    sigset_t stops;
    sigemptyset(&stops);
#endif
    // A signal ignored when the program started stays ignored: whoever started it (nohup, a shell
    // starting a job in the background) asked for that.
    for (const NamedSignal& s : kStopSignals) {
#ifdef _WIN32
        if (std::signal(s.number, OnStopSignal) == SIG_IGN) {
            std::signal(s.number, SIG_IGN);
        }
#else
        sigaddset(&stops, s.number);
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
#ifndef _WIN32
    // One blocked by whoever started the program would wait unheard (or, pending already, come
    // now): the program hears its stops, whatever mask it inherited.
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
#endif
}

void WatchSessionEnd() {
#ifdef _WIN32
    if (const HANDLE thread = CreateThread(nullptr, 0, SessionWindowThread, nullptr, 0, nullptr)) {
        CloseHandle(thread);
    }
#endif
}

void SetUpdateRunning(bool running) {
#ifdef _WIN32
    g_UpdateRunning.store(running);
#else
    static_cast<void>(running);  // logind's inhibitor lock holds off the shutdown
#endif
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
#ifdef _WIN32
    if (const char* cause = g_StopCause.load(); cause != nullptr && signal == g_StopSignal.load()) {
        return cause;
    }
#endif
#ifdef SIGQUIT
    if (signal == SIGQUIT) {
        return "Ctrl+\\ (SIGQUIT)";
    }
#endif
    return signal == SIGINT ? "Ctrl+C (SIGINT)" : SignalName(signal);
}

const char* StopAgainText(int signal) {
#ifdef _WIN32
    // A stop Windows sends when the console closes or the session ends comes once.
    if (signal == SIGTERM && g_StopCause.load() != nullptr && signal == g_StopSignal.load()) {
        return nullptr;
    }
#endif
    static_cast<void>(signal);
    return "the same signal again quits at once";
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
