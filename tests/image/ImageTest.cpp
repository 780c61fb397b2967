#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image/FirmwareImage.h"
#include "image/ImageCheck.h"
#include "update/TempDir.h"
#include "update/TestImage.h"

namespace tevoro {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The header's fields and the 28 bytes that carry them, both ways.
TEST(FirmwareHeader, EncodesAndDecodesEachFieldLittleEndian) {
    struct Case {
        const char* name;
        kv_firmware_header fields;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"every byte its own",
         {.version = 0x1110,
          .beta = 0x1312,
          .reserved4 = 0x17161514,
          .fileContent = 0x1b1a1918,
          .pid = 0x1f1e1d1c,
          .reserved16 = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b}},
         {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d,
          0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b}},
        {"an image for this controller",
         {.version = 0x0216, .beta = 3, .fileContent = 0x2c000, .pid = 0x2015},
         {0x16, 0x02, 3, 0, 0, 0, 0, 0, 0x00, 0xc0, 0x02, 0, 0x15, 0x20,
          0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0,    0, 0,    0}},
    };
    for (const Case& c : cases) {
        const auto encoded = c.fields.Encode();
        EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), c.bytes) << c.name;
        EXPECT_EQ(kv_firmware_header::Decode(c.bytes.data()), c.fields) << c.name;
    }
}

TEST(ImageLayout, DerivesTotalBlockCountAndPositions) {
    struct Case {
        uint32_t fileContent, imageOffset, eraseUnitSize, total, blockCount, checkBlocks, body;
    } cases[] = {
        {0x3000, 0x1000, 0x1000, 0x2000, 2, 2, 0},
        {0x2c000, 0, 0x1000, 0x2c000, 0x2c, 0x2c, 0x2a},
        {0x2c001, 0, 0x1000, 0x2c001, 0x2d, 0x2d, 0x2b},  // a partial unit is a whole unit
        {100, 0, 0x800, 100, 1, 1, 0},
        // Check blocks are 4 KiB whatever the erase unit: 64 KiB units, 2 KiB units.
        {0x40000, 0, 0x10000, 0x40000, 4, 0x40, 0x3e},
        {0x3000, 0, 0x800, 0x3000, 6, 3, 1},
        // total near the top of u32: the round-ups do not wrap to a small count.
        {0xFFFFFFF0, 0, 0x1000, 0xFFFFFFF0, 0x100000, 0x100000, 0xFFFFE},
    };
    for (const auto& c : cases) {
        const auto l = ImageLayout::Derive(c.fileContent, c.imageOffset, c.eraseUnitSize);
        EXPECT_EQ(l.total, c.total) << c.fileContent;
        EXPECT_EQ(l.blockCount, c.blockCount) << c.fileContent;
        EXPECT_EQ(l.checkBlockCount, c.checkBlocks) << c.fileContent;
        EXPECT_EQ(l.BodyBlockCount(), c.body) << c.fileContent;
    }
    const auto l = ImageLayout::Derive(0x3000, 0x1000, 0x1000);
    EXPECT_EQ(l.BlockPosition(0), 0x101Cu);
    EXPECT_EQ(l.BlockPosition(1), 0x201Cu);
    EXPECT_EQ(l.DataPosition(92), 28u + 0x1000 + 92);
    EXPECT_EQ(l.BlockPosition(0x100000), 28u + 0x1000 + 0x100000000ull);  // no 32-bit wrap
}

