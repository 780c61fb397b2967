#pragma once
// The file --sim-flash-out writes the simulated flash to. It is opened with the run's other outputs
// before the update (RunOutputs), so a bad path is refused before anything runs, and it is the file
// the path names (SafeFile): a symbolic link at the last component is refused, not followed, and so
// is anything but a regular file and any file the run reads or writes already.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/SafeFile.h"

namespace tevoro::cli {

class FlashDumpFile {
public:
    // The file opened (and emptied) for path.
    void Use(SafeFile file, const std::filesystem::path& path);
    // False when not all bytes were written; error says why.
    bool Write(const std::vector<uint8_t>& bytes, std::string& error);

private:
    std::filesystem::path m_Path;
    SafeFile m_File;
};

}  // namespace tevoro::cli
