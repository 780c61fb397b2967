// Packets, answers and command payloads: each codec lays out the protocol's bytes and reads them
// back.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "wire/CommandPayloads.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

// One row of the round-trip test. withPayload and len are independent, because a request may state
// a length and give no bytes. withCrc must match the form Decode picks for cmd, since the test
// calls Decode without naming a form.
struct CodecCase {
    const char* name;
    uint16_t cmd;
    uint32_t len;  // payload bytes offered to Make (more than 46 are cut)
    bool withPayload;
    bool withCrc;
};

class PacketCodecTest : public ::testing::TestWithParam<CodecCase> {};

// Sends a request through Make, Encode and Decode and compares field by field. length, crc and
// payload are compared with the sent packet and not with the row, since Make may have cut the
// payload: the row offering 200 bytes ends up with 46.
TEST_P(PacketCodecTest, DecodeUndoesEncode) {
    const CodecCase& c = GetParam();
    // 64 bytes are enough for the row that offers 200, because Make cuts the length to 46 before
    // it copies. The values start at 0xA0, so a payload byte can't be confused with the zero fill.
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const CommandPacket sent =
        CommandPacket::Make({.cmd = c.cmd,
                             .cmd_params = 0x0102,
                             .withCrc = c.withCrc,
                             .size = 0x00ABCDEF,
                             .offset = 0x12345678,
                             .payload = c.withPayload ? data.data() : nullptr,
                             .len = c.len});
    const auto bytes = sent.Encode();

    // The command decides the form when the caller does not.
    const CommandPacket got = CommandPacket::Decode(bytes.data(), bytes.size());
    EXPECT_EQ(got.marker, PACKET_MARKER);
    EXPECT_EQ(got.cmd, c.cmd);
    EXPECT_EQ(got.cmd_params, 0x0102);
    EXPECT_EQ(got.hasCrc, c.withCrc);
    EXPECT_EQ(got.length, sent.length);
    EXPECT_EQ(got.crc, sent.crc);
    // size and offset have a different value in each nonzero byte, so swapped fields or a wrong
    // byte order would show.
    EXPECT_EQ(got.size, 0x00ABCDEFu);
    EXPECT_EQ(got.offset, 0x12345678u);
    EXPECT_EQ(got.payload, sent.payload);
    // Encoding the decoded packet again must give the same 64 bytes. A nonzero byte that Decode
    // dropped would show here even if no field comparison above covers it.
    EXPECT_EQ(got.Encode(), bytes);
    // The CRC covers the copied payload bytes only, not the header or the zero fill. For
    // EraseNoPayload nothing is copied, so the CRC is its start value, 0xFFFF.
    if (c.withCrc) {
        EXPECT_EQ(got.crc, Crc16(got.payload.data(), static_cast<int32_t>(got.copied)));
    }
}

