#include "flasher/Terminal.h"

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

bool InterruptRequested() {
    return g_Interrupted.load();
}

}  // namespace tevoro::cli
