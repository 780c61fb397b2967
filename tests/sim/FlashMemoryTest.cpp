#include <gtest/gtest.h>

#include "sim/FlashMemory.h"

namespace tevoro::sim {
namespace {

// The file-backed flash must behave exactly like the in-memory one.
TEST(FlashMemoryTest, InMemoryAndFileBackedBehaveAlike) {
    for (const size_t size : {size_t{64 * 1024}, FlashMemory::IN_MEMORY_LIMIT + 4096}) {
        SCOPED_TRACE(size);
        FlashMemory flash(size, 0x5A);
        ASSERT_EQ(flash.size(), size);
        EXPECT_EQ(flash.All(), std::vector<uint8_t>(size, 0x5A));

        flash.Fill(4096, 4096, 0xFF);
        const uint8_t data[3] = {0x0F, 0xF0, 0x00};
        flash.Program(4096, data, 3);
        flash.Program(0, data, 3);  // unerased cells keep their cleared bits
        flash.FlipLowBit(size - 1);

        uint8_t head[4] = {};
        flash.Read(4095, head, 4);
        EXPECT_EQ(head[0], 0x5A);
        EXPECT_EQ(head[1], 0x0F);
        EXPECT_EQ(head[2], 0xF0);
        EXPECT_EQ(head[3], 0x00);
        const std::vector<uint8_t> all = flash.All();
        EXPECT_EQ(all[0], 0x0A);
        EXPECT_EQ(all[1], 0x50);
        EXPECT_EQ(all[8191], 0xFF);
        EXPECT_EQ(all[8192], 0x5A);
        EXPECT_EQ(all[size - 1], 0x5B);
    }
}

}  // namespace
}  // namespace tevoro::sim