// gtest appends the row's name to the test name, so names must be unique and hold only letters,
// digits and underscores. The first three rows use the form with a 16-bit length and a CRC, the
// last three the form with a 32-bit length.
INSTANTIATE_TEST_SUITE_P(
    Forms, PacketCodecTest,
    ::testing::Values(CodecCase{"FirmwareChunk", CMD_FIRMWARE_DATA, 46, true, true},
                      CodecCase{"ChunkCutTo46", CMD_FIRMWARE_DATA, 200, true, true},
                      CodecCase{"EraseNoPayload", CMD_ERASE, 0, false, true},
                      CodecCase{"ChecksumRequest", CMD_FLASH_CRC, 12, true, false},
                      CodecCase{"LengthWithoutPayload", CMD_DEVICE_INFO, 16, false, false},
                      CodecCase{"TypeQuery", CMD_GAMEPAD_TYPE, 0, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The two forms differ in bytes 5 to 8, here 10 00 02 00. With a CRC they are two u16 fields,
// length 0x0010 and CRC 0x0002; without one they are a single little-endian u32, 0x00020010. The
// third argument overrides the choice by command: 0xC3 would otherwise be read without a CRC.
TEST(PacketCodec, FormChosenByCallerReadsBytesFiveToEight) {
    std::array<uint8_t, PACKET_SIZE> bytes{5, 0xC3, 0, 0, 0, 0x10, 0, 0x02, 0};
    const CommandPacket asCrc = CommandPacket::Decode(bytes.data(), bytes.size(), true);
    EXPECT_TRUE(asCrc.hasCrc);
    EXPECT_EQ(asCrc.length, 0x10u);
    EXPECT_EQ(asCrc.crc, 2u);
    const CommandPacket asLong = CommandPacket::Decode(bytes.data(), bytes.size(), false);
    EXPECT_FALSE(asLong.hasCrc);
    EXPECT_EQ(asLong.length, 0x00020010u);
    // The stated length, 0x20010, is kept as it came, but copied stops at what a packet can hold.
    EXPECT_EQ(asLong.copied, MAX_PAYLOAD);
}

// Decode must not read past the size it is given. Fields or payload bytes beyond it count as zero.
TEST(PacketCodec, ShortInputReadsAsZerosAndCountsOnlyCarriedPayload) {
    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto bytes = CommandPacket::Make({.cmd = CMD_FIRMWARE_DATA,
                                            .withCrc = true,
                                            .size = 10,
                                            .offset = 4,
                                            .payload = payload,
                                            .len = 10})
                           .Encode();
    // Only the header and four payload bytes arrive.
    const CommandPacket got = CommandPacket::Decode(bytes.data(), PAYLOAD_OFFSET + 4);
    EXPECT_EQ(got.cmd, CMD_FIRMWARE_DATA);
    // length is what the header states, copied what arrived: 10 against 4. Code that uses the
    // payload must go by copied, since payload[4] was sent as 5 but reads as 0 here.
    EXPECT_EQ(got.length, 10u);
    EXPECT_EQ(got.copied, 4u);
    EXPECT_EQ(got.payload[3], 4);
    EXPECT_EQ(got.payload[4], 0);

    // With no input the marker and the command read as 0, and command 0 selects the form without a
    // CRC.
    const CommandPacket nothing = CommandPacket::Decode(bytes.data(), 0);
    EXPECT_EQ(nothing.marker, 0);
    EXPECT_EQ(nothing.cmd, 0);
    EXPECT_FALSE(nothing.hasCrc);
    EXPECT_EQ(nothing.copied, 0u);
}

// An answer's head and payload as the controller lays them out, and back.
TEST(AnswerCodec, EncodeLaysOutTheHeadAndDecodeReadsItBack) {
    // The first row spells out its payload at bytes 18 and 19, which pins the payload offset by
    // literal bytes. The 16-bit row shows the byte order: cmd 0x0201 becomes 01 02 and cmd_params
    // 0x01C1 becomes C1 01.
    struct Case {
        const char* name;
        AnswerHeader head;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> first;  // the answer's first bytes; the rest is payload or zero
    } cases[] = {
        {"acknowledgement with a payload",
         AnswerHeader::Acknowledging(CMD_GAMEPAD_TYPE),
         {0x15, 0x20},
         {0, 5, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0x20}},
        {"refusal: cmd set", {.cmd = 1, .cmd_params = CMD_ERASE}, {}, {0, 5, 1, 0, 4, 0}},
        {"16-bit fields whole", {.cmd = 0x0201, .cmd_params = 0x01C1}, {}, {0, 5, 1, 2, 0xC1, 1}},
        {"no marker", {.lead = 1, .marker = 6, .cmd_params = 0xC1}, {}, {1, 6, 0, 0, 0xC1, 0}},
        {"payload cut to 46",
         AnswerHeader::Acknowledging(CMD_DEVICE_INFO),
         std::vector<uint8_t>(50, 0x77),
         {0, 5, 0, 0, 0xC1, 0}},
    };
    for (const Case& c : cases) {
        // For rows without a payload data() may be null, so EncodeAnswer has to accept a null
        // pointer with size 0.
        const auto bytes = EncodeAnswer(c.head, c.payload.data(), c.payload.size());
        std::array<uint8_t, PACKET_SIZE> expected{};
        std::copy(c.first.begin(), c.first.end(), expected.begin());
        // An answer has room for 46 payload bytes after its first 18, which fills the 64 exactly.
        // The 50-byte row therefore loses its last four.
        const size_t carried = std::min<size_t>(c.payload.size(), ANSWER_PAYLOAD_SIZE);
        std::copy_n(c.payload.begin(), carried, expected.begin() + 18);
        EXPECT_EQ(bytes, expected) << c.name;
        // Decoding doesn't judge the head: a refusal or a wrong marker comes back as it was sent.
        // Judging is left to Acknowledges and CarriesMarker.
        EXPECT_EQ(DecodeAnswer(bytes.data()), c.head) << c.name;
        EXPECT_TRUE(
            std::equal(c.payload.begin(), c.payload.begin() + carried, AnswerPayload(bytes.data())))
            << c.name;
    }
}

// The refused heads each break one condition: another command in cmd_params, a nonzero cmd, a
// nonzero lead byte, a marker other than 5.
TEST(AnswerCodec, AcknowledgementNeedsTheMarkerAZeroCmdAndTheCommand) {
    EXPECT_TRUE(AnswerHeader::Acknowledging(CMD_SAVE_HEAD).Acknowledges(CMD_SAVE_HEAD));
    EXPECT_FALSE(AnswerHeader::Acknowledging(CMD_FLASH_CRC).Acknowledges(CMD_SAVE_HEAD));
    EXPECT_FALSE((AnswerHeader{.cmd = 1, .cmd_params = CMD_ERASE}).Acknowledges(CMD_ERASE));
    EXPECT_FALSE((AnswerHeader{.lead = 1, .cmd_params = CMD_ERASE}).Acknowledges(CMD_ERASE));
    EXPECT_FALSE((AnswerHeader{.marker = 4, .cmd_params = CMD_ERASE}).Acknowledges(CMD_ERASE));
    // A refusal still carries the marker, so a caller can tell it from bytes that are no answer at
    // all.
    EXPECT_TRUE((AnswerHeader{.cmd = 1, .cmd_params = CMD_ERASE}).CarriesMarker());
}

// Each payload codec: its fields encode to the bytes the protocol gives them, and decode back.
struct PayloadCase {
    const char* name;
    std::vector<uint8_t> encoded;
    std::vector<uint8_t> expected;
    // Hides the codec's type, so rows of different codecs fit in one array. It gets no length, so
    // the buffer must hold the codec's whole encoding.
    std::function<bool(const uint8_t*)> decodesToTheFields;
};

// Encodes at once and keeps a copy of the fields inside the lambda. The copy is needed because the
// arguments are temporaries that are gone by the time the row is checked.
template <typename Codec>
PayloadCase Payload(const char* name, const Codec& fields, std::vector<uint8_t> expected) {
    const auto bytes = fields.Encode();
    return {name, {bytes.begin(), bytes.end()}, std::move(expected), [fields](const uint8_t* b) {
                return Codec::Decode(b) == fields;
            }};
}

// Multi-byte fields are little-endian: eraseUnitSize 0x10800 becomes 00 08 01 00. The reserved
// words must survive the round trip too, as equality of the fields includes them.
TEST(PayloadCodec, EncodeThenDecodeGivesTheFields) {
    const PayloadCase cases[] = {
        Payload("device info",
                DeviceInfo{.imageOffset = 0x100,
                           .reserved4 = 0x11223344,
                           .reserved8 = 0x55667788,
                           .eraseUnitSize = 0x10800},
                {0x00, 0x01, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x00, 0x08, 0x01,
                 0}),
        Payload("device info, all ones", DeviceInfo{0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
                {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
        Payload("checksum request",
                ChecksumRequest{.regionOffset = 0x00012000, .regionLength = 4096},
                {0x00, 0x20, 0x01, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0}),
        Payload("checksum request with its last word set",
                ChecksumRequest{.regionOffset = 1, .regionLength = 2, .reserved8 = 0x0A0B0C0D},
                {1, 0, 0, 0, 2, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}),
        Payload("u16 answer", U16Answer{0x2015}, {0x15, 0x20}),
    };
    for (const PayloadCase& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
        // Decodes the expected bytes and not the encoded ones, so an Encode and Decode that share
        // the same mistake can't cancel each other out.
        EXPECT_TRUE(c.decodesToTheFields(c.expected.data())) << c.name;
    }
}

}  // namespace
}  // namespace tevoro
