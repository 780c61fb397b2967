#include "base/SafeFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tevoro {

namespace {

std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

}  // namespace

SafeFile::~SafeFile() {
    Close();
}

SafeFile::SafeFile(SafeFile&& other) noexcept {
    *this = std::move(other);
}

#ifdef _WIN32

// For now the plain open of the C library. Denying others the right to write while the file is
// open keeps a second run away from it: its open fails with a sharing violation before the file
// is emptied.

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_File = std::exchange(other.m_File, nullptr);
    }
    return *this;
}

bool SafeFile::Create(const std::filesystem::path& path, const SafeFileOptions& options,
                      std::string* reason) {
    Close();
    errno = 0;
    m_File = _wfsopen(path.c_str(), L"wb", options.exclusive ? _SH_DENYWR : _SH_DENYNO);
    if (m_File == nullptr) {
        SetReason(reason, SystemReason("cannot be opened", errno != 0 ? errno : EACCES));
        return false;
    }
    return true;
}

bool SafeFile::Write(const void* data, size_t size, std::string* reason) {
    if (m_File == nullptr) {
        SetReason(reason, "is not open");
        return false;
    }
    errno = 0;
    const bool written = std::fwrite(data, 1, size, m_File) == size;
    const bool flushed = std::fflush(m_File) == 0;
    if (!written || !flushed) {
        SetReason(reason, SystemReason("cannot be written", errno != 0 ? errno : EIO));
        return false;
    }
    return true;
}

bool SafeFile::TruncateTo(uint64_t size) {
    if (m_File == nullptr || std::fflush(m_File) != 0) {
        return false;
    }
    const int fd = _fileno(m_File);
    const auto length = static_cast<long long>(size);
    return _chsize_s(fd, length) == 0 && _fseeki64(m_File, length, SEEK_SET) == 0;
}

void SafeFile::Close() {
    if (m_File != nullptr) {
        std::fclose(m_File);
        m_File = nullptr;
    }
}

bool SafeFile::IsOpen() const {
    return m_File != nullptr;
}

#else

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Fd = std::exchange(other.m_Fd, -1);
    }
    return *this;
}

bool SafeFile::Create(const std::filesystem::path& path, const SafeFileOptions& options,
                      std::string* reason) {
    Close();
    // Nothing here empties the file: O_TRUNC would do so before the checks below have looked at
    // what was opened. O_NONBLOCK keeps a named pipe without a reader from blocking the open; it is
    // cleared once the file is known to be a regular one.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               options.ownerOnly ? 0600 : 0644);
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
        ::close(fd);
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
    // Another name for the same file may sit where the writer of this one has no say.
    if (st.st_nlink > 1) {
        return refuse("has more than one hard link");
    }
    if (options.exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return refuse(error == EWOULDBLOCK ? std::string("is in use by another run")
                                           : SystemReason("cannot be locked", error));
    }
    if (::ftruncate(fd, 0) != 0) {
        return refuse(SystemReason("cannot be emptied", errno));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return refuse(SystemReason("cannot be set up", errno));
    }
    m_Fd = fd;
    return true;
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
}

bool SafeFile::IsOpen() const {
    return m_Fd >= 0;
}

#endif

}  // namespace tevoro