TEST(ImageRules, JudgeTheImageInTheUpdatesOrder) {
    struct Case {
        uint32_t pid, fileContent, imageOffset;
        uint64_t fileSize;
        ImageVerdict verdict;
    } cases[] = {
        {0x2015, 0x2000, 0, 28 + 0x2000, ImageVerdict::Fine},  // data up to the last byte
        {0x2015, 0x2000, 0, 28 + 0x2000 + 28, ImageVerdict::Fine},
        {0x2015, 0x3000, 0x1000, 28 + 0x3000, ImageVerdict::Fine},  // total counts, not fileContent
        {0x2015, 0x2000, 0, 28 + 0x1FFF, ImageVerdict::DataPastEnd},  // reaches past the end
        {0x2015, 0x100, 0, 28 + 0xFF, ImageVerdict::DataPastEnd},     // which comes first
        // Data whose check blocks would take in bytes behind it, or fewer than two blocks.
        {0x2015, 46, 0, 28 + 46, ImageVerdict::Unverifiable},
        {0x2015, 0x100, 0xFF, 28 + 0x100, ImageVerdict::Unverifiable},  // one byte to send
        {0x2015, 0x1000, 0, 28 + 0x1000, ImageVerdict::Unverifiable},   // one whole block
        {0x2015, 0x2001, 0, 28 + 0x2001, ImageVerdict::Unverifiable},
        {0x2015, 0x3000, 0x100, 28 + 0x3000, ImageVerdict::Unverifiable},
        {0x2015, 0x100, 0x100, 1 << 20, ImageVerdict::DataPastEnd},   // total 0
        {0x2015, 0x100, 0x200, 1 << 20, ImageVerdict::DataPastEnd},   // total would wrap
        {0x2015, 0x7FFFFFE4, 0, 1 << 20, ImageVerdict::DataPastEnd},  // far past any real file
        {0x2015, 0xFFFFFFFF, 0, 1 << 20, ImageVerdict::DataPastEnd},
        {0x2015, 0, 0, 1 << 20, ImageVerdict::NoData},
        {0x2015, 0, 0x100, 28, ImageVerdict::NoData},              // fileContent 0 comes first
        {0x2016, 0, 0, 28, ImageVerdict::WrongType},               // and the type before anything
        {0x00012015, 0x100, 0, 1 << 20, ImageVerdict::WrongType},  // compared as a whole u32
    };
    for (const auto& c : cases) {
        kv_firmware_header h;
        h.pid = c.pid;
        h.fileContent = c.fileContent;
        EXPECT_EQ(JudgeImage(h, c.imageOffset, c.fileSize), c.verdict)
            << std::hex << c.pid << " " << c.fileContent << " " << c.imageOffset << " "
            << c.fileSize;
    }
    EXPECT_EQ(JudgeHeaderRead(27), ImageVerdict::TooShort);
    EXPECT_EQ(JudgeHeaderRead(28), ImageVerdict::Fine);
}

// InspectImage gives the verdict the update would give an image (with no image offset).
TEST(ImageRules, InspectImageUsesTheSameRules) {
    struct Case {
        const char* name;
        size_t fileSize;
        uint32_t pid, fileContent;
        ImageVerdict verdict;
    } cases[] = {
        {"short", 27, 0x2015, 0, ImageVerdict::TooShort},
        {"type", 28, 0x2016, 0x10, ImageVerdict::WrongType},
        {"empty", 28, 0x2015, 0, ImageVerdict::NoData},
        {"past_end", 28 + 0xFF, 0x2015, 0x100, ImageVerdict::DataPastEnd},
        {"partial", 28 + 46, 0x2015, 46, ImageVerdict::Unverifiable},
        {"fine", 28 + 0x2000, 0x2015, 0x2000, ImageVerdict::Fine},
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / c.name, testing::PseudoRandomImage(c.fileContent, c.pid, c.fileSize));
        const ImageReport r = InspectImage(dir / c.name);
        EXPECT_EQ(r.verdict, c.verdict) << c.name;
        EXPECT_EQ(r.reason.empty(), c.verdict == ImageVerdict::Fine) << c.name << ": " << r.reason;
    }
}

