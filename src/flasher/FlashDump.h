#pragma once
// The file --sim-flash-out writes the simulated flash to. It is opened before the update so a bad
// path is refused before anything runs, and it is the file the path names: a symbolic link at the
// last component is refused, not followed, and so is anything but a regular file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tevoro::cli {

class FlashDumpFile {
public:
    FlashDumpFile() = default;
    ~FlashDumpFile();
    FlashDumpFile(const FlashDumpFile&) = delete;
    FlashDumpFile& operator=(const FlashDumpFile&) = delete;

    // Creates or empties path. False when refused or failed; error then says why, path first.
    bool Open(const std::string& path, std::string& error);
    // False when not all bytes were written; error says why.
    bool Write(const std::vector<uint8_t>& bytes, std::string& error);

private:
    std::string m_Path;
#ifdef _WIN32
    std::FILE* m_File = nullptr;
#else
    int m_Fd = -1;
#endif
};

}  // namespace tevoro::cli
