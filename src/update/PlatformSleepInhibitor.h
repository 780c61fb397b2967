#pragma once
// The sleep inhibitor of the platform the program is built for. Each platform's library
// (update/logind, update/win32) defines it once; the build links the one for its platform
// (tevoro_sleep_inhibitor).

#include <memory>

#include "update/SleepInhibitor.h"

namespace tevoro {

// Never null. On Linux logind over the system D-Bus, on Windows the thread's execution state.
std::unique_ptr<SleepInhibitor> MakePlatformSleepInhibitor();

}  // namespace tevoro
