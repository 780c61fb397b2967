/*
 * Turns device events into button state: the three handled events look for the controller again
 * through OpenController(), and an arrival that finds one leads to a type query whose accepted
 * answers enable the button.
 */
#include "dialog/StatusQuery.h"

#include <string>

#include "base/Diagnostics.h"
#include "device/ControllerQuery.h"

namespace tevoro {

void QueryDeviceStatus(CHid& hid, Clock& clock, Feedback& feedback) {
    if (g_bUpdating.load() == 1) {
        return;
    }
    // Each accepted answer enables the button again.
    QueryControllerType(hid, clock, [&feedback] { feedback.EnableUpdateButton(true); });
}

bool OnDeviceChange(DeviceChangeContext& ctx, uint32_t eventCode) {
    // Only the low 16 bits choose the case, so 0x18000 counts as an arrival (0x8000).
    switch (eventCode & 0xFFFFu) {
        case DBT_DEVNODES_CHANGED:
            if (ctx.hid.OpenController() == 0) {
                ctx.feedback.EnableUpdateButton(false);
                ctx.feedback.RestoreWindowTitle();
            }
            break;
        case DBT_DEVICEARRIVAL:
            // Any arrival counts, whatever device it concerns; while a worker runs, neither the
            // flag nor the connection is touched.
            if (ctx.hid.OpenController() != 0 && !(ctx.isWorkerRunning && ctx.isWorkerRunning())) {
                // Cleared before the query, because QueryDeviceStatus returns at once while the
                // flag is 1.
                g_bUpdating.store(0);
                if (ctx.queryDeviceStatus) {
                    ctx.queryDeviceStatus();
                }
            }
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            // The device removed may be another one: the button goes off only if OpenController()
            // now returns 0.
            if (ctx.hid.OpenController() == 0) {
                ctx.feedback.EnableUpdateButton(false);
                const std::u16string title = ctx.titleText ? ctx.titleText() : std::u16string();
                DebugOutput(title + u"\n");
                ctx.feedback.RestoreWindowTitle();
            }
            break;
        default:
            break;
    }
    return true;
}

}  // namespace tevoro
