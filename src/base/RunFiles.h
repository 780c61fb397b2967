#pragma once
// The files one run reads and writes (the image, a scenario, the log, the trace, a flash dump), so
// that no file the run writes is one of the others under another name: "--log fw.dat", a hard link
// to the image, "./fw.dat". Files are told apart by what they are, not by how they are named: the
// device and inode, or on Windows the volume serial number and the file index. A file the run has
// yet to make is told apart by where it would be made: the directory (by identity) and the name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tevoro {

struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file path leads to (links followed); none when nothing is there or it cannot
// be examined.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

// Where a file that is not there yet would be made: the directory it would go in, by identity, and
// its name as the system compares names (on Windows without regard to case, and without the dots
// and spaces it drops from the end of a name). When that directory is not there either, the whole
// path made absolute stands for both.
struct FilePlace {
    std::optional<FileIdentity> directory;
    std::string name;
    bool operator==(const FilePlace&) const = default;
};
FilePlace PlaceOf(const std::filesystem::path& path);

class RunFiles {
public:
    struct Entry {
        std::optional<FileIdentity> id;  // none for a file the run has yet to make
        std::optional<FilePlace> place;  // where that one would be made
        std::string role;                // "the image", "the scenario", "the log", ...
        std::filesystem::path path;
    };

    // Records a file of the run under its role; a path that leads to nothing is not recorded (it
    // cannot be any other file yet).
    void Add(const std::filesystem::path& path, std::string role);
    void Add(const FileIdentity& id, const std::filesystem::path& path, std::string role);
    // Records a file the run is going to write: by its identity when it is there, else by the
    // place it would be made in, so that two names of one file not made yet are told apart too.
    void AddPlanned(const std::filesystem::path& path, std::string role);

    // The recorded file with this identity, if any.
    const Entry* Find(const FileIdentity& id) const;

    // How a file that is one of the recorded ones is refused, completing a sentence that starts
    // with its own path: "is the same file as the image fw.dat". Empty when path leads to none of
    // them.
    std::string SameFileAs(const std::filesystem::path& path) const;
    static std::string SameFileAs(const Entry& entry);

private:
    std::vector<Entry> m_Entries;
};

}  // namespace tevoro
