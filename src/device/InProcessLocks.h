#pragma once
// Claims that exclude each other within one process only: for a controller that lives in the
// process (the simulator) and for test doubles. A real backend's claim reaches across processes
// (device/hidapi, device/win32).

#include <memory>
#include <string>

#include "device/HidBackend.h"

namespace tevoro {

class InProcessLocks {
public:
    // holder describes, for a refused claim, who holds it ("another connection of this program").
    explicit InProcessLocks(std::string holder);
    ~InProcessLocks();
    InProcessLocks(const InProcessLocks&) = delete;
    InProcessLocks& operator=(const InProcessLocks&) = delete;

    // The claim on key, or heldBy set when a claim of this table holds it already. A claim may
    // outlive the table.
    HidLockResult Take(const std::string& key);
    bool IsHeld(const std::string& key) const;

    struct State;  // shared with the claims

private:
    std::shared_ptr<State> m_State;
    std::string m_Holder;
};

}  // namespace tevoro
