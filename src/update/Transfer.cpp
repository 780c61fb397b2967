#include "update/Transfer.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "wire/Commands.h"

namespace tevoro {

uint32_t ProgressPercent(uint32_t progressBytes, uint32_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<uint32_t>(uint64_t{progressBytes} * 100 / total);
}

void SentBlocks::Reset(uint32_t total) {
    m_Total = total;
    m_Crc.assign((uint64_t{total} + CHECK_BLOCK_SIZE - 1) / CHECK_BLOCK_SIZE, 0xFFFF);
    m_End = 0;
}

void SentBlocks::Add(uint32_t pos, const uint8_t* data, uint32_t n) {
    if (pos != m_End) {
        return;  // not the bytes that follow: the blocks would not be what was sent
    }
    const uint64_t end = std::min<uint64_t>(uint64_t{pos} + n, m_Total);
    for (uint64_t at = pos; at < end;) {
        const uint64_t k = at / CHECK_BLOCK_SIZE;
        const uint64_t stop = std::min(end, (k + 1) * CHECK_BLOCK_SIZE);
        m_Crc[k] = Crc16(data + (at - pos), static_cast<int32_t>(stop - at), m_Crc[k]);
        at = stop;
    }
    m_End = end;
}

std::optional<uint16_t> SentBlocks::Crc(uint32_t k) const {
    if (k >= m_Crc.size() || (uint64_t{k} + 1) * CHECK_BLOCK_SIZE > m_End) {
        return std::nullopt;
    }
    return m_Crc[k];
}

namespace {

// A chunk's exchange as log texts. The texts of an acknowledged chunk are held until the report
// of the next chunk has gone out and are written with its "ret" text in one write, so the time
// between an acknowledgement and the next report holds no write to the log. Everything else is
// written when it happens, after what is held: the log keeps its texts and their order.
class ChunkLog final : public ChunkExchangeObserver {
public:
    explicit ChunkLog(LogWriter& log) : m_Log(log) { m_Texts.reserve(128); }
    ChunkLog(const ChunkLog&) = delete;
    ChunkLog& operator=(const ChunkLog&) = delete;
    ~ChunkLog() override { Flush(); }

    void OnChunkWritten(bool written) override {
        m_Written = written ? 1 : 0;
        Begin();
        m_Texts += u"ret";
        AppendLogHex(m_Texts, m_Written);
        End();
        Flush();
    }
    void OnChunkAnswer(const ChunkAnswer& answer) override {
        Begin();
        m_Texts += u"iResult";
        AppendLogHex(m_Texts, m_Written);
        End();
        if (answer.kind == ChunkAnswer::Kind::Foreign) {
            Begin();
            m_Texts += u"cmd";
            AppendLogHex(m_Texts, answer.head.cmd);
            m_Texts += u"---cmd_params:";
            AppendLogHex(m_Texts, answer.head.cmd_params);
            End();
        }
        // Another read follows (it may wait for its time-out): nothing is held over it.
        if (answer.kind != ChunkAnswer::Kind::Acknowledged) {
            Flush();
        }
    }
    // A text of the stage's own, after what is held.
    void Write(std::u16string_view text) {
        m_Texts += text;
        m_Ends[m_Count++] = m_Texts.size();
        Flush();
    }
    void Flush() {
        if (m_Count == 0) {
            return;
        }
        std::u16string_view views[kMaxTexts];
        size_t begin = 0;
        for (size_t i = 0; i < m_Count; ++i) {
            views[i] = std::u16string_view(m_Texts).substr(begin, m_Ends[i] - begin);
            begin = m_Ends[i];
        }
        m_Log.WriteLogTexts(std::span<const std::u16string_view>(views, m_Count));
        m_Texts.clear();
        m_Count = 0;
    }

private:
    // At most an acknowledgement's text, the next "ret" and a text of the stage are held.
    static constexpr size_t kMaxTexts = 4;

    void Begin() {
        if (m_Count == kMaxTexts) {
            Flush();
        }
    }
    void End() {
        m_Texts += u"\r\n";
        m_Ends[m_Count++] = m_Texts.size();
    }

    LogWriter& m_Log;
    uint32_t m_Written = 0;
    std::u16string m_Texts;  // the held texts, back to back
    size_t m_Ends[kMaxTexts]{};
    size_t m_Count = 0;
};

// What waits for a chunk's report to go out: the chunk is added to the blocks sent, the next chunk
// of the image is read, and the progress of the chunk acknowledged before is passed on, while the
// controller works on the chunk, so the time between an acknowledgement and the next report holds
// no read of the file and no wait for a window to show a position. The read's result is used only
// once the chunk has been acknowledged, as if it were read then.
class ChunkExchange final : public ChunkExchangeObserver {
public:
    ChunkExchange(ChunkLog& log, UpdateFeedback& feedback, ImageReader& image, TransferState& state)
        : m_Log(log), m_Feedback(feedback), m_Image(image), m_State(state) {}

