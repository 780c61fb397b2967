#include "update/FlashStages.h"

#include "wire/Commands.h"

namespace tevoro {

namespace {

// Flash block k against the same 4096 bytes of the image; a failure leaves its line in the log:
// the block's flash offset and what differed.
CheckResult CheckFlashBlock(const Link& link, LogWriter& log, const CheckSource& source, uint32_t k,
                            uint32_t delayMs) {
    const uint32_t flashOffset = k * CHECK_BLOCK_SIZE;
    uint16_t controllerCrc = 0;
    uint16_t imageCrc = 0;
    uint32_t got = 0;
    // The image's side is worked out while the controller works out its own.
    const auto imageSide = [&] {
        got = source.image.ReadAt(source.layout.BlockPosition(k), source.block, CHECK_BLOCK_SIZE);
        imageCrc = Crc16(source.block, static_cast<int32_t>(CHECK_BLOCK_SIZE));
    };
    if (!ReadFlashChecksum(link, flashOffset, CHECK_BLOCK_SIZE, delayMs, controllerCrc,
                           imageSide)) {
        log.WriteLogText(u"读取校验失败:flashOffset:" + LogHex(flashOffset) + u"\r\n");
        return CheckResult::Unanswered;
    }
    // Every block an update checks lies inside the file (an image whose data does not fill whole
    // blocks is refused before the erase): a short read, or bytes other than those sent, mean
    // the image changed under the run, and say nothing of the flash.
    if (source.sent != nullptr) {
        const std::optional<uint16_t> sent = source.sent->Crc(k);
        if (got < CHECK_BLOCK_SIZE) {
            log.WriteLogText(u"读取固件失败:flashOffset:" + LogHex(flashOffset) + u"\r\n");
            return CheckResult::ImageChanged;
        }
        if (sent && *sent != imageCrc) {
            log.WriteLogText(u"固件已改变:flashOffset:" + LogHex(flashOffset) + u"---sentCrc:" +
                             LogHex(*sent) + u"---fileCrc:" + LogHex(imageCrc) + u"\r\n");
            return CheckResult::ImageChanged;
        }
    }
    if (imageCrc != controllerCrc) {
        log.WriteLogText(u"校验失败:flashOffset:" + LogHex(flashOffset) + u"---deviceCrc:" +
                         LogHex(controllerCrc) + u"---fileCrc:" + LogHex(imageCrc) + u"\r\n");
        return CheckResult::Differs;
    }
    return CheckResult::Equal;
}

CheckStageResult CheckBlocks(const Link& link, LogWriter& log, const CheckSource& source,
                             uint32_t first, uint32_t end, uint32_t delayMs, StopCheck stop) {
    CheckStageResult stage;
    for (uint32_t k = first; k < end; ++k) {
        if (stop.Asked()) {
            stage.result = CheckResult::Stopped;
            return stage;
        }
        stage.result = CheckFlashBlock(link, log, source, k, delayMs);
        if (stage.result != CheckResult::Equal) {
            return stage;
        }
        ++stage.blocksEqual;
    }
    return stage;
}

}  // namespace

EraseResult RunEraseStage(const Link& link, LogWriter& log, uint32_t blockCount,
                          uint32_t eraseUnitSize, StopCheck stop, uint32_t* failedOffset) {
    for (uint32_t i = 0; i < blockCount; ++i) {
        if (stop.Asked()) {
            return EraseResult::Stopped;
        }
        const uint32_t eraseFlashOffset = i * eraseUnitSize;
        if (!EraseFlashUnit(link, eraseFlashOffset, eraseUnitSize)) {
            log.WriteLogText(u"擦除失败:eraseFlashOffset:" + LogHex(eraseFlashOffset) +
                             u"---eraseUnitSize:" + LogHex(eraseUnitSize) + u"\r\n");
            if (failedOffset != nullptr) {
                *failedOffset = eraseFlashOffset;
            }
            return EraseResult::UnitFailed;
        }
    }
    return EraseResult::Done;
}

CheckStageResult RunBodyCheckStage(const Link& link, LogWriter& log, const CheckSource& source,
                                   StopCheck stop) {
    // Every 4 KiB block of the data after the head, whatever the erase unit size.
    return CheckBlocks(link, log, source, 2, source.layout.checkBlockCount, 20, stop);
}

Delivery RunSaveHeadStage(const Link& link, LogWriter& log) {
    const Delivery saved = SaveHeadDelivery(link);
    if (saved == Delivery::NotWritten) {
        log.WriteLogText(u"保存头写入失败\r\n");
    }
    return saved;
}

CheckStageResult RunHeadCheckStage(const Link& link, LogWriter& log, const CheckSource& source) {
    return CheckBlocks(link, log, source, 0, 2, 0, nullptr);
}

}  // namespace tevoro
