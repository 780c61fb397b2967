#pragma once
// The update: its start (after the user has picked an image), the procedure on the worker thread,
// and the state the two share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/RunFiles.h"
#include "image/FirmwareImage.h"
#include "texts/UiLanguage.h"
#include "update/FlashStages.h"
#include "update/LogPlacement.h"
#include "update/Outcome.h"
#include "update/SleepInhibitor.h"
#include "update/Transfer.h"
#include "update/UpdateFeedback.h"
#include "update/UpdateLog.h"
#include "wire/Commands.h"
#include "wire/Link.h"

namespace tevoro {

// Where a start runs the procedure.
enum class WorkerThread {
    New,      // a worker thread of its own (the program: the UI thread never waits for it)
    Calling,  // the calling thread, before StartUpdate returns (fuzzing: no thread per input)
};

enum class StartResult {
    NotOpened,  // the image cannot be opened; the log holds the mark and "打开文件\r\n"
    TooShort,   // fewer than 28 bytes; "文件不匹配" logged and shown; the image stays open
    Started,    // the worker runs (it may still end at once while the updating flag is set)
    Busy,       // an earlier worker still runs; nothing was touched
};

class CUpdater {
public:
    struct Services {
        ReportChannel& hid;
        Clock& clock;
        UpdateFeedback& feedback;
        const UiLanguage& language;
        // Whether discovery has found the controller (e.g. CHid::TargetFound); without it the
        // procedure does nothing. Left empty, the procedure does not ask.
        std::function<bool()> targetFound = {};
        // Holds off sleep and shutdown while the procedure works on the controller; may be null.
        SleepInhibitor* inhibitor = nullptr;
        // A stop asked from outside (a signal caught by the program), looked at wherever the run
        // looks at its own stop: before each chunk, erase unit, check block and stage. Left empty,
        // only RequestStop stops the run. Called on the worker: it must return at once.
        std::function<bool()> stopAsked = {};
    };

    explicit CUpdater(Services services);
    ~CUpdater();  // asks a running worker to stop and waits for it
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Everything the button does once the file dialog returned a path: open the image, create the
    // log, read the header, start the worker. Closes the image and log of an earlier start first.
    // Call it from one thread (the UI thread); while a worker runs it returns Busy at once.
    // WorkerThread::Calling runs the worker's part on the caller, which the feedback is then
    // called on; it has ended when StartUpdate returns.
    StartResult StartUpdate(const std::filesystem::path& chosen,
                            WorkerThread worker = WorkerThread::New);

    // Whether a worker thread runs: from a start that started one until just before its
    // worker-ended callback. A start meanwhile is Busy. Any thread may ask.
    bool IsWorkerRunning() const;
    // Whether the procedure is working on the controller: from the worker's start until the
    // restart has been sent or the run has ended (not while the success box waits). Sleep and
    // shutdown are held off meanwhile. Any thread may ask.
    bool IsWorkingOnController() const { return m_WorkingOnController.load(); }

    // Asks the run to stop: before its next chunk, erase unit, check block or stage, up to the
    // last point where a stop is honoured (before the head is saved). True when the stop will be
    // honoured; false when the run is past that point or has ended (the run report then says the
    // stop came too late). Any thread may ask, as often as it likes.
    bool RequestStop();
    // Whether a stop asked now would still be honoured: a worker runs and has not passed the last
    // point where it looks at a stop.
    bool StopStillHonoured() const;
    void WaitForWorker();
    UpdateOutcome LastOutcome() const;
    // What the last run did and verified; complete once its worker has ended.
    RunReport LastReport() const;

    // Called on the worker thread as its last act, after IsWorkerRunning() has turned false. Set it
    // before the first start.
    void SetWorkerEndedCallback(std::function<void()> callback);

    // The run-in-progress flag (g_bUpdating): set by the procedure after its first log text,
    // cleared by it on success and when it refuses the image, and by a controller arrival while no
    // worker runs (ClearUpdatingFlag). A failed run leaves it set: the status query stays away
    // and a new worker ends at once until the controller is attached again.
    bool IsUpdatingFlagSet() const;
    void ClearUpdatingFlag();

    // Whether the last start made its log (LogPath() names it). The log is open only while its
    // run goes on: it is closed when the run ends, at the start or in the worker, and before the
    // success box waits for the user.
    bool HasLog() const;
    // A write to the log failed: the log holds the run only up to its last whole text.
    bool LogWriteFailed() const;
    bool ImageIsOpen() const;

