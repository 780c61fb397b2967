#pragma once
// The simulated controller in boot mode: a model of the device behind the HID and device-event
// seams, so CHid and everything above it run unchanged against it. Thread-safe: the worker runs
// commands while the UI thread enumerates and probes. Handles opened on Backend() and the sink
// registered with Events() must not outlive the SimController. docs/simulator.md has the model.

#include <cstddef>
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

    // How many controllers the scenario puts on the bus (its "controllers", else 1).
    size_t ControllerCount() const;

    // Hotplug by hand (demo shortcut, tests): every controller. Each sends the matching events to
    // the registered sink.
    void Unplug();
    void Plug();
    bool IsPlugged() const;  // the first controller

    // Delivers events that have come due on the clock (a re-appearance after restart). On the
    // system clock a background thread does this by itself; on a VirtualClock tests call it.
    void DeliverDueEvents();

    // What a controller (by its place in the scenario) holds and has seen, for tests and the
    // command-line flasher.
    std::vector<uint8_t> Flash(size_t controller = 0) const;
    // Why a controller's flash could not store (or give back) cells, naming its temporary file;
    // empty when it always could. The command that met it was refused, and it was said once on
    // the diagnostic output.
    std::string FlashError(size_t controller = 0) const;
    // Packets received with that command code.
    uint32_t CommandCount(uint16_t cmd, size_t controller = 0) const;
    // Whether a stall fault has fired: the controller takes no output report any more.
    bool WritesStalled(size_t controller = 0) const;
    // How late answers were read in total: per answer, from its due time (its latency after the
    // command, or the read's start if that came later) to the read's return. On a busy machine or
    // with coarse wake-ups this is what the simulator, not the host, added to an update. Every
    // controller's, or one's.
    Clock::Duration AnswerLatenessTotal() const;
    Clock::Duration AnswerLateness(size_t controller) const;
    const Scenario& GetScenario() const;
    // The scenario of one controller: GetScenario() itself when it has no "controllers".
    const Scenario& ControllerScenario(size_t controller) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace tevoro::sim
