/*
 * Flashes all selected controllers side by side, each with its own updater and worker, and folds
 * their endings into one table, one JSON object and one exit code. RunUpdateAll builds a record
 * per controller, starts the updaters and then polls on the calling thread. The workers report
 * through their row into one shared board, whose mutex keeps the drawing in order; a stop seen by
 * a worker or by the polling loop goes to every updater. The stops must be set before the first
 * start, and each worker waited for before its report is read.
 */
#include "flasher/UpdateAll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Utf8.h"
#include "flasher/Console.h"
#include "flasher/ExitCodes.h"
#include "flasher/Progress.h"
#include "flasher/RunSummary.h"
#include "flasher/Selection.h"
#include "flasher/Signals.h"
#include "flasher/TestHooks.h"
#include "flasher/UpdateResult.h"
#include "texts/SystemUiLanguage.h"
#include "update/LogPlacement.h"
#include "update/Outcome.h"
#include "update/PlatformSleepInhibitor.h"
#include "update/Updater.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

// How long the summary waits for restarted controllers to come back.
constexpr auto kComeBackWait = std::chrono::seconds(10);
// Spaces the looks at the device listing, both while other runs still work and in the final wait.
constexpr auto kComeBackPoll = std::chrono::milliseconds(100);

// One line per controller: on a terminal a block redrawn in place, else plain lines that start
// with the controller's id (one per stage, one per 10 % written, the success message). Called on
// the workers.
class ProgressBoard {
public:
    // The parameter is moved from here, so m_Rows takes its size from m_Ids; that works because
    // m_Ids is declared before m_Rows. JSON output turns the redrawn board off even on a terminal.
    ProgressBoard(Output& out, bool terminal, std::vector<std::string> ids)
        : m_Out(out),
          m_Terminal(terminal && !out.Json()),
          m_Ids(std::move(ids)),
          m_Rows(m_Ids.size()) {
        // The id column is as wide as the longest id but at most 40: ids of 12 and 60 characters
        // give 40, and the longer one sticks out.
        for (const std::string& id : m_Ids) {
            m_Width = std::max(m_Width, std::min<size_t>(id.size(), 40));
        }
    }

    // The stop of every run, handed over once each has its updater.
    void SetStops(std::vector<std::function<void()>> stops) { m_Stops = std::move(stops); }

    // A stop signal goes to every run from each call that sees it: a caller returns only once
    // every run has its stop, even while another thread is still handing it out (the stops are
    // idempotent). The message goes out once.
    void PassOnStop() {
        // Takes no lock: m_Stops does not change once the runs have started, and the lock on the
        // rows is not held while the updaters are called.
        const int signal = StopSignal();
        if (signal == 0) {
            return;
        }
        for (const auto& stop : m_Stops) {
            stop();
        }
        // Comes after the stops, so that a caller that finds the message already sent has still
        // handed out every stop itself.
        if (m_StopSent.exchange(true)) {
            return;
        }
        m_Out.Error(std::string(StopCauseText(signal)) +
                    ": stopping every update before its next chunk or stage (the same signal "
                    "again quits at once)");
    }

    void Start() {
        std::lock_guard lock(m_Lock);
        for (Row& row : m_Rows) {
            row.state = "waiting";
        }
        DrawLocked();
    }

    // On a terminal the stage replaces the row's state. Plain output leaves out Done, since the
    // run's success message and its final line tell of the end.
    void Stage(size_t i, UpdateStage stage) {
        std::lock_guard lock(m_Lock);
        m_Rows[i].state = StageName(stage);
        if (m_Terminal) {
            DrawLocked();
        } else if (!m_Out.Json() && stage != UpdateStage::Done) {
            m_Out.Line(m_Ids[i] + ": stage: " + StageName(stage));
        }
    }

    void Bytes(size_t i, uint32_t done, uint32_t total) {
        // The product is made in 64 bits, because done * 100 would overflow 32 bits from about 43
        // MB on. A total of 0 counts as complete rather than dividing by zero.
        const uint32_t percent =
            total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
        std::lock_guard lock(m_Lock);
        Row& row = m_Rows[i];
        if (m_Terminal) {
            // Redraws only when the whole percent changes, as progress calls can come far more
            // often. The bar flag lets the first call through even at 0 %, which equals the row's
            // initial percent.
            if (row.percent != percent || !row.bar) {
                row.percent = percent;
                row.bar = true;
                DrawLocked();
            }
        } else if (!m_Out.Json() && percent / 10 != row.lastTenth) {
            // One line per tenth reached: 9 % prints nothing as lastTenth starts at 0, 10 %
            // prints, 19 % does not, and a jump from 19 % to 35 % prints the 35 % line alone.
            row.lastTenth = percent / 10;
            m_Out.Line(m_Ids[i] + ": write: " + std::to_string(percent) + "%  " +
                       std::to_string(done) + " / " + std::to_string(total) + " bytes");
        }
    }

