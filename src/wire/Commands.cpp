/*
 * Runs the host's exchanges with the controller, from the type query through erase, data and
 * checksum to the restart. Plain request-and-answer commands are handed to TransactCommand or
 * Transact. The type query, erase, data chunk and restart need their own waiting or error
 * handling, so they hold the command lock from the send to the last read; otherwise another
 * command that takes the lock could consume the answer or overwrite the channel's input report. In
 * those four, true means that a matching acknowledgement was read.
 */
#include "wire/Commands.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "wire/Packet.h"

namespace tevoro {

// The send's result is not looked at: success rests on the acknowledgement alone. A null out makes
// this a mere probe for an answering controller.
bool QueryGamepadType(const Link& link, uint8_t* out, uint32_t len) {
    std::lock_guard lock(link.hid.CommandLock());
    // The packet always asks for two bytes, whatever the caller's buffer holds.
    SendCommand(link.hid,
                {.cmd = CMD_GAMEPAD_TYPE, .size = U16Answer::SIZE, .len = U16Answer::SIZE},
                ReportForm::Full);
    uint8_t* answer = link.hid.InReport();
    const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
    if (!IsAcknowledged(read, answer, CMD_GAMEPAD_TYPE)) {
        return false;
    }
    if (out != nullptr) {
        // Capped at MAX_PAYLOAD so that a large len cannot read past the answer's payload. With
        // len above 2, the bytes after the type are whatever else the report held.
        std::memcpy(out, AnswerPayload(answer), std::min(len, MAX_PAYLOAD));
    }
    return true;
}

bool ReadDeviceInfo(const Link& link, DeviceInfo& info) {
    std::array<uint8_t, DeviceInfo::SIZE> bytes{};
    if (!TransactCommand(link, {.cmd = CMD_DEVICE_INFO,
                                .delayMs = 16,
                                .out = bytes.data(),
                                .outLen = DeviceInfo::SIZE})) {
        return false;
    }
    // Decoded only after success, so a failed exchange leaves the caller's info as it was.
    info = DeviceInfo::Decode(bytes.data());
    return true;
}

bool EraseFlashUnit(const Link& link, uint32_t eraseFlashOffset, uint32_t eraseUnitSize) {
    std::lock_guard lock(link.hid.CommandLock());
    if (!SendCommand(
            link.hid,
            {.cmd = CMD_ERASE, .withCrc = true, .size = eraseUnitSize, .offset = eraseFlashOffset},
            ReportForm::Short)) {
        return false;
    }
    // The limit runs from the end of the send, and is checked only after a read, so an
    // acknowledgement brought by the last read still counts.
    const Clock::TimePoint sent = link.clock.Now();
    uint8_t* answer = link.hid.InReport();
    // The erase command is sent once and only the read repeats. Time-outs and reports that
    // acknowledge something else keep the wait going, with the command lock held throughout.
    for (;;) {
        const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
        if (IsAcknowledged(read, answer, CMD_ERASE)) {
            return true;
        }
        // Anything but an answer or a time-out means the handle is gone or the device failed:
        // no acknowledgement can come on this connection any more.
        if (read != ReadResult::Report && read != ReadResult::TimedOut) {
            return false;
        }
        // A slow erase of a large unit takes well under a second; 10 s (50 read time-outs) only
        // ends a hung controller's run.
        if (link.clock.Now() - sent >= ERASE_WAIT_LIMIT) {
            return false;
        }
    }
}

// True says that a checksum was received, not that it matches: comparing is left to the caller. On
// failure out is untouched.
bool ReadFlashChecksum(const Link& link, uint32_t regionOffset, uint32_t regionLength,
                       uint32_t delayMs, uint16_t& out, std::function<void()> meanwhile) {
    const std::array<uint8_t, ChecksumRequest::SIZE> request =
        ChecksumRequest{.regionOffset = regionOffset, .regionLength = regionLength}.Encode();
    std::array<uint8_t, U16Answer::SIZE> answer{};
    if (!TransactCommand(link, {.cmd = CMD_FLASH_CRC,
                                .size = ChecksumRequest::SIZE,
                                .payload = request.data(),
                                .len = ChecksumRequest::SIZE,
                                .delayMs = delayMs,
                                .out = answer.data(),
                                .outLen = U16Answer::SIZE,
                                .meanwhile = std::move(meanwhile)})) {
        return false;
    }
    out = U16Answer::Decode(answer.data()).value;
    return true;
}

bool SaveHead(const Link& link) {
    return TransactCommand(link, {.cmd = CMD_SAVE_HEAD});
}

// The same command as SaveHead, for a caller that needs Transact's Delivery instead of a plain yes
// or no.
Delivery SaveHeadDelivery(const Link& link) {
    return Transact(link, {.cmd = CMD_SAVE_HEAD});
}

bool RestartDevice(const Link& link) {
    // The pause comes before the lock, so a status query may still run in it.
    link.clock.Sleep(2000);
    std::lock_guard lock(link.hid.CommandLock());
    SendCommand(link.hid, {.cmd = CMD_RESTART}, ReportForm::Short);
    uint8_t* answer = link.hid.InReport();
    // One read only. False means that it brought no acknowledgement; the controller may have
    // restarted all the same.
    const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
    return IsAcknowledged(read, answer, CMD_RESTART);
}

// Here size carries total and not the chunk's length: with pos 40, n 20 and total 1000 the command
// has offset 40, len 20 and size 1000.
bool SendFirmwareData(const Link& link, const uint8_t* chunk, uint32_t pos, uint32_t n,
                      uint32_t total, ChunkExchangeObserver* observer) {
    std::lock_guard lock(link.hid.CommandLock());
    const bool written = SendCommand(link.hid,
                                     {.cmd = CMD_FIRMWARE_DATA,
                                      .withCrc = true,
                                      .size = total,
                                      .offset = pos,
                                      .payload = chunk,
                                      .len = n},
                                     ReportForm::Full);
    // Told before the early return, so a failed write is seen too. The observer runs under the
    // command lock, and time spent in it delays other commands.
    if (observer != nullptr) {
        observer->OnChunkWritten(written);
    }
    if (!written) {
        return false;
    }
    uint8_t* answer = link.hid.InReport();
    // Repeats the read, never the write. A foreign answer uses up an attempt just as a time-out
    // does.
    for (uint32_t attempt = 0; attempt < CHUNK_READ_ATTEMPTS; ++attempt) {
        const ReadResult read = link.hid.ReadReport(answer, ReportChannel::IN_REPORT_SIZE);
        // Made anew for each attempt, so an earlier foreign answer is not reported again when the
        // next read brings nothing.
        ChunkAnswer seen;
        // The acknowledgement rule, split: answers that carry the marker but acknowledge something
        // else (a late erase acknowledgement, say) are told apart from no answer at all.
        if (read == ReadResult::Report) {
            const AnswerHeader head = DecodeAnswer(answer);
            if (head.CarriesMarker()) {
                seen.head = head;
                seen.kind = head.Acknowledges(CMD_FIRMWARE_DATA) ? ChunkAnswer::Kind::Acknowledged
                                                                 : ChunkAnswer::Kind::Foreign;
            }
        }
        if (observer != nullptr) {
            observer->OnChunkAnswer(seen);
        }
        if (seen.kind == ChunkAnswer::Kind::Acknowledged) {
            return true;
        }
    }
    // The chunk was written but not acknowledged, so whether the controller took it stays unknown.
    return false;
}

}  // namespace tevoro
