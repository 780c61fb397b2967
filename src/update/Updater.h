#pragma once
// The update: its start (after the user has picked an image), the procedure on the worker thread,
// and the state the two share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "image/FirmwareImage.h"
#include "texts/UiLanguage.h"
#include "update/Feedback.h"
#include "update/Transfer.h"
#include "update/UpdateLog.h"
#include "wire/Link.h"

namespace tevoro {

// How a run ended: the exits of the procedure.
enum class UpdateOutcome {
    NotRun,            // no worker started, or it ended at once (g_bUpdating was set)
    NoController,      // no controller found since start
    TypeMismatch,      // the image's pid is not gamepad_type
    DeviceInfoFailed,  // the query failed, or eraseUnitSize is 0
    NoContent,         // fileContent is 0
    ImageRefused,      // total would be 0 or wrap, or the data reaches past the end of the file
    ImageNotOpen,
    WriteFailed,
    BodyCheckFailed,
    HeadCheckUnread,
    HeadCheckFailed,
    Stopped,  // the user asked to stop; the controller stays in boot mode
    Success,
};
const char* OutcomeName(UpdateOutcome outcome);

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

class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;
    virtual void OnStage(UpdateStage /*stage*/) {}
    virtual void OnBytes(uint32_t /*done*/, uint32_t /*total*/) {}
};

enum class StartResult {
    NotOpened,  // the image cannot be opened; the log holds the mark and "打开文件\r\n"
    TooShort,   // fewer than 28 bytes; "文件不匹配" logged and shown; the image stays open
    Started,    // the worker runs (it may still end at once while g_bUpdating is set)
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
    };

    explicit CUpdater(Services services);
    ~CUpdater();  // asks a running worker to stop and waits for it
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Everything the button does once the file dialog returned a path: open the image, create the
    // log, read the header, start the worker. Closes the image and log of an earlier start first.
    // Call it from one thread (the UI thread); while a worker runs it returns Busy at once.
    StartResult StartUpdate(const std::filesystem::path& chosen);

    bool IsWorkerRunning() const;
    void RequestStop();  // the worker ends before its next chunk or stage
    void WaitForWorker();
    UpdateOutcome LastOutcome() const;

    // Called on the worker thread as its last act, after IsWorkerRunning() has turned false. Set it
    // before the first start.
    void SetWorkerEndedCallback(std::function<void()> callback);

    // The run-in-progress flag: set by the procedure, cleared by it on success and by a controller
    // arrival while no worker runs. The status query stays away while it is set.
    bool IsUpdating() const;
    void ClearUpdating();

    bool LogIsOpen() const;
    bool ImageIsOpen() const;

    // Log placement: empty means beside the executable, falling back to the state directory. A
    // given path is the only one tried; when it cannot be created the run goes on without a log.
    void SetLogPath(const std::filesystem::path& path);
    std::filesystem::path LogPath() const;

    // The procedure itself (runs on the worker; public for tests that drive it directly). The
    // observer and the feedback are called on the worker thread.
    UpdateOutcome DoFirmwareUpdate();

    // State shared with the worker. The start writes it before it starts the worker and leaves it
    // alone while the worker runs (a start then is refused).
    std::filesystem::path m_FirmwarePath;
    uint8_t m_FirmwareHeaderBytes[FIRMWARE_HEADER_SIZE]{};
    kv_firmware_header m_FirmwareHeader;
    uint8_t m_NextRecord[FIRMWARE_HEADER_SIZE]{};
    TransferState m_Transfer;
    FirmwareFile g_FwFile;
    int g_FwFileOpened = 0;
    UpdateLog g_LogFile;
    // One check block. Never cleared: a block the file does not fill keeps the previous block's
    // tail behind the bytes read, so the controller's flash there must match it.
    uint8_t g_BlockBuffer[CHECK_BLOCK_SIZE]{};

private:
    void UpdateThreadProc();
    void Stage(UpdateStage stage);
    bool StopRequestedNow();  // logs the stop when it is asked for

    Services m_Services;
    Link m_Link;
    mutable std::mutex m_ThreadLock;  // guards m_hUpdateThread
    std::thread m_hUpdateThread;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    std::atomic<UpdateOutcome> m_Outcome{UpdateOutcome::NotRun};
    std::function<void()> m_OnWorkerEnded;
    std::filesystem::path m_LogPathOverride;
};

}  // namespace tevoro
