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

// Every simulated controller on one bus, with the scenario's extra devices around them.
class SimBackend final : public HidBackend {
public:
    SimBackend(std::vector<SimDevice*> devices, std::vector<ExtraDevice> extras)
        : m_Devices(std::move(devices)), m_Extras(std::move(extras)) {}
    // The extra devices listed first, the controllers present in scenario order, then the rest.
    std::vector<HidInterfaceInfo> Enumerate() override;
    // A controller's path gives a handle on it while present; an extra device's path a handle
    // that takes reports and never answers.
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override;
    // One claim per path of this simulated device, shared by every connection of the process
    // (the simulated controller lives in it). Across processes the virtual controller's node
    // carries the real claim.
    HidLockResult Lock(const std::string& path) override { return m_Locks.Take(path); }

private:
    std::vector<SimDevice*> m_Devices;
    const std::vector<ExtraDevice> m_Extras;
    InProcessLocks m_Locks{"another connection of this program"};
};

// The events of every controller go to the one sink, each controller's in its own order.
class SimEvents final : public DeviceEventSource {
public:
    explicit SimEvents(std::vector<SimDevice*> devices) : m_Devices(std::move(devices)) {}
    bool Register(DeviceEventSink* to) override;
    void Unregister() override;

private:
    std::vector<SimDevice*> m_Devices;
};

}  // namespace tevoro::sim
