#include "device/CHid.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/Diagnostics.h"

namespace tevoro {

namespace {
constexpr size_t REPORT_DATA_SIZE = 64;
}  // namespace

CHid::CHid(HidBackend& backend, DeviceEventSource* events) : m_Backend(backend), m_Events(events) {}

CHid::~CHid() {
    if (m_hDevNotify && m_Events != nullptr) {
        m_Events->Unregister();
        m_hDevNotify = false;
    }
    std::lock_guard lock(CommandLock());
    m_hWriteHandle.reset();
    m_hReadHandle.reset();
    m_DevicePath.clear();
}

int CHid::OpenController() {
    std::unique_ptr<HidHandle> probe;
    const int found = FindController(probe);
    if (m_bNotifyRegistered == 0) {
        // Attempted once only, even when it fails or no controller is there yet.
        RegisterHidNotification();
        m_bNotifyRegistered = 1;
    }
    if (found != 0) {
        probe.reset();
        return 1;
    }
    return 0;
}

int CHid::FindController(std::unique_ptr<HidHandle>& probe) {
    for (const HidInterfaceInfo& info : m_Backend.Enumerate()) {
        HidError error;
        std::unique_ptr<HidHandle> handle = m_Backend.Open(info.path, HidOpenMode::Probe, &error);
        if (!handle) {
            // Other devices are skipped silently; a controller we may not open is worth a line, or
            // the user only ever sees "no controller".
            if (info.vendorId == VENDOR_ID_CONTROLLER && info.productId == PRODUCT_ID_CONTROLLER) {
                DebugOutput("cannot open controller " + info.path + ": " + error.text + "\n");
            }
            continue;
        }
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        if (!handle->GetAttributes(vendorId, productId) || vendorId != VENDOR_ID_CONTROLLER ||
            productId != PRODUCT_ID_CONTROLLER) {
            continue;
        }
        m_DevicePath = info.path;
        DebugOutput("m_DevicePath:" + m_DevicePath + "\n");
        m_TargetFound.store(true);
        probe = std::move(handle);
        return 1;
    }
    return 0;
}

int CHid::RegisterHidNotification() {
    m_hDevNotify = m_Events != nullptr && m_Events->Register(m_hNotifyWnd);
    return m_hDevNotify ? 1 : 0;
}

int CHid::OpenReportHandles() {
    std::lock_guard lock(CommandLock());
    m_hWriteHandle.reset();
    m_hReadHandle.reset();
    HidError error;
    m_hWriteHandle = m_Backend.Open(m_DevicePath, HidOpenMode::Write, &error);
    if (!m_hWriteHandle) {
        DebugOutput("cannot open " + m_DevicePath + " for writing: " + error.text + "\n");
        return 0;
    }
    m_hReadHandle = m_Backend.Open(m_DevicePath, HidOpenMode::Read, &error);
    if (!m_hReadHandle) {
        DebugOutput("cannot open " + m_DevicePath + " for reading: " + error.text + "\n");
        return 0;
    }
    SetReadTimeout(200);
    return 1;
}

void CHid::SetReadTimeout(uint32_t ms) {
    m_ReadTimeout.store(ms);
}

int CHid::WriteShortReport(const uint8_t* data, uint8_t len) {
    const size_t n = std::min<size_t>(len, REPORT_DATA_SIZE);
    m_OutReport[0] = 0;
    if (n != 0) {
        std::memcpy(&m_OutReport[1], data, n);
    }
    if (!m_hWriteHandle) {
        return 0;
    }
    return m_hWriteHandle->Write(m_OutReport, sizeof m_OutReport) >= 0 ? 1 : 0;
}

int CHid::WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) {
    const size_t n = std::min<size_t>(len, REPORT_DATA_SIZE);
    uint8_t report[REPORT_DATA_SIZE + 1] = {};
    report[0] = reportId;
    if (n != 0) {
        std::memcpy(&report[1], data, n);
    }
    if (!m_hWriteHandle) {
        return 0;
    }
    return m_hWriteHandle->Write(report, n + 1) >= 0 ? 1 : 0;
}

ReadResult CHid::ReadReport(uint8_t* dest, uint8_t len) {
    if (!m_hReadHandle) {
        return ReadResult::NotOpen;
    }
    uint8_t report[REPORT_DATA_SIZE] = {};
    const int got =
        m_hReadHandle->Read(report, sizeof report, std::chrono::milliseconds(m_ReadTimeout.load()));
    if (got == 0) {
        return ReadResult::TimedOut;
    }
    if (got < 0) {
        return ReadResult::Failed;
    }
    // The report buffer starts zeroed, so a report shorter than 64 bytes reads as zero-padded
    // instead of leaving an earlier answer's bytes in dest.
    if (len != 0) {
        std::memcpy(dest, report, std::min<size_t>(len, REPORT_DATA_SIZE));
    }
    return ReadResult::Report;
}

}  // namespace tevoro
