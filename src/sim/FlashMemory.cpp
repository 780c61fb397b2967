#include "sim/FlashMemory.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevoro::sim {
namespace {

constexpr size_t kBlock = 64 * 1024;

// tmpfile() on Windows wants to write to the drive's root; use the user's temporary folder, and
// let the system delete the file when it is closed ("D").
std::FILE* TemporaryFile() {
#ifdef _WIN32
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"tfl", 0, name) == 0) {
        return nullptr;
    }
    return _wfopen(name, L"w+bD");
#else
    return std::tmpfile();
#endif
}

}  // namespace

FlashMemory::FlashMemory(size_t size, uint8_t fill) : m_Size(size) {
    if (size > IN_MEMORY_LIMIT) {
        m_File = TemporaryFile();
    }
    if (m_File == nullptr) {
        m_Memory.assign(size, fill);  // small, or no temporary file to be had
        return;
    }
    Fill(0, size, fill);
}

FlashMemory::~FlashMemory() {
    if (m_File != nullptr) {
        std::fclose(m_File);
    }
}

void FlashMemory::Fill(size_t offset, size_t count, uint8_t value) {
    if (m_File == nullptr) {
        std::fill_n(m_Memory.begin() + static_cast<std::ptrdiff_t>(offset), count, value);
        return;
    }
    std::vector<uint8_t> block(std::min(count, kBlock), value);
    std::fseek(m_File, static_cast<long>(offset), SEEK_SET);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(block.size(), count - done);
        std::fwrite(block.data(), 1, n, m_File);
        done += n;
    }
}

void FlashMemory::Program(size_t offset, const uint8_t* data, size_t count) {
    std::vector<uint8_t> cells(count);
    Read(offset, cells.data(), count);
    for (size_t i = 0; i < count; ++i) {
        cells[i] &= data[i];
    }
    if (m_File == nullptr) {
        std::memcpy(m_Memory.data() + offset, cells.data(), count);
        return;
    }
    std::fseek(m_File, static_cast<long>(offset), SEEK_SET);
    std::fwrite(cells.data(), 1, count, m_File);
}

void FlashMemory::FlipLowBit(size_t offset) {
    uint8_t cell = 0;
    Read(offset, &cell, 1);
    cell ^= 0x01;
    if (m_File == nullptr) {
        m_Memory[offset] = cell;
        return;
    }
    std::fseek(m_File, static_cast<long>(offset), SEEK_SET);
    std::fwrite(&cell, 1, 1, m_File);
}

void FlashMemory::Read(size_t offset, uint8_t* dest, size_t count) const {
    if (m_File == nullptr) {
        std::memcpy(dest, m_Memory.data() + offset, count);
        return;
    }
    std::fseek(m_File, static_cast<long>(offset), SEEK_SET);
    const size_t got = std::fread(dest, 1, count, m_File);
    std::fill(dest + got, dest + count, uint8_t{0xFF});  // never short on a working disk
}

std::vector<uint8_t> FlashMemory::All() const {
    std::vector<uint8_t> all(m_Size);
    Read(0, all.data(), m_Size);
    return all;
}

}  // namespace tevoro::sim
