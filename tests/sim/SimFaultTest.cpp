// Each fault kind as the command it targets sees it.

#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace tevoro::sim::testing {
namespace {

// Aims a fault at a command by its number, whatever part of the flash it concerns. Occurrence
// counts from 1, so the default strikes the first such command and spares the later ones.
Fault OnCommand(FaultKind kind, uint16_t cmd, uint32_t occurrence = 1) {
    Fault f;
    f.kind = kind;
    f.target = FaultTarget::Command;
    f.command = cmd;
    f.occurrence = occurrence;
    return f;
}

// Aims a fault at a place in the transfer instead. The index counts from 0 in units of the target:
// chunk 3 starts at 3 * 46, erase unit or check block 3 at 3 * 4096.
Fault OnIndex(FaultKind kind, FaultTarget target, uint32_t index) {
    Fault f;
    f.kind = kind;
    f.target = target;
    f.index = index;
    return f;
}

class SimFaultTest : public SimTest {
protected:
    void StartWith(const Fault& f) {
        Scenario s = DefaultScenario();
        s.faults.push_back(f);
        Start(s);
    }
    // Sends one full chunk of a transfer of ten, so index has to stay within 0 to 9: the last one
    // covers bytes 414 to 459 of 460. The chunk is filled with its own index.
    std::optional<AnswerBytes> Chunk(uint32_t index) {
        uint8_t data[46];
        std::fill_n(data, 46, static_cast<uint8_t>(index));
        return Transact(Packet({.cmd = CMD_FIRMWARE_DATA,
                                .withCrc = true,
                                .size = 46 * 10,
                                .offset = index * 46,
                                .payload = data,
                                .len = 46}),
                        true);
    }
};

// The first query runs into the time-out, which shows as 0 and not as the -1 of a lost device. The
// fault is then used up, so simply asking again works.
TEST_F(SimFaultTest, SilentCommandGetsNoAnswerButTheNextOneDoes) {
    StartWith(OnCommand(FaultKind::Silent, CMD_DEVICE_INFO));
    EXPECT_FALSE(Transact(Packet({.cmd = CMD_DEVICE_INFO})).has_value());
    EXPECT_EQ(lastRead, 0);
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_DEVICE_INFO})), CMD_DEVICE_INFO));
}

// The delay is given as a number of timed-out reads. With two of them the third read gets the
// answer, so a caller that keeps reading succeeds without sending the request again.
TEST_F(SimFaultTest, LateAnswerShowsAfterTheGivenTimedOutReads) {
    Fault f = OnIndex(FaultKind::Late, FaultTarget::CheckBlock, 3);
    f.reads = 2;
    StartWith(f);
    EXPECT_TRUE(Acks(Transact(ChecksumPacket(2 * 4096, 4096)), CMD_FLASH_CRC));
    ASSERT_GT(SendShort(ChecksumPacket(3 * 4096, 4096)), 0);
    EXPECT_FALSE(Read().has_value());
    EXPECT_FALSE(Read().has_value());
    EXPECT_TRUE(Acks(Read(), CMD_FLASH_CRC));
}

