#include "base/RunFiles.h"

#include <utility>

#include "base/SystemPath.h"

#ifdef _WIN32
#include <windows.h>

#include "base/Utf8.h"
#else
#include <sys/stat.h>
#endif

namespace tevoro {

namespace {

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return {name.begin(), name.end()};
}

// A name as the file system compares it. Windows compares names without regard to case, by the
// system's own upper-casing of each UTF-16 unit.
std::string ComparedName(const std::filesystem::path& name) {
#ifdef _WIN32
    std::wstring text = name.native();
    if (!text.empty()) {
        std::wstring upper(text.size(), L'\0');
        const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                                    static_cast<int>(text.size()), upper.data(),
                                    static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (n > 0) {
            upper.resize(static_cast<size_t>(n));
            text = std::move(upper);
        }
    }
    return ToUtf8(std::u16string(text.begin(), text.end()));
#else
    return Utf8Of(name);
#endif
}

}  // namespace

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

FilePlace PlaceOf(const std::filesystem::path& path) {
    // On Windows the system's own full form: "." and ".." resolved, and the dots and spaces that
    // end a name dropped, as the file calls do. Elsewhere the directory is looked up as given, so
    // the system resolves its links and "..".
    const std::filesystem::path full = SystemPath(path);
    const std::filesystem::path name = full.filename();
    FilePlace place;
    if (!name.empty() && name != "." && name != "..") {
        place.directory = IdentityOf(full.has_parent_path() ? full.parent_path() : ".");
    }
    if (place.directory) {
        place.name = ComparedName(name);
    } else {
#ifdef _WIN32
        place.name = ComparedName(full);  // the long form is absolute and normal already
#else
        std::error_code ec;
        place.name = ComparedName(std::filesystem::absolute(full, ec).lexically_normal());
#endif
    }
    return place;
}

void RunFiles::Add(const std::filesystem::path& path, std::string role) {
    if (const std::optional<FileIdentity> id = IdentityOf(path)) {
        Add(*id, path, std::move(role));
    }
}

void RunFiles::Add(const FileIdentity& id, const std::filesystem::path& path, std::string role) {
    m_Entries.push_back({id, std::nullopt, std::move(role), path});
}

void RunFiles::AddPlanned(const std::filesystem::path& path, std::string role) {
    if (const std::optional<FileIdentity> id = IdentityOf(path)) {
        Add(*id, path, std::move(role));
    } else {
        m_Entries.push_back({std::nullopt, PlaceOf(path), std::move(role), path});
    }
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
    const Entry* entry = nullptr;
    if (const std::optional<FileIdentity> id = IdentityOf(path)) {
        entry = Find(*id);
    } else {
        // Not there yet: the same file only as another that is not there yet, made in the same
        // place.
        const FilePlace place = PlaceOf(path);
        for (const Entry& e : m_Entries) {
            if (e.place == place) {
                entry = &e;
                break;
            }
        }
    }
    return entry != nullptr ? SameFileAs(*entry) : std::string();
}

std::string RunFiles::SameFileAs(const Entry& entry) {
    return "is the same file as " + entry.role + " " + Utf8Of(entry.path);
}

}  // namespace tevoro
