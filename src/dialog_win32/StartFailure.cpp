/*
 * Reports a failed start twice, on the diagnostic output and in an ownerless error box.
 */
#include "dialog_win32/StartFailure.h"

#include <string>

#include "base/Diagnostics.h"
#include "dialog_win32/ResourceText.h"
#include "texts/Texts.h"

namespace tevoro {

void ShowStartFailure(HINSTANCE instance, const UiLanguage& language, std::string_view reason) {
    DebugOutput(std::string(reason) + "\n");
    std::wstring text;
    // The first call only measures. Sizes are passed explicitly because a string_view need not end
    // in a null; an empty reason gives 0 and leaves the box's text empty.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, reason.data(), static_cast<int>(reason.size()), nullptr, 0);
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_UTF8, 0, reason.data(), static_cast<int>(reason.size()), text.data(),
                            length);
    }
    const std::u16string title = LoadResourceText(instance, TEXT_TITLE, language);
    const std::wstring caption(title.begin(), title.end());
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace tevoro
