#include "flasher/RunSummary.h"

namespace tevoro::cli {

namespace {

const char* HeadName(RunReport::Head head) {
    switch (head) {
        case RunReport::Head::Checked:
            return "checked";
        case RunReport::Head::SkippedSaveHeadUnacknowledged:
            return "skipped";
        case RunReport::Head::NotReached:
            break;
    }
    return "not_reached";
}

}  // namespace

nlohmann::json VerifiedJson(const RunReport& r) {
    return {{"body_blocks_checked", r.bodyBlocksChecked},
            {"body_blocks", r.bodyBlocksToCheck},
            {"head", HeadName(r.head)},
            {"restart_acknowledged", r.restartAcknowledged}};
}

std::string SuccessMessage(const RunReport& r) {
    const bool bodyChecked = r.bodyBlocksToCheck > 0 && r.bodyBlocksChecked == r.bodyBlocksToCheck;
    const bool headChecked = r.head == RunReport::Head::Checked;
    if (bodyChecked && headChecked && r.restartAcknowledged) {
        return "Done: the firmware was written and checked; the controller restarts.";
    }
    std::string text = "Done: the firmware was written";
    if (r.bodyBlocksToCheck == 0) {
        text += "; no body block to check (the image fills 2 blocks or fewer)";
    } else {
        text += "; " + std::to_string(r.bodyBlocksChecked) + " of " +
                std::to_string(r.bodyBlocksToCheck) + " body blocks checked";
    }
    if (headChecked) {
        text += "; the head checked";
    } else if (r.head == RunReport::Head::SkippedSaveHeadUnacknowledged) {
        text += "; the head was not checked (the controller did not acknowledge save head)";
    } else {
        text += "; the head was not checked";
    }
    if (r.restartAcknowledged) {
        text += "; the controller restarts.";
    } else {
        text +=
            "; the restart was not acknowledged: if the controller does not come back, "
            "re-plug it.";
    }
    return text;
}

std::string FailureReason(const RunReport& r) {
    // A write that ran out of image (a read returned no byte) rather than losing a chunk's
    // acknowledgement.
    if (r.outcome == UpdateOutcome::WriteFailed && r.imageReadFailed) {
        return "the image file ended before its firmware data did (was it changed during the "
               "update?).";
    }
    const OutcomeInfo info = DescribeOutcome(r.outcome);
    return info.reason != nullptr ? info.reason : std::string(info.text) + ".";
}

}  // namespace tevoro::cli
