#include "device/CHid.h"

namespace tevoro {}  // namespace tevoro
