#pragma once
// The connection to the controller: finding it, its two working handles, report input and output.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

    // 1 when the controller is present (FindControllerInterfaces, the first usable one); its path
    // becomes DevicePath(). Registers for device events on the first call.
    int OpenController();
    // Takes the exclusive claim on DevicePath() (HidBackend::Lock), then opens the write and read
    // handles on it and sets the read time-out to 200 ms; 1 when both are open. Handles and the
    // claim held before are given up first. When another program (or connection) holds the
    // controller, nothing is opened and InUseBy() says who: nothing may be sent to it.
    int OpenReportHandles();
    // Who held the controller at the last OpenReportHandles, when that is why it failed.
    std::optional<HidLockHolder> InUseBy();
    // Whether this connection holds the controller's claim (from a successful
    // OpenReportHandles until the handles are replaced or the connection goes).
    bool HoldsLock();

    // Where device events go once registered (set before the first OpenController); null stops
    // nothing already registered, it only forgets the sink.
    void SetEventSink(DeviceEventSink* sink) { m_EventSink = sink; }
    // The interface path of the controller found last; empty before the first find.
    const std::string& DevicePath() const { return m_DevicePath; }
    // Uses path without a search (an interface the caller has found itself).
    void SetDevicePath(const std::string& path) { m_DevicePath = path; }
    // Whether discovery on this connection has found the controller since it was made; never
    // cleared. Any thread may ask.
    bool TargetFound() const { return m_TargetFound.load(); }
    // How many interfaces the last search saw listed with the controller's IDs (it uses the
    // first usable one).
    size_t ControllersListed() const { return m_ControllersListed; }
    // Whether the event source took the registration (made on the first OpenController). It is
    // withdrawn when the connection goes.
    bool EventsRegistered() const { return m_EventsRegistered; }
    // Whether both working handles are open. Not while holding the command lock.
    bool ReportHandlesOpen();
    // Whether the device the working handles were opened on has gone since: a read on them failed
    // already, or fails at once, as one on a removed device does (a device that came back under
    // the same path is another device to them). False while it is there, or when the handles are
    // not open. Takes the command lock; unless a read failed already it reads with no wait, so call
    // it only while no command runs here (after an update): a report that came meanwhile would be
    // read and dropped.
    bool DeviceGone();
    // Output reports the backend did not take (a write that failed or ran into its time-out)
    // since the connection was made. Any thread may ask.
    uint64_t FailedWrites() const { return m_FailedWrites.load(); }
    // The persistent output report of the short form: report ID and 64 data bytes, never cleared.
    // Touched only while the command lock is held.
    const uint8_t* OutReport() const { return m_OutReport; }

    int WriteShortReport(const uint8_t* data, uint8_t len) override;
    int WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) override;
    ReadResult ReadReport(uint8_t* dest, uint8_t len) override;

private:
    // True when found: the path, the diagnostic line and TargetFound() follow.
    bool FindController();
    void RegisterForEvents();
    int Written(int result);  // a handle's write result as the channel's, counted when failed

    static constexpr size_t OUT_REPORT_SIZE = 65;
    HidBackend& m_Backend;
    DeviceEventSource* m_Events;
    DeviceEventSink* m_EventSink = nullptr;
    bool m_RegistrationTried = false;  // tried once per connection, whatever came of it
    bool m_EventsRegistered = false;   // the source took it: withdrawn on destruction
    std::string m_DevicePath;
    std::atomic<bool> m_TargetFound{false};
    size_t m_ControllersListed = 0;
    // The claim on the controller and the working handles; replaced only while the command lock
    // is held. The claim is taken before the handles are opened and given up after they close.
    std::unique_ptr<HidLock> m_Lock;
    std::optional<HidLockHolder> m_InUseBy;  // guarded by the command lock
    std::unique_ptr<HidHandle> m_WriteHandle;
    std::unique_ptr<HidHandle> m_ReadHandle;
    std::atomic<uint32_t> m_ReadTimeoutMs{10};
    std::atomic<bool> m_ReadFailed{false};  // a read on the read handle failed
    std::atomic<uint64_t> m_FailedWrites{0};
    uint8_t m_OutReport[OUT_REPORT_SIZE] = {};
};

}  // namespace tevoro
