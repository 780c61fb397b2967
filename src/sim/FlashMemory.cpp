/*
 * Keeps the simulated flash as pages, with storage only for those whose cells differ. An entry of
 * m_Pages is either the one byte value the whole page holds, or STORED with the number of a slot
 * that has its cells. Slots are blocks of memory or, for a flash above IN_MEMORY_LIMIT, places in
 * a temporary file opened when the first is needed. Fill, Program and Read split a range at the
 * page borders, and Store gives a page its slot before a part of it changes. Ranges are not
 * checked here: callers must keep them inside the flash.
 */
#include "sim/FlashMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "base/Utf8.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tevoro::sim {
namespace {

#ifdef _WIN32
int SeekTo(std::FILE* file, uint64_t at) {
    return _fseeki64(file, static_cast<__int64>(at), SEEK_SET);
}
#else
int SeekTo(std::FILE* file, uint64_t at) {
    return fseeko(file, static_cast<off_t>(at), SEEK_SET);
}
#endif

// A file no other program finds and the system removes once it is closed (or the process ends).
// folder: where it is (or was to be), for messages.
std::FILE* TemporaryFile(std::string& folder) {
#ifdef _WIN32
    // tmpfile() on Windows wants to write to the drive's root; use the user's temporary folder,
    // and let the system delete the file when it is closed ("D").
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // A result above MAX_PATH means the path did not fit. errno is set by hand on these paths
    // because Fail builds its message from it.
    if (n == 0 || n > MAX_PATH) {
        folder = "the temporary folder";
        errno = ENOENT;
        return nullptr;
    }
    folder = ToUtf8(std::u16string(dir, dir + n));
    if (GetTempFileNameW(dir, L"tfl", 0, name) == 0) {
        errno = EACCES;
        return nullptr;
    }
    return _wfopen(name, L"w+bD");
#else
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string name = folder + "/tevoro-sim-flash-XXXXXX";
    // mkostemp writes the final name into the string, which the unlink below needs; O_CLOEXEC
    // keeps the file from programs this process starts.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    ::unlink(name.c_str());
    // The name is already gone, so the open descriptor alone keeps the file alive.
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        // close may change errno, and the caller reports why fdopen failed.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
#endif
}

}  // namespace

// The page count rounds up: a size of two pages and one byte makes three pages, the last with a
// PageLength of 1.
FlashMemory::FlashMemory(size_t size, uint8_t fill)
    : m_Size(size),
      m_Pages((size + PAGE_SIZE - 1) / PAGE_SIZE, fill),
      m_InFile(size > IN_MEMORY_LIMIT) {}

FlashMemory::~FlashMemory() {
    if (m_File != nullptr) {
        std::fclose(m_File);
    }
}

size_t FlashMemory::PageLength(size_t page) const {
    return std::min(PAGE_SIZE, m_Size - page * PAGE_SIZE);
}

// Keeps only the first failure, as later ones often follow from it, and returns false so that
// callers can pass it straight on. errno is copied before the string work can change it.
bool FlashMemory::Fail(const std::string& what) const {
    const int error = errno;
    if (m_Error.empty()) {
        m_Error = "the simulated flash " + what + " its temporary file in " + m_FileName + ": " +
                  (error != 0 ? std::strerror(error) : "the file ended");
    }
    return false;
}

bool FlashMemory::OpenFile() {
    errno = 0;
    m_File = TemporaryFile(m_FileName);
    if (m_File == nullptr) {
        return Fail("could not create");
    }
    // Unbuffered: a page that does not fit is said by the write that stores it.
    std::setvbuf(m_File, nullptr, _IONBF, 0);
    return true;
}

bool FlashMemory::ReadSlot(uint32_t slot, size_t at, uint8_t* dest, size_t count) const {
    if (!m_InFile) {
        std::memcpy(dest, m_Memory[slot].get() + at, count);
        return true;
    }
    // A read that meets the end of the file sets no errno; cleared here, it lets Fail tell that
    // from a system error.
    errno = 0;
    // Widening the slot first keeps the product from wrapping where size_t has 32 bits.
    if (SeekTo(m_File, uint64_t{slot} * PAGE_SIZE + at) != 0 ||
        std::fread(dest, 1, count, m_File) != count) {
        // Without this the stream would keep its error or end mark after the failure. The fill
        // then gives the caller defined bytes, those of erased cells.
        std::clearerr(m_File);
        std::fill_n(dest, count, uint8_t{0xFF});
        return Fail("could not be read back from");
    }
    return true;
}

bool FlashMemory::WriteSlot(uint32_t slot, size_t at, const uint8_t* data, size_t count) {
    if (!m_InFile) {
        std::memcpy(m_Memory[slot].get() + at, data, count);
        return true;
    }
    errno = 0;
    if (SeekTo(m_File, uint64_t{slot} * PAGE_SIZE + at) != 0 ||
        std::fwrite(data, 1, count, m_File) != count) {
        std::clearerr(m_File);
        return Fail("could not be written to");
    }
    return true;
}

