/*
 * Lets programs take turns through a lock on a file, and renames files with or without replacing
 * what is there. Each operation has a Windows and a POSIX form that report alike: true, or false
 * with a reason, which a caller may decline by passing null. A FolderLock stores its handle or
 * descriptor only once Take has succeeded, and its destructor gives that up, so the hold lasts as
 * long as the object.
 */
#include "base/FolderFiles.h"

#include <cerrno>
#include <cstring>

#include "base/SystemPath.h"

#ifdef _WIN32
#include <windows.h>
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

#ifdef _WIN32
// The number stands in the text as it is, for example "cannot be opened: system error 5".
std::string SystemReason(const char* what, DWORD error) {
    return std::string(what) + ": system error " + std::to_string(error);
}
#else
std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}
#endif

}  // namespace

#ifdef _WIN32

FolderLock::~FolderLock() {
    if (m_Handle != nullptr) {
        // Given up before the handle is closed: a close alone frees the byte only when the system
        // gets to it, and a program waiting for it may wait on.
        OVERLAPPED at{};
        // The range must be the one Take locked: one byte at offset 0, which the zeroed OVERLAPPED
        // gives.
        UnlockFileEx(static_cast<HANDLE>(m_Handle), 0, 1, 0, &at);
        CloseHandle(static_cast<HANDLE>(m_Handle));
    }
}

// Call this once per object: a second call opens the file anew and would wait for the hold the
// object already has.
bool FolderLock::Take(const std::filesystem::path& lockFile, std::string* reason) {
    const HANDLE handle =
        CreateFileW(SystemPath(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetReason(reason, SystemReason("cannot be opened", GetLastError()));
        return false;
    }
    // Waits while another program holds its first byte.
    OVERLAPPED at{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) == 0) {
        // Kept before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetReason(reason, SystemReason("cannot be locked", error));
        return false;
    }
    m_Handle = handle;
    return true;
}

bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason) {
    if (MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING) !=
        0) {
        return true;
    }
    const DWORD error = GetLastError();
    // Only a missing file counts as nothing to move; a missing folder has another code and is
    // reported.
    if (error == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    SetReason(reason, SystemReason("cannot be renamed", error));
    return false;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason) {
    // Without the replace flag the system itself refuses a taken name, so no separate check can be
    // overtaken.
    if (MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), 0) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    SetReason(reason, error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                          ? std::string("is there already")
                          : SystemReason("cannot be renamed", error));
    return false;
}

#else

FolderLock::~FolderLock() {
    if (m_Fd >= 0) {
        ::close(m_Fd);  // the hold ends with the descriptor
    }
}

bool FolderLock::Take(const std::filesystem::path& lockFile, std::string* reason) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would
    // prolong the hold after this object is gone.
    const int fd =
        ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        SetReason(reason, SystemReason("cannot be opened", errno));
        return false;
    }
    // A signal can interrupt the wait with EINTR, which is no failure, so the wait starts again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            SetReason(reason, SystemReason("cannot be locked", error));
            return false;
        }
    }
    m_Fd = fd;
    return true;
}

bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason) {
    if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    SetReason(reason, SystemReason("cannot be renamed", errno));
    return false;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason) {
    // A second name that fails where one is, then the first one gone: the file is never missing
    // and nothing is replaced.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // Copied at once, because building the reason text may change errno.
        const int error = errno;
        SetReason(reason, error == EEXIST ? std::string("is there already")
                                          : SystemReason("cannot be renamed", error));
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

#endif

}  // namespace tevoro
