#include "base/Clock.h"

#include <thread>

namespace tevoro {

void SystemClock::SleepFor(Duration d) {
    if (d <= Duration::zero()) {
        return;
    }
#if !defined(_WIN32)
    // A thread that sleeps for milliseconds can wake a good deal later than one that sleeps for a
    // fraction of one: after a long idle the processor (a virtual machine's above all) takes
    // longer to come back, about 100-200 us against 30 us. A long delay sleeps to 300 us before
    // its end and then for the rest, which ends it as closely as a short sleep would, at no cost
    // in CPU. (Windows sleeps in whole ticks of its timer: a second, short sleep would add one.)
    if (d >= std::chrono::milliseconds(2)) {
        const TimePoint end = Now() + d;
        std::this_thread::sleep_until(end - std::chrono::microseconds(300));
        std::this_thread::sleep_until(end);
        return;
    }
#endif
    std::this_thread::sleep_for(d);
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
