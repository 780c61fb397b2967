#include "flasher/Output.h"

#include <cstdio>

namespace tevoro::cli {

void Output::Write(std::FILE* stream, const std::string& text) {
    // A failed write (stdout closed by the reader, a full disk) is ignored: the update goes on.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void Output::EndBarLocked() {
    m_BoardLines = 0;
    if (m_BarOpen) {
        Write(stdout, "\n");
        m_BarOpen = false;
    }
}

void Output::Line(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(Human(), text + '\n');
}

void Output::Text(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(Human(), text);
}

void Output::Error(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(stderr, "tevoro-flash: " + text + '\n');
}

void Output::Bar(const std::string& text) {
    std::lock_guard lock(m_Lock);
    Write(stdout, '\r' + text + "\x1b[K");
    m_BarOpen = true;
}

void Output::Board(const std::vector<std::string>& lines) {
    std::string text;
    std::lock_guard lock(m_Lock);
    if (m_BarOpen) {
        text += '\n';
        m_BarOpen = false;
    }
    if (m_BoardLines != 0) {
        text += "\x1b[" + std::to_string(m_BoardLines) + "A";  // back to the block's first line
    }
    for (const std::string& line : lines) {
        text += '\r' + line + "\x1b[K\n";
    }
    Write(stdout, text);
    m_BoardLines = lines.size();
}

void Output::EndBar() {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
}

void Output::PrintJson(const nlohmann::json& j) {
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(m_Lock);
    Write(stdout, text + '\n');
}

}  // namespace tevoro::cli
