#pragma once
// The user's UI language on a POSIX desktop, as a Windows-style language identifier. See
// docs/language.md for the mapping.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "texts/UiLanguage.h"

namespace tevoro {

inline constexpr uint16_t LANG_EN_US = 0x0409;

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (std::getenv).
std::optional<std::string> ProcessEnvironment(const char* name);

// The locale name that decides the language: the first entry of LANGUAGE's colon list, else
// LC_ALL, LC_MESSAGES, LANG — the first one that is not empty. Empty when none is set.
std::string UiLocaleName(const EnvironmentLookup& env);

// "zh_CN.UTF-8@x" -> 0x0804. Codeset and modifier are ignored; language and territory are matched
// exactly. "C", "POSIX", an empty name and anything not in the table give 0x0409.
uint16_t LangIdFromLocaleName(std::string_view locale);

class LocaleUiLanguage final : public UiLanguage {
public:
    explicit LocaleUiLanguage(EnvironmentLookup env = ProcessEnvironment);
    // Reads the environment afresh on every call.
    uint16_t GetUserDefaultUILanguage() const override;

private:
    EnvironmentLookup m_Env;
};

}  // namespace tevoro
