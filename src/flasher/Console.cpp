#include "flasher/Console.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <string>
#endif

namespace tevoro::cli {

#ifdef _WIN32

namespace {

// Written once at start by PrepareConsole, read by a console control handler at any time.
std::atomic<bool> g_ModeChanged{false};
std::atomic<DWORD> g_SavedMode{0};
std::atomic<bool> g_VirtualTerminal{false};

HANDLE HandleOf(std::FILE* stream) {
    if (stream == stdout) {
        return GetStdHandle(STD_OUTPUT_HANDLE);
    }
    if (stream == stderr) {
        return GetStdHandle(STD_ERROR_HANDLE);
    }
    return INVALID_HANDLE_VALUE;
}

bool IsConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

bool IsConsole(std::FILE* stream) {
    return IsConsoleHandle(HandleOf(stream));
}

bool WriteToConsole(std::FILE* stream, std::string_view utf8) {
    const HANDLE console = HandleOf(stream);
    if (!IsConsoleHandle(console)) {
        return false;
    }
    // What the C runtime still holds for this stream goes first.
    std::fflush(stream);
    if (utf8.empty()) {
        return true;
    }
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) {
        return true;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
    const wchar_t* rest = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        if (WriteConsoleW(console, rest, left, &written, nullptr) == 0 || written == 0) {
            break;  // a console that went away only loses the text
        }
        rest += written;
        left -= written;
    }
    return true;
}

void PrepareConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        g_VirtualTerminal.store(true);
        return;
    }
    // A classic console (before Windows 10) refuses the mode: the line is padded instead.
    if (SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        g_SavedMode.store(mode);
        g_ModeChanged.store(true);
        g_VirtualTerminal.store(true);
    }
}

void RestoreConsole() {
    if (g_ModeChanged.exchange(false)) {
        SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), g_SavedMode.load());
    }
}

bool EscapesClearLines() {
    return !IsConsole(stdout) || g_VirtualTerminal.load();
}

#else

bool IsConsole(std::FILE* /*stream*/) {
    return false;
}

bool WriteToConsole(std::FILE* /*stream*/, std::string_view /*utf8*/) {
    return false;
}

void PrepareConsole() {}

void RestoreConsole() {}

bool EscapesClearLines() {
    return true;
}

#endif

}  // namespace tevoro::cli
