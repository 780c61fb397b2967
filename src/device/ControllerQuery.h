#pragma once
// The questions asked of a controller before an update: which interfaces are the controller, and
// what type it answers. The dialog and the flasher both ask through here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
    // Another program (or connection) holds the controller: nothing was sent to it.
    std::optional<HidLockHolder> inUseBy;
    int answers = 0;  // acknowledged answers out of TYPE_QUERY_COUNT
    std::optional<uint16_t> lastType;
    bool accepted = false;  // some answer named an accepted type
    bool stopped = false;   // a stop ended the series before all its queries were made
    // Something answered and no answer named an accepted type: another product, not to be flashed.
    bool AnsweredOtherType() const { return answers > 0 && !accepted; }
};

// Opens hid's working handles on its device path (taking the controller's claim) and asks the
// type TYPE_QUERY_COUNT times, all of them even after an accepted answer. onAccepted runs after
// each accepted answer. A query whose report could not be written ends the series: nothing can
// answer it, and a controller that stopped taking reports would hold the caller for a bounded
// write each time. stopAsked, when given, is asked before each query: a stop ends the series
// there (stopped set), within one query's wait for its answer.
TypeQueryResult QueryControllerType(CHid& hid, Clock& clock,
                                    const std::function<void()>& onAccepted = {},
                                    const std::function<bool()>& stopAsked = {});

// The id a person types to pick a controller: its serial number where it reports one, else its
// interface path.
std::string ControllerId(const HidInterfaceInfo& info);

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

// One interface listed with the controller's IDs, probe-opened: nothing when the open device names
// another device (or its attributes cannot be read); not usable, with the reason, when it cannot be
// opened. No probe stays open.
std::optional<ControllerInterface> ProbeControllerInterface(HidBackend& backend,
                                                            const HidInterfaceInfo& info);

// Whether an interface is listed with the controller's vendor and product ID.
bool ListedAsController(const HidInterfaceInfo& info);

// The one search for the controller, used wherever it is looked for. The interfaces come in
// enumeration order; those listed with the controller's vendor and product ID are probe-opened one
// by one and kept when the open device reports the same IDs (its attributes). One that cannot be
// opened is returned with the reason; one whose attributes cannot be read or name another device
// is left out. No probe stays open.
// listed, when given, is set to how many interfaces the enumeration lists with the controller's IDs
// (all of them, probed or not).
std::vector<ControllerInterface> FindControllerInterfaces(
    HidBackend& backend, ControllerSearch extent = ControllerSearch::All, size_t* listed = nullptr);

}  // namespace tevoro
