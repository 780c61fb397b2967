/*
 * Reads the process's arguments, builds a help text when one of them asks for it, and shows such a
 * text in a message box.
 */
#include "dialog_win32/CommandLineHelp.h"

#include <shellapi.h>

#include "dialog_win32/ResourceText.h"
#include "texts/Texts.h"

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif

namespace tevoro {

std::vector<std::wstring> ProgramArguments() {
    int argc = 0;
    // The array and its strings are one block, freed by a single LocalFree. On failure it is null:
    // the loop is skipped, LocalFree accepts null, and the list is empty.
    LPWSTR* const argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    LocalFree(argv);
    return args;
}

std::optional<std::wstring> CommandLineHelp(const std::vector<std::wstring>& args,
                                            std::wstring_view name, std::wstring_view usage) {
    for (const std::wstring& arg : args) {
        for (const wchar_t* asks : {L"/?", L"-?", L"-h", L"--help", L"-v", L"--version"}) {
            // The match is exact and case-sensitive, at any position; help and version requests
            // get the same text.
            if (arg == asks) {
                constexpr std::string_view version = TEVORO_VERSION;
                return std::wstring(name) + L" " + std::wstring(version.begin(), version.end()) +
                       L"\r\n\r\n" + std::wstring(usage);
            }
        }
    }
    return std::nullopt;
}

void ShowCommandLineHelp(HINSTANCE instance, const UiLanguage& language, const std::wstring& text) {
    const std::u16string title = LoadResourceText(instance, TEXT_TITLE, language);
    // Copies UTF-16 units one by one, which fits because wchar_t has 16 bits on Windows.
    const std::wstring caption(title.begin(), title.end());
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace tevoro
