#include "flasher/Console.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>

#include <string>
#endif

namespace tevoro::cli {

#ifdef _WIN32

namespace {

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
}

bool EscapesClearLines() {
    // A console is never sent escape sequences: not every console that takes virtual-terminal
    // processing as its mode also acts on them (wine's prints them), and spaces work on all.
    return !IsConsole(stdout);
}

#else

bool IsConsole(std::FILE* /*stream*/) {
    return false;
}

bool WriteToConsole(std::FILE* /*stream*/, std::string_view /*utf8*/) {
    return false;
}

void PrepareConsole() {}

bool EscapesClearLines() {
    return true;
}

#endif

}  // namespace tevoro::cli
