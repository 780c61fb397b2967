/*
 * Turns untrusted text into a JSON tree and its values into checked C++ values, throwing a
 * ScenarioError at the first thing that does not fit. ReadScenarioFile bounds what is read from
 * disk. Parse then checks size, nesting and syntax in that order, each step cheap enough to guard
 * the next, and only then builds the tree. The typed getters work on single nodes of that tree and
 * take the place as text, since a node does not know its own path. Fail ends each refusal, so the
 * code after a check may rely on it.
 */
#include "sim/JsonGuard.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>

#include "sim/InputFile.h"

namespace tevoro::sim {

namespace {

using nlohmann::json;

std::string Position(const std::string& text, size_t byte) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Refuses nesting deeper than MAX_SCENARIO_DEPTH before anything is built: a scenario is a few
// levels deep, and a file of ten million '[' would otherwise become ten million arrays.
void CheckNesting(const JsonGuard& r, const std::string& text) {
    size_t depth = 0;
    // Brackets inside a string are plain text and must not count, so the scan has to know where
    // strings begin and end.
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is passed over whatever it is. Without this the
            // quote in \" would end the string early, and the one in \\" would not end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The level is counted before it is compared, so exactly MAX_SCENARIO_DEPTH open
            // brackets still pass.
            if (++depth > MAX_SCENARIO_DEPTH) {
                r.Fail(Position(text, i),
                       "nested deeper than " + std::to_string(MAX_SCENARIO_DEPTH) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A surplus closing bracket is ignored here, because going below zero would wrap the
            // unsigned depth to a huge value. The syntax pass reports it.
            --depth;
        }
    }
}

// Accepts every event and keeps the first error with its position.
struct SyntaxCheck {
    bool failed = false;
    size_t position = 0;
    std::string reason;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(size_t where, const std::string&, const json::exception& e) {
        failed = true;
        position = where;
        reason = Reason(e.what());
        // Returning false ends the parse, which is why the first error is the one kept.
        return false;
    }

    // nlohmann's text is "[json.exception.<kind>.<id>] " and, for syntax errors, "parse error at
    // line L, column C: " before the reason; the place is reported our way instead.
    static std::string Reason(const std::string& what) {
        std::string rest = what;
        const auto bracket = rest.find("] ");
        if (rest.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos) {
            rest = rest.substr(bracket + 2);
        }
        const auto column = rest.find("column");
        const auto colon = column == std::string::npos ? column : rest.find(": ", column);
        if (rest.rfind("parse error", 0) == 0 && colon != std::string::npos) {
            rest = rest.substr(colon + 2);
        }
        return rest;
    }
};

}  // namespace

void JsonGuard::Fail(const std::string& where, const std::string& reason) const {
    throw ScenarioError(m_Source + ": " + (where.empty() ? "(top level)" : where) + ": " + reason);
}

json JsonGuard::Parse(const std::string& text) const {
    if (text.size() > MAX_SCENARIO_BYTES) {
        Fail("", std::to_string(text.size()) + " bytes, more than a scenario may have (" +
                     std::to_string(MAX_SCENARIO_BYTES) + ")");
    }
    CheckNesting(*this, text);
    // A first pass that only checks the syntax: it reports every error with its byte position,
    // a number too large for a double included (which the tree builder throws without one).
    SyntaxCheck check;
    json::sax_parse(text, &check);
    if (check.failed) {
        // The parser's position counts the bytes read, the offending one included, so its offset
        // is one less. Zero is kept as it is, since subtracting from it would wrap.
        Fail(Position(text, check.position == 0 ? 0 : check.position - 1),
             "not valid JSON (" + check.reason + ")");
    }
    // The syntax has passed by now; whatever the tree builder still throws is turned into a
    // ScenarioError too, so callers have one exception type to handle.
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        Fail("", std::string("not valid JSON (") + e.what() + ")");
    }
}

