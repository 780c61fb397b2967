#pragma once
// A file the program writes (the update log, the report trace, a flash dump) at a path that may lie
// in a directory other users can write to. It opens the file the path names and nothing else: not
// the target of a symbolic link (or on Windows a junction) planted there, not a device or a pipe,
// not a hard link to some other file, not a file the same run reads or writes under another name;
// and while it is open no other run writes the same file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/RunFiles.h"

namespace tevoro {

struct SafeFileOptions {
    // A file that is created is readable by its owner only (0600) instead of by everyone (0644).
    bool ownerOnly = false;
    // Held exclusively for as long as it stays open: another opener of the same file (another
    // process, or another SafeFile in this one) is refused before anything in the file is touched.
    bool exclusive = true;
    // Another program may rename or remove the file while it is open (on Windows the handle shares
    // deletion; elsewhere this is always so): a file kept among others that are rotated.
    bool renamable = false;
    // The run's other files: one of them is refused ("is the same file as the image fw.dat")
    // before anything in it is touched. When role is given, the file opened is added to them.
    RunFiles* runFiles = nullptr;
    std::string role{};
};

class SafeFile {
public:
    SafeFile() = default;
    ~SafeFile();
    SafeFile(SafeFile&& other) noexcept;
    SafeFile& operator=(SafeFile&& other) noexcept;
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Opens path for writing, creating it when missing, and empties it. False when refused or
    // failed; a file refused is left exactly as it was. reason (if given) then completes a sentence
    // that starts with the path: "is a symbolic link", "is not a regular file", "has more than one
    // hard link", "is the same file as the image fw.dat", "is in use by another run", "cannot be
    // opened: <system reason>", ...
    bool Create(const std::filesystem::path& path, const SafeFileOptions& options = {},
                std::string* reason = nullptr);

    // Create in two steps, for a run that writes several files and must leave each as it was
    // unless it can have all of them: Open does every check and takes the hold but leaves what is
    // in the file; Empty then empties it. Discard instead gives the file up, and removes it when
    // Open made it.
    bool Open(const std::filesystem::path& path, const SafeFileOptions& options = {},
              std::string* reason = nullptr);
    bool Empty(std::string* reason = nullptr);
    void Discard();

    // Hands all size bytes to the system at once (nothing is held back in the program), so a
    // process killed right after keeps them. False when not all of them were written; reason says
    // why. Some of them may have reached the file then.
    bool Write(const void* data, size_t size, std::string* reason = nullptr);

    // Cuts the file to size bytes; the next write goes right after them.
    bool TruncateTo(uint64_t size);

    // Closes the file and gives up the hold on it.
    void Close();
    bool IsOpen() const;

private:
#ifdef _WIN32
    void* m_Handle = nullptr;  // a HANDLE; null when not open
#else
    int m_Fd = -1;
#endif
    std::filesystem::path m_Path;
    bool m_Made = false;  // Open made the file: there was none
};

}  // namespace tevoro
