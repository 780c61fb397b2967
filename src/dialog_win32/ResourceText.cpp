#include "dialog_win32/ResourceText.h"

#include "texts/Texts.h"

namespace tevoro {

std::u16string LoadStringResource(HINSTANCE module, uint32_t id) {
    // With a length of 0, LoadStringW hands out the resource's own read-only text, which need not
    // end in a null character, and its length.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) {
        return {};
    }
    return std::u16string(text, text + length);
}

std::u16string LoadResourceText(HINSTANCE module, uint32_t n, const UiLanguage& language) {
    if (n >= TEXT_COUNT) {
        return {};
    }
    const uint32_t base = language.IsSimplifiedChinese() ? STRING_ID_CHINESE : STRING_ID_ENGLISH;
    return LoadStringResource(module, base + n);
}

}  // namespace tevoro
