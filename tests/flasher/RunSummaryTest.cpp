// The words of a run's last line and of --json's "verified", from run reports as the updater fills
// them: these hold on the flasher's own, whatever the updater reports. Also --all's exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "flasher/RunSummary.h"
#include "flasher/UpdateResult.h"

namespace tevoro::cli {
namespace {

RunReport Verified(uint32_t checked, uint32_t toCheck, RunReport::Head head, bool restart) {
    RunReport r;
    r.outcome = UpdateOutcome::Success;
    r.bodyBlocksChecked = checked;
    r.bodyBlocksToCheck = toCheck;
    r.head = head;
    r.restartAcknowledged = restart;
    return r;
}

TEST(RunSummary, SuccessClaimsOnlyWhatWasVerified) {
    using Head = RunReport::Head;
    struct Case {
        const char* name;
        RunReport report;
        const char* says;
        bool claimsChecked;  // "written and checked"
        bool claimsRestart;  // "the controller restarts"
    };
    const Case cases[] = {
        {"everything", Verified(3, 3, Head::Checked, true),
         "Done: the firmware was written and checked; the controller restarts.", true, true},
        {"two blocks", Verified(0, 0, Head::Checked, true), "no body block to check", false, true},
        {"save head unacknowledged", Verified(3, 3, Head::SkippedSaveHeadUnacknowledged, true),
         "the head was not checked (the controller did not acknowledge save head)", false, true},
        {"head not reached", Verified(3, 3, Head::NotReached, true), "the head was not checked",
         false, true},
        {"restart unanswered", Verified(3, 3, Head::Checked, false),
         "the restart was not acknowledged", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = SuccessMessage(c.report);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_EQ(line.find("written and checked") != std::string::npos, c.claimsChecked) << line;
        EXPECT_EQ(line.find("the controller restarts") != std::string::npos, c.claimsRestart)
            << line;
    }
}

TEST(RunSummary, VerifiedJsonNamesEachCheck) {
    using Head = RunReport::Head;
    EXPECT_EQ(VerifiedJson(Verified(2, 3, Head::SkippedSaveHeadUnacknowledged, false)),
              nlohmann::json({{"body_blocks_checked", 2},
                              {"body_blocks", 3},
                              {"head", "skipped"},
                              {"restart_acknowledged", false}}));
    EXPECT_EQ(VerifiedJson(Verified(0, 0, Head::Checked, true))["head"], "checked");
    EXPECT_EQ(VerifiedJson(RunReport{})["head"], "not_reached");
}

TEST(RunSummary, WriteFailureBlamesTheControllerOnlyForAnUnacknowledgedChunk) {
    RunReport r;
    r.outcome = UpdateOutcome::WriteFailed;
    EXPECT_EQ(FailureReason(r), "the controller did not acknowledge a chunk of firmware data.");
    r.imageReadFailed = true;
    EXPECT_EQ(FailureReason(r),
              "the image file ended before its firmware data did (was it changed during the "
              "update?).");
    r = RunReport{};
    r.outcome = UpdateOutcome::SaveHeadFailed;
    EXPECT_EQ(FailureReason(r), "the controller could not be reached.");
}

// A check that failed because the image ended or changed under the run blames the image.
TEST(RunSummary, ACheckFailedByTheImageBlamesTheImage) {
    for (const UpdateOutcome outcome :
         {UpdateOutcome::BodyCheckFailed, UpdateOutcome::HeadCheckFailed}) {
        RunReport r;
        r.outcome = outcome;
        EXPECT_NE(FailureReason(r).find("flash"), std::string::npos);
        r.imageChanged = true;
        EXPECT_EQ(FailureReason(r),
                  "the image file ended or changed during the update, so the flash could not be "
                  "checked against it (读取固件失败 or 固件已改变 in the log).");
    }
}

// Device information whose erase unit would take too many erase commands says so, with the figures.
TEST(RunSummary, TooManyEraseUnitsAreExplained) {
    RunReport r;
    r.outcome = UpdateOutcome::DeviceInfoFailed;
    EXPECT_EQ(FailureReason(r),
              "the controller gave no usable device information; nothing was erased.");
    r.eraseUnitsRefused = 0x1000000;
    r.eraseUnitSize = 1;
    EXPECT_EQ(FailureReason(r),
              "the controller's erase unit of 1 byte would take 16777216 erase commands for this "
              "image, more than the 65536 an update may send; nothing was erased.");
}

// Each outcome has its own row, and every failed stage its own words: a new one does not fall
// back on its short name.
TEST(RunSummary, EveryFailedStageIsWordedForItself) {
    for (int i = 0; i <= static_cast<int>(UpdateOutcome::Success); ++i) {
        RunReport r;
        r.outcome = static_cast<UpdateOutcome>(i);
        const OutcomeInfo info = DescribeOutcome(r.outcome);
        EXPECT_EQ(info.outcome, r.outcome) << info.key;
        if (info.kind == OutcomeKind::Failed && r.outcome != UpdateOutcome::NotRun) {
            EXPECT_NE(FailureReason(r), std::string(info.text) + ".") << info.key;
        }
    }
}

TEST(MoreSevere, StopOutranksFailureWhichOutranksTheRest) {
    const int order[] = {0, 2, 3, 4, 6, 5, 130};
    for (size_t i = 0; i < std::size(order); ++i) {
        for (size_t k = 0; k < std::size(order); ++k) {
            EXPECT_EQ(MoreSevere(order[i], order[k]), order[std::max(i, k)]);
        }
    }
    EXPECT_EQ(MoreSevere(143, 5), 143);
}

}  // namespace
}  // namespace tevoro::cli
