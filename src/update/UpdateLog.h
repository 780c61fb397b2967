#pragma once
// The update log 1.txt: UTF-16LE with a byte-order mark, each text written through as it comes.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/SafeFile.h"
#include "update/Transfer.h"

namespace tevoro {

class UpdateLog : public LogWriter {
public:
    UpdateLog() = default;
    ~UpdateLog() override;
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;

    // Creates (or empties) the file and writes the byte-order mark. False when it cannot be
    // created; error (if given) then completes a sentence that starts with the path. A symbolic
    // link, anything but a regular file, and a log another run is writing are refused and left
    // untouched. The log stays held against other runs until it is closed.
    bool Create(const std::filesystem::path& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const;
    std::filesystem::path Path() const;
    // Appends the text's UTF-16LE code units and hands them to the system at once, so a process
    // killed right after keeps them. A failed write (or no open log) neither throws nor ends
    // anything. The first failed write says so once on standard error; the log then ends with the
    // last text written whole, and nothing more is written to it.
    void WriteLogText(std::u16string_view text) override;
    // A write to the log since it was created has failed: the log is incomplete.
    bool WriteFailed() const;

private:
    mutable std::mutex m_Lock;
    SafeFile m_File;
    std::filesystem::path m_Path;
    uint64_t m_Size = 0;  // bytes of whole texts in the file
    std::atomic<bool> m_WriteFailed{false};
};

// What the default places of the log depend on; CurrentLogPlacement() gives the running process's.
struct LogPlacement {
    // The effective user the log is written as. A default place is used only in a directory this
    // user owns (or, for the state directory, under the nearest existing one it owns), so a run as
    // root never creates files or folders in another user's home. None: no such check.
    std::optional<uint32_t> user;
    // XDG_STATE_HOME and HOME; empty when unset.
    std::string xdgStateHome;
    std::string home;
    // The log is never put beside an executable installed under one of these.
    std::vector<std::filesystem::path> systemDirectories;
    // Where root's runs log when the executable's directory is not to be used.
    std::filesystem::path systemLogPath;
};
LogPlacement CurrentLogPlacement();

// Where 1.txt goes: beside the executable, else in $XDG_STATE_HOME/tevoro-update (or
// ~/.local/state/tevoro-update); for root (effective user 0) the second place is
// /var/log/tevoro-update/1.txt, whatever HOME says. Either is empty when it cannot be determined.
std::filesystem::path LogPathBesideExecutable();
std::filesystem::path LogPathInStateDirectory();
std::filesystem::path LogPathInStateDirectory(const LogPlacement& placement);

// Creates the log at the first place that works: explicit if not empty (and nothing else then),
// otherwise besideExecutable, then inStateDirectory (whose directories are created). Diagnostic
// lines on standard error name a fallback or say that no log could be created. Returns the path
// created, empty when none.
// A default place is skipped (with a diagnostic) when it is not the placement's user's directory,
// and beside the executable when that lies under a system directory (/usr, ...). An explicit path
// is the user's choice and gets only the checks of Create.
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory);
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory,
                                      const LogPlacement& placement);

// A diagnostic line for whoever runs the program from a terminal (standard error).
void UpdateDiagnostic(std::string_view line);

}  // namespace tevoro
