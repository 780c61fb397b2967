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
#include "update/Feedback.h"
#include "update/FlashStages.h"
#include "update/Outcome.h"
#include "update/SleepInhibitor.h"
#include "update/Transfer.h"
#include "update/UpdateLog.h"
#include "wire/Commands.h"
#include "wire/Link.h"

namespace tevoro {

class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;
    virtual void OnStage(UpdateStage /*stage*/) {}
    virtual void OnBytes(uint32_t /*done*/, uint32_t /*total*/) {}
};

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
        Feedback& feedback;
        const UiLanguage& language;
        UpdateObserver* observer = nullptr;
        // Whether discovery has found the controller (e.g. CHid::TargetFound); without it the
        // procedure does nothing. Left empty, the procedure does not ask.
        std::function<bool()> targetFound = {};
        // Holds off sleep and shutdown while the procedure works on the controller; may be null.
        SleepInhibitor* inhibitor = nullptr;
    };

    explicit CUpdater(Services services);
    ~CUpdater();  // asks a running worker to stop and waits for it
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Everything the button does once the file dialog returned a path: open the image, create the
    // log, read the header, start the worker. Closes the image and log of an earlier start first.
    // Call it from one thread (the UI thread); while a worker runs it returns Busy at once.
    // WorkerThread::Calling runs the worker's part on the caller, which the feedback and the
    // observer are then called on; it has ended when StartUpdate returns.
    StartResult StartUpdate(const std::filesystem::path& chosen,
                            WorkerThread worker = WorkerThread::New);

    bool IsWorkerRunning() const;
    // Whether the procedure is working on the controller: from the worker's start until the
    // restart has been sent or the run has ended (not while the success box waits). Sleep and
    // shutdown are held off meanwhile. Any thread may ask.
    bool IsFlashing() const { return m_Flashing.load(); }
    void RequestStop();  // the worker ends before its next chunk or stage
    void WaitForWorker();
    UpdateOutcome LastOutcome() const;
    // What the last run did and verified; complete once its worker has ended.
    RunReport LastReport() const;

    // Called on the worker thread as its last act, after IsWorkerRunning() has turned false. Set it
    // before the first start.
    void SetWorkerEndedCallback(std::function<void()> callback);

    // The run-in-progress flag: set by the procedure, cleared by it on success and by a controller
    // arrival while no worker runs. The status query stays away while it is set.
    bool IsUpdating() const;
    void ClearUpdating();

    // Whether the last start made its log (LogPath() names it). The log is open only while its
    // run goes on: it is closed when the run ends, at the start or in the worker, and before the
    // success box waits for the user.
    bool HasLog() const;
    // A write to the log failed: the log holds the run only up to its last whole text.
    bool LogWriteFailed() const;
    bool ImageIsOpen() const;

    // Log placement: empty means beside the executable, falling back to the state directory. A
    // given path is the only one tried; when it cannot be created the run goes on without a log.
    void SetLogPath(const std::filesystem::path& path);
    // The file name the default places use instead of 1.txt (one log per controller when several
    // are flashed at once). Not used with SetLogPath.
    void SetLogFileName(const std::filesystem::path& name);
    std::filesystem::path LogPath() const;
    // The files a run reads or writes besides the image and the log (a scenario, a report trace, a
    // flash dump). No log is made of one of them, nor of the image: such a place is refused like a
    // link, before anything in it is touched. Set it before a start.
    void SetRunFiles(RunFiles files);

    // The procedure itself (runs on the worker; public for tests that drive it directly). The
    // observer and the feedback are called on the worker thread.
    UpdateOutcome DoFirmwareUpdate();

    // The header the last start read (zero before the first start that read one).
    const kv_firmware_header& FirmwareHeader() const { return m_Session.header; }

private:
    // What one run owns. The start fills it before it starts the worker and leaves it alone while
    // the worker runs (a start then is refused); the worker alone touches it while it runs.
    struct Session {
        std::filesystem::path firmwarePath;
        uint8_t headerBytes[FIRMWARE_HEADER_SIZE]{};
        kv_firmware_header header;
        uint8_t nextRecord[FIRMWARE_HEADER_SIZE]{};  // the record behind the data: read, not used
        TransferState transfer;
        FirmwareFile image;
        bool imageOpened = false;
        UpdateLog log;
        RunFiles files;                           // the image, the log and the run's other files
        uint8_t blockBuffer[CHECK_BLOCK_SIZE]{};  // one check block, never cleared (CheckSource)
    };

    void UpdateThreadProc();
    void EndHold();  // the worker is done with the controller: sleep and shutdown may come
    void Stage(UpdateStage stage);
    void CloseImage();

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
    CheckSource CheckSourceFor(const FlashPlan& plan);
    template <typename F>
    void Report(F&& change);

    Services m_Services;
    Link m_Link;
    mutable std::mutex m_ThreadLock;  // guards m_WorkerThread
    std::thread m_WorkerThread;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    std::atomic<bool> m_Flashing{false};
    std::unique_ptr<SleepHold> m_Hold;  // the worker's alone
    std::atomic<UpdateOutcome> m_Outcome{UpdateOutcome::NotRun};
    mutable std::mutex m_ReportLock;
    RunReport m_Report;  // guarded by m_ReportLock
    std::function<void()> m_OnWorkerEnded;
    std::filesystem::path m_LogPathOverride;
    RunFiles m_OtherFiles;
    std::filesystem::path m_LogFileName;  // empty: 1.txt
    // The run-in-progress flag: 1 from the procedure's first log text until success or a refusal
    // of the image; a failure leaves it for the next controller arrival (ClearUpdating).
    std::atomic<int> m_Updating{0};
    Session m_Session;
};

}  // namespace tevoro
