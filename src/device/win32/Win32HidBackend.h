#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/HidBackend.h"

namespace tevoro {

// SetupAPI and HID.DLL on Windows. Lists every present interface of the HID class with its vendor
// and product ID; opens a path as the mode asks: Probe read-write, Write write-only, Read
// read-only, all overlapped and sharing reading and writing. A read waits on its own event and
// cancels the pending read on a time-out; a write is cancelled (and fails) once it has waited
// HID_WRITE_TIMEOUT. Claims are named mutexes (ControllerLockName). Reports go at the lengths the
// device's descriptor gives (HidP_GetCaps), which a handle reports; a probe of a device whose
// lengths are not the controller's 65/65 says so on the diagnostic output. Paths are UTF-8.
// Thread-safe.
std::unique_ptr<HidBackend> MakeWin32HidBackend();

// "\\?\hid#vid_1209&pid_3208#..." -> 0x1209 and 0x3208; nullopt when the path names neither.
struct UsbIds {
    uint16_t vendorId;
    uint16_t productId;
};
std::optional<UsbIds> UsbIdsFromInterfacePath(std::string_view path);

// The name of the controller's claim for an interface path: a mutex in the Global namespace (all
// sessions) named after a hash of the path, which itself holds backslashes a kernel object name
// may not. Paths that differ only in case name the same claim.
std::wstring ControllerLockName(std::string_view path);

}  // namespace tevoro
