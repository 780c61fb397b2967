#include "protocol/Commands.h"

namespace tevoro {}  // namespace tevoro
