#pragma once
// The simulated controller in boot mode: a model of the device behind the HID and device-event
// seams, so CHid and everything above it run unchanged against it. Thread-safe: the worker runs
// commands while the UI thread enumerates and probes. Handles opened on Backend() and the sink
// registered with Events() must not outlive the SimController. docs/simulator.md has the model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "sim/Scenario.h"

namespace tevoro::sim {

class SimController {
public:
    SimController(Scenario scenario, Clock& clock);
    ~SimController();

    // The seams to hand to CHid and to the dialog.
    HidBackend& Backend();
    DeviceEventSource& Events();

    // Hotplug by hand (demo shortcut, tests). Each sends the matching event to the registered sink.
    void Unplug();
    void Plug();
    bool IsPlugged() const;

    // Delivers events that have come due on the clock (a re-appearance after restart). On the
    // system clock a background thread does this by itself; on a VirtualClock tests call it.
    void DeliverDueEvents();

    // What the controller holds and has seen, for tests and the command-line flasher.
    std::vector<uint8_t> Flash() const;
    uint32_t CommandCount(uint16_t cmd) const;  // packets received with that command code
    // How late answers were read in total: per answer, from its due time (its latency after the
    // command, or the read's start if that came later) to the read's return. On a busy machine or
    // with coarse wake-ups this is what the simulator, not the host, added to an update.
    Clock::Duration AnswerLatenessTotal() const;
    const Scenario& GetScenario() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace tevoro::sim
