#pragma once
// The console of Windows, where a standard stream is one. A console shows text through its wide
// API whatever its code page; the C runtime would hand it UTF-8 byte by byte in that code page.
// Elsewhere, and for pipes and files, streams are plain bytes and these do nothing.

#include <cstdio>
#include <string_view>

namespace tevoro::cli {

// Whether stream is a console (GetConsoleMode succeeds on its handle); never off Windows.
bool IsConsole(std::FILE* stream);

// Writes UTF-8 text through WriteConsoleW. False when stream is no console: write it as bytes.
bool WriteToConsole(std::FILE* stream, std::string_view utf8);

// Sets standard output up: binary mode (no CR before each LF in a pipe or file). The console's
// mode and code page are never changed, so there is nothing to put back on the way out.
void PrepareConsole();

// Whether escape sequences ("\x1b[K", cursor up) redraw stdout in place: a terminal, not a Windows
// console. On a console the progress line is padded with spaces instead, and the per-controller
// board of --all prints plain lines.
bool EscapesClearLines();

}  // namespace tevoro::cli
