#include "base/Diagnostics.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/Utf8.h"

namespace tevoro {
namespace {

std::mutex g_OutputLock;
std::atomic<DebugOutputHook> g_Hook{nullptr};

}  // namespace

void DebugOutput(std::string_view text) {
    std::lock_guard lock(g_OutputLock);
    if (const DebugOutputHook hook = g_Hook.load()) {
        hook(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void DebugOutput(std::u16string_view text) {
    DebugOutput(std::string_view(ToUtf8(text)));
}

void SetDebugOutputHook(DebugOutputHook hook) {
    std::lock_guard lock(g_OutputLock);
    g_Hook.store(hook);
}

}  // namespace tevoro
