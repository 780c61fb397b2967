#include "flasher/Devices.h"

#include <cstdlib>
#include <filesystem>

#include "base/ExecutablePath.h"
#include "device/HidTrace.h"
#include "device/PlatformHidBackend.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "update/PlatformSleepInhibitor.h"

#ifndef TEVORO_INSTALLED_SCENARIO_DIR
#define TEVORO_INSTALLED_SCENARIO_DIR ""
#endif

namespace tevoro::cli {

namespace {

// A scenario is the built-in default, a file, or the name of one installed with the program. A
// value that names something (whatever it is: LoadScenario says what is wrong with a directory, a
// pipe or a device), or that looks like a path, is the user's file; only a bare word is looked up,
// and only in the folder installed with the program (relative to the executable), never in a place
// fixed when the program was built.
bool FindScenario(const std::string& name, std::filesystem::path& file, std::string& error) {
    const std::filesystem::path given = Utf8Path(name);
    std::error_code ec;
    const bool looksLikeAPath = name.find('/') != std::string::npos ||
#ifdef _WIN32
                                name.find('\\') != std::string::npos ||
                                name.find(':') != std::string::npos ||
#endif
                                given.extension() == ".json";
    if (looksLikeAPath || std::filesystem::exists(std::filesystem::symlink_status(given, ec))) {
        file = given;
        return true;
    }
    const std::filesystem::path exe = ExecutablePath();
    std::filesystem::path folder;
    if (!exe.empty() && *TEVORO_INSTALLED_SCENARIO_DIR != '\0') {
        folder = (exe.parent_path() / TEVORO_INSTALLED_SCENARIO_DIR).lexically_normal();
        const std::filesystem::path candidate = folder / Utf8Path(name + ".json");
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
            file = candidate;
            return true;
        }
    }
    const std::u8string where = folder.u8string();
    error = "no scenario named '" + name + "' (neither a file nor a scenario in " +
            (folder.empty() ? std::string("the program's scenario folder")
                            : std::string(where.begin(), where.end())) +
            ")";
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
        try {
            if (m_ScenarioName == "default") {
                m_Sim = std::make_unique<sim::SimController>(sim::DefaultScenario(), *m_Clock);
            } else {
                std::filesystem::path file;
                if (!FindScenario(m_ScenarioName, file, error)) {
                    return false;
                }
                files.Add(file, "the scenario");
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
    return true;
}

void DeviceSetup::TraceTo(SafeFile file, const std::filesystem::path& path) {
    m_Trace = MakeTracingBackend(*m_Backend, std::move(file), path, *m_Clock);
    m_Backend = m_Trace.get();
}

std::optional<bool> DeviceSetup::TraceComplete() const {
    if (!m_Trace) {
        return std::nullopt;
    }
    return !m_Trace->TraceIncomplete();
}

bool DeviceSetup::OpenTrace(const std::string& path, RunFiles& files, std::string& error) {
    // The error names the file and says why.
    std::unique_ptr<TracingHidBackend> trace =
        MakeTracingBackend(*m_Backend, Utf8Path(path), *m_Clock, &error, &files);
    if (!trace) {
        return false;
    }
    m_Trace = std::move(trace);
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
