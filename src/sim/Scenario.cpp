#include "sim/Scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace tevoro::sim {

namespace {

using nlohmann::json;

// Keeps the source name so every error can say where it comes from.
class Reader {
public:
    explicit Reader(std::string source) : m_Source(std::move(source)) {}

    [[noreturn]] void Fail(const std::string& where, const std::string& reason) const {
        throw ScenarioError(m_Source + ": " + (where.empty() ? "(top level)" : where) + ": " +
                            reason);
    }

    void RequireObject(const json& j, const std::string& where,
                       std::initializer_list<const char*> known) const {
        if (!j.is_object()) {
            Fail(where, "expected an object");
        }
        for (const auto& [key, value] : j.items()) {
            const std::string& name = key;  // clang 14 lambdas cannot capture a binding
            if (std::none_of(known.begin(), known.end(),
                             [&](const char* k) { return name == k; })) {
                std::string list;
                for (const char* k : known) {
                    list += list.empty() ? "" : ", ";
                    list += k;
                }
                Fail(Join(where, key), "unknown field (known here: " + list + ")");
            }
        }
    }

    static std::string Join(const std::string& where, const std::string& key) {
        return where.empty() ? key : where + "." + key;
    }
    static std::string Index(const std::string& where, size_t i) {
        return where + "[" + std::to_string(i) + "]";
    }

