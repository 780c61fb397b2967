#include "update/logind/LogindInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Diagnostics.h"

namespace tevoro {
namespace {

// A D-Bus call to a logind that hangs must not hold the update up for long.
constexpr uint64_t kCallTimeoutUs = 2'000'000;

class LogindHold final : public SleepHold {
public:
    explicit LogindHold(int fd) : m_Fd(fd) {}
    ~LogindHold() override { ::close(m_Fd); }  // logind drops the lock when it sees the close

private:
    int m_Fd;
};

class LogindInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepHold> Hold() override {
        std::string why;
        const int fd = Inhibit(why);
        if (fd < 0) {
            // No bus or no logind (a container, a system without systemd) is nothing to report.
            if (!why.empty() && !m_Said.exchange(true)) {
                DebugOutput("sleep and shutdown are not held off during the update: " + why +
                            "\n");
            }
            return nullptr;
        }
        return std::make_unique<LogindHold>(fd);
    }

private:
    // The lock's descriptor (our own copy), or -1 with why set (empty when there is no bus or no
    // logind on it).
    static int Inhibit(std::string& why) {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            if (r != -ENOENT && r != -ECONNREFUSED) {
                why = std::string("the system bus cannot be reached (") + std::strerror(-r) + ")";
            }
            return -1;
        }
        sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int fd = -1;
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                               "ssss", INHIBIT_WHAT, INHIBIT_WHO, INHIBIT_WHY, INHIBIT_MODE);
        if (r < 0) {
            if (!sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
                !sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                why = std::string("logind did not take the inhibitor lock (") +
                      (error.message != nullptr ? error.message : std::strerror(-r)) + ")";
            }
        } else {
            int lent = -1;
            r = sd_bus_message_read(reply, "h", &lent);
            // The reply owns the descriptor it carries: keep a copy of our own.
            fd = r < 0 ? -1 : ::fcntl(lent, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) {
                why = "logind's answer held no usable descriptor";
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return fd;
    }

    std::atomic<bool> m_Said{false};
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeLogindInhibitor() {
    return std::make_unique<LogindInhibitor>();
}

}  // namespace tevoro
