// The Windows build's sleep inhibitor: the thread's execution state. While the update's worker
// holds it the system does not go to sleep on its own; shutting down is held off by the dialog
// (WM_QUERYENDSESSION) and by the flasher's window that is never shown, which a thread's state
// does not reach.
#include "update/PlatformSleepInhibitor.h"

#include <windows.h>

namespace tevoro {
namespace {

class ExecutionStateHold final : public SleepHold {
public:
    ExecutionStateHold() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
    ~ExecutionStateHold() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

class ExecutionStateInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<SleepHold> Hold() override { return std::make_unique<ExecutionStateHold>(); }
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakePlatformSleepInhibitor() {
    return std::make_unique<ExecutionStateInhibitor>();
}

}  // namespace tevoro
