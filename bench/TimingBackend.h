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

    void AnswerRead() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        m_LastAnswer = now;
        m_Slept = {};
    }
    void ReportWritten() {
        const auto now = Steady::now();
        std::lock_guard lock(m_Lock);
        if (m_LastAnswer) {
            m_Samples.push_back(now - *m_LastAnswer - m_Slept);
            m_LastAnswer.reset();
        }
    }
    void Slept(Clock::Duration d) {
        std::lock_guard lock(m_Lock);
        if (m_LastAnswer) {
            m_Slept += d;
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
};

class TimingBackend final : public HidBackend {
public:
    TimingBackend(HidBackend& inner, TurnaroundRecorder& recorder)
        : m_Inner(inner), m_Recorder(recorder) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override;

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
