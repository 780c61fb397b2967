/*
 * Turns the POSIX locale environment into a Windows language identifier. GetUserDefaultUILanguage
 * passes the stored lookup to UiLocaleName, which picks one locale name, and LangIdFromLocaleName
 * then finds that name in a fixed table. The lookup is the only state and nothing is cached.
 */
#include "texts/LocaleUiLanguage.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace tevoro {

namespace {

struct LocaleId {
    std::string_view name;  // language[_TERRITORY]
    uint16_t langId;
};

// Windows language identifiers of the locales a user of ours is likely to run. Only zh_CN gives
// Chinese texts; the other Chinese locales are listed so they keep their own identifiers.
constexpr std::array<LocaleId, 34> kLocales{{
    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"zh", 0x0004},    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_IN", 0x4009}, {"en", 0x0009},    {"de_DE", 0x0407},
    {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"fr_FR", 0x040C}, {"fr_CA", 0x0C0C}, {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"it_IT", 0x0410}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ru_RU", 0x0419},
    {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"pl_PL", 0x0415}, {"nl_NL", 0x0413}, {"sv_SE", 0x041D},
    {"tr_TR", 0x041F}, {"uk_UA", 0x0422}, {"vi_VN", 0x042A}, {"th_TH", 0x041E},
}};

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied because a later change to the environment may invalidate getenv's pointer. A variable
    // set to nothing gives an empty string, not nullopt.
    return std::string(value);
}

std::string UiLocaleName(const EnvironmentLookup& env) {
    if (auto language = env("LANGUAGE")) {
        // Without a colon, find gives npos and substr keeps the whole value. "zh_CN:en" gives
        // "zh_CN"; ":en" has an empty first entry, so the search goes on to LC_ALL.
        const std::string first = language->substr(0, language->find(':'));
        if (!first.empty()) {
            return first;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env(name); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

uint16_t LangIdFromLocaleName(std::string_view locale) {
    // "de_DE.UTF-8" is cut to "de_DE" and gives 0x0407. A bare "de" has no row and falls through
    // to 0x0409.
    const std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    for (const LocaleId& entry : kLocales) {
        if (entry.name == base) {
            return entry.langId;
        }
    }
    return LANG_EN_US;
}

LocaleUiLanguage::LocaleUiLanguage(EnvironmentLookup env) : m_Env(std::move(env)) {}

uint16_t LocaleUiLanguage::GetUserDefaultUILanguage() const {
    return LangIdFromLocaleName(UiLocaleName(m_Env));
}

}  // namespace tevoro
