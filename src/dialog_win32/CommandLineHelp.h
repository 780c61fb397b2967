#pragma once
// The Windows dialogs' answer to /? (also -?, -h, --help) and --version (-v). A program without a
// console has no terminal to answer on: it shows a box with its name, version and usage, and ends
// with 0 once the box is closed. Every other argument is left to the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/UiLanguage.h"

#include <windows.h>

namespace tevoro {

// The arguments after the program's name, as the process's command line holds them.
std::vector<std::wstring> ProgramArguments();

// The box's text when args ask for help or the version: "NAME VERSION", a blank line, usage.
std::optional<std::wstring> CommandLineHelp(const std::vector<std::wstring>& args,
                                            std::wstring_view name, std::wstring_view usage);

// The box, captioned with the program's title (text 6); returns once it is closed.
void ShowCommandLineHelp(HINSTANCE instance, const UiLanguage& language, const std::wstring& text);

}  // namespace tevoro
