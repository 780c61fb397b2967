#pragma once
// The simulated controller itself: the units put together behind one device lock.
//
//   FlashMemory      the flash cells
//   FaultBook        which fault a packet sets off
//   CommandExecutor  what a packet does to the flash and which answers it gives
//   AnswerQueue      when each answer shows up for a read
//   EventTimeline    presence, restart, hotplug events and their delivery
//
// Lock discipline: m_Lock guards all of them; the first four have no lock of their own and are
// only touched with it held. It is released while a reader waits for an answer and while events
// go to the sink (EventTimeline), so the UI thread can enumerate and probe meanwhile.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "device/HidBackend.h"
#include "sim/AnswerQueue.h"
#include "sim/CommandExecutor.h"
#include "sim/EventTimeline.h"
#include "sim/FaultBook.h"
#include "sim/FlashMemory.h"
#include "sim/Scenario.h"

namespace tevoro::sim {

// A restarted controller that nobody reads the acknowledgement from still resets soon after.
inline constexpr auto RESET_AFTER_UNREAD_ACK = std::chrono::milliseconds(50);

class SimDevice {
public:
    SimDevice(Scenario scenario, Clock& clock);

    const Scenario& GetScenario() const { return m_Scenario; }
    EventTimeline& Timeline() { return m_Timeline; }

    // The controller's side of a handle opened at `generation`; a newer generation means the
    // handle's device is gone. Receive returns what Write returns, Take what Read returns. Once a
    // stall fault has fired, Receive takes nothing: each call lets HID_WRITE_TIMEOUT pass, as a
    // backend's write that runs into its bound, and fails.
    int Receive(uint64_t generation, const uint8_t* report, size_t length);
    int Take(uint64_t generation, uint8_t* dest, size_t capacity,
             std::chrono::milliseconds timeout);
    bool Attributes(uint64_t generation, uint16_t& vendorId, uint16_t& productId);

    // How the controller enumerates now; nothing while it is away.
    std::optional<HidInterfaceInfo> Listing();
    // The generation to open the controller at, when it is present at that path.
    std::optional<uint64_t> OpenController(const std::string& path);
    // The device's own waits: on a virtual clock they move time without counting as sleeps, so a
    // test's clock.Sleeps() shows only the host's protocol delays.
    void Elapse(Clock::Duration d);

    void Unplug();
    void Plug();
    bool IsPlugged();
    // Whether a stall fault has fired: the controller takes no output report any more.
    bool WritesStalled() const;
    void DeliverDueEvents();

    std::vector<uint8_t> Flash() const;
    // The first failure of the flash's storage (see FlashMemory::Error); empty when none.
    std::string FlashError() const;
    uint32_t CommandCount(uint16_t cmd) const;
    Clock::Duration AnswerLatenessTotal() const;

private:
    const std::string& PathLocked() const;

    const Scenario m_Scenario;
    Clock& m_Clock;
    mutable std::mutex m_Lock;
    FlashMemory m_Flash;
    FaultBook m_Faults;
    CommandExecutor m_Executor;
    AnswerQueue m_Answers;
    // Sum over answers read of how long after its due time (ready, or the read's start if later)
    // the read returned it: what the clock's wake-ups added beyond the latency.
    Clock::Duration m_AnswerLateness{};
    bool m_Stalled = false;  // a stall fault fired
    bool m_FlashErrorSaid = false;
    EventTimeline m_Timeline;  // last: its delivery thread stops before the rest goes
};

}  // namespace tevoro::sim
