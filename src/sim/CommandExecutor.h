#pragma once
// What the simulated controller does with each accepted packet: the effect on the flash, the
// answers it queues (shaped by the fault the packet set off, if any), how long it works, and
// whether it restarts. No lock of its own: the device lock (SimDevice) guards it and the flash.

#include <cstdint>
#include <map>
#include <optional>

#include "sim/AnswerQueue.h"
#include "sim/FlashMemory.h"
#include "sim/Scenario.h"
#include "wire/Packet.h"

namespace tevoro::sim {

struct Outcome {
    std::optional<Answer> foreign;  // queued first: another command's acknowledgement
    std::optional<Answer> own;      // the packet's own answer
    Clock::Duration work{};         // the controller busy before its answers are ready
    bool restarts = false;          // it resets once its acknowledgement is out
};

class CommandExecutor {
public:
    CommandExecutor(const Scenario& scenario, FlashMemory& flash)
        : m_Scenario(scenario), m_Flash(flash) {}

    // Carries out one packet the controller took in, under the fault it set off (or null).
    Outcome Run(const CommandPacket& packet, const Fault* fault);

    uint32_t Received(uint16_t cmd) const;  // packets taken in with that command code

private:
    std::optional<Answer> Execute(const CommandPacket& packet, const Fault* fault,
                                  Clock::Duration& work);
    std::optional<Answer> TypeAnswer(const Fault* fault);

    const Scenario& m_Scenario;
    FlashMemory& m_Flash;
    std::map<uint16_t, uint32_t> m_Received;
    uint32_t m_TypeQueries = 0;
};

}  // namespace tevoro::sim