    void Message(size_t i, const std::string& text) {
        std::lock_guard lock(m_Lock);
        if (m_Terminal) {
            m_Rows[i].state = text;
            DrawLocked();
        } else {
            m_Out.Line(m_Ids[i] + ": " + text);
        }
    }

    // Called by RunUpdateAll once the worker has ended. Without a terminal it only stores the
    // result; the closing line of the run is printed later.
    void Ended(size_t i, const std::string& result) {
        std::lock_guard lock(m_Lock);
        m_Rows[i].state = result;
        if (m_Terminal) {
            DrawLocked();
        }
    }

private:
    struct Row {
        std::string state;
        uint32_t percent = 0;
        bool bar = false;
        uint32_t lastTenth = 0;
    };

    // The caller must hold m_Lock: every row is read here, and the mutex is not recursive, so
    // locking again would deadlock.
    void DrawLocked() {
        if (!m_Terminal) {
            return;
        }
        std::vector<std::string> lines;
        for (size_t i = 0; i < m_Rows.size(); ++i) {
            const Row& row = m_Rows[i];
            std::string line = m_Ids[i];
            // Pads short ids to the column and never cuts a long one.
            line.resize(std::max(line.size(), m_Width), ' ');
            constexpr uint32_t width = 30;
            // Rounds down: 55 % gives 16 marks and 14 dots, and only 100 % fills all 30. filled
            // must not exceed width, as the subtraction below is unsigned; done being at most
            // total keeps it so.
            const uint32_t filled = row.percent * width / 100;
            line += "  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
            char pct[8];
            std::snprintf(pct, sizeof pct, "%3u%%", row.percent);
            line += pct;
            line += "  " + row.state;
            lines.push_back(std::move(line));
        }
        m_Out.Board(lines);
    }

    Output& m_Out;
    const bool m_Terminal;
    const std::vector<std::string> m_Ids;
    size_t m_Width = 0;
    std::mutex m_Lock;
    std::vector<Row> m_Rows;
    // Read by the workers and the polling loop without a lock, so it has to be complete before the
    // first update starts.
    std::vector<std::function<void()>> m_Stops;
    std::atomic<bool> m_StopSent{false};
};

// What one run shows: its row of the board.
class RowProgress final : public UpdateFeedback {
public:
    RowProgress(ProgressBoard& board, size_t row) : m_Board(board), m_Row(row) {}

    // Stops are passed on first, so a signal that has already come reaches the updaters before the
    // new stage is shown.
    void OnStage(UpdateStage stage) override {
        m_Board.PassOnStop();
        m_Board.Stage(m_Row, stage);
    }
    // A report with a total of 0 still passes on a stop but leaves the bar as it is; without this
    // test Bytes would show it as 100 %.
    void SetUpdateProgress(const TransferProgress& progress) override {
        m_Board.PassOnStop();
        if (progress.total != 0) {
            m_Board.Bytes(m_Row, progress.done, progress.total);
        }
    }
    void ShowUpdateMessage(std::u16string_view text) override {
        m_Board.Message(m_Row, ToUtf8(text));
    }
    // The board has no button and no separate success text; the result reaches it through
    // ShowUpdateMessage and Ended.
    void EnableUpdateButton(bool) override {}
    void ShowSuccessText(bool) override {}

private:
    ProgressBoard& m_Board;
    size_t m_Row;
};

