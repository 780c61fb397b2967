#include "flasher/Devices.h"

#include <cstdlib>
#include <filesystem>

#include "base/ExecutablePath.h"
#include "device/ControllerQuery.h"
#include "device/HidTrace.h"
#include "device/PlatformHidBackend.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "wire/Packet.h"

#ifndef TEVORO_SCENARIO_DIRS
#define TEVORO_SCENARIO_DIRS ""
#endif
#ifndef TEVORO_INSTALLED_SCENARIO_DIR
#define TEVORO_INSTALLED_SCENARIO_DIR ""
#endif

namespace tevoro::cli {

namespace {

// A scenario is the built-in default, a file, or the name of one shipped with the program.
bool FindScenario(const std::string& name, std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(Utf8Path(name), ec)) {
        file = Utf8Path(name);
        return true;
    }
    std::string dirs = TEVORO_SCENARIO_DIRS;
    const std::filesystem::path exe = ExecutablePath();
    if (!exe.empty() && *TEVORO_INSTALLED_SCENARIO_DIR != '\0') {
        dirs = (exe.parent_path() / TEVORO_INSTALLED_SCENARIO_DIR).lexically_normal().string() +
               ";" + dirs;
    }
    std::string searched;
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(';', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) {
            continue;
        }
        const auto candidate = Utf8Path(dir) / Utf8Path(name + ".json");
        if (std::filesystem::is_regular_file(candidate, ec)) {
            file = candidate;
            return true;
        }
        searched += (searched.empty() ? "" : ", ") + dir;
    }
    error = "no scenario named '" + name + "' (neither a file nor a scenario in " +
            (searched.empty() ? std::string("the scenario folder") : searched) + ")";
    return false;
}

}  // namespace

size_t SimControllerAt(const sim::SimController& sim, const std::string& path) {
    for (size_t i = 0; i < sim.ControllerCount(); ++i) {
        if (sim.ControllerScenario(i).identity.path == path) {
            return i;
        }
    }
    return 0;
}

std::filesystem::path Utf8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

DeviceSetup::DeviceSetup() = default;
DeviceSetup::~DeviceSetup() = default;

bool DeviceSetup::Init(const DeviceOptions& options, std::string& error) {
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
        try {
            if (m_ScenarioName == "default") {
                m_Sim = std::make_unique<sim::SimController>(sim::DefaultScenario(), *m_Clock);
            } else {
                std::filesystem::path file;
                if (!FindScenario(m_ScenarioName, file, error)) {
                    return false;
                }
                m_Sim = std::make_unique<sim::SimController>(sim::LoadScenario(file), *m_Clock);
            }
        } catch (const std::exception& e) {
            error = std::string("scenario: ") + e.what();
            return false;
        }
        m_Backend = &m_Sim->Backend();
    } else {
        m_Clock = &SystemClock::Instance();
        m_Platform = MakePlatformHidBackend();
        m_Backend = m_Platform.get();
    }
    if (!options.trace.empty()) {
        std::string traceError;
        m_Trace = MakeTracingBackend(*m_Backend, Utf8Path(options.trace), *m_Clock, &traceError);
        if (!m_Trace) {
            error = "cannot create the trace file " + options.trace +
                    (traceError.empty() ? "" : ": " + traceError);
            return false;
        }
        m_Backend = m_Trace.get();
    }
    return true;
}

ControllerEntry ScanController(HidBackend& backend, Clock& clock, const ControllerInterface& c) {
    ControllerEntry entry;
    entry.id = ControllerId(c.info);
    entry.path = c.info.path;
    entry.serial = c.info.serialNumber;
    entry.vendorId = c.info.vendorId;
    entry.productId = c.info.productId;
    entry.lengths = c.lengths;
    if (!c.usable) {
        entry.openError = c.error.text.empty() ? "it cannot be opened" : c.error.text;
        entry.permissionDenied = c.error.kind == HidErrorKind::PermissionDenied;
        return entry;
    }
    entry.usable = true;
    entry.connection = std::make_unique<CHid>(backend);
    entry.connection->SetDevicePath(c.info.path);
    entry.query = QueryControllerType(*entry.connection, clock);
    if (entry.query.inUseBy) {
        entry.openError = "in use by " + entry.query.inUseBy->Describe();
    } else if (!entry.query.opened) {
        entry.openError = "its report handles could not be opened";
    }
    return entry;
}

std::vector<ControllerEntry> ScanControllers(HidBackend& backend, Clock& clock) {
    std::vector<ControllerEntry> found;
    for (const ControllerInterface& c : FindControllerInterfaces(backend)) {
        found.push_back(ScanController(backend, clock, c));
    }
    return found;
}

}  // namespace tevoro::cli
