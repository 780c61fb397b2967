/*
 * Turns trace records, names and enum values into the text of a report trace, and words of that
 * text back into values. A record line is built by appending to the caller's string: time, handle,
 * event word, then the bytes or the details of the event. Each enum has one switch that gives its
 * words, and reading a word back searches a table of values through that same switch, so both
 * directions share one spelling. The functions keep no state between calls.
 */
#include "device/TraceFormat.h"

#include <cstdio>

namespace tevoro::trace {

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

// The value whose name is name, among all.
template <typename T, size_t N>
std::optional<T> ByName(std::string_view name, const T (&all)[N], const char* (*nameOf)(T)) {
    for (T value : all) {
        if (name == nameOf(value)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

namespace {

void AppendDecimal(std::string& out, unsigned long long value) {
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are then appended backwards. The loop runs at least once,
    // so zero gives "0"; a 64-bit value has at most 20 digits, which the buffer holds.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out += digits[--n];
    }
}

// "201.500", "-0.250": made by hand, as the keeper's thread makes one for every report.
void AppendMillis(std::string& out, std::chrono::microseconds d) {
    const long long us = d.count();
    // Negating as unsigned keeps the most negative count defined, where a signed negation would
    // overflow. The sign is written apart because the whole part may be zero: -250 gives "-", "0"
    // and ".250".
    const unsigned long long abs =
        us < 0 ? 0ull - static_cast<unsigned long long>(us) : static_cast<unsigned long long>(us);
    if (us < 0) {
        out += '-';
    }
    AppendDecimal(out, abs / 1000);
    // The fraction always takes three digits, leading zeros included: 5 microseconds become
    // "0.005".
    const auto fraction = static_cast<unsigned>(abs % 1000);
    out += '.';
    out += static_cast<char>('0' + fraction / 100);
    out += static_cast<char>('0' + fraction / 10 % 10);
    out += static_cast<char>('0' + fraction % 10);
}

}  // namespace

std::string Millis(std::chrono::microseconds d) {
    std::string text;
    AppendMillis(text, d);
    return text;
}

void AppendRecordLine(std::string& out, const ReportRecord& record) {
    // The length is capped at what the record's own array holds, so the span never reaches past
    // it.
    const size_t n =
        record.length < ReportRecord::MAX_BYTES ? record.length : ReportRecord::MAX_BYTES;
    AppendRecordLine(out, record, {record.bytes.data(), n});
}

void AppendRecordLine(std::string& out, const ReportRecord& record,
                      std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    AppendMillis(out, record.time);
    out += " #";
    AppendDecimal(out, record.handle);
    switch (record.kind) {
        case ReportRecord::Kind::Out:
            out += " out ";
            break;
        case ReportRecord::Kind::In:
            out += " in ";
            break;
        case ReportRecord::Kind::InTimeout:
            // A time-out or a failed read carries no bytes, so its line ends here and the function
            // returns before the hex part.
            out += " in timeout ";
            AppendDecimal(out, static_cast<unsigned long long>(record.wait.count()));
            out += "ms\n";
            return;
        case ReportRecord::Kind::InFailed:
            out += " in failed\n";
            return;
    }
    const size_t at = out.size();
    // n bytes need 3n - 1 characters, two digits each and a space between: 3 bytes take 8. No
    // bytes is a case of its own, as 0 - 1 would wrap to a huge size.
    out.resize(at + (bytes.empty() ? 0 : bytes.size() * 3 - 1));
    char* to = out.data() + at;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            *to++ = ' ';
        }
        *to++ = kDigits[bytes[i] >> 4];
        *to++ = kDigits[bytes[i] & 0xF];
    }
    if (record.kind == ReportRecord::Kind::Out && record.failed) {
        out += " failed after ";
        AppendMillis(out, record.heldFor);
        out += "ms";
    }
    out += '\n';
}

std::string RecordLine(const ReportRecord& record) {
    std::string line;
    line.reserve(24 + 3 * record.length);
    AppendRecordLine(line, record);
    return line;
}

std::string HeaderLine() {
    return std::string(HEADER_PREFIX) + std::to_string(FORMAT_VERSION) +
           ": time-ms handle event [details]";
}

std::string Token(std::string_view text) {
    if (text.empty()) {
        return "-";
    }
    // A lone "-" stands for the empty text, so a real one is escaped to read back as itself.
    if (text == "-") {
        return "\\x2d";
    }
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned, bytes from 0x80 up are not negative and so pass through unescaped, which
    // leaves UTF-8 text as it is.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '\\') {
            AppendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> FromToken(std::string_view word) {
    if (word.empty()) {
        return std::nullopt;
    }
    if (word == "-") {
        return std::string();
    }
    std::string out;
    out.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == ' ') {
            return std::nullopt;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // An escape takes four characters; checking that they are there first keeps the three
        // reads after the backslash inside the word.
        if (word.size() - i < 4 || word[i + 1] != 'x') {
            return std::nullopt;
        }
        const int hi = HexDigit(word[i + 2]);
        const int lo = HexDigit(word[i + 3]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // For "\x20" the digits 2 and 0 give 32, a space. The index then moves on by 3, and the
        // loop's own step passes the fourth character.
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Unlike in a token, the space stays as it is, since this text need not be a single word.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            AppendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* ModeName(HidOpenMode mode) {
    switch (mode) {
        case HidOpenMode::Probe:
            return "probe";
        case HidOpenMode::Write:
            return "write";
        case HidOpenMode::Read:
            return "read";
    }
    return "?";
}

std::optional<HidOpenMode> ModeFromName(std::string_view name) {
    // A value missing from this table can be written but not read back, so a new mode belongs here
    // as well as in the switch.
    static constexpr HidOpenMode kAll[] = {HidOpenMode::Probe, HidOpenMode::Write,
                                           HidOpenMode::Read};
    return ByName(name, kAll, ModeName);
}

const char* ErrorKindName(HidErrorKind kind) {
    switch (kind) {
        case HidErrorKind::PermissionDenied:
            return "permission";
        case HidErrorKind::NotFound:
            return "not-found";
        // None has no word of its own and is written as "other".
        case HidErrorKind::None:
        case HidErrorKind::Other:
            break;
    }
    return "other";
}

std::optional<HidErrorKind> ErrorKindFromName(std::string_view name) {
    // None is left out, so "other" reads back as Other.
    static constexpr HidErrorKind kAll[] = {HidErrorKind::PermissionDenied, HidErrorKind::NotFound,
                                            HidErrorKind::Other};
    return ByName(name, kAll, ErrorKindName);
}

const char* ChangeName(DeviceChange change) {
    switch (change) {
        case DeviceChange::Arrival:
            return "arrival";
        case DeviceChange::RemoveComplete:
            return "removal";
        case DeviceChange::NodesChanged:
            return "changed";
    }
    return "?";
}

std::optional<DeviceChange> ChangeFromName(std::string_view name) {
    static constexpr DeviceChange kAll[] = {DeviceChange::Arrival, DeviceChange::RemoveComplete,
                                            DeviceChange::NodesChanged};
    return ByName(name, kAll, ChangeName);
}

}  // namespace tevoro::trace
