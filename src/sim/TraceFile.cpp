/*
 * Reads a recorded report trace, text with one record per line, into a RecordedTrace, and puts
 * single records back into words. ParseTrace takes the text from memory and LoadTrace reads a file
 * in chunks; both cut it into lines for a Parser and end with Finish. The first line is the
 * header, and a record line splits into time, handle, event and the event's own words. Records
 * stay small: data of varying length goes into side lists, and the record holds an index into
 * them. The first error throws a TraceError, so no half-read trace gets out.
 */
#include "sim/TraceFile.h"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "device/TraceFormat.h"
#include "sim/InputFile.h"

namespace tevoro::sim {

namespace {

// The words of one line, taken one by one; single or several spaces between them.
class Words {
public:
    // Holds a view, not a copy: the line must outlive this object and the words taken from it.
    explicit Words(std::string_view line) : m_Line(line) {}

    // Gives an empty view once the line is used up, which is how AtEnd and the callers notice a
    // missing word. Only the space separates, so a tab stays part of its word.
    std::string_view Next() {
        while (m_At < m_Line.size() && m_Line[m_At] == ' ') {
            ++m_At;
        }
        const size_t start = m_At;
        while (m_At < m_Line.size() && m_Line[m_At] != ' ') {
            ++m_At;
        }
        return m_Line.substr(start, m_At - start);
    }
    std::string_view Peek() {
        const size_t at = m_At;
        const std::string_view word = Next();
        m_At = at;
        return word;
    }
    // Everything after the next space, as it is.
    std::string_view Rest() {
        // Skips a single space, the separator, so further leading spaces stay part of the free
        // text. Afterwards the line counts as used up.
        if (m_At < m_Line.size() && m_Line[m_At] == ' ') {
            ++m_At;
        }
        const std::string_view rest = m_Line.substr(m_At);
        m_At = m_Line.size();
        return rest;
    }
    bool AtEnd() { return Peek().empty(); }

private:
    std::string_view m_Line;
    size_t m_At = 0;
};

// Milliseconds with an optional sign and fraction ("201.500", "-0.250", "5000") as microseconds.
std::optional<int64_t> ParseMillis(std::string_view text) {
    // The sign is kept apart from the digits because "-0.250" has a whole part of 0, which could
    // not carry it.
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Refuses ".5", "5." and "1.2345". Twelve digits at most keep the sum in the loop below far
    // inside an int64_t, before the range check is reached.
    if (whole.empty() || whole.size() > 12 || fraction.size() > 3 ||
        (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    int64_t ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        ms = ms * 10 + (c - '0');
    }
    int64_t us = 0;
    // Runs over three places whatever the fraction's length, filling up with zeros: "201.5" gives
    // 5, 0, 0 and so 500 microseconds, not 5.
    for (size_t i = 0; i < 3; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        us = us * 10 + (c - '0');
    }
    // A run of more than ten days is none of ours; the bound keeps every sum of times far from
    // the clock's limits.
    if (ms > int64_t{10} * 24 * 3600 * 1000) {
        return std::nullopt;
    }
    // "201.500" ends as 201 * 1000 + 500 = 201500, and "-0.250" as -250.
    const int64_t total = ms * 1000 + us;
    return negative ? -total : total;
}

// The whole text must be the number: from_chars skips no spaces and takes no plus sign, and a rest
// such as the "x" in "12x" makes end differ from the text's end. A value too large for T, such as
// 70000 for uint16_t, is refused rather than cut down.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "1209:3208"
std::optional<std::pair<uint16_t, uint16_t>> ParseIds(std::string_view text) {
    // The fixed length makes the slices below valid and demands leading zeros: "1209:3208" gives
    // 0x1209 and 0x3208, while "12:34" is refused.
    if (text.size() != 9 || text[4] != ':') {
        return std::nullopt;
    }
    const auto vendor = ParseNumber<uint16_t>(text.substr(0, 4), 16);
    const auto product = ParseNumber<uint16_t>(text.substr(5, 4), 16);
    if (!vendor || !product) {
        return std::nullopt;
    }
    return std::pair{*vendor, *product};
}

// A word that ends in ':' ("not-found:"), without it.
std::optional<std::string_view> BeforeColon(std::string_view word) {
    // A lone ":" is refused, so the name returned has at least one character.
    if (word.size() < 2 || word.back() != ':') {
        return std::nullopt;
    }
    return word.substr(0, word.size() - 1);
}

// Free text written by Printable: its \xNN back to the byte; anything else as it stands.
std::string FromPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The length is tested first so that the two digits are there to be read. "\x41" becomes
        // "A", with i moved past the other three characters; "\x4" at the end of the text stays as
        // it is.
        if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] == 'x' &&
            trace::HexDigit(text[i + 2]) >= 0 && trace::HexDigit(text[i + 3]) >= 0) {
            out +=
                static_cast<char>(trace::HexDigit(text[i + 2]) * 16 + trace::HexDigit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Builds the trace from lines given in file order. The method for an event fills the record it is
// handed and may append to a side list; Record then checks for leftover words and stores the
// record. An event's method therefore sees in records.size() the index its own record will get.
// Since an error leaves by exception, entries already appended need no undoing.
class Parser {
public:
    explicit Parser(std::string source) { m_Trace.source = std::move(source); }

    void Line(std::string_view line);
    RecordedTrace Finish();

    // The line is a parameter because the callers that cut the text find an overlong line before
    // Line has counted it.
    [[noreturn]] void Fail(size_t line, const std::string& reason) const {
        throw TraceError(m_Trace.source + ": line " + std::to_string(line) + ": " + reason);
    }

private:
    void Header(std::string_view line);
    void Record(std::string_view line);

    void NeedNoHandle(const TraceRecord& r, std::string_view event) const {
        if (r.handle != 0) {
            Fail(m_Line, "the " + std::string(event) + " record has no handle (-)");
        }
    }

    void NeedOpenHandle(const TraceRecord& r, std::string_view event) const;

    std::string Path(std::string_view word, const char* what) const;

    HidError Failure(Words& words) const;
    void Open(Words& words, TraceRecord& r);
    void Enumerate(Words& words, TraceRecord& r);
    void Lock(Words& words, TraceRecord& r);
    void Attributes(Words& words, TraceRecord& r);

    // The bytes of a report up to the first word that is no byte.
    void Bytes(Words& words, TraceRecord& r);

    void NeedTime(const TraceRecord& r) const {
        if (!r.timed) {
            Fail(m_Line, "a report needs its time");
        }
    }

    void Out(Words& words, TraceRecord& r);
    void In(Words& words, TraceRecord& r);

    RecordedTrace m_Trace;
    // Indexed by handle number like m_Trace.handleOpen. Open resizes the two together, so a bounds
    // check on one covers the other.
    std::vector<bool> m_Closed;
    // Counts from 1 and includes blank lines and remarks, so messages match what an editor shows.
    size_t m_Line = 0;
};

void Parser::Line(std::string_view line) {
    ++m_Line;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);  // a trace that went through a Windows editor
    }
    // The header has to be the very first line; a remark or blank line above it is read as a bad
    // header.
    if (m_Line == 1) {
        Header(line);
        return;
    }
    // Blank lines and remarks (a line that starts with '#': no record does) are left out.
    if (line.find_first_not_of(' ') == std::string_view::npos || line.front() == '#') {
        return;
    }
    Record(line);
}

RecordedTrace Parser::Finish() {
    // No line at all is an error, but a header with no records after it is a valid, empty trace.
    if (m_Line == 0) {
        Fail(1, "the file is empty, not a report trace");
    }
    // Moves the trace out, so Finish ends the parser's use.
    return std::move(m_Trace);
}

void Parser::Header(std::string_view line) {
    // substr stops at the end of a shorter line, so a line of any length can be compared.
    if (line.substr(0, trace::HEADER_PREFIX.size()) != trace::HEADER_PREFIX) {
        Fail(1, "not a report trace (its first line is not \"" + std::string(trace::HEADER_PREFIX) +
                    "N: ...\")");
    }
    std::string_view rest = line.substr(trace::HEADER_PREFIX.size());
    const size_t colon = rest.find(':');
    // Without a colon, substr takes the whole rest; the test below refuses that case whatever the
    // number says. The text after the colon is not looked at.
    const auto version = ParseNumber<int>(rest.substr(0, colon));
    if (colon == std::string_view::npos || !version) {
        Fail(1, "not a report trace (no format number in its first line)");
    }
    if (*version < trace::FORMAT_VERSION) {
        throw TraceError(
            m_Trace.source + ": a trace of format " + std::to_string(*version) +
            ", written by an older version: it holds no device listings and no claims, "
            "which a replay needs. Record the run again with this version's --trace.");
    }
    if (*version > trace::FORMAT_VERSION) {
        throw TraceError(m_Trace.source + ": a trace of format " + std::to_string(*version) +
                         ", newer than this version reads (" +
                         std::to_string(trace::FORMAT_VERSION) + ")");
    }
}

void Parser::Record(std::string_view line) {
    Words words(line);
    TraceRecord r;
    r.line = static_cast<uint32_t>(m_Line);
    const std::string_view time = words.Next();
    // "-" leaves timed false and the time at its default. Out and In insist on a time through
    // NeedTime; the other events do without.
    if (time != "-") {
        const auto us = ParseMillis(time);
        if (!us) {
            Fail(m_Line, "\"" + trace::Printable(time) +
                             "\" is no time (milliseconds such as 201.500, or -)");
        }
        r.timed = true;
        r.timeUs = *us;
    }
    const std::string_view handle = words.Next();
    if (handle != "-") {
        // "#7" gives 7. "#0" is refused because 0 in a record stands for no handle, which is
        // written "-".
        const auto id = handle.size() > 1 && handle[0] == '#'
                            ? ParseNumber<uint32_t>(handle.substr(1))
                            : std::nullopt;
        if (!id || *id == 0) {
            Fail(m_Line, "\"" + trace::Printable(handle) + "\" is no handle (#1, #2, ... or -)");
        }
        r.handle = *id;
    }
    const std::string_view event = words.Next();
    if (event == "open") {
        // No handle check here: an open with a handle succeeded and one without failed, and Open
        // tells the two apart.
        Open(words, r);
    } else if (event == "enumerate") {
        NeedNoHandle(r, event);
        Enumerate(words, r);
    } else if (event == "event") {
        NeedNoHandle(r, event);
        const auto change = trace::ChangeFromName(words.Next());
        if (!change) {
            Fail(m_Line, "an event is arrival, removal or changed");
        }
        r.kind = RecordKind::Event;
        r.detail = static_cast<uint32_t>(*change);
    } else if (event == "lock") {
        NeedNoHandle(r, event);
        Lock(words, r);
    } else if (event == "attributes" || event == "out" || event == "in" || event == "close") {
        NeedOpenHandle(r, event);
        if (event == "attributes") {
            Attributes(words, r);
        } else if (event == "out") {
            Out(words, r);
        } else if (event == "in") {
            In(words, r);
        } else {
            r.kind = RecordKind::Close;
            // Ends the number for good: NeedOpenHandle refuses later records on it, and Open
            // refuses to open it again because handleOpen keeps its entry.
            m_Closed[r.handle] = true;
        }
    } else {
        Fail(m_Line, "unknown event \"" + trace::Printable(event) +
                         "\" (known: open, attributes, out, in, close, enumerate, event, lock)");
    }
    // The methods above take just the words they know, so this one test catches surplus words for
    // all events.
    if (!words.AtEnd()) {
        Fail(m_Line, "more words than the " + std::string(event) + " record has: \"" +
                         trace::Printable(words.Rest()) + "\"");
    }
    m_Trace.records.push_back(r);
}

void Parser::NeedOpenHandle(const TraceRecord& r, std::string_view event) const {
    if (r.handle == 0) {
        Fail(m_Line, "the " + std::string(event) + " record needs the handle it was made on");
    }
    // The size is tested before the element is read. A number skipped between two opened ones lies
    // within the list but still holds NOT_OPENED.
    if (r.handle >= m_Trace.handleOpen.size() ||
        m_Trace.handleOpen[r.handle] == RecordedTrace::NOT_OPENED) {
        Fail(m_Line, "#" + std::to_string(r.handle) + " was never opened");
    }
    if (m_Closed[r.handle]) {
        Fail(m_Line, "#" + std::to_string(r.handle) + " was closed before");
    }
}

std::string Parser::Path(std::string_view word, const char* what) const {
    const std::optional<std::string> path = trace::FromToken(word);
    if (!path) {
        Fail(m_Line, std::string("no ") + what + " (one word, \\xNN for a space or a \\)");
    }
    return *path;
}

HidError Parser::Failure(Words& words) const {
    // For "failed not-found: no such device" the word "failed" has been taken by the caller; the
    // kind is "not-found" and the reason "no such device".
    const std::optional<std::string_view> kindWord = BeforeColon(words.Next());
    const std::optional<HidErrorKind> kind =
        kindWord ? trace::ErrorKindFromName(*kindWord) : std::nullopt;
    if (!kind) {
        Fail(m_Line,
             "a failure reads \"failed KIND: REASON\", KIND permission, not-found or "
             "other");
    }
    return {*kind, FromPrintable(words.Rest())};
}

void Parser::Open(Words& words, TraceRecord& r) {
    const std::optional<HidOpenMode> mode = trace::ModeFromName(words.Next());
    if (!mode) {
        Fail(m_Line, "an open's mode is probe, write or read");
    }
    TraceOpen open;
    open.mode = *mode;
    open.path = Path(words.Next(), "path");
    if (r.handle == 0) {
        if (words.Next() != "failed") {
            Fail(m_Line, "an open without a handle is a failed one (\"failed KIND: REASON\")");
        }
        open.error = Failure(words);
        r.kind = RecordKind::OpenFailed;
    } else {
        if (r.handle < m_Trace.handleOpen.size() &&
            m_Trace.handleOpen[r.handle] != RecordedTrace::NOT_OPENED) {
            Fail(m_Line, "#" + std::to_string(r.handle) + " is opened a second time");
        }
        // After 3 records the highest number allowed is #4, as there cannot have been more opens
        // than records. This ties the resize below to the length of the trace: a stray
        // "#4000000000" would otherwise ask for billions of entries.
        if (r.handle > m_Trace.records.size() + 1) {
            Fail(m_Line, "#" + std::to_string(r.handle) +
                             ": handles are numbered in the order they were opened");
        }
        // The lengths are optional, hence the look ahead; without them open.lengths keeps its
        // default.
        if (words.Peek() == "reports") {
            words.Next();
            const std::string_view lengths = words.Next();
            const size_t slash = lengths.find('/');
            const auto in = ParseNumber<uint16_t>(lengths.substr(0, slash));
            // Without a slash the first number may still parse, so the missing second one has to
            // fail the test here.
            const auto out = slash == std::string_view::npos
                                 ? std::nullopt
                                 : ParseNumber<uint16_t>(lengths.substr(slash + 1));
            if (!in || !out) {
                Fail(m_Line, "report lengths read \"reports IN/OUT\" (65/65)");
            }
            open.lengths = {*in, *out};
        }
        r.kind = RecordKind::Open;
        // Numbers skipped on the way are filled with NOT_OPENED, so a record that uses one is
        // refused.
        if (m_Trace.handleOpen.size() <= r.handle) {
            m_Trace.handleOpen.resize(r.handle + 1, RecordedTrace::NOT_OPENED);
            m_Closed.resize(r.handle + 1, false);
        }
        // The record is stored after this method returns, so the present size is the index it will
        // have.
        m_Trace.handleOpen[r.handle] = static_cast<uint32_t>(m_Trace.records.size());
    }
    // Failed opens are kept in the same list as successful ones, so detail is read alike for both
    // kinds.
    r.detail = static_cast<uint32_t>(m_Trace.opens.size());
    m_Trace.opens.push_back(std::move(open));
}

void Parser::Enumerate(Words& words, TraceRecord& r) {
    std::vector<HidInterfaceInfo> listed;
    // Takes three words per device: IDs, path and serial number. No words at all is a valid
    // listing with no device on the bus, and it is stored as an empty list.
    while (!words.AtEnd()) {
        const auto ids = ParseIds(words.Next());
        if (!ids) {
            Fail(m_Line, "a listed device reads \"VVVV:PPPP PATH SERIAL\"");
        }
        HidInterfaceInfo info;
        info.vendorId = ids->first;
        info.productId = ids->second;
        info.path = Path(words.Next(), "path of a listed device");
        info.serialNumber = Path(words.Next(), "serial number of a listed device (- for none)");
        listed.push_back(std::move(info));
    }
    r.kind = RecordKind::Enumerate;
    r.detail = static_cast<uint32_t>(m_Trace.listings.size());
    m_Trace.listings.push_back(std::move(listed));
}

void Parser::Lock(Words& words, TraceRecord& r) {
    TraceLock lock;
    lock.path = Path(words.Next(), "path");
    const std::string_view how = words.Next();
    if (how == "taken") {
        lock.taken = true;
    } else if (how == "refused") {
        const std::string_view pidWord = words.Next();
        HidLockHolder holder;
        // "-" leaves pid without a value, which keeps an unknown holder apart from a number that
        // does not parse.
        if (pidWord != "-") {
            holder.pid = ParseNumber<int64_t>(pidWord);
            if (!holder.pid) {
                Fail(m_Line,
                     "a refused claim reads \"refused PID NAME: ...\" (PID - when "
                     "unknown)");
            }
        }
        // In "refused 412 flasher: held by ..." the PID is 412 and the name "flasher"; the colon
        // must touch the name.
        const std::optional<std::string_view> name = BeforeColon(words.Next());
        if (!name) {
            Fail(m_Line,
                 "a refused claim reads \"refused PID NAME: ...\" (NAME - when "
                 "unknown)");
        }
        holder.name = Path(*name, "name of the program holding the claim");
        lock.heldBy = std::move(holder);
        // The words are dropped but must be consumed, or Record would refuse them as surplus.
        words.Rest();  // "held by ...": the same in words
    } else if (how == "failed") {
        lock.error = Failure(words);
    } else {
        Fail(m_Line, "a claim is taken, refused or failed");
    }
    r.kind = RecordKind::Lock;
    r.detail = static_cast<uint32_t>(m_Trace.locks.size());
    m_Trace.locks.push_back(std::move(lock));
}

void Parser::Attributes(Words& words, TraceRecord& r) {
    r.kind = RecordKind::Attributes;
    const std::string_view word = words.Next();
    // failed tells this case apart; size stays at its default, so it must not be read as IDs here.
    if (word == "failed") {
        r.failed = true;
        return;
    }
    const auto ids = ParseIds(word);
    if (!ids) {
        Fail(m_Line, "attributes read VVVV:PPPP (hex) or failed");
    }
    // Both IDs share the size field, vendor in the upper half: 1209:3208 becomes 0x12093208.
    r.size = uint32_t{ids->first} << 16 | ids->second;
}

void Parser::Bytes(Words& words, TraceRecord& r) {
    // All reports lie one after another in m_Trace.bytes. detail is the offset of this one's first
    // byte and size its count, so a report that starts after 130 stored bytes gets detail 130.
    r.detail = static_cast<uint32_t>(m_Trace.bytes.size());
    while (!words.AtEnd()) {
        const std::string_view word = words.Peek();
        // Peek leaves a word that is no byte, such as "failed", for the caller to judge.
        if (word.size() != 2 || trace::HexDigit(word[0]) < 0 || trace::HexDigit(word[1]) < 0) {
            break;
        }
        words.Next();
        // Tested before the byte is added, so a report of exactly the limit passes.
        if (r.size == MAX_TRACE_REPORT_BYTES) {
            Fail(m_Line,
                 "a report of more than " + std::to_string(MAX_TRACE_REPORT_BYTES) + " bytes");
        }
        m_Trace.bytes.push_back(
            static_cast<uint8_t>(trace::HexDigit(word[0]) * 16 + trace::HexDigit(word[1])));
        ++r.size;
    }
    if (r.size == 0) {
        Fail(m_Line, "a report needs its bytes (two hex digits each)");
    }
}

void Parser::Out(Words& words, TraceRecord& r) {
    NeedTime(r);
    r.kind = RecordKind::Out;
    Bytes(words, r);
    // A successful write ends with its bytes; what follows can only tell of a failure.
    if (words.AtEnd()) {
        return;
    }
    if (words.Next() != "failed") {
        Fail(m_Line, "after a report's bytes only \"failed after MSms\" may follow");
    }
    r.failed = true;
    if (words.Next() != "after") {
        Fail(m_Line, "a failed write reads \"failed after MSms\"");
    }
    const std::string_view held = words.Next();
    // More than two characters are needed, so a bare "ms" is refused. "1000.250ms" gives 1000250
    // microseconds, the time the failed write took before it returned.
    const auto us = held.size() > 2 && held.substr(held.size() - 2) == "ms"
                        ? ParseMillis(held.substr(0, held.size() - 2))
                        : std::nullopt;
    if (!us || *us < 0) {
        Fail(m_Line, "a failed write reads \"failed after MSms\"");
    }
    r.heldUs = *us;
}

void Parser::In(Words& words, TraceRecord& r) {
    NeedTime(r);
    // Only looked at, because for a plain report this word is the first byte and Bytes has to take
    // it.
    const std::string_view word = words.Peek();
    if (word == "failed") {
        words.Next();
        r.kind = RecordKind::InFailed;
    } else if (word == "timeout") {
        words.Next();
        const std::string_view wait = words.Next();
        // The wait is in whole milliseconds, unlike the times elsewhere: "500ms" is stored as 500
        // in size, and "500.5ms" is refused.
        const auto ms = wait.size() > 2 && wait.substr(wait.size() - 2) == "ms"
                            ? ParseNumber<uint32_t>(wait.substr(0, wait.size() - 2))
                            : std::nullopt;
        if (!ms) {
            Fail(m_Line, "a read that timed out reads \"in timeout MSms\"");
        }
        r.kind = RecordKind::InTimeout;
        r.size = *ms;
    } else {
        r.kind = RecordKind::In;
        Bytes(words, r);
    }
}

}  // namespace

