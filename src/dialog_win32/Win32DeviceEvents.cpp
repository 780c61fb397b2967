/*
 * Turns the window's device messages into DeviceChange values and hands them to one registered
 * sink. Register stores the sink, passes it to the chained source and then asks Windows for
 * notifications; Unregister undoes all three. OnDeviceChange drops codes without a meaning here
 * and messages that come while no sink is set.
 */
#include "dialog_win32/Win32DeviceEvents.h"

#include <dbt.h>

#include "device/win32/HidInterfaceClass.h"

namespace tevoro {

std::optional<DeviceChange> DeviceChangeFromMessage(WPARAM eventCode) {
    switch (eventCode & 0xFFFFu) {
        case DBT_DEVICEARRIVAL:
            return DeviceChange::Arrival;
        case DBT_DEVICEREMOVECOMPLETE:
            return DeviceChange::RemoveComplete;
        case DBT_DEVNODES_CHANGED:
            return DeviceChange::NodesChanged;
        default:
            return std::nullopt;
    }
}

Win32DeviceEvents::~Win32DeviceEvents() {
    Unregister();
}

bool Win32DeviceEvents::Register(DeviceEventSink* sink) {
    // Registering again first releases the old notification handle, which would otherwise be
    // overwritten and leak.
    Unregister();
    m_Sink.store(sink);
    if (m_Chained != nullptr) {
        m_Chained->Register(sink);
    }
    // Without a window the result is false, yet the sink and the chained source stay registered
    // until Unregister.
    if (m_Window == nullptr) {
        return false;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HID_INTERFACE_CLASS;
    m_Notify = RegisterDeviceNotificationW(m_Window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return m_Notify != nullptr;
}

void Win32DeviceEvents::Unregister() {
    // Cleared first, so a message handled from here on finds no sink.
    m_Sink.store(nullptr);
    if (m_Chained != nullptr) {
        m_Chained->Unregister();
    }
    if (m_Notify != nullptr) {
        UnregisterDeviceNotification(m_Notify);
        m_Notify = nullptr;
    }
}

void Win32DeviceEvents::OnDeviceChange(WPARAM eventCode) {
    // The handler decides by the code alone, whatever device the message concerns.
    const std::optional<DeviceChange> change = DeviceChangeFromMessage(eventCode);
    DeviceEventSink* const sink = m_Sink.load();
    if (change && sink != nullptr) {
        sink->OnDeviceEvent(*change);
    }
}

}  // namespace tevoro
