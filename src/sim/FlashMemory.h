#pragma once
// The simulated controller's flash. Small flashes live in memory; large ones in an anonymous
// temporary file, so flashing a 16 MiB image against the simulator does not hold 16 MiB in the
// host process (the host side streams its image and must be measurable as such).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tevoro::sim {

class FlashMemory {
public:
    static constexpr size_t IN_MEMORY_LIMIT = size_t{4} << 20;

    FlashMemory(size_t size, uint8_t fill);
    ~FlashMemory();
    FlashMemory(const FlashMemory&) = delete;
    FlashMemory& operator=(const FlashMemory&) = delete;

    size_t size() const { return m_Size; }
    void Fill(size_t offset, size_t count, uint8_t value);
    // Programming only clears bits, as on real flash.
    void Program(size_t offset, const uint8_t* data, size_t count);
    void FlipLowBit(size_t offset);
    void Read(size_t offset, uint8_t* dest, size_t count) const;
    std::vector<uint8_t> All() const;

private:
    size_t m_Size;
    std::vector<uint8_t> m_Memory;  // when m_File is null
    std::FILE* m_File = nullptr;
};

}  // namespace tevoro::sim
