/*
 * Adapts simulated devices to the host's HID and event interfaces. Open asks the controllers for a
 * path first and wraps a hit in a handle bound to that device and its current generation;
 * otherwise a matching extra device gets a handle that stays mute. Reads and writes on a
 * controller's handle go straight to the device, which judges by the generation whether the handle
 * is still alive. The device pointers are not owned, so the devices must outlive backend, events
 * and handles.
 */
#include "sim/SimHid.h"

namespace tevoro::sim {

namespace {

// A handle on the controller as it was when opened; dead once it goes away.
class ControllerHandle final : public HidHandle {
public:
    ControllerHandle(SimDevice& device, uint64_t generation)
        : m_Device(device), m_Generation(generation) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& pid) override {
        return m_Device.Attributes(m_Generation, vendorId, pid);
    }
    int Write(const uint8_t* report, size_t length) override {
        return m_Device.Receive(m_Generation, report, length);
    }
    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        return m_Device.Take(m_Generation, data, capacity, timeout);
    }

private:
    SimDevice& m_Device;
    uint64_t m_Generation;
};

// A listed device that is not the controller: opens, takes reports, never answers.
class MuteHandle final : public HidHandle {
public:
    MuteHandle(SimDeviceIdentity id, SimDevice& device) : m_Id(std::move(id)), m_Device(device) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& pid) override {
        vendorId = m_Id.vendorId;
        pid = m_Id.productId;
        return true;
    }
    int Write(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    // Lets the whole timeout pass on the device's clock before it reports no data, so a host
    // waiting for an answer spends its time as it would on real silence.
    int Read(uint8_t*, size_t, std::chrono::milliseconds timeout) override {
        m_Device.Elapse(Clock::Duration(timeout));
        return 0;
    }

private:
    SimDeviceIdentity m_Id;
    SimDevice& m_Device;
};

}  // namespace

std::vector<HidInterfaceInfo> SimBackend::Enumerate() {
    std::vector<HidInterfaceInfo> list;
    list.reserve(m_Extras.size() + m_Devices.size());
    auto addExtras = [&](bool first) {
        for (const ExtraDevice& d : m_Extras) {
            if (d.listedFirst == first) {
                list.push_back({d.identity.path, d.identity.vendorId, d.identity.productId,
                                d.identity.serial});
            }
        }
    };
    addExtras(true);
    for (SimDevice* device : m_Devices) {
        // The devices are asked one after another, each under its own lock; one that is away adds
        // no entry.
        if (std::optional<HidInterfaceInfo> listed = device->Listing()) {
            list.push_back(std::move(*listed));
        }
    }
    addExtras(false);
    return list;
}

std::unique_ptr<HidHandle> SimBackend::Open(const std::string& path, HidOpenMode, HidError* error) {
    for (SimDevice* device : m_Devices) {
        if (const std::optional<uint64_t> generation = device->OpenController(path)) {
            return std::make_unique<ControllerHandle>(*device, *generation);
        }
    }
    for (const ExtraDevice& d : m_Extras) {
        if (d.identity.path == path) {
            // An extra device has no clock of its own and borrows the first controller for its
            // waits, so m_Devices must not be empty.
            return std::make_unique<MuteHandle>(d.identity, *m_Devices.front());
        }
    }
    if (error != nullptr) {
        *error = {HidErrorKind::NotFound, "no such device: " + path};
    }
    return nullptr;
}

bool SimEvents::Register(DeviceEventSink* to) {
    bool all = true;
    for (SimDevice* device : m_Devices) {
        // Register stands before the &&, so the remaining controllers are still registered after
        // one has refused.
        all = device->Timeline().Register(to) && all;
    }
    return all;
}

void SimEvents::Unregister() {
    for (SimDevice* device : m_Devices) {
        device->Timeline().Unregister();
    }
}

}  // namespace tevoro::sim
