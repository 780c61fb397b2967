/*
 * Defines the two shared flags, both 0 at program start.
 */
#include "base/Flags.h"

namespace tevoro {

std::atomic<int> g_bTargetFound{0};
std::atomic<int> g_bUpdating{0};

}  // namespace tevoro
