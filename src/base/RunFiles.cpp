#include "base/RunFiles.h"

#include <utility>

#include "base/SystemPath.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace tevoro {

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
#ifdef _WIN32
    // No access asked for, every kind of sharing allowed: looking does not disturb a run that holds
    // the file. Backup semantics let a directory be looked at too.
    const HANDLE handle = CreateFileW(SystemPath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
}

void RunFiles::Add(const std::filesystem::path& path, std::string role) {
    if (const std::optional<FileIdentity> id = IdentityOf(path)) {
        Add(*id, path, std::move(role));
    }
}

void RunFiles::Add(const FileIdentity& id, const std::filesystem::path& path, std::string role) {
    m_Entries.push_back({id, std::move(role), path});
}

const RunFiles::Entry* RunFiles::Find(const FileIdentity& id) const {
    for (const Entry& entry : m_Entries) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

std::string RunFiles::SameFileAs(const std::filesystem::path& path) const {
    const std::optional<FileIdentity> id = IdentityOf(path);
    const Entry* entry = id ? Find(*id) : nullptr;
    return entry != nullptr ? SameFileAs(*entry) : std::string();
}

std::string RunFiles::SameFileAs(const Entry& entry) {
    const std::u8string name = entry.path.u8string();
    return "is the same file as " + entry.role + " " + std::string(name.begin(), name.end());
}

}  // namespace tevoro
