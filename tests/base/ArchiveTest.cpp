// The archives the support command writes: what tar and unzip make of them.
#include "base/Archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tevoro {
namespace {

namespace fs = std::filesystem;

TEST(Archive, Crc32IsGzipsAndZips) {
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
}

#ifndef _WIN32
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files of every size that matters to the formats (empty, a tar block exactly, more than a stored
// deflate block), in a folder: tar and unzip give them back byte for byte.
TEST(Archive, TarAndUnzipReadThemBack) {
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        big += static_cast<char>(i * 7 + i / 13);
    }
    const std::vector<ArchiveEntry> entries = {{"bundle/empty.txt", ""},
                                               {"bundle/block.bin", std::string(512, 'x')},
                                               {"bundle/logs/1.txt",
                                                "\xff\xfe"
                                                "a\0b\0"},
                                               {"bundle/traces/big.trace", big}};
    const fs::path dir =
        fs::temp_directory_path() / ("tevoro-archive-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tar");
    fs::create_directories(dir / "zip");
    std::ofstream(dir / "a.tar.gz", std::ios::binary) << TarGz(entries, 1800000000);
    std::ofstream(dir / "a.zip", std::ios::binary) << Zip(entries, 1800000000);
    const std::string tar =
        "tar -xzf " + (dir / "a.tar.gz").string() + " -C " + (dir / "tar").string();
    ASSERT_EQ(std::system(tar.c_str()), 0);
    const std::string unzip =
        "unzip -q " + (dir / "a.zip").string() + " -d " + (dir / "zip").string();
    ASSERT_EQ(std::system(unzip.c_str()), 0);
    for (const ArchiveEntry& entry : entries) {
        EXPECT_TRUE(ReadText(dir / "tar" / entry.name) == entry.data) << entry.name;
        EXPECT_TRUE(ReadText(dir / "zip" / entry.name) == entry.data) << entry.name;
    }
    EXPECT_EQ(fs::status(dir / "tar/bundle/empty.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tevoro
