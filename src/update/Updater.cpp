#include "update/Updater.h"

#include <string>
#include <utility>

#include "base/Diagnostics.h"
#include "image/ImageCheck.h"
#include "texts/Texts.h"
#include "update/FlashStages.h"
#include "update/LogPlacement.h"
#include "wire/Commands.h"
#include "wire/Packet.h"

namespace tevoro {

CUpdater::CUpdater(Services services)
    : m_Services(services), m_Link{services.hid, services.clock} {}

CUpdater::~CUpdater() {
    RequestStop();
    WaitForWorker();
}

template <typename F>
void CUpdater::Report(F&& change) {
    std::lock_guard lock(m_ReportLock);
    change(m_Report);
}

void CUpdater::SetLogTarget(LogTarget target) {
    m_LogTarget = std::move(target);
}

void CUpdater::SetRunFiles(RunFiles files) {
    m_OtherFiles = std::move(files);
}

std::filesystem::path CUpdater::LogPath() const {
    auto created = m_Session.log.Path();
    if (!created.empty()) {
        return created;
    }
    return FirstPlaceFor(m_LogTarget);
}

bool CUpdater::IsWorkerRunning() const {
    return m_WorkerRunning.load();
}

bool CUpdater::RequestStop() {
    std::lock_guard lock(m_StopLock);
    m_StopRequested.store(true);
    if (m_WorkerRunning.load() && !m_PastLastStop) {
        return true;
    }
    // Too late for the run, which goes on (or went) to its end as it would have. Said only of a
    // run that did not stop: a stop asked again after one that was honoured changes nothing.
    if (m_Outcome.load() != UpdateOutcome::Stopped) {
        Report([](RunReport& r) { r.stopCameTooLate = true; });
    }
    return false;
}

bool CUpdater::StopStillHonoured() const {
    std::lock_guard lock(m_StopLock);
    return m_WorkerRunning.load() && !m_PastLastStop;
}

bool CUpdater::StopAsked() const {
    return StopCheck(&m_StopRequested, &m_Services.stopAsked).Asked();
}

void CUpdater::WaitForWorker() {
    std::lock_guard lock(m_ThreadLock);
    if (m_WorkerThread.joinable()) {
        m_WorkerThread.join();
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

bool CUpdater::IsUpdatingFlagSet() const {
    return m_bUpdating.load();
}

void CUpdater::ClearUpdatingFlag() {
    m_bUpdating.store(false);
}

bool CUpdater::HasLog() const {
    return m_Session.log.Created();
}

bool CUpdater::LogWriteFailed() const {
    return m_Session.log.WriteFailed();
}

bool CUpdater::ImageIsOpen() const {
    return m_Session.imageOpened;
}

StartResult CUpdater::StartUpdate(const std::filesystem::path& chosen, WorkerThread worker) {
    // The running worker owns the image and the log; a start now would pull them from under it.
    if (m_WorkerRunning.load()) {
        return StartResult::Busy;
    }
    WaitForWorker();  // the earlier worker has returned; let its thread end
    {
        std::lock_guard lock(m_StopLock);
        m_StopRequested.store(false);
        m_PastLastStop = false;
    }
    m_Outcome.store(UpdateOutcome::NotRun);
    {
        std::lock_guard lock(m_ReportLock);
        m_Report = RunReport{};
    }

    Session& run = m_Session;
    run.firmwarePath = chosen;
    run.image.Close();
    run.log.Close();
    run.files = m_OtherFiles;
    run.files.Add(run.firmwarePath, "the image");
    run.log.SetRunFiles(&run.files);

    std::string openError;
    run.imageOpened = run.image.Open(run.firmwarePath, &openError);
    CreateUpdateLog(run.log, m_LogTarget);
    run.log.WriteLogText(u"打开文件\r\n");
    if (!run.imageOpened) {
        run.log.Close();  // the run ends here: its log is complete
        DebugOutput("Firmware image " + run.firmwarePath.string() + ": " + openError + "\n");
        return StartResult::NotOpened;
    }
    run.log.WriteLogText(u"打开文件成功\r\n");

    const uint32_t headerRead = run.image.ReadAt(0, run.headerBytes, FIRMWARE_HEADER_SIZE);
    if (JudgeHeaderRead(headerRead) == ImageVerdict::TooShort) {
        run.log.WriteLogText(u"文件不匹配");
        run.log.Close();
        m_Services.feedback.ShowUpdateMessage(FILE_MISMATCH_MESSAGE);
        return StartResult::TooShort;
    }
    run.header = kv_firmware_header::Decode(run.headerBytes);
    run.log.WriteLogText(u"读取crc\r\n");

    if (worker == WorkerThread::Calling) {
        m_WorkerRunning.store(true);
        UpdateThreadProc();
        return StartResult::Started;
    }
    std::lock_guard lock(m_ThreadLock);
    m_WorkerRunning.store(true);
    m_WorkerThread = std::thread([this] { UpdateThreadProc(); });
    return StartResult::Started;
}

void CUpdater::UpdateThreadProc() {
    UpdateOutcome outcome = UpdateOutcome::NotRun;
    // A run still marked as in progress (a failed run before the controller came back) blocks a
    // new one; this worker then ends without effect.
    if (!m_bUpdating.load()) {
        m_WorkingOnController.store(true);
        if (m_Services.inhibitor != nullptr) {
            m_Hold = m_Services.inhibitor->Hold();
        }
        outcome = DoFirmwareUpdate();
        EndHold();
    }
    // The run has ended and writes no more: its log is let go, so another run (a flasher started
    // beside an idle dialog) may make its own there.
    m_Session.log.Close();
    m_Outcome.store(outcome);
    {
        // A stop asked from outside that the run did not get to honour came too late for it.
        std::lock_guard lock(m_StopLock);
        if (outcome != UpdateOutcome::Stopped && m_Services.stopAsked && m_Services.stopAsked()) {
            Report([](RunReport& r) { r.stopCameTooLate = true; });
        }
        m_WorkerRunning.store(false);
    }
    if (m_OnWorkerEnded) {
        m_OnWorkerEnded();
    }
}

void CUpdater::EndHold() {
    m_Hold.reset();
    m_WorkingOnController.store(false);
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
    m_Services.feedback.OnStage(stage);
}

UpdateOutcome CUpdater::Stopped() {
    m_Session.log.WriteLogText(u"用户停止升级\r\n");
    return UpdateOutcome::Stopped;
}

UpdateOutcome CUpdater::RefusedBeforeAnythingWasTouched(UpdateOutcome outcome,
                                                        std::u16string_view logLine) {
    m_Services.feedback.EnableUpdateButton(true);
    m_Session.log.WriteLogText(logLine);
    m_bUpdating.store(false);
    return outcome;
}

void CUpdater::BeginRun() {
    Session& run = m_Session;
    run.log.WriteLogText(u"开始升级\r\n");
    m_bUpdating.store(true);
    // The record behind the data is read as the procedure has always read it, and not used; past
    // the end of the file it reads nothing.
    uint8_t recordBehind[FIRMWARE_HEADER_SIZE];
    run.image.ReadAt(FIRMWARE_HEADER_SIZE + uint64_t{run.header.fileContent}, recordBehind,
                     FIRMWARE_HEADER_SIZE);
    m_Services.feedback.EnableUpdateButton(false);
}

CUpdater::RunEnd CUpdater::CheckType() {
    Stage(UpdateStage::TypeCheck);
    const kv_firmware_header& header = m_Session.header;
    if (JudgeType(header) == ImageVerdict::WrongType) {
        return RefusedBeforeAnythingWasTouched(
            UpdateOutcome::TypeMismatch, u"升级固件不匹配:gamepad_type:" + LogHex(gamepad_type) +
                                             u"---pid:" + LogHex(header.pid) + u"\r\n");
    }
    return std::nullopt;
}

CUpdater::RunEnd CUpdater::ReadDevice(FlashPlan& plan) {
    if (StopAsked()) {
        return Stopped();
    }
    Stage(UpdateStage::DeviceInfo);
    Session& run = m_Session;
    const kv_firmware_header& header = run.header;
    DeviceInfo& info = plan.info;
    bool infoRead = ReadDeviceInfo(m_Link, info);
    // A unit size of 0 cannot drive the erase: the answer counts as no answer.
    if (infoRead && info.eraseUnitSize == 0) {
        infoRead = false;
    }
    run.log.WriteLogText(u"fileContent:" + LogHex(header.fileContent) + u"---ret:" +
                         LogHex(infoRead ? 1 : 0) + u"\r\n");
    if (!infoRead) {
        return UpdateOutcome::DeviceInfoFailed;
    }
    const ImageVerdict data = JudgeData(header, info.imageOffset, run.image.Size());
    // No data: nothing was touched, yet the run ends here as a failed device information query
    // does, the updating flag set and the button disabled (see UpdateOutcome::NoContent).
    if (data == ImageVerdict::NoData) {
        return UpdateOutcome::NoContent;
    }
    // Nothing is erased for an image that cannot fill what it would erase, or whose flash check
    // could never pass.
    if (data == ImageVerdict::Unverifiable) {
        return RefusedBeforeAnythingWasTouched(
            UpdateOutcome::ImageUnverifiable,
            u"固件长度不是整块:total:" + LogHex(header.fileContent - info.imageOffset) +
                u"---blockSize:" + LogHex(CHECK_BLOCK_SIZE) + u"\r\n");
    }
    if (data != ImageVerdict::Fine) {
        return RefusedBeforeAnythingWasTouched(
            UpdateOutcome::ImageRefused, u"固件长度错误:fileContent:" + LogHex(header.fileContent) +
                                             u"---imageOffset:" + LogHex(info.imageOffset) +
                                             u"---fileSize:" + LogHex(run.image.Size()) + u"\r\n");
    }
    plan.layout = ImageLayout::Derive(header.fileContent, info.imageOffset, info.eraseUnitSize);
    // An erase unit too small for any flash: sending that many erase commands would take hours.
    if (plan.layout.blockCount > MAX_ERASE_UNITS) {
        run.log.WriteLogText(u"擦除单元过多:blockCount:" + LogHex(plan.layout.blockCount) +
                             u"---eraseUnitSize:" + LogHex(info.eraseUnitSize) + u"\r\n");
        Report([&](RunReport& r) {
            r.eraseUnitsRefused = plan.layout.blockCount;
            r.eraseUnitSize = info.eraseUnitSize;
        });
        return UpdateOutcome::DeviceInfoFailed;
    }
    return std::nullopt;
}

CUpdater::RunEnd CUpdater::Erase(const FlashPlan& plan) {
    Stage(UpdateStage::Erase);
    // A unit that fails to erase ends only this stage: the transfer still runs.
    uint32_t failedOffset = 0;
    const EraseResult erased =
        RunEraseStage(m_Link, m_Session.log, plan.layout.blockCount, plan.info.eraseUnitSize,
                      {&m_StopRequested, &m_Services.stopAsked}, &failedOffset);
    if (erased == EraseResult::Stopped) {
        return Stopped();
    }
    if (erased == EraseResult::UnitFailed) {
        Report([&](RunReport& r) {
            r.eraseFailed = true;
            r.eraseFailedOffset = failedOffset;
        });
    }
    return std::nullopt;
}

CUpdater::RunEnd CUpdater::WriteFirmware(const FlashPlan& plan) {
    Session& run = m_Session;
    if (!run.imageOpened) {
        run.log.WriteLogText(u"未打开文件\r\n");
        return UpdateOutcome::ImageNotOpen;
    }
    Stage(UpdateStage::Write);
    const TransferResult transfer = RunTransferStage(
        m_Link, run.log, m_Services.feedback, run.image, plan.layout.imageOffset, plan.layout.total,
        run.transfer, {&m_StopRequested, &m_Services.stopAsked});
    if (transfer == TransferResult::Stopped) {
        return Stopped();
    }
    if (transfer != TransferResult::Done) {
        Report([&](RunReport& r) { r.imageReadFailed = transfer == TransferResult::ImageEnded; });
        return UpdateOutcome::WriteFailed;
    }
    return std::nullopt;
}

CUpdater::RunEnd CUpdater::CheckBody(const FlashPlan& plan) {
    Stage(UpdateStage::BodyCheck);
    Report([&](RunReport& r) { r.bodyBlocksToCheck = plan.layout.BodyBlockCount(); });
    const CheckStageResult body = RunBodyCheckStage(m_Link, m_Session.log, CheckSourceFor(plan),
                                                    {&m_StopRequested, &m_Services.stopAsked});
    Report([&](RunReport& r) {
        r.bodyBlocksChecked = body.blocksEqual;
        r.imageChanged = body.result == CheckResult::ImageChanged;
    });
    if (body.result == CheckResult::Stopped) {
        return Stopped();
    }
    if (body.result != CheckResult::Equal) {
        return UpdateOutcome::BodyCheckFailed;
    }
    return std::nullopt;
}

CUpdater::RunEnd CUpdater::SaveAndCheckHead(const FlashPlan& plan) {
    // The last point where a stop is honoured: from here on the run goes to its end.
    {
        std::lock_guard lock(m_StopLock);
        if (StopAsked()) {
            return Stopped();
        }
        m_PastLastStop = true;
    }
    m_Services.feedback.OnStopsNoLongerHonoured();
    Stage(UpdateStage::SaveHead);
    const Delivery saved = RunSaveHeadStage(m_Link, m_Session.log);
    if (saved == Delivery::NotWritten) {
        return UpdateOutcome::SaveHeadFailed;
    }
    // A save head that was written but not acknowledged skips the head check; the run still counts
    // as a success.
    if (saved != Delivery::Acknowledged) {
        Report([](RunReport& r) { r.head = RunReport::Head::SkippedSaveHeadUnacknowledged; });
        return std::nullopt;
    }
    Stage(UpdateStage::HeadCheck);
    const CheckResult head = RunHeadCheckStage(m_Link, m_Session.log, CheckSourceFor(plan)).result;
    if (head == CheckResult::Unanswered) {
        return UpdateOutcome::HeadCheckUnread;
    }
    if (head != CheckResult::Equal) {
        Report([&](RunReport& r) { r.imageChanged = head == CheckResult::ImageChanged; });
        CloseImage();
        return UpdateOutcome::HeadCheckFailed;
    }
    Report([](RunReport& r) { r.head = RunReport::Head::Checked; });
    return std::nullopt;
}

CheckSource CUpdater::CheckSourceFor(const FlashPlan& plan) {
    return {m_Session.image, plan.layout, m_Session.blockBuffer, &m_Session.transfer.m_Sent};
}

UpdateOutcome CUpdater::Succeed() {
    UpdateFeedback& feedback = m_Services.feedback;
    m_bUpdating.store(false);
    Stage(UpdateStage::Restart);
    const bool restarted = RestartDevice(m_Link);
    Report([&](RunReport& r) { r.restartAcknowledged = restarted; });
    // The success box may wait for the user for long: the machine is free to sleep meanwhile, and
    // the log, which gets nothing more, is let go.
    EndHold();
    m_Session.log.Close();
    feedback.SetUpdateProgress({});
    feedback.ShowUpdateMessage(SuccessMessage(m_Services.language));
    feedback.ShowSuccessText(true);
    CloseImage();
    Stage(UpdateStage::Done);
    return UpdateOutcome::Success;
}

UpdateOutcome CUpdater::DoFirmwareUpdate() {
    if (m_Services.targetFound && !m_Services.targetFound()) {
        return UpdateOutcome::NoController;
    }
    BeginRun();
    FlashPlan plan;
    if (const RunEnd end = CheckType()) {
        return *end;
    }
    if (const RunEnd end = ReadDevice(plan)) {
        return *end;
    }
    if (const RunEnd end = Erase(plan)) {
        return *end;
    }
    if (const RunEnd end = WriteFirmware(plan)) {
        return *end;
    }
    if (const RunEnd end = CheckBody(plan)) {
        return *end;
    }
    if (const RunEnd end = SaveAndCheckHead(plan)) {
        return *end;
    }
    return Succeed();
}

}  // namespace tevoro
