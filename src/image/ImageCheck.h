#pragma once
// The rules an image must meet, held once: the update applies them step by step (the header read
// at its start, the type, then the data once the controller has given its image offset);
// InspectImage applies them all without a controller.

#include <cstdint>
#include <filesystem>
#include <string>

#include "image/FirmwareImage.h"

namespace tevoro {

enum class ImageVerdict {
    Unreadable,   // missing, a directory, not a regular file, or cannot be read
    TooShort,     // shorter than the 28-byte header: refused at the start
    WrongType,    // pid is not the controller type 0x2015
    NoData,       // fileContent is 0
    DataPastEnd,  // the firmware data reaches past the end of the file, or none of it lies past
                  // the controller's image offset (fileContent <= imageOffset)
    // The data to send (total) is not a whole number of 4 KiB check blocks, or fewer than two: a
    // check block would take in bytes behind the data, which the erased flash does not hold, so
    // the flash check after the erase could never pass.
    Unverifiable,
    Fine,
};

// The rules, in the order an update applies them. Each gives Fine or its refusal.
ImageVerdict JudgeHeaderRead(uint64_t bytesRead);          // TooShort below 28 bytes
ImageVerdict JudgeType(const kv_firmware_header& header);  // WrongType unless pid is 0x2015
// NoData for fileContent 0; DataPastEnd when fileContent <= imageOffset (nothing to transfer, or
// a total that wraps) or when 28 + fileContent reaches past fileSize; Unverifiable when total
// (fileContent - imageOffset) is not a multiple of 4096 or below 8192.
ImageVerdict JudgeData(const kv_firmware_header& header, uint32_t imageOffset, uint64_t fileSize);
// The data fills whole 4 KiB check blocks, at least MIN_CHECK_BLOCKS of them.
inline constexpr uint32_t MIN_CHECK_BLOCKS = 2;
bool FillsWholeCheckBlocks(uint32_t total);
// The type, then the data.
ImageVerdict JudgeImage(const kv_firmware_header& header, uint32_t imageOffset, uint64_t fileSize);

struct ImageReport {
    std::filesystem::path path;
    ImageVerdict verdict = ImageVerdict::Unreadable;
    std::string reason;  // one sentence for the user; empty when Fine
    uint64_t size = 0;
    bool headerComplete = false;
    uint16_t version = 0;
    uint16_t beta = 0;
    uint32_t fileContent = 0;
    uint32_t pid = 0;
    bool recordBehind = false;  // the 28-byte record behind the data is in the file
};

ImageReport InspectImage(const std::filesystem::path& path);
// Why an image with this total is Unverifiable, as one sentence's end ("its 46 bytes of ...").
std::string UnverifiableReason(uint32_t total);
const char* VerdictName(ImageVerdict verdict);

}  // namespace tevoro
