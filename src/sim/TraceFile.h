#pragma once
// A report trace read back (docs/trace.md has the format): every record of the file, checked as it
// is read. A trace is a file a user sends: it is bounded before anything is built from it, and
// every fault in it is an error naming the file, the line and the reason.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/HidBackend.h"

namespace tevoro::sim {

// Thrown by LoadTrace and ParseTrace; what() names the file, the line and the reason.
class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr size_t MAX_TRACE_BYTES = size_t{64} << 20;  // a 1 MiB update takes about 10 MiB
inline constexpr size_t MAX_TRACE_LINE_BYTES = size_t{1} << 20;
inline constexpr size_t MAX_TRACE_REPORT_BYTES = 4096;

enum class RecordKind : uint8_t {
    Open,        // #N open MODE PATH reports IN/OUT
    OpenFailed,  // - open MODE PATH failed KIND: REASON
    Attributes,  // #N attributes VVVV:PPPP, or failed
    Out,         // #N out BYTES [failed after MSms]
    In,          // #N in BYTES
    InTimeout,   // #N in timeout MSms
    InFailed,    // #N in failed
    Close,       // #N close
    Enumerate,   // - enumerate [VVVV:PPPP PATH SERIAL]...
    Event,       // - event arrival|removal|changed
    Lock,        // - lock PATH taken | refused PID NAME: ... | failed KIND: REASON
};

struct TraceRecord {
    uint32_t line = 0;  // in the file, from 1
    RecordKind kind = RecordKind::Close;
    bool timed = false;   // false: "-", a record before the first report
    int64_t timeUs = 0;   // since the first report
    uint32_t handle = 0;  // #N; 0 for "-"
    // Out, In: where the bytes start in RecordedTrace::bytes. Open, OpenFailed: the open's place
    // in opens; Lock: in locks; Enumerate: in listings. Event: the DeviceChange.
    uint32_t detail = 0;
    // Out, In: how many bytes. InTimeout: the wait in ms. Attributes: vendor << 16 | product.
    uint32_t size = 0;
    bool failed = false;  // Out: the write failed; Attributes: they could not be read
    int64_t heldUs = 0;   // Out failed: how long the write was held before it failed
};

struct TraceOpen {
    HidOpenMode mode = HidOpenMode::Probe;
    std::string path;
    HidReportLengths lengths;
    HidError error;  // OpenFailed: why
};

struct TraceLock {
    std::string path;
    bool taken = false;
    std::optional<HidLockHolder> heldBy;  // refused: by whom
    HidError error;                       // failed: why
};

struct RecordedTrace {
    std::string source;  // the file's name, for messages
    std::vector<TraceRecord> records;
    std::vector<uint8_t> bytes;
    std::vector<TraceOpen> opens;
    std::vector<TraceLock> locks;
    std::vector<std::vector<HidInterfaceInfo>> listings;
    // The open record of each handle: handleOpen[N] for #N (NOT_OPENED: never opened).
    static constexpr uint32_t NOT_OPENED = 0xFFFFFFFF;
    std::vector<uint32_t> handleOpen;

    std::span<const uint8_t> Bytes(const TraceRecord& r) const {
        return {bytes.data() + r.detail, r.size};
    }
    const TraceOpen& OpenOf(uint32_t handle) const {
        return opens[records[handleOpen[handle]].detail];
    }
    // A record in words close to its line, for messages ("in timeout 200ms", "out 00 05 ...").
    std::string Describe(const TraceRecord& r) const;
};

// Reads a regular file only (a directory, FIFO, device or socket is refused before it is opened) of
// at most MAX_TRACE_BYTES.
RecordedTrace LoadTrace(const std::filesystem::path& file);
// The same on a trace's text; sourceName names it in errors.
RecordedTrace ParseTrace(std::string_view text, const std::string& sourceName);

}  // namespace tevoro::sim
