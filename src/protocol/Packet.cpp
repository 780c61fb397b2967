#include "protocol/Packet.h"

namespace tevoro {}  // namespace tevoro
