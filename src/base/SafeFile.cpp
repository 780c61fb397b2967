#include "base/SafeFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/SystemPath.h"

#ifdef _WIN32
#include <windows.h>

#include "base/Utf8.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tevoro {

namespace {

void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

// The run's files: a file that is one of them is refused.
std::string SameAsRunFile(const SafeFileOptions& options, const FileIdentity& id) {
    if (options.runFiles == nullptr) {
        return {};
    }
    const RunFiles::Entry* entry = options.runFiles->Find(id);
    return entry != nullptr ? RunFiles::SameFileAs(*entry) : std::string();
}

void AddToRunFiles(const SafeFileOptions& options, const FileIdentity& id,
                   const std::filesystem::path& path) {
    if (options.runFiles != nullptr && !options.role.empty()) {
        options.runFiles->Add(id, path, options.role);
    }
}

#ifdef _WIN32

std::string SystemReason(const char* what, DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string words;
    if (n > 0 && text != nullptr) {
        words.assign(text, text + n);
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    // The system's sentence without its full stop and line end.
    while (!words.empty() && (words.back() == u'\n' || words.back() == u'\r' ||
                              words.back() == u' ' || words.back() == u'.')) {
        words.pop_back();
    }
    std::string result = std::string(what) + ": ";
    result += words.empty() ? "error " + std::to_string(error) : ToUtf8(words);
    return result;
}

HANDLE AsHandle(void* handle) {
    return static_cast<HANDLE>(handle);
}

#else

std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

#endif

}  // namespace

SafeFile::~SafeFile() {
    Close();
}

bool SafeFile::Create(const std::filesystem::path& path, const SafeFileOptions& options,
                      std::string* reason) {
    if (!Open(path, options, reason)) {
        return false;
    }
    if (!Empty(reason)) {
        Close();
        return false;
    }
    return true;
}

SafeFile::SafeFile(SafeFile&& other) noexcept {
    *this = std::move(other);
}

#ifdef _WIN32

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Handle = std::exchange(other.m_Handle, nullptr);
        m_Path = std::move(other.m_Path);
        m_Made = std::exchange(other.m_Made, false);
    }
    return *this;
}

