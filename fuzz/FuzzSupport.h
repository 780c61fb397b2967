#pragma once
// Shared by the fuzz targets: a scratch directory for the image, quiet diagnostics, a language.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/Diagnostics.h"
#include "texts/UiLanguage.h"

namespace tevoro::fuzz {

// Where the scratch directory goes: memory (/dev/shm) where there is one, else the temp folder.
inline std::filesystem::path ScratchRoot() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

// Removes the scratch folders of fuzzer processes that are gone: libFuzzer ends a run with _Exit
// after -max_total_time or -runs, so the exit handler below does not always run.
inline void RemoveStaleScratchDirs(const std::filesystem::path& root) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "tevoro-fuzz-";
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// One directory per process, reused by every input.
inline const std::filesystem::path& ScratchDir() {
    static const std::filesystem::path dir = [] {
        RemoveStaleScratchDirs(ScratchRoot());
        auto d = ScratchRoot() / ("tevoro-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ScratchDir(), ec);
        });
        return d;
    }();
    return dir;
}

// A log path that cannot be created: the update then runs without a log (the texts are still
// built, only not written). Writing the log through, two texts per chunk, would cost more than
// the rest of a run; the log's own file handling has its tests.
inline std::filesystem::path NoLogPath() {
    return ScratchDir() / "no-such-folder" / "1.txt";
}

// Drops the DebugOutput lines (CHid's device path on every open, and so on).
inline void QuietDiagnostics() {
    SetDebugOutputHook([](std::string_view) {});
}

inline void WriteBytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class EnglishUi final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

// Stops the fuzzer with a crash report when an invariant of the run does not hold.
inline void Require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace tevoro::fuzz
