#pragma once
// Hotplug on Linux: a libudev monitor on the hidraw subsystem, read on the UI thread.
//
// An added hidraw node becomes an Arrival then NodesChanged; a removed one RemoveComplete then
// NodesChanged. Other actions (change, bind, ...) send nothing.

#include <memory>
#include <string_view>
#include <vector>

#include "device/DeviceEvents.h"

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace tevoro {

std::vector<DeviceChange> DeviceEventsForAction(std::string_view action);

class UdevMonitor final : public DeviceEventSource {
public:
    UdevMonitor();
    ~UdevMonitor() override;
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // Call on the UI thread. Listens to udevd's events where it runs, else to the kernel's.
    bool Register(DeviceEventSink* sink) override;
    void Unregister() override;

private:
    void OnReadable();

    DeviceEventSink* m_Sink = nullptr;
    udev* m_Udev = nullptr;
    udev_monitor* m_Monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_Notifier;
};

}  // namespace tevoro
