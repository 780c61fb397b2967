// The command line: options and commands are declared here, in one place; each command runs from
// its own file (Commands.h).
#include "flasher/Flasher.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <string>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/Output.h"
#include "flasher/Signals.h"

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif

namespace tevoro::cli {

namespace {

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad usage, or the image (or a --trace/--simulate file) cannot be read, an unknown\n"
    "       or ambiguous --device id, or several controllers answer and neither --device nor\n"
    "       --all says which\n"
    "  3    no controller found, or none answered an accepted type\n"
    "  4    image refused (too short, built for another type, no data, data past the end,\n"
    "       data that is not whole 4 KiB blocks)\n"
    "  5    the update failed; the message names the stage\n"
    "  6    another program is using the controller; nothing was sent to it\n"
    "  130  stopped by Ctrl+C (129 by SIGHUP, 143 by SIGTERM); the controller stays in boot mode\n"
    "       and can be flashed again\n"
    "With --all the exit code is 0 only when every controller was updated, else the most\n"
    "severe of theirs: a stop by a signal, then 5, 6, 4, 3, 2.";

void AddDeviceOptions(CLI::App* sub, DeviceOptions& d, std::string& simulate) {
    sub->add_flag("--simulate{default}", simulate,
                  "Use the built-in simulated controller; =SCENARIO names a scenario or a "
                  "scenario file");
    sub->add_option("--trace", d.trace, "Record every report exchanged to FILE");
}

}  // namespace

int RunFlasher(int argc, char** argv) {
    // A reader that goes away (tevoro-flash update ... | head -1) must not end an update.
    IgnoreBrokenPipe();

    CLI::App app{
        "Flashes the firmware of the Tevoro game controller (USB 1209:3208) from a terminal.",
        "tevoro-flash"};
    app.allow_windows_style_options(false);  // "/x" is a file, never an option
    app.set_version_flag("--version", std::string("tevoro-flash ") + TEVORO_VERSION);
    app.set_help_all_flag("--help-all", "Print the options of every command and exit");
    app.footer(kExitCodes);
    app.require_subcommand(1);
    bool jsonMode = false;
    app.add_flag("--json", jsonMode, "Print the result as one JSON object on standard output");

    DeviceOptions listDevices;
    std::string listSimulate;
    CLI::App* list = app.add_subcommand("list", "List the controllers present and their type");
    AddDeviceOptions(list, listDevices, listSimulate);
    list->fallthrough();

    std::string inspectImage;
    CLI::App* inspect = app.add_subcommand(
        "inspect", "Show an image's header and whether the updater would accept it");
    inspect->add_option("IMAGE", inspectImage, "Firmware image (*.dat)")->required();
    inspect->fallthrough();

    UpdateArgs update;
    std::string updateSimulate;
    uint32_t interruptAt = 0;
    std::string signalName;
    CLI::App* upd = app.add_subcommand("update", "Flash IMAGE to the controller");
    upd->add_option("IMAGE", update.image, "Firmware image (*.dat)")->required();
    AddDeviceOptions(upd, update.devices, updateSimulate);
    CLI::Option* device = upd->add_option(
        "--device", update.device,
        "Flash only the controller with this id (as `list` shows it: its serial number, else its "
        "interface path)");
    upd->add_flag("--all", update.all,
                  "Flash every controller that answers an accepted type, all at once, each with "
                  "its own log")
        ->excludes(device);
    upd->add_option("--log", update.log,
                    "Write the update log here instead of 1.txt beside the program (or in the "
                    "user's state directory); with --all, the folder for the logs");
    // Test hooks for the simulated controller; not shown in --help.
    upd->add_option("--sim-flash-out", update.simFlashOut)->group("");
    upd->add_option("--sim-interrupt-at", interruptAt)->group("");
    upd->add_option("--sim-signal", signalName)->group("");
    upd->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_USAGE;
    }

    Output out(jsonMode);
    try {
        if (*list) {
            if (list->get_option("--simulate")->count() > 0) {
                listDevices.simulate = listSimulate;
            }
            return RunList(out, listDevices);
        }
        if (*inspect) {
            return RunInspect(out, inspectImage);
        }
        if (upd->get_option("--simulate")->count() > 0) {
            update.devices.simulate = updateSimulate;
        }
        if (upd->get_option("--sim-interrupt-at")->count() > 0) {
            update.simInterruptAt = interruptAt;
        }
        if (!signalName.empty()) {
            update.simSignal = StopSignalByName(signalName.c_str());
            if (update.simSignal == 0 || !update.simInterruptAt) {
                out.Error("--sim-signal takes INT, TERM or HUP, with --sim-interrupt-at");
                return EXIT_USAGE;
            }
        }
        if (!update.simFlashOut.empty() && update.all) {
            out.Error("--sim-flash-out takes one controller's flash: not with --all");
            return EXIT_USAGE;
        }
        if ((!update.simFlashOut.empty() || update.simInterruptAt) && !update.devices.simulate) {
            out.Error("--sim-flash-out and --sim-interrupt-at need --simulate");
            return EXIT_USAGE;
        }
        return RunUpdate(out, update);
    } catch (const std::exception& e) {
        // Nothing below should throw; if it does, say what and fail like a failed update.
        out.Error(std::string("unexpected error: ") + e.what());
        return EXIT_UPDATE_FAILED;
    }
}

}  // namespace tevoro::cli
