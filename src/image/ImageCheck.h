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
    Fine,
};

// The rules, in the order an update applies them. Each gives Fine or its refusal.
ImageVerdict JudgeHeaderRead(uint64_t bytesRead);          // TooShort below 28 bytes
ImageVerdict JudgeType(const kv_firmware_header& header);  // WrongType unless pid is 0x2015
// NoData for fileContent 0; DataPastEnd when fileContent <= imageOffset (nothing to transfer, or
// a total that wraps) or when 28 + fileContent reaches past fileSize.
ImageVerdict JudgeData(const kv_firmware_header& header, uint32_t imageOffset, uint64_t fileSize);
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
const char* VerdictName(ImageVerdict verdict);

}  // namespace tevoro
