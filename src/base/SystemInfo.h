#pragma once
// What system the program runs on, for a support report.

#include <string>

namespace tevoro {

// Lines of text: the system's name and version and its kernel (Linux: os-release's PRETTY_NAME
// and uname; Windows: the version, build and architecture the system reports).
std::string SystemDescription();

}  // namespace tevoro
