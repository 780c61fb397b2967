#pragma once
// Simulated controllers on one bus, on a virtual clock, for the choice and the batch.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "runs/Choice.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"

namespace tevoro::testing {

// One controller of a bus: the default one at path, with a serial number (or none), changed by
// change.
inline sim::Scenario Controller(const std::string& path, const std::string& serial,
                                const std::function<void(sim::Scenario&)>& change = {}) {
    sim::Scenario s = sim::DefaultScenario();
    s.identity.path = path;
    s.identity.serial = serial;
    if (change) {
        change(s);
    }
    return s;
}

inline sim::Scenario Bus(std::vector<sim::Scenario> controllers) {
    sim::Scenario s = sim::DefaultScenario();
    s.controllers = std::move(controllers);
    return s;
}

inline void Silent(sim::Scenario& s) {
    s.typeAnswers = {sim::TypeAnswer{std::nullopt, std::nullopt}};
}

class RunsFixture : public ::testing::Test {
protected:
    void Plug(sim::Scenario scenario) {
        sim = std::make_unique<sim::SimController>(std::move(scenario), clock);
    }
    Choice Choose(Pick pick, const std::string& id = "") {
        return ChooseControllers(sim->Backend(), clock, pick, id, [this] { return StopAsked(); });
    }
    // The stop the program would have caught: asked now, or from a moment on the clock.
    bool StopAsked() const { return stop.load() || (stopAt && clock.Now() >= *stopAt); }

    VirtualClock clock;
    std::unique_ptr<sim::SimController> sim;
    std::atomic<bool> stop{false};
    std::optional<Clock::TimePoint> stopAt;
};

}  // namespace tevoro::testing
