#pragma once
// Windows only: UTF-8 text on a console window. The flasher writes UTF-8; a console shows it only
// through the wide console API (the C runtime would pass it on byte by byte in its own code page).

namespace tevoro::cli {

// Sends std::cout and std::cerr, where they are a console, through WriteConsoleW; pipes and files
// keep receiving the UTF-8 bytes unchanged (stdout in binary mode: no CR before LF).
void UseUtf8Console();

}  // namespace tevoro::cli
