#pragma once
// The HID backend of the platform the program is built for. Each platform's backend library
// (device/hidapi, device/win32) defines these once; the build links the one for its platform
// (tevoro_device_backend), so no caller picks by preprocessor.

#include <memory>
#include <string>
#include <vector>

#include "device/HidBackend.h"

namespace tevoro {

// The platform's backend. Never null: a HID library that cannot be started fails each call.
std::unique_ptr<HidBackend> MakePlatformHidBackend();

// Tells the user how to let the controller be opened when the platform keeps them out (the udev
// rule on Linux; other programs holding it on Windows).
std::string PermissionHint();

// For a support report: the HID library the backend uses and its version.
std::string PlatformHidLibrary();

// For a support report: what decides whether this user may open the controller's interfaces at
// paths (on Linux whether the udev rule is installed, and each node's owner, mode and ACL), as
// lines of text.
std::string PlatformAccessReport(const std::vector<std::string>& paths);

}  // namespace tevoro
