#pragma once
// Everything the flasher prints goes through here: lines for people (stdout, or stderr with
// --json), errors (stderr, "tevoro-flash: ..."), diagnostic lines of the layers below, the progress
// bar's in-place line, and the one JSON object of --json. Output never throws and never ends the
// program: a closed or full stdout only loses the text.
//
// Text for people may carry paths and device texts from outside: control characters (a newline in
// a file name, an escape sequence), C1 controls and bytes that are not UTF-8 are shown as \xNN, so
// a line stays one line and nothing reaches the terminal as a command. JSON is escaped by JSON.
//
// On Windows a stream that is a console gets its text through the console's wide API (whatever the
// console's code page); a pipe or a file gets the UTF-8 bytes unchanged.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/Hex.h"  // Hex: values in the flasher's messages

namespace tevoro::cli {

// text with every control character, C1 control and byte that is not part of a UTF-8 character
// written as \xNN; line ends too unless keepLineEnds.
std::string Printable(std::string_view text, bool keepLineEnds = false);

class Output {
public:
    explicit Output(bool jsonMode) : m_Json(jsonMode) {}
    bool Json() const { return m_Json; }

    // One line for people.
    void Line(const std::string& text);
    // Several lines for people at once (the report of inspect and list).
    void Text(const std::string& text);
    // The help or the version, on stdout even with --json (it is the answer asked for).
    void Help(const std::string& text);
    void Error(const std::string& text);
    // A diagnostic line (or lines) of the layers below, on stderr as they wrote it.
    void Diagnostic(std::string_view text);
    // Redraws the progress bar in place (terminal only); EndBar ends its line.
    void Bar(const std::string& text);
    void EndBar();
    // Redraws a block of lines in place (terminal only): the block drawn last is drawn over when
    // nothing else was printed since, else the new block starts below what was.
    void Board(const std::vector<std::string>& lines);
    // Strings that are not UTF-8 (a path, say) come out with U+FFFD in place of the bad bytes.
    void PrintJson(const nlohmann::json& j);

private:
    void Write(std::FILE* stream, std::string_view text);
    void EndBarLocked();
    std::FILE* Human() const { return m_Json ? stderr : stdout; }

    bool m_Json;
    bool m_BarOpen = false;
    size_t m_BarWidth = 0;    // characters of the widest bar drawn on the current line
    size_t m_BoardLines = 0;  // lines of the block Board drew last, 0 once something else came
    std::mutex m_Lock;
};

// Sends the diagnostic lines of the layers below (DebugOutput) through out until the returned
// object goes; the "m_DevicePath:" line is the flasher's own "controller:" line and is not shown.
class DiagnosticsTo {
public:
    explicit DiagnosticsTo(Output& out);
    ~DiagnosticsTo();
    DiagnosticsTo(const DiagnosticsTo&) = delete;
    DiagnosticsTo& operator=(const DiagnosticsTo&) = delete;
};

}  // namespace tevoro::cli
