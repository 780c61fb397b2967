#include "base/Clock.h"

#include <thread>

namespace tevoro {

void SystemClock::SleepFor(Duration d) {
    if (d > Duration::zero()) {
        std::this_thread::sleep_for(d);
    }
}

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

Clock::TimePoint VirtualClock::Now() const {
    std::lock_guard lock(m_Lock);
    return TimePoint{} + m_Elapsed;
}

void VirtualClock::SleepFor(Duration d) {
    std::lock_guard lock(m_Lock);
    m_Sleeps.push_back(d);
    if (d > Duration::zero()) {
        m_Elapsed += d;
    }
}

void VirtualClock::Advance(Duration d) {
    std::lock_guard lock(m_Lock);
    if (d > Duration::zero()) {
        m_Elapsed += d;
    }
}

std::vector<Clock::Duration> VirtualClock::Sleeps() const {
    std::lock_guard lock(m_Lock);
    return m_Sleeps;
}

void VirtualClock::ClearSleeps() {
    std::lock_guard lock(m_Lock);
    m_Sleeps.clear();
}

}  // namespace tevoro
