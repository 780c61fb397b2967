/*
 * Asks the system for the running program's path, through the module file name on Windows and the
 * /proc/self/exe link elsewhere.
 */
#include "base/ExecutablePath.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>
#endif

namespace tevoro {

std::filesystem::path ExecutablePath() {
#ifdef _WIN32
    // The longest path the wide APIs take.
    constexpr DWORD kCapacity = 32768;
    std::vector<wchar_t> buffer(kCapacity);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), kCapacity);
    // A result that fills the buffer was cut short, so it counts as failure.
    if (n == 0 || n >= kCapacity) {
        return {};
    }
    return std::filesystem::path(std::wstring(buffer.data(), n));
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
#endif
}

}  // namespace tevoro
