#pragma once
// Command packets, the acknowledgement rule and the CRC of the boot-mode protocol.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ByteOrder.h"
#include "wire/Link.h"

namespace tevoro {

inline constexpr uint8_t PACKET_MARKER = 5;
inline constexpr uint32_t PACKET_SIZE = 64;
inline constexpr uint32_t MAX_PAYLOAD = 46;
inline constexpr uint32_t PAYLOAD_OFFSET = 17;         // packet byte where the payload starts
inline constexpr uint32_t ANSWER_PAYLOAD_OFFSET = 18;  // answer byte where the payload starts

inline constexpr uint16_t CMD_FIRMWARE_DATA = 3;
inline constexpr uint16_t CMD_ERASE = 4;
inline constexpr uint16_t CMD_RESTART = 7;
inline constexpr uint16_t CMD_GAMEPAD_TYPE = 8;
inline constexpr uint16_t CMD_DEVICE_INFO = 0xC1;
inline constexpr uint16_t CMD_SAVE_HEAD = 0xC2;
inline constexpr uint16_t CMD_FLASH_CRC = 0xC3;

// The fields of one request. Encoded byte by byte (little-endian), never by casting.
struct CommandPacket {
    uint8_t marker = PACKET_MARKER;
    uint16_t cmd = 0;
    uint16_t cmd_params = 0;
    uint32_t length = 0;  // n; u32 without CRC, low 16 bits with CRC
    bool hasCrc = false;
    uint16_t crc = 0;  // only when hasCrc
    uint32_t size = 0;
    uint32_t offset = 0;
    std::array<uint8_t, MAX_PAYLOAD> payload{};
    uint32_t copied = 0;  // payload bytes actually carried

    // Builds the packet for the caller's arguments: n = min(len, 46); the payload (if any) is cut
    // to n bytes; crc covers exactly the copied bytes.
    static CommandPacket Make(const uint8_t* payload, uint32_t len, uint32_t offset, uint32_t size,
                              uint16_t cmd, uint16_t cmd_params, bool withCrc);
    std::array<uint8_t, PACKET_SIZE> Encode() const;

    // Reads a packet back from its bytes, the inverse of Encode. Bytes past len read as zeros.
    // The bytes do not say whether 5-8 hold a u32 length or a u16 length and a CRC: the command
    // does (CommandCarriesCrc), or the caller says so. `copied` becomes min(length, 46, the
    // payload bytes present); the payload holds every payload byte present.
    static CommandPacket Decode(const uint8_t* bytes, size_t len);
    static CommandPacket Decode(const uint8_t* bytes, size_t len, bool hasCrc);
};

// The commands whose packets carry the length/CRC form: firmware data and erase.
constexpr bool CommandCarriesCrc(uint16_t cmd) {
    return cmd == CMD_FIRMWARE_DATA || cmd == CMD_ERASE;
}

// The head of a 64-byte answer: 00 05 | u16 status (0 = acknowledged) | u16 cmd; the payload
// starts at ANSWER_PAYLOAD_OFFSET.
struct AnswerHeader {
    uint8_t lead = 0;
    uint8_t marker = PACKET_MARKER;
    uint16_t status = 0;
    uint16_t cmd = 0;
};
inline constexpr uint32_t ANSWER_PAYLOAD_SIZE = PACKET_SIZE - ANSWER_PAYLOAD_OFFSET;

AnswerHeader DecodeAnswer(const uint8_t* answer64);
// Builds an answer as the controller sends it: 00 05, status, cmd, then min(len, 46) payload
// bytes at ANSWER_PAYLOAD_OFFSET.
std::array<uint8_t, PACKET_SIZE> EncodeAnswer(uint16_t status, uint16_t cmd,
                                              const uint8_t* payload = nullptr, size_t len = 0);

// CRC-16/MODBUS. count <= 0 gives 0xFFFF.
uint16_t Crc16(const uint8_t* data, int32_t count);

// True exactly when read is 0 and answer is 00 05 | u16 0 | u16 cmd.
bool IsAcknowledged(ReadResult read, const uint8_t* answer, uint16_t cmd);

enum class ReportForm { Short, Full };

// Builds a packet and writes it in the given form. The caller holds link.hid.CommandLock().
bool SendCommand(ReportChannel& hid, const uint8_t* payload, uint32_t len, uint32_t offset,
                 uint32_t size, uint16_t cmd, uint16_t cmd_params, bool withCrc, ReportForm form);

// How one exchange went. A packet that could not be written still has its answer read (a stale
// acknowledgement is not taken for it), so the exchange costs the same either way.
enum class Delivery {
    Acknowledged,
    Unacknowledged,  // written; the answer was missing or foreign
    NotWritten,      // the report could not be written (no write handle, or the device is gone)
};

// One command (short form, no CRC), the given delay, one answer read into the channel's input
// buffer; no retry. On an acknowledgement copies min(outLen, 46) answer-payload bytes to out. Takes
// the command lock.
Delivery Transact(const Link& link, uint8_t cmd, const uint8_t* payload, uint32_t len,
                  uint32_t offset, uint32_t size, uint8_t* out, uint32_t outLen, uint32_t delayMs);
// The same, true only when acknowledged (a write failure shows as a missing answer).
bool TransactCommand(const Link& link, uint8_t cmd, const uint8_t* payload, uint32_t len,
                     uint32_t offset, uint32_t size, uint8_t* out, uint32_t outLen,
                     uint32_t delayMs);

}  // namespace tevoro
