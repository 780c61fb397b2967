#pragma once
// A HID backend wrapped around another that times the host's turnaround: from a Read that returned
// an answer to the next Write (the host's next report). Protocol delays the host sleeps in between
// (16 ms, 2 s, ...) are not its work: a clock wrapped the same way subtracts them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "device/HidBackend.h"

namespace tevoro::bench {

class TurnaroundRecorder {
public:
    using Steady = std::chrono::steady_clock;

    explicit TurnaroundRecorder(Clock::Duration latency = {}) : m_Latency(latency) {}

    void AnswerRead() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        m_LastAnswer = now;
        m_Slept = {};
    }
    // A read starts: the host's time since its last report beyond the answer's latency (less
    // protocol delays slept) is time the answer waited for the host.
    void ReadStarted() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        if (m_LastWrite) {
            const auto gap = now - *m_LastWrite - m_SleptSinceWrite - m_Latency;
            m_ReadLate += gap > Steady::duration::zero() ? gap : Steady::duration::zero();
            m_LastWrite.reset();
        }
    }
    Steady::duration ReadLate() const {
        std::lock_guard lock(m_Lock);
        return m_ReadLate;
    }
    void ReportWritten() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        if (m_LastAnswer) {
            m_Samples.push_back(now - *m_LastAnswer - m_Slept);
            m_LastAnswer.reset();
        }
    }
    void WriteReturned() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        m_LastWrite = now;
        m_SleptSinceWrite = {};
    }
    void Slept(Clock::Duration d) {
        std::lock_guard lock(m_Lock);
        if (m_LastAnswer) {
            m_Slept += d;
        }
        if (m_LastWrite) {
            m_SleptSinceWrite += d;
        }
    }
    // Time spent inside the wrapped backend's Write: the simulator taking the report and running
    // the command before it starts the answer's latency.
    void WriteTook(Steady::duration d) {
        std::lock_guard lock(m_Lock);
        m_InWrite += d;
    }
    Steady::duration InWrite() const {
        std::lock_guard lock(m_Lock);
        return m_InWrite;
    }
    // The samples so far, sorted.
    std::vector<Steady::duration> Sorted() const;

private:
    mutable std::mutex m_Lock;
    std::optional<Steady::time_point> m_LastAnswer;
    Steady::duration m_Slept{};
    std::vector<Steady::duration> m_Samples;
    Steady::duration m_InWrite{};
    Clock::Duration m_Latency;
    std::optional<Steady::time_point> m_LastWrite;
    Steady::duration m_SleptSinceWrite{};
    Steady::duration m_ReadLate{};
};

class TimingBackend final : public HidBackend {
public:
    TimingBackend(HidBackend& inner, TurnaroundRecorder& recorder)
        : m_Inner(inner), m_Recorder(recorder) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override;
    HidLockResult Lock(const std::string& path) override { return m_Inner.Lock(path); }

private:
    HidBackend& m_Inner;
    TurnaroundRecorder& m_Recorder;
};

// A clock that tells the recorder how long each protocol delay really took.
class TimingClock final : public Clock {
public:
    TimingClock(Clock& inner, TurnaroundRecorder& recorder)
        : m_Inner(inner), m_Recorder(recorder) {}
    TimePoint Now() const override { return m_Inner.Now(); }
    void SleepFor(Duration d) override;

private:
    Clock& m_Inner;
    TurnaroundRecorder& m_Recorder;
};

// A clock that sums how much later than asked each protocol delay ended: the host's own wake-up
// lateness, which the floor does not hold either.
class OvershootClock final : public Clock {
public:
    explicit OvershootClock(Clock& inner) : m_Inner(inner) {}
    TimePoint Now() const override { return m_Inner.Now(); }
    void SleepFor(Duration d) override {
        const auto begin = m_Inner.Now();
        m_Inner.SleepFor(d);
        const auto late = m_Inner.Now() - begin - d;
        m_Late += late > Duration::zero() ? late : Duration::zero();
    }
    Duration Late() const { return m_Late; }

private:
    Clock& m_Inner;
    Duration m_Late{};  // the worker's alone while it runs; read after it ended
};

}  // namespace tevoro::bench
