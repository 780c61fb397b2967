#pragma once
#include <memory>

#include "device/HidBackend.h"

namespace tevoro {

// hidapi on Linux hidraw. Lists every HID interface; each open mode opens the path read-write, and
// a failed open says why ("permission denied" when udev rules keep the user out). Thread-safe.
std::unique_ptr<HidBackend> MakeHidapiBackend();

}  // namespace tevoro
