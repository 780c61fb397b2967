/*
 * Sends diagnostic text to a test's hook or else to standard error, and on Windows to the debugger
 * as well. One lock covers both the choice of hook and the writing, so lines from several threads
 * do not mix. The UTF-16 form converts its text and joins the same path, as do detail lines while
 * they are on.
 */
#include "base/Diagnostics.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/Utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevoro {
namespace {

std::mutex g_OutputLock;
std::atomic<DebugOutputHook> g_Hook{nullptr};
std::atomic<bool> g_ShowDetails{true};

#ifdef _WIN32
// The debugger output stream proper: a debugger or a viewer such as DebugView shows the line.
void ToDebugger(std::string_view utf8) {
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) {
        return;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
    OutputDebugStringW(wide.c_str());
}
#endif

}  // namespace

void DebugOutput(std::string_view text) {
    std::lock_guard lock(g_OutputLock);
    // The hook runs with the lock held, so it must not call DebugOutput or SetDebugOutputHook
    // itself.
    if (const DebugOutputHook hook = g_Hook.load()) {
        hook(text);
        return;
    }
#ifdef _WIN32
    ToDebugger(text);
#endif
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void DebugOutput(std::u16string_view text) {
    DebugOutput(std::string_view(ToUtf8(text)));
}

void DebugDetail(std::string_view text) {
    if (g_ShowDetails.load()) {
        DebugOutput(text);
        return;
    }
#ifdef _WIN32
    std::lock_guard lock(g_OutputLock);
    ToDebugger(text);
#endif
}

void ShowDebugDetails(bool show) {
    g_ShowDetails.store(show);
}

void SetDebugOutputHook(DebugOutputHook hook) {
    std::lock_guard lock(g_OutputLock);
    g_Hook.store(hook);
}

}  // namespace tevoro
