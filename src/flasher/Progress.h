#pragma once
// What a person sees of a running update: a line per stage, the write progress (a bar redrawn in
// place on a terminal, a plain line every 10 % otherwise) and the procedure's success message.
// Called on the updater's worker thread.

#include <cstdint>
#include <string_view>

#include "flasher/Output.h"
#include "update/UpdateFeedback.h"

namespace tevoro::cli {

const char* StageName(UpdateStage stage);

class CliProgress final : public UpdateFeedback {
public:
    CliProgress(Output& out, bool terminal) : m_Out(out), m_Terminal(terminal && !out.Json()) {}

    void OnStage(UpdateStage stage) override;
    // The bytes acknowledged, as a bar or a line every 10 %.
    void SetUpdateProgress(const TransferProgress& progress) override;
    // The procedure's success box: on a terminal it is just a line.
    void ShowUpdateMessage(std::u16string_view text) override;
    void EnableUpdateButton(bool) override {}
    void ShowSuccessText(bool) override {}

private:
    void Draw(uint32_t percent, uint32_t done, uint32_t total);

    Output& m_Out;
    bool m_Terminal;
    uint32_t m_LastTenth = 0;
    uint32_t m_LastPercent = 101;
};

}  // namespace tevoro::cli
