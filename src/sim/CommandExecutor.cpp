/*
 * Turns one packet into an Outcome: Run counts it, lets Execute act on the flash and build the
 * answer, then bends that answer to the fault. Execute hands type queries to TypeAnswer, which
 * steps through the scenario's answers. A refusal fault skips Execute, so the flash stays as it
 * was; under the other faults Execute still runs, even when its answer is then dropped. Only an
 * erase reports working time.
 */
#include "sim/CommandExecutor.h"

#include <algorithm>
#include <vector>

#include "wire/CommandPayloads.h"

namespace tevoro::sim {

namespace {

// A CRC-form packet (erase, firmware data) whose length fits and whose CRC matches its payload.
bool CarriesIntactPayload(const CommandPacket& p) {
    // The length is tested first, so Crc16 runs only over bytes the payload can hold.
    return p.length <= MAX_PAYLOAD &&
           p.crc == Crc16(p.payload.data(), static_cast<int32_t>(p.length));
}

}  // namespace

uint32_t CommandExecutor::Received(uint16_t cmd) const {
    const auto it = m_Received.find(cmd);
    return it == m_Received.end() ? 0 : it->second;
}

Outcome CommandExecutor::Run(const CommandPacket& packet, const Fault* fault) {
    const uint16_t cmd = packet.cmd;
    ++m_Received[cmd];
    // Silent is just a filler when there is no fault, which is why the tests below look at fault
    // as well.
    const FaultKind kind = fault != nullptr ? fault->kind : FaultKind::Silent;
    Outcome o;
    const bool refused = fault != nullptr && kind == FaultKind::Refusal;
    if (refused) {
        o.own = Answer::Refusing(cmd);
    } else {
        o.own = Execute(packet, fault, o.work);
    }
    if (fault != nullptr && kind == FaultKind::Silent) {
        o.own.reset();
    }
    if (fault != nullptr && kind == FaultKind::Foreign) {
        o.foreign = Answer::Acknowledging(fault->answer);
        if (!fault->thenOwn) {
            o.own.reset();
        }
    }
    if (o.own && fault != nullptr && kind == FaultKind::Late) {
        o.own->holdReads = fault->reads;
    }
    // A restart whose answer was dropped still resets the controller; only a refused one does not.
    o.restarts = cmd == CMD_RESTART && !refused;
    return o;
}

std::optional<Answer> CommandExecutor::TypeAnswer(const Fault* fault) {
    std::optional<uint16_t> type = m_Scenario.gamepadType;
    // The index walks through the steps by subtracting their counts. With counts 2 and 3, the
    // fourth query starts at 3, passes the first step with 1 left, and takes the second since 1 <
    // 3. A step without a count takes every query that reaches it; past the last step the
    // scenario's gamepadType stands.
    uint32_t index = m_TypeQueries++;
    for (const sim::TypeAnswer& step : m_Scenario.typeAnswers) {
        if (!step.count || index < *step.count) {
            type = step.type;
            break;
        }
        index -= *step.count;
    }
    // The fault replaces the type after the query has used up its place in the steps.
    if (fault != nullptr && fault->kind == FaultKind::WrongType) {
        type = fault->type;
    }
    if (!type) {
        return std::nullopt;
    }
    return Answer::Acknowledging(CMD_GAMEPAD_TYPE, U16Answer{*type}.Encode());
}

std::optional<Answer> CommandExecutor::Execute(const CommandPacket& p, const Fault* fault,
                                               Clock::Duration& work) {
    const uint16_t cmd = p.cmd;
    const Answer refusal = Answer::Refusing(cmd);
    const uint32_t flashSize = static_cast<uint32_t>(m_Flash.size());
    switch (cmd) {
        case CMD_GAMEPAD_TYPE:
            return TypeAnswer(fault);
        case CMD_DEVICE_INFO: {
            const DeviceInfo info{.imageOffset = m_Scenario.imageOffset,
                                  .reserved4 = m_Scenario.reserved4,
                                  .reserved8 = m_Scenario.reserved8,
                                  .eraseUnitSize = m_Scenario.eraseUnitSize};
            return Answer::Acknowledging(cmd, info.Encode());
        }
        case CMD_ERASE: {
            // The offset is compared with the flash size first, so the subtraction cannot wrap.
            if (!CarriesIntactPayload(p) || p.size == 0 || p.offset > flashSize ||
                p.size > flashSize - p.offset) {
                return refusal;
            }
            // Cells the flash could not store leave the unit unerased.
            if (!m_Flash.Fill(p.offset, p.size, 0xFF)) {
                return refusal;
            }
            // A unit size of 0 counts the whole range as one unit. A part unit counts in full:
            // 10000 bytes in units of 4096 give 3.
            const uint32_t unit = m_Scenario.eraseUnitSize == 0 ? p.size : m_Scenario.eraseUnitSize;
            const auto units = static_cast<int64_t>((p.size + unit - 1) / unit);
            work = std::chrono::duration_cast<Clock::Duration>(m_Scenario.eraseTimePerUnit) * units;
            return Answer::Acknowledging(cmd);
        }
        case CMD_FIRMWARE_DATA: {
            const uint32_t total = p.size;
            if (!CarriesIntactPayload(p) || p.offset >= total) {
                return refusal;
            }
            // Bytes at and past `total` are the host's read-ahead, not firmware: not stored.
            const uint32_t keep = std::min<uint32_t>(p.length, total - p.offset);
            // With a total of 100, a chunk of 20 bytes at offset 90 keeps 10.
            if (p.offset > flashSize || keep > flashSize - p.offset) {
                return refusal;
            }
            // Programming only clears bits, as on real flash: unerased cells show it.
            if (!m_Flash.Program(p.offset, p.payload.data(), keep)) {
                return refusal;  // the chunk was not stored
            }
            return Answer::Acknowledging(cmd);
        }
        case CMD_FLASH_CRC: {
            const ChecksumRequest request = ChecksumRequest::Decode(p.payload.data());
            const uint32_t offset = request.regionOffset;
            const uint32_t length = request.regionLength;
            if (offset > flashSize || length > flashSize - offset) {
                return refusal;
            }
            // A cell that did not hold.
            if (fault != nullptr && fault->kind == FaultKind::BadFlash && length > 0 &&
                !m_Flash.FlipLowBit(offset)) {
                return refusal;
            }
            // Read after the flip, so the checksum covers the changed cell, which stays changed in
            // the flash.
            std::vector<uint8_t> region(length);
            if (!m_Flash.Read(offset, region.data(), length)) {
                return refusal;  // no checksum of cells that could not be read back
            }
            const U16Answer crc{Crc16(region.data(), static_cast<int32_t>(length))};
            return Answer::Acknowledging(cmd, crc.Encode());
        }
        case CMD_SAVE_HEAD:
            return Answer::Acknowledging(cmd);
        case CMD_RESTART: {
            Answer ack = Answer::Acknowledging(cmd);
            ack.resetsDevice = true;
            return ack;
        }
        default:
            return refusal;
    }
}

}  // namespace tevoro::sim