// Names a record without its time, so two records that differ only there read the same. What
// detail and size mean depends on the kind: an index into opens or locks, a span of bytes, a
// change or a wait in milliseconds.
std::string RecordedTrace::Describe(const TraceRecord& r) const {
    const std::string tag = r.handle == 0 ? "" : "#" + std::to_string(r.handle) + " ";
    switch (r.kind) {
        case RecordKind::Open: {
            const TraceOpen& o = opens[r.detail];
            return tag + "open " + trace::ModeName(o.mode) + " " + trace::Token(o.path);
        }
        case RecordKind::OpenFailed: {
            const TraceOpen& o = opens[r.detail];
            return "open " + std::string(trace::ModeName(o.mode)) + " " + trace::Token(o.path) +
                   " failed";
        }
        case RecordKind::Attributes:
            return tag + "attributes";
        case RecordKind::Out:
            return tag + "out " + trace::HexBytes(Bytes(r)) + (r.failed ? " failed" : "");
        case RecordKind::In:
            return tag + "in " + trace::HexBytes(Bytes(r));
        case RecordKind::InTimeout:
            return tag + "in timeout " + std::to_string(r.size) + "ms";
        case RecordKind::InFailed:
            return tag + "in failed";
        case RecordKind::Close:
            return tag + "close";
        case RecordKind::Enumerate:
            return "enumerate";
        case RecordKind::Event:
            return std::string("event ") + trace::ChangeName(static_cast<DeviceChange>(r.detail));
        case RecordKind::Lock:
            return "lock " + trace::Token(locks[r.detail].path);
    }
    // Reached only by a kind outside the cases above.
    return "?";
}

