// The Windows build's backend: SetupAPI, HID.DLL and overlapped file I/O.
#include "device/PlatformHidBackend.h"

#include "device/win32/Win32HidBackend.h"

namespace tevoro {

std::unique_ptr<HidBackend> MakePlatformHidBackend() {
    return MakeWin32HidBackend();
}

std::string PermissionHint() {
    return "close every other program that uses the controller (a game, a controller tool), then "
           "unplug and re-plug the controller";
}

}  // namespace tevoro
