/*
 * Turns scenario JSON into a checked Scenario, or stops at the first error with the place named.
 * Each parser takes a JsonGuard for typed reads and messages, and passes down the field path it
 * has reached, so a nested error reads like faults[1].kind. Fields absent from the JSON keep
 * whatever the target already holds, which is how defaults work and how entries of "controllers"
 * inherit from the top level. The order matters: the top level is parsed first, then the extra
 * devices and controllers that start from it, and last the paths are compared across the whole
 * result.
 */
#include "sim/Scenario.h"

#include <string_view>
#include <unordered_map>

#include "sim/JsonGuard.h"

namespace tevoro::sim {

namespace {

using json = JsonGuard::json;

// Starts from a copy of the defaults and overwrites only what the object gives. A caller that
// needs a path must check for the key itself, because an absent path keeps the default one.
SimDeviceIdentity ParseIdentity(const JsonGuard& r, const json& j, const std::string& where,
                                const SimDeviceIdentity& defaults) {
    SimDeviceIdentity id = defaults;
    // Only a path that was written out is tested, since the defaults may carry an empty one.
    if (r.Optional(j, where, "path", id.path) && id.path.empty()) {
        r.Fail(JsonGuard::Join(where, "path"), "must not be empty");
    }
    r.Optional(j, where, "vendorId", id.vendorId);
    r.Optional(j, where, "productId", id.productId);
    r.Optional(j, where, "serial", id.serial);
    return id;
}

std::vector<ExtraDevice> ParseExtraDevices(const JsonGuard& r, const json& value,
                                           uint16_t vendorId) {
    const json& list = r.Array(value, "extraDevices");
    std::vector<ExtraDevice> devices;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = JsonGuard::Index("extraDevices", i);
        r.RequireObject(list[i], where, {"path", "vendorId", "productId", "serial", "listedFirst"});
        // The defaults passed below have an empty path, and ParseIdentity lets an absent key
        // through, so the missing path has to be caught here.
        if (!list[i].contains("path")) {
            r.Fail(JsonGuard::Join(where, "path"), "missing");
        }
        ExtraDevice d;
        d.identity = ParseIdentity(r, list[i], where, {"", vendorId, 0});
        r.Optional(list[i], where, "listedFirst", d.listedFirst);
        devices.push_back(d);
    }
    return devices;
}

// Two interfaces with one path would make opening ambiguous. One pass with a hash map: a scenario
// may list many devices.
void CheckPathsDiffer(const JsonGuard& r, const Scenario& s) {
    // The keys are views into the strings of s, which must stay unchanged while the map is in use.
    // The values are the names used in messages.
    std::unordered_map<std::string_view, std::string> firstWithPath;
    auto add = [&](const std::string& path, const std::string& where, const std::string& name) {
        // For a path already present, emplace leaves the first entry alone and returns it, so the
        // error is placed at the later device and names the earlier one.
        const auto [it, fresh] = firstWithPath.emplace(path, name);
        if (!fresh) {
            r.Fail(where, "same path as " + it->second);
        }
    };
    // With a list of controllers the top-level identity only supplies defaults and is no interface
    // on the bus, so its path may equal one of theirs.
    if (s.controllers.empty()) {
        add(s.identity.path, "identity.path", "the controller");
    }
    for (size_t i = 0; i < s.controllers.size(); ++i) {
        const std::string name = JsonGuard::Index("controllers", i);
        add(s.controllers[i].identity.path, JsonGuard::Join(name, "identity.path"), name);
    }
    for (size_t i = 0; i < s.extraDevices.size(); ++i) {
        const std::string name = JsonGuard::Index("extraDevices", i);
        add(s.extraDevices[i].identity.path, JsonGuard::Join(name, "path"), name);
    }
}

// Builds the steps in file order. For example, a type with count 2 followed by a lone "silent":
// true gives two answered queries and then silence with no end. An empty array gives no steps,
// which leaves gamepadType to answer.
std::vector<TypeAnswer> ParseTypeAnswers(const JsonGuard& r, const json& value,
                                         const std::string& at) {
    const json& list = r.Array(value, at);
    std::vector<TypeAnswer> answers;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = JsonGuard::Index(at, i);
        r.RequireObject(list[i], where, {"type", "silent", "count"});
        TypeAnswer a;
        const bool hasType = list[i].contains("type");
        bool silent = false;
        r.Optional(list[i], where, "silent", silent);
        // Equality catches both bad cases at once: a type together with silent true, and neither
        // of them. "silent": false next to a type is accepted, and a silent step keeps a.type as
        // nullopt.
        if (hasType == silent) {
            r.Fail(where, "needs either \"type\" or \"silent\": true");
        }
        if (hasType) {
            a.type = r.U16(list[i]["type"], JsonGuard::Join(where, "type"));
        }
        // A step without a count covers every later query, so anything after it could not be
        // reached. That is why only the last entry may leave it out.
        if (list[i].contains("count")) {
            a.count = r.U32(list[i]["count"], JsonGuard::Join(where, "count"));
        } else if (i + 1 != list.size()) {
            r.Fail(JsonGuard::Join(where, "count"),
                   "missing (only the last entry may go on for ever)");
        }
        answers.push_back(a);
    }
    return answers;
}

