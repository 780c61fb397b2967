/*
 * Moves the controller between present and away and queues the matching device events.
 * AdvanceLocked compares the given time with m_GoneAt and m_BackAt and calls RemoveLocked and
 * ArriveLocked; both put events in m_Pending, which Deliver empties into the sink with the lock
 * released. On a real clock Run does this on its own thread, sleeping on m_Wake until the next due
 * time; otherwise no thread is started and the owner has to advance and deliver.
 */
#include "sim/EventTimeline.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tevoro::sim {

EventTimeline::EventTimeline(const Scenario& scenario, Clock& clock, std::mutex& deviceLock,
                             AnswerQueue& answers, bool realTime)
    : m_Scenario(scenario),
      m_Clock(clock),
      m_Lock(deviceLock),
      m_Answers(answers),
      m_RealTime(realTime),
      m_ProductId(scenario.identity.productId) {
    if (m_RealTime) {
#if defined(__linux__)
        // A simulated answer "arrives" when a sleep ends. Linux lets a sleep overrun by the timer
        // slack (50 us by default): at 1 ms per answer that alone adds 5 % to an update, where a
        // real report wakes its reader at once. Threads created from here on (the updater's
        // worker, which does the sleeping) inherit the tighter slack.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
        m_Worker = std::thread([this] { Run(); });
    }
}

EventTimeline::~EventTimeline() {
    if (m_Worker.joinable()) {
        {
            // The flag is set under the lock so the thread cannot miss it between its test and its
            // wait. The join comes after the lock is released, as Run needs it to finish.
            std::lock_guard lock(m_Lock);
            m_Stopping = true;
        }
        m_Wake.notify_all();
        m_Worker.join();
    }
}

void EventTimeline::RemoveLocked() {
    m_Present = false;
    ++m_Generation;
    m_Answers.Clear();
    m_GoneAt.reset();
    m_Pending.push_back(DeviceChange::RemoveComplete);
    m_Pending.push_back(DeviceChange::NodesChanged);
    if (m_RealTime) {
        m_Wake.notify_all();
    }
}

void EventTimeline::ArriveLocked(uint16_t productId, bool bootMode) {
    m_Present = true;
    m_BootMode = bootMode;
    m_ProductId = productId;
    m_Answers.Clear();
    // Clearing the return time keeps a controller that is already back from arriving a second
    // time.
    m_BackAt.reset();
    m_Pending.push_back(DeviceChange::Arrival);
    m_Pending.push_back(DeviceChange::NodesChanged);
}

void EventTimeline::CancelReturnLocked() {
    m_BackAt.reset();
}

void EventTimeline::ScheduleResetLocked(Clock::TimePoint when, bool wakeDelivery) {
    m_GoneAt = when;
    // The thread chose its wake time before this reset was known, so it must look again.
    if (wakeDelivery && m_RealTime) {
        m_Wake.notify_all();
    }
}

void EventTimeline::AdvanceLocked(Clock::TimePoint now) {
    if (m_Present && m_GoneAt && now >= *m_GoneAt) {
        // Copied because RemoveLocked clears m_GoneAt. The return counts from the due time, not
        // from now: due at 100 ms with a delay of 500 ms, a call at 700 ms does both the removal
        // and the return.
        const Clock::TimePoint when = *m_GoneAt;
        RemoveLocked();
        if (m_Scenario.reappear != Reappear::None) {
            m_BackAt = when + std::chrono::duration_cast<Clock::Duration>(m_Scenario.restartDelay);
        }
    }
    if (!m_Present && m_BackAt && now >= *m_BackAt) {
        const bool boot = m_Scenario.reappear == Reappear::Boot;
        ArriveLocked(boot ? m_Scenario.identity.productId : m_Scenario.reappearProductId, boot);
        m_CameBack = true;
    }
    if (!m_Pending.empty() && m_RealTime) {
        m_Wake.notify_all();
    }
}

void EventTimeline::WaitLocked(std::unique_lock<std::mutex>& lock, Clock::Duration d,
                               uint64_t generation) {
    if (d <= Clock::Duration::zero()) {
        return;
    }
    if (m_RealTime) {
        m_Wake.wait_until(lock, std::chrono::steady_clock::now() + d,
                          [&] { return m_Stopping || generation != m_Generation; });
        return;
    }
    lock.unlock();
    m_Clock.Elapse(d);
    lock.lock();
}

void EventTimeline::Deliver() {
    {
        std::lock_guard lock(m_Lock);
        if (m_Delivering) {
            return;  // the thread already delivering (perhaps our caller) takes these too
        }
        m_Delivering = true;
        m_DeliveringThread = std::this_thread::get_id();
    }
    for (;;) {
        DeviceChange change{};
        DeviceEventSink* to = nullptr;
        {
            std::lock_guard lock(m_Lock);
            if (m_Pending.empty()) {
                // Cleared under the same lock that found the queue empty, so a Deliver for an
                // event queued later does not turn back.
                m_Delivering = false;
                m_Delivered.notify_all();
                return;
            }
            change = m_Pending.front();
            m_Pending.pop_front();
            // The sink is read anew for each event; while there is none, events are dropped.
            to = m_Sink;
        }
        if (to != nullptr) {
            to->OnDeviceEvent(change);
        }
    }
}

bool EventTimeline::Register(DeviceEventSink* sink) {
    std::lock_guard lock(m_Lock);
    m_Sink = sink;
    return sink != nullptr;
}

void EventTimeline::Unregister() {
    std::unique_lock lock(m_Lock);
    m_Sink = nullptr;
    // A sink that unregisters from inside its own call is on the delivering thread and must not
    // wait for itself to finish.
    m_Delivered.wait(
        lock, [&] { return !m_Delivering || m_DeliveringThread == std::this_thread::get_id(); });
}

void EventTimeline::Run() {
    std::unique_lock lock(m_Lock);
    while (!m_Stopping) {
        AdvanceLocked(m_Clock.Now());
        if (!m_Pending.empty()) {
            lock.unlock();
            Deliver();
            lock.lock();
            continue;
        }
        std::optional<Clock::TimePoint> next;
        if (m_Present && m_GoneAt) {
            next = m_GoneAt;
        } else if (!m_Present && m_BackAt) {
            next = m_BackAt;
        }
        // Neither wait has a condition: any wake-up just goes round the loop, which works out the
        // state again.
        if (next) {
            m_Wake.wait_until(lock, *next);
        } else {
            m_Wake.wait(lock);
        }
    }
}

}  // namespace tevoro::sim
