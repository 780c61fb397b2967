/*
 * Drives the flash and query commands through a real CHid on a fake backend, to check what the two
 * layers do together. A command goes from the Link through CHid's output report to the backend's
 * write list, and the answers come from the queue of read steps prepared beforehand. The tests
 * cover how long an erase waits, what a short-form report carries in its tail, and that
 * connections share neither buffers nor answers.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <thread>

#include "FakeHidBackend.h"
#include "base/Diagnostics.h"
#include "device/CHid.h"
#include "wire/Commands.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;
using test::FakeHidBackend;
using Bytes = std::vector<uint8_t>;

// Builds the controller's answer to cmd as a read step for the backend; without a payload it is a
// bare acknowledgement.
Bytes Ack(uint16_t cmd, std::span<const uint8_t> payload = {}) {
    const auto a = EncodeAnswer(AnswerHeader::Acknowledging(cmd), payload.data(), payload.size());
    return Bytes(a.begin(), a.end());
}

// The packet in an output report as the backend got it (report ID first). The payload holds every
// payload byte the report carries, a short-form report's tail included.
CommandPacket SentPacket(const Bytes& report) {
    // Skips the report ID, so a 65-byte report is decoded as a 64-byte packet. Bytes beyond
    // packet.length may be left over from earlier commands.
    return CommandPacket::Decode(report.data() + 1, report.size() - 1);
}

class CommandsOverCHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDebugOutputHook([](std::string_view) {});
        backend.interfaces = {
            {"/dev/hidraw0", VENDOR_ID_CONTROLLER, PRODUCT_ID_CONTROLLER, {}, false}};
        ASSERT_EQ(hid.OpenController(), 1);
        ASSERT_EQ(hid.OpenReportHandles(), 1);
    }
    void TearDown() override { SetDebugOutputHook(nullptr); }

    // Each member is built from those above it, so the order matters. Destruction runs in reverse:
    // the CHid closes its handles while the backend still exists.
    VirtualClock clock;
    FakeHidBackend backend{clock};
    CHid hid{backend};
    Link link{hid, clock};
};

TEST_F(CommandsOverCHidTest, EraseWaitsThroughTimeOutsAndForeignAnswers) {
    backend.reads = {0, 0, Ack(CMD_FLASH_CRC), Ack(CMD_ERASE)};
    const auto start = clock.Now();
    EXPECT_TRUE(EraseFlashUnit(link, 0x1000, 0x1000));
    EXPECT_EQ(backend.readTimeouts.size(), 4u);
    EXPECT_EQ(backend.writes.size(), 1u);
    // Two time-outs of 200 ms each; the foreign answer and the right one cost no time. The single
    // write above shows that waiting does not send the erase again.
    EXPECT_EQ(clock.Now() - start, 400ms);
}

TEST_F(CommandsOverCHidTest, EraseEndsOnAGoneOrHungController) {
    backend.reads = {0, -1, Ack(CMD_ERASE)};
    EXPECT_FALSE(EraseFlashUnit(link, 0, 0x1000));
    // The failed read ends the wait at once, leaving the matching answer unread.
    EXPECT_EQ(backend.readTimeouts.size(), 2u);

    // With nothing queued every read times out, so the erase gives up only at the limit: 50 reads
    // of 200 ms.
    backend.reads.clear();
    backend.readTimeouts.clear();
    const auto start = clock.Now();
    EXPECT_FALSE(EraseFlashUnit(link, 0, 0x1000));
    EXPECT_EQ(clock.Now() - start, ERASE_WAIT_LIMIT);
    EXPECT_EQ(backend.readTimeouts.size(), 50u);
}

TEST_F(CommandsOverCHidTest, EraseWithoutWriteHandleDoesNotRead) {
    CHid closed(backend);
    EXPECT_FALSE(EraseFlashUnit({closed, clock}, 0, 0x1000));
    EXPECT_TRUE(backend.readTimeouts.empty());
}

TEST_F(CommandsOverCHidTest, ShortFormCarriesAnEarlierPayloadInItsTail) {
    backend.reads = {Ack(CMD_FLASH_CRC), Ack(CMD_SAVE_HEAD)};
    uint16_t crc = 0;
    // Puts an offset and a length into the connection's output report; the save head that follows
    // has no payload and so leaves them there.
    ASSERT_TRUE(ReadFlashChecksum(link, 0x00012000, 4096, 0, crc));
    ASSERT_TRUE(SaveHead(link));
    ASSERT_EQ(backend.writes.size(), 2u);
    const Bytes& saveHead = backend.writes[1];
    ASSERT_EQ(saveHead.size(), 65u);
    const CommandPacket packet = SentPacket(saveHead);
    EXPECT_EQ(packet.cmd, CMD_SAVE_HEAD);
    EXPECT_EQ(packet.length, 0u);
    // Its payload area still holds the checksum request's offset and length.
    EXPECT_EQ(ChecksumRequest::Decode(packet.payload.data()),
              (ChecksumRequest{.regionOffset = 0x00012000, .regionLength = 4096}));
}

TEST_F(CommandsOverCHidTest, GamepadTypeGoesOutInFullForm) {
    backend.reads = {Ack(CMD_GAMEPAD_TYPE, U16Answer{0x2017}.Encode())};
    uint8_t type[U16Answer::SIZE] = {};
    ASSERT_TRUE(QueryGamepadType(link, type, U16Answer::SIZE));
    EXPECT_EQ(U16Answer::Decode(type).value, 0x2017);
    ASSERT_EQ(backend.writes.size(), 1u);
    EXPECT_EQ(backend.writes[0].size(), 65u);
    EXPECT_EQ(backend.writes[0][0], 0);  // the report ID
    const CommandPacket packet = SentPacket(backend.writes[0]);
    EXPECT_EQ(packet.marker, PACKET_MARKER);
    EXPECT_EQ(packet.cmd, CMD_GAMEPAD_TYPE);
}

// One controller on its own connection: its backend, clock and CHid.
struct Connection {
    VirtualClock clock;
    FakeHidBackend backend{clock};
    CHid hid{backend};
    Link link{hid, clock};

    explicit Connection(const std::string& path) {
        backend.interfaces = {{path, VENDOR_ID_CONTROLLER, PRODUCT_ID_CONTROLLER, {}, false}};
        // EXPECT and not ASSERT, because the latter returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(hid.OpenController(), 1);
        EXPECT_EQ(hid.OpenReportHandles(), 1);
    }
};

Bytes ChecksumAnswer(uint16_t crc) {
    return Ack(CMD_FLASH_CRC, U16Answer{crc}.Encode());
}

// Each connection has its own output report: one controller's short-form tail never carries
// another's payload.
TEST_F(CommandsOverCHidTest, ShortFormTailBelongsToItsConnection) {
    Connection other("/dev/hidraw1");
    backend.reads = {ChecksumAnswer(1)};
    other.backend.reads = {Ack(CMD_SAVE_HEAD)};
    uint16_t crc = 0;
    ASSERT_TRUE(ReadFlashChecksum(link, 0x00012000, 4096, 0, crc));
    ASSERT_TRUE(SaveHead(other.link));
    ASSERT_EQ(other.backend.writes.size(), 1u);
    const CommandPacket packet = SentPacket(other.backend.writes[0]);
    EXPECT_EQ(packet.cmd, CMD_SAVE_HEAD);
    // The checksum request went out on the fixture's connection, so this one's payload area is
    // still all zeros.
    EXPECT_EQ(packet.payload, (std::array<uint8_t, MAX_PAYLOAD>{}));
}

// Two controllers driven from two threads at once: each exchange reads its own answer into its
// own connection's buffer and sends its own tail (the sanitizer build checks for races).
TEST_F(CommandsOverCHidTest, TwoConnectionsOnTwoThreads) {
    constexpr uint16_t kRounds = 300;
    auto drive = [](Connection& c, uint16_t seed, bool& ok) {
        for (uint16_t i = 0; i < kRounds; ++i) {
            // All answers are queued before the exchanges begin. Seeds 0x1000 and 0x2000 give
            // checksums 0x1000 to 0x112B and 0x2000 to 0x212B, ranges that do not meet, so an
            // answer read by the wrong connection is noticed.
            c.backend.reads.push_back(ChecksumAnswer(static_cast<uint16_t>(seed + i)));
            c.backend.reads.push_back(Ack(CMD_SAVE_HEAD));
        }
        ok = true;
        for (uint16_t i = 0; i < kRounds && ok; ++i) {
            // The seed fills the upper half: the first thread starts at 0x10000000, the second at
            // 0x20000000, each moving on by 4096 per round.
            const uint32_t offset = (uint32_t{seed} << 16) + uint32_t{i} * 4096;
            uint16_t crc = 0;
            ok = ReadFlashChecksum(c.link, offset, 4096, 0, crc) &&
                 crc == static_cast<uint16_t>(seed + i) && SaveHead(c.link);
            // The save head's tail still holds this connection's checksum request.
            ok = ok && ChecksumRequest::Decode(SentPacket(c.backend.writes.back()).payload.data())
                               .regionOffset == offset;
        }
    };
    Connection a("/dev/hidraw1");
    Connection b("/dev/hidraw2");
    bool okA = false;
    bool okB = false;
    // Each thread uses only its own Connection and flag, and the flags are read after both joins.
    std::thread ta([&] { drive(a, 0x1000, okA); });
    std::thread tb([&] { drive(b, 0x2000, okB); });
    ta.join();
    tb.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ(a.backend.writes.size(), 2u * kRounds);
    EXPECT_EQ(b.backend.writes.size(), 2u * kRounds);
}

}  // namespace
}  // namespace tevoro
