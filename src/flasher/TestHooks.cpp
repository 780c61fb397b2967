#include "flasher/TestHooks.h"

#include <csignal>

namespace tevoro::cli {

void SignalAtBytes::OnBytes(uint32_t done, uint32_t /*total*/) {
    if (!m_Raised && done >= m_AtBytes) {
        m_Raised = true;
        std::raise(m_Signal);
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
