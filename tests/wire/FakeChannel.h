#pragma once
// A scripted report channel: records what the protocol writes and answers each read from a queue.
// A read with nothing queued times out and moves the clock on by the read time-out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "wire/Packet.h"
#include "wire/ReportChannel.h"

namespace tevoro::test {

using Bytes = std::vector<uint8_t>;

// 64 answer bytes: 00 05 | u16 cmd | u16 cmdParams | 12 unexamined bytes | payload.
inline Bytes Answer(uint16_t cmd, uint16_t cmdParams, std::initializer_list<uint8_t> payload = {},
                    uint8_t byte0 = 0, uint8_t marker = PACKET_MARKER) {
    const auto a =
        EncodeAnswer({.lead = byte0, .marker = marker, .cmd = cmd, .cmd_params = cmdParams},
                     payload.begin(), payload.size());
    return Bytes(a.begin(), a.end());
}
inline Bytes Ack(uint16_t cmd, std::initializer_list<uint8_t> payload = {}) {
    return Answer(0, cmd, payload);
}

class FakeChannel : public ReportChannel {
public:
    struct Write {
        bool full = false;
        uint8_t reportId = 0;
        Bytes data;  // the len bytes handed over
        Clock::TimePoint at;
    };
    using Read = std::variant<Bytes, ReadResult>;  // an answer, or a read without one

    explicit FakeChannel(VirtualClock& clock) : m_Clock(clock) {}

    void Queue(Read r) {
        std::lock_guard lock(m_Lock);
        m_Reads.push_back(std::move(r));
    }
    void SetWriteResult(int result) { m_WriteResult = result; }
    // With nothing queued, acknowledge the command written last instead of timing out.
    void SetAutoAck(bool on) { m_AutoAck = on; }

    std::vector<Write> Writes() const {
        std::lock_guard lock(m_Lock);
        return m_Writes;
    }
    int ReadCount() const {
        std::lock_guard lock(m_Lock);
        return m_ReadCount;
    }
    // A second packet went out before the answer to the first was read.
    bool Interleaved() const {
        std::lock_guard lock(m_Lock);
        return m_Interleaved;
    }

    int WriteShortReport(const uint8_t* data, uint8_t len) override {
        return Record(false, 0, data, len);
    }
    int WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) override {
        return Record(true, reportId, data, len);
    }
    ReadResult ReadReport(uint8_t* dest, uint8_t len) override {
        std::unique_lock lock(m_Lock);
        ++m_ReadCount;
        m_AwaitingAnswer = false;
        Read next = ReadResult::TimedOut;
        if (!m_Reads.empty()) {
            next = std::move(m_Reads.front());
            m_Reads.pop_front();
        } else if (m_AutoAck && !m_Writes.empty()) {
            const Bytes& packet = m_Writes.back().data;
            next = Ack(CommandPacket::Decode(packet.data(), packet.size()).cmd);
        }
        lock.unlock();
        if (const auto* answer = std::get_if<Bytes>(&next)) {
            std::copy_n(answer->begin(), std::min<size_t>(len, answer->size()), dest);
            return ReadResult::Report;
        }
        const ReadResult result = std::get<ReadResult>(next);
        if (result == ReadResult::TimedOut)
            m_Clock.Advance(std::chrono::milliseconds(200));
        return result;
    }

private:
    int Record(bool full, uint8_t reportId, const uint8_t* data, uint8_t len) {
        std::lock_guard lock(m_Lock);
        if (m_AwaitingAnswer)
            m_Interleaved = true;
        m_AwaitingAnswer = true;
        m_Writes.push_back({full, reportId, Bytes(data, data + len), m_Clock.Now()});
        return m_WriteResult;
    }

    VirtualClock& m_Clock;
    mutable std::mutex m_Lock;
    std::deque<Read> m_Reads;
    std::vector<Write> m_Writes;
    int m_WriteResult = 1;
    bool m_AutoAck = false;
    int m_ReadCount = 0;
    bool m_AwaitingAnswer = false;
    bool m_Interleaved = false;
};

}  // namespace tevoro::test
