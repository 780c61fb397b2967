#include "update/Updater.h"

namespace tevoro {}  // namespace tevoro
