#include "image/FirmwareImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/ByteOrder.h"
#include "base/SystemPath.h"

namespace tevoro {

std::array<uint8_t, FIRMWARE_HEADER_SIZE> kv_firmware_header::Encode() const {
    std::array<uint8_t, FIRMWARE_HEADER_SIZE> b{};
    StoreU16(&b[0], version);
    StoreU16(&b[2], beta);
    StoreU32(&b[4], reserved4);
    StoreU32(&b[8], fileContent);
    StoreU32(&b[12], pid);
    std::copy_n(reserved16, sizeof reserved16, b.begin() + 16);
    return b;
}

kv_firmware_header kv_firmware_header::Decode(const uint8_t* bytes28) {
    kv_firmware_header h;
    h.version = LoadU16(bytes28 + 0);
    h.beta = LoadU16(bytes28 + 2);
    h.reserved4 = LoadU32(bytes28 + 4);
    h.fileContent = LoadU32(bytes28 + 8);
    h.pid = LoadU32(bytes28 + 12);
    std::copy_n(bytes28 + 16, sizeof h.reserved16, h.reserved16);
    return h;
}

ImageLayout ImageLayout::Derive(uint32_t fileContent, uint32_t imageOffset,
                                uint32_t eraseUnitSize) {
    ImageLayout layout;
    layout.imageOffset = imageOffset;
    layout.total = fileContent - imageOffset;
    layout.checkBlockCount =
        static_cast<uint32_t>((uint64_t{layout.total} + CHECK_BLOCK_SIZE - 1) / CHECK_BLOCK_SIZE);
    if (eraseUnitSize != 0) {
        const uint64_t units = (uint64_t{layout.total} + eraseUnitSize - 1) / eraseUnitSize;
        layout.blockCount = static_cast<uint32_t>(units);
    }
    return layout;
}

bool FirmwareFile::Open(const std::filesystem::path& given, std::string* error) {
    Close();
    // The long form on Windows: an image deeper than 260 characters opens too.
    const std::filesystem::path path = SystemPath(given);
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    // Stat first: a directory or a pipe is no image, and opening a pipe would block the caller.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return fail(ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                                     : "no such file");
    }
    if (std::filesystem::is_directory(status)) {
        return fail("is a directory");
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fail("not a regular file");
    }
    errno = 0;
    m_File.open(path, std::ios::in | std::ios::binary);
    if (!m_File.is_open()) {
        const int why = errno;
        return fail(std::string("cannot be opened: ") +
                    (why != 0 ? std::strerror(why) : "the system gave no reason"));
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        Close();
        return fail("cannot tell its size: " + ec.message());
    }
    m_Size = uint64_t{size};
    return true;
}

void FirmwareFile::Close() {
    if (m_File.is_open()) {
        m_File.close();
    }
    m_File.clear();
    m_Size = 0;
    m_Next = kNowhere;
}

bool FirmwareFile::IsOpen() const {
    return m_File.is_open();
}

uint64_t FirmwareFile::Size() const {
    return m_Size;
}

uint32_t FirmwareFile::ReadAt(uint64_t position, uint8_t* dest, uint32_t count) {
    if (!m_File.is_open() || count == 0 ||
        position > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) {
        return 0;
    }
    m_File.clear();
    // A read that goes on where the last one ended (the transfer's chunks) is served from the
    // stream's buffer: a seek would drop it and cost two calls to the system for every chunk.
    if (position != m_Next &&
        !m_File.seekg(static_cast<std::streamoff>(position), std::ios::beg)) {
        m_File.clear();
        m_Next = kNowhere;
        return 0;
    }
    m_File.read(reinterpret_cast<char*>(dest), static_cast<std::streamsize>(count));
    const std::streamsize got = m_File.gcount();
    m_File.clear();  // a short read sets eof and fail; the next positioned read starts afresh
    m_Next = got == static_cast<std::streamsize>(count) ? position + count : kNowhere;
    return got > 0 ? static_cast<uint32_t>(got) : 0;
}

}  // namespace tevoro
