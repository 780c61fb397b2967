/*
 * Puts time stamps around another backend's handles and another clock's sleeps, and feeds them to
 * one shared TurnaroundRecorder. A positive read opens a turnaround, the next write closes it, and
 * sleeps in between are deducted.
 */
#include "TimingBackend.h"

#include <algorithm>

namespace tevoro::bench {

namespace {

class TimingHandle final : public HidHandle {
public:
    TimingHandle(std::unique_ptr<HidHandle> inner, TurnaroundRecorder& recorder)
        : m_Inner(std::move(inner)), m_Recorder(recorder) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        return m_Inner->GetAttributes(vendorId, productId);
    }
    int Write(const uint8_t* report, size_t length) override {
        // Noted before the inner write, so the turnaround sample excludes the time that write
        // takes.
        m_Recorder.ReportWritten();
        const auto begin = TurnaroundRecorder::Steady::now();
        const int n = m_Inner->Write(report, length);
        m_Recorder.WriteTook(TurnaroundRecorder::Steady::now() - begin);
        m_Recorder.WriteReturned();
        return n;
    }
    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        m_Recorder.ReadStarted();
        const int n = m_Inner->Read(data, capacity, timeout);
        // A timeout or error is no answer and must not restart the turnaround.
        if (n > 0) {
            m_Recorder.AnswerRead();
        }
        return n;
    }

private:
    std::unique_ptr<HidHandle> m_Inner;
    TurnaroundRecorder& m_Recorder;
};

}  // namespace

std::vector<TurnaroundRecorder::Steady::duration> TurnaroundRecorder::Sorted() const {
    std::lock_guard lock(m_Lock);
    // Sorts a copy, leaving the recorded samples in order of arrival.
    auto samples = m_Samples;
    std::sort(samples.begin(), samples.end());
    return samples;
}

std::unique_ptr<HidHandle> TimingBackend::Open(const std::string& path, HidOpenMode mode,
                                               HidError* error) {
    auto inner = m_Inner.Open(path, mode, error);
    if (!inner) {
        return nullptr;
    }
    return std::make_unique<TimingHandle>(std::move(inner), m_Recorder);
}

void TimingClock::SleepFor(Duration d) {
    const auto begin = m_Inner.Now();
    m_Inner.SleepFor(d);
    // Reports the measured sleep, not d, so a late wake-up is deducted from the turnaround as
    // well.
    m_Recorder.Slept(m_Inner.Now() - begin);
}

}  // namespace tevoro::bench
