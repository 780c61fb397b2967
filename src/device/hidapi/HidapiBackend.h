#pragma once
#include <memory>
#include <string>

#include "device/HidBackend.h"

namespace tevoro {

// hidapi on Linux hidraw. Lists every HID interface; each open mode opens the path read-write, and
// a failed open says why ("permission denied" when udev rules keep the user out). Thread-safe.
std::unique_ptr<HidBackend> MakeHidapiBackend();

// Why an open failed: the system's word for err, and hidapi's own text in brackets where it adds
// something. hidapi may keep a text made from a stale error number ("Success"), which says nothing
// and is left out.
std::string HidapiOpenErrorText(int err, const std::string& hidapiText);

}  // namespace tevoro
