#pragma once
// The flasher's commands, one file each. Each takes its parsed arguments, prints through Output
// and returns the exit code (ExitCodes.h).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "flasher/Devices.h"
#include "flasher/Output.h"
#include "image/ImageCheck.h"
#include "runs/Choice.h"
#include "update/Outcome.h"

namespace tevoro::cli {

struct UpdateArgs {
    std::string image;
    DeviceOptions devices;
    std::string log;     // the log file; with all, the folder of the logs
    std::string device;  // the id of the controller to flash; empty: the only one
    bool all = false;    // every controller that answers an accepted type
    // Hidden test hooks, for the simulated controller only.
    std::string simFlashOut;                 // the simulated flash, written after the run
    std::optional<uint32_t> simInterruptAt;  // raise simSignal once this many bytes were written
    std::optional<UpdateStage> simInterruptAtStage;  // or as this stage begins
    bool simInterruptAtTypeQuery = false;            // or once the first type query has gone out
    int simSignal = 0;                               // 0: SIGINT
};

int RunList(Output& out, const DeviceOptions& options);
// support: one archive of what support needs to know about a failed update (docs/cli.md);
// output is the archive's path, empty for the default name in the current folder.
int RunSupport(Output& out, const std::string& output);
int RunInspect(Output& out, const std::string& image);
int RunUpdate(Output& out, const UpdateArgs& args);

// The image part of the JSON of inspect and update.
nlohmann::json ImageJson(const ImageReport& report);
// One controller of list's JSON: {id, path, serial, ..., type, error, in_use_by, ...}.
nlohmann::json ListedControllerJson(const ControllerEntry& c);
// Who holds a controller: {pid, name}, each null when unknown.
nlohmann::json HolderJson(const HidLockHolder& holder);

}  // namespace tevoro::cli
