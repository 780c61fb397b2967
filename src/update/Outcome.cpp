#include "update/Outcome.h"

namespace tevoro {

namespace {

// One row per outcome, in the enum's order.
constexpr OutcomeInfo kOutcomes[] = {
    {UpdateOutcome::NotRun, "not_run", "not run", OutcomeKind::Failed, false},
    {UpdateOutcome::NoController, "no_controller", "no controller found", OutcomeKind::NoController,
     false},
    {UpdateOutcome::TypeMismatch, "type_mismatch", "image built for another controller type",
     OutcomeKind::Refused, false},
    {UpdateOutcome::DeviceInfoFailed, "device_info_failed", "device information query failed",
     OutcomeKind::Failed, false},
    {UpdateOutcome::NoContent, "no_content", "image holds no firmware data", OutcomeKind::Refused,
     false},
    {UpdateOutcome::ImageRefused, "image_refused",
     "image length does not fit the file or the controller", OutcomeKind::Refused, false},
    {UpdateOutcome::ImageNotOpen, "image_not_open", "image not open", OutcomeKind::Failed, true},
    {UpdateOutcome::WriteFailed, "write_failed", "firmware transfer failed", OutcomeKind::Failed,
     true},
    {UpdateOutcome::BodyCheckFailed, "body_check_failed", "flash check failed", OutcomeKind::Failed,
     true},
    {UpdateOutcome::HeadCheckUnread, "head_check_unread", "head checksum not read",
     OutcomeKind::Failed, true},
    {UpdateOutcome::HeadCheckFailed, "head_check_failed", "head check failed", OutcomeKind::Failed,
     true},
    {UpdateOutcome::SaveHeadFailed, "save_head_failed", "save head could not be sent",
     OutcomeKind::Failed, true},
    {UpdateOutcome::Stopped, "stopped", "stopped", OutcomeKind::Stopped, true},
    {UpdateOutcome::Success, "success", "success", OutcomeKind::Success, true},
};

}  // namespace

const OutcomeInfo& DescribeOutcome(UpdateOutcome outcome) {
    for (const OutcomeInfo& info : kOutcomes) {
        if (info.outcome == outcome) {
            return info;
        }
    }
    return kOutcomes[0];
}

}  // namespace tevoro
