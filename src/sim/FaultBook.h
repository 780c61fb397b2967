#pragma once
// Which scenario fault a packet sets off. Counts the packets by command and the firmware chunks,
// matches each packet against the unused faults by target and occurrence, and fires each fault at
// most once. No lock of its own: the device lock (SimDevice) guards it.

#include <cstdint>
#include <map>
#include <vector>

#include "sim/Scenario.h"
#include "wire/Packet.h"

namespace tevoro::sim {

// The flash regions the host asks checksums for; a checkBlock fault counts in these.
inline constexpr uint32_t CHECK_BLOCK_BYTES = 4096;

class FaultBook {
public:
    FaultBook(std::vector<Fault> faults, uint32_t eraseUnitSize);

    // Counts one boot-mode packet and returns the first unused fault it matches, now used up;
    // null when none does. The pointer stays valid for the FaultBook's life.
    const Fault* OnPacket(const CommandPacket& packet);

private:
    bool Matches(const Fault& f, const CommandPacket& packet) const;

    std::vector<Fault> m_Faults;
    std::vector<bool> m_Used;
    uint32_t m_EraseUnitSize;
    std::map<uint16_t, uint32_t> m_Seen;  // packets written, by command (counting this one)
    uint32_t m_ChunkOrdinal = 0;          // firmware chunks before this one
};

}  // namespace tevoro::sim