// Writes straight into s, so the fields left out keep their default or inherited values. The
// productId rules are checked after the mode is stored and so apply to the resulting mode, even
// when "reappear" was not given here.
void ParseRestart(const JsonGuard& r, const json& t, const std::string& at, Scenario& s) {
    r.RequireObject(t, at, {"reappear", "productId", "delayMs", "path"});
    r.Optional(t, at, "delayMs", s.restartDelay);
    // An empty reappearPath means "the same path" inside Scenario. Leaving the key out is the way
    // to say that, and an explicit empty string is refused.
    if (r.Optional(t, at, "path", s.reappearPath) && s.reappearPath.empty()) {
        r.Fail(JsonGuard::Join(at, "path"), "must not be empty");
    }
    std::string mode;
    if (r.Optional(t, at, "reappear", mode)) {
        if (mode == "boot") {
            s.reappear = Reappear::Boot;
        } else if (mode == "otherProduct") {
            s.reappear = Reappear::OtherProduct;
        } else if (mode == "none") {
            s.reappear = Reappear::None;
        } else {
            r.Fail(JsonGuard::Join(at, "reappear"),
                   "unknown mode \"" + mode + "\" (known: boot, otherProduct, none)");
        }
    }
    // The key and the mode must come together: "boot" with a productId fails, and so does
    // "otherProduct" without one, even where an earlier object already set reappearProductId.
    if (t.contains("productId")) {
        if (s.reappear != Reappear::OtherProduct) {
            r.Fail(JsonGuard::Join(at, "productId"),
                   "only goes with \"reappear\": \"otherProduct\"");
        }
        r.Optional(t, at, "productId", s.reappearProductId);
    } else if (s.reappear == Reappear::OtherProduct) {
        r.Fail(JsonGuard::Join(at, "productId"),
               "missing (needed by \"reappear\": \"otherProduct\")");
    }
}

// Compares against the names from FaultKindName, so reading and printing share one spelling. A new
// kind has to be added to kAll as well as to that switch, or files cannot use it.
FaultKind ParseKind(const JsonGuard& r, const json& j, const std::string& where) {
    static constexpr FaultKind kAll[] = {
        FaultKind::Silent,  FaultKind::Late,         FaultKind::Foreign,
        FaultKind::Refusal, FaultKind::WriteFailure, FaultKind::Stall,
        FaultKind::Unplug,  FaultKind::BadFlash,     FaultKind::WrongType};
    const std::string name = r.String(j, where);
    std::string list;
    for (FaultKind k : kAll) {
        if (name == FaultKindName(k)) {
            return k;
        }
        // The list of known names grows as the search goes on. It is complete only when no name
        // matched, which is the one case that uses it.
        list += list.empty() ? "" : ", ";
        list += FaultKindName(k);
    }
    // Nothing is returned after this call, so the function relies on Fail not coming back.
    r.Fail(where, "unknown fault kind \"" + name + "\" (known: " + list + ")");
}

