#pragma once
// The seam through which an update keeps the machine from sleeping or shutting down: an update cut
// short leaves the controller erased, in boot mode. Each platform has one implementation
// (update/logind on Linux, update/win32 on Windows), made by MakePlatformSleepInhibitor
// (PlatformSleepInhibitor.h); NullSleepInhibitor asks nothing of anyone.

#include <memory>

namespace tevoro {

// What the update tells the system, where the system takes words (logind's inhibitor lock).
inline constexpr const char* INHIBIT_WHAT = "sleep:shutdown";
inline constexpr const char* INHIBIT_WHO = "Tevoro Update";
inline constexpr const char* INHIBIT_WHY = "firmware update in progress";
inline constexpr const char* INHIBIT_MODE = "block";

// Sleep and shutdown are held off while this lives.
class SleepHold {
public:
    virtual ~SleepHold() = default;
};

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Holds off sleep and shutdown until the hold is destroyed, which must happen on the thread
    // that made it (Windows ties the state to the thread). Null when the system cannot be asked
    // (no logind, no system bus): the update goes on all the same, and nothing is shown.
    virtual std::unique_ptr<SleepHold> Hold() = 0;
};

class NullSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepHold> Hold() override { return nullptr; }
};

}  // namespace tevoro
