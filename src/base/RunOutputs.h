#pragma once
// The files a run writes besides the files it reads (a report trace, a flash dump, the update log,
// the folder of several logs), made ready as one before the run writes anything: each is checked
// against the files the run reads and the outputs before it, then every one is opened, and only
// once all of them could be opened is any emptied. A run refused on the way leaves every file as
// it was; a file or folder it made on the way is removed again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/RunFiles.h"
#include "base/SafeFile.h"

namespace tevoro {

class RunOutputs {
public:
    enum class Kind {
        File,    // opened and emptied here, then handed over (Take)
        Folder,  // the run writes its files in it: made here when missing
        Later,   // opened by its own writer once the run has begun (the update log): only checked
    };

    struct Refusal {
        enum class Why {
            SameFile,  // it is one of the run's files, or an output before it, under some name
            Unusable,  // it cannot be opened or made; reason says why
        };
        size_t output = 0;  // as Add returned it
        Why why = Why::Unusable;
        // Completes a sentence that starts with the output's path: "is the same file as the trace
        // out.txt", "is a symbolic link", "is not a folder", ...
        std::string reason;
    };

    // files: what the run reads (the image, a scenario). Once all are had, each output opened joins
    // it under its role, so a file opened later (the log) is refused when it is one of them. Must
    // outlive this.
    explicit RunOutputs(RunFiles& files);
    ~RunOutputs();  // discards what was opened and not taken
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // Adds an output under its role ("the trace", ...); returns its number for Refusal and Take.
    size_t Add(const std::filesystem::path& path, std::string role, Kind kind,
               SafeFileOptions options = {});

    // Looks at every output in the order added and touches none: it must not be one of the run's
    // files or an output added before it (told apart by identity, or for a file not made yet by
    // the place it would be made in), and a folder that is there must be a directory.
    std::optional<Refusal> Check() const;

    // Makes the missing folders, opens every file (making the missing ones) and, once all are open,
    // empties them. On a refusal nothing was emptied, and what was made is removed again.
    std::optional<Refusal> Open();

    // The opened file of output (a File), moved out: its writer owns it from now on.
    SafeFile Take(size_t output);

private:
    struct Output {
        std::filesystem::path path;
        std::string role;
        Kind kind;
        SafeFileOptions options;
        SafeFile file;
        std::vector<std::filesystem::path> madeFolders;  // deepest last
    };

    void Undo();

    RunFiles& m_Files;
    std::vector<Output> m_Outputs;
};

}  // namespace tevoro
