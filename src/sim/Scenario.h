#pragma once
// A scenario: the simulated controller's identity, answers, timings and faults, read from JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tevoro::sim {

// Thrown by LoadScenario; what() names the file, the place and the reason.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One HID interface as it enumerates.
struct SimDeviceIdentity {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial = {};  // the USB serial number string; empty: the device reports none
};

// A device that is only listed (and can be opened) but never answers.
struct ExtraDevice {
    SimDeviceIdentity identity;
    bool listedFirst = false;  // enumerated before the controller
};

// One step of the gamepad-type answers: `count` queries answered with `type`, or not at all.
struct TypeAnswer {
    std::optional<uint16_t> type;   // nullopt: silent
    std::optional<uint32_t> count;  // nullopt: every query from here on
};

enum class FaultKind {
    Silent,
    Late,
    Foreign,
    Refusal,
    WriteFailure,
    Stall,  // from this report on the controller takes none: each write fails after the bound
    Unplug,
    BadFlash,
    WrongType
};
enum class FaultTarget { Command, Chunk, EraseUnit, CheckBlock };

struct Fault {
    FaultKind kind = FaultKind::Silent;
    FaultTarget target = FaultTarget::Command;
    uint16_t command = 0;     // Command: the code
    uint32_t occurrence = 1;  // Command: 1 = the first packet with that code
    uint32_t index = 0;       // Chunk (0 = first chunk), EraseUnit, CheckBlock (offset / 4096)
    uint32_t reads = 1;       // Late: reads that time out before the answer shows
    uint16_t answer = 4;      // Foreign: the command whose acknowledgement comes instead
    bool thenOwn = true;      // Foreign: the command's own answer follows the foreign one
    uint16_t type = 0x2016;   // WrongType: the type answered
};

enum class Reappear { Boot, OtherProduct, None };

struct Scenario {
    SimDeviceIdentity identity{"sim:controller-0", 0x1209, 0x3208};
    std::vector<ExtraDevice> extraDevices;
    uint16_t gamepadType = 0x2015;
    std::vector<TypeAnswer> typeAnswers;  // consulted before gamepadType
    uint32_t imageOffset = 0;
    uint32_t eraseUnitSize = 4096;
    uint32_t reserved4 = 0;  // DeviceInfo bytes 4-11, answered as given
    uint32_t reserved8 = 0;
    uint32_t flashSize = 0x110000;               // 1 MiB of image space and a spare 64 KiB
    uint8_t flashFill = 0xFF;                    // what every cell holds at start (0xFF: erased)
    std::chrono::microseconds answerLatency{0};  // per answer
    std::chrono::microseconds eraseTimePerUnit{0};
    std::chrono::microseconds restartDelay{std::chrono::milliseconds(1500)};
    Reappear reappear = Reappear::Boot;
    uint16_t reappearProductId = 0;  // with Reappear::OtherProduct
    std::string reappearPath;        // the path it comes back at; empty: the same path
    std::vector<Fault> faults;
    std::string sourceName = "built-in default";
    // Several controllers on one bus ("controllers" in a file), each a whole scenario of its own
    // (their extraDevices and controllers unused); the fields above are then the defaults they
    // started from. Empty: the fields above are the one controller.
    std::vector<Scenario> controllers;
};

inline constexpr size_t MAX_SIM_CONTROLLERS = 64;

// Scenario files are outside input: bounded before they are parsed.
inline constexpr size_t MAX_SCENARIO_BYTES = size_t{1} << 20;
inline constexpr size_t MAX_SCENARIO_DEPTH = 32;  // nested arrays and objects

Scenario DefaultScenario();
// Reads a regular file only (a directory, FIFO, device or socket is refused before it is opened)
// of at most MAX_SCENARIO_BYTES.
Scenario LoadScenario(const std::filesystem::path& file);
// Every error names sourceName and the place: line and column for the syntax, the field path
// (such as faults[1].kind) for the content.
Scenario ParseScenario(const std::string& json, const std::string& sourceName);

const char* FaultKindName(FaultKind kind);

}  // namespace tevoro::sim
