/*
 * Builds both archive kinds wholly in memory and returns them as byte strings. TarGz lays out the
 * complete tar first and then wraps it, since the gzip trailer needs the checksum and length of
 * the finished tar. Zip appends each file to the output while it collects the central directory in
 * a second string, which goes in after the last file. Both paths share the CRC and the
 * little-endian writers, and only the CRC table outlives a call.
 */
#include "base/Archive.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace tevoro {

namespace {

const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // The polynomial is bit-reversed, so the low bit leaves first. For n = 128, seven
                // plain shifts bring c to 1 and the eighth step leaves 0xEDB88320.
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Low byte first, by shifting, so the host's byte order does not matter; bits above the sixteenth
// are dropped.
void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A tar header's number field: size - 1 octal digits (leading zeros), then a NUL.
void Octal(char* field, size_t size, uint64_t value) {
    // Fills from the last digit backwards: 0600 in a field of 8 becomes "0000600" and the NUL.
    for (size_t i = size - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[size - 1] = '\0';
}

std::string Tar(const std::vector<ArchiveEntry>& entries, std::time_t mtime) {
    std::string out;
    for (const ArchiveEntry& entry : entries) {
        std::array<char, 512> header{};
        std::memcpy(header.data(), entry.name.data(), std::min<size_t>(entry.name.size(), 100));
        Octal(&header[100], 8, 0600);                // mode
        Octal(&header[108], 8, 0);                   // uid
        Octal(&header[116], 8, 0);                   // gid
        Octal(&header[124], 12, entry.data.size());  // size
        Octal(&header[136], 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
        std::memset(&header[148], ' ', 8);  // the checksum counts its own field as spaces
        header[156] = '0';                  // a regular file
        // Six bytes take in the literal's NUL, which belongs to the magic; the version after it
        // has none.
        std::memcpy(&header[257], "ustar", 6);
        std::memcpy(&header[263], "00", 2);
        unsigned sum = 0;
        for (const char c : header) {
            // Plain char may be signed, and a name byte above 0x7F would then lower the sum.
            sum += static_cast<unsigned char>(c);
        }
        Octal(&header[148], 7, sum);  // six digits and a NUL, then the space left there
        header[155] = ' ';
        out.append(header.data(), header.size());
        out += entry.data;
        // The outer remainder keeps a full last block from gaining an empty one: 700 bytes get 324
        // of padding, 1024 get none.
        out.append((512 - entry.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');  // the end: two empty blocks
    return out;
}

// The MS-DOS date and time a zip keeps.
void DosTime(std::time_t mtime, uint32_t& time, uint32_t& date) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &mtime);
#else
    localtime_r(&mtime, &local);
#endif
    // The packed year counts from 1980, so an earlier one would go negative.
    const int year = local.tm_year + 1900 < 1980 ? 1980 : local.tm_year + 1900;
    // Seconds are halved to fit five bits: 13:45:30 packs to 0x6DAF.
    time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
    const auto& table = CrcTable();
    // Inverting on entry undoes the inversion of the previous result, so a checksum can be
    // continued piece by piece; empty data returns crc unchanged.
    crc = ~crc;
    for (const char c : data) {
        crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

std::string TarGz(const std::vector<ArchiveEntry>& entries, std::time_t mtime) {
    const std::string tar = Tar(entries, mtime);
    std::string out;
    // The gzip header: deflate, no name, the time, no extra flags, an unknown system.
    out += "\x1f\x8b\x08";
    // Appended as a single char, because a string literal would end at the NUL.
    out += '\0';
    Put32(out, static_cast<uint32_t>(mtime < 0 ? 0 : mtime));
    out += '\0';
    out += '\xff';
    // Deflate's stored blocks: up to 65535 bytes each, the last one marked.
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(tar.size() - at, 65535);
        const bool last = at + n == tar.size();
        // The stored type is zero bits, so only the final flag shows. A tar of 66048 bytes gives
        // blocks of 65535 and 513, the second flagged.
        out += static_cast<char>(last ? 1 : 0);
        Put16(out, static_cast<uint32_t>(n));
        // The length's complement must follow it: 513 (0x0201) is paired with 0xFDFE.
        Put16(out, static_cast<uint32_t>(~n & 0xFFFF));
        out.append(tar, at, n);
        at += n;
    } while (at < tar.size());
    Put32(out, Crc32(tar));
    Put32(out, static_cast<uint32_t>(tar.size() & 0xFFFFFFFFu));
    return out;
}

std::string Zip(const std::vector<ArchiveEntry>& entries, std::time_t mtime) {
    uint32_t time = 0;
    uint32_t date = 0;
    DosTime(mtime, time, date);
    std::string out;
    std::string directory;
    for (const ArchiveEntry& entry : entries) {
        const uint32_t crc = Crc32(entry.data);
        const auto size = static_cast<uint32_t>(entry.data.size());
        // Taken before the local header is appended, because the directory entry must point at
        // that header's first byte.
        const auto offset = static_cast<uint32_t>(out.size());
        // The local header.
        Put32(out, 0x04034b50);
        Put16(out, 20);      // version needed: 2.0
        Put16(out, 0x0800);  // the name is UTF-8
        Put16(out, 0);       // stored
        Put16(out, time);
        Put16(out, date);
        Put32(out, crc);
        // Compressed and uncompressed size, equal for stored data.
        Put32(out, size);
        Put32(out, size);
        Put16(out, static_cast<uint32_t>(entry.name.size()));
        Put16(out, 0);
        out += entry.name;
        out += entry.data;
        // Its entry in the central directory.
        Put32(directory, 0x02014b50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, 0x0800);
        Put16(directory, 0);
        Put16(directory, time);
        Put16(directory, date);
        Put32(directory, crc);
        Put32(directory, size);
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(entry.name.size()));
        Put16(directory, 0);  // extra
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, 0);  // external attributes
        Put32(directory, offset);
        directory += entry.name;
    }
    // Must be read before the directory is appended, as the end record gives where it starts.
    const auto directoryAt = static_cast<uint32_t>(out.size());
    out += directory;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // Entries on this disk, then in total: the same in a one-part archive.
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryAt);
    Put16(out, 0);
    return out;
}

}  // namespace tevoro
