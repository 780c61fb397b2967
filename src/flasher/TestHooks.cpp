/*
 * Raises the chosen signal at most once, as a stage begins or a byte count is reached, before
 * handing the call on, so m_Next already runs with the signal handled.
 */
#include "flasher/TestHooks.h"

#include <csignal>

namespace tevoro::cli {

void SignalAt::Raise() {
    if (!m_Raised) {
        m_Raised = true;
        std::raise(m_Signal);
    }
}

void SignalAt::OnStage(UpdateStage stage) {
    if (m_AtStage && stage == *m_AtStage) {
        Raise();
    }
    m_Next.OnStage(stage);
}

void SignalAt::SetUpdateProgress(const TransferProgress& progress) {
    if (m_AtBytes && progress.total != 0 && progress.done >= *m_AtBytes) {
        Raise();
    }
    m_Next.SetUpdateProgress(progress);
}

}  // namespace tevoro::cli
