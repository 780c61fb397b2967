/*
 * Replaces the stream buffers of std::cout and std::cerr by one that turns UTF-8 into UTF-16 for a
 * console window. Text enters ConsoleBuf by overflow or xsputn and gathers in m_Pending, from
 * which Flush writes what forms whole characters. Each stream has its own buffer, so a character
 * cut in one is not mixed with bytes of the other.
 */
#include "flasher/Win32Console.h"

#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

namespace tevoro::cli {
namespace {

// Collects UTF-8 bytes and hands whole characters to the console as UTF-16.
class ConsoleBuf final : public std::streambuf {
public:
    explicit ConsoleBuf(HANDLE console) : m_Console(console) {}

protected:
    // No put area is set, so single characters land here; they wait for a newline, a string write
    // or a flush instead of costing a console call each.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            m_Pending.push_back(traits_type::to_char_type(c));
            if (c == '\n') {
                Flush();
            }
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        m_Pending.append(s, static_cast<size_t>(n));
        Flush();
        return n;
    }
    int sync() override {
        Flush();
        return 0;
    }

private:
    // Writes everything up to the last complete UTF-8 sequence; a cut sequence waits for the rest.
    void Flush() {
        size_t end = m_Pending.size();
        size_t lead = end;
        // Steps back over at most three continuation bytes to the last lead byte. With E2 82
        // pending, lead stops at 1; E2 needs 3 bytes and 2 are there, so end becomes 0 and both
        // wait.
        while (lead > 0 && (static_cast<unsigned char>(m_Pending[lead - 1]) & 0xC0) == 0x80 &&
               end - lead < 3) {
            --lead;
        }
        if (lead > 0) {
            const auto first = static_cast<unsigned char>(m_Pending[lead - 1]);
            const size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            if (need > end - (lead - 1)) {
                end = lead - 1;
            }
        }
        if (end == 0) {
            return;
        }
        const int size = static_cast<int>(end);
        const int n = MultiByteToWideChar(CP_UTF8, 0, m_Pending.data(), size, nullptr, 0);
        if (n > 0) {
            std::wstring wide(static_cast<size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, m_Pending.data(), size, wide.data(), n);
            DWORD written = 0;
            WriteConsoleW(m_Console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                          nullptr);
        }
        m_Pending.erase(0, end);
    }

    HANDLE m_Console;
    std::string m_Pending;
};

// GetConsoleMode fails for a pipe or a file, which tells them from a console.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    // The buffers live until the process ends: the streams flush into them at exit.
    if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) {
        // Empties the old buffer before it is replaced, so earlier text comes out first.
        std::cout.flush();
        std::cout.rdbuf(new ConsoleBuf(GetStdHandle(STD_OUTPUT_HANDLE)));
    }
    if (IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
        std::cerr.rdbuf(new ConsoleBuf(GetStdHandle(STD_ERROR_HANDLE)));
    }
}

}  // namespace tevoro::cli
