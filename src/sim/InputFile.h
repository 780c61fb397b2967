#pragma once
// Files that come from outside (scenarios, traces): looked at before they are opened.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tevoro::sim {

// Empty when file is a regular file of at most maxBytes; else the reason, naming the file: "F:
// is a directory, not a scenario file", "F: 2000000 bytes, more than a scenario may have
// (1048576)". A directory, pipe, device or socket is refused without being opened (opening a FIFO
// blocks, and a device never ends). what: "scenario", "trace".
std::string RefusedInputFile(const std::filesystem::path& file, const std::string& what,
                             uintmax_t maxBytes);

}  // namespace tevoro::sim
