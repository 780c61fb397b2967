#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/HidBackend.h"

namespace tevoro {

// SetupAPI and HID.DLL on Windows. Lists every present interface of the HID class with its vendor
// and product ID; opens a path as the mode asks: Probe read-write and overlapped, Write
// synchronous write-only, Read overlapped read-only (all sharing reading and writing). A read
// waits on its own event and cancels the pending read on a time-out. Reports go at the lengths the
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

}  // namespace tevoro
