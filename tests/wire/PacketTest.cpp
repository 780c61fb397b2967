/*
 * Checks the CRC, the bytes a command hands to the channel, and the rules for accepting an answer.
 * The CRC is tested against fixed values and a bit-by-bit loop, because the packet tests use Crc16
 * to work out expected bytes. SendCommand only writes, while TransactCommand writes, reads one
 * answer and copies its payload out if it is an acknowledgement. Answers must be queued before the
 * call, since the fake channel takes a read's result from its queue at once. Tests that need a
 * channel build a fresh one with its own clock, so no writes or answers carry over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

#include "FakeChannel.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using test::Ack;
using test::Answer;
using test::Bytes;
using test::FakeChannel;

// The CRC starts at 0xFFFF, so no data gives 0xFFFF and a single zero byte still changes it, to
// 0x40BF. The row with a null pointer requires that nothing is read when the count is 0. The count
// is signed, and -1 must not turn into a huge unsigned length.
TEST(Crc16Test, KnownVectors) {
    const std::string check = "123456789";
    Bytes ramp(46);
    std::iota(ramp.begin(), ramp.end(), uint8_t{0});
    const uint8_t zero = 0;
    struct Case {
        const uint8_t* data;
        int32_t count;
        uint16_t crc;
    } cases[] = {
        {reinterpret_cast<const uint8_t*>(check.data()), 9, 0x4B37},
        {nullptr, 0, 0xFFFF},
        {&zero, -1, 0xFFFF},  // a negative count is no data
        {&zero, 1, 0x40BF},
        {ramp.data(), 46, 0x7CED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc16(c.data, c.count), c.crc) << "count " << c.count;
    }
}

// The byte-at-a-time CRC gives what the bit-by-bit definition gives, for every byte value and for a
// whole 4 KiB check block.
TEST(Crc16Test, MatchesTheBitwiseDefinition) {
    // Works from the lowest bit up: a set bit shifts out and XORs in 0xA001, a clear bit only
    // shifts. From 0x0002 one step gives 0x0001, the next 0xA001.
    const auto bitwise = [](const Bytes& data) {
        uint16_t crc = 0xFFFF;
        for (const uint8_t byte : data) {
            crc = static_cast<uint16_t>(crc ^ byte);
            for (int bit = 0; bit < 8; ++bit) {
                crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
            }
        }
        return crc;
    };
    for (int b = 0; b < 256; ++b) {
        // The CRC's low byte starts as 0xFF, so XORing it with b gives each of the 256 values
        // once, as a table index would need. The second byte then runs from a state other than the
        // start value.
        const Bytes one{static_cast<uint8_t>(b), static_cast<uint8_t>(255 - b)};
        EXPECT_EQ(Crc16(one.data(), 2), bitwise(one)) << "byte " << b;
    }
    Bytes block(4096);
    // A fixed seed keeps the block the same in every run. The unsigned arithmetic wraps by
    // definition, and the byte comes from bits 16 to 23 because the low bits of such a generator
    // repeat quickly.
    uint32_t seed = 0x2468ACE1;
    for (uint8_t& byte : block) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    EXPECT_EQ(Crc16(block.data(), 4096), bitwise(block));
}

// Builds a 64-byte packet image from a header and payload, the rest zero.
Bytes PacketBytes(std::initializer_list<uint8_t> header, const Bytes& payload = {}) {
    Bytes b(PACKET_SIZE, 0);
    // Neither copy checks a length, so the header and the payload must fit in the 64 bytes from
    // where they start.
    std::copy(header.begin(), header.end(), b.begin());
    std::copy(payload.begin(), payload.end(), b.begin() + PAYLOAD_OFFSET);
    return b;
}

// The header takes 17 bytes: marker, u16 cmd, u16 cmd_params, four bytes of length and CRC, u32
// size, u32 offset. The short form hands over these plus the payload actually given, 17 + 12 = 29,
// while the full form always hands over 64. A length stated without a payload goes into the header
// but adds no bytes to a short report.
TEST(SendCommandTest, BuildsPacketAndPicksForm) {
    Bytes big(100);
    std::iota(big.begin(), big.end(), uint8_t{1});
    const Bytes cut(big.begin(), big.begin() + 46);
    // Taken over the 46 bytes that are sent; a CRC over all 100 offered would not match the
    // packet.
    const uint16_t cutCrc = Crc16(cut.data(), 46);
    const Bytes twelve(big.begin(), big.begin() + 12);

    struct Case {
        const char* name;
        CommandRequest request;
        ReportForm form;
        Bytes expected;  // what the channel is handed
    } cases[] = {
        {"no payload, len 0, with CRC, short: only 17 bytes handed over",
         {.cmd = CMD_ERASE, .withCrc = true, .size = 0x800, .offset = 0x1000},
         ReportForm::Short,
         Bytes{5, 4, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 8, 0, 0, 0, 0x10, 0, 0}},
        {"len 100 cut to 46, CRC over the 46 copied, full",
         {.cmd = CMD_FIRMWARE_DATA,
          .withCrc = true,
          .size = 0x9ABC,
          .offset = 0x12345678,
          .payload = big.data(),
          .len = 100},
         ReportForm::Full,
         PacketBytes({5, 3, 0, 0, 0, 46, 0, static_cast<uint8_t>(cutCrc),
                      static_cast<uint8_t>(cutCrc >> 8), 0xBC, 0x9A, 0, 0, 0x78, 0x56, 0x34, 0x12},
                     cut)},
        {"len 2 without payload: length says 2, payload area zero",
         {.cmd = CMD_GAMEPAD_TYPE, .size = 2, .len = 2},
         ReportForm::Full,
         PacketBytes({5, 8, 0, 0, 0, 2, 0, 0, 0, 2})},
        {"12-byte payload, no CRC, short: 29 bytes",
         {.cmd = CMD_FLASH_CRC, .size = 12, .payload = twelve.data(), .len = 12},
         ReportForm::Short,
         [&] {
             Bytes b = PacketBytes({5, 0xC3, 0, 0, 0, 12, 0, 0, 0, 12}, twelve);
             b.resize(29);
             return b;
         }()},
        {"len above 46 without payload still says 46",
         {.cmd = CMD_DEVICE_INFO, .len = 300},
         ReportForm::Short,
         Bytes{5, 0xC1, 0, 0, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        FakeChannel channel(clock);
        EXPECT_TRUE(SendCommand(channel, c.request, c.form)) << c.name;
        const auto writes = channel.Writes();
        // An assertion and not an expectation, because the lines below index writes[0].
        ASSERT_EQ(writes.size(), 1u) << c.name;
        EXPECT_EQ(writes[0].full, c.form == ReportForm::Full) << c.name;
        // The fake stores 0 for short writes itself, so this tells something about SendCommand
        // only in the full rows.
        EXPECT_EQ(writes[0].reportId, 0) << c.name;
        EXPECT_EQ(writes[0].data, c.expected) << c.name;
    }
}

// The fake records the write and returns 0, which SendCommand must report as false in both forms.
TEST(SendCommandTest, ReportsTheWriteResult) {
    VirtualClock clock;
    FakeChannel channel(clock);
    channel.SetWriteResult(0);
    const CommandRequest erase{.cmd = CMD_ERASE, .withCrc = true};
    EXPECT_FALSE(SendCommand(channel, erase, ReportForm::Short));
    EXPECT_FALSE(SendCommand(channel, erase, ReportForm::Full));
}

// Each row after the first spoils one thing. The rows with a failed read carry perfectly good
// answer bytes, so the read result has to count by itself. In the 0x01C1 row the low byte equals
// the command, so comparing only that byte would wrongly accept it.
TEST(IsAcknowledgedTest, EveryConditionCounts) {
    struct Case {
        const char* name;
        ReadResult read;
        Bytes answer;
        uint16_t cmd;
        bool acked;
    } cases[] = {
        {"acknowledgement", ReadResult::Report, Ack(0xC1), 0xC1, true},
        {"read timed out", ReadResult::TimedOut, Ack(0xC1), 0xC1, false},
        {"read failed", ReadResult::Failed, Ack(0xC1), 0xC1, false},
        {"no read handle", ReadResult::NotOpen, Ack(0xC1), 0xC1, false},
        {"byte 0 not zero", ReadResult::Report, Answer(0, 0xC1, {}, 1), 0xC1, false},
        {"marker not 5", ReadResult::Report, Answer(0, 0xC1, {}, 0, 6), 0xC1, false},
        {"cmd field not zero", ReadResult::Report, Answer(0xC1, 0xC1), 0xC1, false},
        {"high byte of cmd_params set (0x01C1)", ReadResult::Report, Answer(0, 0x01C1), 0xC1,
         false},
        {"answer to another command", ReadResult::Report, Ack(0xC3), 0xC2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAcknowledged(c.read, c.answer.data(), c.cmd), c.acked) << c.name;
    }
}

TEST(TransactCommandTest, CopiesAtMost46AnswerBytes) {
    VirtualClock clock;
    FakeChannel channel(clock);
    Bytes payload(ANSWER_PAYLOAD_SIZE);
    std::iota(payload.begin(), payload.end(), uint8_t{100});
    const auto answer =
        EncodeAnswer(AnswerHeader::Acknowledging(0xC1), payload.data(), payload.size());
    channel.Queue(Bytes(answer.begin(), answer.end()));
    uint8_t out[64];
    // The payload runs from 100 to 145, so 0xEE (238) can't come from it. Bytes 46 and 63 keeping
    // 0xEE shows that outLen 64 was cut to the 46 bytes an answer carries.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(TransactCommand({channel, clock}, {.cmd = 0xC1, .out = out, .outLen = 64}));
    EXPECT_TRUE(std::equal(out, out + 46, payload.begin()));
    EXPECT_EQ(out[46], 0xEE);
    EXPECT_EQ(out[63], 0xEE);
}

// A time-out, a failed read and an answer to another command all end the call after one write and
// one read, with no retry. The wrong answer carries 1, 2, so copying before checking would
// overwrite the 0xAA, 0xBB in out.
TEST(TransactCommandTest, FailureLeavesOutUnchangedAndReadsOnce) {
    const FakeChannel::Read answers[] = {FakeChannel::Read{ReadResult::TimedOut},
                                         FakeChannel::Read{ReadResult::Failed},
                                         FakeChannel::Read{Ack(0xC3, {1, 2})}};
    for (const auto& a : answers) {
        VirtualClock clock;
        FakeChannel channel(clock);
        channel.Queue(a);
        channel.Queue(Ack(0xC1, {1, 2}));  // a second read would find this
        uint8_t out[2] = {0xAA, 0xBB};
        EXPECT_FALSE(TransactCommand({channel, clock}, {.cmd = 0xC1, .out = out, .outLen = 2}));
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(out[1], 0xBB);
        EXPECT_EQ(channel.ReadCount(), 1);
        EXPECT_EQ(channel.Writes().size(), 1u);
    }
}

// Success depends on the answer alone here, unlike SendCommand, which returns false for the same
// write result.
TEST(TransactCommandTest, GoesOnAfterAFailedWrite) {
    VirtualClock clock;
    FakeChannel channel(clock);
    channel.SetWriteResult(0);
    channel.Queue(Ack(0xC2));  // a controller may still answer; the write result is not looked at
    EXPECT_TRUE(TransactCommand({channel, clock}, {.cmd = 0xC2}));
}

}  // namespace
}  // namespace tevoro
