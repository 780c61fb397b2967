#include "device/hidapi/HidapiBackend.h"
#include "base/Utf8.h"

#include <hidapi/hidapi.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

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
                *error = {ErrnoKind(err), ErrnoText(err)};
                const std::string detail = Narrow(hid_error(nullptr));
                if (!detail.empty()) {
                    error->text += " (" + detail + ")";
                }
            }
            return nullptr;
        }
        return std::make_unique<HidapiHandle>(device);
    }
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidapiBackend() {
    return std::make_unique<HidapiBackend>();
}

}  // namespace tevoro
