#pragma once
// The few things the flasher needs from the process around it: is stdout a terminal, Ctrl+C, and
// turning the updater's UTF-16 texts into UTF-8 for the terminal.

#include <string>
#include <string_view>

namespace tevoro::cli {

bool StdoutIsTerminal();

// From now on the first Ctrl+C only sets a flag (read with InterruptRequested); a second one ends
// the process as usual.
void CatchInterrupt();
bool InterruptRequested();

}  // namespace tevoro::cli
