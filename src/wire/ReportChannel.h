#pragma once
// The two operations the command protocol needs from the link to the controller: write one output
// report, read one input report within a time-out. CHid implements it over a HID backend; tests can
// implement it directly.

#include <cstdint>
#include <mutex>

namespace tevoro {

// How one report read ended.
enum class ReadResult {
    Report,    // a report arrived; its data bytes were copied
    TimedOut,  // nothing within the read time-out
    NotOpen,   // the read handle is not open: nothing was read or waited for
    Failed,    // the read failed (e.g. the device is gone)
};

class ReportChannel {
public:
    virtual ~ReportChannel() = default;

    // Short form: report ID 0 and len data bytes into the channel's persistent output report (whose
    // tail is never cleared), then the whole 65-byte report is written. Non-zero when written.
    virtual int WriteShortReport(const uint8_t* data, uint8_t len) = 0;
    // Full form: a report of len + 1 bytes, reportId first. Non-zero when written.
    virtual int WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) = 0;
    // Reads one input report; its data bytes (report ID dropped) go to dest[0..len).
    virtual ReadResult ReadReport(uint8_t* dest, uint8_t len) = 0;

    // Held for a whole command and its answer, so two threads never interleave their exchanges.
    std::mutex& CommandLock() { return m_CommandLock; }

    // This channel's input buffer: the data bytes of the input report read last (report ID
    // dropped). The commands read their answers into it; touched only while CommandLock() is held.
    static constexpr uint32_t IN_REPORT_SIZE = 64;
    uint8_t* InReport() { return m_InReport; }
    const uint8_t* InReport() const { return m_InReport; }

private:
    std::mutex m_CommandLock;
    uint8_t m_InReport[IN_REPORT_SIZE] = {};
};

}  // namespace tevoro
