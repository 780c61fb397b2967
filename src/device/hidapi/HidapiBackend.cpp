#include "device/hidapi/HidapiBackend.h"
#include "base/Utf8.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tevoro {
namespace {

// hidapi's wide strings are UTF-32 here.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        AppendUtf8(out, static_cast<char32_t>(*text));
    }
    return out;
}

HidErrorKind ErrnoKind(int err) {
    if (err == EACCES || err == EPERM) {
        return HidErrorKind::PermissionDenied;
    }
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        return HidErrorKind::NotFound;
    }
    return HidErrorKind::Other;
}

std::string ErrnoText(int err) {
    if (err == EACCES || err == EPERM) {
        return "permission denied";
    }
    if (err == 0) {
        return "unknown error";
    }
    return std::strerror(err);
}

// hidapi keeps one global error string and one global library state, so every call that touches
// them (init, enumerate, open, close, device info) goes through this one lock, whatever backend
// object made it.
std::mutex& GlobalLock() {
    static std::mutex lock;
    return lock;
}

// Called with GlobalLock() held. hidapi is initialised once per process and never shut down, so
// handles may outlive the backend object that opened them.
bool Init() {
    static bool initialised = false;
    if (!initialised) {
        initialised = hid_init() == 0;
    }
    return initialised;
}

// Who holds the flock on fd's file: the FLOCK line of /proc/locks with its device and inode
// ("1: FLOCK  ADVISORY  WRITE 4242 00:1a:5 0 EOF"), and the program's name from /proc/PID/comm.
// Nothing known when the table cannot be read or names no process we can see (another PID
// namespace shows 0).
HidLockHolder FlockHolder(int fd) {
    HidLockHolder holder;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return holder;
    }
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, advisory, access, pid, where;
        if (!(fields >> id >> kind) || kind != "FLOCK") {
            continue;  // another kind of lock, or a waiter ("->")
        }
        if (!(fields >> advisory >> access >> pid >> where) || where != file) {
            continue;
        }
        char* end = nullptr;
        const long long number = std::strtoll(pid.c_str(), &end, 10);
        if (end == pid.c_str() || *end != '\0' || number <= 0) {
            break;
        }
        holder.pid = number;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, holder.name);
        break;
    }
    return holder;
}

class HidapiHandle final : public HidHandle {
public:
    explicit HidapiHandle(hid_device* device) : m_Device(device) {}

    ~HidapiHandle() override {
        std::lock_guard lock(GlobalLock());
        hid_close(m_Device);
    }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        std::lock_guard lock(GlobalLock());
        const hid_device_info* info = hid_get_device_info(m_Device);
        if (info == nullptr) {
            return false;
        }
        vendorId = info->vendor_id;
        productId = info->product_id;
        return true;
    }

    // hid_write is one write() on the hidraw node, which the kernel already bounds: usbhid sends
    // an output report with usb_interrupt_msg (or a SET_REPORT control transfer) and
    // USB_CTRL_SET_TIMEOUT, 5 s, the figure of HID_WRITE_TIMEOUT; a report the device does not
    // take by then is killed and the write fails with ETIMEDOUT. The wait is not interruptible
    // and poll() reports a hidraw node always writable, so no bound of our own could cut it
    // shorter.
    int Write(const uint8_t* report, size_t length) override {
        return hid_write(m_Device, report, length);
    }

    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        const auto ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
            std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), INT_MAX));
        return hid_read_timeout(m_Device, data, capacity, ms);
    }

private:
    hid_device* m_Device;
};

// The claim on a hidraw node: an exclusive flock on a descriptor of our own, opened read-only
// for nothing else (hidapi does not give its descriptor away). flock is per open file, so it
// excludes a second connection of the same process as well as another program; the kernel drops
// it when the descriptor closes, also when the program dies.
class FlockLock final : public HidLock {
public:
    explicit FlockLock(int fd) : m_Fd(fd) {}
    ~FlockLock() override { ::close(m_Fd); }

private:
    int m_Fd;
};

class HidapiBackend final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> result;
        std::lock_guard lock(GlobalLock());
        if (!Init()) {
            return result;
        }
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* it = list; it != nullptr; it = it->next) {
            result.push_back({it->path != nullptr ? it->path : "", it->vendor_id, it->product_id,
                              Narrow(it->serial_number)});
        }
        hid_free_enumeration(list);
        return result;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode /*mode*/,
                                    HidError* error) override {
        std::lock_guard lock(GlobalLock());
        if (!Init()) {
            if (error != nullptr) {
                *error = {HidErrorKind::Other,
                          "cannot initialise hidapi: " + Narrow(hid_error(nullptr))};
            }
            return nullptr;
        }
        // hidraw has no open modes of its own: one read-write descriptor serves probe, write and
        // read alike.
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        const int err = errno;
        if (device == nullptr) {
            if (error != nullptr) {
                *error = {ErrnoKind(err), HidapiOpenErrorText(err, Narrow(hid_error(nullptr)))};
            }
            return nullptr;
        }
        return std::make_unique<HidapiHandle>(device);
    }

    HidLockResult Lock(const std::string& path) override {
        HidLockResult result;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            result.error = {ErrnoKind(err), "cannot open it for its lock: " + ErrnoText(err)};
            return result;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            result.lock = std::make_unique<FlockLock>(fd);
            return result;
        }
        const int err = errno;
        if (err == EWOULDBLOCK) {
            result.heldBy = FlockHolder(fd);
        } else {
            result.error = {HidErrorKind::Other, "cannot lock it: " + ErrnoText(err)};
        }
        ::close(fd);
        return result;
    }
};

}  // namespace

std::string HidapiOpenErrorText(int err, const std::string& hidapiText) {
    const bool saysNothing =
        hidapiText.empty() || hidapiText == "Success" || hidapiText.ends_with(": Success");
    return saysNothing ? ErrnoText(err) : ErrnoText(err) + " (" + hidapiText + ")";
}

std::unique_ptr<HidBackend> MakeHidapiBackend() {
    return std::make_unique<HidapiBackend>();
}

}  // namespace tevoro
