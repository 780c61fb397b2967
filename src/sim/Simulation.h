#pragma once
// What a program runs on instead of the platform's HID stack when it is told to simulate: the
// built-in controller, a scenario (docs/simulator.md), or a recorded run played back
// ("replay:TRACE"). One function turns the value a person gives into it.

#include <filesystem>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "sim/Replay.h"
#include "sim/SimController.h"

namespace tevoro::sim {

// A value that names a replay: "replay:" and the trace file.
inline constexpr std::string_view REPLAY_PREFIX = "replay:";

class Simulation {
public:
    explicit Simulation(std::unique_ptr<SimController> controller);
    explicit Simulation(std::unique_ptr<ReplayController> replay);
    ~Simulation();

    HidBackend& Backend();
    DeviceEventSource& Events();
    // The scenario's controllers; null for a replay.
    SimController* Controller() { return m_Controller.get(); }
    // The recorded run; null for a scenario.
    ReplayController* Replay() { return m_Replay.get(); }

    // Hotplug by hand (the dialog's shortcuts): the scenario's controllers. A replay plays what
    // was recorded and ignores them.
    void Unplug();
    void Plug();
    // Delivers events that have come due on a VirtualClock (the system clock needs no call).
    void DeliverDueEvents();

private:
    std::unique_ptr<SimController> m_Controller;
    std::unique_ptr<ReplayController> m_Replay;
};

// Where a scenario's bare name is looked up: nowhere (the value is always a file), or in the folder
// of the scenarios installed with the program (empty when it is not known).
struct ScenarioLookup {
    bool byName = false;
    std::filesystem::path installedFolder;
};

// value (UTF-8): "" or "default" for the built-in controller; "replay:TRACE" for the trace file
// TRACE; else a scenario, a file or a name as lookup says. The file read joins files (as "the
// scenario" or "the replayed trace") when given. Null, and error set, when it cannot be had:
// "scenario: ...", "no scenario named ...", "replay: ...".
std::unique_ptr<Simulation> MakeSimulation(const std::string& value, Clock& clock,
                                           const ScenarioLookup& lookup, RunFiles* files,
                                           std::string& error);

}  // namespace tevoro::sim
