#pragma once
// Files that several programs keep in one folder at the same time: a lock that takes turns between
// them, and renames that either replace what is there or never do.

#include <filesystem>
#include <string>

namespace tevoro {

// An exclusive hold on a lock file, for a short piece of work on a folder that another program may
// do at the same moment (the kept traces' rotation). Waits while another program holds it; the
// hold ends with this object (or with the process).
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Makes the lock file when missing (readable by its owner only) and takes the hold. False
    // (reason set: "cannot be opened: ...") when it cannot be had; a symbolic link is not followed.
    bool Take(const std::filesystem::path& lockFile, std::string* reason = nullptr);

private:
#ifdef _WIN32
    void* m_Handle = nullptr;
#else
    int m_Fd = -1;
#endif
};

// Renames from to to, replacing a file there. True when from is not there (nothing to move).
bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason = nullptr);

// Renames from to to only when nothing is at to: a file there is never replaced, even by another
// program's rename at the same moment. False (reason "is there already" or the system's) when not
// done.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* reason = nullptr);

}  // namespace tevoro
