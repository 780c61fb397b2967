/*
 * Gives the update tests a directory of their own and the means to fill and inspect it. WriteFile
 * and ReadFile move whole files as raw bytes, and LogBytes builds the bytes a log should hold, to
 * be compared with what ReadFile returns.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tevoro::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        m_Path = std::filesystem::temp_directory_path() /
                 ("tevoro-update-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(m_Path);
    }
    ~TempDir() {
        // The error_code overload does not throw on a file system error, as a destructor must not.
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    // A copy would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

private:
    std::filesystem::path m_Path;
};

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, not as an error.
inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The UTF-16LE bytes of a log: the mark, then the texts.
inline std::vector<uint8_t> LogBytes(std::initializer_list<std::u16string_view> texts) {
    std::vector<uint8_t> bytes{0xFF, 0xFE};
    for (auto text : texts) {
        for (char16_t unit : text) {
            // Low byte first: u"b" after the mark gives FF FE 62 00.
            bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
    }
    return bytes;
}

}  // namespace tevoro::testing
