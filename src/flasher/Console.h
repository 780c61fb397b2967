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

// Sets standard output up: binary mode (no CR before each LF in a pipe or file) and, on a
// console, virtual-terminal processing for the progress line. The console's code page is never
// changed. RestoreConsole() puts the console's mode back; call it on every way out of the program.
void PrepareConsole();
void RestoreConsole();

// Whether "\r" and "\x1b[K" redraw stdout's line in place: a terminal, or a Windows console that
// took virtual-terminal processing. Where not, the progress line is padded with spaces instead.
bool EscapesClearLines();

}  // namespace tevoro::cli
