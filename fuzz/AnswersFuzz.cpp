// Fuzzes the controller: every report the updater reads during a whole update of a small image is
// made from the input. Each read takes one byte that says what comes:
//   0 nothing (the read times out),  1 the acknowledgement of the last command, payload zero,
//   2 the acknowledgement with up to 16 payload bytes from the input,  3 a raw 64-byte report from
//   the input,  4 the controller is gone (this read and every later write and read fail).
// When the input runs out every read times out. The image lives in memory (/dev/shm), written once;
// the log is not written and diagnostics are dropped, so a run costs what the procedure costs.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "FuzzUpdate.h"
#include "image/FirmwareImage.h"
#include "update/Updater.h"
#include "wire/Packet.h"
#include "wire/ReportChannel.h"

namespace {

using namespace tevoro;

class InputChannel final : public ReportChannel {
public:
    InputChannel(const uint8_t* data, size_t size, VirtualClock& clock)
        : m_Data(data), m_Size(size), m_Clock(clock) {}

    int WriteShortReport(const uint8_t* data, uint8_t len) override { return Sent(data, len); }
    int WriteFullReport(const uint8_t* data, uint8_t, uint8_t len) override {
        return Sent(data, len);
    }
    ReadResult ReadReport(uint8_t* dest, uint8_t len) override {
        if (m_Gone) {
            return ReadResult::Failed;
        }
        ++reads;
        if (m_At >= m_Size) {
            return TimeOut();
        }
        std::array<uint8_t, PACKET_SIZE> report{};
        switch (m_Data[m_At++] % 5) {
            case 0:
                return TimeOut();
            case 1:
                report = EncodeAnswer(AnswerHeader::Acknowledging(m_LastCmd));
                break;
            case 2: {
                const size_t n = std::min<size_t>(16, m_Size - m_At);
                report = EncodeAnswer(AnswerHeader::Acknowledging(m_LastCmd), m_Data + m_At, n);
                m_At += n;
                break;
            }
            case 3: {
                const size_t n = std::min<size_t>(report.size(), m_Size - m_At);
                std::memcpy(report.data(), m_Data + m_At, n);
                m_At += n;
                break;
            }
            default:
                m_Gone = true;
                return ReadResult::Failed;
        }
        std::memcpy(dest, report.data(), std::min<size_t>(len, report.size()));
        return ReadResult::Report;
    }
    int reads = 0;

private:
    int Sent(const uint8_t* data, uint8_t len) {
        if (m_Gone) {
            return 0;
        }
        if (len >= 3) {
            m_LastCmd = CommandPacket::Decode(data, len).cmd;
        }
        return 1;
    }
    ReadResult TimeOut() {
        m_Clock.Advance(std::chrono::milliseconds(200));
        return ReadResult::TimedOut;
    }

    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_At = 0;
    VirtualClock& m_Clock;
    uint16_t m_LastCmd = 0;
    bool m_Gone = false;
};

// Three check blocks: the head and one body block (an image of partial blocks is refused before
// the erase); body check, save head and head check all run, in as few chunks as that takes (268).
const std::filesystem::path& Image() {
    static const std::filesystem::path path = fuzz::FixedImage(3 * 4096);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& image = Image();
    VirtualClock clock;
    InputChannel channel(data, size, clock);
    fuzz::QuietFeedback feedback;
    fuzz::EnglishUi language;
    CUpdater updater({channel, clock, feedback, language});
    updater.SetLogPath(fuzz::NoLogPath());
    const auto begin = clock.Now();
    fuzz::Require(updater.StartUpdate(image, WorkerThread::Calling) == StartResult::Started);

    const UpdateOutcome outcome = updater.LastOutcome();
    if (std::getenv("TEVORO_FUZZ_PRINT") != nullptr) {
        std::fprintf(stderr, "outcome: %s\n", OutcomeName(outcome));
    }
    fuzz::Require(outcome != UpdateOutcome::NotRun && outcome != UpdateOutcome::TypeMismatch &&
                  outcome != UpdateOutcome::Stopped);
    // The run-in-progress flag stays set after a failure that may have touched the flash.
    fuzz::Require(!updater.IsUpdatingFlagSet() ==
                  (outcome == UpdateOutcome::Success || outcome == UpdateOutcome::ImageRefused ||
                   outcome == UpdateOutcome::ImageUnverifiable));
    fuzz::Require(feedback.messages == (outcome == UpdateOutcome::Success ? 1 : 0));
    // However the controller answers, a run ends: every wait is bounded.
    fuzz::Require(clock.Now() - begin < std::chrono::hours(1));
    return 0;
}
