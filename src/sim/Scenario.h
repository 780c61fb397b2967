#pragma once
// A scenario: the simulated controller's identity, answers, timings and faults, read from JSON.

#include <chrono>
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

struct Scenario;  // fields are the simulator's own; see docs/simulator.md

Scenario DefaultScenario();
Scenario LoadScenario(const std::filesystem::path& file);
Scenario ParseScenario(const std::string& json, const std::string& sourceName);

}  // namespace tevoro::sim
