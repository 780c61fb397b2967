#include "wire/Commands.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "wire/Packet.h"

namespace tevoro {

DeviceInfo DeviceInfo::Decode(const uint8_t* bytes16) {
    DeviceInfo info;
    info.imageOffset = LoadU32(&bytes16[0]);
    info.reserved4 = LoadU32(&bytes16[4]);
    info.reserved8 = LoadU32(&bytes16[8]);
    info.eraseUnitSize = LoadU32(&bytes16[12]);
    return info;
}

bool QueryGamepadType(const Link& link, uint8_t* out, uint32_t len) {
    std::lock_guard lock(link.hid.CommandLock());
    // The packet always asks for two bytes, whatever the caller's buffer holds.
    SendCommand(link.hid, nullptr, 2, 0, 2, CMD_GAMEPAD_TYPE, 0, false, ReportForm::Full);
    uint8_t* answer = link.hid.InReport();
    const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
    if (!IsAcknowledged(read, answer, CMD_GAMEPAD_TYPE)) {
        return false;
    }
    if (out != nullptr) {
        std::memcpy(out, &answer[ANSWER_PAYLOAD_OFFSET], std::min(len, MAX_PAYLOAD));
    }
    return true;
}

bool ReadDeviceInfo(const Link& link, DeviceInfo& info) {
    uint8_t bytes[16] = {};
    if (!TransactCommand(link, CMD_DEVICE_INFO, nullptr, 0, 0, 0, bytes, sizeof bytes, 16)) {
        return false;
    }
    info = DeviceInfo::Decode(bytes);
    return true;
}

bool EraseFlashUnit(const Link& link, uint32_t eraseFlashOffset, uint32_t eraseUnitSize) {
    std::lock_guard lock(link.hid.CommandLock());
    if (!SendCommand(link.hid, nullptr, 0, eraseFlashOffset, eraseUnitSize, CMD_ERASE, 0, true,
                     ReportForm::Short)) {
        return false;
    }
    const Clock::TimePoint sent = link.clock.Now();
    uint8_t* answer = link.hid.InReport();
    for (;;) {
        const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
        if (IsAcknowledged(read, answer, CMD_ERASE)) {
            return true;
        }
        // Anything but an answer or a time-out means the handle is gone or the device failed:
        // no acknowledgement can come on this connection any more.
        if (read != WAIT_OBJECT_0 && read != WAIT_TIMEOUT) {
            return false;
        }
        // A slow erase of a large unit takes well under a second; 10 s (50 read time-outs) only
        // ends a hung controller's run.
        if (link.clock.Now() - sent >= ERASE_WAIT_LIMIT) {
            return false;
        }
    }
}

bool ReadFlashChecksum(const Link& link, uint32_t regionOffset, uint32_t regionLength,
                       uint32_t delayMs, uint16_t& out) {
    uint8_t request[12] = {};
    StoreU32(&request[0], regionOffset);
    StoreU32(&request[4], regionLength);
    StoreU32(&request[8], 0);
    uint8_t answer[2] = {};
    if (!TransactCommand(link, CMD_FLASH_CRC, request, sizeof request, 0, sizeof request, answer,
                         sizeof answer, delayMs)) {
        return false;
    }
    out = LoadU16(answer);
    return true;
}

bool SaveHead(const Link& link) {
    return TransactCommand(link, CMD_SAVE_HEAD, nullptr, 0, 0, 0, nullptr, 0, 0);
}

Delivery SaveHeadDelivery(const Link& link) {
    return Transact(link, CMD_SAVE_HEAD, nullptr, 0, 0, 0, nullptr, 0, 0);
}

bool RestartDevice(const Link& link) {
    // The pause comes before the lock, so a status query may still run in it.
    link.clock.Sleep(2000);
    std::lock_guard lock(link.hid.CommandLock());
    SendCommand(link.hid, nullptr, 0, 0, 0, CMD_RESTART, 0, false, ReportForm::Short);
    uint8_t* answer = link.hid.InReport();
    const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
    return IsAcknowledged(read, answer, CMD_RESTART);
}

bool SendFirmwareData(const Link& link, const uint8_t* chunk, uint32_t pos, uint32_t n,
                      uint32_t total, ChunkExchangeObserver* observer) {
    std::lock_guard lock(link.hid.CommandLock());
    const bool written =
        SendCommand(link.hid, chunk, n, pos, total, CMD_FIRMWARE_DATA, 0, true, ReportForm::Full);
    if (observer != nullptr) {
        observer->OnChunkWritten(written);
    }
    if (!written) {
        return false;
    }
    uint8_t* answer = link.hid.InReport();
    for (uint32_t attempt = 0; attempt < CHUNK_READ_ATTEMPTS; ++attempt) {
        const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
        ChunkAnswer seen;
        // The acknowledgement rule, split: answers that carry the marker but acknowledge something
        // else (a late erase acknowledgement, say) are told apart from no answer at all.
        if (read == WAIT_OBJECT_0 && answer[0] == 0 && answer[1] == PACKET_MARKER) {
            seen.cmd = LoadU16(&answer[2]);
            seen.params = LoadU16(&answer[4]);
            seen.kind = seen.cmd == 0 && seen.params == CMD_FIRMWARE_DATA
                            ? ChunkAnswer::Kind::Acknowledged
                            : ChunkAnswer::Kind::Foreign;
        }
        if (observer != nullptr) {
            observer->OnChunkAnswer(seen);
        }
        if (seen.kind == ChunkAnswer::Kind::Acknowledged) {
            return true;
        }
    }
    return false;
}

}  // namespace tevoro
