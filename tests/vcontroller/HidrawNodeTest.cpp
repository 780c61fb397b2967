// The virtual controller's node as a program sees it, with the system calls hidapi and wine make:
// hidraw's reading rules (one report per read, cut to the buffer; every handle its own copy) and
// a removed device's failures. Runs under scripts/virtual-controller.sh (CTest starts it so).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <libudev.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wire/Packet.h"

namespace tevoro::vc {
namespace {

constexpr int kWaitMs = 10000;

// One type query, as the host writes it: report ID 0 and the 64 packet bytes.
std::array<uint8_t, 65> TypeQuery() {
    const auto packet = CommandPacket::Make({.cmd = CMD_GAMEPAD_TYPE}).Encode();
    std::array<uint8_t, 65> report{};
    std::copy(packet.begin(), packet.end(), report.begin() + 1);
    return report;
}

short PollIn(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 ? p.revents : 0;
}

// The hidraw devices udev lists now.
int Enumerated() {
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    int n = 0;
    for (udev_list_entry* l = udev_enumerate_get_list_entry(e); l != nullptr;
         l = udev_list_entry_get_next(l)) {
        ++n;
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return n;
}

// Waits for a uevent of the hidraw node with that action.
bool WaitForUevent(udev_monitor* monitor, const std::string& action) {
    for (;;) {
        pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) {
            return false;
        }
        while (udev_device* d = udev_monitor_receive_device(monitor)) {
            const char* a = udev_device_get_action(d);
            const bool match = a != nullptr && a == action;
            udev_device_unref(d);
            if (match) {
                return true;
            }
        }
    }
}

class HidrawNode : public ::testing::Test {
protected:
    void SetUp() override {
        const char* control = std::getenv("TEVORO_VCONTROLLER_CONTROL");
        ASSERT_NE(control, nullptr) << "run this under scripts/virtual-controller.sh (CTest does)";
        m_Control = control;
        m_Udev = udev_new();
        m_Monitor = udev_monitor_new_from_netlink(m_Udev, "kernel");
        ASSERT_NE(m_Monitor, nullptr);
        udev_monitor_filter_add_match_subsystem_devtype(m_Monitor, "hidraw", nullptr);
        ASSERT_EQ(udev_monitor_enable_receiving(m_Monitor), 0);
    }
    void TearDown() override {
        if (m_Monitor != nullptr) {
            udev_monitor_unref(m_Monitor);
        }
        udev_unref(m_Udev);
    }
    void Cable(const char* what) const { std::ofstream(m_Control / what).close(); }
    std::filesystem::path m_Control;
    udev* m_Udev = nullptr;
    udev_monitor* m_Monitor = nullptr;
};

TEST_F(HidrawNode, ReportsComeOnePerReadToEveryHandle) {
    const int a = open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    const int b = open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(a, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(static_cast<uint16_t>(info.vendor), 0x1209);
    EXPECT_EQ(static_cast<uint16_t>(info.product), 0x3208);
    struct stat st {};
    ASSERT_EQ(fstat(a, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(245, 0));

    // Two answers queued before anyone reads: two reads of a large buffer (as wine reads), on
    // each handle, not one read of both.
    const auto query = TypeQuery();
    ASSERT_EQ(write(a, query.data(), query.size()), 65);
    ASSERT_EQ(write(a, query.data(), query.size()), 65);
    uint8_t buffer[1024];
    for (const int fd : {a, b}) {
        for (int answer = 0; answer < 2; ++answer) {
            ASSERT_NE(PollIn(fd, kWaitMs) & POLLIN, 0) << "fd " << fd << " answer " << answer;
            ASSERT_EQ(read(fd, buffer, sizeof buffer), 64);
            EXPECT_TRUE(DecodeAnswer(buffer).Acknowledges(CMD_GAMEPAD_TYPE));
        }
    }
    // Nothing more, and a poll that finds nothing waits its time and says so.
    EXPECT_EQ(PollIn(a, 50), 0);

    // A read shorter than the report takes its start; the rest is gone with it.
    ASSERT_EQ(write(b, query.data(), query.size()), 65);
    ASSERT_NE(PollIn(b, kWaitMs) & POLLIN, 0);
    EXPECT_EQ(read(b, buffer, 6), 6);
    EXPECT_EQ(PollIn(b, 50), 0);
    close(a);
    close(b);
}

TEST_F(HidrawNode, ARemovedDeviceFailsAsHidrawDoes) {
    const int fd = open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Enumerated(), 1);
    Cable("unplug");
    const short revents = PollIn(fd, kWaitMs);
    EXPECT_EQ(revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
    const auto query = TypeQuery();
    errno = 0;
    EXPECT_EQ(write(fd, query.data(), query.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    uint8_t buffer[64];
    errno = 0;
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    int size = 0;
    EXPECT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), -1);

    // Gone from udev and /dev by the time its remove event is out.
    ASSERT_TRUE(WaitForUevent(m_Monitor, "remove"));
    EXPECT_EQ(Enumerated(), 0);
    errno = 0;
    EXPECT_EQ(open("/dev/hidraw0", O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);

    // Back: new handles work, the old one stays dead.
    Cable("plug");
    ASSERT_TRUE(WaitForUevent(m_Monitor, "add"));
    EXPECT_EQ(Enumerated(), 1);
    const int again = open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(write(again, query.data(), query.size()), 65);
    EXPECT_NE(PollIn(again, kWaitMs) & POLLIN, 0);
    EXPECT_EQ(write(fd, query.data(), query.size()), -1);
    close(again);
    close(fd);
}

}  // namespace
}  // namespace tevoro::vc
