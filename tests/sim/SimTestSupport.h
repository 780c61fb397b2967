#pragma once
// Drives the simulated controller through the HID seam with encoded packets, as the link does.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "sim/SimController.h"
#include "wire/CommandPayloads.h"
#include "wire/Packet.h"

namespace tevoro::sim::testing {

using AnswerBytes = std::array<uint8_t, 64>;

struct EventRecorder final : DeviceEventSink {
    void OnDeviceEvent(DeviceChange change) override {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    }
    std::vector<DeviceChange> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }
    std::mutex mutex;
    std::vector<DeviceChange> changes;
};

// An answer's payload, decoded as the command's answer (DeviceInfo, U16Answer).
template <typename Payload>
Payload AnswerAs(const AnswerBytes& a) {
    return Payload::Decode(AnswerPayload(a.data()));
}

inline CommandPacket Packet(const CommandRequest& request) {
    return CommandPacket::Make(request);
}

// The type query as the status query sends it: asks for the two bytes of the type.
inline CommandPacket TypeQueryPacket() {
    return Packet({.cmd = CMD_GAMEPAD_TYPE, .size = U16Answer::SIZE, .len = U16Answer::SIZE});
}

inline CommandPacket ChecksumPacket(uint32_t regionOffset, uint32_t regionLength) {
    const auto payload =
        ChecksumRequest{.regionOffset = regionOffset, .regionLength = regionLength}.Encode();
    return Packet({.cmd = CMD_FLASH_CRC,
                   .size = ChecksumRequest::SIZE,
                   .payload = payload.data(),
                   .len = ChecksumRequest::SIZE});
}

class SimTest : public ::testing::Test {
protected:
    void Start(Scenario scenario = DefaultScenario()) {
        path = scenario.identity.path;
        handle.reset();
        sim = std::make_unique<SimController>(std::move(scenario), clock);
        sim->Events().Register(&events);
        handle = sim->Backend().Open(path, HidOpenMode::Write);
        ASSERT_NE(handle, nullptr);
    }

    // Full form: report ID 0 and all 64 packet bytes.
    int SendFull(const CommandPacket& p) {
        const auto bytes = p.Encode();
        std::array<uint8_t, 65> report{};
        std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
        return handle->Write(report.data(), report.size());
    }

    // Short form: only the header and the payload are fresh; the rest of the 65 bytes is whatever
    // was there before (here deliberately garbage), as with the shared output report.
    int SendShort(const CommandPacket& p) {
        const auto bytes = p.Encode();
        m_Stale[0] = 0;
        std::copy_n(bytes.begin(), p.ShortFormLength(), m_Stale.begin() + 1);
        return handle->Write(m_Stale.data(), m_Stale.size());
    }

    std::optional<AnswerBytes> Read(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(200)) {
        AnswerBytes a{};
        const int n = handle->Read(a.data(), a.size(), timeout);
        lastRead = n;
        if (n != 64) {
            return std::nullopt;
        }
        return a;
    }

    // One command and its first answer.
    std::optional<AnswerBytes> Transact(const CommandPacket& p, bool full = false) {
        EXPECT_GT(full ? SendFull(p) : SendShort(p), 0);
        return Read();
    }

    static bool Acks(const std::optional<AnswerBytes>& a, uint16_t cmd) {
        return a && DecodeAnswer(a->data()).Acknowledges(cmd);
    }

    VirtualClock clock;
    EventRecorder events;
    std::unique_ptr<SimController> sim;
    std::unique_ptr<HidHandle> handle;
    std::string path;
    int lastRead = 0;

private:
    std::array<uint8_t, 65> m_Stale = [] {
        std::array<uint8_t, 65> a{};
        a.fill(0xAA);
        return a;
    }();
};

}  // namespace tevoro::sim::testing
