#pragma once
// The firmware data transfer: chunks of at most 46 bytes, each acknowledged before the next.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/FirmwareImage.h"
#include "update/StopCheck.h"
#include "update/UpdateFeedback.h"
#include "update/UpdateLog.h"
#include "wire/Commands.h"
#include "wire/Link.h"

namespace tevoro {

// Sends one chunk and reads up to 20 answers for its acknowledgement (SendFirmwareData), logging
// "ret" and the write result, "iResult1" for each answer read, and "cmd…---cmd_params:…" for each
// answer meant for another command. All of it is in the log when it returns.
bool SendFirmwareChunk(const Link& link, LogWriter& log, const uint8_t* chunk, uint32_t pos,
                       uint32_t n, uint32_t total);

// The Crc16 of each 4 KiB block of the data as the transfer sent it: the flash check compares
// the image's block with it, so an image that changed under the run is not taken for a flash
// that differs.
class SentBlocks {
public:
    // Forgets what was sent; total bytes of data are to come.
    void Reset(uint32_t total);
    // The data's bytes [pos, pos + n), sent right after those before them.
    void Add(uint32_t pos, const uint8_t* data, uint32_t n);
    // Block k's CRC as sent, when all of its 4096 bytes were.
    std::optional<uint16_t> Crc(uint32_t k) const;

private:
    uint32_t m_Total = 0;
    std::vector<uint16_t> m_Crc;
    uint64_t m_End = 0;  // the data sent so far, from its start
};

// Where the transfer keeps its chunk and its progress count (members of the dialog in the
// original design; the updater owns them here).
struct TransferState {
    uint8_t m_ChunkBuffer[CHUNK_SIZE]{};
    // The chunk after it, read while the controller works on the one sent.
    uint8_t m_NextChunk[CHUNK_SIZE]{};
    uint32_t m_ProgressBytes = 0;
    SentBlocks m_Sent;  // of the data below total, every chunk written
};

enum class TransferResult {
    Done,
    Failed,      // a chunk was not acknowledged (or not written)
    ImageEnded,  // a read of the image returned no byte while pos was below total
    Stopped,
};

// The bar position for progressBytes of total (total > 0). Computed in 64 bits: progressBytes * 100
// does not fit in 32 bits for images above 42 MB. Values above 100 are passed on as they are.
uint32_t ProgressPercent(uint32_t progressBytes, uint32_t total);

// Moves the stretch [28 + imageOffset, + total) of the image. Done when pos reached total. Failed
// after a chunk that was not acknowledged, ImageEnded after a read that returned no byte (both log
// "写入失败\r\n"). Stopped when a stop was asked before a chunk (nothing logged for it).
// Each chunk is read from the image once: the read that follows a sent chunk counts towards the
// bar's figure (the bar shows the bytes after each sent chunk) and is the chunk sent next.
// The log gets the same texts in the same order as SendFirmwareChunk writes them, but the texts of
// an acknowledged chunk reach it together with the next chunk's "ret", after that report went out.
// The progress of an acknowledged chunk is passed on then too (before the stage returns when no
// report follows), after every text so far has reached the log: nothing stands between an
// acknowledgement and the next report but the next packet, and what a person has seen of the
// progress is in the log even after a kill.
TransferResult RunTransferStage(const Link& link, LogWriter& log, UpdateFeedback& feedback,
                                ImageReader& image, uint32_t imageOffset, uint32_t total,
                                TransferState& state, StopCheck stop = {});

}  // namespace tevoro
