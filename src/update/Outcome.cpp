/*
 * Turns the way an update ended into a fixed row of facts about it: a machine-style name, a short
 * phrase, a kind, a flag and, for some outcomes, a sentence of detail. It is a plain lookup that
 * keeps no state and depends on its argument alone, so it can be called at any time and in any
 * order.
 */
#include "update/Outcome.h"

namespace tevoro {

// The braces fill the row by position, so a change to the field order of OutcomeInfo has to be
// made in every row here. The last value may be null and needs a test before use. A number outside
// the enumeration leaves the switch and comes back as "unknown", with the value kept in the row.
OutcomeInfo DescribeOutcome(UpdateOutcome outcome) {
    using O = UpdateOutcome;
    using K = OutcomeKind;
    // One row per outcome. No default: an outcome without its row is a -Wswitch warning.
    switch (outcome) {
        case O::NotRun:
            return {O::NotRun, "not_run", "not run", K::Failed, false, nullptr};
        case O::NoController:
            return {O::NoController, "no_controller", "no controller found",
                    K::NoController, false,           nullptr};
        case O::TypeMismatch:
            return {O::TypeMismatch, "type_mismatch", "image built for another controller type",
                    K::Refused,      false,           nullptr};
        // Among the rows whose flag is false, the only one with a detail sentence.
        case O::DeviceInfoFailed:
            return {O::DeviceInfoFailed,
                    "device_info_failed",
                    "device information query failed",
                    K::Failed,
                    false,
                    "the controller gave no usable device information; nothing was erased."};
        case O::NoContent:
            return {O::NoContent, "no_content", "image holds no firmware data",
                    K::Refused,   false,        nullptr};
        case O::ImageRefused:
            return {O::ImageRefused,
                    "image_refused",
                    "image length does not fit the file or the controller",
                    K::Refused,
                    false,
                    nullptr};
        case O::ImageUnverifiable:
            return {O::ImageUnverifiable,
                    "image_unverifiable",
                    "image data does not fill whole 4 KiB blocks",
                    K::Refused,
                    false,
                    nullptr};
        // From this row on the flag is true. The kind is Failed, while the rows about unsuitable
        // images above are Refused.
        case O::ImageNotOpen:
            return {O::ImageNotOpen,          "image_not_open", "image not open", K::Failed, true,
                    "the image was not open."};
        case O::WriteFailed:
            return {O::WriteFailed,
                    "write_failed",
                    "firmware transfer failed",
                    K::Failed,
                    true,
                    "the controller did not acknowledge a chunk of firmware data."};
        // One outcome covers both a block that differs and a checksum that was not read; for the
        // head these are two outcomes.
        case O::BodyCheckFailed:
            return {O::BodyCheckFailed,
                    "body_check_failed",
                    "flash check failed",
                    K::Failed,
                    true,
                    "a 4 KiB block of the flash differs from the image or its checksum could not "
                    "be read."};
        case O::HeadCheckUnread:
            return {O::HeadCheckUnread,
                    "head_check_unread",
                    "head checksum not read",
                    K::Failed,
                    true,
                    "the controller did not give the checksum of its head."};
        case O::HeadCheckFailed:
            return {O::HeadCheckFailed,
                    "head_check_failed",
                    "head check failed",
                    K::Failed,
                    true,
                    "the flash head differs from the image."};
        case O::SaveHeadFailed:
            return {O::SaveHeadFailed,
                    "save_head_failed",
                    "save head could not be sent",
                    K::Failed,
                    true,
                    "the controller could not be reached."};
        // A stop has a kind of its own, so a caller can tell it from a failure by the kind alone.
        case O::Stopped:
            return {O::Stopped, "stopped", "stopped", K::Stopped, true, nullptr};
        case O::Success:
            return {O::Success, "success", "success", K::Success, true, nullptr};
    }
    // Not an outcome at all (a value cast from a number).
    return {outcome, "unknown", "unknown outcome", K::Failed, true, nullptr};
}

}  // namespace tevoro
