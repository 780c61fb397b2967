/*
 * Passes the UI language question straight to Windows and stores nothing.
 */
#include "texts/Win32UiLanguage.h"

#include <windows.h>

namespace tevoro {

uint16_t Win32UiLanguage::GetUserDefaultUILanguage() const {
    // Without the leading :: this would call itself.
    return ::GetUserDefaultUILanguage();
}

}  // namespace tevoro
