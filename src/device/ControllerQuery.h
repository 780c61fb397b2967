#pragma once
// The questions asked of a controller before an update: which interfaces carry the controller's
// IDs, and what type it answers. The dialog's status query and the flasher both ask through here.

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

struct ControllerInterface {
    HidInterfaceInfo info;
    bool openable = false;
    HidError error;            // why it cannot be opened
    HidReportLengths lengths;  // as the probe handle gives them
};

// Every interface with the controller's vendor and product ID, in enumeration order, each
// probe-opened once to see whether it can be used.
std::vector<ControllerInterface> ListControllerInterfaces(HidBackend& backend);

}  // namespace tevoro
