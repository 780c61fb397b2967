#include "device/CHid.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/Diagnostics.h"
#include "device/ControllerQuery.h"

namespace tevoro {

namespace {
constexpr size_t REPORT_DATA_SIZE = 64;
}  // namespace

CHid::CHid(HidBackend& backend, DeviceEventSource* events) : m_Backend(backend), m_Events(events) {}

CHid::~CHid() {
    if (m_EventsRegistered && m_Events != nullptr) {
        m_Events->Unregister();
        m_EventsRegistered = false;
    }
    std::lock_guard lock(CommandLock());
    m_WriteHandle.reset();
    m_ReadHandle.reset();
    m_Lock.reset();
    m_DevicePath.clear();
}

int CHid::OpenController() {
    const bool found = FindController();
    if (!m_RegistrationTried) {
        // Attempted once only, even when it fails or no controller is there yet.
        RegisterForEvents();
        m_RegistrationTried = true;
    }
    return found ? 1 : 0;
}

bool CHid::FindController() {
    for (const ControllerInterface& c :
         FindControllerInterfaces(m_Backend, ControllerSearch::FirstUsable, &m_ControllersListed)) {
        if (!c.usable) {
            // A controller we may not open is worth a line, or the user only ever sees "no
            // controller".
            DebugOutput("cannot open controller " + c.info.path + ": " + c.error.text + "\n");
            continue;
        }
        m_DevicePath = c.info.path;
        DebugDetail("m_DevicePath:" + m_DevicePath + "\n");
        m_TargetFound.store(true);
        return true;
    }
    return false;
}

void CHid::RegisterForEvents() {
    m_EventsRegistered = m_Events != nullptr && m_Events->Register(m_EventSink);
}

bool CHid::ReportHandlesOpen() {
    std::lock_guard lock(CommandLock());
    return m_WriteHandle != nullptr && m_ReadHandle != nullptr;
}

bool CHid::DeviceGone() {
    std::lock_guard lock(CommandLock());
    if (!m_ReadHandle) {
        return false;
    }
    if (m_ReadFailed.load()) {
        return true;  // a handle on a removed device never reads again: no need to try
    }
    uint8_t report[REPORT_DATA_SIZE];
    return m_ReadHandle->Read(report, sizeof report, std::chrono::milliseconds(0)) < 0;
}

std::optional<HidLockHolder> CHid::InUseBy() {
    std::lock_guard lock(CommandLock());
    return m_InUseBy;
}

bool CHid::HoldsLock() {
    std::lock_guard lock(CommandLock());
    return m_Lock != nullptr;
}

int CHid::OpenReportHandles() {
    std::lock_guard lock(CommandLock());
    m_WriteHandle.reset();
    m_ReadHandle.reset();
    // Our own claim goes before it is asked for again: the controller may have come back as a new
    // device under the same path.
    m_Lock.reset();
    m_InUseBy.reset();
    HidLockResult claim = m_Backend.Lock(m_DevicePath);
    if (!claim.lock) {
        if (claim.heldBy) {
            m_InUseBy = claim.heldBy;
            DebugOutput("controller " + m_DevicePath + " is in use by " + claim.heldBy->Describe() +
                        ": nothing is sent to it\n");
        } else {
            DebugOutput("cannot lock " + m_DevicePath + ": " + claim.error.text + "\n");
        }
        return 0;
    }
    m_Lock = std::move(claim.lock);
    HidError error;
    m_WriteHandle = m_Backend.Open(m_DevicePath, HidOpenMode::Write, &error);
    if (!m_WriteHandle) {
        DebugOutput("cannot open " + m_DevicePath + " for writing: " + error.text + "\n");
        m_Lock.reset();  // nothing can be sent on this connection: the controller is free
        return 0;
    }
    m_ReadHandle = m_Backend.Open(m_DevicePath, HidOpenMode::Read, &error);
    m_ReadFailed.store(false);
    if (!m_ReadHandle) {
        DebugOutput("cannot open " + m_DevicePath + " for reading: " + error.text + "\n");
        return 0;
    }
    m_ReadTimeoutMs.store(200);
    return 1;
}

int CHid::WriteShortReport(const uint8_t* data, uint8_t len) {
    const size_t n = std::min<size_t>(len, REPORT_DATA_SIZE);
    m_OutReport[0] = 0;
    if (n != 0) {
        std::memcpy(&m_OutReport[1], data, n);
    }
    if (!m_WriteHandle) {
        return 0;
    }
    return Written(m_WriteHandle->Write(m_OutReport, sizeof m_OutReport));
}

int CHid::WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) {
    const size_t n = std::min<size_t>(len, REPORT_DATA_SIZE);
    uint8_t report[REPORT_DATA_SIZE + 1] = {};
    report[0] = reportId;
    if (n != 0) {
        std::memcpy(&report[1], data, n);
    }
    if (!m_WriteHandle) {
        return 0;
    }
    return Written(m_WriteHandle->Write(report, n + 1));
}

int CHid::Written(int result) {
    if (result < 0) {
        m_FailedWrites.fetch_add(1);
        return 0;
    }
    return 1;
}

ReadResult CHid::ReadReport(uint8_t* dest, uint8_t len) {
    if (!m_ReadHandle) {
        return ReadResult::NotOpen;
    }
    uint8_t report[REPORT_DATA_SIZE] = {};
    const int got = m_ReadHandle->Read(report, sizeof report,
                                       std::chrono::milliseconds(m_ReadTimeoutMs.load()));
    if (got == 0) {
        return ReadResult::TimedOut;
    }
    if (got < 0) {
        m_ReadFailed.store(true);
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