// Gives the page a slot filled with its one value, or returns the slot it has. The entry and
// m_SlotCount change only after the write succeeded, so a failure leaves the page as it was and
// its slot number free for the next try.
bool FlashMemory::Store(size_t page, uint32_t& slot) {
    uint32_t& entry = m_Pages[page];
    if ((entry & STORED) != 0) {
        slot = entry & ~STORED;
        return true;
    }
    bool reused = false;
    if (!m_FreeSlots.empty()) {
        slot = m_FreeSlots.back();
        m_FreeSlots.pop_back();
        reused = true;
    } else if (m_InFile) {
        if (m_File == nullptr && !OpenFile()) {
            return false;
        }
        slot = m_SlotCount;
    } else {
        m_Memory.push_back(std::make_unique<uint8_t[]>(PAGE_SIZE));
        slot = m_SlotCount;
    }
    uint8_t cells[PAGE_SIZE];
    std::memset(cells, static_cast<int>(entry), PAGE_SIZE);
    if (!WriteSlot(slot, 0, cells, PAGE_SIZE)) {
        // A slot taken from the free list goes back, or it would be lost.
        if (reused) {
            m_FreeSlots.push_back(slot);
        }
        return false;
    }
    if (!reused) {
        ++m_SlotCount;
    }
    entry = STORED | slot;
    return true;
}

bool FlashMemory::Fill(size_t offset, size_t count, uint8_t value) {
    for (size_t done = 0; done < count;) {
        const size_t page = (offset + done) / PAGE_SIZE;
        const size_t at = (offset + done) % PAGE_SIZE;
        // A range of 30 bytes that starts 10 before a page's end takes 10 there and 20 on the next
        // page.
        const size_t n = std::min(PageLength(page) - at, count - done);
        uint32_t& entry = m_Pages[page];
        if (at == 0 && n == PageLength(page)) {
            // The whole page: one value again, and its slot is free for another page.
            if ((entry & STORED) != 0) {
                m_FreeSlots.push_back(entry & ~STORED);
            }
            entry = value;
        } else if (entry != value) {
            // Only part of the page changes, so it needs a slot. A page already holding this value
            // throughout is passed over. A failure here leaves the pages before it filled.
            uint32_t slot = 0;
            uint8_t cells[PAGE_SIZE];
            std::memset(cells, value, n);
            if (!Store(page, slot) || !WriteSlot(slot, at, cells, n)) {
                return false;
            }
        }
        done += n;
    }
    return true;
}

bool FlashMemory::Program(size_t offset, const uint8_t* data, size_t count) {
    for (size_t done = 0; done < count;) {
        const size_t page = (offset + done) / PAGE_SIZE;
        const size_t at = (offset + done) % PAGE_SIZE;
        const size_t n = std::min(PageLength(page) - at, count - done);
        uint8_t cells[PAGE_SIZE];
        if (!Read(offset + done, cells, n)) {
            return false;
        }
        bool changes = false;
        for (size_t i = 0; i < n; ++i) {
            // A cell of 0xF0 programmed with 0x3C becomes 0x30, while an erased 0xFF takes the
            // data as it is.
            const uint8_t programmed = cells[i] & data[done + i];
            changes = changes || programmed != cells[i];
            cells[i] = programmed;
        }
        // Bits already clear stay as they are: a page of one value need not be stored for it.
        uint32_t slot = 0;
        if (changes && (!Store(page, slot) || !WriteSlot(slot, at, cells, n))) {
            return false;
        }
        done += n;
    }
    return true;
}

bool FlashMemory::FlipLowBit(size_t offset) {
    uint8_t cell = 0;
    uint32_t slot = 0;
    if (!Read(offset, &cell, 1) || !Store(offset / PAGE_SIZE, slot)) {
        return false;
    }
    // Unlike Program, this can also set a bit. Store came first because a page of one value has no
    // single cell to write.
    cell ^= 0x01;
    return WriteSlot(slot, offset % PAGE_SIZE, &cell, 1);
}

bool FlashMemory::Read(size_t offset, uint8_t* dest, size_t count) const {
    bool whole = true;
    for (size_t done = 0; done < count;) {
        const size_t page = (offset + done) / PAGE_SIZE;
        const size_t at = (offset + done) % PAGE_SIZE;
        const size_t n = std::min(PageLength(page) - at, count - done);
        const uint32_t entry = m_Pages[page];
        if ((entry & STORED) == 0) {
            std::memset(dest + done, static_cast<int>(entry), n);
        } else if (!ReadSlot(entry & ~STORED, at, dest + done, n)) {
            // The loop goes on after a bad page, so the rest of dest is still filled in; only the
            // result tells of the failure.
            whole = false;
        }
        done += n;
    }
    return whole;
}

std::vector<uint8_t> FlashMemory::All() const {
    std::vector<uint8_t> all(m_Size);
    // The result is not looked at: a page that could not be read back shows as 0xFF here, and Fail
    // has noted the error.
    Read(0, all.data(), m_Size);
    return all;
}

}  // namespace tevoro::sim
