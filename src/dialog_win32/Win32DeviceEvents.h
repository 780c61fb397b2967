#pragma once
// Device arrival and removal on Windows: RegisterDeviceNotificationW for the HID interface class
// on the dialog's window, whose WM_DEVICECHANGE messages (and the system's broadcasts to every
// top-level window) come in through OnDeviceChange. Another source may be chained behind it (the
// simulator's hotplug): Register and Unregister reach both.

#include <atomic>
#include <cstdint>

#include "device/DeviceEvents.h"

#include "dialog_win32/Windows.h"

namespace tevoro {

class Win32DeviceEvents final : public DeviceEventSource {
public:
    explicit Win32DeviceEvents(DeviceEventSource* chained = nullptr) : m_Chained(chained) {}
    ~Win32DeviceEvents() override;
    Win32DeviceEvents(const Win32DeviceEvents&) = delete;
    Win32DeviceEvents& operator=(const Win32DeviceEvents&) = delete;

    // The window that receives the notifications; set before Register.
    void SetWindow(HWND window) { m_Window = window; }

    // True when the window's registration worked (a chained source alone does not count).
    bool Register(DeviceEventSink* sink) override;
    void Unregister() override;
    bool IsRegistered() const { return m_Notify != nullptr; }

    // WM_DEVICECHANGE of the window (UI thread): the event code (wParam) to the sink, if any.
    void OnDeviceChange(WPARAM eventCode);

private:
    DeviceEventSource* m_Chained;
    HWND m_Window = nullptr;
    HDEVNOTIFY m_Notify = nullptr;
    std::atomic<DeviceEventSink*> m_Sink{nullptr};
};

}  // namespace tevoro
