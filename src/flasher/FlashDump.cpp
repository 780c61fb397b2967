/*
 * Holds an output file that is already open: Use takes it over, and Write puts the whole flash
 * into it, closing it on success or prefixing the reason with the path on failure.
 */
#include "flasher/FlashDump.h"

namespace tevoro::cli {

namespace {

std::string Utf8Name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return {name.begin(), name.end()};
}

}  // namespace

void FlashDumpFile::Use(SafeFile file, const std::filesystem::path& path) {
    m_File = std::move(file);
    m_Path = path;
}

bool FlashDumpFile::Write(const std::vector<uint8_t>& bytes, std::string& error) {
    std::string reason;
    if (!m_File.Write(bytes.data(), bytes.size(), &reason)) {
        error = Utf8Name(m_Path) + " " + reason;
        return false;
    }
    m_File.Close();
    return true;
}

}  // namespace tevoro::cli
