#include "update/Updater.h"

#include <string>

#include "image/ImageCheck.h"
#include "wire/Commands.h"
#include "wire/Packet.h"

namespace tevoro {

CUpdater::CUpdater(Services services)
    : m_Services(services), m_Link{services.hid, services.clock} {}

CUpdater::~CUpdater() {
    RequestStop();
    WaitForWorker();
}

void CUpdater::SetLogPath(const std::filesystem::path& path) {
    m_LogPathOverride = path;
}

std::filesystem::path CUpdater::LogPath() const {
    auto created = m_Session.log.Path();
    if (!created.empty()) {
        return created;
    }
    return m_LogPathOverride.empty() ? LogPathBesideExecutable() : m_LogPathOverride;
}

bool CUpdater::IsWorkerRunning() const {
    return m_Running.load();
}

void CUpdater::RequestStop() {
    m_StopRequested.store(true);
}

void CUpdater::WaitForWorker() {
    std::lock_guard lock(m_ThreadLock);
    if (m_hUpdateThread.joinable()) {
        m_hUpdateThread.join();
    }
}

UpdateOutcome CUpdater::LastOutcome() const {
    return m_Outcome.load();
}

RunReport CUpdater::LastReport() const {
    std::lock_guard lock(m_ReportLock);
    RunReport report = m_Report;
    report.outcome = m_Outcome.load();
    return report;
}

void CUpdater::SetWorkerEndedCallback(std::function<void()> callback) {
    m_OnWorkerEnded = std::move(callback);
}

bool CUpdater::IsUpdating() const {
    return m_Updating.load() != 0;
}

void CUpdater::ClearUpdating() {
    m_Updating.store(0);
}

bool CUpdater::LogIsOpen() const {
    return m_Session.log.IsOpen();
}

bool CUpdater::LogWriteFailed() const {
    return m_Session.log.WriteFailed();
}

bool CUpdater::ImageIsOpen() const {
    return m_Session.imageOpened;
}

StartResult CUpdater::StartUpdate(const std::filesystem::path& chosen) {
    // The running worker owns the image and the log; a start now would pull them from under it.
    if (m_Running.load()) {
        return StartResult::Busy;
    }
    WaitForWorker();  // the earlier worker has returned; let its thread end
    m_StopRequested.store(false);
    m_Outcome.store(UpdateOutcome::NotRun);
    {
        std::lock_guard lock(m_ReportLock);
        m_Report = RunReport{};
    }

    Session& run = m_Session;
    run.firmwarePath = chosen;
    run.image.Close();
    run.log.Close();

    std::string openError;
    run.imageOpened = run.image.Open(run.firmwarePath, &openError);
    CreateUpdateLog(
        run.log, m_LogPathOverride,
        m_LogPathOverride.empty() ? LogPathBesideExecutable() : std::filesystem::path{},
        m_LogPathOverride.empty() ? LogPathInStateDirectory() : std::filesystem::path{});
    run.log.WriteLogText(u"打开文件\r\n");
    if (!run.imageOpened) {
        UpdateDiagnostic("Firmware image " + run.firmwarePath.string() + ": " + openError);
        return StartResult::NotOpened;
    }
    run.log.WriteLogText(u"打开文件成功\r\n");

    const uint32_t headerRead = run.image.ReadAt(0, run.headerBytes, FIRMWARE_HEADER_SIZE);
    if (JudgeHeaderRead(headerRead) == ImageVerdict::TooShort) {
        run.log.WriteLogText(u"文件不匹配");
        m_Services.feedback.ShowUpdateMessage(u"文件不匹配");
        return StartResult::TooShort;
    }
    run.header = kv_firmware_header::Decode(run.headerBytes);
    run.log.WriteLogText(u"读取crc\r\n");

    std::lock_guard lock(m_ThreadLock);
    m_Running.store(true);
    m_hUpdateThread = std::thread([this] { UpdateThreadProc(); });
    return StartResult::Started;
}

void CUpdater::UpdateThreadProc() {
    UpdateOutcome outcome = UpdateOutcome::NotRun;
    // A run still marked as in progress (a failed run before the controller came back) blocks a
    // new one; this worker then ends without effect.
    if (m_Updating.load() == 0) {
        outcome = DoFirmwareUpdate();
    }
    m_Outcome.store(outcome);
    m_Running.store(false);
    if (m_OnWorkerEnded) {
        m_OnWorkerEnded();
    }
}

template <typename F>
void CUpdater::Report(F&& change) {
    std::lock_guard lock(m_ReportLock);
    change(m_Report);
}

void CUpdater::CloseImage() {
    m_Session.image.Close();
    m_Session.imageOpened = false;
}

void CUpdater::Stage(UpdateStage stage) {
    {
        std::lock_guard lock(m_ReportLock);
        m_Report.lastStage = stage;
        m_Report.stageReached = true;
    }
    if (m_Services.observer != nullptr) {
        m_Services.observer->OnStage(stage);
    }
}

bool CUpdater::StopRequestedNow() {
    if (!m_StopRequested.load()) {
        return false;
    }
    m_Session.log.WriteLogText(u"用户停止升级\r\n");
    return true;
}

UpdateOutcome CUpdater::DoFirmwareUpdate() {
    Feedback& feedback = m_Services.feedback;
    Session& run = m_Session;
    LogWriter& log = run.log;
    if (m_Services.targetFound && !m_Services.targetFound()) {
        return UpdateOutcome::NoController;
    }
    log.WriteLogText(u"开始升级\r\n");
    m_Updating.store(1);
    const kv_firmware_header& header = run.header;
    // The record behind the data is read but not used; past the end of the file it reads nothing.
    run.image.ReadAt(FIRMWARE_HEADER_SIZE + uint64_t{header.fileContent}, run.nextRecord,
                     FIRMWARE_HEADER_SIZE);
    feedback.EnableUpdateButton(false);

    Stage(UpdateStage::TypeCheck);
    if (JudgeType(header) == ImageVerdict::WrongType) {
        feedback.EnableUpdateButton(true);
        log.WriteLogText(u"升级固件不匹配:gamepad_type:" + LogHex(gamepad_type) + u"---pid:" +
                         LogHex(header.pid) + u"\r\n");
        m_Updating.store(0);
        return UpdateOutcome::TypeMismatch;
    }

    if (StopRequestedNow()) {
        return UpdateOutcome::Stopped;
    }
    Stage(UpdateStage::DeviceInfo);
    DeviceInfo info;
    bool infoRead = ReadDeviceInfo(m_Link, info);
    // A unit size of 0 cannot drive the erase: the answer counts as no answer.
    if (infoRead && info.eraseUnitSize == 0) {
        infoRead = false;
    }
    log.WriteLogText(u"fileContent:" + LogHex(header.fileContent) + u"---ret:" +
                     LogHex(infoRead ? 1 : 0) + u"\r\n");
    if (!infoRead) {
        return UpdateOutcome::DeviceInfoFailed;
    }
    const ImageVerdict data = JudgeData(header, info.imageOffset, run.image.Size());
    if (data == ImageVerdict::NoData) {
        return UpdateOutcome::NoContent;
    }
    // Nothing is erased for an image that cannot fill what it would erase. Nothing was touched
    // either, so the run ends like a type mismatch: a new start may follow at once.
    if (data != ImageVerdict::Fine) {
        log.WriteLogText(u"固件长度错误:fileContent:" + LogHex(header.fileContent) +
                         u"---imageOffset:" + LogHex(info.imageOffset) + u"---fileSize:" +
                         LogHex(run.image.Size()) + u"\r\n");
        feedback.EnableUpdateButton(true);
        m_Updating.store(0);
        return UpdateOutcome::ImageRefused;
    }
    const ImageLayout layout =
        ImageLayout::Derive(header.fileContent, info.imageOffset, info.eraseUnitSize);

    Stage(UpdateStage::Erase);
    for (uint32_t i = 0; i < layout.blockCount; ++i) {
        if (StopRequestedNow()) {
            return UpdateOutcome::Stopped;
        }
        const uint32_t eraseFlashOffset = i * info.eraseUnitSize;
        if (!EraseFlashUnit(m_Link, eraseFlashOffset, info.eraseUnitSize)) {
            // Logged, and only the erase stage ends: the transfer still runs.
            log.WriteLogText(u"擦除失败:eraseFlashOffset:" + LogHex(eraseFlashOffset) +
                             u"---eraseUnitSize:" + LogHex(info.eraseUnitSize) + u"\r\n");
            break;
        }
    }

    if (!run.imageOpened) {
        log.WriteLogText(u"未打开文件\r\n");
        return UpdateOutcome::ImageNotOpen;
    }
    Stage(UpdateStage::Write);
    UpdateObserver* observer = m_Services.observer;
    const auto transfer =
        RunTransferStage(m_Link, log, feedback, run.image, layout.imageOffset, layout.total,
                         run.transfer, &m_StopRequested, [observer](uint32_t done, uint32_t total) {
                             if (observer != nullptr) {
                                 observer->OnBytes(done, total);
                             }
                         });
    if (transfer == TransferResult::Stopped) {
        log.WriteLogText(u"用户停止升级\r\n");
        return UpdateOutcome::Stopped;
    }
    if (transfer != TransferResult::Done) {
        Report([&](RunReport& r) { r.imageReadFailed = transfer == TransferResult::ImageEnded; });
        return UpdateOutcome::WriteFailed;
    }

    // Checks 4 KiB block k of the flash against the same 4096 bytes of the image. A failure leaves
    // its line in the log: the block's flash offset and what differed.
    enum class Check { Equal, Differs, Unanswered };
    auto checkBlock = [&](uint32_t k, uint32_t delayMs) {
        const uint32_t flashOffset = k * CHECK_BLOCK_SIZE;
        uint16_t controllerCrc = 0;
        if (!ReadFlashChecksum(m_Link, flashOffset, CHECK_BLOCK_SIZE, delayMs, controllerCrc)) {
            log.WriteLogText(u"读取校验失败:flashOffset:" + LogHex(flashOffset) + u"\r\n");
            return Check::Unanswered;
        }
        run.image.ReadAt(layout.BlockPosition(k), run.blockBuffer, CHECK_BLOCK_SIZE);
        const uint16_t imageCrc = Crc16(run.blockBuffer, static_cast<int32_t>(CHECK_BLOCK_SIZE));
        if (imageCrc != controllerCrc) {
            log.WriteLogText(u"校验失败:flashOffset:" + LogHex(flashOffset) + u"---deviceCrc:" +
                             LogHex(controllerCrc) + u"---fileCrc:" + LogHex(imageCrc) + u"\r\n");
            return Check::Differs;
        }
        return Check::Equal;
    };

    // The body: every 4 KiB block of the data after the head, whatever the erase unit size.
    Stage(UpdateStage::BodyCheck);
    Report([&](RunReport& r) { r.bodyBlocksToCheck = layout.BodyBlockCount(); });
    for (uint32_t k = 2; k < layout.checkBlockCount; ++k) {
        if (StopRequestedNow()) {
            return UpdateOutcome::Stopped;
        }
        if (checkBlock(k, 20) != Check::Equal) {
            return UpdateOutcome::BodyCheckFailed;
        }
        Report([](RunReport& r) { ++r.bodyBlocksChecked; });
    }

    if (StopRequestedNow()) {
        return UpdateOutcome::Stopped;
    }
    Stage(UpdateStage::SaveHead);
    const Delivery saved = SaveHeadDelivery(m_Link);
    if (saved == Delivery::NotWritten) {
        // The controller is gone (or its handle is): nothing says the head was saved.
        log.WriteLogText(u"保存头写入失败\r\n");
        return UpdateOutcome::SaveHeadFailed;
    }
    // A save head that was written but not acknowledged skips the head check; the run still counts
    // as a success.
    if (saved == Delivery::Acknowledged) {
        Stage(UpdateStage::HeadCheck);
        for (uint32_t k = 0; k < 2; ++k) {
            const Check check = checkBlock(k, 0);
            if (check == Check::Unanswered) {
                return UpdateOutcome::HeadCheckUnread;
            }
            if (check == Check::Differs) {
                CloseImage();
                return UpdateOutcome::HeadCheckFailed;
            }
        }
        Report([](RunReport& r) { r.head = RunReport::Head::Checked; });
    } else {
        Report([](RunReport& r) { r.head = RunReport::Head::SkippedSaveHeadUnacknowledged; });
    }

    m_Updating.store(0);
    Stage(UpdateStage::Restart);
    const bool restarted = RestartDevice(m_Link);
    Report([&](RunReport& r) { r.restartAcknowledged = restarted; });
    feedback.SetUpdateProgress(0);
    feedback.ShowUpdateMessage(m_Services.language.IsSimplifiedChinese() ? u"更新成功!"
                                                                         : u"Updated successful!");
    feedback.ShowSuccessText(true);
    CloseImage();
    Stage(UpdateStage::Done);
    return UpdateOutcome::Success;
}

}  // namespace tevoro
