#pragma once
// The device-event seam: tells the dialog that HID interfaces came or went.

namespace tevoro {

// What happened, as the change handling decides by it. Each platform's source translates its own
// notifications into these (WM_DEVICECHANGE codes on Windows, udev actions on Linux).
enum class DeviceChange {
    Arrival,         // an interface was added
    RemoveComplete,  // an interface was removed
    NodesChanged,    // the device tree changed; follows every arrival and removal
};

// Receives events. A source may call it from any thread; the receiver carries each event to its UI
// thread in the order received.
class DeviceEventSink {
public:
    virtual ~DeviceEventSink() = default;
    virtual void OnDeviceEvent(DeviceChange change) = 0;
};

class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    // Starts delivering arrivals and removals of HID interfaces to sink. False when it cannot.
    virtual bool Register(DeviceEventSink* sink) = 0;
    virtual void Unregister() = 0;
};

}  // namespace tevoro
