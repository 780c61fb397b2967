#pragma once
// The update log 1.txt: UTF-16LE with a byte-order mark, each text written through as it comes.
// Where the log goes is LogPlacement.h's business.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/RunFiles.h"
#include "base/SafeFile.h"

namespace tevoro {

// Appends one text to the update log (UTF-16 code units, no terminator of its own).
class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void WriteLogText(std::u16string_view text) = 0;
    // Appends several texts in their order. A writer that hands its texts to the system may hand
    // these over together; the log still ends on a whole text whatever happens to the process.
    virtual void WriteLogTexts(std::span<const std::u16string_view> texts) {
        for (const std::u16string_view text : texts) {
            WriteLogText(text);
        }
    }
};

// A value as the log writes it: lower-case hexadecimal, no leading zeros, no "0x".
std::u16string LogHex(uint64_t value);
// The same, appended to text.
void AppendLogHex(std::u16string& text, uint64_t value);

class UpdateLog : public LogWriter {
public:
    UpdateLog() = default;
    ~UpdateLog() override;
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;

    // Creates (or empties) the file and writes the byte-order mark. False when it cannot be
    // created; error (if given) then completes a sentence that starts with the path. A symbolic
    // link, anything but a regular file, and a log another run is writing are refused and left
    // untouched, and so is a file of the run's (SetRunFiles). The log stays held against other
    // runs until it is closed.
    bool Create(const std::filesystem::path& path, std::string* error = nullptr);
    // The files of the run the log belongs to (null: none): Create refuses to make the log of any
    // of them, and adds the log it makes. Must outlive the creates.
    void SetRunFiles(RunFiles* files);
    void Close();
    bool IsOpen() const;
    // The last Create made the log (it may have been closed since); Path() names it.
    bool Created() const;
    // The log the last Create made, or empty.
    std::filesystem::path Path() const;
    // Appends the text's UTF-16LE code units and hands them to the system at once, so a process
    // killed right after keeps them. A failed write (or no open log) neither throws nor ends
    // anything. The first failed write says so once on the diagnostic output; the log then ends
    // with the last text written whole, and nothing more is written to it.
    void WriteLogText(std::u16string_view text) override;
    // The texts in one write to the system: a process killed around it keeps all of them or none.
    // A failed write drops them all.
    void WriteLogTexts(std::span<const std::u16string_view> texts) override;
    // A write to the log since it was created has failed: the log is incomplete.
    bool WriteFailed() const;

private:
    mutable std::mutex m_Lock;
    SafeFile m_File;
    RunFiles* m_RunFiles = nullptr;
    std::filesystem::path m_Path;
    uint64_t m_Size = 0;  // bytes of whole texts in the file
    std::atomic<bool> m_WriteFailed{false};
};

}  // namespace tevoro
