/*
 * Finds the controllers an update may work on and settles on the ones to use, or on the reason
 * there are none. ScanController asks one interface its type over its own connection, and
 * ScanControllers does so for each interface found. ChooseControllers turns the entries into a
 * verdict: ChooseById handles a given id, SayWhyNone the case where no entry was accepted. The
 * index lists in Choice point into entries, so entries must keep its order once they are filled.
 */
#include "runs/Choice.h"

#include <algorithm>

namespace tevoro {

namespace {

// An empty function means that no stop can be asked; calling it unguarded would throw.
bool StopAsked(const std::function<bool()>& stopAsked) {
    return stopAsked && stopAsked();
}

// Device: the id is matched against the listing alone, so no other controller is opened.
Choice ChooseById(HidBackend& backend, Clock& clock, const std::string& id,
                  const std::function<bool()>& stopAsked) {
    Choice c;
    c.listed = ListControllerInterfaces(backend);
    std::vector<HidInterfaceInfo> matches;
    for (const HidInterfaceInfo& info : c.listed) {
        // One test with three alternatives, so an interface that matches by both path and serial
        // number still counts once and does not look like two controllers.
        if (ControllerId(info) == id || info.path == id ||
            (!info.serialNumber.empty() && info.serialNumber == id)) {
            matches.push_back(info);
        }
    }
    if (matches.size() != 1) {
        c.verdict = matches.empty() ? Choice::Verdict::NoSuchId : Choice::Verdict::SeveralWithId;
        return c;
    }
    const std::optional<ControllerInterface> probed =
        ProbeControllerInterface(backend, matches.front());
    if (!probed) {
        c.verdict = Choice::Verdict::NoneFound;  // the device at that path is another one
        return c;
    }
    c.entries.push_back(ScanController(backend, clock, *probed, stopAsked));
    const ControllerEntry& entry = c.entries.front();
    // Entry 0 is the only one here and is taken as the reason for a refusal; only the accepted
    // case below clears it again.
    c.why = 0;
    // The stop is tested first: a query cut short may also lack an accepted answer, and that must
    // not be reported as a refusal by the controller.
    if (entry.query.stopped) {
        c.verdict = Choice::Verdict::Stopped;
    } else if (!entry.usable) {
        c.verdict = Choice::Verdict::NoneFound;
    } else if (entry.query.inUseBy) {
        c.verdict = Choice::Verdict::InUse;
    } else if (!entry.query.accepted) {
        c.verdict = Choice::Verdict::NotAccepted;
    } else {
        c.verdict = Choice::Verdict::Chosen;
        c.chosen.push_back(0);
        c.why.reset();
    }
    return c;
}

// Why none of the entries is chosen: one another program holds, else one that was asked and
// did not answer an accepted type, else one that could not be opened, else none at all.
void SayWhyNone(Choice& c) {
    const auto first = [&](auto&& test) -> std::optional<size_t> {
        for (size_t i = 0; i < c.entries.size(); ++i) {
            if (test(c.entries[i])) {
                return i;
            }
        }
        return std::nullopt;
    };
    // The assignment is the condition: it tests whether an entry was found, not its index, so a
    // match at index 0 counts. With entries {unusable, usable but not accepted}, none in use, why
    // becomes 1 and the verdict NotAccepted.
    if ((c.why = first([](const ControllerEntry& e) { return e.query.inUseBy.has_value(); }))) {
        c.verdict = Choice::Verdict::InUse;
    } else if ((c.why = first([](const ControllerEntry& e) { return e.usable; }))) {
        c.verdict = Choice::Verdict::NotAccepted;
    } else {
        // With no entries at all, why stays empty and the verdict is still NoneFound.
        c.why = first([](const ControllerEntry& e) { return !e.usable; });
        c.verdict = Choice::Verdict::NoneFound;
    }
}

}  // namespace

ControllerEntry ScanController(HidBackend& backend, Clock& clock, const ControllerInterface& c,
                               const std::function<bool()>& stopAsked) {
    ControllerEntry entry;
    entry.id = ControllerId(c.info);
    entry.path = c.info.path;
    entry.serial = c.info.serialNumber;
    entry.vendorId = c.info.vendorId;
    entry.productId = c.info.productId;
    entry.lengths = c.lengths;
    // An interface that failed the probe returns here with no connection and a query that was
    // never run.
    if (!c.usable) {
        entry.openError = c.error.text.empty() ? "it cannot be opened" : c.error.text;
        entry.permissionDenied = c.error.kind == HidErrorKind::PermissionDenied;
        return entry;
    }
    entry.usable = true;
    entry.connection = std::make_unique<CHid>(backend);
    entry.connection->SetDevicePath(c.info.path);
    entry.query = QueryControllerType(*entry.connection, clock, {}, stopAsked);
    if (entry.query.inUseBy) {
        entry.openError = "in use by " + entry.query.inUseBy->Describe();
    } else if (!entry.query.opened && !entry.query.stopped) {
        entry.openError = "its report handles could not be opened";
    }
    return entry;
}

std::vector<ControllerEntry> ScanControllers(HidBackend& backend, Clock& clock,
                                             const std::function<bool()>& stopAsked) {
    std::vector<ControllerEntry> found;
    for (const ControllerInterface& c : FindControllerInterfaces(backend)) {
        found.push_back(ScanController(backend, clock, c, stopAsked));
        // The entry the stop came in is kept as the last one, where ChooseControllers looks for
        // it.
        if (found.back().query.stopped) {
            break;
        }
    }
    return found;
}

std::vector<HidInterfaceInfo> ListControllerInterfaces(HidBackend& backend) {
    std::vector<HidInterfaceInfo> listed;
    for (const HidInterfaceInfo& info : backend.Enumerate()) {
        if (ListedAsController(info)) {
            listed.push_back(info);
        }
    }
    return listed;
}

Choice ChooseControllers(HidBackend& backend, Clock& clock, Pick pick, const std::string& id,
                         const std::function<bool()>& stopAsked) {
    Choice c;
    if (pick == Pick::Device) {
        c = ChooseById(backend, clock, id, stopAsked);
    } else {
        c.listed = ListControllerInterfaces(backend);
        c.entries = ScanControllers(backend, clock, stopAsked);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            if (c.entries[i].query.accepted) {
                c.accepted.push_back(i);
            }
        }
        // A stop outranks answers already gathered: with entry 0 accepted and entry 1 stopped,
        // nothing is chosen, because the scan did not reach the rest.
        if (!c.entries.empty() && c.entries.back().query.stopped) {
            c.verdict = Choice::Verdict::Stopped;
        } else if (c.accepted.empty()) {
            SayWhyNone(c);
        } else if (pick == Pick::Only && c.accepted.size() > 1) {
            c.verdict = Choice::Verdict::SeveralAccepted;
        } else {
            c.verdict = Choice::Verdict::Chosen;
            c.chosen = c.accepted;
        }
    }
    // Only SeveralAccepted hands this list out; for Chosen its indices have already been copied to
    // chosen.
    if (c.verdict != Choice::Verdict::SeveralAccepted) {
        c.accepted.clear();
    }
    // A stop after the last query is heard before anything is chosen.
    if (c.verdict == Choice::Verdict::Chosen && StopAsked(stopAsked)) {
        c.verdict = Choice::Verdict::Stopped;
        c.chosen.clear();
    }
    // Runs after the late stop check, so a stop, which empties chosen, closes every connection.
    // With three entries and chosen {0, 2}, only entry 1 loses its connection.
    for (size_t i = 0; i < c.entries.size(); ++i) {
        if (std::find(c.chosen.begin(), c.chosen.end(), i) == c.chosen.end()) {
            c.entries[i].connection.reset();
        }
    }
    return c;
}

}  // namespace tevoro
