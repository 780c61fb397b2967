#pragma once
// Which controllers an update flashes: the one named by --device, every one that answers an
// accepted type (--all), or the only one there is. Several that answer, with neither option, are
// refused rather than one of them picked.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "device/HidBackend.h"
#include "flasher/Devices.h"
#include "flasher/UpdateResult.h"

namespace tevoro::cli {

enum class Pick {
    Only,    // the one controller that answers an accepted type
    Device,  // the one with the id given
    All,     // every one that answers an accepted type
};

struct Selection {
    std::vector<ControllerEntry> entries;  // the interfaces probed and asked their type
    // Indices into entries. Only and Device: at most one, which may still be unaccepted (the
    // caller says why); All: every accepted one. Empty: no usable controller.
    std::vector<size_t> chosen;
    std::optional<Result> refusal;  // a usage error (exit 2): nothing is flashed
    nlohmann::json attached;        // what is attached, for --json with a refusal
};

// The connections of the entries not chosen are closed before it returns.
Selection SelectControllers(HidBackend& backend, Clock& clock, Pick pick, const std::string& id);

}  // namespace tevoro::cli
