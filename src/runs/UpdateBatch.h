#pragma once
// A batch of updates: one per chosen controller, each on its own worker with its own connection
// (the one its type was asked on), updater and log, so a slow or failing controller holds up no
// other. The batch starts them, waits for all, passes a stop to every one, and after their
// restart watches the controllers come back. An update of one controller is a batch of one.
//
// Threads: the batch lives on one thread (the program's main thread); the runs' workers call
// their feedback, and the batch only to say they have ended. A stop may be asked from any thread
// (StopAll) or by the program through Services::stopAsked, which every run looks at too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "device/HidBackend.h"
#include "runs/Choice.h"
#include "runs/ComeBackWatch.h"
#include "texts/UiLanguage.h"
#include "update/LogPlacement.h"
#include "update/SleepInhibitor.h"
#include "update/UpdateFeedback.h"
#include "update/Updater.h"

namespace tevoro {

// Where a batch's logs go.
struct BatchLogs {
    enum class Kind {
        One,            // one log, a lone update's: path, else 1.txt in the default places
        PerController,  // one per controller, named for it (LogFileNameFor): in the folder path,
                        // else in the default places
    };
    Kind kind = Kind::One;
    std::filesystem::path path;
};

// Every file a PerController batch with a folder could write its logs to, for the controllers
// listed: each listed one's own name, and the names they take together. A front end checks them
// as the run's outputs before anything is opened, so a log that would be the image or another of
// the run's files is refused before anything is touched. Empty for the other kinds.
std::vector<std::filesystem::path> PossibleLogPaths(const BatchLogs& logs,
                                                    const std::vector<HidInterfaceInfo>& listed);

// How the first stop a batch passed on was taken, when it was passed on.
struct StopNotice {
    size_t honoured = 0;       // runs that stop before their next chunk or stage
    size_t runToTheirEnd = 0;  // runs past their last stop point: they run to their end
};

class UpdateBatch {
public:
    struct Services {
        HidBackend& backend;  // the listing the come-back watch looks at
        Clock& clock;         // the protocol's delays, and the come-back watch's
        const UiLanguage& language;
        SleepInhibitor* inhibitor = nullptr;  // one for every run; may be null
        // A stop asked from outside (a signal the program caught): every run looks at it before
        // each chunk, erase unit, check block and stage, and so do the batch's waits.
        std::function<bool()> stopAsked = {};
    };

    // How long the come-back watch looks between two looks at the listing.
    static constexpr std::chrono::milliseconds COME_BACK_LOOK{100};

    // The chosen controllers of choice (their entries move here, with their connections); files:
    // what the runs read and write besides the image and their logs.
    UpdateBatch(Services services, Choice& choice, const BatchLogs& logs, RunFiles files);
    ~UpdateBatch();  // stops and waits for every run still going
    UpdateBatch(const UpdateBatch&) = delete;
    UpdateBatch& operator=(const UpdateBatch&) = delete;

    size_t Size() const { return m_Runs.size(); }
    const ControllerEntry& Controller(size_t run) const { return m_Runs[run]->controller; }

    // Starts every run on image, in order, each telling feedback[run] what it does (which must
    // outlive the batch). None starts once a stop was asked (Started says which did). The first
    // stop asked from now on (stopAsked, or StopAll) is passed to every run as soon as the batch
    // or a run sees it (each run's feedback call looks), and onStopping hears once how it was
    // taken, on the thread that saw it.
    void Start(const std::filesystem::path& image, const std::vector<UpdateFeedback*>& feedback,
               std::function<void(const StopNotice&)> onStopping = {});
    // Waits until every run has ended, passing on a stop. Meanwhile the controllers restarted
    // first are watched: they may be back long before the last run ends.
    void WaitForAll();
    // Asks every run to stop (any thread).
    void StopAll();

    // What a run did. Started: none when a stop came before its start.
    std::optional<StartResult> Started(size_t run) const { return m_Runs[run]->started; }
    // Its report once its worker has ended; a stop asked by now that it did not honour is in it
    // as one that came too late.
    RunReport Report(size_t run) const;
    const CUpdater& Updater(size_t run) const { return *m_Runs[run]->updater; }
    // From its start to its worker's end, on the steady clock (the time a person waited).
    std::optional<std::chrono::milliseconds> Time(size_t run) const;

    // After WaitForAll: looks for the restarted controllers and, while some are away, waits for
    // them up to wait on the clock (onWaiting is told first). Ends early on a stop: true then.
    bool WaitForComeBack(Clock::Duration wait, const std::function<void()>& onWaiting = {});
    ComeBackWatch::State Back(size_t run) const { return m_Watch.StateOf(run); }
    const std::string& BackPath(size_t run) const { return m_Watch.BackPath(run); }

private:
    class RunFeedback;  // a run's feedback, which hears a stop on the way

    struct Run {
        ControllerEntry controller;
        LogTarget log;
        std::unique_ptr<RunFeedback> feedback;
        std::unique_ptr<CUpdater> updater;
        std::optional<StartResult> started;
        std::optional<std::chrono::steady_clock::time_point> began;
        std::optional<std::chrono::steady_clock::time_point> ended;  // guarded by m_Lock
    };

    bool StopAsked() const;
    bool AnyRunning() const;
    StopNotice PassStop();
    // Passes a stop asked on to every run, the first time one is seen.
    void HearStop();
    void WatchRestarted();  // the runs that ended with their restart are watched from now on

    Services m_Services;
    RunFiles m_Files;
    std::vector<std::unique_ptr<Run>> m_Runs;
    ComeBackWatch m_Watch;
    std::vector<bool> m_Watched;
    mutable std::mutex m_Lock;          // guards the runs' end times
    std::condition_variable m_Changed;  // a run ended, or StopAll was called
    std::atomic<bool> m_StopAll{false};
    std::atomic<bool> m_StopPassed{false};
    std::function<void(const StopNotice&)> m_OnStopping;
};

}  // namespace tevoro
