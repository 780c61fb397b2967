#pragma once
// The user's UI language as a Windows-style language identifier. Asked afresh each time it matters.

#include <cstdint>

namespace tevoro {

inline constexpr uint16_t LANG_ZH_CN = 0x0804;  // Chinese (PRC): the one that gets Chinese texts

class UiLanguage {
public:
    virtual ~UiLanguage() = default;
    virtual uint16_t GetUserDefaultUILanguage() const = 0;
    bool IsSimplifiedChinese() const { return GetUserDefaultUILanguage() == LANG_ZH_CN; }
};

}  // namespace tevoro
