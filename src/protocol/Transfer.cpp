#include "protocol/Transfer.h"

namespace tevoro {}  // namespace tevoro
