#pragma once
#include <memory>

#include "device/HidBackend.h"

namespace tevoro {

// hidapi on Linux hidraw.
std::unique_ptr<HidBackend> MakeHidapiBackend();

}  // namespace tevoro
