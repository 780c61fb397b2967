/*
 * Narrows the listed HID interfaces down to the controller, then asks an opened connection which
 * type it is. The search filters the enumeration by IDs and probes each match, and
 * CHid::FindController takes its device path from the result. The type query needs that path set
 * on its CHid first, because OpenReportHandles claims and opens whatever path is there.
 */
#include "device/ControllerQuery.h"

#include <algorithm>

#include "wire/Commands.h"

namespace tevoro {

bool IsAcceptedGamepadType(uint16_t type) {
    return type >= GAMEPAD_TYPE_FIRST && type <= GAMEPAD_TYPE_LAST;
}

std::string ControllerId(const HidInterfaceInfo& info) {
    return info.serialNumber.empty() ? info.path : info.serialNumber;
}

TypeQueryResult QueryControllerType(CHid& hid, Clock& clock,
                                    const std::function<void()>& onAccepted,
                                    const std::function<bool()>& stopAsked) {
    TypeQueryResult result;
    // Asked before OpenReportHandles, which gives up the handles and claim hid already has: a stop
    // here leaves them as they were.
    if (stopAsked && stopAsked()) {
        result.stopped = true;
        return result;
    }
    if (hid.OpenReportHandles() == 0) {
        // Stays empty when the open failed for another reason than a holder.
        result.inUseBy = hid.InUseBy();
        return result;
    }
    result.opened = true;
    const Link link{hid, clock};
    // The counter runs for the connection's whole life, so only a rise above this value means that
    // a write of this series failed.
    const uint64_t failedBefore = hid.FailedWrites();
    for (int attempt = 0; attempt < TYPE_QUERY_COUNT; ++attempt) {
        if (stopAsked && stopAsked()) {
            result.stopped = true;
            break;
        }
        uint8_t answer[2] = {0, 0};
        if (!QueryGamepadType(link, answer, sizeof answer)) {
            if (hid.FailedWrites() != failedBefore) {
                break;
            }
            continue;
        }
        ++result.answers;
        const uint16_t type = U16Answer::Decode(answer).value;
        // The last answer wins here while accepted sticks: 0x2016 followed by 0x3000 leaves
        // accepted true and lastType 0x3000.
        result.lastType = type;
        if (IsAcceptedGamepadType(type)) {
            result.accepted = true;
            if (onAccepted) {
                onAccepted();
            }
        }
    }
    return result;
}

bool ListedAsController(const HidInterfaceInfo& info) {
    return info.vendorId == VENDOR_ID_CONTROLLER && info.productId == PRODUCT_ID_CONTROLLER;
}

std::optional<ControllerInterface> ProbeControllerInterface(HidBackend& backend,
                                                            const HidInterfaceInfo& info) {
    ControllerInterface entry;
    entry.info = info;
    const std::unique_ptr<HidHandle> probe =
        backend.Open(info.path, HidOpenMode::Probe, &entry.error);
    if (probe) {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        if (!probe->GetAttributes(vendorId, productId) || vendorId != VENDOR_ID_CONTROLLER ||
            productId != PRODUCT_ID_CONTROLLER) {
            return std::nullopt;
        }
        entry.usable = true;
        entry.lengths = probe->ReportLengths();
    }
    return entry;
}

std::vector<ControllerInterface> FindControllerInterfaces(HidBackend& backend,
                                                          ControllerSearch extent, size_t* listed) {
    std::vector<ControllerInterface> found;
    const std::vector<HidInterfaceInfo> interfaces = backend.Enumerate();
    // Counted before the loop, which may stop early: with three listed and the first usable,
    // listed is 3 and one entry is returned.
    if (listed != nullptr) {
        *listed = static_cast<size_t>(
            std::count_if(interfaces.begin(), interfaces.end(), ListedAsController));
    }
    for (const HidInterfaceInfo& info : interfaces) {
        if (!ListedAsController(info)) {
            continue;
        }
        std::optional<ControllerInterface> entry = ProbeControllerInterface(backend, info);
        if (!entry) {
            continue;
        }
        // Read before the move below empties entry. An unusable interface does not end the search.
        const bool done = entry->usable && extent == ControllerSearch::FirstUsable;
        found.push_back(std::move(*entry));
        if (done) {
            break;
        }
    }
    return found;
}

}  // namespace tevoro
