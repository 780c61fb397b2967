#pragma once
// The words and the escaping of the report trace, shared by the code that writes a trace
// (HidTrace) and the code that reads one back (the simulator's replay). docs/trace.md has the
// format.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device/DeviceEvents.h"
#include "device/HidBackend.h"

namespace tevoro::trace {

// The version this program writes, and the only one its replay reads.
inline constexpr int FORMAT_VERSION = 2;
// The first line of a trace, up to the version number.
inline constexpr std::string_view HEADER_PREFIX = "# tevoro HID trace ";
// The first line this program writes.
std::string HeaderLine();

// A path, serial number or program name as one word: bytes below 0x21 (the space included), 0x7F
// and the backslash become \xNN; the empty text is "-", and a text that is "-" itself is "\x2d".
std::string Token(std::string_view text);
// The text of a word written by Token; nothing when the word is not one Token writes.
std::optional<std::string> FromToken(std::string_view word);

// Report bytes: two lower-case hex digits each, separated by single spaces.
std::string HexBytes(std::span<const uint8_t> bytes);
// The value of one hex digit (either case); -1 for any other character.
int HexDigit(char c);

// Milliseconds with microseconds: "201.500", "-0.250".
std::string Millis(std::chrono::microseconds d);

// One report record (a report written, an answer, a read's time-out or failure) before it is made
// a line: small enough to be queued as it is and written out later by another thread.
struct ReportRecord {
    enum class Kind : uint8_t { Out, In, InTimeout, InFailed };
    // The bytes a record holds itself; a longer report is made a line at once.
    static constexpr size_t MAX_BYTES = 72;

    Kind kind = Kind::In;
    uint32_t handle = 0;                  // #N
    std::chrono::microseconds time{};     // since the trace's first report
    std::chrono::microseconds heldFor{};  // Out: how long a write that failed was held
    bool failed = false;                  // Out: the write was not accepted
    std::chrono::milliseconds wait{};     // InTimeout: the wait that ended without a report
    uint16_t length = 0;
    std::array<uint8_t, MAX_BYTES> bytes;  // the first length of them; the rest is not read
};
// The record's line, its line end included: "201.500 #1 out 00 05 ... failed after 0.000ms\n".
std::string RecordLine(const ReportRecord& record);
// Appends the same to out; with bytes, those are the report's (the record's own are not used).
void AppendRecordLine(std::string& out, const ReportRecord& record);
void AppendRecordLine(std::string& out, const ReportRecord& record, std::span<const uint8_t> bytes);

// Free text at the end of a record (a failure's reason): control characters, 0x7F and the
// backslash become \xNN, so a record never spans lines.
std::string Printable(std::string_view text);

const char* ModeName(HidOpenMode mode);
std::optional<HidOpenMode> ModeFromName(std::string_view name);

// "permission", "not-found" or "other".
const char* ErrorKindName(HidErrorKind kind);
std::optional<HidErrorKind> ErrorKindFromName(std::string_view name);

// "arrival", "removal" or "changed".
const char* ChangeName(DeviceChange change);
std::optional<DeviceChange> ChangeFromName(std::string_view name);

}  // namespace tevoro::trace