// Reads the kind first, then the target, then the fields that belong to one kind or one target,
// because the later checks depend on f.kind and f.target.
Fault ParseFault(const JsonGuard& r, const json& j, const std::string& where) {
    r.RequireObject(j, where,
                    {"kind", "command", "occurrence", "chunk", "eraseUnit", "checkBlock", "reads",
                     "answer", "thenOwn", "type", "note"});
    Fault f;
    if (!j.contains("kind")) {
        r.Fail(JsonGuard::Join(where, "kind"), "missing");
    }
    f.kind = ParseKind(r, j["kind"], JsonGuard::Join(where, "kind"));

    // Targets are counted instead of stopping at the first, so an object with both "command" and
    // "chunk" reaches 2 and is refused. f.target is relied on only once the count is known to be
    // 1.
    int targets = 0;
    if (j.contains("command")) {
        ++targets;
        f.target = FaultTarget::Command;
        f.command = r.U16(j["command"], JsonGuard::Join(where, "command"));
    }
    const std::pair<const char*, FaultTarget> indexed[] = {{"chunk", FaultTarget::Chunk},
                                                           {"eraseUnit", FaultTarget::EraseUnit},
                                                           {"checkBlock", FaultTarget::CheckBlock}};
    for (const auto& [key, target] : indexed) {
        if (j.contains(key)) {
            ++targets;
            f.target = target;
            f.index = r.U32(j[key], JsonGuard::Join(where, key));
        }
    }
    if (targets != 1) {
        r.Fail(where, "needs exactly one target: command, chunk, eraseUnit or checkBlock");
    }
    if (j.contains("occurrence")) {
        if (f.target != FaultTarget::Command) {
            r.Fail(JsonGuard::Join(where, "occurrence"), "only goes with a command target");
        }
        // An absent occurrence stays 1, the first packet with that code. An explicit 0 would name
        // no packet and is refused.
        r.Optional(j, where, "occurrence", f.occurrence);
        if (f.occurrence == 0) {
            r.Fail(JsonGuard::Join(where, "occurrence"), "counts from 1");
        }
    }

    // Refuses a field given with a kind it does not belong to, such as "reads" on a "stall" fault.
    // The check looks at the key's presence, so even a value equal to the default is an error.
    auto onlyFor = [&](const char* key, FaultKind kind) {
        if (j.contains(key) && f.kind != kind) {
            r.Fail(JsonGuard::Join(where, key),
                   std::string("only goes with kind \"") + FaultKindName(kind) + "\"");
        }
    };
    onlyFor("reads", FaultKind::Late);
    onlyFor("answer", FaultKind::Foreign);
    onlyFor("thenOwn", FaultKind::Foreign);
    onlyFor("type", FaultKind::WrongType);
    r.Optional(j, where, "reads", f.reads);
    r.Optional(j, where, "answer", f.answer);
    r.Optional(j, where, "thenOwn", f.thenOwn);
    r.Optional(j, where, "type", f.type);
    std::string note;  // for people reading the file
    r.Optional(j, where, "note", note);
    if (f.kind == FaultKind::BadFlash && f.target != FaultTarget::CheckBlock) {
        r.Fail(where, "a badFlash fault targets a checkBlock");
    }
    if (f.kind == FaultKind::WrongType && !(f.target == FaultTarget::Command && f.command == 8)) {
        r.Fail(where, "a wrongType fault targets command 8 (the gamepad-type query)");
    }
    return f;
}

}  // namespace

// These strings are the spellings accepted in scenario files, so changing one makes existing files
// fail to parse. The "?" is reached only by a value outside the enumerators.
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
        case FaultKind::Stall:
            return "stall";
        case FaultKind::Unplug:
            return "unplug";
        case FaultKind::BadFlash:
            return "badFlash";
        case FaultKind::WrongType:
            return "wrongType";
    }
    return "?";
}

// Everything comes from the member initialisers in Scenario.
Scenario DefaultScenario() {
    return Scenario{};
}

