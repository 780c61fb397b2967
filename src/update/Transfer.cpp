#include "update/Transfer.h"

#include <algorithm>
#include <mutex>

#include "wire/Commands.h"

namespace tevoro {

uint32_t ProgressPercent(uint32_t progressBytes, uint32_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<uint32_t>(uint64_t{progressBytes} * 100 / total);
}

namespace {

// Writes a chunk's exchange into the log, as it happens.
class ChunkLog : public ChunkExchangeObserver {
public:
    explicit ChunkLog(LogWriter& log) : m_Log(log) {}
    void OnChunkWritten(bool written) override {
        m_Written = written ? 1 : 0;
        m_Log.WriteLogText(u"ret" + LogHex(m_Written) + u"\r\n");
    }
    void OnChunkAnswer(const ChunkAnswer& answer) override {
        m_Log.WriteLogText(u"iResult" + LogHex(m_Written) + u"\r\n");
        if (answer.kind == ChunkAnswer::Kind::Foreign) {
            m_Log.WriteLogText(u"cmd" + LogHex(answer.head.cmd) + u"---cmd_params:" +
                               LogHex(answer.head.cmd_params) + u"\r\n");
        }
    }

private:
    LogWriter& m_Log;
    uint32_t m_Written = 0;
};

}  // namespace

bool SendFirmwareChunk(const Link& link, LogWriter& log, const uint8_t* chunk, uint32_t pos,
                       uint32_t n, uint32_t total) {
    ChunkLog observer(log);
    return SendFirmwareData(link, chunk, pos, n, total, &observer);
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

    // Always up to 46 bytes: the last chunk may carry bytes from behind the data.
    uint32_t n = pos < total ? image.ReadAt(base + pos, state.m_ChunkBuffer, CHUNK_SIZE) : 0;
    while (pos < total) {
        if (stop != nullptr && stop->load()) {
            return TransferResult::Stopped;
        }
        if (n == 0) {
            // The file ended (or failed) inside the data: nothing to send, pos cannot advance.
            log.WriteLogText(u"读取固件失败:pos:" + LogHex(pos) + u"\r\n");
            log.WriteLogText(u"写入失败\r\n");
            return TransferResult::ImageEnded;
        }
        if (!SendFirmwareChunk(link, log, state.m_ChunkBuffer, static_cast<uint32_t>(pos), n,
                               total)) {
            log.WriteLogText(u"写入失败\r\n");
            return TransferResult::Failed;
        }
        pos += n;
        // Read-ahead: the bar counts the bytes after each sent chunk, not the chunk itself. What is
        // read here is the next chunk (after the last one it is only counted).
        n = image.ReadAt(base + pos, state.m_ChunkBuffer, CHUNK_SIZE);
        state.m_ProgressBytes += n;
        feedback.SetUpdateProgress(ProgressPercent(state.m_ProgressBytes, total));
        if (onChunk) {
            onChunk(static_cast<uint32_t>(std::min<uint64_t>(pos, total)), total);
        }
    }
    return TransferResult::Done;
}

}  // namespace tevoro
