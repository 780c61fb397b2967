#pragma once
// The firmware image (*.dat): a 28-byte header, the firmware data, a 28-byte record behind it.
// The header's codec and the positions derived from it are pure; FirmwareFile does the reading.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tevoro {

inline constexpr uint32_t FIRMWARE_HEADER_SIZE = 28;

// Positioned reads of the open firmware image.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Reads up to count bytes at the absolute position; returns how many were read (0 at or past
    // the end, or on an error).
    virtual uint32_t ReadAt(uint64_t position, uint8_t* dest, uint32_t count) = 0;
};

inline constexpr uint32_t gamepad_type = 0x2015;  // the controller type an image must carry
inline constexpr uint32_t CHECK_BLOCK_SIZE = 4096;

struct kv_firmware_header {
    uint16_t version = 0;
    uint16_t beta = 0;
    uint32_t reserved4 = 0;
    uint32_t fileContent = 0;
    uint32_t pid = 0;
    uint8_t reserved16[12]{};

    std::array<uint8_t, FIRMWARE_HEADER_SIZE> Encode() const;
    static kv_firmware_header Decode(const uint8_t* bytes28);
    bool operator==(const kv_firmware_header&) const = default;
};

// Positions of one update, derived from the header and the controller's DeviceInfo.
struct ImageLayout {
    uint32_t imageOffset = 0;
    uint32_t total = 0;       // fileContent - imageOffset, u32
    uint32_t blockCount = 0;  // erase units: (total + eraseUnitSize - 1) / eraseUnitSize
    // 4 KiB check blocks that hold data: ceil(total / 4096). Blocks 0 and 1 are the head, the rest
    // the body. Independent of the erase unit size.
    uint32_t checkBlockCount = 0;
    // Body blocks to check: 2 up to checkBlockCount - 1.
    uint32_t BodyBlockCount() const { return checkBlockCount > 2 ? checkBlockCount - 2 : 0; }
    uint64_t DataPosition(uint32_t p) const {
        return FIRMWARE_HEADER_SIZE + uint64_t{imageOffset} + p;
    }
    // File position of check block k (64-bit: k * 4096 may not fit in 32 bits).
    uint64_t BlockPosition(uint32_t k) const {
        return FIRMWARE_HEADER_SIZE + uint64_t{imageOffset} + uint64_t{k} * CHECK_BLOCK_SIZE;
    }

    // eraseUnitSize must not be 0. total wraps like the u32 it is; blockCount is rounded up
    // without letting total + eraseUnitSize - 1 wrap.
    static ImageLayout Derive(uint32_t fileContent, uint32_t imageOffset, uint32_t eraseUnitSize);
};

// The image file, opened read-only; only ever read, never loaded whole.
class FirmwareFile : public ImageReader {
public:
    // False when the path is missing, not a regular file, or cannot be opened for reading or
    // sized; error then says why, in a few words that follow the path ("is a directory",
    // "cannot be opened: Permission denied", ...).
    bool Open(const std::filesystem::path& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const;
    uint64_t Size() const;
    uint32_t ReadAt(uint64_t position, uint8_t* dest, uint32_t count) override;

private:
    static constexpr uint64_t kNowhere = ~uint64_t{0};

    std::ifstream m_File;
    uint64_t m_Size = 0;
    uint64_t m_Next = kNowhere;  // where the stream stands after a whole read, else kNowhere
};

}  // namespace tevoro
