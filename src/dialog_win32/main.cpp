// tevoro-update.exe: the dialog on the real controller (SetupAPI and HID.DLL, WM_DEVICECHANGE).
#include <windows.h>

#include <exception>
#include <memory>

#include "base/Clock.h"
#include "device/PlatformHidBackend.h"
#include "dialog_win32/StartFailure.h"
#include "dialog_win32/Win32FilePicker.h"
#include "dialog_win32/Win32UpdateDlg.h"
#include "texts/SystemUiLanguage.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const tevoro::SystemUiLanguage language;
    try {
        const std::unique_ptr<tevoro::HidBackend> backend = tevoro::MakePlatformHidBackend();
        tevoro::OpenFileDialog picker;
        tevoro::Win32UpdateDlg dialog(
            {*backend, tevoro::SystemClock::Instance(), language, picker, nullptr}, instance);
        dialog.RunModal();
    } catch (const std::exception& error) {
        tevoro::ShowStartFailure(instance, language, error.what());
        return 1;
    }
    return 0;
}
