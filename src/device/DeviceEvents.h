#pragma once
// The device-event seam: tells the dialog that HID interfaces came or went.

#include <cstdint>

namespace tevoro {

// Event codes, as the change handling decides by them.
inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Receives events. A source may call it from any thread; the receiver carries each event to its UI
// thread in the order received.
class DeviceEventSink {
public:
    virtual ~DeviceEventSink() = default;
    virtual void OnDeviceEvent(uint32_t eventCode) = 0;
};

class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    // Starts delivering arrivals and removals of HID interfaces to sink. False when it cannot.
    virtual bool Register(DeviceEventSink* sink) = 0;
    virtual void Unregister() = 0;
};

}  // namespace tevoro