// One controller's run: its connection (the one its type was asked on), progress, updater, times.
struct ControllerRun {
    // Owns the connection the updater works on, so it has to live as long as the updater does.
    ControllerEntry entry;
    std::unique_ptr<RowProgress> progress;
    std::unique_ptr<SignalAt> signalHook;
    // Declared after entry, progress and signalHook, so it is destroyed before the connection and
    // the feedback it refers to.
    std::unique_ptr<CUpdater> updater;
    // Means something only once began is set: a run skipped because of a stop also still holds
    // NotOpened.
    StartResult started = StartResult::NotOpened;
    // When its update was started and when its worker ended (set by the worker as its last act):
    // the time a person waited, on the steady clock whatever clock the protocol runs on.
    std::optional<std::chrono::steady_clock::time_point> began;
    // Guards ended, which the worker writes and RunUpdateAll reads.
    std::mutex endLock;
    std::optional<std::chrono::steady_clock::time_point> ended;
    Result result{EXIT_OK, "", ""};
    // Goes from NotRestarted to Waiting when the update succeeded, to Gone when the listing lacks
    // the controller, and to Back when it is listed again. Waiting can turn into Back directly if
    // the controller shows up at another path.
    enum class Back { NotRestarted, Waiting, Gone, Back } back = Back::NotRestarted;
    // Filled in only when back becomes Back; it may equal the path in entry.
    std::string backPath;
    bool withoutLog = false;  // its update ran, and no log of it could be created
};

// Gives one decimal: 12340 ms becomes "12.3 s".
std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

// Waiting and Gone both still need looks. They differ in whether the controller has been missing
// from a listing yet, which decides if its old path counts as a return.
bool StillAway(const ControllerRun& run) {
    return run.back == ControllerRun::Back::Waiting || run.back == ControllerRun::Back::Gone;
}

// One look for the restarted controllers that are not back yet: each must leave the listing and
// come back, matched by its serial number (by its path when it has none), in whatever order and at
// whatever path. One seen at another path has been away, whether or not it was seen gone.
void LookForComeBack(std::vector<std::unique_ptr<ControllerRun>>& runs, HidBackend& backend) {
    // Spares the enumeration when nobody is being waited for.
    if (std::none_of(runs.begin(), runs.end(), [](const auto& r) { return StillAway(*r); })) {
        return;
    }
    const std::vector<HidInterfaceInfo> listed = backend.Enumerate();
    for (auto& run : runs) {
        if (!StillAway(*run)) {
            continue;
        }
        const std::string& serial = run->entry.serial;
        const auto found =
            std::find_if(listed.begin(), listed.end(), [&](const HidInterfaceInfo& info) {
                // Without a serial number only the old path can match, so such a controller counts
                // as back only after it was seen missing and then listed at that same path.
                return serial.empty() ? info.path == run->entry.path : info.serialNumber == serial;
            });
        // A controller still Waiting and listed at its old path matches neither branch and stays
        // Waiting: it may simply not have left yet. Listed, then missing, then listed again at the
        // same path gives Waiting, Gone, Back.
        if (found == listed.end()) {
            run->back = ControllerRun::Back::Gone;
        } else if (run->back == ControllerRun::Back::Gone || found->path != run->entry.path) {
            run->back = ControllerRun::Back::Back;
            run->backPath = found->path;
        }
    }
}

// Runs that ended with their restart are watched from then on: the first ones back may return
// long before the last run ends.
void WatchRestarted(std::vector<std::unique_ptr<ControllerRun>>& runs) {
    for (auto& run : runs) {
        // Testing for NotRestarted keeps a run that is already Gone or Back from being set to
        // Waiting again, so this can be called as often as wanted. The outcome is asked only after
        // the worker is seen to have ended.
        if (run->back == ControllerRun::Back::NotRestarted && run->began &&
            !run->updater->IsWorkerRunning() &&
            run->updater->LastOutcome() == UpdateOutcome::Success) {
            run->back = ControllerRun::Back::Waiting;
        }
    }
}

}  // namespace

