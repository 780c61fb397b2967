/*
 * Decides which controllers an update works on and hands back their open connections. With
 * Pick::Device the enumeration is matched first and only a single match is probed; otherwise every
 * controller is scanned and the accepted ones are chosen by index into entries. An ambiguous
 * choice becomes a refusal with a list of what is attached. Callers must look at refusal as well
 * as chosen, since chosen can be empty without one.
 */
#include "flasher/Selection.h"

#include <algorithm>

#include "device/ControllerQuery.h"
#include "flasher/ExitCodes.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

// An id that is the path itself is printed once instead of as "path (path)".
std::string Describe(const std::string& id, const std::string& path) {
    return id == path ? id : id + " (" + path + ")";
}

json Attached(const std::vector<HidInterfaceInfo>& interfaces) {
    // Starting from json::array() makes an empty list come out as [] and not null.
    json list = json::array();
    for (const HidInterfaceInfo& info : interfaces) {
        list.push_back(
            {{"id", ControllerId(info)},
             {"path", info.path},
             {"serial", info.serialNumber.empty() ? json(nullptr) : json(info.serialNumber)}});
    }
    return list;
}

// The scanned form adds what each controller answered; a type that was not obtained is null, as is
// a missing serial.
json Attached(const std::vector<ControllerEntry>& entries) {
    json list = json::array();
    for (const ControllerEntry& c : entries) {
        list.push_back({{"id", c.id},
                        {"path", c.path},
                        {"serial", c.serial.empty() ? json(nullptr) : json(c.serial)},
                        {"answers", c.query.answers},
                        {"accepted", c.query.accepted},
                        {"type", c.query.lastType ? json(*c.query.lastType) : json(nullptr)}});
    }
    return list;
}

// --device ID: the id is matched against the enumeration alone, so no other controller is opened.
Selection SelectById(HidBackend& backend, Clock& clock, const std::string& id) {
    Selection s;
    std::vector<HidInterfaceInfo> listed;
    std::vector<HidInterfaceInfo> matches;
    for (const HidInterfaceInfo& info : backend.Enumerate()) {
        if (!ListedAsController(info)) {
            continue;
        }
        listed.push_back(info);
        // The id may be the controller's id, its path or its serial number. An empty serial is
        // excluded so that an empty id does not match every device without one.
        if (ControllerId(info) == id || info.path == id ||
            (!info.serialNumber.empty() && info.serialNumber == id)) {
            matches.push_back(info);
        }
    }
    std::string attached;
    for (const HidInterfaceInfo& info : listed) {
        attached += (attached.empty() ? "" : ", ") + Describe(ControllerId(info), info.path);
    }
    if (attached.empty()) {
        attached = "none";
    }
    // Two devices sharing a serial both match and are refused, not settled by enumeration order.
    // This returns before any probing, and the message lists what is attached so the user can
    // choose a path.
    if (matches.size() != 1) {
        s.attached = Attached(listed);
        s.refusal = Result{
            EXIT_USAGE, "bad_option",
            matches.empty()
                ? "--device " + id + ": no controller has this id; attached: " + attached + "."
                : "--device " + id + ": " + std::to_string(matches.size()) +
                      " controllers have this id; pick one by its path; "
                      "attached: " +
                      attached + "."};
        return s;
    }
    // If the probe gives nothing, entries and chosen both stay empty with no refusal. If the scan
    // leaves no connection, the entry is kept for reporting but not chosen.
    if (const std::optional<ControllerInterface> probed =
            ProbeControllerInterface(backend, matches.front())) {
        s.entries.push_back(ScanController(backend, clock, *probed));
        if (s.entries.back().connection != nullptr) {
            // The index is 0 because this path adds a single entry. Acceptance is not tested here,
            // so the caller still has to check it.
            s.chosen.push_back(0);
        }
    }
    return s;
}

}  // namespace

Selection SelectControllers(HidBackend& backend, Clock& clock, Pick pick, const std::string& id) {
    if (pick == Pick::Device) {
        return SelectById(backend, clock, id);
    }
    Selection s;
    s.entries = ScanControllers(backend, clock);
    for (size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].connection != nullptr && s.entries[i].query.accepted) {
            s.chosen.push_back(i);
        }
    }
    // Pick::All keeps several matches; only Pick::Only refuses them. The ids are collected before
    // chosen is cleared, and clearing it makes the last loop close every connection.
    if (pick == Pick::Only && s.chosen.size() > 1) {
        std::string ids;
        for (size_t i : s.chosen) {
            ids += (ids.empty() ? "" : ", ") + Describe(s.entries[i].id, s.entries[i].path);
        }
        s.attached = Attached(s.entries);
        s.refusal = Result{EXIT_USAGE, "several_controllers",
                           std::to_string(s.chosen.size()) +
                               " controllers answer an accepted type: " + ids +
                               ". Pick one with --device ID, or flash them all with --all."};
        s.chosen.clear();
    } else if (s.chosen.empty() && pick == Pick::Only) {
        // None accepted: to say why, one another program holds, else the first that was asked.
        for (size_t i = 0; i < s.entries.size() && s.chosen.empty(); ++i) {
            if (s.entries[i].connection != nullptr && s.entries[i].query.inUseBy) {
                s.chosen.push_back(i);
            }
        }
        for (size_t i = 0; i < s.entries.size() && s.chosen.empty(); ++i) {
            if (s.entries[i].connection != nullptr) {
                s.chosen.push_back(i);
            }
        }
    }
    // Only the connection is dropped; the entry stays, so the indices in chosen remain valid and
    // the caller can still report on it.
    for (size_t i = 0; i < s.entries.size(); ++i) {
        if (std::find(s.chosen.begin(), s.chosen.end(), i) == s.chosen.end()) {
            s.entries[i].connection.reset();
        }
    }
    return s;
}

}  // namespace tevoro::cli