RecordedTrace ParseTrace(std::string_view text, const std::string& sourceName) {
    if (text.size() > MAX_TRACE_BYTES) {
        throw TraceError(sourceName + ": " + std::to_string(text.size()) +
                         " bytes, more than a trace may have (" + std::to_string(MAX_TRACE_BYTES) +
                         ")");
    }
    Parser parser(sourceName);
    // Counted here as well because the length is checked before the parser has seen the line.
    size_t line = 0;
    while (!text.empty()) {
        ++line;
        const size_t end = text.find('\n');
        const std::string_view one = text.substr(0, end);
        if (one.size() > MAX_TRACE_LINE_BYTES) {
            parser.Fail(line,
                        "a line of more than " + std::to_string(MAX_TRACE_LINE_BYTES) + " bytes");
        }
        parser.Line(one);
        // A newline at the very end leaves nothing behind it and so makes no extra empty line.
        // Empty text skips the loop altogether, and Finish reports it.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return parser.Finish();
}

// Refuses unsuitable files before opening them, then feeds the parser as ParseTrace does. The size
// limit is checked again while reading, since the earlier look says nothing of what is written
// afterwards.
RecordedTrace LoadTrace(const std::filesystem::path& file) {
    const std::u8string name8 = file.u8string();
    const std::string name(name8.begin(), name8.end());
    if (const std::string why = RefusedInputFile(file, "trace", MAX_TRACE_BYTES); !why.empty()) {
        throw TraceError(why);
    }
    // Binary mode keeps the bytes as they are, so the limits count what is in the file;
    // Parser::Line drops a trailing '\r' itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw TraceError(name + ": cannot be opened for reading");
    }
    // Line by line, so a large trace is never held whole; at most one byte past the cap is read,
    // in case the file grew after the look.
    Parser parser(name);
    std::string line;
    size_t total = 0;
    size_t lines = 0;
    char chunk[64 * 1024];
    while (in) {
        in.read(chunk, sizeof chunk);
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count. They are handled in this pass, and the loop ends after it.
        const auto got = static_cast<size_t>(in.gcount());
        total += got;
        if (total > MAX_TRACE_BYTES) {
            throw TraceError(name + ": more than a trace may have (" +
                             std::to_string(MAX_TRACE_BYTES) + " bytes)");
        }
        // line lives outside the chunk loop, so a line that straddles two chunks is put together
        // from both parts.
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                // lines counts finished lines, so the one being gathered is lines + 1. A line of
                // exactly the limit passes; the next byte is refused before it is stored.
                if (line.size() == MAX_TRACE_LINE_BYTES) {
                    parser.Fail(lines + 1, "a line of more than " +
                                               std::to_string(MAX_TRACE_LINE_BYTES) + " bytes");
                }
                line += chunk[i];
                continue;
            }
            ++lines;
            parser.Line(line);
            line.clear();
        }
    }
    // Reaching the end sets eof and fail but not bad, so only a real read error ends here.
    if (in.bad()) {
        throw TraceError(name + ": read error");
    }
    // The last line may lack its newline. After a final newline there is nothing left, which gives
    // the same line count as ParseTrace.
    if (!line.empty()) {
        parser.Line(line);
    }
    return parser.Finish();
}

}  // namespace tevoro::sim
