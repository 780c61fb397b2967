// Packets and answers decoded from their bytes: Decode undoes Encode for every form of packet.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "wire/Packet.h"

namespace tevoro {
namespace {

struct CodecCase {
    const char* name;
    uint16_t cmd;
    uint32_t len;  // payload bytes offered to Make (more than 46 are cut)
    bool withPayload;
    bool withCrc;
};

class PacketCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(PacketCodecTest, DecodeUndoesEncode) {
    const CodecCase& c = GetParam();
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const CommandPacket sent =
        CommandPacket::Make(c.withPayload ? data.data() : nullptr, c.len, 0x12345678, 0x00ABCDEF,
                            c.cmd, 0x0102, c.withCrc);
    const auto bytes = sent.Encode();

    // The command decides the form when the caller does not.
    const CommandPacket got = CommandPacket::Decode(bytes.data(), bytes.size());
    EXPECT_EQ(got.marker, PACKET_MARKER);
    EXPECT_EQ(got.cmd, c.cmd);
    EXPECT_EQ(got.cmd_params, 0x0102);
    EXPECT_EQ(got.hasCrc, c.withCrc);
    EXPECT_EQ(got.length, sent.length);
    EXPECT_EQ(got.crc, sent.crc);
    EXPECT_EQ(got.size, 0x00ABCDEFu);
    EXPECT_EQ(got.offset, 0x12345678u);
    EXPECT_EQ(got.payload, sent.payload);
    EXPECT_EQ(got.Encode(), bytes);
    if (c.withCrc) {
        EXPECT_EQ(got.crc, Crc16(got.payload.data(), static_cast<int32_t>(got.copied)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PacketCodecTest,
    ::testing::Values(CodecCase{"FirmwareChunk", CMD_FIRMWARE_DATA, 46, true, true},
                      CodecCase{"ChunkCutTo46", CMD_FIRMWARE_DATA, 200, true, true},
                      CodecCase{"EraseNoPayload", CMD_ERASE, 0, false, true},
                      CodecCase{"ChecksumRequest", CMD_FLASH_CRC, 12, true, false},
                      CodecCase{"LengthWithoutPayload", CMD_DEVICE_INFO, 16, false, false},
                      CodecCase{"TypeQuery", CMD_GAMEPAD_TYPE, 0, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PacketCodec, FormChosenByCallerReadsBytesFiveToEight) {
    std::array<uint8_t, PACKET_SIZE> bytes{};
    bytes[0] = PACKET_MARKER;
    StoreU16(&bytes[1], CMD_FLASH_CRC);
    StoreU32(&bytes[5], 0x00020010);
    const CommandPacket asCrc = CommandPacket::Decode(bytes.data(), bytes.size(), true);
    EXPECT_TRUE(asCrc.hasCrc);
    EXPECT_EQ(asCrc.length, 0x10u);
    EXPECT_EQ(asCrc.crc, 2u);
    const CommandPacket asLong = CommandPacket::Decode(bytes.data(), bytes.size(), false);
    EXPECT_FALSE(asLong.hasCrc);
    EXPECT_EQ(asLong.length, 0x00020010u);
    EXPECT_EQ(asLong.copied, MAX_PAYLOAD);
}

TEST(PacketCodec, ShortInputReadsAsZerosAndCountsOnlyCarriedPayload) {
    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto bytes = CommandPacket::Make(payload, 10, 4, 10, CMD_FIRMWARE_DATA, 0, true).Encode();
    // Only the header and four payload bytes arrive.
    const CommandPacket got = CommandPacket::Decode(bytes.data(), PAYLOAD_OFFSET + 4);
    EXPECT_EQ(got.cmd, CMD_FIRMWARE_DATA);
    EXPECT_EQ(got.length, 10u);
    EXPECT_EQ(got.copied, 4u);
    EXPECT_EQ(got.payload[3], 4);
    EXPECT_EQ(got.payload[4], 0);

    const CommandPacket nothing = CommandPacket::Decode(bytes.data(), 0);
    EXPECT_EQ(nothing.marker, 0);
    EXPECT_EQ(nothing.cmd, 0);
    EXPECT_FALSE(nothing.hasCrc);
    EXPECT_EQ(nothing.copied, 0u);
}

TEST(PacketCodec, AnswerRoundTripAndAcknowledgement) {
    const uint8_t payload[50] = {0x15, 0x20};
    const auto ack = EncodeAnswer(0, CMD_GAMEPAD_TYPE, payload, sizeof payload);
    const AnswerHeader h = DecodeAnswer(ack.data());
    EXPECT_EQ(h.lead, 0);
    EXPECT_EQ(h.marker, PACKET_MARKER);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.cmd, CMD_GAMEPAD_TYPE);
    EXPECT_EQ(LoadU16(&ack[ANSWER_PAYLOAD_OFFSET]), 0x2015);
    EXPECT_TRUE(IsAcknowledged(WAIT_OBJECT_0, ack.data(), CMD_GAMEPAD_TYPE));

    const auto refusal = EncodeAnswer(1, CMD_ERASE);
    EXPECT_EQ(DecodeAnswer(refusal.data()).status, 1);
    EXPECT_FALSE(IsAcknowledged(WAIT_OBJECT_0, refusal.data(), CMD_ERASE));
}

}  // namespace
}  // namespace tevoro
