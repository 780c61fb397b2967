#pragma once
// The simulated controller's flash. It takes room only for what was written to it: a 4 KiB page
// that holds one value throughout (the fill it started with, 0xFF after an erase) is that value
// alone, and only a page written otherwise is stored. Stored pages live in memory for a small
// flash and in a temporary file for a large one, so flashing a 16 MiB image against the simulator
// does not hold 16 MiB in the host process (the host side streams its image and must be
// measurable as such), and eight controllers of 256 MiB that are only listed cost no disk at all.
//
// A page the temporary file cannot take or give back (a full disk, a failing one) is an error:
// the operation says so, and Error() keeps the first such failure, naming the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tevoro::sim {

class FlashMemory {
public:
    // A flash larger than this keeps its stored pages in a temporary file.
    static constexpr size_t IN_MEMORY_LIMIT = size_t{4} << 20;
    static constexpr size_t PAGE_SIZE = 4096;

    FlashMemory(size_t size, uint8_t fill);
    ~FlashMemory();
    FlashMemory(const FlashMemory&) = delete;
    FlashMemory& operator=(const FlashMemory&) = delete;

    size_t size() const { return m_Size; }
    // Each is false when a page could not be stored (Error() says why): the cells before it in
    // the range have changed, the others have not.
    bool Fill(size_t offset, size_t count, uint8_t value);
    // Programming only clears bits, as on real flash.
    bool Program(size_t offset, const uint8_t* data, size_t count);
    bool FlipLowBit(size_t offset);
    // False when a stored page could not be read back; its cells then read as 0xFF.
    bool Read(size_t offset, uint8_t* dest, size_t count) const;
    std::vector<uint8_t> All() const;

    // Bytes held for stored pages (in memory or in the file), pages given back by an erase
    // included until another page takes their place.
    size_t StoredBytes() const { return m_SlotCount * PAGE_SIZE; }
    // The first failure to store or read back a page, naming the file; empty when none.
    const std::string& Error() const { return m_Error; }

private:
    // A page's entry: the value every cell holds, or (with STORED) the slot its cells are in.
    static constexpr uint32_t STORED = 0x8000'0000u;

    size_t PageLength(size_t page) const;
    // The page's slot, storing it first (its cells as they are) when it is one value.
    bool Store(size_t page, uint32_t& slot);
    bool ReadSlot(uint32_t slot, size_t at, uint8_t* dest, size_t count) const;
    bool WriteSlot(uint32_t slot, size_t at, const uint8_t* data, size_t count);
    bool OpenFile();
    bool Fail(const std::string& what) const;

    size_t m_Size;
    std::vector<uint32_t> m_Pages;
    std::vector<uint32_t> m_FreeSlots;
    uint32_t m_SlotCount = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_Memory;  // a small flash's slots
    bool m_InFile;                                     // a large flash's slots are in m_File
    std::FILE* m_File = nullptr;                       // made with the first stored page
    std::string m_FileName;                            // for the error: where it is
    mutable std::string m_Error;
};

}  // namespace tevoro::sim
