/*
 * Turns the text a person gives into a running simulation. MakeSimulation checks for the replay
 * prefix, then for the built-in controller, and otherwise has FindScenario settle on a file to
 * load. A Simulation owns either a controller or a replay, and its methods look at which one is
 * set. Standard exceptions from loading or building become a null result with a prefixed error
 * text, while a failed name lookup sets its own message.
 */
#include "sim/Simulation.h"

#include <exception>

#include "sim/Scenario.h"
#include "sim/TraceFile.h"

namespace tevoro::sim {

namespace {

// A path from UTF-8: std::filesystem::path(std::string) would take the system's narrow encoding,
// which on Windows is not UTF-8.
std::filesystem::path Utf8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A value that names something (whatever it is: LoadScenario says what is wrong with a directory,
// a pipe or a device), or that looks like a path, is the user's file; only a bare word is looked
// up, and only in the folder installed with the program, never in a place fixed when the program
// was built.
bool FindScenario(const std::string& name, const ScenarioLookup& lookup,
                  std::filesystem::path& file, std::string& error) {
    const std::filesystem::path given = Utf8Path(name);
    std::error_code ec;
    // With lookup by name on, "lab.json" and "sets/lab" are taken as files at once, while "lab" is
    // one only if something of that name exists relative to the current directory.
    const bool looksLikeAPath = name.find('/') != std::string::npos ||
#ifdef _WIN32
                                name.find('\\') != std::string::npos ||
                                name.find(':') != std::string::npos ||
#endif
                                given.extension() == ".json";
    // symlink_status does not follow a link, so a dangling one counts as found and is left to the
    // loader instead of being looked up as a name. The error_code form keeps a failed check from
    // throwing.
    if (!lookup.byName || looksLikeAPath ||
        std::filesystem::exists(std::filesystem::symlink_status(given, ec))) {
        file = given;
        return true;
    }
    const std::filesystem::path& folder = lookup.installedFolder;
    if (!folder.empty()) {
        // "lab" becomes lab.json in the installed folder.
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

// The pointer must not be null: the forwarding methods take an empty m_Controller to mean that
// there is a replay.
Simulation::Simulation(std::unique_ptr<SimController> controller)
    : m_Controller(std::move(controller)) {}

Simulation::Simulation(std::unique_ptr<ReplayController> replay) : m_Replay(std::move(replay)) {}

Simulation::~Simulation() = default;

HidBackend& Simulation::Backend() {
    return m_Controller ? m_Controller->Backend() : m_Replay->Backend();
}

DeviceEventSource& Simulation::Events() {
    return m_Controller ? m_Controller->Events() : m_Replay->Events();
}

void Simulation::Unplug() {
    if (m_Controller) {
        m_Controller->Unplug();
    }
}

void Simulation::Plug() {
    if (m_Controller) {
        m_Controller->Plug();
    }
}

void Simulation::DeliverDueEvents() {
    if (m_Controller) {
        m_Controller->DeliverDueEvents();
    } else {
        m_Replay->DeliverDueEvents();
    }
}

std::unique_ptr<Simulation> MakeSimulation(const std::string& value, Clock& clock,
                                           const ScenarioLookup& lookup, RunFiles* files,
                                           std::string& error) {
    // rfind with position 0 matches at the start only, so the prefix further inside a value has no
    // effect.
    if (value.rfind(REPLAY_PREFIX, 0) == 0) {
        const std::string name = value.substr(REPLAY_PREFIX.size());
        if (name.empty()) {
            error = "replay: no trace file named (replay:FILE)";
            return nullptr;
        }
        const std::filesystem::path file = Utf8Path(name);
        try {
            RecordedTrace trace = LoadTrace(file);
            // A trace joins the list after it has loaded. A scenario joins before loading, so one
            // that then fails to load is listed too.
            if (files != nullptr) {
                files->Add(file, "the replayed trace");
            }
            return std::make_unique<Simulation>(
                std::make_unique<ReplayController>(std::move(trace), clock));
        } catch (const std::exception& e) {
            error = std::string("replay: ") + e.what();
            return nullptr;
        }
    }
    try {
        // "default" wins over a file of that name; "./default" still reaches the file.
        if (value.empty() || value == "default") {
            return std::make_unique<Simulation>(
                std::make_unique<SimController>(DefaultScenario(), clock));
        }
        std::filesystem::path file;
        if (!FindScenario(value, lookup, file, error)) {
            return nullptr;
        }
        if (files != nullptr) {
            files->Add(file, "the scenario");
        }
        return std::make_unique<Simulation>(
            std::make_unique<SimController>(LoadScenario(file), clock));
    } catch (const std::exception& e) {
        error = std::string("scenario: ") + e.what();
        return nullptr;
    }
}

}  // namespace tevoro::sim
