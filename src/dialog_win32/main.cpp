// tevoro-update.exe: the dialog on the real controller (SetupAPI and HID.DLL, WM_DEVICECHANGE).
#include <windows.h>

#include <exception>
#include <memory>

#include "base/Clock.h"
#include "base/StandardStreams.h"
#include "base/SystemLibrary.h"
#include "device/PlatformHidBackend.h"
#include "dialog/DialogTrace.h"
#include "dialog_win32/CommandLineHelp.h"
#include "dialog_win32/SingleInstance.h"
#include "dialog_win32/StartFailure.h"
#include "dialog_win32/Win32FilePicker.h"
#include "dialog_win32/Win32UpdateDlg.h"
#include "texts/SystemUiLanguage.h"
#include "update/PlatformSleepInhibitor.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    tevoro::LoadDllsFromSystemDirectoryOnly();
    tevoro::EnsureStandardStreams();
    // The dialog reads no other argument.
    if (const auto help = tevoro::CommandLineHelp(
            tevoro::ProgramArguments(), L"tevoro-update.exe",
            L"Usage: tevoro-update.exe [/?]\r\n\r\nUpdates the firmware of the Tevoro game "
            L"controller (USB 1209:3208) from a *.dat image. Connect the controller with LB + RB "
            L"held, then press USB_Update and choose the image.")) {
        tevoro::ShowCommandLineHelp(instance, tevoro::SystemUiLanguage(), *help);
        return 0;
    }
    // One dialog per session: a second start brings the first one forward.
    const tevoro::Win32SingleInstance firstDialog;
    if (!firstDialog.IsFirst()) {
        tevoro::BringMarkedDialogForward();
        return 0;
    }
    const tevoro::SystemUiLanguage language;
    try {
        const std::unique_ptr<tevoro::HidBackend> platform = tevoro::MakePlatformHidBackend();
        // Every report and device event is recorded; a session with an update keeps its trace.
        tevoro::DialogTrace trace(*platform, tevoro::SystemClock::Instance());
        tevoro::OpenFileDialog picker;
        const std::unique_ptr<tevoro::SleepInhibitor> inhibitor =
            tevoro::MakePlatformSleepInhibitor();
        tevoro::Win32UpdateDlg dialog(
            {trace.Backend(), tevoro::SystemClock::Instance(), language, picker, nullptr,
             inhibitor.get(), false, trace.UpdateStarting(), &trace},
            instance);
        tevoro::MarkDialogWindow(dialog.Window());
        dialog.RunModal();
        tevoro::UnmarkDialogWindow(dialog.Window());
    } catch (const std::exception& error) {
        tevoro::ShowStartFailure(instance, language, error.what());
        return 1;
    }
    return 0;
}
