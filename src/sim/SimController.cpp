#include "sim/SimController.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "sim/FlashMemory.h"
#include "wire/Packet.h"

namespace tevoro::sim {

namespace {

using TimePoint = Clock::TimePoint;
using Duration = Clock::Duration;

// A restarted controller that nobody reads the acknowledgement from still resets soon after.
constexpr auto kResetAfterUnreadAck = std::chrono::milliseconds(50);
// Answer bytes 2-3 of a refusal: the marker is there, the acknowledgement is not.
constexpr uint16_t kRefusedStatus = 1;

struct Answer {
    std::array<uint8_t, 64> bytes{};
    TimePoint ready{};
    uint32_t holdReads = 0;     // reads that still time out before this answer shows
    bool resetsDevice = false;  // the restart acknowledgement
};

Answer MakeAnswer(uint16_t status, uint16_t cmd) {
    Answer a;
    a.bytes[1] = PACKET_MARKER;
    StoreU16(&a.bytes[2], status);
    StoreU16(&a.bytes[4], cmd);
    return a;
}

}  // namespace

struct SimController::Impl {
    Impl(Scenario sc, Clock& c)
        : scenario(std::move(sc)), clock(c), flash(scenario.flashSize, scenario.flashFill) {
        productId = scenario.identity.productId;
        faultUsed.assign(scenario.faults.size(), false);
    }

    class Handle;
    class MuteHandle;
    class Backend;
    class Events;

    Scenario scenario;
    Clock& clock;

    mutable std::mutex mu;
    FlashMemory flash;
    bool present = true;
    bool bootMode = true;     // answers the boot-mode protocol
    uint64_t generation = 1;  // a new one after every removal; old handles stay dead
    uint16_t productId = 0;
    std::deque<Answer> answers;
    TimePoint lastReady{};
    std::map<uint16_t, uint32_t> seen;      // packets written, by command (faults count these)
    std::map<uint16_t, uint32_t> received;  // packets accepted, by command
    uint32_t chunkOrdinal = 0;
    uint32_t typeQueries = 0;
    std::vector<bool> faultUsed;
    std::optional<TimePoint> goneAt;  // a restart in progress
    std::optional<TimePoint> backAt;

    // Device events waiting for delivery, and who delivers them.
    std::deque<uint32_t> pending;
    DeviceEventSink* sink = nullptr;
    bool delivering = false;
    std::thread::id deliveringThread;
    std::condition_variable delivered;

    // Background delivery on the system clock.
    std::thread worker;
    std::condition_variable wake;
    bool stopping = false;
    bool realTime = false;
    VirtualClock* virtualClock = nullptr;

    std::unique_ptr<Backend> backend;
    std::unique_ptr<Events> events;

    // All below: called with mu held.
    void RemoveLocked() {
        present = false;
        ++generation;
        answers.clear();
        goneAt.reset();
        pending.push_back(DBT_DEVICEREMOVECOMPLETE);
        pending.push_back(DBT_DEVNODES_CHANGED);
        if (realTime) {
            wake.notify_all();
        }
    }

    void ArriveLocked(uint16_t pid, bool boot) {
        present = true;
        bootMode = boot;
        productId = pid;
        answers.clear();
        backAt.reset();
        pending.push_back(DBT_DEVICEARRIVAL);
        pending.push_back(DBT_DEVNODES_CHANGED);
    }

    // Moves the restart timeline to now.
    void AdvanceLocked(TimePoint now) {
        if (present && goneAt && now >= *goneAt) {
            const TimePoint when = *goneAt;
            RemoveLocked();
            if (scenario.reappear != Reappear::None) {
                backAt = when + std::chrono::duration_cast<Duration>(scenario.restartDelay);
            }
        }
        if (!present && backAt && now >= *backAt) {
            const bool boot = scenario.reappear == Reappear::Boot;
            ArriveLocked(boot ? scenario.identity.productId : scenario.reappearProductId, boot);
        }
        if (!pending.empty() && realTime) {
            wake.notify_all();
        }
    }

    void Deliver() {
        {
            std::lock_guard lock(mu);
            if (delivering) {
                return;  // the thread already delivering (perhaps our caller) takes these too
            }
            delivering = true;
            deliveringThread = std::this_thread::get_id();
        }
        for (;;) {
            uint32_t code = 0;
            DeviceEventSink* to = nullptr;
            {
                std::lock_guard lock(mu);
                if (pending.empty()) {
                    delivering = false;
                    delivered.notify_all();
                    return;
                }
                code = pending.front();
                pending.pop_front();
                to = sink;
            }
            if (to != nullptr) {
                to->OnDeviceEvent(code);
            }
        }
    }