    // A whole number given as a JSON integer or as a string ("0x2015" or "8213").
    uint64_t Unsigned(const json& j, const std::string& where, uint64_t max) const {
        uint64_t value = 0;
        if (j.is_number_unsigned()) {
            value = j.get<uint64_t>();
        } else if (j.is_number_integer()) {
            Fail(where, "must not be negative");
        } else if (j.is_string()) {
            const std::string s = j.get<std::string>();
            const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            const std::string digits = hex ? s.substr(2) : s;
            const int base = hex ? 16 : 10;
            if (digits.empty() || digits.size() > 16) {
                Fail(where, "\"" + s + "\" is not a number");
            }
            for (char c : digits) {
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
        if (value > max) {
            Fail(where, std::to_string(value) + " is larger than " + std::to_string(max));
        }
        return value;
    }
    uint16_t U16(const json& j, const std::string& where) const {
        return static_cast<uint16_t>(Unsigned(j, where, 0xFFFF));
    }
    uint32_t U32(const json& j, const std::string& where) const {
        return static_cast<uint32_t>(Unsigned(j, where, 0xFFFFFFFFu));
    }

    // Milliseconds, fractions allowed, as microseconds.
    std::chrono::microseconds Millis(const json& j, const std::string& where) const {
        if (!j.is_number()) {
            Fail(where, "expected a number of milliseconds");
        }
        const double ms = j.get<double>();
        if (!(ms >= 0) || ms > 3600.0 * 1000.0) {
            Fail(where, "must lie between 0 and 3600000 ms");
        }
        return std::chrono::microseconds(static_cast<int64_t>(std::llround(ms * 1000.0)));
    }

    bool Bool(const json& j, const std::string& where) const {
        if (!j.is_boolean()) {
            Fail(where, "expected true or false");
        }
        return j.get<bool>();
    }

    std::string String(const json& j, const std::string& where) const {
        if (!j.is_string()) {
            Fail(where, "expected a string");
        }
        return j.get<std::string>();
    }

    SimDeviceIdentity Identity(const json& j, const std::string& where,
                               const SimDeviceIdentity& defaults) const {
        SimDeviceIdentity id = defaults;
        if (j.contains("path")) {
            id.path = String(j["path"], Join(where, "path"));
            if (id.path.empty()) {
                Fail(Join(where, "path"), "must not be empty");
            }
        }
        if (j.contains("vendorId")) {
            id.vendorId = U16(j["vendorId"], Join(where, "vendorId"));
        }
        if (j.contains("productId")) {
            id.productId = U16(j["productId"], Join(where, "productId"));
        }
        return id;
    }

private:
    std::string m_Source;
};

FaultKind ParseKind(const Reader& r, const json& j, const std::string& where) {
    static constexpr FaultKind kAll[] = {
        FaultKind::Silent,       FaultKind::Late,   FaultKind::Foreign,  FaultKind::Refusal,
        FaultKind::WriteFailure, FaultKind::Unplug, FaultKind::BadFlash, FaultKind::WrongType};
    const std::string name = r.String(j, where);
    std::string list;
    for (FaultKind k : kAll) {
        if (name == FaultKindName(k)) {
            return k;
        }
        list += list.empty() ? "" : ", ";
        list += FaultKindName(k);
    }
    r.Fail(where, "unknown fault kind \"" + name + "\" (known: " + list + ")");
}

Fault ParseFault(const Reader& r, const json& j, const std::string& where) {
    r.RequireObject(j, where,
                    {"kind", "command", "occurrence", "chunk", "eraseUnit", "checkBlock", "reads",
                     "answer", "thenOwn", "type", "note"});
    Fault f;
    if (!j.contains("kind")) {
        r.Fail(Reader::Join(where, "kind"), "missing");
    }
    f.kind = ParseKind(r, j["kind"], Reader::Join(where, "kind"));

    int targets = 0;
    if (j.contains("command")) {
        ++targets;
        f.target = FaultTarget::Command;
        f.command = r.U16(j["command"], Reader::Join(where, "command"));
    }
    const std::pair<const char*, FaultTarget> indexed[] = {{"chunk", FaultTarget::Chunk},
                                                           {"eraseUnit", FaultTarget::EraseUnit},
                                                           {"checkBlock", FaultTarget::CheckBlock}};
    for (const auto& [key, target] : indexed) {
        if (j.contains(key)) {
            ++targets;
            f.target = target;
            f.index = r.U32(j[key], Reader::Join(where, key));
        }
    }
    if (targets != 1) {
        r.Fail(where, "needs exactly one target: command, chunk, eraseUnit or checkBlock");
    }
    if (j.contains("occurrence")) {
        if (f.target != FaultTarget::Command) {
            r.Fail(Reader::Join(where, "occurrence"), "only goes with a command target");
        }
        f.occurrence = r.U32(j["occurrence"], Reader::Join(where, "occurrence"));
        if (f.occurrence == 0) {
            r.Fail(Reader::Join(where, "occurrence"), "counts from 1");
        }
    }

    auto onlyFor = [&](const char* key, FaultKind kind) {
        if (j.contains(key) && f.kind != kind) {
            r.Fail(Reader::Join(where, key),
                   std::string("only goes with kind \"") + FaultKindName(kind) + "\"");
        }
    };
    onlyFor("reads", FaultKind::Late);
    onlyFor("answer", FaultKind::Foreign);
    onlyFor("thenOwn", FaultKind::Foreign);
    onlyFor("type", FaultKind::WrongType);
    if (j.contains("reads")) {
        f.reads = r.U32(j["reads"], Reader::Join(where, "reads"));
    }
    if (j.contains("answer")) {
        f.answer = r.U16(j["answer"], Reader::Join(where, "answer"));
    }
    if (j.contains("thenOwn")) {
        f.thenOwn = r.Bool(j["thenOwn"], Reader::Join(where, "thenOwn"));
    }
    if (j.contains("type")) {
        f.type = r.U16(j["type"], Reader::Join(where, "type"));
    }
    if (j.contains("note")) {
        r.String(j["note"], Reader::Join(where, "note"));
    }
    if (f.kind == FaultKind::BadFlash && f.target != FaultTarget::CheckBlock) {
        r.Fail(where, "a badFlash fault targets a checkBlock");
    }
    if (f.kind == FaultKind::WrongType && !(f.target == FaultTarget::Command && f.command == 8)) {
        r.Fail(where, "a wrongType fault targets command 8 (the gamepad-type query)");
    }
    return f;
}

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
void CheckNesting(const Reader& r, const std::string& text) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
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
            if (++depth > MAX_SCENARIO_DEPTH) {
                r.Fail(Position(text, i),
                       "nested deeper than " + std::to_string(MAX_SCENARIO_DEPTH) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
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

const char* FaultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::Silent:
            return "silent";
        case FaultKind::Late:
            return "late";
        case FaultKind::Foreign:
            return "foreign";
        case FaultKind::Refusal:
            return "refusal";
        case FaultKind::WriteFailure:
            return "writeFailure";
        case FaultKind::Unplug:
            return "unplug";
        case FaultKind::BadFlash:
            return "badFlash";
        case FaultKind::WrongType:
            return "wrongType";
    }
    return "?";
}

Scenario DefaultScenario() {
    return Scenario{};
}

Scenario ParseScenario(const std::string& text, const std::string& sourceName) {
    const Reader r(sourceName);
    if (text.size() > MAX_SCENARIO_BYTES) {
        r.Fail("", std::to_string(text.size()) + " bytes, more than a scenario may have (" +
                       std::to_string(MAX_SCENARIO_BYTES) + ")");
    }
    CheckNesting(r, text);
    // A first pass that only checks the syntax: it reports every error with its byte position,
    // a number too large for a double included (which the tree builder throws without one).
    SyntaxCheck check;
    json::sax_parse(text, &check);
    if (check.failed) {
        r.Fail(Position(text, check.position == 0 ? 0 : check.position - 1),
               "not valid JSON (" + check.reason + ")");
    }
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        r.Fail("", std::string("not valid JSON (") + e.what() + ")");
    }

    Scenario s;
    s.sourceName = sourceName;
    r.RequireObject(root, "",
                    {"identity", "extraDevices", "gamepadType", "typeAnswers", "deviceInfo",
                     "flashSize", "flashFill", "timings", "restart", "faults", "description"});
    if (root.contains("description")) {
        r.String(root["description"], "description");
    }
    if (root.contains("identity")) {
        r.RequireObject(root["identity"], "identity", {"path", "vendorId", "productId"});
        s.identity = r.Identity(root["identity"], "identity", s.identity);
    }
    if (root.contains("extraDevices")) {
        const json& list = root["extraDevices"];
        if (!list.is_array()) {
            r.Fail("extraDevices", "expected an array");
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = Reader::Index("extraDevices", i);
            r.RequireObject(list[i], where, {"path", "vendorId", "productId", "listedFirst"});
            if (!list[i].contains("path")) {
                r.Fail(Reader::Join(where, "path"), "missing");
            }
            ExtraDevice d;
            d.identity = r.Identity(list[i], where, {"", s.identity.vendorId, 0});
            if (list[i].contains("listedFirst")) {
                d.listedFirst = r.Bool(list[i]["listedFirst"], Reader::Join(where, "listedFirst"));
            }
            s.extraDevices.push_back(d);
        }
    }
    // Two interfaces with one path would make opening ambiguous. One pass with a hash map: a
    // scenario may list many devices.
    std::unordered_map<std::string_view, size_t> firstWithPath;
    firstWithPath.reserve(s.extraDevices.size());
    for (size_t i = 0; i < s.extraDevices.size(); ++i) {
        const std::string& path = s.extraDevices[i].identity.path;
        if (path == s.identity.path) {
            r.Fail(Reader::Join(Reader::Index("extraDevices", i), "path"),
                   "same path as the controller");
        }
        const auto [it, fresh] = firstWithPath.emplace(path, i);
        if (!fresh) {
            r.Fail(Reader::Join(Reader::Index("extraDevices", i), "path"),
                   "same path as extraDevices[" + std::to_string(it->second) + "]");
        }
    }
    if (root.contains("gamepadType")) {
        s.gamepadType = r.U16(root["gamepadType"], "gamepadType");
    }
    if (root.contains("typeAnswers")) {
        const json& list = root["typeAnswers"];
        if (!list.is_array()) {
            r.Fail("typeAnswers", "expected an array");
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = Reader::Index("typeAnswers", i);
            r.RequireObject(list[i], where, {"type", "silent", "count"});
            TypeAnswer a;
            const bool hasType = list[i].contains("type");
            const bool silent = list[i].contains("silent") &&
                                r.Bool(list[i]["silent"], Reader::Join(where, "silent"));
            if (hasType == silent) {
                r.Fail(where, "needs either \"type\" or \"silent\": true");
            }
            if (hasType) {
                a.type = r.U16(list[i]["type"], Reader::Join(where, "type"));
            }
            if (list[i].contains("count")) {
                a.count = r.U32(list[i]["count"], Reader::Join(where, "count"));
            } else if (i + 1 != list.size()) {
                r.Fail(Reader::Join(where, "count"),
                       "missing (only the last entry may go on for ever)");
            }
            s.typeAnswers.push_back(a);
        }
    }
    if (root.contains("deviceInfo")) {
        const json& d = root["deviceInfo"];
        r.RequireObject(d, "deviceInfo",
                        {"imageOffset", "eraseUnitSize", "reserved4", "reserved8"});
        if (d.contains("imageOffset")) {
            s.imageOffset = r.U32(d["imageOffset"], "deviceInfo.imageOffset");
        }
        if (d.contains("eraseUnitSize")) {
            s.eraseUnitSize = r.U32(d["eraseUnitSize"], "deviceInfo.eraseUnitSize");
        }
        if (d.contains("reserved4")) {
            s.reserved4 = r.U32(d["reserved4"], "deviceInfo.reserved4");
        }
        if (d.contains("reserved8")) {
            s.reserved8 = r.U32(d["reserved8"], "deviceInfo.reserved8");
        }
    }
    if (root.contains("flashSize")) {
        constexpr uint32_t kMaxFlash = 256u << 20;
        s.flashSize = static_cast<uint32_t>(r.Unsigned(root["flashSize"], "flashSize", kMaxFlash));
        if (s.flashSize == 0) {
            r.Fail("flashSize", "must be at least 1 byte");
        }
    }
    if (root.contains("flashFill")) {
        s.flashFill = static_cast<uint8_t>(r.Unsigned(root["flashFill"], "flashFill", 0xFF));
    }
    if (root.contains("timings")) {
        const json& t = root["timings"];
        r.RequireObject(t, "timings", {"answerLatencyMs", "eraseUnitMs"});
        if (t.contains("answerLatencyMs")) {
            s.answerLatency = r.Millis(t["answerLatencyMs"], "timings.answerLatencyMs");
        }
        if (t.contains("eraseUnitMs")) {
            s.eraseTimePerUnit = r.Millis(t["eraseUnitMs"], "timings.eraseUnitMs");
        }
    }
    if (root.contains("restart")) {
        const json& t = root["restart"];
        r.RequireObject(t, "restart", {"reappear", "productId", "delayMs"});
        if (t.contains("delayMs")) {
            s.restartDelay = r.Millis(t["delayMs"], "restart.delayMs");
        }
        if (t.contains("reappear")) {
            const std::string mode = r.String(t["reappear"], "restart.reappear");
            if (mode == "boot") {
                s.reappear = Reappear::Boot;
            } else if (mode == "otherProduct") {
                s.reappear = Reappear::OtherProduct;
            } else if (mode == "none") {
                s.reappear = Reappear::None;
            } else {
                r.Fail("restart.reappear",
                       "unknown mode \"" + mode + "\" (known: boot, otherProduct, none)");
            }
        }
        if (t.contains("productId")) {
            if (s.reappear != Reappear::OtherProduct) {
                r.Fail("restart.productId", "only goes with \"reappear\": \"otherProduct\"");
            }
            s.reappearProductId = r.U16(t["productId"], "restart.productId");
        } else if (s.reappear == Reappear::OtherProduct) {
            r.Fail("restart.productId", "missing (needed by \"reappear\": \"otherProduct\")");
        }
    }
    if (root.contains("faults")) {
        const json& list = root["faults"];
        if (!list.is_array()) {
            r.Fail("faults", "expected an array");
        }
        for (size_t i = 0; i < list.size(); ++i) {
            s.faults.push_back(ParseFault(r, list[i], Reader::Index("faults", i)));
        }
    }
    return s;
}

Scenario LoadScenario(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const std::string name = file.string();
    // Look before opening: opening a FIFO blocks, and a device never ends.
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::exists(st)) {
        throw ScenarioError(name + ": cannot be read (" +
                            (ec ? ec.message() : std::string("no such file")) + ")");
    }
    switch (st.type()) {
        case fs::file_type::regular:
            break;
        case fs::file_type::directory:
            throw ScenarioError(name + ": is a directory, not a scenario file");
        case fs::file_type::fifo:
            throw ScenarioError(name + ": is a pipe (FIFO), not a scenario file");
        case fs::file_type::character:
        case fs::file_type::block:
            throw ScenarioError(name + ": is a device, not a scenario file");
        case fs::file_type::socket:
            throw ScenarioError(name + ": is a socket, not a scenario file");
        default:
            throw ScenarioError(name + ": is not a regular file");
    }
    const uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > MAX_SCENARIO_BYTES) {
        throw ScenarioError(name + ": " + std::to_string(size) +
                            " bytes, more than a scenario may have (" +
                            std::to_string(MAX_SCENARIO_BYTES) + ")");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ScenarioError(name + ": cannot be opened for reading");
    }
    // Read at most one byte past the cap, in case the file grew after the look.
    std::string text(MAX_SCENARIO_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        throw ScenarioError(name + ": read error");
    }
    text.resize(static_cast<size_t>(in.gcount()));
    return ParseScenario(text, name);
}

}  // namespace tevoro::sim
