#pragma once
// What a support archive unpacked into a folder holds: its one folder, and the files in it by their
// names there ("traces/last-run.trace"), sorted.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tevoro::test {

struct UnpackedArchive {
    std::filesystem::path folder;  // the archive's one folder, below the folder it was unpacked in
    std::vector<std::string> files;
};

inline UnpackedArchive ReadUnpacked(const std::filesystem::path& unpacked) {
    namespace fs = std::filesystem;
    UnpackedArchive result;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        if (entry.is_regular_file()) {
            const fs::path relative = fs::relative(entry.path(), unpacked);
            result.folder = unpacked / *relative.begin();
            result.files.push_back(fs::relative(entry.path(), result.folder).generic_string());
        }
    }
    std::sort(result.files.begin(), result.files.end());
    return result;
}

}  // namespace tevoro::test
