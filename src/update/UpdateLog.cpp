#include "update/UpdateLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevoro {

namespace {

std::FILE* OpenForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

// The one platform-specific bit: the full path of the running executable.
std::filesystem::path ExecutablePath() {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    if (n == 0 || n >= 32768) {
        return {};
    }
    return std::filesystem::path(std::wstring(buffer, n));
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
#endif
}

}  // namespace

void UpdateDiagnostic(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

UpdateLog::~UpdateLog() {
    Close();
}

bool UpdateLog::Create(const std::filesystem::path& path, std::string* error) {
    std::lock_guard lock(m_Lock);
    if (m_File != nullptr) {
        std::fclose(m_File);
        m_File = nullptr;
    }
    m_Path.clear();
    errno = 0;
    m_File = OpenForWriting(path);
    if (m_File == nullptr) {
        if (error != nullptr) {
            *error = errno != 0 ? std::strerror(errno) : "cannot be created";
        }
        return false;
    }
    m_Path = path;
    static constexpr unsigned char kBom[2] = {0xFF, 0xFE};
    std::fwrite(kBom, 1, sizeof kBom, m_File);
    std::fflush(m_File);
    return true;
}

void UpdateLog::Close() {
    std::lock_guard lock(m_Lock);
    if (m_File != nullptr) {
        std::fclose(m_File);
        m_File = nullptr;
    }
}

bool UpdateLog::IsOpen() const {
    std::lock_guard lock(m_Lock);
    return m_File != nullptr;
}

std::filesystem::path UpdateLog::Path() const {
    std::lock_guard lock(m_Lock);
    return m_Path;
}

void UpdateLog::WriteLogText(std::u16string_view text) {
    std::lock_guard lock(m_Lock);
    if (m_File == nullptr) {
        return;
    }
    unsigned char bytes[256];
    size_t used = 0;
    for (const char16_t unit : text) {
        bytes[used++] = static_cast<unsigned char>(unit & 0xFF);
        bytes[used++] = static_cast<unsigned char>(unit >> 8);
        if (used == sizeof bytes) {
            std::fwrite(bytes, 1, used, m_File);
            used = 0;
        }
    }
    if (used != 0) {
        std::fwrite(bytes, 1, used, m_File);
    }
    // Written through: a killed process keeps every text written so far.
    std::fflush(m_File);
}

std::filesystem::path LogPathBesideExecutable() {
    const auto exe = ExecutablePath();
    if (exe.empty()) {
        return {};
    }
    return exe.parent_path() / "1.txt";
}

std::filesystem::path LogPathInStateDirectory() {
#ifdef _WIN32
    // %LOCALAPPDATA%\tevoro-update\1.txt
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') {
        return {};
    }
    return std::filesystem::path(local) / "tevoro-update" / "1.txt";
#else
    std::filesystem::path base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (state != nullptr && *state != '\0' && std::filesystem::path(state).is_absolute()) {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            return {};
        }
        base = std::filesystem::path(home) / ".local" / "state";
    }
    return base / "tevoro-update" / "1.txt";
#endif
}

std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory) {
    std::string why;
    if (!explicitPath.empty()) {
        if (log.Create(explicitPath, &why)) {
            return explicitPath;
        }
        UpdateDiagnostic("Update log " + explicitPath.string() + " cannot be created (" + why +
                         "); the update runs without a log");
        return {};
    }
    std::string besideWhy = "its place is unknown";
    if (!besideExecutable.empty() && log.Create(besideExecutable, &besideWhy)) {
        return besideExecutable;
    }
    if (!inStateDirectory.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(inStateDirectory.parent_path(), ec);
        if (log.Create(inStateDirectory, &why)) {
            UpdateDiagnostic("Update log " + besideExecutable.string() + " cannot be created (" +
                             besideWhy + "); writing the update log to " +
                             inStateDirectory.string());
            return inStateDirectory;
        }
    } else {
        why = "no state directory";
    }
    UpdateDiagnostic("Update log cannot be created beside the executable (" + besideWhy +
                     ") nor in the state directory (" + why + "); the update runs without a log");
    return {};
}

}  // namespace tevoro
