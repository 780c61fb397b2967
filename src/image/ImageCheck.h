#pragma once
// What the updater will make of an image file, judged without a controller.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tevoro {

enum class ImageVerdict {
    Unreadable,   // missing, a directory, not a regular file, or cannot be read
    TooShort,     // shorter than the 28-byte header: refused at the start
    WrongType,    // pid is not the controller type 0x2015
    NoData,       // fileContent is 0
    DataPastEnd,  // the firmware data reaches past the end of the file
    Fine,
};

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
