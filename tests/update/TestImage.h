#pragma once
// Firmware images for tests: an encoded header, then pseudo-random bytes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/FirmwareImage.h"

namespace tevoro::testing {

// length bytes in all: the header, then bytes from a fixed generator seeded by seed, so a test can
// tell every byte of the data (and of the record behind it) from its neighbours. A length below 28
// cuts the header short.
inline std::vector<uint8_t> PseudoRandomImage(const kv_firmware_header& header, size_t length,
                                              uint32_t seed = 0x12345678) {
    std::vector<uint8_t> bytes(length);
    const auto head = header.Encode();
    std::copy_n(head.begin(), std::min(length, head.size()), bytes.begin());
    uint32_t x = seed;
    for (size_t i = FIRMWARE_HEADER_SIZE; i < bytes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// The same for a header that names only fileContent and pid.
inline std::vector<uint8_t> PseudoRandomImage(uint32_t fileContent, uint32_t pid, size_t length,
                                              uint32_t seed = 0x12345678) {
    return PseudoRandomImage(kv_firmware_header{.fileContent = fileContent, .pid = pid}, length,
                             seed);
}

}  // namespace tevoro::testing
