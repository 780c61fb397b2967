#include "flasher/Progress.h"

#include <algorithm>
#include <string>

#include "base/Utf8.h"
#include "flasher/Signals.h"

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

void CliProgress::PassOnStop() {
    const int signal = StopSignal();
    if (signal == 0 || !m_RequestStop) {
        return;
    }
    // Every caller (the worker, the waiting main thread) returns only once the stop is requested,
    // even while the other is still saying so; the request is idempotent, the message goes once.
    m_RequestStop();
    if (!m_StopSent.exchange(true)) {
        // The update looks for a stop last before it saves the head; from there on it runs to its
        // end (head check, the wait before the restart, the restart).
        if (m_PastLastStop.load()) {
            m_Out.Error(std::string(StopCauseText(signal)) +
                        ": the head is saved, the update runs to its end (the same signal again "
                        "quits at once)");
        } else {
            m_Out.Error(std::string(StopCauseText(signal)) +
                        ": stopping before the next chunk or stage (the same signal again quits "
                        "at once)");
        }
    }
}

void CliProgress::OnStage(UpdateStage stage) {
    if (stage == UpdateStage::SaveHead || stage == UpdateStage::HeadCheck ||
        stage == UpdateStage::Restart || stage == UpdateStage::Done) {
        m_PastLastStop.store(true);
    }
    PassOnStop();
    if (!m_Out.Json() && stage != UpdateStage::Done) {
        m_Out.Line(std::string("stage: ") + StageName(stage));
    }
}

void CliProgress::OnBytes(uint32_t done, uint32_t total) {
    m_SeenBytes = true;
    PassOnStop();
    const uint32_t percent = total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
    Draw(percent, done, total);
}

void CliProgress::SetUpdateProgress(uint32_t percent) {
    if (!m_SeenBytes && percent > 0) {
        Draw(std::min(percent, 100u), 0, 0);
    }
}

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
