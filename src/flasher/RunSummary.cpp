/*
 * Words the result of a run from its RunReport, without changing the report or printing anything.
 * A success is described by SuccessMessage and, for --json, by VerifiedJson; a failure goes
 * through FailureLine, which gets the cause from FailureReason and puts an earlier erase failure
 * in front of it. The specific causes recorded in the report are tried before the general text of
 * the outcome.
 */
#include "flasher/RunSummary.h"

#include <cctype>

#include "base/Hex.h"
#include "update/FlashStages.h"

namespace tevoro::cli {

namespace {

const char* HeadName(RunReport::Head head) {
    switch (head) {
        case RunReport::Head::Checked:
            return "checked";
        case RunReport::Head::SkippedSaveHeadUnacknowledged:
            return "skipped";
        case RunReport::Head::NotReached:
            // Shares the return below with any value outside the enumeration, so the result is not
            // null.
            break;
    }
    return "not_reached";
}

}  // namespace

nlohmann::json VerifiedJson(const RunReport& r) {
    // Each inner pair starts with a string, which makes nlohmann::json build an object rather than
    // an array of arrays.
    return {{"body_blocks_checked", r.bodyBlocksChecked},
            {"body_blocks", r.bodyBlocksToCheck},
            {"head", HeadName(r.head)},
            {"restart_acknowledged", r.restartAcknowledged}};
}

std::string SuccessMessage(const RunReport& r) {
    // Zero blocks to check does not count as checked, so such a run gets the detailed sentence
    // below even when the head was checked and the restart acknowledged.
    const bool bodyChecked = r.bodyBlocksToCheck > 0 && r.bodyBlocksChecked == r.bodyBlocksToCheck;
    const bool headChecked = r.head == RunReport::Head::Checked;
    if (bodyChecked && headChecked && r.restartAcknowledged) {
        return "Done: the firmware was written and checked; the controller restarts.";
    }
    // Built clause by clause in the order body, head, restart. With 5 of 6 blocks, a checked head
    // and an acknowledged restart it reads "Done: the firmware was written; 5 of 6 body blocks
    // checked; the head checked; the controller restarts."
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
    // Both conditions are needed: with a count of 0 the device information failed for another
    // reason, and the general text at the end applies.
    if (r.outcome == UpdateOutcome::DeviceInfoFailed && r.eraseUnitsRefused > 0) {
        return "the controller's erase unit of " + std::to_string(r.eraseUnitSize) +
               (r.eraseUnitSize == 1 ? " byte" : " bytes") + " would take " +
               std::to_string(r.eraseUnitsRefused) +
               " erase commands for this image, more than the " + std::to_string(MAX_ERASE_UNITS) +
               " an update may send; nothing was erased.";
    }
    // A write that ran out of image (a read returned no byte) rather than losing a chunk's
    // acknowledgement.
    if (r.outcome == UpdateOutcome::WriteFailed && r.imageReadFailed) {
        return "the image file ended before its firmware data did (was it changed during the "
               "update?).";
    }
    // The image, not the flash, is what failed the check.
    if ((r.outcome == UpdateOutcome::BodyCheckFailed ||
         r.outcome == UpdateOutcome::HeadCheckFailed) &&
        r.imageChanged) {
        return "the image file ended or changed during the update, so the flash could not be "
               "checked against it (读取固件失败 or 固件已改变 in the log).";
    }
    const OutcomeInfo info = DescribeOutcome(r.outcome);
    // reason may be null; the outcome's short text then stands in, with the full stop that ends
    // the other reasons.
    return info.reason != nullptr ? info.reason : std::string(info.text) + ".";
}

std::string FailureLine(const RunReport& r, const std::string& stage) {
    const std::string reason = FailureReason(r);
    // Without an erase failure the stage the run ended in is the one to name. With one, the line
    // leads with the erase and its offset, and stage moves to the second half: "... the update
    // went on and then failed at the write stage: ...".
    if (!r.eraseFailed) {
        return "Failed at the " + stage + " stage: " + reason;
    }
    // The run goes on after a failed erase; what failed later follows from it.
    std::string after = reason;
    if (!after.empty()) {
        // The reason now follows a colon in mid-sentence, so its first letter is lowered. The cast
        // to unsigned char is required because std::tolower is undefined for negative values other
        // than EOF, which a non-ASCII byte can give where char is signed.
        after[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(after[0])));
    }
    return "Failed at the erase stage: the controller did not erase the unit at flash offset " +
           Hex(r.eraseFailedOffset) +
           " (擦除失败 in the log); the update went on and then failed "
           "at the " +
           stage + " stage: " + after;
}

}  // namespace tevoro::cli
