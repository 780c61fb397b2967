/*
 * Turns hidraw hotplug events from libudev into DeviceChange values for one sink. Register opens a
 * netlink monitor and puts a QSocketNotifier on its descriptor; when that turns readable,
 * OnReadable drains the queue, maps each action through DeviceEventsForAction and calls the sink.
 * Events therefore arrive only while the registering thread runs its event loop. Unregister undoes
 * all of this and also serves the destructor and Register's failure path.
 */
#include "dialog_qt/UdevMonitor.h"

#include <libudev.h>

#include <QObject>
#include <QSocketNotifier>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/Diagnostics.h"

namespace tevoro {

std::vector<DeviceChange> DeviceEventsForAction(std::string_view action) {
    if (action == "add") {
        return {DeviceChange::Arrival, DeviceChange::NodesChanged};
    }
    if (action == "remove") {
        return {DeviceChange::RemoveComplete, DeviceChange::NodesChanged};
    }
    return {};
}

UdevMonitor::UdevMonitor() = default;

UdevMonitor::~UdevMonitor() {
    Unregister();
}

bool UdevMonitor::Register(DeviceEventSink* sink) {
    // Already listening: only the sink is swapped, and the monitor and its notifier stay as they
    // are.
    if (m_Monitor != nullptr) {
        m_Sink = sink;
        return true;
    }
    m_Udev = udev_new();
    if (m_Udev == nullptr) {
        DebugOutput("hotplug: cannot create a udev context; device changes go unnoticed\n");
        return false;
    }
    // Without udevd (containers, minimal systems) the kernel's own uevents still arrive.
    std::error_code error;
    const char* source = std::filesystem::exists("/run/udev/control", error) ? "udev" : "kernel";
    m_Monitor = udev_monitor_new_from_netlink(m_Udev, source);
    // The filter is added before receiving is enabled, so that events of other subsystems are not
    // queued.
    if (m_Monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(m_Monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_Monitor) < 0) {
        DebugOutput(std::string("hotplug: cannot listen to ") + source +
                    " device events; device changes go unnoticed\n");
        Unregister();
        return false;
    }
    m_Sink = sink;
    m_Notifier =
        std::make_unique<QSocketNotifier>(udev_monitor_get_fd(m_Monitor), QSocketNotifier::Read);
    QObject::connect(m_Notifier.get(), &QSocketNotifier::activated, m_Notifier.get(),
                     [this] { OnReadable(); });
    return true;
}

void UdevMonitor::Unregister() {
    // The notifier goes first, because it watches the descriptor that the monitor owns. Clearing
    // each pointer makes a repeated call harmless, also after a Register that stopped halfway.
    m_Notifier.reset();
    if (m_Monitor != nullptr) {
        udev_monitor_unref(m_Monitor);
        m_Monitor = nullptr;
    }
    if (m_Udev != nullptr) {
        udev_unref(m_Udev);
        m_Udev = nullptr;
    }
    m_Sink = nullptr;
}

void UdevMonitor::OnReadable() {
    // The socket is non-blocking: take every event that is waiting.
    while (udev_device* device = udev_monitor_receive_device(m_Monitor)) {
        const char* action = udev_device_get_action(device);
        // The action may be null, which maps to no change. The text belongs to the device, so it
        // is read before the unref.
        const std::vector<DeviceChange> changes = DeviceEventsForAction(action ? action : "");
        udev_device_unref(device);
        for (const DeviceChange change : changes) {
            if (m_Sink != nullptr) {
                m_Sink->OnDeviceEvent(change);
            }
        }
    }
}

}  // namespace tevoro
