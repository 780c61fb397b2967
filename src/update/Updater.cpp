#include "update/Updater.h"

#include <string>

#include "base/Flags.h"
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
    auto created = g_LogFile.Path();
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
    return g_bUpdating.load() != 0;
}

void CUpdater::ClearUpdating() {
    g_bUpdating.store(0);
}

bool CUpdater::LogIsOpen() const {
    return g_LogFile.IsOpen();
}

bool CUpdater::ImageIsOpen() const {
    return g_FwFileOpened != 0;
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

    m_FirmwarePath = chosen;
    g_FwFile.Close();
    g_LogFile.Close();

    std::string openError;
    g_FwFileOpened = g_FwFile.Open(m_FirmwarePath, &openError) ? 1 : 0;
    CreateUpdateLog(
        g_LogFile, m_LogPathOverride,
        m_LogPathOverride.empty() ? LogPathBesideExecutable() : std::filesystem::path{},
        m_LogPathOverride.empty() ? LogPathInStateDirectory() : std::filesystem::path{});
    g_LogFile.WriteLogText(u"打开文件\r\n");
    if (g_FwFileOpened == 0) {
        UpdateDiagnostic("Firmware image " + m_FirmwarePath.string() +
                         " cannot be opened: " + openError);
        return StartResult::NotOpened;
    }
    g_LogFile.WriteLogText(u"打开文件成功\r\n");

    if (g_FwFile.ReadAt(0, m_FirmwareHeaderBytes, FIRMWARE_HEADER_SIZE) < FIRMWARE_HEADER_SIZE) {
        g_LogFile.WriteLogText(u"文件不匹配");
        m_Services.feedback.ShowUpdateMessage(u"文件不匹配");
        return StartResult::TooShort;
    }
    m_FirmwareHeader = kv_firmware_header::Decode(m_FirmwareHeaderBytes);
    g_LogFile.WriteLogText(u"读取crc\r\n");

    std::lock_guard lock(m_ThreadLock);
    m_Running.store(true);
    m_hUpdateThread = std::thread([this] { UpdateThreadProc(); });
    return StartResult::Started;
}

void CUpdater::UpdateThreadProc() {
    UpdateOutcome outcome = UpdateOutcome::NotRun;
    // A run still marked as in progress (a failed run before the controller came back) blocks a
    // new one; this worker then ends without effect.
    if (g_bUpdating.load() == 0) {
        outcome = DoFirmwareUpdate();
    }
    m_Outcome.store(outcome);
    m_Running.store(false);
    if (m_OnWorkerEnded) {
        m_OnWorkerEnded();
    }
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
    g_LogFile.WriteLogText(u"用户停止升级\r\n");
    return true;
}

