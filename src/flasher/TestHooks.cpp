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
}

void SignalAt::OnBytes(uint32_t done, uint32_t /*total*/) {
    if (m_AtBytes && done >= *m_AtBytes) {
        Raise();
    }
}

void ObserverFanOut::OnStage(UpdateStage stage) {
    for (UpdateObserver* o : m_Observers) {
        o->OnStage(stage);
    }
}

void ObserverFanOut::OnBytes(uint32_t done, uint32_t total) {
    for (UpdateObserver* o : m_Observers) {
        o->OnBytes(done, total);
    }
}

}  // namespace tevoro::cli
