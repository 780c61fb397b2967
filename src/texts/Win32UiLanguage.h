#pragma once
// The user's UI language on Windows: GetUserDefaultUILanguage itself.

#include <cstdint>

#include "texts/UiLanguage.h"

namespace tevoro {

class Win32UiLanguage final : public UiLanguage {
public:
    // Asks the system afresh on every call.
    uint16_t GetUserDefaultUILanguage() const override;
};

}  // namespace tevoro
