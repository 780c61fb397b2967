// The Linux build's backend: hidapi on hidraw.
#include "device/PlatformHidBackend.h"

#include "device/hidapi/HidapiBackend.h"

namespace tevoro {

// The win32 folder defines this same function, so a program can link only one of the two.
std::unique_ptr<HidBackend> MakePlatformHidBackend() {
    return MakeHidapiBackend();
}

// Shown to users as it stands; the rule's name must match kRuleName in AccessReport.cpp.
std::string PermissionHint() {
    return "install the udev rule 70-tevoro-controller.rules in /etc/udev/rules.d (the package "
           "puts it in /usr/lib/udev/rules.d), run 'sudo udevadm control --reload && sudo udevadm "
           "trigger', then unplug and re-plug the controller";
}

}  // namespace tevoro
