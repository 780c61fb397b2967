// The Linux build's sleep inhibitor: logind over the system D-Bus.
#include "update/PlatformSleepInhibitor.h"

#include "update/logind/LogindInhibitor.h"

namespace tevoro {

std::unique_ptr<SleepInhibitor> MakePlatformSleepInhibitor() {
    return MakeLogindInhibitor();
}

}  // namespace tevoro
