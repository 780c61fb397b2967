/*
 * Chooses the clock and the HID backend a command runs on and, when asked, puts a recording
 * wrapper around that backend. Init has to succeed first, because Backend, GetClock and both trace
 * methods dereference pointers that it sets. m_Clock and m_Backend own nothing: they point at the
 * system clock or at objects held by the unique_ptr members. Starting a trace moves m_Backend on
 * to the wrapper, so whoever calls Backend afterwards is recorded, while a reference taken earlier
 * still bypasses the trace.
 */
#include "flasher/Devices.h"

#include <cstdlib>
#include <filesystem>

#include "base/ExecutablePath.h"
#include "device/HidTrace.h"
#include "device/PlatformHidBackend.h"
#include "sim/SimController.h"
#include "sim/Simulation.h"
#include "update/LogPlacement.h"
#include "update/PlatformSleepInhibitor.h"
#include "wire/Packet.h"

#ifndef TEVORO_INSTALLED_SCENARIO_DIR
#define TEVORO_INSTALLED_SCENARIO_DIR ""
#endif

namespace tevoro::cli {

size_t SimControllerAt(const sim::SimController& sim, const std::string& path) {
    for (size_t i = 0; i < sim.ControllerCount(); ++i) {
        if (sim.ControllerScenario(i).identity.path == path) {
            return i;
        }
    }
    return 0;
}

std::filesystem::path Utf8Path(const std::string& utf8) {
    // The char8_t elements are what make the path constructor read the bytes as UTF-8 on every
    // platform.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Defined here rather than in the header, which only forward-declares sim::Simulation: destroying
// its unique_ptr needs the complete type.
DeviceSetup::DeviceSetup() = default;
DeviceSetup::~DeviceSetup() = default;

sim::SimController* DeviceSetup::Sim() {
    return m_Sim ? m_Sim->Controller() : nullptr;
}

bool DeviceSetup::Init(const DeviceOptions& options, RunFiles& files, std::string& error) {
    if (options.simulate) {
        // Tests run the simulated controller on a virtual clock so its delays cost no real time.
        const char* virt = std::getenv("TEVORO_SIM_VIRTUAL_CLOCK");
        if (virt != nullptr && std::string(virt) == "1") {
            m_OwnClock = std::make_unique<VirtualClock>();
            m_Clock = m_OwnClock.get();
        } else {
            m_Clock = &SystemClock::Instance();
        }
        m_ScenarioName = options.simulate->empty() ? "default" : *options.simulate;
        // A bare scenario name is looked up only in the folder installed with the program
        // (relative to the executable), never in a place fixed when the program was built.
        sim::ScenarioLookup lookup{true, {}};
        // A relative folder is resolved against the executable's own: with "../share/x", a program
        // in /opt/t/bin gets /opt/t/share/x. lexically_normal folds the ".." without touching the
        // disk.
        const std::filesystem::path exe = ExecutablePath();
        if (!exe.empty() && *TEVORO_INSTALLED_SCENARIO_DIR != '\0') {
            lookup.installedFolder =
                (exe.parent_path() / TEVORO_INSTALLED_SCENARIO_DIR).lexically_normal();
        }
        m_Sim = sim::MakeSimulation(m_ScenarioName, *m_Clock, lookup, &files, error);
        if (!m_Sim) {
            return false;
        }
        m_Backend = &m_Sim->Backend();
    } else {
        m_Clock = &SystemClock::Instance();
        m_Platform = MakePlatformHidBackend();
        m_Backend = m_Platform.get();
    }
    return true;
}

void DeviceSetup::TraceUpdate(SafeFile file, const std::filesystem::path& path) {
    auto keeper =
        std::make_shared<TraceKeeper>([](std::string& why) { return MakeStateFolder(why); });
    keeper->Begin();
    // Has to be read before the next line moves file away.
    m_TraceFile = file.IsOpen();
    // The wrapper is built on the backend chosen by Init, which therefore has to outlive it;
    // m_Trace is declared after m_Sim and m_Platform, so it is destroyed before them.
    m_Trace = MakeTracingBackend(*m_Backend, std::move(file), path, *m_Clock, std::move(keeper));
    m_Backend = m_Trace.get();
}

std::optional<bool> DeviceSetup::TraceComplete() const {
    // A trace that goes only to the state folder also counts as no trace file here.
    if (!m_Trace || !m_TraceFile) {
        return std::nullopt;
    }
    return !m_Trace->TraceIncomplete();
}

bool DeviceSetup::OpenTrace(const std::string& path, RunFiles& files, std::string& error) {
    // The error names the file and says why.
    std::unique_ptr<TracingHidBackend> trace =
        MakeTracingBackend(*m_Backend, Utf8Path(path), *m_Clock, &error, &files);
    // On failure m_Backend is left as it was.
    if (!trace) {
        return false;
    }
    m_Trace = std::move(trace);
    m_TraceFile = true;
    m_Backend = m_Trace.get();
    return true;
}

std::unique_ptr<SleepInhibitor> DeviceSetup::SleepInhibitorForUpdate() const {
    if (m_Sim) {
        return std::make_unique<NullSleepInhibitor>();
    }
    return MakePlatformSleepInhibitor();
}

}  // namespace tevoro::cli
