/*
 * Turns the callbacks of one update run into terminal or log output. Stages and messages become
 * lines, while byte counts go through SetUpdateProgress to Draw, which remembers the last figure
 * shown and drops calls that would repeat it. Output locks each print, but Draw's own memory has
 * no lock, so the callbacks of one object must not overlap.
 */
#include "flasher/Progress.h"

#include <algorithm>
#include <string>

#include "base/Utf8.h"
#include "update/Transfer.h"

namespace tevoro::cli {

const char* StageName(UpdateStage stage) {
    switch (stage) {
        case UpdateStage::TypeCheck:
            return "type check";
        case UpdateStage::DeviceInfo:
            return "device information";
        case UpdateStage::Erase:
            return "erase";
        case UpdateStage::Write:
            return "write";
        case UpdateStage::BodyCheck:
            return "flash check";
        case UpdateStage::SaveHead:
            return "save head";
        case UpdateStage::HeadCheck:
            return "head check";
        case UpdateStage::Restart:
            return "restart";
        case UpdateStage::Done:
            return "done";
    }
    return "unknown";
}

void CliProgress::OnStage(UpdateStage stage) {
    if (!m_Out.Json() && stage != UpdateStage::Done) {
        m_Out.Line(std::string("stage: ") + StageName(stage));
    }
}

void CliProgress::SetUpdateProgress(const TransferProgress& progress) {
    if (progress.total == 0) {
        return;  // the bar back to 0 at success: nothing to show on a terminal
    }
    Draw(ProgressPercent(progress.done, progress.total), progress.done, progress.total);
}

// Printed with --json too, unlike stages and progress: Line then writes to stderr, which leaves
// stdout to the JSON.
void CliProgress::ShowUpdateMessage(std::u16string_view text) {
    m_Out.Line(ToUtf8(text));
}

void CliProgress::Draw(uint32_t percent, uint32_t done, uint32_t total) {
    if (m_Out.Json()) {
        return;
    }
    // Called for every chunk, between its acknowledgement and the next report: nothing is built
    // unless the figure shown changes.
    if (m_Terminal ? percent == m_LastPercent : percent / 10 == m_LastTenth) {
        return;
    }
    const std::string bytes =
        total == 0 ? std::string()
                   : "  " + std::to_string(done) + " / " + std::to_string(total) + " bytes";
    if (m_Terminal) {
        m_LastPercent = percent;
        constexpr uint32_t width = 30;
        // 57 % gives 57 * 30 / 100 = 17 marks and 13 dots. percent must stay within 100: at 104
        // filled is 31 and width - filled wraps round.
        const uint32_t filled = percent * width / 100;
        m_Out.Bar("write [" + std::string(filled, '#') + std::string(width - filled, '.') + "] " +
                  std::to_string(percent) + "%" + bytes);
        if (percent >= 100) {
            m_Out.EndBar();
        }
    } else {
        // Plain lines for logs and pipes: one every 10 %.
        m_LastTenth = percent / 10;
        m_Out.Line("write: " + std::to_string(percent) + "%" + bytes);
    }
}

}  // namespace tevoro::cli
