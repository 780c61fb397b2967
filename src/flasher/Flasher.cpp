// The command line: options and commands are declared here, in one place; each command runs from
// its own file (Commands.h).
#include "flasher/Flasher.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/Output.h"
#include "flasher/Progress.h"
#include "flasher/Signals.h"
#include "flasher/UpdateResult.h"

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif

namespace tevoro::cli {

namespace {

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad usage, or the image (or a --trace/--simulate file) cannot be read, a file the\n"
    "       run would write is one it reads or writes already, an unknown or ambiguous\n"
    "       --device id, or several controllers answer and neither --device nor --all\n"
    "       says which; for support: the archive is there already or cannot be written\n"
    "  3    no controller found, or none answered an accepted type\n"
    "  4    image refused (too short, built for another type, no data, data past the end,\n"
    "       data that is not whole 4 KiB blocks)\n"
    "  5    the update failed; the message names the stage\n"
    "  6    another program is using the controller; nothing was sent to it\n"
    "  130  stopped by Ctrl+C (129 by SIGHUP, 131 by SIGQUIT, 143 by SIGTERM); the controller\n"
    "       stays in boot mode and can be flashed again. On Windows 130 for Ctrl+C or\n"
    "       Ctrl+Break, 143 for a closed console, a log-off or a shutdown\n"
    "With --all the exit code is 0 only when every controller was updated, else the most\n"
    "severe of theirs: a stop by a signal, then 5, 6, 4, 3, 2.";

// Whether --json is among the arguments: a usage error is then answered in JSON too, although
// the arguments could not be parsed. Nothing after "--" is an option.
bool JsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            return false;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// The command named among the arguments, for the JSON of a usage error; null when none is.
nlohmann::json CommandAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* command : {"list", "inspect", "update", "support"}) {
            if (std::strcmp(argv[i], command) == 0) {
                return command;
            }
        }
    }
    return nullptr;
}

void AddDeviceOptions(CLI::App* sub, DeviceOptions& d, std::string& simulate) {
    sub->add_flag("--simulate{default}", simulate,
                  "Use the built-in simulated controller; =SCENARIO names a scenario or a "
                  "scenario file, =replay:TRACE plays back a trace recorded with --trace");
    sub->add_option("--trace", d.trace, "Record every report exchanged to FILE");
}

// The test hook --sim-interrupt-at: a byte count of the write, the stage whose beginning it
// names ("restart", "save-head": the stage's name with '-' for spaces), or "type-query": once the
// first query of the controllers' type has gone out.
bool ParseInterruptAt(const std::string& value, UpdateArgs& update) {
    if (value == "type-query") {
        update.simInterruptAtTypeQuery = true;
        return true;
    }
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
        value.size() <= 9) {
        update.simInterruptAt = static_cast<uint32_t>(std::stoul(value));
        return true;
    }
    for (const UpdateStage stage :
         {UpdateStage::TypeCheck, UpdateStage::DeviceInfo, UpdateStage::Erase, UpdateStage::Write,
          UpdateStage::BodyCheck, UpdateStage::SaveHead, UpdateStage::HeadCheck,
          UpdateStage::Restart}) {
        std::string name = StageName(stage);
        std::replace(name.begin(), name.end(), ' ', '-');
        if (name == value) {
            update.simInterruptAtStage = stage;
            return true;
        }
    }
    return false;
}

}  // namespace

