#pragma once
// The device interface class of HID devices, {4D1E55B2-F16F-11CF-88CB-001111000030}: what
// HidD_GetHidGuid returns, fixed, so that listing the interfaces and asking for their arrivals
// need nothing of HID.DLL.

#include <guiddef.h>

namespace tevoro {

inline constexpr GUID HID_INTERFACE_CLASS = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

}  // namespace tevoro
