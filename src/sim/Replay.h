#pragma once
// A recorded run played back: behind the HID and device-event seams, a controller (or several)
// that lists, opens, claims and answers each report as the trace recorded it, with the recorded
// timing, so the program that made the trace runs again as it ran then. The first thing the
// program does that the trace does not hold (a report with other bytes, a read where a report was
// written, a device it never opened) is said once on the diagnostic output, naming the trace's
// line and both sides, and from then on the controller is gone: every operation fails, nothing is
// answered on. docs/simulator.md ("Replay") has the rules.

#include <memory>
#include <string>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "sim/TraceFile.h"

namespace tevoro::sim {

class ReplayController {
public:
    ReplayController(RecordedTrace trace, Clock& clock);
    ~ReplayController();  // says when reports of the trace were left unplayed

    HidBackend& Backend();
    DeviceEventSource& Events();
    // Delivers the recorded events that have come due. On the system clock a background thread
    // does this by itself; on a VirtualClock the owner calls it.
    void DeliverDueEvents();

    // The first difference between the program and the trace, as said on the diagnostic output;
    // empty while they agree.
    std::string Divergence() const;
    // The line of the first report record not played yet (0 when every one was).
    uint32_t FirstUnplayedReport() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_Impl;  // shared with every handle opened on Backend()
    std::unique_ptr<HidBackend> m_Backend;
    std::unique_ptr<DeviceEventSource> m_Events;
};

}  // namespace tevoro::sim