int RunFlasher(int argc, char** argv) {
    // A reader that goes away (tevoro-flash update ... | head -1) must not end an update.
    IgnoreBrokenPipe();
    // Before the arguments are parsed: a usage error is answered the way the run was asked for.
    Output out(JsonAsked(argc, argv));
    DiagnosticsTo diagnostics(out);
    // A usage error: CLI11's words on stderr and, with --json, one object on stdout.
    const auto usageError = [&](const std::string& error) {
        if (out.Json()) {
            out.PrintJson({{"command", CommandAsked(argc, argv)},
                           {"exit_code", EXIT_USAGE},
                           {"error", error}});
        }
        return EXIT_USAGE;
    };

    CLI::App app{
        "Flashes the firmware of the Tevoro game controller (USB 1209:3208) from a terminal.",
        "tevoro-flash"};
    app.allow_windows_style_options(false);  // "/x" is a file, never an option
    app.set_version_flag("--version", std::string("tevoro-flash ") + TEVORO_VERSION);
    app.set_help_all_flag("--help-all", "Print the options of every command and exit");
    app.footer(kExitCodes);
    app.require_subcommand(1);
    // Taken from the arguments before they are parsed (JsonAsked); declared here for the parse
    // and for --help.
    bool jsonFlag = false;
    app.add_flag("--json", jsonFlag, "Print the result as one JSON object on standard output");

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
    std::string interruptAt;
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

    std::string supportOutput;
    CLI::App* support = app.add_subcommand(
        "support",
        "Write one archive of what support needs after a failed update (the logs, the "
        "last runs' report traces, the controllers, the system)");
    support->add_option("--output", supportOutput,
                        "The archive to write (never replaced); default: "
                        "tevoro-support-YYYYMMDD-HHMMSS.tar.gz (.zip on Windows) here");
    support->fallthrough();

    // CLI11's help, version and error texts go through Output like every other line; a stop
    // caught while the arguments were read ends the program before any of them.
    const auto cliExit = [&](const CLI::Error& e) {
        if (StopSignal() != 0) {
            return PrintStopped(out, {{"command", CommandAsked(argc, argv)}},
                                "before anything was done.");
        }
        std::ostringstream text;
        std::ostringstream error;
        const int code = app.exit(e, text, error);
        out.Help(text.str());
        out.Diagnostic(error.str());
        return code;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cliExit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return cliExit(e);
    } catch (const CLI::CallForVersion& e) {
        return cliExit(e);
    } catch (const CLI::ParseError& e) {
        if (StopSignal() != 0) {
            return cliExit(e);
        }
        cliExit(e);
        return usageError(e.what());
    }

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
        if (*support) {
            return RunSupport(out, supportOutput);
        }
        if (upd->get_option("--simulate")->count() > 0) {
            update.devices.simulate = updateSimulate;
        }
        if (upd->get_option("--sim-interrupt-at")->count() > 0 &&
            !ParseInterruptAt(interruptAt, update)) {
            const std::string error =
                "--sim-interrupt-at takes a byte count or a stage name (restart, save-head, ...)";
            out.Error(error);
            return usageError(error);
        }
        const bool interrupts =
            update.simInterruptAt || update.simInterruptAtStage || update.simInterruptAtTypeQuery;
        if (!signalName.empty()) {
            update.simSignal = StopSignalByName(signalName.c_str());
            if (update.simSignal == 0 || !interrupts) {
                const std::string error =
                    "--sim-signal takes INT, TERM, HUP or QUIT, with --sim-interrupt-at";
                out.Error(error);
                return usageError(error);
            }
        }
        if (!update.simFlashOut.empty() && update.all) {
            const std::string error =
                "--sim-flash-out takes one controller's flash: not with --all";
            out.Error(error);
            return usageError(error);
        }
        if ((!update.simFlashOut.empty() || interrupts) && !update.devices.simulate) {
            const std::string error = "--sim-flash-out and --sim-interrupt-at need --simulate";
            out.Error(error);
            return usageError(error);
        }
        if (!update.simFlashOut.empty() && update.devices.simulate->rfind("replay:", 0) == 0) {
            const std::string error = "--sim-flash-out: a replayed trace has no flash to write";
            out.Error(error);
            return usageError(error);
        }
        return RunUpdate(out, update);
    } catch (const std::exception& e) {
        // Nothing below should throw; if it does, say what and fail like a failed update.
        const std::string error = std::string("unexpected error: ") + e.what();
        out.Error(error);
        if (out.Json()) {
            out.PrintJson({{"command", CommandAsked(argc, argv)},
                           {"exit_code", EXIT_UPDATE_FAILED},
                           {"error", error}});
        }
        return EXIT_UPDATE_FAILED;
    }
}

}  // namespace tevoro::cli
