#include "update/Transfer.h"

#include <algorithm>
#include <mutex>

#include "wire/Packet.h"

namespace tevoro {

std::u16string LogHex(uint64_t value) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    char16_t digits[16];
    int n = 0;
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::u16string text;
    text.reserve(static_cast<size_t>(n));
    while (n > 0) {
        text.push_back(digits[--n]);
    }
    return text;
}

uint32_t ProgressPercent(uint32_t progressBytes, uint32_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<uint32_t>(uint64_t{progressBytes} * 100 / total);
}

bool SendFirmwareChunk(const Link& link, LogWriter& log, const uint8_t* chunk, uint32_t pos,
                       uint32_t n, uint32_t total) {
    std::lock_guard lock(link.hid.CommandLock());
    const bool written =
        SendCommand(link.hid, chunk, n, pos, total, CMD_FIRMWARE_DATA, 0, true, ReportForm::Full);
    const uint32_t r = written ? 1 : 0;
    log.WriteLogText(u"ret" + LogHex(r) + u"\r\n");
    if (r != 1) {
        return false;
    }
    for (uint32_t attempt = 0; attempt < CHUNK_READ_ATTEMPTS; ++attempt) {
        const ReadResult read = link.hid.ReadReport(g_InReport, 64);
        log.WriteLogText(u"iResult" + LogHex(r) + u"\r\n");
        if (read != WAIT_OBJECT_0 || g_InReport[0] != 0 || g_InReport[1] != PACKET_MARKER) {
            continue;
        }
        const uint16_t cmd = LoadU16(&g_InReport[2]);
        const uint16_t params = LoadU16(&g_InReport[4]);
        if (cmd == 0 && params == CMD_FIRMWARE_DATA) {
            return true;
        }
        // An answer meant for another command (a late erase acknowledgement, say).
        log.WriteLogText(u"cmd" + LogHex(cmd) + u"---cmd_params:" + LogHex(params) + u"\r\n");
    }
    return false;
}

TransferResult RunTransferStage(const Link& link, LogWriter& log, Feedback& feedback,
                                ImageReader& image, uint32_t imageOffset, uint32_t total,
                                TransferState& state, const std::atomic<bool>* stop,
                                const ChunkObserver& onChunk) {
    state.m_ProgressBytes = 0;
    // 64-bit so a position near the top of the u32 range cannot wrap back and loop.
    uint64_t pos = 0;
    feedback.SetUpdateProgress(0);
    const uint64_t base = FIRMWARE_HEADER_SIZE + uint64_t{imageOffset};

    while (pos < total) {
        if (stop != nullptr && stop->load()) {
            return TransferResult::Stopped;
        }
        // Always up to 46 bytes: the last chunk may carry bytes from behind the data.
        const uint32_t n = image.ReadAt(base + pos, state.m_ChunkBuffer, CHUNK_SIZE);
        if (n == 0) {
            // The file ended (or failed) inside the data: nothing to send, pos cannot advance.
            log.WriteLogText(u"读取固件失败:pos:" + LogHex(pos) + u"\r\n");
            log.WriteLogText(u"写入失败\r\n");
            return TransferResult::Failed;
        }
        if (!SendFirmwareChunk(link, log, state.m_ChunkBuffer, static_cast<uint32_t>(pos), n,
                               total)) {
            log.WriteLogText(u"写入失败\r\n");
            return TransferResult::Failed;
        }
        pos += n;
        // Read-ahead: the bar counts the bytes after each sent chunk, not the chunk itself.
        state.m_ProgressBytes += image.ReadAt(base + pos, state.m_ChunkBuffer, CHUNK_SIZE);
        feedback.SetUpdateProgress(ProgressPercent(state.m_ProgressBytes, total));
        if (onChunk) {
            onChunk(static_cast<uint32_t>(std::min<uint64_t>(pos, total)), total);
        }
    }
    return TransferResult::Done;
}

}  // namespace tevoro
