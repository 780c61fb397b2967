// For a support report on Windows: HID.DLL is the system's own; no rule or node permission stands
// between a user and the controller (another program's hold is in the listing).
#include <string>
#include <vector>

#include "device/PlatformHidBackend.h"

namespace tevoro {

std::string PlatformHidLibrary() {
    return "HID.DLL of the system (from the system directory; its version is that of Windows)";
}

std::string PlatformAccessReport(const std::vector<std::string>& paths) {
    return "Windows: no udev rule or device node permissions; every user may open the "
           "controller's " +
           std::to_string(paths.size()) +
           " interface(s) listed unless another program holds it (see controllers.json)\n";
}

}  // namespace tevoro
