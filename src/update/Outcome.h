#pragma once
// How an update run ended, named once for every front end: the dialog, the flasher's text and its
// JSON all read these names from here.

#include <cstdint>

namespace tevoro {

// How a run ended: the exits of the procedure.
enum class UpdateOutcome {
    NotRun,            // no worker started, or it ended at once (the updating flag was set)
    NoController,      // no controller found since start
    TypeMismatch,      // the image's pid is not gamepad_type
    DeviceInfoFailed,  // the query failed, or eraseUnitSize is 0
    // fileContent is 0: refused, nothing touched; yet it ends as the device information failure
    // does (the updating flag stays set and the button disabled until the controller is attached
    // again), unlike the other refusals of the image, which re-enable the button.
    NoContent,
    ImageRefused,       // total would be 0 or wrap, or the data reaches past the end of the file
    ImageUnverifiable,  // total is not a whole number of 4 KiB blocks, or fewer than two
    ImageNotOpen,
    WriteFailed,
    BodyCheckFailed,
    HeadCheckUnread,
    HeadCheckFailed,
    SaveHeadFailed,  // the "save head" report could not even be written (the controller is gone)
    Stopped,         // the user asked to stop; the controller stays in boot mode
    Success,
};

// Stages, for front ends that show them (the dialog shows only the progress bar).
enum class UpdateStage {
    TypeCheck,
    DeviceInfo,
    Erase,
    Write,
    BodyCheck,
    SaveHead,
    HeadCheck,
    Restart,
    Done
};

// What a front end makes of an outcome.
enum class OutcomeKind {
    Success,
    Stopped,       // the user asked to stop
    Refused,       // the image was refused before anything on the controller was touched
    NoController,  // no controller found
    Failed,        // a stage failed
};

struct OutcomeInfo {
    UpdateOutcome outcome;
    const char* key;   // stable machine name (the flasher's JSON "outcome")
    const char* text;  // words for people
    OutcomeKind kind;
    bool flashTouched;  // the erase or the write may have begun: the controller needs a new update
    // Why a stage failed, a sentence's end for people ("Failed at the write stage: ..."); null for
    // an outcome that is not a failed stage.
    const char* reason;
};

// The outcome's row of the one table.
OutcomeInfo DescribeOutcome(UpdateOutcome outcome);
inline const char* OutcomeName(UpdateOutcome outcome) {
    return DescribeOutcome(outcome).text;
}
inline const char* OutcomeKey(UpdateOutcome outcome) {
    return DescribeOutcome(outcome).key;
}

// What a run did and verified, beyond how it ended.
struct RunReport {
    UpdateOutcome outcome = UpdateOutcome::NotRun;
    UpdateStage lastStage = UpdateStage::TypeCheck;
    bool stageReached = false;       // lastStage is meaningful
    uint32_t bodyBlocksToCheck = 0;  // 4 KiB blocks of the body check (blocks 2 and on)
    uint32_t bodyBlocksChecked = 0;  // of those, compared equal
    enum class Head { NotReached, Checked, SkippedSaveHeadUnacknowledged } head = Head::NotReached;
    bool restartAcknowledged = false;
    // With WriteFailed: the image ended (a read returned no byte) inside the data, rather than a
    // chunk going unacknowledged.
    bool imageReadFailed = false;
    // With BodyCheckFailed or HeadCheckFailed: the image's block read for the check was short or
    // not what the transfer had sent (the file ended or changed under the run), so the flash was
    // not compared with it.
    bool imageChanged = false;
    // An erase unit that failed (the erase stage ended there and the run went on): its offset.
    bool eraseFailed = false;
    uint32_t eraseFailedOffset = 0;
    // With DeviceInfoFailed: the controller's erase unit would have needed this many erase
    // commands, more than MAX_ERASE_UNITS (0 when that was not the reason).
    uint64_t eraseUnitsRefused = 0;
    uint32_t eraseUnitSize = 0;
    // A stop was asked once the run had passed its last stop point (the head was being saved) or
    // had ended: it stopped nothing, and the run ended as it would have.
    bool stopCameTooLate = false;
};

}  // namespace tevoro
