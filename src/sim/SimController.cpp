#include "sim/SimController.h"

#include "sim/SimDevice.h"
#include "sim/SimHid.h"

namespace tevoro::sim {

struct SimController::Impl {
    Impl(Scenario scenario, Clock& clock)
        : device(std::move(scenario), clock), backend(device), events(device) {}

    SimDevice device;
    SimBackend backend;
    SimEvents events;
};

SimController::SimController(Scenario scenario, Clock& clock)
    : m_Impl(std::make_unique<Impl>(std::move(scenario), clock)) {}

SimController::~SimController() = default;

HidBackend& SimController::Backend() {
    return m_Impl->backend;
}
DeviceEventSource& SimController::Events() {
    return m_Impl->events;
}

void SimController::Unplug() {
    m_Impl->device.Unplug();
}
void SimController::Plug() {
    m_Impl->device.Plug();
}
bool SimController::IsPlugged() const {
    return m_Impl->device.IsPlugged();
}
void SimController::DeliverDueEvents() {
    m_Impl->device.DeliverDueEvents();
}

std::vector<uint8_t> SimController::Flash() const {
    return m_Impl->device.Flash();
}
uint32_t SimController::CommandCount(uint16_t cmd) const {
    return m_Impl->device.CommandCount(cmd);
}
Clock::Duration SimController::AnswerLatenessTotal() const {
    return m_Impl->device.AnswerLatenessTotal();
}
const Scenario& SimController::GetScenario() const {
    return m_Impl->device.GetScenario();
}

}  // namespace tevoro::sim
