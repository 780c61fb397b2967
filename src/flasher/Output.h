#pragma once
// Everything the flasher prints goes through here: lines for people (stdout, or stderr with
// --json), errors (stderr, "tevoro-flash: ..."), the progress bar's in-place line, and the one
// JSON object of --json. Output never throws and never ends the program: a closed or full stdout
// only loses the text.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/Hex.h"  // Hex: values in the flasher's messages

namespace tevoro::cli {

class Output {
public:
    explicit Output(bool jsonMode) : m_Json(jsonMode) {}
    bool Json() const { return m_Json; }

    // One line for people.
    void Line(const std::string& text);
    // Several lines for people at once (the report of inspect and list).
    void Text(const std::string& text);
    void Error(const std::string& text);
    // Redraws the progress bar in place (terminal only); EndBar ends its line.
    void Bar(const std::string& text);
    void EndBar();
    // Redraws a block of lines in place (terminal only): the block drawn last is drawn over when
    // nothing else was printed since, else the new block starts below what was.
    void Board(const std::vector<std::string>& lines);
    // Strings that are not UTF-8 (a path, say) come out with U+FFFD in place of the bad bytes.
    void PrintJson(const nlohmann::json& j);

private:
    void Write(std::FILE* stream, const std::string& text);
    void EndBarLocked();
    std::FILE* Human() const { return m_Json ? stderr : stdout; }

    bool m_Json;
    bool m_BarOpen = false;
    size_t m_BoardLines = 0;  // lines of the block Board drew last, 0 once something else came
    std::mutex m_Lock;
};

}  // namespace tevoro::cli
