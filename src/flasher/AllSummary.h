#pragma once
// The end of update --all, once every run has ended: each controller's last line, the wait for the
// restarted controllers to come back, the table, who came back, and the last line.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flasher/Output.h"
#include "flasher/ProgressBoard.h"
#include "flasher/UpdateResult.h"
#include "runs/UpdateBatch.h"

namespace tevoro::cli {

// How long the summary waits for restarted controllers to come back.
inline constexpr std::chrono::seconds COME_BACK_WAIT{10};

// A controller that answered and is not flashed: its id and, in a few words, why.
struct NotFlashed {
    std::string id;
    std::string why;
};

// ends[i]: run i's ending (EndOfRun). j holds what the update has said so far; finish prints it
// with the result and returns the exit code.
int FinishAll(Output& out, UpdateBatch& batch, std::vector<RunEnding> ends,
              const std::vector<NotFlashed>& notFlashed, ProgressBoard& board, nlohmann::json& j,
              const std::function<int(const Result&)>& finish);

}  // namespace tevoro::cli
