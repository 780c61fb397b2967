#include "base/SystemPath.h"

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace tevoro {

std::filesystem::path SystemPath(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& given = path.native();
    if (given.empty() || given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) {
        return path;
    }
    // Made absolute the way the system resolves a name: ".", ".." and "/" are resolved here, since
    // the prefix turns that off, and a device name such as NUL becomes its device path.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(buffer.size()),
                                         buffer.data(), nullptr);
        if (n == 0) {
            return path;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n);
    }
    const std::wstring full(buffer.begin(), buffer.end());
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return std::filesystem::path(LR"(\\?\)" + full);
    }
    if (full.starts_with(LR"(\\)") && !full.starts_with(LR"(\\?\)") &&
        !full.starts_with(LR"(\\.\)")) {
        return std::filesystem::path(LR"(\\?\UNC\)" + full.substr(2));
    }
    return std::filesystem::path(full);
#else
    return path;
#endif
}

}  // namespace tevoro
