// Fuzzes the image rules alone, in memory: the header's decoding, the verdict of each rule and the
// layout an update derives from the header and the controller's DeviceInfo. Input: bytes 0-15 the
// controller's DeviceInfo answer (image offset in 0-3, erase unit size in 12-15), the rest the
// image file. No file, no controller, no clock: millions of runs a minute, so every corner of the
// arithmetic (wrap-around, 64-bit positions) is reached.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "image/FirmwareImage.h"
#include "image/ImageCheck.h"
#include "wire/CommandPayloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tevoro;
    if (size < DeviceInfo::SIZE) {
        return 0;
    }
    const DeviceInfo info = DeviceInfo::Decode(data);
    const uint32_t imageOffset = info.imageOffset;
    const uint32_t eraseUnitSize = info.eraseUnitSize;
    const uint8_t* file = data + DeviceInfo::SIZE;
    const uint64_t fileSize = size - DeviceInfo::SIZE;

    // The start reads up to 28 bytes; fewer refuse the image there.
    const uint64_t headerRead = fileSize < FIRMWARE_HEADER_SIZE ? fileSize : FIRMWARE_HEADER_SIZE;
    const ImageVerdict read = JudgeHeaderRead(headerRead);
    fuzz::Require((read == ImageVerdict::TooShort) == (fileSize < FIRMWARE_HEADER_SIZE));
    if (read != ImageVerdict::Fine) {
        return 0;
    }

    const kv_firmware_header h = kv_firmware_header::Decode(file);
    // Every byte of the header is in a field: encoding the fields gives the header back.
    fuzz::Require(std::memcmp(h.Encode().data(), file, FIRMWARE_HEADER_SIZE) == 0);

    const ImageVerdict type = JudgeType(h);
    fuzz::Require((type == ImageVerdict::Fine) == (h.pid == gamepad_type));
    fuzz::Require(type == ImageVerdict::Fine || type == ImageVerdict::WrongType);

    const ImageVerdict verdict = JudgeData(h, imageOffset, fileSize);
    fuzz::Require(JudgeImage(h, imageOffset, fileSize) ==
                  (type != ImageVerdict::Fine ? type : verdict));
    fuzz::Require(VerdictName(verdict) != nullptr);
    switch (verdict) {
        case ImageVerdict::NoData:
            fuzz::Require(h.fileContent == 0);
            break;
        case ImageVerdict::DataPastEnd:
            fuzz::Require(h.fileContent != 0 &&
                          (h.fileContent <= imageOffset ||
                           FIRMWARE_HEADER_SIZE + uint64_t{h.fileContent} > fileSize));
            break;
        case ImageVerdict::Unverifiable:
            // Inside the file, but not whole 4 KiB blocks, or fewer than two.
            fuzz::Require(h.fileContent > imageOffset &&
                          FIRMWARE_HEADER_SIZE + uint64_t{h.fileContent} <= fileSize &&
                          !FillsWholeCheckBlocks(h.fileContent - imageOffset));
            break;
        case ImageVerdict::Fine:
            fuzz::Require(h.fileContent > imageOffset &&
                          FIRMWARE_HEADER_SIZE + uint64_t{h.fileContent} <= fileSize &&
                          FillsWholeCheckBlocks(h.fileContent - imageOffset));
            break;
        default:
            fuzz::Require(false);  // the data rule gives nothing else
    }

    const ImageLayout layout = ImageLayout::Derive(h.fileContent, imageOffset, eraseUnitSize);
    fuzz::Require(layout.imageOffset == imageOffset);
    fuzz::Require(layout.total == static_cast<uint32_t>(h.fileContent - imageOffset));
    // Erase units and check blocks cover the data exactly: rounded up, never one too many.
    if (eraseUnitSize == 0) {
        fuzz::Require(layout.blockCount == 0);
    } else {
        fuzz::Require(uint64_t{layout.blockCount} * eraseUnitSize >= layout.total);
        fuzz::Require(layout.blockCount == 0 ||
                      uint64_t{layout.blockCount - 1} * eraseUnitSize < layout.total);
    }
    fuzz::Require(uint64_t{layout.checkBlockCount} * CHECK_BLOCK_SIZE >= layout.total);
    fuzz::Require(layout.checkBlockCount == 0 ||
                  uint64_t{layout.checkBlockCount - 1} * CHECK_BLOCK_SIZE < layout.total);
    fuzz::Require(layout.BodyBlockCount() + 2 == layout.checkBlockCount ||
                  (layout.checkBlockCount <= 2 && layout.BodyBlockCount() == 0));

    if (verdict == ImageVerdict::Fine) {
        // What an accepted image makes the update read lies in the file: the data from the
        // offset on, and the start of every check block.
        fuzz::Require(layout.total > 0);
        fuzz::Require(layout.DataPosition(0) < fileSize);
        fuzz::Require(layout.DataPosition(layout.total - 1) < fileSize);
        fuzz::Require(layout.DataPosition(layout.total) ==
                      FIRMWARE_HEADER_SIZE + uint64_t{h.fileContent});
        fuzz::Require(layout.BlockPosition(layout.checkBlockCount - 1) < fileSize);
        // The last check block starts inside the data.
        fuzz::Require(layout.BlockPosition(layout.checkBlockCount - 1) <
                      FIRMWARE_HEADER_SIZE + uint64_t{h.fileContent});
    }
    return 0;
}
