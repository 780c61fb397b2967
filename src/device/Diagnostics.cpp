#include "device/Diagnostics.h"

namespace tevoro {}  // namespace tevoro
