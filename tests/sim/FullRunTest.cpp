// A whole update pushed through the simulated controller by hand: every stage, every checksum.

#include <gtest/gtest.h>

#include "SimTestSupport.h"
#include "image/FirmwareImage.h"
#include "update/TestImage.h"

namespace tevoro::sim::testing {
namespace {

// Plays the host's side of an update packet by packet: it asks for the device info, erases, sends
// the chunks, compares block checksums, saves the head and restarts, then compares the simulator's
// flash with the image. Each Layout gives one run with its own image offset and size. The order is
// part of the test: blocks from 2 on are checked before the head is saved, blocks 0 and 1 after
// it.
struct Layout {
    uint32_t imageOffset;
    uint32_t blocks;  // total = blocks * 4096
};

// SimTest is already the gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FullRun : public SimTest, public ::testing::WithParamInterface<Layout> {};

// header (28) | firmware data (fileContent) | record behind the data (28) | a few more bytes
std::vector<uint8_t> MakeImage(uint32_t fileContent) {
    return tevoro::testing::PseudoRandomImage(fileContent, 0x2015,
                                              FIRMWARE_HEADER_SIZE + fileContent + 28 + 13);
}

TEST_P(FullRun, LeavesTheFlashEqualToTheImageAndEveryChecksumMatching) {
    const Layout layout = GetParam();
    Scenario s = DefaultScenario();
    s.imageOffset = layout.imageOffset;
    s.answerLatency = std::chrono::milliseconds(1);
    s.eraseTimePerUnit = std::chrono::milliseconds(20);
    Start(s);
    const uint32_t total = layout.blocks * 4096;
    const std::vector<uint8_t> file = MakeImage(layout.imageOffset + total);
    // What belongs at flash address 0: for offset 0x200 that is byte 28 + 512 = 540 of the file.
    const uint8_t* stretch = file.data() + FIRMWARE_HEADER_SIZE + layout.imageOffset;

    auto infoAnswer = Transact(Packet({.cmd = CMD_DEVICE_INFO}));
    ASSERT_TRUE(Acks(infoAnswer, CMD_DEVICE_INFO));
    const uint32_t imageOffset = AnswerAs<DeviceInfo>(*infoAnswer).imageOffset;
    const uint32_t unit = AnswerAs<DeviceInfo>(*infoAnswer).eraseUnitSize;
    ASSERT_EQ(imageOffset, layout.imageOffset);
    ASSERT_EQ(total, kv_firmware_header::Decode(file.data()).fileContent - imageOffset);
    const uint32_t blockCount = (total + unit - 1) / unit;

    for (uint32_t i = 0; i < blockCount; ++i) {
        ASSERT_GT(SendShort(Packet(
                      {.cmd = CMD_ERASE, .withCrc = true, .size = unit, .offset = i * unit})),
                  0);
        int reads = 0;
        while (!Acks(Read(), CMD_ERASE)) {
            // Bounds the wait: four reads without the acknowledgement are accepted, the fifth
            // fails the test instead of looping forever.
            ASSERT_LT(++reads, 5) << "erase " << i;
        }
    }

    // Always 46 bytes asked for, so the last chunk reaches into the record behind the data.
    for (uint32_t pos = 0; pos < total;) {
        const size_t at = FIRMWARE_HEADER_SIZE + imageOffset + pos;
        // The file holds 41 bytes behind the data. With 8192 bytes in total, 4 are left at
        // position 8188, so the last chunk is cut to 45; with 12288, 6 are left and the full 46 go
        // out.
        const auto n = static_cast<uint32_t>(std::min<size_t>(46, file.size() - at));
        ASSERT_GT(n, 0u);
        ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_FIRMWARE_DATA,
                                          .withCrc = true,
                                          .size = total,
                                          .offset = pos,
                                          .payload = &file[at],
                                          .len = n}),
                                  true),
                         CMD_FIRMWARE_DATA))
            << "chunk at " << pos;
        pos += n;
    }

    auto checkBlock = [&](uint32_t k) {
        auto a = Transact(ChecksumPacket(k * 4096, 4096));
        ASSERT_TRUE(Acks(a, CMD_FLASH_CRC)) << "block " << k;
        EXPECT_EQ(AnswerAs<U16Answer>(*a).value, Crc16(stretch + k * 4096, 4096)) << "block " << k;
    };
    // Does nothing when there are just two blocks.
    for (uint32_t k = 2; k < blockCount; ++k) {
        checkBlock(k);
    }
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_SAVE_HEAD})), CMD_SAVE_HEAD));
    checkBlock(0);
    checkBlock(1);
    ASSERT_TRUE(Acks(Transact(Packet({.cmd = CMD_RESTART})), CMD_RESTART));

    const auto flash = sim->Flash();
    EXPECT_TRUE(std::equal(stretch, stretch + total, flash.begin()));
    // What the host read ahead past total was not stored: the rest stays erased.
    EXPECT_TRUE(std::all_of(flash.begin() + total, flash.begin() + blockCount * unit + 4096,
                            [](uint8_t b) { return b == 0xFF; }));
    // Rounded up: 12288 bytes take 267 full chunks and one more for the last 6 bytes.
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA), (total + 45) / 46);

    sim->DeliverDueEvents();
    clock.Advance(s.restartDelay);
    sim->DeliverDueEvents();
    EXPECT_EQ(events.Take(),
              (std::vector<DeviceChange>{DeviceChange::RemoveComplete, DeviceChange::NodesChanged,
                                         DeviceChange::Arrival, DeviceChange::NodesChanged}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullRun,
                         ::testing::Values(Layout{0, 3}, Layout{0x200, 4}, Layout{0x1000, 2}),
                         [](const ::testing::TestParamInfo<Layout>& p) {
                             // Decimal, so 0x200 gives Offset512Blocks4; a gtest parameter name
                             // may not contain punctuation such as a dash.
                             return "Offset" + std::to_string(p.param.imageOffset) + "Blocks" +
                                    std::to_string(p.param.blocks);
                         });

}  // namespace
}  // namespace tevoro::sim::testing
