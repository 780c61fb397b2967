#pragma once
// Test hooks of the update command, composed only when their hidden options are given: the
// production progress knows nothing of them.

#include <cstdint>
#include <optional>
#include <vector>

#include "update/Updater.h"

namespace tevoro::cli {

// Raises a signal (SIGINT unless told otherwise) once the write has reached a byte count, or as a
// stage begins, as a person pressing Ctrl+C or a service manager sending SIGTERM at that moment
// would.
class SignalAt final : public UpdateObserver {
public:
    SignalAt(uint32_t atBytes, int signal) : m_AtBytes(atBytes), m_Signal(signal) {}
    SignalAt(UpdateStage atStage, int signal) : m_AtStage(atStage), m_Signal(signal) {}
    void OnStage(UpdateStage stage) override;
    void OnBytes(uint32_t done, uint32_t total) override;

private:
    void Raise();

    std::optional<uint32_t> m_AtBytes;
    std::optional<UpdateStage> m_AtStage;
    int m_Signal;
    bool m_Raised = false;
};

// Hands every call to each observer in turn.
class ObserverFanOut final : public UpdateObserver {
public:
    explicit ObserverFanOut(std::vector<UpdateObserver*> observers)
        : m_Observers(std::move(observers)) {}
    void OnStage(UpdateStage stage) override;
    void OnBytes(uint32_t done, uint32_t total) override;

private:
    std::vector<UpdateObserver*> m_Observers;
};

}  // namespace tevoro::cli
