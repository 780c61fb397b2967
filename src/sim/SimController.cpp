/*
 * Builds one SimDevice per controller of a scenario and joins them to a shared HID backend and
 * event source behind a private Impl. Calls that concern the whole bus, such as hotplug and event
 * delivery, go through the devices in scenario order, while queries about one controller pick it
 * by index. No lock is taken here: the devices guard their own state. The scenario and the device
 * list stay as they are once construction ends, so the worker and UI threads may read them
 * together.
 */
#include "sim/SimController.h"

#include "sim/SimDevice.h"
#include "sim/SimHid.h"

namespace tevoro::sim {

namespace {

// Gives at least one device: a scenario without controllers is itself the description of a single
// one, so index 0 holds for the methods below.
std::vector<std::unique_ptr<SimDevice>> MakeDevices(const Scenario& scenario, Clock& clock) {
    std::vector<std::unique_ptr<SimDevice>> devices;
    if (scenario.controllers.empty()) {
        Scenario one = scenario;
        // The backend takes the extras from the original scenario; this device's copy does without
        // them.
        one.extraDevices.clear();
        devices.push_back(std::make_unique<SimDevice>(std::move(one), clock));
    }
    for (const Scenario& c : scenario.controllers) {
        devices.push_back(std::make_unique<SimDevice>(c, clock));
    }
    return devices;
}

std::vector<SimDevice*> Pointers(const std::vector<std::unique_ptr<SimDevice>>& devices) {
    std::vector<SimDevice*> list;
    for (const auto& d : devices) {
        list.push_back(d.get());
    }
    return list;
}

}  // namespace

struct SimController::Impl {
    Impl(Scenario s, Clock& clock)
        : scenario(std::move(s)),
          devices(MakeDevices(scenario, clock)),
          backend(Pointers(devices), scenario.extraDevices),
          events(Pointers(devices)) {}

    // Declaration order is construction order: the devices are built from the stored scenario, and
    // backend and events hold raw pointers to them. Destruction runs backwards, so the holders of
    // the pointers go first.
    const Scenario scenario;
    std::vector<std::unique_ptr<SimDevice>> devices;
    SimBackend backend;
    SimEvents events;

    // An index past the last controller throws std::out_of_range.
    SimDevice& At(size_t controller) const { return *devices.at(controller); }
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

size_t SimController::ControllerCount() const {
    return m_Impl->devices.size();
}

void SimController::Unplug() {
    for (const auto& d : m_Impl->devices) {
        d->Unplug();
    }
}
void SimController::Plug() {
    for (const auto& d : m_Impl->devices) {
        d->Plug();
    }
}
bool SimController::IsPlugged() const {
    return m_Impl->At(0).IsPlugged();
}
void SimController::DeliverDueEvents() {
    for (const auto& d : m_Impl->devices) {
        d->DeliverDueEvents();
    }
}

std::vector<uint8_t> SimController::Flash(size_t controller) const {
    return m_Impl->At(controller).Flash();
}
std::string SimController::FlashError(size_t controller) const {
    return m_Impl->At(controller).FlashError();
}
uint32_t SimController::CommandCount(uint16_t cmd, size_t controller) const {
    return m_Impl->At(controller).CommandCount(cmd);
}
bool SimController::WritesStalled(size_t controller) const {
    return m_Impl->At(controller).WritesStalled();
}
Clock::Duration SimController::AnswerLatenessTotal() const {
    Clock::Duration total{};
    for (const auto& d : m_Impl->devices) {
        total += d->AnswerLatenessTotal();
    }
    return total;
}
Clock::Duration SimController::AnswerLateness(size_t controller) const {
    return m_Impl->At(controller).AnswerLatenessTotal();
}
const Scenario& SimController::GetScenario() const {
    return m_Impl->scenario;
}
const Scenario& SimController::ControllerScenario(size_t controller) const {
    return m_Impl->At(controller).GetScenario();
}

}  // namespace tevoro::sim