UpdateOutcome CUpdater::DoFirmwareUpdate() {
    Feedback& feedback = m_Services.feedback;
    if (g_bTargetFound.load() == 0) {
        return UpdateOutcome::NoController;
    }
    g_LogFile.WriteLogText(u"开始升级\r\n");
    g_bUpdating.store(1);
    const kv_firmware_header& header = m_FirmwareHeader;
    // The record behind the data is read but not used; past the end of the file it reads nothing.
    g_FwFile.ReadAt(FIRMWARE_HEADER_SIZE + uint64_t{header.fileContent}, m_NextRecord,
                    FIRMWARE_HEADER_SIZE);
    feedback.EnableUpdateButton(false);

    Stage(UpdateStage::TypeCheck);
    if (header.pid != gamepad_type) {
        feedback.EnableUpdateButton(true);
        g_LogFile.WriteLogText(u"升级固件不匹配:gamepad_type:" + LogHex(gamepad_type) + u"---pid:" +
                               LogHex(header.pid) + u"\r\n");
        g_bUpdating.store(0);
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
    g_LogFile.WriteLogText(u"fileContent:" + LogHex(header.fileContent) + u"---ret:" +
                           LogHex(infoRead ? 1 : 0) + u"\r\n");
    if (!infoRead) {
        return UpdateOutcome::DeviceInfoFailed;
    }
    if (header.fileContent == 0) {
        return UpdateOutcome::NoContent;
    }
    // Nothing is erased for an image that cannot fill what it would erase.
    if (!ImageFitsFile(header.fileContent, info.imageOffset, g_FwFile.Size())) {
        g_LogFile.WriteLogText(u"固件长度错误:fileContent:" + LogHex(header.fileContent) +
                               u"---imageOffset:" + LogHex(info.imageOffset) + u"---fileSize:" +
                               LogHex(g_FwFile.Size()) + u"\r\n");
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
            g_LogFile.WriteLogText(u"擦除失败:eraseFlashOffset:" + LogHex(eraseFlashOffset) +
                                   u"---eraseUnitSize:" + LogHex(info.eraseUnitSize) + u"\r\n");
            break;
        }
    }

    if (g_FwFileOpened == 0) {
        g_LogFile.WriteLogText(u"未打开文件\r\n");
        return UpdateOutcome::ImageNotOpen;
    }
    Stage(UpdateStage::Write);
    UpdateObserver* observer = m_Services.observer;
    const auto transfer =
        RunTransferStage(m_Link, g_LogFile, feedback, g_FwFile, layout.imageOffset, layout.total,
                         m_Transfer, &m_StopRequested, [observer](uint32_t done, uint32_t total) {
                             if (observer != nullptr) {
                                 observer->OnBytes(done, total);
                             }
                         });
    if (transfer == TransferResult::Stopped) {
        g_LogFile.WriteLogText(u"用户停止升级\r\n");
        return UpdateOutcome::Stopped;
    }
    if (transfer != TransferResult::Done) {
        return UpdateOutcome::WriteFailed;
    }

    // Checks block k of the flash against the same 4096 bytes of the image.
    auto blockMatches = [&](uint32_t k, uint32_t delayMs, bool& answered) {
        uint16_t controllerCrc = 0;
        answered = ReadFlashChecksum(m_Link, k * CHECK_BLOCK_SIZE, CHECK_BLOCK_SIZE, delayMs,
                                     controllerCrc);
        if (!answered) {
            return false;
        }
        g_FwFile.ReadAt(layout.BlockPosition(k), g_BlockBuffer, CHECK_BLOCK_SIZE);
        return Crc16(g_BlockBuffer, static_cast<int32_t>(CHECK_BLOCK_SIZE)) == controllerCrc;
    };

    Stage(UpdateStage::BodyCheck);
    for (uint32_t k = 2; k < layout.blockCount; ++k) {
        if (StopRequestedNow()) {
            return UpdateOutcome::Stopped;
        }
        bool answered = false;
        if (!blockMatches(k, 20, answered)) {
            return UpdateOutcome::BodyCheckFailed;
        }
    }

    if (StopRequestedNow()) {
        return UpdateOutcome::Stopped;
    }
    Stage(UpdateStage::SaveHead);
    // An unacknowledged save-head skips the head check; the run still counts as a success.
    if (SaveHead(m_Link)) {
        Stage(UpdateStage::HeadCheck);
        for (uint32_t k = 0; k < 2; ++k) {
            bool answered = false;
            if (!blockMatches(k, 0, answered)) {
                if (!answered) {
                    return UpdateOutcome::HeadCheckUnread;
                }
                g_FwFile.Close();
                g_FwFileOpened = 0;
                return UpdateOutcome::HeadCheckFailed;
            }
        }
    }

    g_bUpdating.store(0);
    Stage(UpdateStage::Restart);
    RestartDevice(m_Link);
    feedback.SetUpdateProgress(0);
    feedback.ShowUpdateMessage(m_Services.language.IsSimplifiedChinese() ? u"更新成功!"
                                                                         : u"Updated successful!");
    feedback.ShowSuccessText(true);
    g_FwFile.Close();
    g_FwFileOpened = 0;
    Stage(UpdateStage::Done);
    return UpdateOutcome::Success;
}

}  // namespace tevoro
