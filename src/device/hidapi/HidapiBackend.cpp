#include "device/hidapi/HidapiBackend.h"

namespace tevoro {}  // namespace tevoro
