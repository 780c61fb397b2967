#pragma once
// The controller's presence over time and the device events that tell the host about it: plug
// and unplug, the removal after a restart and the re-appearance after the scenario's delay (in
// boot mode, as another product, or not at all), and the delivery of the events to the sink.
//
// Lock discipline: the device lock (owned by SimDevice, passed in) guards every field here. The
// ...Locked methods are called with it held. Deliver, Register, Unregister and the delivery thread
// take it themselves, and call the sink with it released: the sink may call back into the
// simulator (enumerate, open, probe). Only one thread delivers at a time; events queued while it
// does are delivered by it, in order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "sim/AnswerQueue.h"
#include "sim/Scenario.h"

namespace tevoro::sim {

class EventTimeline {
public:
    // realTime: a thread of its own delivers events as they come due (on a real clock); else the
    // owner calls DeliverDueEvents. A removal or arrival drops the answers in flight.
    EventTimeline(const Scenario& scenario, Clock& clock, std::mutex& deviceLock,
                  AnswerQueue& answers, bool realTime);
    ~EventTimeline();
    EventTimeline(const EventTimeline&) = delete;
    EventTimeline& operator=(const EventTimeline&) = delete;

    bool RealTime() const { return m_RealTime; }

    // All with the device lock held.
    bool PresentLocked() const { return m_Present; }
    bool BootModeLocked() const { return m_BootMode; }
    uint64_t GenerationLocked() const { return m_Generation; }
    uint16_t ProductIdLocked() const { return m_ProductId; }
    // Whether it has come back after a restart (at the scenario's restart.path, if it has one).
    bool CameBackLocked() const { return m_CameBack; }
    void AdvanceLocked(Clock::TimePoint now);  // moves the restart timeline to now
    void RemoveLocked();                       // a new generation; old handles stay dead
    void ArriveLocked(uint16_t productId, bool bootMode);
    void CancelReturnLocked();  // a cable pulled during a restart keeps the controller away
    // The controller resets at `when` (its restart acknowledgement is out or due).
    void ScheduleResetLocked(Clock::TimePoint when, bool wakeDelivery);
    // Waits d with the lock released (others enumerate and probe meanwhile). On a real clock a
    // removal or shutdown cuts the wait short, as a read on a vanished device fails at once.
    void WaitLocked(std::unique_lock<std::mutex>& lock, Clock::Duration d, uint64_t generation);

    // Take the device lock themselves.
    void Deliver();  // hands queued events to the sink, unless another thread is at it
    bool Register(DeviceEventSink* sink);
    // Returns only when no other thread is inside the sink, so the sink may be destroyed next.
    void Unregister();

private:
    void Run();  // the delivery thread

    const Scenario& m_Scenario;
    Clock& m_Clock;
    std::mutex& m_Lock;
    AnswerQueue& m_Answers;
    const bool m_RealTime;

    bool m_Present = true;
    bool m_BootMode = true;     // answers the boot-mode protocol
    uint64_t m_Generation = 1;  // a new one after every removal
    uint16_t m_ProductId = 0;
    bool m_CameBack = false;
    std::optional<Clock::TimePoint> m_GoneAt;  // a restart in progress
    std::optional<Clock::TimePoint> m_BackAt;

    std::deque<DeviceChange> m_Pending;  // device events waiting for delivery
    DeviceEventSink* m_Sink = nullptr;
    bool m_Delivering = false;
    std::thread::id m_DeliveringThread;
    std::condition_variable m_Delivered;

    std::condition_variable m_Wake;  // the delivery thread and real-time waits
    bool m_Stopping = false;
    std::thread m_Worker;
};

}  // namespace tevoro::sim
