#pragma once
// What the Windows programs show when they cannot even start their dialog.

#include <string_view>

#include "texts/UiLanguage.h"

#include <windows.h>

namespace tevoro {

// A box with the reason (UTF-8) and the program's title (text 6, from the resources).
void ShowStartFailure(HINSTANCE instance, const UiLanguage& language, std::string_view reason);

}  // namespace tevoro
