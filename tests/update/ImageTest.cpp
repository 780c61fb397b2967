/*
 * Pins down how an image's 28-byte header is decoded, how block count and file positions are
 * derived, which sizes are refused, and how the file is read. The header and layout tests work on
 * plain numbers; the file tests use a temporary folder.
 */
#include <gtest/gtest.h>

#include "image/FirmwareImage.h"
#include "update/TempDir.h"

namespace tevoro {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(FirmwareHeader, DecodesEachFieldLittleEndian) {
    uint8_t bytes[28];
    for (uint8_t i = 0; i < 28; ++i) {
        // Each byte gets its own value, so a wrong offset or byte order shows: version comes from
        // bytes 0x10 0x11 and reads 0x1110, and pid starts at offset 12, where the value is 0x1c.
        bytes[i] = static_cast<uint8_t>(0x10 + i);
    }
    const auto h = kv_firmware_header::Decode(bytes);
    EXPECT_EQ(h.version, 0x1110);
    EXPECT_EQ(h.beta, 0x1312);
    EXPECT_EQ(h.reserved4, 0x17161514u);
    EXPECT_EQ(h.fileContent, 0x1b1a1918u);
    EXPECT_EQ(h.pid, 0x1f1e1d1cu);
    EXPECT_EQ(h.reserved16[0], 0x20);
    EXPECT_EQ(h.reserved16[11], 0x2b);
}

TEST(ImageLayout, DerivesTotalBlockCountAndPositions) {
    // total is fileContent less imageOffset, and blockCount is total in erase units, rounded up:
    // 0x3000 - 0x1000 = 0x2000 makes 2. In the last row, adding 0xFFF in 32 bits would wrap to
    // 0xFEF and give 0 blocks.
    struct Case {
        uint32_t fileContent, imageOffset, eraseUnitSize, total, blockCount;
    } cases[] = {
        {0x3000, 0x1000, 0x1000, 0x2000, 2},
        {0x2c000, 0, 0x1000, 0x2c000, 0x2c},
        {0x2c001, 0, 0x1000, 0x2c001, 0x2d},  // a partial unit is a whole unit
        {100, 0, 0x800, 100, 1},
        // total near the top of u32: the round-up does not wrap to a small count.
        {0xFFFFFFF0, 0, 0x1000, 0xFFFFFFF0, 0x100000},
    };
    for (const auto& c : cases) {
        const auto l = ImageLayout::Derive(c.fileContent, c.imageOffset, c.eraseUnitSize);
        EXPECT_EQ(l.total, c.total) << c.fileContent;
        EXPECT_EQ(l.blockCount, c.blockCount) << c.fileContent;
    }
    // Positions count from the start of the file: 0x1C for the header, then imageOffset, then the
    // blocks before this one, so block 1 is at 0x1C + 0x1000 + 0x1000 = 0x201C.
    const auto l = ImageLayout::Derive(0x3000, 0x1000, 0x1000);
    EXPECT_EQ(l.BlockPosition(0), 0x101Cu);
    EXPECT_EQ(l.BlockPosition(1), 0x201Cu);
    EXPECT_EQ(l.DataPosition(92), 28u + 0x1000 + 92);
    EXPECT_EQ(l.BlockPosition(0x100000), 28u + 0x1000 + 0x100000000ull);  // no 32-bit wrap
}

TEST(ImageLayout, RefusesImagesThatCannotFillTheirTransfer) {
    // The sums need more than 32 bits: 0xFFFFFFFF + 28 would wrap to 27 and seem to fit. Bytes
    // left over after the data are allowed.
    struct Case {
        uint32_t fileContent, imageOffset;
        uint64_t fileSize;
        bool fits;
    } cases[] = {
        {0x100, 0, 28 + 0x100, true},  // data up to the last byte of the file
        {0x100, 0, 28 + 0x100 + 28, true},
        {0x100, 0, 28 + 0xFF, false},     // the data reaches past the end
        {0x100, 0x100, 1 << 20, false},   // total 0
        {0x100, 0x200, 1 << 20, false},   // total would wrap
        {0x7FFFFFE4, 0, 1 << 20, false},  // 2^31 - 28: far past any real file
        {0xFFFFFFFF, 0, 1 << 20, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImageFitsFile(c.fileContent, c.imageOffset, c.fileSize), c.fits)
            << std::hex << c.fileContent << " " << c.imageOffset << " " << c.fileSize;
    }
}

TEST(FirmwareFile, PositionedReadsReturnWhatTheFileHas) {
    TempDir dir;
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i holds i, so a value read back shows which position it came from.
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
    // Cut to 32 bits, 2^40 would become 0 and the read would return the start of the file.
    EXPECT_EQ(file.ReadAt(uint64_t{1} << 40, buf, 46), 0u);
    EXPECT_EQ(file.ReadAt(0, buf, 4), 4u);  // a read after a short one starts afresh
    EXPECT_EQ(buf[3], 3);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.ReadAt(0, buf, 4), 0u);
}

TEST(FirmwareFile, OnlyOpensExistingRegularFiles) {
    TempDir dir;
    FirmwareFile file;
    std::string why;
    EXPECT_FALSE(file.Open(dir / "missing.dat", &why));
    EXPECT_NE(why.find("does not exist"), std::string::npos);
    EXPECT_FALSE(file.Open(dir.Path(), &why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos);
    // Neither refusal may leave the object open.
    EXPECT_FALSE(file.IsOpen());
}

}  // namespace
}  // namespace tevoro
