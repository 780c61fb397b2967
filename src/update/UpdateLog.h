#pragma once
// The update log 1.txt: UTF-16LE with a byte-order mark, each text written through as it comes.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "update/Transfer.h"

namespace tevoro {

class UpdateLog : public LogWriter {
public:
    UpdateLog() = default;
    ~UpdateLog() override;
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;

    // Creates (or empties) the file and writes the byte-order mark. False when it cannot be
    // created; error (if given) says why.
    bool Create(const std::filesystem::path& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const;
    std::filesystem::path Path() const;
    // Appends the text's UTF-16LE code units and hands them to the system at once, so a process
    // killed right after keeps them. A failed write (or no open log) neither throws nor ends
    // anything.
    void WriteLogText(std::u16string_view text) override;

private:
    mutable std::mutex m_Lock;
    std::FILE* m_File = nullptr;
    std::filesystem::path m_Path;
};

// Where 1.txt goes: beside the executable, else in $XDG_STATE_HOME/tevoro-update (or
// ~/.local/state/tevoro-update). Either is empty when it cannot be determined.
std::filesystem::path LogPathBesideExecutable();
std::filesystem::path LogPathInStateDirectory();

// Creates the log at the first place that works: explicit if not empty (and nothing else then),
// otherwise besideExecutable, then inStateDirectory (whose directories are created). Diagnostic
// lines on standard error name a fallback or say that no log could be created. Returns the path
// created, empty when none.
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory);

// A diagnostic line for whoever runs the program from a terminal (standard error).
void UpdateDiagnostic(std::string_view line);

}  // namespace tevoro
