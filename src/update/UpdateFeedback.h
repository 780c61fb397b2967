#pragma once
// What the update's worker tells whoever shows the run: the dialog (its button, bar, boxes and
// success text), the command-line flasher (a line per stage, a bar), tests. Everything the worker
// calls is here and nothing else: the dialog's own operations that no run calls (the window
// title) stay the dialog's.
//
// Called on the worker thread (on the starting thread with WorkerThread::Calling), and for an
// image refused at the start (the box of an image too short for its header) on the thread that
// starts the update.

#include <cstdint>
#include <string_view>

#include "update/Outcome.h"

namespace tevoro {

// The write stage's progress: one figure, each front end shows the part it needs.
struct TransferProgress {
    // The bar's position: the bytes counted so far (each read after a sent chunk, so up to one
    // chunk past the data) × 100 / total. May pass 100 at the end, which shows as a full bar.
    uint32_t percent = 0;
    // Bytes of the data the controller has acknowledged, at most total.
    uint32_t done = 0;
    // The data's length; 0 when the bar goes back to 0 at the end of a successful run.
    uint32_t total = 0;
};

class UpdateFeedback {
public:
    virtual ~UpdateFeedback() = default;

    virtual void EnableUpdateButton(bool enable) = 0;
    // At the start of the write stage (percent 0), once per acknowledged chunk, and at success
    // (all 0, before the success box). Takes effect before it returns. A chunk's figure comes
    // once the next chunk's report has gone out (or before the stage returns): the transfer calls
    // it while it holds the connection's command lock, between a chunk's report and its answer,
    // so what it waits for must not wait for that lock.
    virtual void SetUpdateProgress(const TransferProgress& progress) = 0;
    virtual void ShowSuccessText(bool show) = 0;
    // Modal: returns only when the user has closed the box.
    virtual void ShowUpdateMessage(std::u16string_view text) = 0;

    // A stage begins (Done: the run has succeeded, after its box).
    virtual void OnStage(UpdateStage /*stage*/) {}
    // The last point where a stop is honoured has passed: the head is about to be saved, and the
    // run goes on to its end (head check, the wait before the restart, the restart) whatever is
    // asked from now on. Comes before the save head stage begins.
    virtual void OnStopsNoLongerHonoured() {}
};

}  // namespace tevoro
