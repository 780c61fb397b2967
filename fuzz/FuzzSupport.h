#pragma once
// Shared by the fuzz targets: a scratch directory for the image and the log, and a language.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "texts/UiLanguage.h"

namespace tevoro::fuzz {

// One directory per process, reused by every input.
inline const std::filesystem::path& ScratchDir() {
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("tevoro-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("tevoro-fuzz-" + std::to_string(::getpid())),
                                        ec);
        });
        return d;
    }();
    return dir;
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
