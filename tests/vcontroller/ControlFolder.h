#pragma once
// The control folder of the controller harnesses (tevoro-vcontroller, tevoro-gadget): a program
// under test pulls or puts back a controller's cable by creating a file there. "unplug" and
// "plug" act on every controller, "unplug-N" and "plug-N" on the one at place N (its node
// /dev/hidrawN at the start); the file is removed once taken. A number with no controller is left
// alone.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tevoro::vc {

class ControlFolder {
public:
    // act(which, plug): which is the controller's place, or none for every controller.
    using Action = std::function<void(std::optional<size_t> which, bool plug)>;

    ControlFolder(std::filesystem::path dir, size_t controllers, Action act)
        : m_Dir(std::move(dir)), m_Controllers(controllers), m_Act(std::move(act)) {}
    ~ControlFolder() { Stop(); }
    ControlFolder(const ControlFolder&) = delete;
    ControlFolder& operator=(const ControlFolder&) = delete;

    bool Start(std::string& error) {
        m_Inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_Inotify < 0 || pipe2(m_StopPipe, O_CLOEXEC) != 0 ||
            inotify_add_watch(m_Inotify, m_Dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) <
                0) {
            error = std::string("cannot watch the control folder: ") + std::strerror(errno);
            return false;
        }
        m_Thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        if (m_Thread.joinable()) {
            const char stop = 1;
            (void)!write(m_StopPipe[1], &stop, 1);
            m_Thread.join();
        }
        for (int fd : {m_Inotify, m_StopPipe[0], m_StopPipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        m_Inotify = m_StopPipe[0] = m_StopPipe[1] = -1;
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_Inotify, POLLIN, 0}, {m_StopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = read(m_Inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0) {
                    continue;
                }
                Request(e->name);
            }
        }
    }

    void Request(const std::string& name) {
        const bool unplug = name.rfind("unplug", 0) == 0;
        if (!unplug && name.rfind("plug", 0) != 0) {
            return;
        }
        const std::string rest = name.substr(unplug ? 6 : 4);
        std::optional<size_t> which;
        if (!rest.empty()) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(rest.c_str() + 1, &end, 10);
            if (rest[0] != '-' || rest.size() < 2 || rest[1] < '0' || rest[1] > '9' ||
                *end != '\0' || n >= m_Controllers) {
                return;
            }
            which = n;
        }
        std::error_code ec;
        if (!std::filesystem::remove(m_Dir / name, ec)) {
            return;  // already taken
        }
        m_Act(which, !unplug);
    }

    std::filesystem::path m_Dir;
    size_t m_Controllers;
    Action m_Act;
    int m_Inotify = -1;
    int m_StopPipe[2] = {-1, -1};
    std::thread m_Thread;
};

}  // namespace tevoro::vc
