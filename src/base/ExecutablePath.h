#pragma once
// Where the running program lives.

#include <filesystem>

namespace tevoro {

// The full path of the running executable; empty when the system cannot tell.
std::filesystem::path ExecutablePath();

}  // namespace tevoro
