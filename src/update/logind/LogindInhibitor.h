#pragma once
#include <memory>

#include "update/SleepInhibitor.h"

namespace tevoro {

// logind's inhibitor lock, taken over the system D-Bus with sd-bus: Inhibit(INHIBIT_WHAT,
// INHIBIT_WHO, INHIBIT_WHY, INHIBIT_MODE) gives a descriptor, and the lock lasts until it is
// closed. The bus is found as sd-bus finds it ($DBUS_SYSTEM_BUS_ADDRESS, else the system's
// socket). No bus, no logind, or a refusal: Hold() returns null and says why on the diagnostic
// output, once per inhibitor.
std::unique_ptr<SleepInhibitor> MakeLogindInhibitor();

}  // namespace tevoro
