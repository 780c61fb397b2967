#pragma once
// Which controllers an update works on. Every interface listed with the controller's IDs is probed
// and asked its type; then the rule picks: exactly one that answers an accepted type, or the one
// an id names, or every one that answers an accepted type. Several that answer, with neither an id
// nor "all", are refused rather than one of them picked. What cannot be chosen is said as data
// (Choice::Verdict and the entries): the front end words it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "device/CHid.h"
#include "device/ControllerQuery.h"
#include "device/HidBackend.h"

namespace tevoro {

// One interface with the controller's vendor and product ID.
struct ControllerEntry {
    std::string id;  // ControllerId: the serial number, else the path
    std::string path;
    std::string serial;  // empty when the device reports none
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool usable = false;            // probe-opened, and the open device names the controller
    std::string openError;          // why it could not be opened
    bool permissionDenied = false;  // the udev rule is missing or not applied
    TypeQueryResult query;          // the ten type queries; all false and empty when not opened
    HidReportLengths lengths;       // as the device gives them, where the platform tells
    // The connection the type was asked on, kept for an update: the type query's short report
    // stays in its output report, as it does in a run on one controller. Null when not opened.
    std::unique_ptr<CHid> connection;
};

// One probed interface asked its type (when it is usable) on a connection of its own.
ControllerEntry ScanController(HidBackend& backend, Clock& clock, const ControllerInterface& c,
                               const std::function<bool()>& stopAsked = {});
// Every interface of the controller (FindControllerInterfaces), each usable one asked its type. A
// stop asked meanwhile ends the scan (the entry it came in has query.stopped).
std::vector<ControllerEntry> ScanControllers(HidBackend& backend, Clock& clock,
                                             const std::function<bool()>& stopAsked = {});

// The interfaces listed with the controller's IDs now, in enumeration order. Nothing is opened.
std::vector<HidInterfaceInfo> ListControllerInterfaces(HidBackend& backend);

enum class Pick {
    Only,    // the one controller that answers an accepted type
    Device,  // the one with the id given (its serial number, or its path)
    All,     // every one that answers an accepted type
};

struct Choice {
    enum class Verdict {
        Chosen,           // chosen holds the controllers to update: each accepted, none in use
        Stopped,          // a stop was asked while they were asked their type: none chosen
        SeveralAccepted,  // Only: more than one answers an accepted type (accepted lists them)
        NoSuchId,         // Device: no listed controller has the id
        SeveralWithId,    // Device: more than one has it
        NoneFound,        // none listed, or none that could be opened (why: the first that not)
        InUse,            // the one there is, or (All) one of them, is another program's (why)
        NotAccepted,      // the one asked answered another type or nothing (why)
    };
    Verdict verdict = Verdict::NoneFound;
    // What the enumeration listed with the controller's IDs (Device: the listing the id was
    // matched against), and the interfaces probed and asked their type.
    std::vector<HidInterfaceInfo> listed;
    std::vector<ControllerEntry> entries;
    std::vector<size_t> chosen;    // Chosen: indices into entries, in enumeration order
    std::vector<size_t> accepted;  // SeveralAccepted: the entries that answer
    std::optional<size_t> why;     // the entry that says why none is chosen, when one does
};

// Probes, asks and picks. The connections of the entries not chosen are closed before it returns;
// the chosen keep theirs, claimed, for the update. --device's id is matched against the listing
// alone, so no other controller is opened.
Choice ChooseControllers(HidBackend& backend, Clock& clock, Pick pick, const std::string& id,
                         const std::function<bool()>& stopAsked = {});

}  // namespace tevoro
