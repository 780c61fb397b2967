#include "flasher/FlashDump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tevoro::cli {

#ifndef _WIN32

FlashDumpFile::~FlashDumpFile() {
    if (m_Fd >= 0) {
        ::close(m_Fd);
    }
}

bool FlashDumpFile::Open(const std::string& path, std::string& error) {
    m_Path = path;
    // O_NONBLOCK: a FIFO without a reader must be refused, not waited on.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP) {
            error = path + " is a symbolic link; give the path of a regular file";
        } else if (e == EISDIR || e == ENXIO) {
            error = path + " is not a regular file";
        } else {
            error = path + " cannot be opened: " + std::strerror(e);
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (::ftruncate(fd, 0) != 0) {
        error = path + " cannot be emptied: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_Fd = fd;
    return true;
}

bool FlashDumpFile::Write(const std::vector<uint8_t>& bytes, std::string& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_Fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = m_Path + " cannot be written: " + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

#else

FlashDumpFile::~FlashDumpFile() {
    if (m_File != nullptr) {
        std::fclose(m_File);
    }
}

bool FlashDumpFile::Open(const std::string& path, std::string& error) {
    m_Path = path;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::is_symlink(status)) {
        error = path + " is a symbolic link; give the path of a regular file";
        return false;
    }
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = path + " is not a regular file";
        return false;
    }
    m_File = std::fopen(path.c_str(), "wb");
    if (m_File == nullptr) {
        error = path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool FlashDumpFile::Write(const std::vector<uint8_t>& bytes, std::string& error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_File) != bytes.size() ||
        std::fflush(m_File) != 0) {
        error = m_Path + " cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

#endif

}  // namespace tevoro::cli
