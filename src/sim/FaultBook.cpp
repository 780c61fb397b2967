/*
 * Checks each packet against the scenario's faults in their order and returns the first unused
 * match, which is then spent.
 */
#include "sim/FaultBook.h"

#include "wire/CommandPayloads.h"

namespace tevoro::sim {

FaultBook::FaultBook(std::vector<Fault> faults, uint32_t eraseUnitSize)
    : m_Faults(std::move(faults)), m_Used(m_Faults.size(), false), m_EraseUnitSize(eraseUnitSize) {}

bool FaultBook::Matches(const Fault& f, const CommandPacket& packet) const {
    const uint16_t cmd = packet.cmd;
    switch (f.target) {
        case FaultTarget::Command:
            // at() finds the entry because OnPacket counts the packet before matching, so the
            // first occurrence is 1.
            return f.command == cmd && m_Seen.at(cmd) == f.occurrence;
        case FaultTarget::Chunk:
            return cmd == CMD_FIRMWARE_DATA && m_ChunkOrdinal == f.index;
        case FaultTarget::EraseUnit: {
            const uint32_t unit = m_EraseUnitSize;
            // With units of 4096, only an erase starting at exactly 8192 matches index 2.
            return cmd == CMD_ERASE && unit != 0 && packet.offset % unit == 0 &&
                   packet.offset / unit == f.index;
        }
        case FaultTarget::CheckBlock: {
            const uint32_t region = ChecksumRequest::Decode(packet.payload.data()).regionOffset;
            return cmd == CMD_FLASH_CRC && region % CHECK_BLOCK_BYTES == 0 &&
                   region / CHECK_BLOCK_BYTES == f.index;
        }
    }
    return false;
}

const Fault* FaultBook::OnPacket(const CommandPacket& packet) {
    ++m_Seen[packet.cmd];
    const Fault* hit = nullptr;
    for (size_t i = 0; i < m_Faults.size() && hit == nullptr; ++i) {
        if (!m_Used[i] && Matches(m_Faults[i], packet)) {
            m_Used[i] = true;
            hit = &m_Faults[i];
        }
    }
    // Raised after matching, so the first chunk has index 0. Chunks count whether or not a fault
    // fired, so a chunk sent again has a new index.
    if (packet.cmd == CMD_FIRMWARE_DATA) {
        ++m_ChunkOrdinal;
    }
    return hit;
}

}  // namespace tevoro::sim