// Only the names are checked: a missing field is no error here, and the values are left to the
// getters. The message lists the known names so that a misspelt one is easy to spot.
void JsonGuard::RequireObject(const json& j, const std::string& where,
                              std::initializer_list<const char*> known) const {
    if (!j.is_object()) {
        Fail(where, "expected an object");
    }
    for (const auto& [key, value] : j.items()) {
        const std::string& name = key;  // clang 14 lambdas cannot capture a binding
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; })) {
            std::string list;
            for (const char* k : known) {
                list += list.empty() ? "" : ", ";
                list += k;
            }
            Fail(Join(where, key), "unknown field (known here: " + list + ")");
        }
    }
}

// Hands back the same node it was given, so the result lives only as long as j does.
const json& JsonGuard::Array(const json& j, const std::string& where) const {
    if (!j.is_array()) {
        Fail(where, "expected an array");
    }
    return j;
}

uint64_t JsonGuard::Unsigned(const json& j, const std::string& where, uint64_t max) const {
    uint64_t value = 0;
    if (j.is_number_unsigned()) {
        value = j.get<uint64_t>();
    } else if (j.is_number_integer()) {
        // The parser stores whole numbers from zero up as unsigned, so a parsed integer that gets
        // here is below zero. A number with a fraction or exponent, even 1.0, is neither kind and
        // falls to the last branch.
        Fail(where, "must not be negative");
    } else if (j.is_string()) {
        const std::string s = j.get<std::string>();
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::string digits = hex ? s.substr(2) : s;
        const int base = hex ? 16 : 10;
        // Sixteen digits fit 64 bits in either base, so stoull below cannot overflow. Leading
        // zeros count towards the sixteen. A bare "0x" is not taken as hex and fails on its 'x' in
        // the loop.
        if (digits.empty() || digits.size() > 16) {
            Fail(where, "\"" + s + "\" is not a number");
        }
        for (char c : digits) {
            // Each digit is checked because stoull would accept leading spaces or a sign and stop
            // quietly at the first bad character. The cast matters: the is...digit functions are
            // undefined for negative char values.
            const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
            if (!ok) {
                Fail(where, "\"" + s + "\" is not a number");
            }
        }
        value = std::stoull(digits, nullptr, base);
    } else {
        Fail(where, "expected a whole number or a string such as \"0x2015\"");
    }
    // One limit for both spellings: with max 65535, 65536 and "0x10000" are refused alike.
    if (value > max) {
        Fail(where, std::to_string(value) + " is larger than " + std::to_string(max));
    }
    return value;
}

std::chrono::microseconds JsonGuard::Millis(const json& j, const std::string& where) const {
    if (!j.is_number()) {
        Fail(where, "expected a number of milliseconds");
    }
    const double ms = j.get<double>();
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. Both ends of the range are allowed.
    if (!(ms >= 0) || ms > 3600.0 * 1000.0) {
        Fail(where, "must lie between 0 and 3600000 ms");
    }
    // Rounds to the nearest microsecond: 1.5 ms gives 1500, and 0.0004 ms gives 0.
    return std::chrono::microseconds(static_cast<int64_t>(std::llround(ms * 1000.0)));
}

bool JsonGuard::Bool(const json& j, const std::string& where) const {
    if (!j.is_boolean()) {
        Fail(where, "expected true or false");
    }
    return j.get<bool>();
}

std::string JsonGuard::String(const json& j, const std::string& where) const {
    if (!j.is_string()) {
        Fail(where, "expected a string");
    }
    return j.get<std::string>();
}

std::string ReadScenarioFile(const std::filesystem::path& file) {
    const std::string name = file.string();
    if (const std::string why = RefusedInputFile(file, "scenario", MAX_SCENARIO_BYTES);
        !why.empty()) {
        throw ScenarioError(why);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ScenarioError(name + ": cannot be opened for reading");
    }
    // Read at most one byte past the cap, in case the file grew after the look.
    std::string text(MAX_SCENARIO_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case; only
    // the bad bit means that reading itself failed.
    if (in.bad()) {
        throw ScenarioError(name + ": read error");
    }
    // Cuts the buffer to what arrived. A file that grew past the cap leaves MAX_SCENARIO_BYTES + 1
    // bytes here, which Parse then refuses for its size.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace tevoro::sim
