#pragma once
// Command packets, the acknowledgement rule and the CRC of the boot-mode protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// What a caller asks one packet to carry. CommandPacket::Make derives the rest: n = min(len, 46)
// becomes `length`, the payload (if any) is cut to n bytes, crc covers exactly the copied bytes.
struct CommandRequest {
    uint16_t cmd = 0;
    uint16_t cmd_params = 0;
    bool withCrc = false;
    uint32_t size = 0;
    uint32_t offset = 0;
    const uint8_t* payload = nullptr;  // may be null: `length` still says len
    uint32_t len = 0;
};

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

    static CommandPacket Make(const CommandRequest& request);
    std::array<uint8_t, PACKET_SIZE> Encode() const;
    // The encoded bytes a short-form report carries: the header and the copied payload.
    uint32_t ShortFormLength() const { return PAYLOAD_OFFSET + copied; }

    // Reads a packet back from its bytes, the inverse of Encode. Bytes past len read as zeros.
    // The bytes do not say whether 5-8 hold a u32 length or a u16 length and a CRC: the command
    // does (CommandCarriesCrc), or the caller says so. `copied` becomes min(length, 46, the
    // payload bytes present); the payload holds every payload byte present.
    static CommandPacket Decode(const uint8_t* bytes, size_t len);
    static CommandPacket Decode(const uint8_t* bytes, size_t len, bool withCrc);
};

// The commands whose packets carry the length/CRC form: firmware data and erase.
constexpr bool CommandCarriesCrc(uint16_t cmd) {
    return cmd == CMD_FIRMWARE_DATA || cmd == CMD_ERASE;
}

// The head of a 64-byte answer: byte 0 (0), the marker (5), u16 cmd (0 in an acknowledgement),
// u16 cmd_params (the code of the command acknowledged); bytes 6-17 are not examined and the
// payload starts at ANSWER_PAYLOAD_OFFSET.
struct AnswerHeader {
    uint8_t lead = 0;
    uint8_t marker = PACKET_MARKER;
    uint16_t cmd = 0;
    uint16_t cmd_params = 0;

    // The head of the acknowledgement of `command`.
    static AnswerHeader Acknowledging(uint16_t command) { return {.cmd_params = command}; }
    // Bytes 0 and 1 are 00 05: an answer of the boot-mode protocol, whatever it says.
    bool CarriesMarker() const { return lead == 0 && marker == PACKET_MARKER; }
    // 00 05 | u16 0 | u16 command: both 16-bit fields compared whole.
    bool Acknowledges(uint16_t command) const {
        return CarriesMarker() && cmd == 0 && cmd_params == command;
    }
    bool operator==(const AnswerHeader&) const = default;
};
inline constexpr uint32_t ANSWER_PAYLOAD_SIZE = PACKET_SIZE - ANSWER_PAYLOAD_OFFSET;

AnswerHeader DecodeAnswer(const uint8_t* answer64);
// The answer's payload: ANSWER_PAYLOAD_SIZE bytes from ANSWER_PAYLOAD_OFFSET on.
const uint8_t* AnswerPayload(const uint8_t* answer64);
// Builds an answer as the controller sends it: the head, then min(len, 46) payload bytes at
// ANSWER_PAYLOAD_OFFSET, every other byte 0.
std::array<uint8_t, PACKET_SIZE> EncodeAnswer(const AnswerHeader& head,
                                              const uint8_t* payload = nullptr, size_t len = 0);

// CRC-16/MODBUS. count <= 0 gives 0xFFFF. With the CRC of the bytes before as start, the CRC
// goes on over these: Crc16(b, nb, Crc16(a, na)) is the CRC of a followed by b.
uint16_t Crc16(const uint8_t* data, int32_t count, uint16_t start = 0xFFFF);

// True exactly when a report arrived and its head acknowledges cmd.
bool IsAcknowledged(ReadResult read, const uint8_t* answer, uint16_t cmd);

enum class ReportForm { Short, Full };

// Builds a packet and writes it in the given form. The caller holds link.hid.CommandLock().
bool SendCommand(ReportChannel& hid, const CommandRequest& request, ReportForm form);

// How one exchange went. A packet that could not be written still has its answer read (a stale
// acknowledgement is not taken for it), so the exchange costs the same either way.
enum class Delivery {
    Acknowledged,
    Unacknowledged,  // written; the answer was missing or foreign
    NotWritten,      // the report could not be written (no write handle, or the device is gone),
                     // or the device was gone before its answer could be read
};

// One command with one answer: short form, no CRC, cmd_params 0.
struct Transaction {
    uint8_t cmd = 0;  // the command code, taken as one byte
    uint32_t size = 0;
    uint32_t offset = 0;
    const uint8_t* payload = nullptr;
    uint32_t len = 0;
    uint32_t delayMs = 0;    // between the packet and the read of its answer
    uint8_t* out = nullptr;  // on an acknowledgement: min(outLen, 46) answer-payload bytes
    uint32_t outLen = 0;
    // Work of the caller's done once the packet is out, within the delay: the delay still runs
    // from the packet, and is shortened by what the work took (never below zero).
    std::function<void()> meanwhile{};
};

// The packet, the delay, one answer read into the channel's input buffer; no retry. Takes the
// command lock.
Delivery Transact(const Link& link, const Transaction& t);
// The same, true only when acknowledged (a write failure shows as a missing answer).
bool TransactCommand(const Link& link, const Transaction& t);

}  // namespace tevoro
