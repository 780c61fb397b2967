#pragma once
// The UI language of the platform the program runs on: GetUserDefaultUILanguage on Windows, the
// locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) elsewhere.

#ifdef _WIN32
#include "texts/Win32UiLanguage.h"
#else
#include "texts/LocaleUiLanguage.h"
#endif

namespace tevoro {

#ifdef _WIN32
using SystemUiLanguage = Win32UiLanguage;
#else
using SystemUiLanguage = LocaleUiLanguage;
#endif

}  // namespace tevoro
