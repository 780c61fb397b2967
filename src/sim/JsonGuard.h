#pragma once
// Reading JSON that comes from outside: the text is bounded before it is parsed (its size, its
// nesting, its syntax with line and column), and each value is checked for its type and range as it
// is taken. Every error is a ScenarioError naming the source, the place and the reason.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "sim/Scenario.h"

namespace tevoro::sim {

class JsonGuard {
public:
    using json = nlohmann::json;

    explicit JsonGuard(std::string source) : m_Source(std::move(source)) {}

    // The document: at most MAX_SCENARIO_BYTES, nested at most MAX_SCENARIO_DEPTH deep, valid JSON.
    json Parse(const std::string& text) const;

    [[noreturn]] void Fail(const std::string& where, const std::string& reason) const;

    // Places: "a.b" and "a[3]"; the empty place is the top level.
    static std::string Join(const std::string& where, const std::string& key) {
        return where.empty() ? key : where + "." + key;
    }
    static std::string Index(const std::string& where, size_t i) {
        return where + "[" + std::to_string(i) + "]";
    }

    // An object whose keys are all among known.
    void RequireObject(const json& j, const std::string& where,
                       std::initializer_list<const char*> known) const;
    const json& Array(const json& j, const std::string& where) const;

    // A whole number given as a JSON integer or as a string ("0x2015" or "8213").
    uint64_t Unsigned(const json& j, const std::string& where, uint64_t max) const;
    uint16_t U16(const json& j, const std::string& where) const {
        return static_cast<uint16_t>(Unsigned(j, where, 0xFFFF));
    }
    uint32_t U32(const json& j, const std::string& where) const {
        return static_cast<uint32_t>(Unsigned(j, where, 0xFFFFFFFFu));
    }
    // Milliseconds, fractions allowed, as microseconds.
    std::chrono::microseconds Millis(const json& j, const std::string& where) const;
    bool Bool(const json& j, const std::string& where) const;
    std::string String(const json& j, const std::string& where) const;

    // Takes object[key] into `into`, checked as its type asks (uint8_t, uint16_t and uint32_t as
    // whole numbers, bool, std::string, microseconds as milliseconds). False, and into left as it
    // was, when the key is absent.
    template <typename T>
    bool Optional(const json& object, const std::string& where, const char* key, T& into) const {
        if (!object.contains(key)) {
            return false;
        }
        const json& value = object[key];
        const std::string place = Join(where, key);
        if constexpr (std::is_same_v<T, bool>) {
            into = Bool(value, place);
        } else if constexpr (std::is_same_v<T, std::string>) {
            into = String(value, place);
        } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
            into = Millis(value, place);
        } else {
            static_assert(std::is_unsigned_v<T>, "a whole number, a flag, a text or a time");
            into = static_cast<T>(Unsigned(value, place, std::numeric_limits<T>::max()));
        }
        return true;
    }

private:
    std::string m_Source;
};

// The text of a scenario file: a regular file only (a directory, FIFO, device or socket is refused
// before it is opened) of at most MAX_SCENARIO_BYTES.
std::string ReadScenarioFile(const std::filesystem::path& file);

}  // namespace tevoro::sim
