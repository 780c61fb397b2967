#pragma once
// The HID and device-event seams over a SimDevice. No state of their own beyond what a handle was
// opened on; every call goes to the device, which takes its lock.

#include <memory>
#include <string>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "device/InProcessLocks.h"
#include "sim/SimDevice.h"

namespace tevoro::sim {

class SimBackend final : public HidBackend {
public:
    explicit SimBackend(SimDevice& device) : m_Device(device) {}
    std::vector<HidInterfaceInfo> Enumerate() override;
    // The controller's path gives a handle on it while present; an extra device's path a handle
    // that takes reports and never answers.
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override;
    // One claim per path of this simulated device, shared by every connection of the process
    // (the simulated controller lives in it). Across processes the virtual controller's node
    // carries the real claim.
    HidLockResult Lock(const std::string& path) override { return m_Locks.Take(path); }

private:
    SimDevice& m_Device;
    InProcessLocks m_Locks{"another connection of this program"};
};

class SimEvents final : public DeviceEventSource {
public:
    explicit SimEvents(SimDevice& device) : m_Device(device) {}
    bool Register(DeviceEventSink* to) override { return m_Device.Timeline().Register(to); }
    void Unregister() override { m_Device.Timeline().Unregister(); }

private:
    SimDevice& m_Device;
};

}  // namespace tevoro::sim
