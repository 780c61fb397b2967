/*
 * Carries a host's reports through a simulated controller: Receive turns a report into a packet,
 * lets a fault or the executor decide its effect and queues the answers, and Take hands them out
 * once their latency is over. Methods that depend on presence or restart first advance the
 * timeline to the current time under the lock, then look at the result. A handle carries the
 * generation it was opened at, and a mismatch means its device has gone. Changes of presence are
 * made under the lock and delivered to the sink after it is released.
 */
#include "sim/SimDevice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Diagnostics.h"
#include "wire/Packet.h"

namespace tevoro::sim {

namespace {

using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

// The largest output report: report ID and the 64 packet bytes.
constexpr size_t kMaxReport = PACKET_SIZE + 1;

}  // namespace

// The units are built from the stored scenario, so it has to be the first member. The timeline's
// last argument is true on a real clock, where due events need a thread to deliver them.
SimDevice::SimDevice(Scenario scenario, Clock& clock)
    : m_Scenario(std::move(scenario)),
      m_Clock(clock),
      m_Flash(m_Scenario.flashSize, m_Scenario.flashFill),
      m_Faults(m_Scenario.faults, m_Scenario.eraseUnitSize),
      m_Executor(m_Scenario, m_Flash),
      m_Answers(std::chrono::duration_cast<Duration>(m_Scenario.answerLatency)),
      m_Timeline(m_Scenario, clock, m_Lock, m_Answers, !clock.IsVirtual()) {}

int SimDevice::Receive(uint64_t generation, const uint8_t* report, size_t length) {
    bool unplugged = false;
    bool stalls = false;
    int result = 0;
    {
        std::lock_guard lock(m_Lock);
        // An answer's latency runs from its report's arrival, the time taken to run the command
        // included, as a controller's does.
        const TimePoint arrived = m_Clock.Now();
        m_Timeline.AdvanceLocked(arrived);
        if (generation != m_Timeline.GenerationLocked() || !m_Timeline.PresentLocked() ||
            length == 0) {
            return -1;
        }
        if (m_Stalled) {
            stalls = true;
        } else {
            // A full report of 65 bytes returns 65 and yields 64 packet bytes; one of 3 returns 3
            // and yields 2. The first byte is the report ID, and the length check above guarantees
            // that it is there.
            result = static_cast<int>(std::min(length, kMaxReport));
            // Only the bytes that came are used; a short write reads as zeros past its end.
            const CommandPacket packet =
                CommandPacket::Decode(report + 1, std::min<size_t>(length - 1, PACKET_SIZE));
            if (!m_Timeline.BootModeLocked() || packet.marker != PACKET_MARKER) {
                return result;  // not a boot-mode packet: taken, never answered
            }
            const Fault* fault = m_Faults.OnPacket(packet);
            // Silent merely fills the variable when there is no fault; the tests below check the
            // pointer as well.
            const FaultKind kind = fault != nullptr ? fault->kind : FaultKind::Silent;
            if (fault != nullptr && kind == FaultKind::WriteFailure) {
                return -1;
            }
            if (fault != nullptr && kind == FaultKind::Stall) {
                m_Stalled = true;
                stalls = true;
            } else if (fault != nullptr && kind == FaultKind::Unplug) {
                m_Timeline.RemoveLocked();
                m_Timeline.CancelReturnLocked();
                unplugged = true;
                result = -1;
            } else {
                const Outcome o = m_Executor.Run(packet, fault);
                if (!m_FlashErrorSaid && !m_Flash.Error().empty()) {
                    // The command was refused; whoever runs the simulation learns why.
                    m_FlashErrorSaid = true;
                    DebugOutput(PathLocked() + ": " + m_Flash.Error() + "\n");
                }
                // A foreign answer is queued ahead of the controller's own, with the same arrival
                // and work time.
                if (o.foreign) {
                    m_Answers.Push(*o.foreign, arrived, o.work);
                }
                if (o.own) {
                    m_Answers.Push(*o.own, arrived, o.work);
                }
                // With arrival at 100 ms, 10 ms of work and 2 ms of latency, this reset falls at
                // 162 ms. When the host does read the acknowledgement, Take schedules the reset
                // for the moment the answer is ready.
                if (o.restarts) {
                    // The controller resets once its acknowledgement is out.
                    m_Timeline.ScheduleResetLocked(
                        arrived + o.work + m_Answers.Latency() + RESET_AFTER_UNREAD_ACK, true);
                }
            }
        }
    }
    // Deliver runs after the block above has released m_Lock, so a sink may call back into the
    // device.
    if (unplugged) {
        m_Timeline.Deliver();
    }
    if (stalls) {
        // Held until the writer's bound gives up on it, outside the lock: reads still work.
        Elapse(HID_WRITE_TIMEOUT);
        return -1;
    }
    return result;
}

bool SimDevice::WritesStalled() const {
    std::lock_guard lock(m_Lock);
    return m_Stalled;
}

int SimDevice::Take(uint64_t generation, uint8_t* dest, size_t capacity,
                    std::chrono::milliseconds timeout) {
    // A negative timeout counts as zero, a plain look at the queue.
    const Duration wait = std::max(Duration::zero(), Duration(timeout));
    std::unique_lock lock(m_Lock);
    const TimePoint now = m_Clock.Now();
    m_Timeline.AdvanceLocked(now);
    if (generation != m_Timeline.GenerationLocked()) {
        return -1;
    }
    if (const std::optional<Answer> a = m_Answers.Poll(now, wait)) {
        if (a->resetsDevice) {
            m_Timeline.ScheduleResetLocked(std::max(now, a->ready), false);
        }
        m_Timeline.WaitLocked(lock, a->ready - now, generation);
        // The reset that belongs to this very answer may change the generation during the wait;
        // the answer is still handed over then.
        if (generation != m_Timeline.GenerationLocked() && !a->resetsDevice) {
            return -1;  // unplugged while the answer was on its way
        }
        // A read begun at 100 ms for an answer ready at 105 that returns at 107 adds 2 ms; had the
        // answer been ready at 90, the count would start at 100.
        m_AnswerLateness += std::max(Duration::zero(), m_Clock.Now() - std::max(now, a->ready));
        const size_t n = std::min(capacity, a->bytes.size());
        std::memcpy(dest, a->bytes.data(), n);
        return static_cast<int>(n);
    }
    // Nothing to hand out within the timeout. The timeline is advanced again after the wait, so a
    // device lost meanwhile gives -1 and a plain timeout gives 0.
    m_Timeline.WaitLocked(lock, wait, generation);
    m_Timeline.AdvanceLocked(m_Clock.Now());
    return generation == m_Timeline.GenerationLocked() ? 0 : -1;
}

bool SimDevice::Attributes(uint64_t generation, uint16_t& vendorId, uint16_t& productId) {
    std::lock_guard lock(m_Lock);
    m_Timeline.AdvanceLocked(m_Clock.Now());
    if (generation != m_Timeline.GenerationLocked()) {
        return false;
    }
    vendorId = m_Scenario.identity.vendorId;
    productId = m_Timeline.ProductIdLocked();
    return true;
}

// Needs m_Lock held. The second path applies once the timeline says the controller came back; a
// scenario that names none keeps the first path throughout.
const std::string& SimDevice::PathLocked() const {
    return m_Timeline.CameBackLocked() && !m_Scenario.reappearPath.empty()
               ? m_Scenario.reappearPath
               : m_Scenario.identity.path;
}

std::optional<HidInterfaceInfo> SimDevice::Listing() {
    std::lock_guard lock(m_Lock);
    m_Timeline.AdvanceLocked(m_Clock.Now());
    if (!m_Timeline.PresentLocked()) {
        return std::nullopt;
    }
    return HidInterfaceInfo{PathLocked(), m_Scenario.identity.vendorId,
                            m_Timeline.ProductIdLocked(), m_Scenario.identity.serial};
}

std::optional<uint64_t> SimDevice::OpenController(const std::string& path) {
    std::lock_guard lock(m_Lock);
    m_Timeline.AdvanceLocked(m_Clock.Now());
    if (path == PathLocked() && m_Timeline.PresentLocked()) {
        return m_Timeline.GenerationLocked();
    }
    return std::nullopt;
}

void SimDevice::Elapse(Duration d) {
    if (d > Duration::zero()) {
        m_Clock.Elapse(d);
    }
}

void SimDevice::Unplug() {
    {
        std::lock_guard lock(m_Lock);
        m_Timeline.AdvanceLocked(m_Clock.Now());
        m_Timeline.CancelReturnLocked();  // a cable pulled during a restart keeps it away
        if (m_Timeline.PresentLocked()) {
            m_Timeline.RemoveLocked();
        }
    }
    m_Timeline.Deliver();
}

void SimDevice::Plug() {
    {
        std::lock_guard lock(m_Lock);
        m_Timeline.AdvanceLocked(m_Clock.Now());
        // Plugging in a controller that is already present changes nothing and makes no new
        // arrival.
        if (!m_Timeline.PresentLocked()) {
            m_Timeline.ArriveLocked(m_Scenario.identity.productId, true);
        }
    }
    m_Timeline.Deliver();
}

bool SimDevice::IsPlugged() {
    std::lock_guard lock(m_Lock);
    m_Timeline.AdvanceLocked(m_Clock.Now());
    return m_Timeline.PresentLocked();
}

void SimDevice::DeliverDueEvents() {
    {
        std::lock_guard lock(m_Lock);
        m_Timeline.AdvanceLocked(m_Clock.Now());
    }
    m_Timeline.Deliver();
}

std::vector<uint8_t> SimDevice::Flash() const {
    std::lock_guard lock(m_Lock);
    return m_Flash.All();
}

std::string SimDevice::FlashError() const {
    std::lock_guard lock(m_Lock);
    return m_Flash.Error();
}

uint32_t SimDevice::CommandCount(uint16_t cmd) const {
    std::lock_guard lock(m_Lock);
    return m_Executor.Received(cmd);
}

Clock::Duration SimDevice::AnswerLatenessTotal() const {
    std::lock_guard lock(m_Lock);
    return m_AnswerLateness;
}

}  // namespace tevoro::sim
