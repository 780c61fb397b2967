#pragma once
// The string table among the program's resources (ids 129-145 Chinese, 238-254 English), read with
// LoadStringW. It holds the same texts as the compiled-in table of texts/Texts.h; the tests keep
// the two equal.

#include <cstdint>
#include <string>

#include "texts/UiLanguage.h"

#include <windows.h>

namespace tevoro {

// The string resource id of the module; empty when the id holds no text.
std::u16string LoadStringResource(HINSTANCE module, uint32_t id);

// Text number n in the language the UI asks for right now, from the resources.
std::u16string LoadResourceText(HINSTANCE module, uint32_t n, const UiLanguage& language);

}  // namespace tevoro
