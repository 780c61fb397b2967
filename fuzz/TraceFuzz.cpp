// Fuzzes the trace reader and the replay: the input is the text of a report trace. One that reads
// is played back to a program's whole path on a virtual clock: the search, the claim, the ten type
// queries and, when a type is accepted, the start and procedure of an update of a fixed image (the
// seeds are traces of that image's updates). Whatever the trace holds, nothing crashes, the run
// ends, and the program is never given an answer after the replay has stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "FuzzUpdate.h"
#include "device/CHid.h"
#include "device/ControllerQuery.h"
#include "image/FirmwareImage.h"
#include "sim/Replay.h"
#include "sim/TraceFile.h"
#include "update/UpdateFeedback.h"
#include "update/Updater.h"

using namespace tevoro;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<sim::RecordedTrace> trace;
    try {
        trace =
            sim::ParseTrace(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const sim::TraceError&) {
        return 0;
    }
    // Two check blocks, the fewest an accepted image has: 179 chunks.
    static const std::filesystem::path image = fuzz::FixedImage(2 * 4096);
    VirtualClock clock;
    sim::ReplayController replay(std::move(*trace), clock);
    const auto begin = clock.Now();
    {
        CHid hid(replay.Backend(), &replay.Events());
        if (hid.OpenController() == 1 && QueryControllerType(hid, clock).accepted) {
            fuzz::QuietFeedback feedback;
            fuzz::EnglishUi language;
            CUpdater updater({hid, clock, feedback, language, [] { return true; }});
            updater.SetLogPath(fuzz::NoLogPath());
            fuzz::Require(updater.StartUpdate(image, WorkerThread::Calling) ==
                          StartResult::Started);
            const UpdateOutcome outcome = updater.LastOutcome();
            fuzz::Require(feedback.messages == (outcome == UpdateOutcome::Success ? 1 : 0));
        }
        replay.DeliverDueEvents();
        // Once stopped, the replay answers nothing: every operation fails.
        if (!replay.Divergence().empty()) {
            fuzz::Require(replay.Backend().Enumerate().empty());
            fuzz::Require(replay.Backend().Open("p", HidOpenMode::Read) == nullptr);
        }
    }
    // Every wait is bounded by the program's own (a read's time-out, a write's bound) and the
    // trace runs out: a run ends.
    fuzz::Require(clock.Now() - begin < std::chrono::hours(1));
    return 0;
}
