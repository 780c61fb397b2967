#pragma once
// Firmware images for tests: a header naming fileContent and pid, then pseudo-random bytes.

#include <cstdint>
#include <vector>

#include "wire/Packet.h"

namespace tevoro::testing {

// length bytes in all: the 28-byte header, then bytes from a fixed generator seeded by seed, so a
// test can tell every byte of the data (and of the record behind it) from its neighbours.
inline std::vector<uint8_t> PseudoRandomImage(uint32_t fileContent, uint32_t pid, size_t length,
                                              uint32_t seed = 0x12345678) {
    std::vector<uint8_t> bytes(length);
    StoreU32(&bytes[8], fileContent);
    StoreU32(&bytes[12], pid);
    uint32_t x = seed;
    for (size_t i = 28; i < bytes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

}  // namespace tevoro::testing