TEST(FirmwareFile, PositionedReadsReturnWhatTheFileHas) {
    TempDir dir;
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    WriteFile(dir / "a.dat", bytes);

    FirmwareFile file;
    ASSERT_TRUE(file.Open(dir / "a.dat"));
    EXPECT_EQ(file.Size(), 100u);
    uint8_t buf[46] = {};
    EXPECT_EQ(file.ReadAt(90, buf, 46), 10u);  // short at the end
    EXPECT_EQ(buf[0], 90);
    EXPECT_EQ(buf[9], 99);
    EXPECT_EQ(file.ReadAt(100, buf, 46), 0u);
    EXPECT_EQ(file.ReadAt(uint64_t{1} << 40, buf, 46), 0u);
    EXPECT_EQ(file.ReadAt(0, buf, 4), 4u);  // a read after a short one starts afresh
    EXPECT_EQ(buf[3], 3);
    // Reads that go on where the last one ended, then one back and one ahead of it.
    for (const uint64_t at : {uint64_t{4}, uint64_t{50}, uint64_t{2}, uint64_t{60}}) {
        EXPECT_EQ(file.ReadAt(at, buf, 40), 40u) << at;
        EXPECT_EQ(buf[0], at) << at;
        EXPECT_EQ(buf[39], at + 39) << at;
    }
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.ReadAt(0, buf, 4), 0u);
}

// Chunks read one after another come from the stream's buffer; reads elsewhere in between (the
// check blocks, the record behind the data, the same chunk again) and a file opened anew must
// still get the bytes at their own position.
TEST(FirmwareFile, ReadsInSequenceAndElsewhereGetTheBytesAtTheirPosition) {
    TempDir dir;
    std::vector<uint8_t> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    WriteFile(dir / "a.dat", bytes);
    std::vector<uint8_t> other(bytes.rbegin(), bytes.rend());
    WriteFile(dir / "b.dat", other);

    FirmwareFile file;
    ASSERT_TRUE(file.Open(dir / "a.dat"));
    auto expectAt = [&](const std::vector<uint8_t>& want, uint64_t pos, uint32_t count) {
        std::vector<uint8_t> got(count, 0xEE);
        const auto expected = static_cast<uint32_t>(
            std::min<uint64_t>(count, pos < want.size() ? want.size() - pos : 0));
        ASSERT_EQ(file.ReadAt(pos, got.data(), count), expected) << "at " << pos;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + expected, want.begin() + pos))
            << "at " << pos;
    };
    uint64_t pos = 28;
    for (int i = 0; pos < bytes.size(); ++i, pos += 46) {
        expectAt(bytes, pos, 46);
        if (i % 100 == 50) {
            expectAt(bytes, 28 + 4096 * (i / 100), 4096);  // a check block
            expectAt(bytes, pos, 46);                      // the same chunk again
        }
        if (i == 120) {
            expectAt(bytes, bytes.size() - 10, 28);  // short: behind the data
        }
    }
    ASSERT_TRUE(file.Open(dir / "b.dat"));
    expectAt(other, 28, 46);
    expectAt(other, 74, 46);
}

TEST(FirmwareFile, OnlyOpensExistingRegularFilesAndSaysWhy) {
    TempDir dir;
    struct Case {
        std::filesystem::path path;
        const char* why;
    };
    std::vector<Case> cases = {{dir / "missing.dat", "no such file"},
                               {dir.Path(), "is a directory"}};
#ifndef _WIN32
    ASSERT_EQ(mkfifo((dir / "fifo.dat").c_str(), 0600), 0);
    cases.push_back({dir / "fifo.dat", "not a regular file"});
#endif
    for (const Case& c : cases) {
        FirmwareFile file;
        std::string why;
        EXPECT_FALSE(file.Open(c.path, &why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        EXPECT_FALSE(file.IsOpen()) << c.path;
        // InspectImage reads through the same file and gives the same reason.
        const ImageReport r = InspectImage(c.path);
        EXPECT_EQ(r.verdict, ImageVerdict::Unreadable) << c.path;
        EXPECT_EQ(r.reason, c.why) << c.path;
    }
}

}  // namespace
}  // namespace tevoro
