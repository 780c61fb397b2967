#pragma once
// The controller's commands in boot mode. Each takes the channel's command lock for the whole
// exchange (packet out, answer in).

#include <chrono>
#include <cstdint>

#include "wire/Link.h"

namespace tevoro {

// The controller's 16-byte answer to CMD_DEVICE_INFO.
struct DeviceInfo {
    uint32_t imageOffset = 0;
    uint32_t reserved4 = 0;
    uint32_t reserved8 = 0;
    uint32_t eraseUnitSize = 0;

    static DeviceInfo Decode(const uint8_t* bytes16);
};

// Controller types the status query accepts.
inline constexpr uint16_t GAMEPAD_TYPE_FIRST = 0x2015;
inline constexpr uint16_t GAMEPAD_TYPE_LAST = 0x2017;

// How long EraseFlashUnit keeps reading for its acknowledgement before it gives up.
inline constexpr std::chrono::seconds ERASE_WAIT_LIMIT{10};

bool QueryGamepadType(const Link& link, uint8_t* out, uint32_t len);
bool ReadDeviceInfo(const Link& link, DeviceInfo& info);
bool EraseFlashUnit(const Link& link, uint32_t eraseFlashOffset, uint32_t eraseUnitSize);
bool ReadFlashChecksum(const Link& link, uint32_t regionOffset, uint32_t regionLength,
                       uint32_t delayMs, uint16_t& out);
bool SaveHead(const Link& link);
bool RestartDevice(const Link& link);

}  // namespace tevoro
