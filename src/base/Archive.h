#pragma once
// Archives of a few files, written by the program itself (no compression library): a tar in a
// gzip stream, or a zip. Both store their files as they are, without compressing them; every
// tool that reads .tar.gz or .zip reads them.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tevoro {

struct ArchiveEntry {
    std::string name;  // with '/' between folders; at most 100 bytes for a tar
    std::string data;
};

// CRC-32 (the one of gzip and zip) of data, continued from crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// A POSIX (ustar) tar of entries, each a regular file readable by its owner only, dated mtime, in
// a gzip stream of stored blocks.
std::string TarGz(const std::vector<ArchiveEntry>& entries, std::time_t mtime);

// A zip of entries, stored, dated mtime (local time, as zip keeps it).
std::string Zip(const std::vector<ArchiveEntry>& entries, std::time_t mtime);

}  // namespace tevoro