    // Where the log goes (update/LogPlacement): by default 1.txt beside the executable, falling
    // back to the state directory. A given path is the only one tried; when it cannot be created
    // the run goes on without a log.
    void SetLogTarget(LogTarget target);
    void SetLogPath(const std::filesystem::path& path) { SetLogTarget({path, {}}); }
    // The log the last start made, else where the next one goes when its first place works.
    std::filesystem::path LogPath() const;
    // The files a run reads or writes besides the image and the log (a scenario, a report trace, a
    // flash dump). No log is made of one of them, nor of the image: such a place is refused like a
    // link, before anything in it is touched. Set it before a start.
    void SetRunFiles(RunFiles files);

    // The header the last start read (zero before the first start that read one).
    const kv_firmware_header& FirmwareHeader() const { return m_Session.header; }

private:
    // What one run owns. The start fills it before it starts the worker and leaves it alone while
    // the worker runs (a start then is refused); the worker alone touches it while it runs.
    struct Session {
        std::filesystem::path firmwarePath;
        uint8_t headerBytes[FIRMWARE_HEADER_SIZE]{};
        kv_firmware_header header;
        TransferState transfer;
        FirmwareFile image;
        bool imageOpened = false;
        UpdateLog log;
        RunFiles files;                           // the image, the log and the run's other files
        uint8_t blockBuffer[CHECK_BLOCK_SIZE]{};  // one check block, never cleared (CheckSource)
    };

    void UpdateThreadProc();
    // The procedure itself, on the worker. The feedback is called on the worker thread.
    UpdateOutcome DoFirmwareUpdate();
    void EndHold();  // the worker is done with the controller: sleep and shutdown may come
    void Stage(UpdateStage stage);
    void CloseImage();
    bool StopAsked() const;  // the run's own stop, or one asked from outside

    // The stages of the procedure, in their order. Each returns the run's outcome when the run
    // ends there, nothing when it goes on; each says which stage it is in.
    using RunEnd = std::optional<UpdateOutcome>;
    struct FlashPlan {  // what the device information says, and the image laid out by it
        DeviceInfo info;
        ImageLayout layout;
    };
    void BeginRun();  // "开始升级", the updating flag, the record behind the data, the button
    RunEnd CheckType();
    RunEnd ReadDevice(FlashPlan& plan);  // the device information and the verdict on the data
    RunEnd Erase(const FlashPlan& plan);
    RunEnd WriteFirmware(const FlashPlan& plan);
    RunEnd CheckBody(const FlashPlan& plan);
    RunEnd SaveAndCheckHead(const FlashPlan& plan);
    UpdateOutcome Succeed();  // the restart, the success box and text
    UpdateOutcome Stopped();  // logs the stop
    // The image is refused and nothing on the controller was touched: the button is enabled
    // again, the refusal logged and the updating flag cleared, so a new start may follow at once.
    // (NoContent is the one refusal that ends otherwise; see UpdateOutcome.)
    UpdateOutcome RefusedBeforeAnythingWasTouched(UpdateOutcome outcome,
                                                  std::u16string_view logLine);
    CheckSource CheckSourceFor(const FlashPlan& plan);
    template <typename F>
    void Report(F&& change);

    Services m_Services;
    Link m_Link;
    mutable std::mutex m_ThreadLock;  // guards m_WorkerThread
    std::thread m_WorkerThread;
    std::atomic<bool> m_WorkerRunning{false};
    std::atomic<bool> m_WorkingOnController{false};
    // The stop: asked (read by the stages at each of their stop points), and whether the run has
    // passed its last stop point. The two change together under m_StopLock, so a stop is either
    // honoured or known to have come too late.
    mutable std::mutex m_StopLock;
    std::atomic<bool> m_StopRequested{false};
    bool m_PastLastStop = false;        // guarded by m_StopLock
    std::unique_ptr<SleepHold> m_Hold;  // the worker's alone
    std::atomic<UpdateOutcome> m_Outcome{UpdateOutcome::NotRun};
    mutable std::mutex m_ReportLock;
    RunReport m_Report;  // guarded by m_ReportLock
    std::function<void()> m_OnWorkerEnded;
    LogTarget m_LogTarget;
    RunFiles m_OtherFiles;
    // g_bUpdating: see IsUpdatingFlagSet.
    std::atomic<bool> m_bUpdating{false};
    Session m_Session;
};

}  // namespace tevoro
