#include "flasher/FlashDump.h"

namespace tevoro::cli {

namespace {

std::string Utf8Name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return {name.begin(), name.end()};
}

}  // namespace

bool FlashDumpFile::Open(const std::filesystem::path& path, RunFiles& files, std::string& error) {
    m_Path = path;
    std::string reason;
    SafeFileOptions options;
    options.runFiles = &files;
    options.role = "the flash dump";
    if (!m_File.Create(path, options, &reason)) {
        error = Utf8Name(path) + " " + reason;
        return false;
    }
    return true;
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
