#pragma once
// The update log 1.txt: UTF-16LE with a byte-order mark, each text written through as it comes.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "protocol/Transfer.h"

namespace tevoro {

class UpdateLog : public LogWriter {
public:
    ~UpdateLog() override;
    // Creates (or empties) the file and writes the byte-order mark. False when it cannot be created.
    bool Create(const std::filesystem::path& path);
    void Close();
    bool IsOpen() const;
    const std::filesystem::path& Path() const { return m_Path; }
    // A failed write neither throws nor ends anything.
    void WriteLogText(std::u16string_view text) override;

private:
    std::FILE* m_File = nullptr;
    std::filesystem::path m_Path;
};

// Where 1.txt goes: beside the executable, else in $XDG_STATE_HOME/tevoro-update (or
// ~/.local/state/tevoro-update).
std::filesystem::path LogPathBesideExecutable();
std::filesystem::path LogPathInStateDirectory();

}  // namespace tevoro
