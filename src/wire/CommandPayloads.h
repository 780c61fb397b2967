#pragma once
// The payloads of the controller's commands and answers, each with both directions: the host
// encodes the requests and decodes the answers, the simulated controller the other way round.
// Little-endian, byte by byte.

#include <array>
#include <cstdint>

namespace tevoro {

// The controller's 16-byte answer to CMD_DEVICE_INFO.
struct DeviceInfo {
    static constexpr uint32_t SIZE = 16;

    uint32_t imageOffset = 0;
    uint32_t reserved4 = 0;
    uint32_t reserved8 = 0;
    uint32_t eraseUnitSize = 0;

    std::array<uint8_t, SIZE> Encode() const;
    static DeviceInfo Decode(const uint8_t* bytes16);
    bool operator==(const DeviceInfo&) const = default;
};

// The 12-byte request of CMD_FLASH_CRC: the flash region whose checksum the controller computes.
struct ChecksumRequest {
    static constexpr uint32_t SIZE = 12;

    uint32_t regionOffset = 0;
    uint32_t regionLength = 0;
    uint32_t reserved8 = 0;  // 0 in every request this system sends

    std::array<uint8_t, SIZE> Encode() const;
    static ChecksumRequest Decode(const uint8_t* bytes12);
    bool operator==(const ChecksumRequest&) const = default;
};

// The answers that carry one u16: the controller's type (CMD_GAMEPAD_TYPE) and its Crc16 of the
// flash region asked for (CMD_FLASH_CRC).
struct U16Answer {
    static constexpr uint32_t SIZE = 2;

    uint16_t value = 0;

    std::array<uint8_t, SIZE> Encode() const;
    static U16Answer Decode(const uint8_t* bytes2);
    bool operator==(const U16Answer&) const = default;
};

}  // namespace tevoro
