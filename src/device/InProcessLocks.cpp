/*
 * Grants claims on string keys through one mutex-guarded set of the keys now held. Taking a key
 * inserts it and hands back a claim object, whose destructor erases it again. Table and claims
 * share the set through a shared pointer, so a claim can still release its key after the table is
 * gone.
 */
#include "device/InProcessLocks.h"

#include <mutex>
#include <set>

namespace tevoro {

struct InProcessLocks::State {
    std::mutex lock;
    std::set<std::string> held;
};

namespace {

class Claim final : public HidLock {
public:
    Claim(std::shared_ptr<InProcessLocks::State> state, std::string key)
        : m_State(std::move(state)), m_Key(std::move(key)) {}
    ~Claim() override;

private:
    std::shared_ptr<InProcessLocks::State> m_State;
    std::string m_Key;
};

}  // namespace

InProcessLocks::InProcessLocks(std::string holder)
    : m_State(std::make_shared<State>()), m_Holder(std::move(holder)) {}

InProcessLocks::~InProcessLocks() = default;

HidLockResult InProcessLocks::Take(const std::string& key) {
    HidLockResult result;
    const std::lock_guard guard(m_State->lock);
    // A key already in the set is refused at once, even to the same caller: claims are not
    // counted.
    if (!m_State->held.insert(key).second) {
        result.heldBy = HidLockHolder{std::nullopt, m_Holder};
        return result;
    }
    result.lock = std::make_unique<Claim>(m_State, key);
    return result;
}

bool InProcessLocks::IsHeld(const std::string& key) const {
    const std::lock_guard guard(m_State->lock);
    return m_State->held.count(key) != 0;
}

Claim::~Claim() {
    const std::lock_guard guard(m_State->lock);
    m_State->held.erase(m_Key);
}

}  // namespace tevoro
