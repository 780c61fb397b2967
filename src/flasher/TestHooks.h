#pragma once
// Test hooks of the update command, composed only when their hidden options are given: the
// production progress knows nothing of them.

#include <cstdint>
#include <optional>

#include "update/Updater.h"

namespace tevoro::cli {

// Raises a signal (SIGINT unless told otherwise) once the write has reached a byte count, or as a
// stage begins, as a person pressing Ctrl+C or a service manager sending SIGTERM at that moment
// would; then hands every call on to the run's own feedback.
class SignalAt final : public UpdateFeedback {
public:
    SignalAt(uint32_t atBytes, int signal, UpdateFeedback& next)
        : m_AtBytes(atBytes), m_Signal(signal), m_Next(next) {}
    SignalAt(UpdateStage atStage, int signal, UpdateFeedback& next)
        : m_AtStage(atStage), m_Signal(signal), m_Next(next) {}

    void OnStage(UpdateStage stage) override;
    void SetUpdateProgress(const TransferProgress& progress) override;
    void OnStopsNoLongerHonoured() override { m_Next.OnStopsNoLongerHonoured(); }
    void EnableUpdateButton(bool enable) override { m_Next.EnableUpdateButton(enable); }
    void ShowSuccessText(bool show) override { m_Next.ShowSuccessText(show); }
    void ShowUpdateMessage(std::u16string_view text) override { m_Next.ShowUpdateMessage(text); }

private:
    void Raise();

    std::optional<uint32_t> m_AtBytes;
    std::optional<UpdateStage> m_AtStage;
    int m_Signal;
    UpdateFeedback& m_Next;
    bool m_Raised = false;
};

}  // namespace tevoro::cli
