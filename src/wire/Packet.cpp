#include "wire/Packet.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/ByteOrder.h"

namespace tevoro {

namespace {

// CRC-16/MODBUS a byte at a time: entry b is what the bit-by-bit loop makes of b from a zero CRC.
// A 4 KiB check block costs 4,096 lookups instead of 32,768 shifts, which keeps the flash check's
// host time between an answer and the next request small.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
        }
        table[b] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

}  // namespace

uint16_t Crc16(const uint8_t* data, int32_t count, uint16_t start) {
    uint16_t crc = start;
    for (int32_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

CommandPacket CommandPacket::Make(const CommandRequest& request) {
    CommandPacket p;
    p.cmd = request.cmd;
    p.cmd_params = request.cmd_params;
    const uint32_t n = request.len < MAX_PAYLOAD + 1 ? request.len : MAX_PAYLOAD;
    p.length = n;
    p.size = request.size;
    p.offset = request.offset;
    if (request.payload != nullptr) {
        std::memcpy(p.payload.data(), request.payload, n);
        p.copied = n;
    }
    p.hasCrc = request.withCrc;
    if (request.withCrc) {
        p.crc = Crc16(p.payload.data(), static_cast<int32_t>(p.copied));
    }
    return p;
}

std::array<uint8_t, PACKET_SIZE> CommandPacket::Encode() const {
    std::array<uint8_t, PACKET_SIZE> b{};
    b[0] = marker;
    StoreU16(&b[1], cmd);
    StoreU16(&b[3], cmd_params);
    if (hasCrc) {
        StoreU16(&b[5], static_cast<uint16_t>(length));
        StoreU16(&b[7], crc);
    } else {
        StoreU32(&b[5], length);
    }
    StoreU32(&b[9], size);
    StoreU32(&b[13], offset);
    std::copy_n(payload.begin(), copied, b.begin() + PAYLOAD_OFFSET);
    return b;
}

CommandPacket CommandPacket::Decode(const uint8_t* bytes, size_t len) {
    std::array<uint8_t, 3> head{};
    std::memcpy(head.data(), bytes, std::min<size_t>(len, head.size()));
    return Decode(bytes, len, CommandCarriesCrc(LoadU16(&head[1])));
}

CommandPacket CommandPacket::Decode(const uint8_t* bytes, size_t len, bool withCrc) {
    std::array<uint8_t, PACKET_SIZE> b{};
    const size_t present = std::min<size_t>(len, PACKET_SIZE);
    if (present > 0) {
        std::memcpy(b.data(), bytes, present);
    }
    CommandPacket p;
    p.marker = b[0];
    p.cmd = LoadU16(&b[1]);
    p.cmd_params = LoadU16(&b[3]);
    p.hasCrc = withCrc;
    if (withCrc) {
        p.length = LoadU16(&b[5]);
        p.crc = LoadU16(&b[7]);
    } else {
        p.length = LoadU32(&b[5]);
    }
    p.size = LoadU32(&b[9]);
    p.offset = LoadU32(&b[13]);
    std::copy_n(b.begin() + PAYLOAD_OFFSET, MAX_PAYLOAD, p.payload.begin());
    const size_t carried = present > PAYLOAD_OFFSET ? present - PAYLOAD_OFFSET : 0;
    p.copied = static_cast<uint32_t>(std::min<size_t>({p.length, MAX_PAYLOAD, carried}));
    return p;
}

AnswerHeader DecodeAnswer(const uint8_t* answer64) {
    AnswerHeader h;
    h.lead = answer64[0];
    h.marker = answer64[1];
    h.cmd = LoadU16(&answer64[2]);
    h.cmd_params = LoadU16(&answer64[4]);
    return h;
}

const uint8_t* AnswerPayload(const uint8_t* answer64) {
    return answer64 + ANSWER_PAYLOAD_OFFSET;
}

std::array<uint8_t, PACKET_SIZE> EncodeAnswer(const AnswerHeader& head, const uint8_t* payload,
                                              size_t len) {
    std::array<uint8_t, PACKET_SIZE> b{};
    b[0] = head.lead;
    b[1] = head.marker;
    StoreU16(&b[2], head.cmd);
    StoreU16(&b[4], head.cmd_params);
    if (payload != nullptr) {
        std::copy_n(payload, std::min<size_t>(len, ANSWER_PAYLOAD_SIZE),
                    b.begin() + ANSWER_PAYLOAD_OFFSET);
    }
    return b;
}

bool IsAcknowledged(ReadResult read, const uint8_t* answer, uint16_t cmd) {
    return read == ReadResult::Report && DecodeAnswer(answer).Acknowledges(cmd);
}

// The short form hands over the header and the copied payload only (17 + c <= 63 bytes), so the
// channel's output report keeps whatever earlier packets left beyond them.
bool SendCommand(ReportChannel& hid, const CommandRequest& request, ReportForm form) {
    const CommandPacket packet = CommandPacket::Make(request);
    const std::array<uint8_t, PACKET_SIZE> bytes = packet.Encode();
    if (form == ReportForm::Full) {
        return hid.WriteFullReport(bytes.data(), 0, static_cast<uint8_t>(PACKET_SIZE)) != 0;
    }
    return hid.WriteShortReport(bytes.data(), static_cast<uint8_t>(packet.ShortFormLength())) != 0;
}

namespace {

struct Exchange {
    bool written = false;
    bool acknowledged = false;
    bool readFailed = false;  // the read failed: no time-out, the device is gone
};

Exchange RunExchange(const Link& link, const Transaction& t) {
    std::lock_guard lock(link.hid.CommandLock());
    Exchange result;
    // A failed write still waits and reads: the answer then is missing or foreign.
    result.written = SendCommand(
        link.hid,
        {.cmd = t.cmd, .size = t.size, .offset = t.offset, .payload = t.payload, .len = t.len},
        ReportForm::Short);
    if (t.meanwhile) {
        const Clock::TimePoint sent = link.clock.Now();
        t.meanwhile();
        const Clock::Duration left =
            std::chrono::milliseconds(t.delayMs) - (link.clock.Now() - sent);
        link.clock.SleepFor(std::max(left, Clock::Duration::zero()));
    } else {
        link.clock.Sleep(t.delayMs);
    }
    uint8_t* answer = link.hid.InReport();
    const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
    result.readFailed = read == ReadResult::Failed;
    if (!IsAcknowledged(read, answer, t.cmd)) {
        return result;
    }
    result.acknowledged = true;
    if (t.out != nullptr) {
        std::memcpy(t.out, AnswerPayload(answer), std::min(t.outLen, MAX_PAYLOAD));
    }
    return result;
}

}  // namespace

Delivery Transact(const Link& link, const Transaction& t) {
    const Exchange e = RunExchange(link, t);
    // On a real bus a write is done once the device has taken the report: a cable pulled right
    // after it shows as a failed read. Either way the controller is gone with the report.
    if (!e.written || e.readFailed) {
        return Delivery::NotWritten;
    }
    return e.acknowledged ? Delivery::Acknowledged : Delivery::Unacknowledged;
}

bool TransactCommand(const Link& link, const Transaction& t) {
    return RunExchange(link, t).acknowledged;
}

}  // namespace tevoro
