#pragma once
// The controller's commands in boot mode. Each takes the channel's command lock for the whole
// exchange (packet out, answer in).

#include <chrono>
#include <cstdint>
#include <functional>

#include "wire/CommandPayloads.h"
#include "wire/Link.h"
#include "wire/Packet.h"

namespace tevoro {

// Controller types the status query accepts.
inline constexpr uint16_t GAMEPAD_TYPE_FIRST = 0x2015;
inline constexpr uint16_t GAMEPAD_TYPE_LAST = 0x2017;

// How long EraseFlashUnit keeps reading for its acknowledgement before it gives up.
inline constexpr std::chrono::seconds ERASE_WAIT_LIMIT{10};

bool QueryGamepadType(const Link& link, uint8_t* out, uint32_t len);
bool ReadDeviceInfo(const Link& link, DeviceInfo& info);
bool EraseFlashUnit(const Link& link, uint32_t eraseFlashOffset, uint32_t eraseUnitSize);
// meanwhile runs once the request is out, within the delay before the answer is read.
bool ReadFlashChecksum(const Link& link, uint32_t regionOffset, uint32_t regionLength,
                       uint32_t delayMs, uint16_t& out, std::function<void()> meanwhile = {});
bool SaveHead(const Link& link);
// Save head, telling a report that could not be written from one that was not acknowledged.
Delivery SaveHeadDelivery(const Link& link);
bool RestartDevice(const Link& link);

// The firmware data packets: chunks of at most 46 bytes, each acknowledged before the next.
inline constexpr uint32_t CHUNK_SIZE = 46;
inline constexpr uint32_t CHUNK_READ_ATTEMPTS = 20;

// One answer read while a firmware chunk waits for its acknowledgement.
struct ChunkAnswer {
    enum class Kind {
        None,          // no answer (time-out, failed read), or one without 00 05 at its start
        Acknowledged,  // 00 05 | u16 0 | u16 3
        Foreign,       // 00 05 and anything else: an answer meant for another command
    };
    Kind kind = Kind::None;
    AnswerHeader head;  // the answer's head, when it carries the marker
};

// Told what happens to one chunk, in order, while the command lock is held.
class ChunkExchangeObserver {
public:
    virtual ~ChunkExchangeObserver() = default;
    virtual void OnChunkWritten(bool written) = 0;
    virtual void OnChunkAnswer(const ChunkAnswer& answer) = 0;
};

// Writes one firmware packet (with CRC, full form) and, when it was written, reads up to 20 answers
// for its acknowledgement. The packet is sent once; the attempts only read. True when acknowledged.
bool SendFirmwareData(const Link& link, const uint8_t* chunk, uint32_t pos, uint32_t n,
                      uint32_t total, ChunkExchangeObserver* observer = nullptr);

}  // namespace tevoro
