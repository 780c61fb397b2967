// tevoro-update-sim.exe [--image FILE] [--press] [SCENARIO.json|replay:TRACE]: the dialog on the
// simulated controller, attached at start, or on a recorded run played back. Ctrl+U unplugs it,
// Ctrl+P plugs it in again.
//   --image FILE  the update button takes FILE instead of asking with the file dialog
//   --press       presses the update button once the dialog is up (demos, screenshots)
#include <windows.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "base/StandardStreams.h"
#include "base/SystemLibrary.h"
#include "base/Utf8.h"
#include "dialog_win32/CommandLineHelp.h"
#include "dialog_win32/Resource.h"
#include "dialog_win32/StartFailure.h"
#include "dialog_win32/Win32FilePicker.h"
#include "dialog_win32/Win32UpdateDlg.h"
#include "sim/Simulation.h"
#include "texts/SystemUiLanguage.h"

namespace {

// The file dialog, or a file given on the command line.
class SimFilePicker final : public tevoro::Win32FilePicker {
public:
    // A path set by --image is returned at once: no window opens, and neither the request's
    // conditions nor the file's existence is looked at here. The optional is copied, not moved
    // out, so each press of the button gets the same path again.
    std::optional<std::filesystem::path> PickFile(HWND owner,
                                                  const tevoro::FilePickRequest& request) override {
        if (image) {
            return image;
        }
        return m_Dialog.PickFile(owner, request);
    }
    void Dismiss() override { m_Dialog.Dismiss(); }
    std::optional<std::filesystem::path> image;

private:
    tevoro::OpenFileDialog m_Dialog;
};

constexpr const char* USAGE =
    "usage: tevoro-update-sim [/?] [--image FILE] [--press] [SCENARIO.json|replay:TRACE]";

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    tevoro::LoadDllsFromSystemDirectoryOnly();
    tevoro::EnsureStandardStreams();
    const tevoro::SystemUiLanguage language;
    const std::vector<std::wstring> args = tevoro::ProgramArguments();
    if (const auto help = tevoro::CommandLineHelp(
            args, L"tevoro-update-sim.exe",
            L"Usage: tevoro-update-sim.exe [options] [SCENARIO.json|replay:TRACE]\r\n\r\n"
            L"The Tevoro Update dialog on a simulated controller. Ctrl+U unplugs it, Ctrl+P "
            L"plugs it in again.\r\n\r\n"
            L"/?: this help\r\n"
            L"--image FILE: the button takes FILE instead of asking\r\n"
            L"--press: presses the button once the dialog is up\r\n"
            L"SCENARIO.json: how the simulated controller behaves\r\n"
            L"replay:TRACE: plays back a trace recorded with --trace")) {
        tevoro::ShowCommandLineHelp(instance, language, *help);
        return 0;
    }

    SimFilePicker picker;
    bool press = false;
    std::optional<std::wstring> simulate;
    for (size_t i = 0; i < args.size(); ++i) {
        // The word after --image is taken as the file whatever it looks like, so "--image --press"
        // names a file "--press" and presses nothing. As the last argument, --image fails the
        // bounds test and ends in the usage message. If it is repeated, the last file wins.
        if (args[i] == L"--image" && i + 1 < args.size()) {
            picker.image = std::filesystem::path(args[++i]);
        } else if (args[i] == L"--press") {
            // One argument without a leading dash is accepted. A second one, or an empty one,
            // falls through to the usage message and exit code 2.
            press = true;
        } else if (!args[i].empty() && args[i][0] != L'-' && !simulate) {
            simulate = args[i];
        } else {
            tevoro::ShowStartFailure(instance, language, USAGE);
            return 2;
        }
    }

    try {
        tevoro::SystemClock& clock = tevoro::SystemClock::Instance();
        tevoro::RunFiles files;
        std::string error;
        // wchar_t is 16 bits wide on Windows, so the argument's UTF-16 units are copied one by one
        // into the u16string that ToUtf8 takes.
        const std::unique_ptr<tevoro::sim::Simulation> simulation = tevoro::sim::MakeSimulation(
            simulate ? tevoro::ToUtf8(std::u16string(simulate->begin(), simulate->end()))
                     : std::string(),
            clock, {}, &files, error);
        if (!simulation) {
            tevoro::ShowStartFailure(instance, language, error);
            return 2;
        }
        // The controller has to be plugged in before the dialog is built, because the dialog's
        // constructor already searches for it. Controller() may be null, and one that is already
        // plugged in is left alone.
        if (simulation->Controller() != nullptr && !simulation->Controller()->IsPlugged()) {
            simulation->Plug();
        }
        // Declared after the simulation and the picker, so it is destroyed before them: it keeps
        // references to both until its own end.
        tevoro::Win32UpdateDlg dialog(
            {simulation->Backend(), clock, language, picker, &simulation->Events(), nullptr, true},
            instance);
        dialog.Updater().SetRunFiles(std::move(files));
        // The handler stays in the dialog and refers to the local simulation, which outlives it.
        // Command ids other than these two are ignored.
        dialog.SetCommandHandler([&simulation](int id) {
            if (id == IDM_SIM_UNPLUG) {
                simulation->Unplug();
            } else if (id == IDM_SIM_PLUG) {
                simulation->Plug();
            }
        });
        // FCONTROL takes effect only together with FVIRTKEY, which makes 'U' and 'P' virtual key
        // codes. The count given to CreateAcceleratorTableW must match the entries here.
        ACCEL keys[] = {
            {FCONTROL | FVIRTKEY, 'U', IDM_SIM_UNPLUG},
            {FCONTROL | FVIRTKEY, 'P', IDM_SIM_PLUG},
        };
        const HACCEL accelerators = CreateAcceleratorTableW(keys, 2);
        if (press) {
            // Posted, not sent: the click waits in the queue until RunModal dispatches it.
            // SendMessageW would handle the whole click here, before the dialog's loop runs.
            PostMessageW(dialog.UpdateButton(), BM_CLICK, 0, 0);
        }
        dialog.RunModal(accelerators);
        DestroyAcceleratorTable(accelerators);
    } catch (const std::exception& error) {
        tevoro::ShowStartFailure(instance, language, error.what());
        return 2;
    }
    // RunModal's result is not used, so the exit code is 0 however the dialog was closed.
    return 0;
}
