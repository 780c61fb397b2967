#pragma once
// Flags shared by the device link (discovery, status query, change handling) and the update.

#include <atomic>

namespace tevoro {

// 1 once discovery has found the controller since the program started; never cleared.
extern std::atomic<int> g_bTargetFound;
// 1 while an update run is in progress.
extern std::atomic<int> g_bUpdating;

}  // namespace tevoro
