#include "device/HidTrace.h"

namespace tevoro {}  // namespace tevoro
