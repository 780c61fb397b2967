#include "base/Clock.h"

#include <thread>

namespace tevoro {

void SystemClock::SleepFor(Duration d) {
    if (d <= Duration::zero()) {
        return;
    }
    // A delay ends when the clock has reached its end, never before: a controller is given at
    // least the time the protocol promises, also when the delay is what is left of one (the
    // flash check's 20 ms after its CRC work) and not a whole number of milliseconds.
    const TimePoint end = Now() + d;
#if defined(_WIN32)
    // Windows sleeps in whole milliseconds (a fraction is dropped on the way down to Sleep), and
    // its timer's ticks are not the performance counter's: a sleep may end a little before its
    // figure on this clock. What is left is slept again, rounded up to a whole millisecond, until
    // the clock says the end has come. (One sleep at a time: a second, short one costs a tick.)
    for (TimePoint now = Now(); now < end; now = Now()) {
        std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    }
#else
    // A thread that sleeps for milliseconds can wake a good deal later than one that sleeps for a
    // fraction of one: after a long idle the processor (a virtual machine's above all) takes
    // longer to come back, about 100-200 us against 30 us. A long delay sleeps to 300 us before
    // its end and then for the rest, which ends it as closely as a short sleep would, at no cost
    // in CPU. Both sleeps are to a point on the monotonic clock, which never ends them early.
    if (d >= std::chrono::milliseconds(2)) {
        std::this_thread::sleep_until(end - std::chrono::microseconds(300));
    }
    std::this_thread::sleep_until(end);
#endif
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