    // The device's own waits. On a VirtualClock they move time without being recorded as sleeps,
    // so a test's clock.Sleeps() shows only the host's protocol delays.
    void Wait(Duration d) {
        if (d <= Duration::zero()) {
            return;
        }
        if (virtualClock != nullptr) {
            virtualClock->Advance(d);
        } else {
            clock.SleepFor(d);
        }
    }

    // Waits with mu released (the UI thread enumerates and probes meanwhile). On the system clock
    // a removal cuts the wait short, as a read on a vanished device fails at once.
    void WaitLocked(std::unique_lock<std::mutex>& lock, Duration d, uint64_t handleGen) {
        if (d <= Duration::zero()) {
            return;
        }
        if (realTime) {
            wake.wait_until(lock, std::chrono::steady_clock::now() + d,
                            [&] { return stopping || handleGen != generation; });
            return;
        }
        lock.unlock();
        Wait(d);
        lock.lock();
    }

    void Queue(Answer a, Duration work) {
        const TimePoint earliest =
            clock.Now() + std::chrono::duration_cast<Duration>(scenario.answerLatency) + work;
        a.ready = std::max(earliest, lastReady);
        lastReady = a.ready;
        answers.push_back(a);
    }

    std::optional<size_t> MatchFault(uint16_t cmd, const uint8_t* data) const {
        for (size_t i = 0; i < scenario.faults.size(); ++i) {
            if (faultUsed[i]) {
                continue;
            }
            const Fault& f = scenario.faults[i];
            bool hit = false;
            switch (f.target) {
                case FaultTarget::Command:
                    hit = f.command == cmd && seen.at(cmd) == f.occurrence;
                    break;
                case FaultTarget::Chunk:
                    hit = cmd == CMD_FIRMWARE_DATA && chunkOrdinal == f.index;
                    break;
                case FaultTarget::EraseUnit: {
                    const uint32_t offset = LoadU32(&data[13]);
                    const uint32_t unit = scenario.eraseUnitSize;
                    hit = cmd == CMD_ERASE && unit != 0 && offset % unit == 0 &&
                          offset / unit == f.index;
                    break;
                }
                case FaultTarget::CheckBlock: {
                    const uint32_t region = LoadU32(&data[PAYLOAD_OFFSET]);
                    hit = cmd == CMD_FLASH_CRC && region % 4096 == 0 && region / 4096 == f.index;
                    break;
                }
            }
            if (hit) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Carries out one packet; what the controller answers, if anything, and how long it works.
    std::optional<Answer> Execute(uint16_t cmd, const uint8_t* data, const Fault* fault,
                                  Duration& work) {
        const Answer refusal = MakeAnswer(kRefusedStatus, cmd);
        Answer ack = MakeAnswer(0, cmd);
        uint8_t* out = &ack.bytes[ANSWER_PAYLOAD_OFFSET];
        switch (cmd) {
            case CMD_GAMEPAD_TYPE: {
                std::optional<uint16_t> type = scenario.gamepadType;
                uint32_t index = typeQueries++;
                for (const TypeAnswer& step : scenario.typeAnswers) {
                    if (!step.count || index < *step.count) {
                        type = step.type;
                        break;
                    }
                    index -= *step.count;
                }
                if (fault != nullptr && fault->kind == FaultKind::WrongType) {
                    type = fault->type;
                }
                if (!type) {
                    return std::nullopt;
                }
                StoreU16(out, *type);
                return ack;
            }
            case CMD_DEVICE_INFO:
                StoreU32(out, scenario.imageOffset);
                StoreU32(out + 4, scenario.reserved4);
                StoreU32(out + 8, scenario.reserved8);
                StoreU32(out + 12, scenario.eraseUnitSize);
                return ack;
            case CMD_ERASE: {
                const uint16_t n = LoadU16(&data[5]);
                const uint32_t size = LoadU32(&data[9]);
                const uint32_t offset = LoadU32(&data[13]);
                if (n > MAX_PAYLOAD || LoadU16(&data[7]) != Crc16(&data[PAYLOAD_OFFSET], n) ||
                    size == 0 || offset > flash.size() || size > flash.size() - offset) {
                    return refusal;
                }
                flash.Fill(offset, size, 0xFF);
                const uint32_t unit = scenario.eraseUnitSize == 0 ? size : scenario.eraseUnitSize;
                const auto units = static_cast<int64_t>((size + unit - 1) / unit);
                work = std::chrono::duration_cast<Duration>(scenario.eraseTimePerUnit) * units;
                return ack;
            }
            case CMD_FIRMWARE_DATA: {
                const uint16_t n = LoadU16(&data[5]);
                const uint32_t total = LoadU32(&data[9]);
                const uint32_t offset = LoadU32(&data[13]);
                if (n > MAX_PAYLOAD || LoadU16(&data[7]) != Crc16(&data[PAYLOAD_OFFSET], n) ||
                    offset >= total) {
                    return refusal;
                }
                // Bytes at and past `total` are the host's read-ahead, not firmware: not stored.
                const uint32_t keep = std::min<uint32_t>(n, total - offset);
                if (offset > flash.size() || keep > flash.size() - offset) {
                    return refusal;
                }
                // Programming only clears bits, as on real flash: unerased cells show it.
                flash.Program(offset, &data[PAYLOAD_OFFSET], keep);
                return ack;
            }
            case CMD_FLASH_CRC: {
                const uint32_t offset = LoadU32(&data[PAYLOAD_OFFSET]);
                const uint32_t length = LoadU32(&data[PAYLOAD_OFFSET + 4]);
                if (offset > flash.size() || length > flash.size() - offset) {
                    return refusal;
                }
                if (fault != nullptr && fault->kind == FaultKind::BadFlash && length > 0) {
                    flash.FlipLowBit(offset);  // a cell that did not hold
                }
                std::vector<uint8_t> region(length);
                flash.Read(offset, region.data(), length);
                StoreU16(out, Crc16(region.data(), static_cast<int32_t>(length)));
                return ack;
            }
            case CMD_SAVE_HEAD:
                return ack;
            case CMD_RESTART:
                ack.resetsDevice = true;
                return ack;
            default:
                return refusal;
        }
    }

    // The controller's side of one output report. Returns Write's result.
    int Receive(uint64_t handleGen, const uint8_t* report, size_t length) {
        bool unplugged = false;
        int result = 0;
        {
            std::lock_guard lock(mu);
            AdvanceLocked(clock.Now());
            if (handleGen != generation || !present || length == 0) {
                return -1;
            }
            result = static_cast<int>(std::min<size_t>(length, 65));
            // Only the bytes that came are used; a short write reads as zeros past its end.
            std::array<uint8_t, 64> data{};
            std::memcpy(data.data(), report + 1, std::min<size_t>(length - 1, data.size()));
            if (!bootMode || data[0] != PACKET_MARKER) {
                return result;  // not a boot-mode packet: taken, never answered
            }
            const uint16_t cmd = LoadU16(&data[1]);
            ++seen[cmd];
            const std::optional<size_t> hit = MatchFault(cmd, data.data());
            if (cmd == CMD_FIRMWARE_DATA) {
                ++chunkOrdinal;
            }
            const Fault* fault = nullptr;
            if (hit) {
                faultUsed[*hit] = true;
                fault = &scenario.faults[*hit];
            }
            if (fault != nullptr && fault->kind == FaultKind::WriteFailure) {
                return -1;
            }
            if (fault != nullptr && fault->kind == FaultKind::Unplug) {
                RemoveLocked();
                backAt.reset();
                unplugged = true;
                result = -1;
            } else {
                ++received[cmd];
                std::optional<Answer> answer;
                Duration work{};
                const bool refused = fault != nullptr && fault->kind == FaultKind::Refusal;
                if (refused) {
                    answer = MakeAnswer(kRefusedStatus, cmd);
                } else {
                    answer = Execute(cmd, data.data(), fault, work);
                }
                if (fault != nullptr && fault->kind == FaultKind::Silent) {
                    answer.reset();
                }
                if (fault != nullptr && fault->kind == FaultKind::Foreign) {
                    Queue(MakeAnswer(0, fault->answer), work);
                    if (!fault->thenOwn) {
                        answer.reset();
                    }
                }
                if (answer) {
                    if (fault != nullptr && fault->kind == FaultKind::Late) {
                        answer->holdReads = fault->reads;
                    }
                    Queue(*answer, work);
                }
                if (cmd == CMD_RESTART && !refused) {
                    // The controller resets once its acknowledgement is out.
                    goneAt = clock.Now() + work +
                             std::chrono::duration_cast<Duration>(scenario.answerLatency) +
                             kResetAfterUnreadAck;
                    if (realTime) {
                        wake.notify_all();
                    }
                }
            }
        }
        if (unplugged) {
            Deliver();
        }
        return result;
    }

    int Take(uint64_t handleGen, uint8_t* dest, size_t capacity,
             std::chrono::milliseconds timeout) {
        const Duration wait = std::max(Duration::zero(), Duration(timeout));
        std::unique_lock lock(mu);
        const TimePoint now = clock.Now();
        AdvanceLocked(now);
        if (handleGen != generation) {
            return -1;
        }
        if (!answers.empty() && answers.front().holdReads > 0) {
            --answers.front().holdReads;
        } else if (!answers.empty() && answers.front().ready <= now + wait) {
            const Answer a = answers.front();
            answers.pop_front();
            if (a.resetsDevice) {
                goneAt = std::max(now, a.ready);
            }
            WaitLocked(lock, a.ready - now, handleGen);
            if (handleGen != generation && !a.resetsDevice) {
                return -1;  // unplugged while the answer was on its way
            }
            const size_t n = std::min(capacity, a.bytes.size());
            std::memcpy(dest, a.bytes.data(), n);
            return static_cast<int>(n);
        }
        WaitLocked(lock, wait, handleGen);
        AdvanceLocked(clock.Now());
        return handleGen == generation ? 0 : -1;
    }

    void Run() {
        std::unique_lock lock(mu);
        while (!stopping) {
            AdvanceLocked(clock.Now());
            if (!pending.empty()) {
                lock.unlock();
                Deliver();
                lock.lock();
                continue;
            }
            std::optional<TimePoint> next;
            if (present && goneAt) {
                next = goneAt;
            } else if (!present && backAt) {
                next = backAt;
            }
            if (next) {
                wake.wait_until(lock, *next);
            } else {
                wake.wait(lock);
            }
        }
    }
};

class SimController::Impl::Handle final : public HidHandle {
public:
    Handle(Impl& impl, uint64_t generation) : m_Impl(impl), m_Generation(generation) {}

    bool GetAttributes(uint16_t& vendorId, uint16_t& pid) override {
        std::lock_guard lock(m_Impl.mu);
        m_Impl.AdvanceLocked(m_Impl.clock.Now());
        if (m_Generation != m_Impl.generation) {
            return false;
        }
        vendorId = m_Impl.scenario.identity.vendorId;
        pid = m_Impl.productId;
        return true;
    }
    int Write(const uint8_t* report, size_t length) override {
        return m_Impl.Receive(m_Generation, report, length);
    }
    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        return m_Impl.Take(m_Generation, data, capacity, timeout);
    }

private:
    Impl& m_Impl;
    uint64_t m_Generation;
};

// A listed device that is not the controller: opens, takes reports, never answers.
class SimController::Impl::MuteHandle final : public HidHandle {
public:
    MuteHandle(SimDeviceIdentity id, Impl& impl) : m_Id(std::move(id)), m_Impl(impl) {}
    bool GetAttributes(uint16_t& vendorId, uint16_t& pid) override {
        vendorId = m_Id.vendorId;
        pid = m_Id.productId;
        return true;
    }
    int Write(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    int Read(uint8_t*, size_t, std::chrono::milliseconds timeout) override {
        m_Impl.Wait(Clock::Duration(timeout));
        return 0;
    }

private:
    SimDeviceIdentity m_Id;
    Impl& m_Impl;
};

class SimController::Impl::Backend final : public HidBackend {
public:
    explicit Backend(Impl& impl) : m_Impl(impl) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::lock_guard lock(m_Impl.mu);
        m_Impl.AdvanceLocked(m_Impl.clock.Now());
        std::vector<HidInterfaceInfo> list;
        auto add = [&](const SimDeviceIdentity& id, uint16_t pid) {
            list.push_back({id.path, id.vendorId, pid});
        };
        for (const ExtraDevice& d : m_Impl.scenario.extraDevices) {
            if (d.listedFirst) {
                add(d.identity, d.identity.productId);
            }
        }
        if (m_Impl.present) {
            add(m_Impl.scenario.identity, m_Impl.productId);
        }
        for (const ExtraDevice& d : m_Impl.scenario.extraDevices) {
            if (!d.listedFirst) {
                add(d.identity, d.identity.productId);
            }
        }
        return list;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode,
                                    HidError* error) override {
        std::lock_guard lock(m_Impl.mu);
        m_Impl.AdvanceLocked(m_Impl.clock.Now());
        if (path == m_Impl.scenario.identity.path && m_Impl.present) {
            return std::make_unique<Handle>(m_Impl, m_Impl.generation);
        }
        for (const ExtraDevice& d : m_Impl.scenario.extraDevices) {
            if (d.identity.path == path) {
                return std::make_unique<MuteHandle>(d.identity, m_Impl);
            }
        }
        if (error != nullptr) {
            *error = {HidErrorKind::NotFound, "no such device: " + path};
        }
        return nullptr;
    }

private:
    Impl& m_Impl;
};

class SimController::Impl::Events final : public DeviceEventSource {
public:
    explicit Events(Impl& impl) : m_Impl(impl) {}
    bool Register(DeviceEventSink* to) override {
        std::lock_guard lock(m_Impl.mu);
        m_Impl.sink = to;
        return to != nullptr;
    }
    // Returns only when no other thread is inside the sink, so the sink may be destroyed next.
    void Unregister() override {
        std::unique_lock lock(m_Impl.mu);
        m_Impl.sink = nullptr;
        m_Impl.delivered.wait(lock, [&] {
            return !m_Impl.delivering || m_Impl.deliveringThread == std::this_thread::get_id();
        });
    }

private:
    Impl& m_Impl;
};

SimController::SimController(Scenario scenario, Clock& clock)
    : m_Impl(std::make_unique<Impl>(std::move(scenario), clock)) {
    m_Impl->backend = std::make_unique<Impl::Backend>(*m_Impl);
    m_Impl->events = std::make_unique<Impl::Events>(*m_Impl);
    m_Impl->virtualClock = dynamic_cast<VirtualClock*>(&clock);
    if (dynamic_cast<SystemClock*>(&clock) != nullptr) {
#if defined(__linux__)
        // A simulated answer "arrives" when a sleep ends. Linux lets a sleep overrun by the timer
        // slack (50 us by default): at 1 ms per answer that alone adds 5 % to an update, where a
        // real report wakes its reader at once. Threads created from here on (the updater's
        // worker, which does the sleeping) inherit the tighter slack.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
        m_Impl->realTime = true;
        m_Impl->worker = std::thread([impl = m_Impl.get()] { impl->Run(); });
    }
}

SimController::~SimController() {
    if (m_Impl->worker.joinable()) {
        {
            std::lock_guard lock(m_Impl->mu);
            m_Impl->stopping = true;
        }
        m_Impl->wake.notify_all();
        m_Impl->worker.join();
    }
}

HidBackend& SimController::Backend() {
    return *m_Impl->backend;
}
DeviceEventSource& SimController::Events() {
    return *m_Impl->events;
}

void SimController::Unplug() {
    {
        std::lock_guard lock(m_Impl->mu);
        m_Impl->AdvanceLocked(m_Impl->clock.Now());
        m_Impl->backAt.reset();  // a cable pulled during a restart keeps it away
        if (m_Impl->present) {
            m_Impl->RemoveLocked();
        }
    }
    m_Impl->Deliver();
}

void SimController::Plug() {
    {
        std::lock_guard lock(m_Impl->mu);
        m_Impl->AdvanceLocked(m_Impl->clock.Now());
        if (!m_Impl->present) {
            m_Impl->ArriveLocked(m_Impl->scenario.identity.productId, true);
        }
    }
    m_Impl->Deliver();
}

bool SimController::IsPlugged() const {
    std::lock_guard lock(m_Impl->mu);
    m_Impl->AdvanceLocked(m_Impl->clock.Now());
    return m_Impl->present;
}

void SimController::DeliverDueEvents() {
    {
        std::lock_guard lock(m_Impl->mu);
        m_Impl->AdvanceLocked(m_Impl->clock.Now());
    }
    m_Impl->Deliver();
}

std::vector<uint8_t> SimController::Flash() const {
    std::lock_guard lock(m_Impl->mu);
    return m_Impl->flash.All();
}

uint32_t SimController::CommandCount(uint16_t cmd) const {
    std::lock_guard lock(m_Impl->mu);
    const auto it = m_Impl->received.find(cmd);
    return it == m_Impl->received.end() ? 0 : it->second;
}

const Scenario& SimController::GetScenario() const {
    return m_Impl->scenario;
}

}  // namespace tevoro::sim
