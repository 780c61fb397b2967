#include "update/UpdateLog.h"

namespace tevoro {}  // namespace tevoro
