#pragma once
// What a stage looks at before each unit of its work (a chunk, an erase unit, a check block): the
// run's own stop flag, and a stop asked from outside the run (a signal the program caught).

#include <atomic>
#include <functional>

namespace tevoro {

class StopCheck {
public:
    StopCheck() = default;
    // A flag alone (null: never stopped).
    StopCheck(const std::atomic<bool>* flag) : m_Flag(flag) {}  // NOLINT: a flag is a check
    StopCheck(const std::atomic<bool>* flag, const std::function<bool()>* outside)
        : m_Flag(flag), m_Outside(outside) {}

    bool Asked() const {
        return (m_Flag != nullptr && m_Flag->load()) ||
               (m_Outside != nullptr && *m_Outside && (*m_Outside)());
    }

private:
    const std::atomic<bool>* m_Flag = nullptr;
    const std::function<bool()>* m_Outside = nullptr;
};

}  // namespace tevoro
