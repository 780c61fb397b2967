#pragma once
// Device arrival and removal on Windows: RegisterDeviceNotificationW for the HID interface class
// on the dialog's window, whose WM_DEVICECHANGE messages (and the system's broadcasts to every
// top-level window) come in through OnDeviceChange. Another source may be chained behind it (the
// simulator's hotplug): Register and Unregister reach both.

#include <atomic>
#include <optional>

#include "device/DeviceEvents.h"

#include <windows.h>

namespace tevoro {

// The change a WM_DEVICECHANGE code (its wParam) stands for; nullopt for the codes the dialog
// does not act on (a query to remove, a configuration change, ...). Only the low 16 bits count.
std::optional<DeviceChange> DeviceChangeFromMessage(WPARAM eventCode);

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

    // WM_DEVICECHANGE of the window (UI thread): the change its code (wParam) stands for to the
    // sink, if any.
    void OnDeviceChange(WPARAM eventCode);

private:
    DeviceEventSource* m_Chained;
    HWND m_Window = nullptr;
    HDEVNOTIFY m_Notify = nullptr;
    std::atomic<DeviceEventSink*> m_Sink{nullptr};
};

}  // namespace tevoro