// Returns the exit code by way of PrintResult. j comes in by value with what the caller already
// put in, and each ending adds its own keys to it.
int RunUpdateAll(Output& out, const UpdateArgs& args, const ImageReport& image,
                 DeviceSetup& devices, const RunFiles& files, json j) {
    j["all"] = true;
    // Every return goes through here, so the state of the trace is asked at the very end, after
    // the last use of the devices. The key is left out when there is no answer to give.
    auto finish = [&](const Result& r) {
        if (const std::optional<bool> complete = devices.TraceComplete()) {
            j["trace_complete"] = *complete;
        }
        return PrintResult(out, j, r);
    };
    Clock& clock = devices.GetClock();

    // Where the logs go: the folder given with --log (made with the run's other outputs), else
    // beside where the single log would go.
    const std::filesystem::path logFolder = args.log.empty() ? "" : Utf8Path(args.log);

    Selection selection = SelectControllers(devices.Backend(), clock, Pick::All, "");
    if (selection.chosen.empty()) {
        j["controllers"] = json::array();
        bool denied = false;
        std::string reason = NoControllerReason(selection.entries, denied);
        // The first entry that is held by another program or usable decides the ending: a held one
        // returns as in use, a usable one gives its reason for not being accepted. If there is
        // neither, the text from NoControllerReason stands.
        for (const ControllerEntry& c : selection.entries) {
            if (c.query.inUseBy) {
                j["permission_denied"] = denied;
                return finish({EXIT_IN_USE, "controller_in_use",
                               "no controller can be flashed: the one at " + c.path +
                                   " is in use by " + c.query.inUseBy->Describe() +
                                   "; nothing was sent to it."});
            }
            if (c.usable) {
                reason = "no controller answered an accepted type; the one at " + c.path +
                         " is not accepted: " + NotAcceptedReason(c.query);
                break;
            }
        }
        j["permission_denied"] = denied;
        return finish({EXIT_NO_CONTROLLER, "no_controller", reason});
    }

    // A controller another program holds is left alone.
    for (const ControllerEntry& c : selection.entries) {
        if (c.query.inUseBy) {
            out.Error(c.id + ": in use by " + c.query.inUseBy->Describe() +
                      "; nothing was sent to it and it is not flashed");
        }
    }
    // Held by pointer because a ControllerRun contains a mutex and cannot be moved, and because
    // callbacks keep references to it while the vector grows.
    std::vector<std::unique_ptr<ControllerRun>> runs;
    // Same order as runs: one index stands for the same controller in runs, ids, the board's rows
    // and the JSON list.
    std::vector<std::string> ids;
    for (size_t index : selection.chosen) {
        auto run = std::make_unique<ControllerRun>();
        // Moves the entry together with its open connection; from here on the controller's data is
        // read from the run, not from the selection.
        run->entry = std::move(selection.entries[index]);
        ids.push_back(run->entry.id);
        runs.push_back(std::move(run));
    }
    out.Line("flashing " + std::to_string(runs.size()) + " controllers: " + [&] {
        std::string list;
        for (const std::string& id : ids) {
            list += (list.empty() ? "" : ", ") + id;
        }
        return list;
    }());

    SystemUiLanguage language;
    // One inhibitor for every run: each holds off sleep while it works on its controller. A
    // simulated controller is no reason to keep the machine awake.
    const std::unique_ptr<SleepInhibitor> inhibitor = args.devices.simulate
                                                          ? std::make_unique<NullSleepInhibitor>()
                                                          : MakePlatformSleepInhibitor();
    // The workers reach the board through their RowProgress, and it is destroyed before runs. No
    // worker may therefore still be running when this function returns; WaitForWorker below sees
    // to that.
    ProgressBoard board(out, StdoutIsTerminal() && EscapesClearLines(), ids);
    std::vector<std::function<void()>> stops;
    // One list for the whole loop, so each call of LogFileNameFor gets it as the earlier
    // controllers left it.
    std::vector<std::string> takenNames;
    for (size_t i = 0; i < runs.size(); ++i) {
        ControllerRun& run = *runs[i];
        run.progress = std::make_unique<RowProgress>(board, i);
        // The updater talks to the row directly, or to the test hook that wraps the row.
        UpdateFeedback* feedback = run.progress.get();
        if ((args.simInterruptAt || args.simInterruptAtStage) && i == 0) {
            // The test hook raises its signal from the first controller's run.
            const int hookSignal = args.simSignal != 0 ? args.simSignal : SIGINT;
            // A byte count wins over a stage if both are given. The hook raises before it hands
            // the call on, so with the handlers set the row finds the stop flag in that same call
            // and passes it to every run.
            run.signalHook =
                args.simInterruptAt
                    ? std::make_unique<SignalAt>(*args.simInterruptAt, hookSignal, *run.progress)
                    : std::make_unique<SignalAt>(*args.simInterruptAtStage, hookSignal,
                                                 *run.progress);
            feedback = run.signalHook.get();
        }
        // The selection found the controller: the procedure need not ask discovery again.
        run.updater = std::make_unique<CUpdater>(
            CUpdater::Services{*run.entry.connection, clock, *feedback, language,
                               [] { return true; }, inhibitor.get()});
        const std::string name = LogFileNameFor(run.entry.id, takenNames);
        // With a folder given the log's full path is fixed here; otherwise only its name is, and
        // the updater places it.
        if (logFolder.empty()) {
            run.updater->SetLogTarget({{}, Utf8Path(name)});
        } else {
            run.updater->SetLogPath(logFolder / Utf8Path(name));
        }
        run.updater->SetRunFiles(files);
        // Runs on the worker. The reference stays good because the run is allocated on its own and
        // outlives its worker.
        run.updater->SetWorkerEndedCallback([&run] {
            std::lock_guard lock(run.endLock);
            run.ended = std::chrono::steady_clock::now();
        });
        // The plain pointer is enough: the board that keeps the stops is destroyed before the runs
        // that own the updaters.
        CUpdater* updater = run.updater.get();
        stops.push_back([updater] { updater->RequestStop(); });
    }
    // Must come before the first StartUpdate, since a worker may call PassOnStop at once.
    board.SetStops(std::move(stops));
    board.Start();

    // Covers all runs together: on Windows a log-off or shutdown is asked to wait until the last
    // worker has ended, not just the first.
    SetUpdateRunning(true);
    for (auto& run : runs) {
        // The runs not reached keep an empty began, which is how the collecting loop later knows
        // that nothing was sent to them by an update.
        if (StopSignal() != 0) {
            break;
        }
        // Set before the start, so the time reported includes the start itself, and set even if
        // the start then fails.
        run->began = std::chrono::steady_clock::now();
        run->started = run->updater->StartUpdate(Utf8Path(args.image));
    }
    auto anyRunning = [&] {
        return std::any_of(runs.begin(), runs.end(),
                           [](const auto& r) { return r->updater->IsWorkerRunning(); });
    };
    auto lastLook = std::chrono::steady_clock::now();
    while (anyRunning()) {
        // A long erase makes no progress calls. Each pass hands every run its stop again: one
        // started after the first stop went out cleared it.
        board.PassOnStop();
        // The loop turns about every 20 ms, but the listing is read at most every 100 ms, roughly
        // each fifth pass. Looking during the runs matters: a controller that left and returned
        // before the last run ended would otherwise never be seen missing.
        if (std::chrono::steady_clock::now() - lastLook >= kComeBackPoll) {
            lastLook = std::chrono::steady_clock::now();
            WatchRestarted(runs);
            LookForComeBack(runs, devices.Backend());
        }
        // Also bounds how long a stop goes unnoticed while no worker makes progress calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SetUpdateRunning(false);

    // Each run's own ending, as a run on that controller alone would say it.
    json list = json::array();
    // Starts as success and takes over a run's code only where MoreSevere prefers it.
    int code = EXIT_OK;
    std::string worstResult = "success";
    for (size_t i = 0; i < runs.size(); ++i) {
        ControllerRun& run = *runs[i];
        CUpdater& updater = *run.updater;
        // From here on the worker no longer changes the outcome, report or log state read below.
        updater.WaitForWorker();
        const TypeQueryResult& q = run.entry.query;
        json c = {{"id", run.entry.id},
                  {"serial", run.entry.serial.empty() ? json(nullptr) : json(run.entry.serial)},
                  {"controller",
                   {{"path", run.entry.path},
                    {"answers", q.answers},
                    {"accepted", q.accepted},
                    {"type", q.lastType ? json(*q.lastType) : json(nullptr)}}}};
        std::string logLine;
        if (!run.began) {  // a stop signal came before its start
            // Cannot be 0 here: began is empty only if the start loop broke off on a stop, and the
            // flag is never cleared once set.
            const int signal = StopSignal();
            run.result = {ExitCodeForSignal(signal), "stopped",
                          std::string("Stopped by ") + StopCauseText(signal) +
                              " before anything was written."};
            c["signal"] = SignalName(signal);
            c["log"] = nullptr;
        } else {
            if (updater.HasLog()) {
                c["log"] = updater.LogPath().string();
                // Starts with a space because it is appended to the run's finished message.
                logLine = " Log: " + updater.LogPath().string();
            } else {
                c["log"] = nullptr;
                run.withoutLog = true;
                // A missing log does not fail the run; it is told here and counted again in the
                // summary.
                out.Error(run.entry.id + ": no log could be created (" +
                          updater.LogPath().string() + "); the update went on without it");
            }
            // The first two cases ended before a worker ran, so they have no report and no stage
            // in the JSON; everything else is told from the updater's report.
            if (run.started == StartResult::NotOpened) {
                run.result = {EXIT_USAGE, "unreadable_image",
                              "cannot open image " + args.image + "."};
            } else if (run.started == StartResult::TooShort) {
                run.result = {
                    EXIT_IMAGE_REFUSED, "image_refused",
                    "image " + args.image + " refused: " +
                        (image.reason.empty() ? "shorter than its header" : image.reason) +
                        "; nothing was erased."};
            } else {
                const RunReport report = updater.LastReport();
                // Stands in when the run ended before it reached a stage.
                const std::string stage =
                    report.stageReached ? StageName(report.lastStage) : "start";
                c["outcome"] = OutcomeKey(report.outcome);
                c["outcome_text"] = OutcomeName(report.outcome);
                c["stage"] = stage;
                c["verified"] = VerifiedJson(report);
                const bool logComplete = LogComplete(updater);
                c["log_complete"] = logComplete;
                if (updater.HasLog() && !logComplete) {
                    out.Error(run.entry.id + ": the log " + updater.LogPath().string() +
                              " is incomplete: some of its lines could not be written");
                }
                if (report.outcome == UpdateOutcome::Stopped) {
                    // A run can end as stopped with no signal caught; it is then given as SIGINT.
                    c["signal"] = SignalName(StopSignal() != 0 ? StopSignal() : SIGINT);
                }
                run.result = FromReport(report, stage, StopSignal(), image, args.image);
            }
        }
        // Done before the message is copied into the JSON, so both outputs name the log.
        run.result.message += logLine;
        {
            std::lock_guard lock(run.endLock);
            // Without both times there is no duration, and time_ms is null; the table then shows a
            // dash.
            if (run.ended && run.began) {
                c["time_ms"] =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*run.ended - *run.began)
                        .count();
            } else {
                c["time_ms"] = nullptr;
            }
        }
        c["exit_code"] = run.result.code;
        c["result"] = run.result.result;
        c["message"] = run.result.message;
        board.Ended(i, run.result.result);
        // Code and result name change together, so they describe the same run. With equally severe
        // endings the first run in the list keeps its place.
        if (MoreSevere(code, run.result.code) != code) {
            code = run.result.code;
            worstResult = run.result.result;
        }
        // Exactly one object is added per run, which lets the summary find it again as list[i].
        list.push_back(std::move(c));
    }

    // A loop of its own, so that all rows are final first and no redraw of the board falls between
    // these lines.
    for (const auto& run : runs) {
        const std::string line = run->entry.id + ": " + run->result.message;
        if (run->result.code == EXIT_OK) {
            out.Line(line);
        } else {
            out.Error(line);
        }
    }

    // Catches runs that ended after the last look in the polling loop, for example 40 ms after it,
    // when the loop finished without another.
    WatchRestarted(runs);
    // Can be settled before the wait, since a run never returns to NotRestarted.
    const bool anyRestarted = std::any_of(runs.begin(), runs.end(), [](const auto& r) {
        return r->back != ControllerRun::Back::NotRestarted;
    });
    if (std::any_of(runs.begin(), runs.end(), [](const auto& r) { return StillAway(*r); })) {
        out.Line("waiting up to " + std::to_string(kComeBackWait.count()) +
                 " s for the restarted controllers to come back");
        // Deadline and sleeps use the same Clock as the updaters, so the wait ends properly even
        // where that clock is not real time.
        const Clock::TimePoint deadline = clock.Now() + kComeBackWait;
        LookForComeBack(runs, devices.Backend());
        // Ends when all are back, at a stop signal, or after 10 s, which is at most about 100
        // looks. A stop only cuts the wait short; the results and the exit code are already
        // settled.
        while (std::any_of(runs.begin(), runs.end(), [](const auto& r) { return StillAway(*r); }) &&
               StopSignal() == 0 && clock.Now() < deadline) {
            clock.SleepFor(kComeBackPoll);
            LookForComeBack(runs, devices.Backend());
        }
    }

    // The summary: a table for people, and the same in --json.
    size_t width = 10;
    // Starts at 10, the length of the heading "controller": ids of 8 and 14 characters give 14,
    // and one of 60 gives 40.
    for (const std::string& id : ids) {
        width = std::max(width, std::min<size_t>(id.size(), 40));
    }
    // Pads only; a text longer than its column is kept whole and shifts the rest of its line.
    auto cell = [](std::string text, size_t w) {
        text.resize(std::max(text.size(), w), ' ');
        return text;
    };
    std::string table = cell("controller", width) + "  " + cell("outcome", 28) + "  " +
                        cell("time", 8) + "  back\n";
    json succeeded = json::array(), failed = json::array(), back = json::array(),
         notBack = json::array(), noLog = json::array();
    std::string backIds, notBackIds, failedIds, noLogIds;
    for (size_t i = 0; i < runs.size(); ++i) {
        const ControllerRun& run = *runs[i];
        // A reference, so the keys added here land in the list that is put into j further down.
        json& c = list[i];
        std::string outcome = run.result.result;
        // Names the stage for a failed run, as "result (stage)"; runs without a report have no
        // stage and show the result alone.
        if (run.result.code != EXIT_OK && c.contains("stage")) {
            outcome += " (" + c["stage"].get<std::string>() + ")";
        }
        std::string time = "-";
        if (c["time_ms"].is_number()) {
            time = Seconds(std::chrono::milliseconds(c["time_ms"].get<int64_t>()));
        }
        std::string backText = "-";
        if (run.back == ControllerRun::Back::Back) {
            // The path is shown only if it changed.
            backText = run.backPath == run.entry.path ? "yes" : "yes, at " + run.backPath;
            back.push_back(run.entry.id);
            backIds += (backIds.empty() ? "" : ", ") + run.entry.id;
            c["came_back"] = true;
            c["back_path"] = run.backPath;
        } else if (run.back != ControllerRun::Back::NotRestarted) {
            // Covers Gone and also Waiting, a controller that was listed at its old path at every
            // look and so was never seen to restart.
            backText = "no";
            notBack.push_back(run.entry.id);
            notBackIds += (notBackIds.empty() ? "" : ", ") + run.entry.id;
            c["came_back"] = false;
        } else {
            // Null says that no restart was expected, as opposed to false for one that did not
            // return.
            c["came_back"] = nullptr;
        }
        if (run.withoutLog) {
            noLog.push_back(run.entry.id);
            noLogIds += (noLogIds.empty() ? "" : ", ") + run.entry.id;
        }
        if (run.result.code == EXIT_OK) {
            succeeded.push_back(run.entry.id);
        } else {
            failed.push_back(run.entry.id);
            failedIds +=
                (failedIds.empty() ? "" : ", ") + run.entry.id + " (" + run.result.result + ")";
        }
        table += cell(run.entry.id, width) + "  " + cell(outcome, 28) + "  " + cell(time, 8) +
                 "  " + backText + "\n";
    }
    out.Text(table);
    if (!backIds.empty()) {
        out.Line("back after the restart: " + backIds);
    }
    if (!notBackIds.empty()) {
        out.Line("not back after the restart: " + notBackIds);
    }
    if (!noLogIds.empty()) {
        out.Line("ran without a log: " + noLogIds);
    }

    // Copied only now, because the loop above still added came_back and back_path.
    j["controllers"] = list;
    j["summary"] = {{"controllers", runs.size()}, {"succeeded", succeeded}, {"failed", failed},
                    {"came_back", back},          {"not_back", notBack},    {"no_log", noLog}};
    const std::string count = std::to_string(runs.size());
    // Controllers that did not come back leave this a success; the sentence only counts them, as
    // in "1 of 2 came back after the restart".
    if (code == EXIT_OK) {
        // "All updated" is no claim of a log for each.
        const std::string withoutLog =
            noLog.empty()
                ? std::string()
                : ", " + std::to_string(noLog.size()) + " of them without a log (" + noLogIds + ")";
        return finish({code, "success",
                       "Done: all " + count + " controllers were updated" + withoutLog +
                           (anyRestarted ? "; " + std::to_string(back.size()) + " of " +
                                               std::to_string(succeeded.size()) +
                                               " came back after the restart."
                                         : ".")});
    }
    // The code and result are those of the worst run, while the sentence covers all: with one
    // failure among three it begins "2 of 3 controllers were updated" and names the failed one
    // with its own result.
    return finish({code, worstResult,
                   std::to_string(succeeded.size()) + " of " + count +
                       " controllers were updated; not updated: " + failedIds +
                       (noLog.empty() ? "" : "; without a log: " + noLogIds) + "."});
}

}  // namespace tevoro::cli
