#include "flasher/FlashDump.h"

namespace tevoro::cli {

bool FlashDumpFile::Open(const std::filesystem::path& path, std::string& error) {
    m_Path = path;
    std::string reason;
    if (!m_File.Create(path, SafeFileOptions{}, &reason)) {
        error = path.string() + " " + reason;
        return false;
    }
    return true;
}

bool FlashDumpFile::Write(const std::vector<uint8_t>& bytes, std::string& error) {
    std::string reason;
    if (!m_File.Write(bytes.data(), bytes.size(), &reason)) {
        error = m_Path.string() + " cannot be written: " + reason;
        return false;
    }
    m_File.Close();
    return true;
}

}  // namespace tevoro::cli
