#include "sim/Scenario.h"

#include <string_view>
#include <unordered_map>

#include "sim/JsonGuard.h"

namespace tevoro::sim {

namespace {

using json = JsonGuard::json;

SimDeviceIdentity ParseIdentity(const JsonGuard& r, const json& j, const std::string& where,
                                const SimDeviceIdentity& defaults) {
    SimDeviceIdentity id = defaults;
    if (r.Optional(j, where, "path", id.path) && id.path.empty()) {
        r.Fail(JsonGuard::Join(where, "path"), "must not be empty");
    }
    r.Optional(j, where, "vendorId", id.vendorId);
    r.Optional(j, where, "productId", id.productId);
    return id;
}

std::vector<ExtraDevice> ParseExtraDevices(const JsonGuard& r, const json& value,
                                           const SimDeviceIdentity& controller) {
    const json& list = r.Array(value, "extraDevices");
    std::vector<ExtraDevice> devices;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = JsonGuard::Index("extraDevices", i);
        r.RequireObject(list[i], where, {"path", "vendorId", "productId", "listedFirst"});
        if (!list[i].contains("path")) {
            r.Fail(JsonGuard::Join(where, "path"), "missing");
        }
        ExtraDevice d;
        d.identity = ParseIdentity(r, list[i], where, {"", controller.vendorId, 0});
        r.Optional(list[i], where, "listedFirst", d.listedFirst);
        devices.push_back(d);
    }
    // Two interfaces with one path would make opening ambiguous. One pass with a hash map: a
    // scenario may list many devices.
    std::unordered_map<std::string_view, size_t> firstWithPath;
    firstWithPath.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string& path = devices[i].identity.path;
        const std::string where = JsonGuard::Join(JsonGuard::Index("extraDevices", i), "path");
        if (path == controller.path) {
            r.Fail(where, "same path as the controller");
        }
        const auto [it, fresh] = firstWithPath.emplace(path, i);
        if (!fresh) {
            r.Fail(where, "same path as extraDevices[" + std::to_string(it->second) + "]");
        }
    }
    return devices;
}

std::vector<TypeAnswer> ParseTypeAnswers(const JsonGuard& r, const json& value) {
    const json& list = r.Array(value, "typeAnswers");
    std::vector<TypeAnswer> answers;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = JsonGuard::Index("typeAnswers", i);
        r.RequireObject(list[i], where, {"type", "silent", "count"});
        TypeAnswer a;
        const bool hasType = list[i].contains("type");
        bool silent = false;
        r.Optional(list[i], where, "silent", silent);
        if (hasType == silent) {
            r.Fail(where, "needs either \"type\" or \"silent\": true");
        }
        if (hasType) {
            a.type = r.U16(list[i]["type"], JsonGuard::Join(where, "type"));
        }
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

void ParseRestart(const JsonGuard& r, const json& t, Scenario& s) {
    r.RequireObject(t, "restart", {"reappear", "productId", "delayMs"});
    r.Optional(t, "restart", "delayMs", s.restartDelay);
    std::string mode;
    if (r.Optional(t, "restart", "reappear", mode)) {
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
        r.Optional(t, "restart", "productId", s.reappearProductId);
    } else if (s.reappear == Reappear::OtherProduct) {
        r.Fail("restart.productId", "missing (needed by \"reappear\": \"otherProduct\")");
    }
}

FaultKind ParseKind(const JsonGuard& r, const json& j, const std::string& where) {
    static constexpr FaultKind kAll[] = {
        FaultKind::Silent,       FaultKind::Late,   FaultKind::Foreign,  FaultKind::Refusal,
        FaultKind::WriteFailure, FaultKind::Stall,  FaultKind::Unplug,   FaultKind::BadFlash,
        FaultKind::WrongType};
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

Fault ParseFault(const JsonGuard& r, const json& j, const std::string& where) {
    r.RequireObject(j, where,
                    {"kind", "command", "occurrence", "chunk", "eraseUnit", "checkBlock", "reads",
                     "answer", "thenOwn", "type", "note"});
    Fault f;
    if (!j.contains("kind")) {
        r.Fail(JsonGuard::Join(where, "kind"), "missing");
    }
    f.kind = ParseKind(r, j["kind"], JsonGuard::Join(where, "kind"));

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
        r.Optional(j, where, "occurrence", f.occurrence);
        if (f.occurrence == 0) {
            r.Fail(JsonGuard::Join(where, "occurrence"), "counts from 1");
        }
    }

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

Scenario DefaultScenario() {
    return Scenario{};
}

Scenario ParseScenario(const std::string& text, const std::string& sourceName) {
    const JsonGuard r(sourceName);
    const json root = r.Parse(text);

    Scenario s;
    s.sourceName = sourceName;
    r.RequireObject(root, "",
                    {"identity", "extraDevices", "gamepadType", "typeAnswers", "deviceInfo",
                     "flashSize", "flashFill", "timings", "restart", "faults", "description"});
    std::string description;  // for people reading the file
    r.Optional(root, "", "description", description);
    if (root.contains("identity")) {
        r.RequireObject(root["identity"], "identity", {"path", "vendorId", "productId"});
        s.identity = ParseIdentity(r, root["identity"], "identity", s.identity);
    }
    if (root.contains("extraDevices")) {
        s.extraDevices = ParseExtraDevices(r, root["extraDevices"], s.identity);
    }
    r.Optional(root, "", "gamepadType", s.gamepadType);
    if (root.contains("typeAnswers")) {
        s.typeAnswers = ParseTypeAnswers(r, root["typeAnswers"]);
    }
    if (root.contains("deviceInfo")) {
        const json& d = root["deviceInfo"];
        r.RequireObject(d, "deviceInfo",
                        {"imageOffset", "eraseUnitSize", "reserved4", "reserved8"});
        r.Optional(d, "deviceInfo", "imageOffset", s.imageOffset);
        r.Optional(d, "deviceInfo", "eraseUnitSize", s.eraseUnitSize);
        r.Optional(d, "deviceInfo", "reserved4", s.reserved4);
        r.Optional(d, "deviceInfo", "reserved8", s.reserved8);
    }
    if (root.contains("flashSize")) {
        constexpr uint32_t kMaxFlash = 256u << 20;
        s.flashSize = static_cast<uint32_t>(r.Unsigned(root["flashSize"], "flashSize", kMaxFlash));
        if (s.flashSize == 0) {
            r.Fail("flashSize", "must be at least 1 byte");
        }
    }
    r.Optional(root, "", "flashFill", s.flashFill);
    if (root.contains("timings")) {
        const json& t = root["timings"];
        r.RequireObject(t, "timings", {"answerLatencyMs", "eraseUnitMs"});
        r.Optional(t, "timings", "answerLatencyMs", s.answerLatency);
        r.Optional(t, "timings", "eraseUnitMs", s.eraseTimePerUnit);
    }
    if (root.contains("restart")) {
        ParseRestart(r, root["restart"], s);
    }
    if (root.contains("faults")) {
        const json& list = r.Array(root["faults"], "faults");
        for (size_t i = 0; i < list.size(); ++i) {
            s.faults.push_back(ParseFault(r, list[i], JsonGuard::Index("faults", i)));
        }
    }
    return s;
}

Scenario LoadScenario(const std::filesystem::path& file) {
    return ParseScenario(ReadScenarioFile(file), file.string());
}

}  // namespace tevoro::sim
