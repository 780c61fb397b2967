#pragma once
// Where the flasher's controller comes from: the platform's HID backend, or the built-in simulated
// controller, with an optional report trace around either.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "base/SafeFile.h"
#include "device/HidBackend.h"
#include "device/HidTrace.h"
#include "device/PlatformHidBackend.h"
#include "update/SleepInhibitor.h"

namespace tevoro::sim {
class SimController;
class Simulation;
}  // namespace tevoro::sim

namespace tevoro::cli {

struct DeviceOptions {
    // scenario name or file, "default" for the built-in one, or "replay:TRACE"
    std::optional<std::string> simulate;
    std::string trace;  // report trace file; empty for none
};

class DeviceSetup {
public:
    DeviceSetup();
    ~DeviceSetup();
    // False (and error set) when the scenario cannot be had. The scenario file joins the run's
    // files. The trace is not opened here (see TraceUpdate and OpenTrace).
    bool Init(const DeviceOptions& options, RunFiles& files, std::string& error);
    // An update's trace: every report from now on is recorded to file (opened and emptied for it
    // already at path; none when it is not open) and kept in the state folder with the last runs'
    // (TraceKeeper).
    void TraceUpdate(SafeFile file, const std::filesystem::path& path);
    // Opens path for the trace and records to it; false (and error set) when it cannot be had or
    // is one of the run's files, which it then joins.
    bool OpenTrace(const std::string& path, RunFiles& files, std::string& error);

    HidBackend& Backend() { return *m_Backend; }
    Clock& GetClock() { return *m_Clock; }
    // The simulated controllers; null for the platform's devices and for a replay.
    sim::SimController* Sim();
    const std::string& ScenarioName() const { return m_ScenarioName; }
    // Whether every record reached the trace file; none when there is no trace file.
    std::optional<bool> TraceComplete() const;
    // What holds off sleep and shutdown while an update works on the controller: the platform's,
    // none for the simulated controller (no reason to keep the machine awake).
    std::unique_ptr<SleepInhibitor> SleepInhibitorForUpdate() const;

private:
    std::unique_ptr<Clock> m_OwnClock;
    Clock* m_Clock = nullptr;
    std::unique_ptr<sim::Simulation> m_Sim;
    std::unique_ptr<HidBackend> m_Platform;
    std::unique_ptr<TracingHidBackend> m_Trace;
    bool m_TraceFile = false;  // the trace goes to a file that was asked for
    HidBackend* m_Backend = nullptr;
    std::string m_ScenarioName;
};

// Which of the simulated controllers enumerated at path when the run began (0 when none did).
size_t SimControllerAt(const sim::SimController& sim, const std::string& path);

// A path from a UTF-8 argument. std::filesystem::path(std::string) would take the system's narrow
// encoding, which on Windows is not UTF-8.
std::filesystem::path Utf8Path(const std::string& utf8);

}  // namespace tevoro::cli
