#pragma once
// update --all: every controller that answers an accepted type, each on its own worker with its
// own connection, updater and log, then a summary and which controllers came back after their
// restart.

#include <nlohmann/json.hpp>

#include "base/RunFiles.h"
#include "flasher/Commands.h"
#include "flasher/Devices.h"
#include "flasher/Output.h"
#include "image/ImageCheck.h"

namespace tevoro::cli {

// j holds what the update has said so far (command, image, simulated).
int RunUpdateAll(Output& out, const UpdateArgs& args, const ImageReport& image,
                 DeviceSetup& devices, const RunFiles& files, nlohmann::json j);

}  // namespace tevoro::cli
