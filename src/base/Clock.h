#pragma once
// Time as the protocol sees it. Every delay of the protocol (16 ms, 20 ms, 2 s) and every wait of
// the simulated controller goes through a Clock, so tests run on a VirtualClock in no real time and
// can still assert how long the controller was made to wait.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tevoro {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // Blocks the calling thread until d has passed on this clock: never less, whatever fraction of
    // a millisecond d holds (a VirtualClock only moves its time forward).
    virtual void SleepFor(Duration d) = 0;

    // True when time moves only by sleeping on or advancing the clock (tests), not by itself.
    virtual bool IsVirtual() const { return false; }
    // Lets d pass for a waiter that is not the protocol (the simulated controller's own work): a
    // real clock sleeps; a virtual clock moves on without recording a sleep.
    virtual void Elapse(Duration d) { SleepFor(d); }

    // The protocol's delays, in whole milliseconds (Win32 Sleep semantics).
    void Sleep(uint32_t ms) { SleepFor(std::chrono::milliseconds(ms)); }
};

// The machine's monotonic clock.
class SystemClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void SleepFor(Duration d) override;
    static SystemClock& Instance();
};

// A clock that only moves when someone sleeps on it or advances it. Thread-safe. It remembers every
// SleepFor so a test can assert the protocol's delays.
class VirtualClock final : public Clock {
public:
    TimePoint Now() const override;
    void SleepFor(Duration d) override;
    bool IsVirtual() const override { return true; }
    void Elapse(Duration d) override { Advance(d); }
    void Advance(Duration d);
    std::vector<Duration> Sleeps() const;
    void ClearSleeps();

private:
    mutable std::mutex m_Lock;
    Duration m_Elapsed{};
    std::vector<Duration> m_Sleeps;
};

}  // namespace tevoro