    // The chunk about to be sent: n bytes at pos of the data, from the chunk buffer; the next
    // chunk starts at position in the file.
    void Expect(uint32_t pos, uint32_t n, uint64_t position) {
        m_Pos = pos;
        m_Count = n;
        m_Position = position;
        m_Read = false;
    }
    // The next chunk's length, read now if the exchange did not get to it.
    uint32_t Take() {
        if (!m_Read) {
            m_Got = m_Image.ReadAt(m_Position, m_State.m_NextChunk, CHUNK_SIZE);
        }
        m_Read = false;
        return m_Got;
    }
    // The progress once the next report has gone out, or at ShowProgress.
    void ShowProgressLater(const TransferProgress& progress) {
        m_Progress = progress;
        m_ProgressPending = true;
    }
    // Passes on a progress not passed on yet, after every text so far.
    void ShowProgress() {
        if (m_ProgressPending) {
            m_ProgressPending = false;
            m_Log.Flush();
            m_Feedback.SetUpdateProgress(m_Progress);
        }
    }

    void OnChunkWritten(bool written) override {
        m_Log.OnChunkWritten(written);
        if (written) {
            m_State.m_Sent.Add(m_Pos, m_State.m_ChunkBuffer, m_Count);
            m_Got = m_Image.ReadAt(m_Position, m_State.m_NextChunk, CHUNK_SIZE);
            m_Read = true;
        }
        ShowProgress();
    }
    void OnChunkAnswer(const ChunkAnswer& answer) override { m_Log.OnChunkAnswer(answer); }

private:
    ChunkLog& m_Log;
    UpdateFeedback& m_Feedback;
    ImageReader& m_Image;
    TransferState& m_State;
    uint32_t m_Pos = 0;
    uint32_t m_Count = 0;
    uint64_t m_Position = 0;
    uint32_t m_Got = 0;
    bool m_Read = false;
    TransferProgress m_Progress;
    bool m_ProgressPending = false;
};

}  // namespace

bool SendFirmwareChunk(const Link& link, LogWriter& log, const uint8_t* chunk, uint32_t pos,
                       uint32_t n, uint32_t total) {
    ChunkLog observer(log);
    return SendFirmwareData(link, chunk, pos, n, total, &observer);
}

TransferResult RunTransferStage(const Link& link, LogWriter& log, UpdateFeedback& feedback,
                                ImageReader& image, uint32_t imageOffset, uint32_t total,
                                TransferState& state, StopCheck stop) {
    ChunkLog chunkLog(log);
    ChunkExchange exchange(chunkLog, feedback, image, state);
    state.m_ProgressBytes = 0;
    state.m_Sent.Reset(total);
    // 64-bit so a position near the top of the u32 range cannot wrap back and loop.
    uint64_t pos = 0;
    feedback.SetUpdateProgress({0, 0, total});
    const uint64_t base = FIRMWARE_HEADER_SIZE + uint64_t{imageOffset};

    // Always up to 46 bytes: the last chunk may carry bytes from behind the data.
    uint32_t n = pos < total ? image.ReadAt(base + pos, state.m_ChunkBuffer, CHUNK_SIZE) : 0;
    while (pos < total) {
        if (stop.Asked()) {
            exchange.ShowProgress();
            return TransferResult::Stopped;
        }
        if (n == 0) {
            exchange.ShowProgress();
            // The file ended (or failed) inside the data: nothing to send, pos cannot advance.
            std::u16string text = u"读取固件失败:pos:";
            AppendLogHex(text, pos);
            text += u"\r\n";
            chunkLog.Write(text);
            chunkLog.Write(u"写入失败\r\n");
            return TransferResult::ImageEnded;
        }
        exchange.Expect(static_cast<uint32_t>(pos), n, base + pos + n);
        if (!SendFirmwareData(link, state.m_ChunkBuffer, static_cast<uint32_t>(pos), n, total,
                              &exchange)) {
            exchange.ShowProgress();
            chunkLog.Write(u"写入失败\r\n");
            return TransferResult::Failed;
        }
        pos += n;
        // Read-ahead: the bar counts the bytes after each sent chunk, not the chunk itself. What is
        // counted here is the next chunk (after the last one it is only counted).
        n = exchange.Take();
        std::copy_n(state.m_NextChunk, n, state.m_ChunkBuffer);
        state.m_ProgressBytes += n;
        exchange.ShowProgressLater({ProgressPercent(state.m_ProgressBytes, total),
                                    static_cast<uint32_t>(std::min<uint64_t>(pos, total)), total});
    }
    exchange.ShowProgress();
    return TransferResult::Done;
}

}  // namespace tevoro
