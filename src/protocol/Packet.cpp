/*
 * Builds the packets that carry commands to a controller and judges the answers to them. Make
 * fills the fields and, when asked, a CRC over the payload; Encode then lays them out as
 * PACKET_SIZE bytes. IsAcknowledged checks an answer, in the shorter form the one in the shared
 * g_InReport.
 */
#include "protocol/Packet.h"

#include <algorithm>
#include <cstring>

namespace tevoro {

uint8_t g_InReport[64] = {};

// Takes the lowest bit first: each data bit is compared with the bit shifted out of crc, and the
// result picks the kXor entry without a branch. A count of 0 gives 0xFFFF.
uint16_t Crc16(const uint8_t* data, int32_t count) {
    static constexpr uint16_t kXor[2] = {0x0000, 0xA001};
    uint16_t crc = 0xFFFF;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc >> 1) ^ kXor[(byte ^ crc) & 1]);
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

CommandPacket CommandPacket::Make(const uint8_t* payload, uint32_t len, uint32_t offset,
                                  uint32_t size, uint16_t cmd, uint16_t cmd_params,
                                  bool withCrc) {
    CommandPacket p;
    p.cmd = cmd;
    p.cmd_params = cmd_params;
    // A longer payload is cut to MAX_PAYLOAD bytes, and length gives the cut count.
    const uint32_t n = len < MAX_PAYLOAD + 1 ? len : MAX_PAYLOAD;
    p.length = n;
    p.size = size;
    p.offset = offset;
    if (payload != nullptr) {
        std::memcpy(p.payload.data(), payload, n);
        p.copied = n;
    }
    p.hasCrc = withCrc;
    if (withCrc) {
        p.crc = Crc16(p.payload.data(), static_cast<int32_t>(p.copied));
    }
    return p;
}

std::array<uint8_t, PACKET_SIZE> CommandPacket::Encode() const {
    std::array<uint8_t, PACKET_SIZE> b{};
    b[0] = marker;
    StoreU16(&b[1], cmd);
    StoreU16(&b[3], cmd_params);
    // Both forms fill bytes 5 to 8, so the fields behind them stay in place.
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

bool IsAcknowledged(ReadResult read, const uint8_t* answer, uint16_t cmd) {
    return read == WAIT_OBJECT_0 && answer[0] == 0 && answer[1] == PACKET_MARKER &&
           LoadU16(&answer[2]) == 0 && LoadU16(&answer[4]) == cmd;
}

bool IsAcknowledged(ReadResult read, uint16_t cmd) { return IsAcknowledged(read, g_InReport, cmd); }

}  // namespace tevoro
