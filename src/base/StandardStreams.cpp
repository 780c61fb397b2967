#include "base/StandardStreams.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace tevoro {

void EnsureStandardStreams() {
#ifdef _WIN32
    struct Stream {
        DWORD id;
        std::FILE* file;
        DWORD access;
        const wchar_t* mode;
    };
    const Stream streams[] = {
        {STD_INPUT_HANDLE, stdin, GENERIC_READ, L"rb"},
        {STD_OUTPUT_HANDLE, stdout, GENERIC_WRITE, L"wb"},
        {STD_ERROR_HANDLE, stderr, GENERIC_WRITE, L"wb"},
    };
    for (const Stream& s : streams) {
        const HANDLE handle = GetStdHandle(s.id);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            const HANDLE null = CreateFileW(L"NUL", s.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            if (null != INVALID_HANDLE_VALUE) {
                SetStdHandle(s.id, null);
            }
        }
        // A program without a console has C streams on no file at all (descriptor -2).
        if (_fileno(s.file) < 0) {
            [[maybe_unused]] std::FILE* reopened = _wfreopen(L"NUL", s.mode, s.file);
        }
    }
#else
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is fd itself, since the ones below it are open by now.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
#endif
}

}  // namespace tevoro
