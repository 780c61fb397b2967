#pragma once
// Where the flasher's controller comes from (hidraw, or the built-in simulated controller, with an
// optional report trace around either) and the questions it asks of it before an update.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/CHid.h"
#include "device/HidBackend.h"
#include "base/Clock.h"

namespace tevoro::sim {
class SimController;
}

namespace tevoro::cli {

struct DeviceOptions {
    std::optional<std::string> simulate;  // scenario name or file; "default" for the built-in one
    std::string trace;                    // report trace file; empty for none
};

class DeviceSetup {
public:
    DeviceSetup();
    ~DeviceSetup();
    // False (and error set) when the scenario or the trace file cannot be had.
    bool Init(const DeviceOptions& options, std::string& error);

    HidBackend& Backend() { return *m_Backend; }
    Clock& GetClock() { return *m_Clock; }
    sim::SimController* Sim() { return m_Sim.get(); }
    const std::string& ScenarioName() const { return m_ScenarioName; }

private:
    std::unique_ptr<Clock> m_OwnClock;
    Clock* m_Clock = nullptr;
    std::unique_ptr<sim::SimController> m_Sim;
    std::unique_ptr<HidBackend> m_Hidapi;
    std::unique_ptr<HidBackend> m_Trace;
    HidBackend* m_Backend = nullptr;
    std::string m_ScenarioName;
};

// One interface with the controller's vendor and product ID.
struct ControllerEntry {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool opened = false;
    std::string openError;          // why it could not be opened
    bool permissionDenied = false;  // the udev rule is missing or not applied
    int answers = 0;                // acknowledged type queries out of ten
    std::optional<uint16_t> type;   // the last type it answered
    bool accepted = false;          // some answer was an accepted type
};

// The ten type queries of the status query, on hid's working handles. Fills opened, answers,
// type and accepted.
void AskControllerType(CHid& hid, Clock& clock, ControllerEntry& entry);

// Every interface with the controller's IDs, in enumeration order, each asked its type.
std::vector<ControllerEntry> ScanControllers(HidBackend& backend, Clock& clock);

// Tells the user how to let a non-root user open the controller.
std::string UdevHint();

std::string Hex(uint32_t value);  // 0x-prefixed lower-case

// A path from a UTF-8 argument. std::filesystem::path(std::string) would take the system's narrow
// encoding, which on Windows is not UTF-8.
std::filesystem::path Utf8Path(const std::string& utf8);

}  // namespace tevoro::cli
