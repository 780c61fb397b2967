#pragma once
// The questions asked of a controller before an update: which interfaces are the controller, and
// what type it answers. The dialog and the flasher both ask through here.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "device/CHid.h"
#include "device/HidBackend.h"

namespace tevoro {

inline constexpr int TYPE_QUERY_COUNT = 10;

// The controller types the updater flashes: 0x2015 to 0x2017.
bool IsAcceptedGamepadType(uint16_t type);

struct TypeQueryResult {
    bool opened = false;  // the working handles could be opened
    int answers = 0;      // acknowledged answers out of TYPE_QUERY_COUNT
    std::optional<uint16_t> lastType;
    bool accepted = false;  // some answer named an accepted type
    // Something answered and no answer named an accepted type: another product, not to be flashed.
    bool AnsweredOtherType() const { return answers > 0 && !accepted; }
};

// Opens hid's working handles on its device path and asks the type TYPE_QUERY_COUNT times, all of
// them even after an accepted answer. onAccepted runs after each accepted answer.
TypeQueryResult QueryControllerType(CHid& hid, Clock& clock,
                                    const std::function<void()>& onAccepted = {});

// One interface listed with the controller's vendor and product ID.
struct ControllerInterface {
    HidInterfaceInfo info;
    bool usable = false;       // opened, and the open device names the controller too
    HidError error;            // why it cannot be opened (when it cannot)
    HidReportLengths lengths;  // as the probe handle gives them
};

enum class ControllerSearch {
    FirstUsable,  // stops at the first usable interface
    All,
};

// The one search for the controller, used wherever it is looked for. The interfaces come in
// enumeration order; those listed with the controller's vendor and product ID are probe-opened one
// by one and kept when the open device reports the same IDs (its attributes). One that cannot be
// opened is returned with the reason; one whose attributes cannot be read or name another device
// is left out. No probe stays open.
std::vector<ControllerInterface> FindControllerInterfaces(
    HidBackend& backend, ControllerSearch extent = ControllerSearch::All);

}  // namespace tevoro
