/*
 * Runs the update on each chosen controller at the same time, one CUpdater per Run, and follows
 * the restarted ones until they are listed again. The constructor takes the controllers out of the
 * Choice; then come Start, WaitForAll, the reports and times, and WaitForComeBack. A stop can be
 * noticed by a worker, through RunFeedback, or by the waiting thread; m_StopPassed lets just one
 * of them pass it to the updaters and tell the front end. One index names the same controller in
 * m_Runs, m_Watch and m_Watched.
 */
#include "runs/UpdateBatch.h"

#include <algorithm>

namespace tevoro {

// Hands every call on to the feedback the front end gave, and after each call the worker makes
// between its steps looks for a stop: the stop reaches every run, and its notice the user, before
// the next chunk or stage, also while the batch's own look waits.
class UpdateBatch::RunFeedback final : public UpdateFeedback {
public:
    RunFeedback(UpdateBatch& batch, UpdateFeedback& next) : m_Batch(batch), m_Next(next) {}

    void EnableUpdateButton(bool enable) override { m_Next.EnableUpdateButton(enable); }
    void SetUpdateProgress(const TransferProgress& progress) override {
        m_Next.SetUpdateProgress(progress);
        m_Batch.HearStop();
    }
    void ShowSuccessText(bool show) override { m_Next.ShowSuccessText(show); }
    void ShowUpdateMessage(std::u16string_view text) override { m_Next.ShowUpdateMessage(text); }
    void OnStage(UpdateStage stage) override {
        m_Next.OnStage(stage);
        m_Batch.HearStop();
    }
    void OnStopsNoLongerHonoured() override { m_Next.OnStopsNoLongerHonoured(); }

private:
    UpdateBatch& m_Batch;
    UpdateFeedback& m_Next;
};

std::vector<std::filesystem::path> PossibleLogPaths(const BatchLogs& logs,
                                                    const std::vector<HidInterfaceInfo>& listed) {
    std::vector<std::filesystem::path> paths;
    if (logs.kind != BatchLogs::Kind::PerController || logs.path.empty()) {
        return paths;
    }
    const auto add = [&](const std::string& name) {
        const std::filesystem::path path = logs.path / name;
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    };
    // The names are given in the order the controllers are chosen; those chosen are among those
    // listed: each gets its own name, or the one it takes beside the others.
    std::vector<std::string> together;
    for (const HidInterfaceInfo& info : listed) {
        std::vector<std::string> alone;
        // The first name is the one given when no other is taken, the second the one given after
        // those of the interfaces listed before it. Where both agree, add keeps one path.
        add(LogFileNameFor(ControllerId(info), alone));
        add(LogFileNameFor(ControllerId(info), together));
    }
    return paths;
}

// The entries are moved out with their open connections, so the choice must not be used for an
// update again; its chosen list is cleared for that reason. Each Run lives on the heap because
// Start hands out references to it, which must hold while m_Runs grows.
UpdateBatch::UpdateBatch(Services services, Choice& choice, const BatchLogs& logs, RunFiles files)
    : m_Services(std::move(services)), m_Files(std::move(files)), m_Watch(choice.listed) {
    std::vector<std::string> takenNames;
    for (const size_t index : choice.chosen) {
        auto run = std::make_unique<Run>();
        run->controller = std::move(choice.entries[index]);
        if (logs.kind == BatchLogs::Kind::One) {
            run->log = {logs.path, {}};
        } else {
            const std::string name = LogFileNameFor(run->controller.id, takenNames);
            // Without a folder the target has no path and carries just the name.
            run->log = logs.path.empty() ? LogTarget{{}, name} : LogTarget{logs.path / name, {}};
        }
        m_Watch.Add(run->controller.path, run->controller.serial);
        m_Runs.push_back(std::move(run));
    }
    choice.chosen.clear();
    m_Watched.assign(m_Runs.size(), false);
}

UpdateBatch::~UpdateBatch() {
    StopAll();
    // Their worker-ended callbacks reach this batch: the updaters go first.
    for (auto& run : m_Runs) {
        run->updater.reset();
    }
}

bool UpdateBatch::StopAsked() const {
    // Either source is enough: StopAll on this batch, or the stop check the front end supplied,
    // which may be empty.
    return m_StopAll.load() || (m_Services.stopAsked && m_Services.stopAsked());
}

void UpdateBatch::StopAll() {
    m_StopAll.store(true);
    {
        // Between the waiter's look at the flag and its wait: the wake-up is not lost.
        std::lock_guard lock(m_Lock);
    }
    m_Changed.notify_all();
}

bool UpdateBatch::AnyRunning() const {
    return std::any_of(m_Runs.begin(), m_Runs.end(),
                       [](const auto& r) { return r->updater && r->updater->IsWorkerRunning(); });
}

void UpdateBatch::Start(const std::filesystem::path& image,
                        const std::vector<UpdateFeedback*>& feedback,
                        std::function<void(const StopNotice&)> onStopping) {
    m_OnStopping = std::move(onStopping);
    // All updaters are made before the first one starts. A running worker can reach PassStop
    // through its feedback, and that walks the updater of every run, so none may still be under
    // construction then. The feedback list needs one entry for each run, in the same order.
    for (size_t i = 0; i < m_Runs.size(); ++i) {
        Run& run = *m_Runs[i];
        run.feedback = std::make_unique<RunFeedback>(*this, *feedback[i]);
        // The choice found the controller: the procedure need not ask discovery again.
        CUpdater::Services services{
            *run.controller.connection,    m_Services.clock,    *run.feedback,
            m_Services.language,           [] { return true; }, m_Services.inhibitor,
            [this] { return StopAsked(); }};
        run.updater = std::make_unique<CUpdater>(std::move(services));
        run.updater->SetLogTarget(run.log);
        run.updater->SetRunFiles(m_Files);
        run.updater->SetWorkerEndedCallback([this, &run] {
            {
                std::lock_guard lock(m_Lock);
                run.ended = std::chrono::steady_clock::now();
            }
            m_Changed.notify_all();
        });
    }
    for (auto& run : m_Runs) {
        // Runs not reached keep began empty, so Time gives nothing for them.
        if (StopAsked()) {
            break;
        }
        run->began = std::chrono::steady_clock::now();
        run->started = run->updater->StartUpdate(image);
    }
}

StopNotice UpdateBatch::PassStop() {
    StopNotice notice;
    for (auto& run : m_Runs) {
        if (!run->updater) {
            continue;
        }
        // Read before the request, since the worker may end because of it and would then go
        // uncounted. With one run ended, one that honours the stop and one that does not, the
        // notice says 1 honoured and 1 runToTheirEnd.
        const bool running = run->updater->IsWorkerRunning();
        const bool honoured = run->updater->RequestStop();
        if (running) {
            ++(honoured ? notice.honoured : notice.runToTheirEnd);
        }
    }
    return notice;
}

void UpdateBatch::HearStop() {
    // The exchange comes last, so the flag is set only once a stop was really asked, and of
    // several threads arriving together one goes on. The callback therefore runs once, possibly on
    // a worker's thread.
    if (m_StopPassed.load() || !StopAsked() || m_StopPassed.exchange(true)) {
        return;
    }
    const StopNotice notice = PassStop();
    if (m_OnStopping) {
        m_OnStopping(notice);
    }
}

void UpdateBatch::WaitForAll() {
    Clock::TimePoint lastLook = m_Services.clock.Now();
    for (;;) {
        HearStop();
        if (!AnyRunning()) {
            break;
        }
        // A long erase says nothing: the stop is looked for every 20 ms of real time, the
        // controllers restarted so far every COME_BACK_LOOK of the clock.
        if (m_Services.clock.Now() - lastLook >= COME_BACK_LOOK) {
            lastLook = m_Services.clock.Now();
            WatchRestarted();
            m_Watch.Look(m_Services.backend);
        }
        std::unique_lock lock(m_Lock);
        // StopAll ends the wait early, while a stop from the services is found at the next 20 ms
        // turn. Without the m_StopPassed test the loop would spin without waiting from the stop
        // until the last worker ended.
        m_Changed.wait_for(lock, std::chrono::milliseconds(20),
                           [&] { return !AnyRunning() || (m_StopAll && !m_StopPassed); });
    }
    for (auto& run : m_Runs) {
        if (run->updater) {
            run->updater->WaitForWorker();
        }
    }
    // Picks up the runs that ended after the last look in the loop.
    WatchRestarted();
}

RunReport UpdateBatch::Report(size_t run) const {
    RunReport report = m_Runs[run]->updater->LastReport();
    // A run that succeeded or failed despite a stop is marked; one that ended as Stopped is not.
    if (report.outcome != UpdateOutcome::Stopped && StopAsked()) {
        report.stopCameTooLate = true;
    }
    return report;
}

std::optional<std::chrono::milliseconds> UpdateBatch::Time(size_t run) const {
    // The worker-ended callback writes ended under this lock. Both times come from the steady
    // clock, not the services' clock, and the result is cut to whole milliseconds: 1999.6 ms gives
    // 1999.
    std::lock_guard lock(m_Lock);
    const Run& r = *m_Runs[run];
    if (!r.began || !r.ended) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(*r.ended - *r.began);
}

void UpdateBatch::WatchRestarted() {
    for (size_t i = 0; i < m_Runs.size(); ++i) {
        const Run& run = *m_Runs[i];
        // The order matters: a run that was never started may have no updater, and the outcome is
        // read only once the worker has ended. m_Watched keeps a run from being handed over twice.
        if (!m_Watched[i] && run.started == StartResult::Started &&
            !run.updater->IsWorkerRunning() &&
            run.updater->LastOutcome() == UpdateOutcome::Success) {
            m_Watched[i] = true;
            m_Watch.Restarted(i, run.controller.connection.get());
        }
    }
}

// True means a stop cut the wait short. False covers both all controllers back and the time run
// out, so a caller who needs to know which must ask the watch's state. onWaiting is called only if
// a controller is still away after the first look.
bool UpdateBatch::WaitForComeBack(Clock::Duration wait, const std::function<void()>& onWaiting) {
    WatchRestarted();
    m_Watch.Look(m_Services.backend);
    if (m_Watch.Away() == 0) {
        return false;
    }
    if (onWaiting) {
        onWaiting();
    }
    Clock& clock = m_Services.clock;
    const Clock::TimePoint deadline = clock.Now() + wait;
    // The deadline is tested before each sleep, so the wait can run past it by about one
    // COME_BACK_LOOK, and a stop is noticed within the same span.
    while (m_Watch.Away() > 0 && clock.Now() < deadline) {
        if (StopAsked()) {
            PassStop();
            return true;
        }
        clock.SleepFor(COME_BACK_LOOK);
        m_Watch.Look(m_Services.backend);
    }
    return false;
}

}  // namespace tevoro
