#pragma once
// The debugger output stream: diagnostic lines for whoever runs the program from a terminal.

#include <string_view>

namespace tevoro {

// Writes text as is (callers put the line end) to standard error; on Windows to the debugger
// output (OutputDebugStringW) as well.
void DebugOutput(std::string_view text);
void DebugOutput(std::u16string_view text);

// A line only whoever follows the program in a debugger is after ("m_DevicePath:…" when the
// controller is found). It goes where DebugOutput goes, unless a program that says the same in its
// own words (tevoro-flash) turned such lines off: then only to the debugger output on Windows.
void DebugDetail(std::string_view text);
void ShowDebugDetails(bool show);

// Tests capture the lines instead; null restores standard error.
using DebugOutputHook = void (*)(std::string_view utf8);
void SetDebugOutputHook(DebugOutputHook hook);

}  // namespace tevoro
