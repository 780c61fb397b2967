#include "update/FirmwareImage.h"

namespace tevoro {}  // namespace tevoro
