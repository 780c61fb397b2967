#include "device/StatusQuery.h"

namespace tevoro {}  // namespace tevoro
