#pragma once
// The form of a path that the system's file calls are given.

#include <filesystem>

namespace tevoro {

// On Windows a path is made absolute and given the "\\?\" prefix ("\\?\UNC\" for a network path),
// so a file deeper than the old limit of 260 characters can still be opened; a device path
// ("\\.\..."), a path that has the prefix already, and one that cannot be made absolute are left
// as they are. Elsewhere the path is returned unchanged.
std::filesystem::path SystemPath(const std::filesystem::path& path);

}  // namespace tevoro
