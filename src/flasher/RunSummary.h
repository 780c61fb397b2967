#pragma once
// What the last line and --json say about a run that started: what it verified, and why it failed.

#include <nlohmann/json.hpp>
#include <string>

#include "update/Outcome.h"

namespace tevoro::cli {

// The success line: claims only what the run verified.
std::string SuccessMessage(const RunReport& report);

// Why a stage failed, as the end of "Failed at the STAGE stage: ".
std::string FailureReason(const RunReport& report);

// The last line of a failed run: "Failed at the STAGE stage: REASON". An erase unit that failed
// before is named as the failure, with what became of the run after it; stage names the stage the
// run ended in.
std::string FailureLine(const RunReport& report, const std::string& stage);

// --json's "verified": {body_blocks_checked, body_blocks, head, restart_acknowledged}.
nlohmann::json VerifiedJson(const RunReport& report);

}  // namespace tevoro::cli