TEST_F(SimFaultTest, ForeignAnswerComesBeforeTheChunksOwn) {
    Fault f = OnIndex(FaultKind::Foreign, FaultTarget::Chunk, 1);
    f.answer = CMD_ERASE;
    StartWith(f);
    EXPECT_TRUE(Acks(Chunk(0), CMD_FIRMWARE_DATA));
    // Transact returns just the first answer, here the foreign one. The chunk's own answer is
    // still waiting and takes a further Read.
    auto first = Chunk(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(Acks(first, CMD_ERASE));  // what the log shows as cmd0---cmd_params:4
    EXPECT_TRUE(Acks(Read(), CMD_FIRMWARE_DATA));
}

// With thenOwn off, the foreign answer takes the place of the real one. Reading on does not help,
// as the second read times out.
TEST_F(SimFaultTest, ForeignAnswerAloneFailsASingleReadCommand) {
    Fault f = OnCommand(FaultKind::Foreign, CMD_SAVE_HEAD);
    f.answer = CMD_FLASH_CRC;
    f.thenOwn = false;
    StartWith(f);
    EXPECT_FALSE(Acks(Transact(Packet({.cmd = CMD_SAVE_HEAD})), CMD_SAVE_HEAD));
    EXPECT_FALSE(Read().has_value());
}

TEST_F(SimFaultTest, RefusedEraseCarriesTheMarkerAndLeavesTheUnit) {
    StartWith(OnIndex(FaultKind::Refusal, FaultTarget::EraseUnit, 2));
    // The byte has to be something other than 0xFF before the erase. Programming 0 into it makes
    // an erase that was refused but still carried out visible at the end.
    const uint8_t data[1] = {0};
    Transact(Packet({.cmd = CMD_FIRMWARE_DATA,
                     .withCrc = true,
                     .size = 3 * 4096,
                     .offset = 2 * 4096,
                     .payload = data,
                     .len = 1}),
             true);
    auto a =
        Transact(Packet({.cmd = CMD_ERASE, .withCrc = true, .size = 4096, .offset = 2 * 4096}));
    ASSERT_TRUE(a.has_value());
    const AnswerHeader h = DecodeAnswer(a->data());
    EXPECT_TRUE(h.CarriesMarker());
    EXPECT_EQ(h.cmd_params, CMD_ERASE);
    EXPECT_NE(h.cmd, 0);
    EXPECT_FALSE(Acks(a, CMD_ERASE));
    EXPECT_EQ(sim->Flash()[2 * 4096], 0x00);
}

// The failed report never counts as a received command, yet it uses up the fault's occurrence, so
// the second attempt goes through.
TEST_F(SimFaultTest, WriteFailureRejectsTheReportOnce) {
    StartWith(OnCommand(FaultKind::WriteFailure, CMD_SAVE_HEAD));
    EXPECT_LT(SendShort(Packet({.cmd = CMD_SAVE_HEAD})), 0);
    EXPECT_FALSE(Read().has_value());
    EXPECT_EQ(sim->CommandCount(CMD_SAVE_HEAD), 0u);
    EXPECT_TRUE(Acks(Transact(Packet({.cmd = CMD_SAVE_HEAD})), CMD_SAVE_HEAD));
}

TEST_F(SimFaultTest, UnplugMidTransferRemovesTheDevice) {
    StartWith(OnIndex(FaultKind::Unplug, FaultTarget::Chunk, 3));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(Acks(Chunk(i), CMD_FIRMWARE_DATA));
    }
    uint8_t data[46] = {};
    // Not sent through Chunk, because that ends in Transact, which expects the write to succeed.
    // Here the write itself must fail, as the device goes away on this very chunk.
    EXPECT_LT(SendFull(Packet({.cmd = CMD_FIRMWARE_DATA,
                               .withCrc = true,
                               .size = 460,
                               .offset = 3 * 46,
                               .payload = data,
                               .len = 46})),
              0);
    EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                        DeviceChange::NodesChanged}));
    EXPECT_FALSE(Read().has_value());
    EXPECT_EQ(lastRead, -1);
    EXPECT_LT(SendShort(Packet({.cmd = CMD_DEVICE_INFO})), 0);
    EXPECT_FALSE(sim->IsPlugged());
}

TEST_F(SimFaultTest, BadFlashMakesTheBlockChecksumDiffer) {
    StartWith(OnIndex(FaultKind::BadFlash, FaultTarget::CheckBlock, 2));
    // Taken before the checksum request, since that request is what triggers the damage. Both the
    // expected checksum and the comparison of the stored byte rest on this copy.
    const auto before = sim->Flash();
    const uint16_t expected = Crc16(before.data() + 2 * 4096, 4096);
    EXPECT_TRUE(Acks(Transact(ChecksumPacket(1 * 4096, 4096)), CMD_FLASH_CRC));
    auto a = Transact(ChecksumPacket(2 * 4096, 4096));
    ASSERT_TRUE(Acks(a, CMD_FLASH_CRC));
    EXPECT_NE(AnswerAs<U16Answer>(*a).value, expected);
    const auto after = sim->Flash();
    EXPECT_NE(after[2 * 4096], before[2 * 4096]);  // the stored byte itself is wrong
}

// The fault is set for occurrence 2, so the odd type appears once between two right ones. The
// answer is a proper acknowledgement and the value alone is wrong.
TEST_F(SimFaultTest, WrongTypeAnswersOneQueryWithAnotherType) {
    Fault f = OnCommand(FaultKind::WrongType, CMD_GAMEPAD_TYPE, 2);
    f.type = 0x1234;
    StartWith(f);
    std::vector<uint16_t> types;
    for (int i = 0; i < 3; ++i) {
        auto a = Transact(TypeQueryPacket(), true);
        ASSERT_TRUE(Acks(a, CMD_GAMEPAD_TYPE));
        types.push_back(AnswerAs<U16Answer>(*a).value);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{0x2015, 0x1234, 0x2015}));
}

}  // namespace
}  // namespace tevoro::sim::testing
