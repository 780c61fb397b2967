// The gap library: preloaded (before umockdev's own preload) into every program that runs against
// the virtual controller. umockdev serves the mocked /dev/hidraw node's open, ioctl, read and
// write from the harness, but three things a HID library relies on it does not do:
//
//   poll()   The node is a pseudo-terminal underneath, whose readiness says nothing about input
//            reports. Here poll() asks the harness instead (HIDRAW_WAIT), so a timed read sees a
//            report as soon as it is there and a removed device as POLLERR | POLLHUP, as on
//            hidraw.
//   fstat()  reports the pseudo-terminal's device number; here it reports the node's own (from
//            its sysfs "dev" attribute), so looking the handle up in udev by number works.
//   udev_device_new_from_devnum()
//            resolves /sys/dev/char/M:m past the mocked sysfs tree; here it follows that link's
//            "devices/..." target inside the tree. A number with no link is no device.
//
// Everything else passes through untouched; a process that opens no hidraw node sees no change.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vcontroller/HidrawWait.h"

struct udev;
struct udev_device;

namespace {

using tevoro::vc::HIDRAW_WAIT;
using tevoro::vc::WAIT_GONE;
using tevoro::vc::WAIT_REPORT;

// The device number of each descriptor opened on a /dev/hidraw node; 0 for every other one.
constexpr int kMaxFd = 65536;
std::atomic<dev_t> g_Nodes[kMaxFd];

// How long a poll() over both mocked nodes and ordinary descriptors waits on the others before it
// asks the nodes again (wine's device thread polls its control pipe, the udev monitor and every
// hidraw node at once, with no time-out).
constexpr int kMixedSliceMs = 2;

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool IsHidrawPath(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/hidraw", 11) != 0 || path[11] == '\0') {
        return false;
    }
    for (const char* p = path + 11; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// The node's number as its sysfs entry gives it ("245:0"); the usual hidraw major if that cannot
// be read.
dev_t NodeNumber(const char* path) {
    const std::string attr = std::string("/sys/class/hidraw/") + (path + 5) + "/dev";
    unsigned major = 0;
    unsigned minor = 0;
    const int fd = ::open(attr.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0 && std::sscanf(text, "%u:%u", &major, &minor) == 2) {
            return makedev(major, minor);
        }
    }
    return makedev(245, static_cast<unsigned>(std::atoi(path + 11)));
}

int Track(int fd, const char* path) {
    if (fd >= 0 && fd < kMaxFd && IsHidrawPath(path)) {
        const int saved = errno;
        g_Nodes[fd].store(NodeNumber(path));
        errno = saved;
    }
    return fd;
}

dev_t NodeOf(int fd) {
    return fd >= 0 && fd < kMaxFd ? g_Nodes[fd].load() : 0;
}

template <typename Stat>
void Patch(int fd, Stat* st) {
    if (const dev_t node = NodeOf(fd); node != 0 && st != nullptr) {
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = node;
    }
}

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the node; the readiness bits, or WAIT_GONE when the question itself fails.
int32_t AskNode(int fd, int32_t timeoutMs) {
    int32_t value = timeoutMs;
    if (ioctl(fd, HIDRAW_WAIT, &value) != 0) {
        return WAIT_GONE;
    }
    return value;
}

short ReventsFor(const pollfd& p, int32_t bits) {
    short revents = 0;
    if ((bits & WAIT_REPORT) != 0) {
        revents |= static_cast<short>(p.events & (POLLIN | POLLRDNORM));
    }
    revents |= static_cast<short>(p.events & (POLLOUT | POLLWRNORM));  // hidraw always takes one
    if ((bits & WAIT_GONE) != 0) {
        revents |= POLLERR | POLLHUP;
    }
    return revents;
}

using PollFn = int (*)(pollfd*, nfds_t, int);

int PollWithNodes(pollfd* fds, nfds_t count, int timeout, PollFn realPoll) {
    std::vector<nfds_t> nodes;
    std::vector<pollfd> others;
    std::vector<nfds_t> otherIndex;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (NodeOf(fds[i].fd) != 0) {
            nodes.push_back(i);
        } else {
            others.push_back(fds[i]);
            otherIndex.push_back(i);
        }
    }
    const bool onlyOneNode = nodes.size() == 1 && others.empty();
    const int64_t deadline = timeout < 0 ? -1 : NowMs() + timeout;
    for (;;) {
        const int64_t remaining = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
        int ready = 0;
        for (const nfds_t i : nodes) {
            // A poll of the node alone waits in the harness; otherwise the node is only asked, so
            // that umockdev's lock (one per process, held while a request is out) is free for
            // the other threads' writes while this one looks at its other descriptors.
            const int64_t wait = onlyOneNode ? remaining : 0;
            fds[i].revents = ReventsFor(
                fds[i],
                AskNode(fds[i].fd, static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX))));
            ready += fds[i].revents != 0 ? 1 : 0;
        }
        if (onlyOneNode) {
            return ready;
        }
        int slice = 0;
        if (ready == 0 && remaining != 0) {
            slice = static_cast<int>(remaining < 0 ? kMixedSliceMs
                                                   : std::min<int64_t>(remaining, kMixedSliceMs));
        }
        if (!others.empty()) {
            const int r = realPoll(others.data(), others.size(), slice);
            if (r < 0) {
                return r;
            }
            for (size_t k = 0; k < others.size(); ++k) {
                fds[otherIndex[k]].revents = others[k].revents;
                ready += others[k].revents != 0 ? 1 : 0;
            }
        } else if (slice > 0) {
            const timespec pause{0, static_cast<long>(slice) * 1000000};
            nanosleep(&pause, nullptr);
        }
        if (ready > 0 || remaining == 0) {
            return ready;
        }
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto next = Next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Track(next(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
    static const auto next = Next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Track(next(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Track(next(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Track(next(dir, path, flags, mode), path);
}

int __open_2(const char* path, int flags) {
    static const auto next = Next<int (*)(const char*, int)>("__open_2");
    return Track(next(path, flags), path);
}

int __open64_2(const char* path, int flags) {
    static const auto next = Next<int (*)(const char*, int)>("__open64_2");
    return Track(next(path, flags), path);
}

int close(int fd) {
    static const auto next = Next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) {
        g_Nodes[fd].store(0);
    }
    return next(fd);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto next = Next<PollFn>("poll");
    for (nfds_t i = 0; i < count; ++i) {
        if (NodeOf(fds[i].fd) != 0) {
            return PollWithNodes(fds, count, timeout, next);
        }
    }
    return next(fds, count, timeout);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto next =
        Next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    static const auto realPoll = Next<PollFn>("poll");
    for (nfds_t i = 0; i < count; ++i) {
        if (NodeOf(fds[i].fd) != 0) {
            const int ms = timeout == nullptr
                               ? -1
                               : static_cast<int>(timeout->tv_sec * 1000 +
                                                  (timeout->tv_nsec + 999999) / 1000000);
            return PollWithNodes(fds, count, ms, realPoll);
        }
    }
    return next(fds, count, timeout, mask);
}

int fstat(int fd, struct stat* st) {
    static const auto next = Next<int (*)(int, struct stat*)>("fstat");
    const int r = next(fd, st);
    if (r == 0) {
        Patch(fd, st);
    }
    return r;
}

int fstat64(int fd, struct stat64* st) {
    static const auto next = Next<int (*)(int, struct stat64*)>("fstat64");
    const int r = next(fd, st);
    if (r == 0) {
        Patch(fd, st);
    }
    return r;
}

int __fxstat(int version, int fd, struct stat* st) {
    static const auto next = Next<int (*)(int, int, struct stat*)>("__fxstat");
    const int r = next(version, fd, st);
    if (r == 0) {
        Patch(fd, st);
    }
    return r;
}

int __fxstat64(int version, int fd, struct stat64* st) {
    static const auto next = Next<int (*)(int, int, struct stat64*)>("__fxstat64");
    const int r = next(version, fd, st);
    if (r == 0) {
        Patch(fd, st);
    }
    return r;
}

udev_device* udev_device_new_from_devnum(udev* context, char type, dev_t number) {
    static const auto next =
        Next<udev_device* (*)(udev*, char, dev_t)>("udev_device_new_from_devnum");
    if (std::getenv("UMOCKDEV_DIR") == nullptr) {
        return next(context, type, number);
    }
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/%s/%u:%u", type == 'b' ? "block" : "char",
                  major(number), minor(number));
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const char* devices = nullptr;
    if (n > 0) {
        target[n] = '\0';
        devices = std::strstr(target, "devices/");
    }
    if (devices == nullptr) {
        errno = ENODEV;
        return nullptr;
    }
    static const auto fromSyspath = reinterpret_cast<udev_device* (*)(udev*, const char*)>(
        dlsym(RTLD_DEFAULT, "udev_device_new_from_syspath"));
    if (fromSyspath == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return fromSyspath(context, (std::string("/sys/") + devices).c_str());
}

}  // extern "C"
