#pragma once
// The firmware data transfer: chunks of at most 46 bytes, each acknowledged before the next.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "protocol/Feedback.h"
#include "protocol/Link.h"

namespace tevoro {

// Appends one text to the update log (UTF-16 code units, no terminator of its own).
class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void WriteLogText(std::u16string_view text) = 0;
};

// Positioned reads of the open firmware image.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Reads up to count bytes at the absolute position; returns how many were read (0 at or past
    // the end, or on an error).
    virtual uint32_t ReadAt(uint64_t position, uint8_t* dest, uint32_t count) = 0;
};

inline constexpr uint32_t FIRMWARE_HEADER_SIZE = 28;
inline constexpr uint32_t CHUNK_SIZE = 46;
inline constexpr uint32_t CHUNK_READ_ATTEMPTS = 20;

// Sends one chunk and reads up to 20 answers for its acknowledgement, logging as it goes.
bool SendFirmwareChunk(const Link& link, LogWriter& log, const uint8_t* chunk, uint32_t pos,
                       uint32_t n, uint32_t total);

// Where the transfer keeps its chunk and its progress count (members of the dialog in the
// original design; the updater owns them here).
struct TransferState {
    uint8_t m_ChunkBuffer[CHUNK_SIZE]{};
    uint32_t m_ProgressBytes = 0;
};

enum class TransferResult { Done, Failed, Stopped };

// Moves the stretch [28 + imageOffset, + total) of the image. Done when pos reached total. Failed
// after a chunk that was not acknowledged (it has logged "写入失败\r\n") or a read that returned no
// byte. Stopped when *stop was set before a chunk (nothing logged for it).
TransferResult RunTransferStage(const Link& link, LogWriter& log, Feedback& feedback, ImageReader& image,
                      uint32_t imageOffset, uint32_t total, TransferState& state,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace tevoro
