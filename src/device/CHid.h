#pragma once
// The connection to the controller: finding it, its two working handles, report input and output.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "wire/ReportChannel.h"

namespace tevoro {

// The one place the controller's USB identity is defined.
inline constexpr uint16_t VENDOR_ID_CONTROLLER = 0x1209;
inline constexpr uint16_t PRODUCT_ID_CONTROLLER = 0x3208;

class CHid : public ReportChannel {
public:
    // events may be null (no notifications on this platform).
    explicit CHid(HidBackend& backend, DeviceEventSource* events = nullptr);
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    // 1 when the controller is present; registers for device events on the first call.
    int OpenController();
    // 1 when found; probe then holds an open handle on it.
    int FindController(std::unique_ptr<HidHandle>& probe);
    int RegisterHidNotification();
    // Opens the write and read handles on m_DevicePath; 1 when both are open.
    int OpenReportHandles();
    void SetReadTimeout(uint32_t ms);

    // Where device events go once registered (set before the first OpenController); null stops
    // nothing already registered, it only forgets the sink.
    void SetEventSink(DeviceEventSink* sink) { m_hNotifyWnd = sink; }
    // The interface path of the controller found last; empty before the first find.
    const std::string& DevicePath() const { return m_DevicePath; }
    void SetDevicePath(const std::string& path) { m_DevicePath = path; }
    // Whether discovery on this connection has found the controller since it was made; never
    // cleared. Any thread may ask.
    bool TargetFound() const { return m_TargetFound.load(); }
    // The persistent output report of the short form: report ID and 64 data bytes, never cleared.
    // Touched only while the command lock is held.
    const uint8_t* OutReport() const { return m_OutReport; }

    int WriteShortReport(const uint8_t* data, uint8_t len) override;
    int WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) override;
    ReadResult ReadReport(uint8_t* dest, uint8_t len) override;

    DeviceEventSink* m_hNotifyWnd = nullptr;
    std::unique_ptr<HidHandle> m_hWriteHandle;
    std::unique_ptr<HidHandle> m_hReadHandle;
    std::string m_DevicePath;
    std::atomic<uint32_t> m_ReadTimeout{10};
    int m_bNotifyRegistered = 0;
    bool m_hDevNotify = false;

private:
    static constexpr size_t OUT_REPORT_SIZE = 65;
    uint8_t m_OutReport[OUT_REPORT_SIZE] = {};
    std::atomic<bool> m_TargetFound{false};
    HidBackend& m_Backend;
    DeviceEventSource* m_Events;
};

}  // namespace tevoro
