#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/FlashMemory.h"

#include <algorithm>
#include <vector>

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

// Room is taken for pages written, not for the flash's size: a 256 MiB flash that is only filled
// and erased stores nothing, a chunk across a page boundary stores two pages, and an erase gives
// them back for the next pages to use.
TEST(FlashMemoryTest, OnlyWrittenPagesTakeRoom) {
    constexpr size_t kSize = size_t{256} << 20;
    constexpr size_t kPage = FlashMemory::PAGE_SIZE;
    FlashMemory flash(kSize, 0x5A);
    EXPECT_EQ(flash.StoredBytes(), 0u);
    ASSERT_TRUE(flash.Fill(0, kSize, 0xFF));
    ASSERT_TRUE(flash.Fill(kPage, 100, 0xFF));  // a part of an erased page, erased again
    std::vector<uint8_t> ones(46, 0xFF);
    ASSERT_TRUE(flash.Program(3 * kPage, ones.data(), ones.size()));  // clears no bit
    EXPECT_EQ(flash.StoredBytes(), 0u);

    std::vector<uint8_t> chunk(46);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<uint8_t>(i);
    }
    const size_t at = 7 * kPage - 20;
    ASSERT_TRUE(flash.Program(at, chunk.data(), chunk.size()));
    EXPECT_EQ(flash.StoredBytes(), 2 * kPage);
    std::vector<uint8_t> back(chunk.size() + 2);
    ASSERT_TRUE(flash.Read(at - 1, back.data(), back.size()));
    EXPECT_EQ(back.front(), 0xFF);
    EXPECT_EQ(back.back(), 0xFF);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), back.begin() + 1));

    ASSERT_TRUE(flash.Fill(6 * kPage, 2 * kPage, 0xFF));  // the erase of both pages
    ASSERT_TRUE(flash.Program(kSize - 10, chunk.data(), 10));
    ASSERT_TRUE(flash.Program(0, chunk.data(), 1));
    EXPECT_EQ(flash.StoredBytes(), 2 * kPage) << "the erased pages' room was not used again";
    uint8_t cell = 0;
    ASSERT_TRUE(flash.Read(at, &cell, 1));
    EXPECT_EQ(cell, 0xFF);
    EXPECT_TRUE(flash.Error().empty()) << flash.Error();
}

#if !defined(_WIN32)
// A large flash whose temporary file cannot be made stores nothing: the write fails, says which
// folder it was to be in, and the cells keep what they held.
TEST(FlashMemoryTest, AFileThatCannotBeMadeIsAnErrorThatNamesIt) {
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", "/nonexistent-tevoro-tmp", 1);
    FlashMemory flash(FlashMemory::IN_MEMORY_LIMIT + 4096, 0xFF);
    const uint8_t zero = 0;
    const bool programmed = flash.Program(100, &zero, 1);
    if (saved != nullptr) {
        ::setenv("TMPDIR", before.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_FALSE(programmed);
    EXPECT_NE(flash.Error().find("temporary file in /nonexistent-tevoro-tmp"), std::string::npos)
        << flash.Error();
    uint8_t cell = 0;
    EXPECT_TRUE(flash.Read(100, &cell, 1));
    EXPECT_EQ(cell, 0xFF);
}
#endif

}  // namespace
}  // namespace tevoro::sim
