/*
 * Terminal helpers for the command line. An interrupt is only noted in a flag by the signal
 * handler; the running code has to poll that flag and stop by itself.
 */
#include "cli/Terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tevoro::cli {

namespace {

std::atomic<bool> g_Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Does no more than a signal handler may: a lock-free store and a call to signal. Restoring the
// default action means a second Ctrl+C ends the process at once, even if nothing polls the flag.
extern "C" void OnInterrupt(int) {
    g_Interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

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
}

// The flag is never cleared, so once true this stays true for the rest of the process.
bool InterruptRequested() {
    return g_Interrupted.load();
}

std::string Utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Wider than the UTF-16 unit, since a joined pair does not fit in 16 bits: D801 DC37
        // becomes 0x10000 + 0x400 + 0x37 = 0x10437.
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace tevoro::cli
