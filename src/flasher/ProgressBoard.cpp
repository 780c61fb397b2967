/*
 * Shows several runs at once, one row per controller. Each run reports through its RowProgress,
 * which passes its row number to the board; the board updates that row under m_Lock and then
 * either redraws the whole block or prints one plain line prefixed with the id. Output's lock is
 * taken inside the board's, and Output does not call back, so the order stays the same.
 */
#include "flasher/ProgressBoard.h"

#include <algorithm>
#include <cstdio>

#include "base/Utf8.h"
#include "flasher/Progress.h"

namespace tevoro::cli {

ProgressBoard::ProgressBoard(Output& out, bool terminal, std::vector<std::string> ids)
    : m_Out(out), m_Terminal(terminal && !out.Json()), m_Ids(std::move(ids)), m_Rows(m_Ids.size()) {
    // Ids count for at most 40 characters, so one long path does not push every bar to the right.
    // With ids of 10 and 60 characters the short one is padded to 40 and the long one is printed
    // whole, its bar starting 20 columns later.
    for (const std::string& id : m_Ids) {
        m_Width = std::max(m_Width, std::min<size_t>(id.size(), 40));
    }
}

void ProgressBoard::Start() {
    std::lock_guard lock(m_Lock);
    for (Row& row : m_Rows) {
        row.state = "waiting";
    }
    DrawLocked();
}

void ProgressBoard::Stage(size_t i, UpdateStage stage) {
    std::lock_guard lock(m_Lock);
    m_Rows[i].state = StageName(stage);
    // The board shows "done" as a state, but the plain output leaves that stage out.
    if (m_Terminal) {
        DrawLocked();
    } else if (!m_Out.Json() && stage != UpdateStage::Done) {
        m_Out.Line(m_Ids[i] + ": stage: " + StageName(stage));
    }
}

void ProgressBoard::Bytes(size_t i, uint32_t done, uint32_t total) {
    // Multiplied in 64 bits, since done * 100 passes the 32-bit range from 42,949,673 bytes on. A
    // total of 0 counts as complete and avoids the division.
    const uint32_t percent = total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
    std::lock_guard lock(m_Lock);
    Row& row = m_Rows[i];
    if (m_Terminal) {
        // percent starts at 0, so row.bar is what lets a first report of 0 % cause a redraw.
        if (row.percent != percent || !row.bar) {
            row.percent = percent;
            row.bar = true;
            DrawLocked();
        }
    } else if (!m_Out.Json() && percent / 10 != row.lastTenth) {
        row.lastTenth = percent / 10;
        m_Out.Line(m_Ids[i] + ": write: " + std::to_string(percent) + "%  " + std::to_string(done) +
                   " / " + std::to_string(total) + " bytes");
    }
}

void ProgressBoard::Message(size_t i, const std::string& text) {
    std::lock_guard lock(m_Lock);
    if (m_Terminal) {
        m_Rows[i].state = text;
        DrawLocked();
    } else {
        m_Out.Line(m_Ids[i] + ": " + text);
    }
}

// Without a terminal the result is only stored; nothing is printed here.
void ProgressBoard::Ended(size_t i, const std::string& result) {
    std::lock_guard lock(m_Lock);
    m_Rows[i].state = result;
    if (m_Terminal) {
        DrawLocked();
    }
}

// The caller holds m_Lock, which is not recursive. Every row is sent each time, so the line count
// stays constant and Board can move the cursor up over exactly the block it drew before.
void ProgressBoard::DrawLocked() {
    if (!m_Terminal) {
        return;
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        const Row& row = m_Rows[i];
        std::string line = m_Ids[i];
        line.resize(std::max(line.size(), m_Width), ' ');
        constexpr uint32_t width = 30;
        const uint32_t filled = row.percent * width / 100;
        line += "  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
        char pct[8];
        // Padded to three digits, "  7%" and "100%" take the same width and the states after them
        // line up.
        std::snprintf(pct, sizeof pct, "%3u%%", row.percent);
        line += pct;
        line += "  " + row.state;
        lines.push_back(std::move(line));
    }
    m_Out.Board(lines);
}

void RowProgress::SetUpdateProgress(const TransferProgress& progress) {
    if (progress.total != 0) {
        m_Board.Bytes(m_Row, progress.done, progress.total);
    }
}

void RowProgress::ShowUpdateMessage(std::u16string_view text) {
    m_Board.Message(m_Row, ToUtf8(text));
}

}  // namespace tevoro::cli
