#pragma once
// The stages of an update that work on the controller's flash around the transfer: the erase, the
// body check, save head and the head check. Each sends its commands, writes its own log texts and
// says how it ended; what that means for the run is the procedure's to decide.

#include <atomic>
#include <cstdint>

#include "image/FirmwareImage.h"
#include "update/Transfer.h"
#include "update/UpdateLog.h"
#include "wire/Link.h"
#include "wire/Packet.h"

namespace tevoro {

enum class EraseResult {
    Done,
    UnitFailed,  // a unit was not erased: logged, and no unit after it was asked for
    Stopped,     // a stop was asked before a unit (nothing logged for it)
};

// The most erase commands one update sends. The controller does not say how large its flash is;
// an erase unit so small that the image needs more units than this (a unit of 1 byte would take
// 16 777 216 commands for 16 MiB) is not a flash's page or sector, and the update is refused
// before anything is erased. 65536 units are 16 MiB in 256-byte pages, 256 MiB in 4 KiB sectors.
inline constexpr uint32_t MAX_ERASE_UNITS = 65536;

// Erases units 0 up to blockCount - 1 of eraseUnitSize bytes (not 0), one command each. A unit
// that fails ends the stage with "擦除失败:eraseFlashOffset:…---eraseUnitSize:…\r\n" and its
// offset in *failedOffset (if given); the run still goes on with the transfer.
EraseResult RunEraseStage(const Link& link, LogWriter& log, uint32_t blockCount,
                          uint32_t eraseUnitSize, StopCheck stop = {},
                          uint32_t* failedOffset = nullptr);

// What the flash checks compare the controller's checksums with: the image's 4 KiB blocks.
struct CheckSource {
    ImageReader& image;
    const ImageLayout& layout;
    // One block. Never cleared: a block the file does not fill keeps the previous block's tail
    // behind the bytes read, so the controller's flash there must match it.
    uint8_t (&block)[CHECK_BLOCK_SIZE];
    // What the transfer sent of each block: a block read short or other than sent is the image
    // changed (CheckResult::ImageChanged). Null: each block is compared as it was read.
    const SentBlocks* sent = nullptr;
};

enum class CheckResult {
    Equal,       // every block matched
    Differs,     // "校验失败:flashOffset:…---deviceCrc:…---fileCrc:…\r\n" logged
    Unanswered,  // the controller gave no checksum: "读取校验失败:flashOffset:…\r\n" logged
    // The image's block is not what the transfer sent: the file ended ("读取固件失败:flashOffset:…
    // \r\n" logged) or changed ("固件已改变:flashOffset:…---sentCrc:…---fileCrc:…\r\n") under the
    // run. The flash is not held against it.
    ImageChanged,
    Stopped,  // a stop was asked before a block (nothing logged for it)
};

struct CheckStageResult {
    CheckResult result = CheckResult::Equal;
    uint32_t blocksEqual = 0;  // blocks that matched before the stage ended
};

// The body, before save head: blocks 2 up to checkBlockCount - 1, each answer awaited 20 ms.
// Ends at the first block that does not match.
CheckStageResult RunBodyCheckStage(const Link& link, LogWriter& log, const CheckSource& source,
                                   StopCheck stop = {});

// Save head. A report that could not be written (the controller, or its handle, is gone) logs
// "保存头写入失败\r\n": nothing then says the head was saved.
Delivery RunSaveHeadStage(const Link& link, LogWriter& log);

// The head, after an acknowledged save head: blocks 0 and 1, with no delay. Never stopped.
CheckStageResult RunHeadCheckStage(const Link& link, LogWriter& log, const CheckSource& source);

}  // namespace tevoro