namespace {

// The fields one controller has of its own, at the top level (one controller) or in an entry of
// "controllers"; `at` is the place of the object they are in.
void ParseControllerFields(const JsonGuard& r, const json& j, const std::string& at, Scenario& s) {
    auto place = [&](const char* key) { return JsonGuard::Join(at, key); };
    if (j.contains("identity")) {
        r.RequireObject(j["identity"], place("identity"),
                        {"path", "vendorId", "productId", "serial"});
        // The current identity serves as the defaults, so an entry giving only a productId keeps
        // its path and vendor.
        s.identity = ParseIdentity(r, j["identity"], place("identity"), s.identity);
    }
    r.Optional(j, at, "gamepadType", s.gamepadType);
    if (j.contains("typeAnswers")) {
        s.typeAnswers = ParseTypeAnswers(r, j["typeAnswers"], place("typeAnswers"));
    }
    if (j.contains("deviceInfo")) {
        const json& d = j["deviceInfo"];
        const std::string where = place("deviceInfo");
        r.RequireObject(d, where, {"imageOffset", "eraseUnitSize", "reserved4", "reserved8"});
        r.Optional(d, where, "imageOffset", s.imageOffset);
        r.Optional(d, where, "eraseUnitSize", s.eraseUnitSize);
        r.Optional(d, where, "reserved4", s.reserved4);
        r.Optional(d, where, "reserved8", s.reserved8);
    }
    if (j.contains("flashSize")) {
        // 256 MiB, or 268435456 bytes, fits in 32 bits, so the cast below loses nothing within
        // this limit.
        constexpr uint32_t kMaxFlash = 256u << 20;
        s.flashSize =
            static_cast<uint32_t>(r.Unsigned(j["flashSize"], place("flashSize"), kMaxFlash));
        if (s.flashSize == 0) {
            r.Fail(place("flashSize"), "must be at least 1 byte");
        }
    }
    r.Optional(j, at, "flashFill", s.flashFill);
    if (j.contains("timings")) {
        const json& t = j["timings"];
        const std::string where = place("timings");
        r.RequireObject(t, where, {"answerLatencyMs", "eraseUnitMs"});
        r.Optional(t, where, "answerLatencyMs", s.answerLatency);
        r.Optional(t, where, "eraseUnitMs", s.eraseTimePerUnit);
    }
    if (j.contains("restart")) {
        ParseRestart(r, j["restart"], place("restart"), s);
    }
    if (j.contains("faults")) {
        const std::string where = place("faults");
        const json& list = r.Array(j["faults"], where);
        // A given list replaces the inherited one and is not appended to it. An empty array
        // therefore frees one controller from the top level's faults.
        s.faults.clear();
        for (size_t i = 0; i < list.size(); ++i) {
            s.faults.push_back(ParseFault(r, list[i], JsonGuard::Index(where, i)));
        }
    }
}

}  // namespace

Scenario ParseScenario(const std::string& text, const std::string& sourceName) {
    const JsonGuard r(sourceName);
    const json root = r.Parse(text);

    Scenario s;
    s.sourceName = sourceName;
    r.RequireObject(
        root, "",
        {"identity", "extraDevices", "gamepadType", "typeAnswers", "deviceInfo", "flashSize",
         "flashFill", "timings", "restart", "faults", "controllers", "description"});
    std::string description;  // for people reading the file
    r.Optional(root, "", "description", description);
    // Must run before the extra devices and the controllers are read, since both take values from
    // s. The position of the keys in the file makes no difference.
    ParseControllerFields(r, root, "", s);
    if (root.contains("extraDevices")) {
        // The controller's vendor is theirs too unless they say otherwise.
        s.extraDevices = ParseExtraDevices(r, root["extraDevices"], s.identity.vendorId);
    }
    if (root.contains("controllers")) {
        // Several controllers: each entry starts from the top level's fields (its path excepted)
        // and gives its own.
        const json& list = r.Array(root["controllers"], "controllers");
        if (list.empty() || list.size() > MAX_SIM_CONTROLLERS) {
            r.Fail("controllers",
                   "needs 1 to " + std::to_string(MAX_SIM_CONTROLLERS) + " controllers");
        }
        // Copied while s.controllers is still empty, so no entry carries a nested list. Faults,
        // timings and the other top-level fields are inherited.
        Scenario base = s;
        base.extraDevices.clear();
        // Keeps one top-level serial from being repeated on every controller. An entry that wants
        // a serial gives its own.
        base.identity.serial.clear();
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = JsonGuard::Index("controllers", i);
            r.RequireObject(list[i], where,
                            {"identity", "gamepadType", "typeAnswers", "deviceInfo", "flashSize",
                             "flashFill", "timings", "restart", "faults", "description"});
            Scenario c = base;
            // Set before the entry is parsed, so a path in the entry wins. Without one, the third
            // entry gets sim:controller-2.
            c.identity.path = "sim:controller-" + std::to_string(i);
            ParseControllerFields(r, list[i], where, c);
            r.Optional(list[i], where, "description", description);
            s.controllers.push_back(std::move(c));
        }
    }
    // Runs last because generated paths, given paths and extra devices can all collide, for
    // instance an extra device that names sim:controller-0.
    CheckPathsDiffer(r, s);
    return s;
}

// The file's path becomes the source name, so errors found while parsing point to the file.
Scenario LoadScenario(const std::filesystem::path& file) {
    return ParseScenario(ReadScenarioFile(file), file.string());
}

}  // namespace tevoro::sim
