#pragma once
// The answers the simulated controller has queued for the host, in order, each with the time it
// shows up at. No lock of its own: the device lock (SimDevice) guards it.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "base/Clock.h"
#include "wire/Packet.h"

namespace tevoro::sim {

struct Answer {
    std::array<uint8_t, PACKET_SIZE> bytes{};
    Clock::TimePoint ready{};
    uint32_t holdReads = 0;     // reads that still time out before this answer shows
    bool resetsDevice = false;  // the restart acknowledgement

    // The acknowledgement of `command`, carrying the payload.
    static Answer Acknowledging(uint16_t command, std::span<const uint8_t> payload = {}) {
        return {EncodeAnswer(AnswerHeader::Acknowledging(command), payload.data(), payload.size())};
    }
    // A refusal of `command`: the marker is there, the acknowledgement is not.
    static Answer Refusing(uint16_t command) {
        return {EncodeAnswer({.cmd = REFUSAL_CMD, .cmd_params = command})};
    }
    // The cmd field of a refusal (0 in an acknowledgement).
    static constexpr uint16_t REFUSAL_CMD = 1;
};

class AnswerQueue {
public:
    explicit AnswerQueue(Clock::Duration latency) : m_Latency(latency) {}

    Clock::Duration Latency() const { return m_Latency; }

    // Queues an answer ready after the latency and `work`, never before the one ahead of it.
    void Push(Answer a, Clock::TimePoint now, Clock::Duration work);
    // Drops everything in flight (the device went away or came back).
    void Clear() { m_Answers.clear(); }

    // What a read waiting up to `wait` from `now` takes out: the first answer when it is due by
    // then. A held answer instead uses up one of its hold reads and nothing comes.
    std::optional<Answer> Poll(Clock::TimePoint now, Clock::Duration wait);

private:
    Clock::Duration m_Latency;
    std::deque<Answer> m_Answers;
    Clock::TimePoint m_LastReady{};
};

}  // namespace tevoro::sim
