#pragma once
// What a person sees of update --all while it runs: one line per controller, on a terminal a
// block redrawn in place, else plain lines that start with the controller's id (one per stage, one
// per 10 % written, the success message). Each run shows itself through its row (RowProgress),
// called on its worker.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flasher/Output.h"
#include "update/UpdateFeedback.h"

namespace tevoro::cli {

class ProgressBoard {
public:
    ProgressBoard(Output& out, bool terminal, std::vector<std::string> ids);

    void Start();  // every row "waiting"
    void Stage(size_t row, UpdateStage stage);
    void Bytes(size_t row, uint32_t done, uint32_t total);
    void Message(size_t row, const std::string& text);
    void Ended(size_t row, const std::string& result);

private:
    struct Row {
        std::string state;
        uint32_t percent = 0;
        bool bar = false;
        uint32_t lastTenth = 0;
    };

    void DrawLocked();

    Output& m_Out;
    const bool m_Terminal;
    const std::vector<std::string> m_Ids;
    size_t m_Width = 0;
    std::mutex m_Lock;
    std::vector<Row> m_Rows;
};

// What one run shows: its row of the board.
class RowProgress final : public UpdateFeedback {
public:
    RowProgress(ProgressBoard& board, size_t row) : m_Board(board), m_Row(row) {}

    void OnStage(UpdateStage stage) override { m_Board.Stage(m_Row, stage); }
    void SetUpdateProgress(const TransferProgress& progress) override;
    void ShowUpdateMessage(std::u16string_view text) override;
    void EnableUpdateButton(bool) override {}
    void ShowSuccessText(bool) override {}

private:
    ProgressBoard& m_Board;
    size_t m_Row;
};

}  // namespace tevoro::cli
