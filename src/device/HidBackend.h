#pragma once
// The HID seam: everything CHid needs from the platform. One implementation per platform (hidapi
// on Linux) plus the simulated controller, chosen where the program is put together.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevoro {

struct HidInterfaceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The USB serial number string in UTF-8; empty when the device reports none (or it cannot be
    // read).
    std::string serialNumber = {};
};

// Why an open failed. The kind is what callers decide on (a missing udev rule, say); the text is
// for people and names the system call or library that failed.
enum class HidErrorKind { None, PermissionDenied, NotFound, Other };
struct HidError {
    HidErrorKind kind = HidErrorKind::None;
    std::string text;
};

// The length of an input and of an output report, report-ID byte included, as the device's report
// descriptor gives them. The controller's are 65 and 65 (report ID 0 and 64 data bytes).
inline constexpr uint16_t HID_REPORT_LENGTH = 65;
struct HidReportLengths {
    uint16_t input = HID_REPORT_LENGTH;
    uint16_t output = HID_REPORT_LENGTH;
    bool AreTheControllers() const {
        return input == HID_REPORT_LENGTH && output == HID_REPORT_LENGTH;
    }
};

// How long one output report may take before its write is given up (the protocol itself has no
// time-out on a write). A healthy write takes well under a millisecond on the virtual controller
// (a few milliseconds on a real USB bus); a controller that stops taking reports would otherwise
// hold the writer for ever. The figure is Linux's own bound on a USB HID output report
// (USB_CTRL_SET_TIMEOUT, which ends a hidraw write with ETIMEDOUT), so both systems give up alike.
inline constexpr std::chrono::milliseconds HID_WRITE_TIMEOUT{5000};

// Probe: read and write, used to read the attributes. Write: synchronous output reports.
// Read: input reports with a time-out.
enum class HidOpenMode { Probe, Write, Read };

class HidHandle {
public:
    virtual ~HidHandle() = default;  // closes
    // Vendor and product ID of the open device; false when they cannot be read.
    virtual bool GetAttributes(uint16_t& vendorId, uint16_t& productId) = 0;
    // Writes one output report (byte 0 is the report ID) in one blocking call of at most
    // HID_WRITE_TIMEOUT: a report the device has not taken by then is cancelled and the write
    // fails. Returns the number of bytes written, -1 on failure.
    virtual int Write(const uint8_t* report, size_t length) = 0;
    // Reads one input report. Its data bytes (no report-ID byte in front) go to data, at most
    // capacity of them. Returns the number of data bytes, 0 when nothing came within timeout, -1
    // on failure (a removed device fails). Nothing stays pending after it returns.
    virtual int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) = 0;
    // The device's report lengths where the platform tells them (Windows); else the controller's.
    virtual HidReportLengths ReportLengths() const { return {}; }
};

// An exclusive claim on one controller interface, held as long as the object lives. A program
// sends nothing to a controller without it, so two programs (or two connections of one program)
// never interleave their commands: each open handle of a HID device receives every input report,
// and a second program's queries would land in the middle of the first one's update.
class HidLock {
public:
    virtual ~HidLock() = default;  // releases the claim
};

// Who holds a claim, as far as the platform tells.
struct HidLockHolder {
    std::optional<int64_t> pid;  // its process, when known
    std::string name;            // its program's name, or a description; may be empty
    // "process 1234 (tevoro-flash)", "process 1234", the name alone, or "another program".
    std::string Describe() const {
        if (pid) {
            return "process " + std::to_string(*pid) + (name.empty() ? "" : " (" + name + ")");
        }
        return name.empty() ? "another program" : name;
    }
};

struct HidLockResult {
    std::unique_ptr<HidLock> lock;        // set when the claim was taken
    std::optional<HidLockHolder> heldBy;  // set when someone else holds it
    HidError error;                       // neither: why the claim could not be tried
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // The HID interfaces present now, in the platform's enumeration order.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Opens an interface path; on failure returns null and, if error is given, says why.
    virtual std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                            HidError* error = nullptr) = 0;
    // Takes the exclusive claim on an interface path without waiting for it. Keyed by the path:
    // every program that looks at the same device with the same backend finds the same claim.
    virtual HidLockResult Lock(const std::string& path) = 0;
};

}  // namespace tevoro