namespace {

// Removes the file a refused open made, when path still leads to it.
void RemoveMade(HANDLE handle, const std::filesystem::path& systemPath) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    const FileIdentity made{info.dwVolumeSerialNumber,
                            (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    if (known && IdentityOf(systemPath) == made) {
        DeleteFileW(systemPath.c_str());
    }
}

}  // namespace

bool SafeFile::Open(const std::filesystem::path& path, const SafeFileOptions& options,
                    std::string* reason) {
    Close();
    const std::filesystem::path systemPath = SystemPath(path);
    // Looked at before the open as well: another output of this run holds its file against writers,
    // and the open would only say that it is in use.
    if (const std::optional<FileIdentity> there = IdentityOf(systemPath)) {
        if (std::string same = SameAsRunFile(options, *there); !same.empty()) {
            SetReason(reason, std::move(same));
            return false;
        }
    }
    // OPEN_ALWAYS empties nothing: the checks below look at what was opened first. A reparse point
    // (a symbolic link, a junction) is opened itself, not followed. Others may read the file while
    // it is open; with exclusive nobody else may write it, so a second run's open fails with a
    // sharing violation before it touches anything.
    const DWORD share = (options.exclusive ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE) |
                        (options.renamable ? FILE_SHARE_DELETE : 0);
    const HANDLE handle =
        CreateFileW(systemPath.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool made = handle != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(systemPath.c_str());
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            SetReason(reason, "is in use by another run");
        } else if (attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            SetReason(reason, "is a symbolic link or junction");
        } else if (attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            SetReason(reason, "is not a regular file");
        } else {
            SetReason(reason, SystemReason("cannot be opened", error));
        }
        return false;
    }
    const auto refuse = [&](std::string text) {
        if (made) {
            RemoveMade(handle, systemPath);
        } else {
            CloseHandle(handle);
        }
        SetReason(reason, std::move(text));
        return false;
    };
    // NUL, CON, COM1, a pipe: not a file on a disk.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return refuse("is not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        return refuse(SystemReason("cannot be examined", GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return refuse("is a symbolic link or junction");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return refuse("is not a regular file");
    }
    const FileIdentity id{info.dwVolumeSerialNumber,
                          (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    if (std::string same = SameAsRunFile(options, id); !same.empty()) {
        return refuse(std::move(same));
    }
    // Another name for the same file may sit where the writer of this one has no say.
    if (info.nNumberOfLinks > 1) {
        return refuse("has more than one hard link");
    }
    m_Handle = handle;
    m_Path = systemPath;
    m_Made = made;
    AddToRunFiles(options, id, path);
    return true;
}

bool SafeFile::Empty(std::string* reason) {
    if (m_Handle == nullptr) {
        SetReason(reason, "is not open");
        return false;
    }
    if (SetFilePointerEx(AsHandle(m_Handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN) == 0 ||
        SetEndOfFile(AsHandle(m_Handle)) == 0) {
        SetReason(reason, SystemReason("cannot be emptied", GetLastError()));
        return false;
    }
    return true;
}

void SafeFile::Discard() {
    if (m_Handle != nullptr && m_Made) {
        RemoveMade(AsHandle(m_Handle), m_Path);
        m_Handle = nullptr;
    }
    Close();
}

bool SafeFile::Write(const void* data, size_t size, std::string* reason) {
    if (m_Handle == nullptr) {
        SetReason(reason, "is not open");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (WriteFile(AsHandle(m_Handle), bytes, part, &written, nullptr) == 0) {
            SetReason(reason, SystemReason("cannot be written", GetLastError()));
            return false;
        }
        if (written == 0) {
            SetReason(reason, "cannot be written: nothing was taken");
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool SafeFile::TruncateTo(uint64_t size) {
    if (m_Handle == nullptr) {
        return false;
    }
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(AsHandle(m_Handle), position, nullptr, FILE_BEGIN) != 0 &&
           SetEndOfFile(AsHandle(m_Handle)) != 0;
}

void SafeFile::Close() {
    if (m_Handle != nullptr) {
        CloseHandle(AsHandle(m_Handle));  // gives up the hold with the handle
        m_Handle = nullptr;
    }
    m_Made = false;
}

bool SafeFile::IsOpen() const {
    return m_Handle != nullptr;
}

#else

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Fd = std::exchange(other.m_Fd, -1);
        m_Path = std::move(other.m_Path);
        m_Made = std::exchange(other.m_Made, false);
    }
    return *this;
}

namespace {

// Removes the file a refused open made, when path still leads to it.
void RemoveMade(int fd, const std::filesystem::path& path) {
    struct stat made {};
    struct stat there {};
    if (::fstat(fd, &made) == 0 && ::lstat(path.c_str(), &there) == 0 &&
        made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
        ::unlink(path.c_str());
    }
    ::close(fd);
}

}  // namespace

bool SafeFile::Open(const std::filesystem::path& path, const SafeFileOptions& options,
                    std::string* reason) {
    Close();
    // Nothing here empties the file: O_TRUNC would do so before the checks below have looked at
    // what was opened. O_NONBLOCK keeps a named pipe without a reader from blocking the open; it is
    // cleared once the file is known to be a regular one. The file is made only where nothing is
    // (O_EXCL), so the open knows whether it made it.
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool made = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, options.ownerOnly ? 0600 : 0644);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        // Say what is in the way when something is (a link, a directory, a pipe without a
        // reader), rather than the system's word for how the open failed.
        const int error = errno;
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
            SetReason(reason, "is a symbolic link");
        } else if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
            SetReason(reason, "is not a regular file");
        } else {
            SetReason(reason, SystemReason("cannot be opened", error));
        }
        return false;
    }
    const auto refuse = [&](std::string text) {
        if (made) {
            RemoveMade(fd, path);
        } else {
            ::close(fd);
        }
        SetReason(reason, std::move(text));
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return refuse(SystemReason("cannot be examined", errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("is not a regular file");
    }
    const FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (std::string same = SameAsRunFile(options, id); !same.empty()) {
        return refuse(std::move(same));
    }
    // Another name for the same file may sit where the writer of this one has no say.
    if (st.st_nlink > 1) {
        return refuse("has more than one hard link");
    }
    if (options.exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return refuse(error == EWOULDBLOCK ? std::string("is in use by another run")
                                           : SystemReason("cannot be locked", error));
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return refuse(SystemReason("cannot be set up", errno));
    }
    m_Fd = fd;
    m_Path = path;
    m_Made = made;
    AddToRunFiles(options, id, path);
    return true;
}

bool SafeFile::Empty(std::string* reason) {
    if (m_Fd < 0) {
        SetReason(reason, "is not open");
        return false;
    }
    if (::ftruncate(m_Fd, 0) != 0 || ::lseek(m_Fd, 0, SEEK_SET) != 0) {
        SetReason(reason, SystemReason("cannot be emptied", errno));
        return false;
    }
    return true;
}

void SafeFile::Discard() {
    if (m_Fd >= 0 && m_Made) {
        RemoveMade(m_Fd, m_Path);
        m_Fd = -1;
    }
    Close();
}

bool SafeFile::Write(const void* data, size_t size, std::string* reason) {
    if (m_Fd < 0) {
        SetReason(reason, "is not open");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_Fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetReason(reason, SystemReason("cannot be written", errno));
            return false;
        }
        if (n == 0) {
            SetReason(reason, SystemReason("cannot be written", EIO));
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SafeFile::TruncateTo(uint64_t size) {
    if (m_Fd < 0) {
        return false;
    }
    const auto length = static_cast<off_t>(size);
    return ::ftruncate(m_Fd, length) == 0 && ::lseek(m_Fd, length, SEEK_SET) == length;
}

void SafeFile::Close() {
    if (m_Fd >= 0) {
        ::close(m_Fd);  // gives up the lock with the last descriptor of the open file
        m_Fd = -1;
    }
    m_Made = false;
}

bool SafeFile::IsOpen() const {
    return m_Fd >= 0;
}

#endif

}  // namespace tevoro
