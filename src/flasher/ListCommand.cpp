// list: every interface with the controller's IDs, the id a person picks it by, and the type it
// answers.
#include <cstdio>
#include <sstream>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/Signals.h"
#include "flasher/UpdateResult.h"
#include "wire/Packet.h"

namespace tevoro::cli {

nlohmann::json HolderJson(const HidLockHolder& holder) {
    using nlohmann::json;
    // Both arms of each conditional are wrapped in json because they need a common type; a bare
    // nullptr would not match the number or the string.
    return {{"pid", holder.pid ? json(*holder.pid) : json(nullptr)},
            {"name", holder.name.empty() ? json(nullptr) : json(holder.name)}};
}

// The keys up to "type" are in every entry, with null for an unknown serial or type. "error",
// "permission_denied", "in_use_by" and "report_lengths" appear only when they apply, so a reader
// has to test for them.
nlohmann::json ListedControllerJson(const ControllerEntry& c) {
    using nlohmann::json;
    const TypeQueryResult& q = c.query;
    json j = {{"id", c.id},
              {"path", c.path},
              {"serial", c.serial.empty() ? json(nullptr) : json(c.serial)},
              {"vendor_id", c.vendorId},
              {"product_id", c.productId},
              {"opened", q.opened},
              {"answers", q.answers},
              {"accepted", q.accepted}};
    j["type"] = q.lastType ? json(*q.lastType) : json(nullptr);
    // An open error is reported only if the controller stayed closed; once the query has opened
    // it, the message no longer matters.
    if (!c.openError.empty() && !q.opened) {
        j["error"] = c.openError;
        j["permission_denied"] = c.permissionDenied;
    }
    if (q.inUseBy) {
        j["in_use_by"] = HolderJson(*q.inUseBy);
    }
    if (!c.lengths.AreTheControllers()) {
        j["report_lengths"] = {{"input", c.lengths.input}, {"output", c.lengths.output}};
    }
    return j;
}

int RunList(Output& out, const DeviceOptions& options) {
    using nlohmann::json;
    DeviceSetup devices;
    RunFiles files;
    std::string error;
    // The order matters: OpenTrace wraps the backend that Init chose, and the short circuit skips
    // it when Init failed. Either failure leaves its message in error and ends as a usage error.
    if (!devices.Init(options, files, error) ||
        (!options.trace.empty() && !devices.OpenTrace(options.trace, files, error))) {
        if (out.Json()) {
            out.PrintJson({{"command", "list"}, {"exit_code", EXIT_USAGE}, {"error", error}});
        }
        out.Error(error);
        return EXIT_USAGE;
    }
    // The same test is handed to the scan and repeated after it, so a scan during which a stop
    // arrived is reported as stopped and its entries are not shown as the full list.
    const auto stopAsked = [] { return StopSignal() != 0; };
    if (stopAsked()) {
        return PrintStopped(out, {{"command", "list"}}, "before anything was asked.");
    }
    const auto found = ScanControllers(devices.Backend(), devices.GetClock(), stopAsked);
    if (stopAsked()) {
        return PrintStopped(out, {{"command", "list"}},
                            "while the controllers were asked their type.");
    }
    bool anyAccepted = false;
    bool anyDenied = false;
    bool anyInUse = false;
    json list = json::array();
    for (const ControllerEntry& c : found) {
        const TypeQueryResult& q = c.query;
        anyAccepted = anyAccepted || q.accepted;
        anyDenied = anyDenied || c.permissionDenied;
        anyInUse = anyInUse || q.inUseBy.has_value();
        list.push_back(ListedControllerJson(c));
    }
    // One accepted controller is enough for success: one accepted and one in use gives 0, one in
    // use and one that does not answer gives 6, and an empty list gives 3.
    const int code = anyAccepted ? EXIT_OK : anyInUse ? EXIT_IN_USE : EXIT_NO_CONTROLLER;
    if (out.Json()) {
        json j = {{"command", "list"}, {"exit_code", code}, {"controllers", list}};
        if (options.simulate) {
            j["simulated"] = {{"scenario", devices.ScenarioName()}};
        }
        // Asked after the scan, so the answer covers the reports the scan exchanged; the key is
        // left out when no trace file was asked for.
        if (const std::optional<bool> complete = devices.TraceComplete()) {
            j["trace_complete"] = *complete;
        }
        out.PrintJson(j);
        // Said once, however many controllers were denied; the text form below repeats the hint
        // under each of them instead.
        if (anyDenied) {
            out.Error("permission denied: " + PermissionHint());
        }
        return code;
    }
    std::ostringstream h;
    if (found.empty()) {
        h << "no controller found (USB " << Hex(VENDOR_ID_CONTROLLER) << ":"
          << Hex(PRODUCT_ID_CONTROLLER)
          << "); connect it with LB + RB held so that it starts in boot mode\n";
    }
    // Two IDs of four hex digits, the colon and the terminating null take 10 characters, as in
    // "1209:3208".
    char ids[16];
    for (const ControllerEntry& c : found) {
        const TypeQueryResult& q = c.query;
        std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendorId, c.productId);
        h << Printable(c.id) << "  " << ids << "  ";
        // The order of the cases matters: a controller held by another program was never asked its
        // type, and one that could not be opened has no answer either, so both have to be ruled
        // out before a missing type can be called silence.
        if (q.inUseBy) {
            h << "in use by " << Printable(q.inUseBy->Describe()) << " (not asked its type)\n";
        } else if (!q.opened) {
            h << "cannot be opened: " << Printable(c.openError) << "\n";
            if (c.permissionDenied) {
                h << "    permission denied: " << PermissionHint() << "\n";
            }
        } else if (!q.lastType) {
            h << "no answer to the type query\n";
        } else {
            h << "type " << Hex(*q.lastType) << (q.accepted ? " (accepted)" : " (not accepted)")
              << "\n";
        }
        // A controller without a serial number goes by its path, which is then on the line above
        // already.
        if (c.id != c.path) {
            h << "    path: " << c.path << "\n";
        }
        // Printed in addition to whichever case applied above, since differing report lengths do
        // not depend on how the query went.
        if (!c.lengths.AreTheControllers()) {
            h << "    its reports are " << c.lengths.input << " bytes in and " << c.lengths.output
              << " bytes out (the controller's are " << HID_REPORT_LENGTH << " and "
              << HID_REPORT_LENGTH << "): another report descriptor than the controller's\n";
        }
    }
    out.Text(h.str());
    return code;
}

}  // namespace tevoro::cli
