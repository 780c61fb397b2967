#pragma once
// The dialogs' report trace: everything a dialog asks of the platform's HID backend (and every
// device event it hears) is recorded, and kept in the state folder with the last runs' traces
// (TraceKeeper) once the session's first update starts; a session without an update keeps nothing.
// One kept trace per session, from the dialog's start to its end.

#include <functional>
#include <memory>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "device/HidTrace.h"
#include "device/TraceKeeper.h"

namespace tevoro {

class DialogTrace {
public:
    DialogTrace(HidBackend& platform, Clock& clock);

    // The backend the dialog uses: the platform's, recorded.
    HidBackend& Backend() { return *m_Tracer; }
    // A source that passes inner's events on and records them (it must not outlive this).
    std::unique_ptr<DeviceEventSource> TraceEvents(DeviceEventSource& inner) {
        return m_Tracer->TraceEvents(inner);
    }
    // For the dialog's core: called as an update starts.
    std::function<void()> UpdateStarting() {
        return [keeper = m_Keeper] { keeper->Begin(); };
    }

private:
    std::shared_ptr<TraceKeeper> m_Keeper;
    std::unique_ptr<TracingHidBackend> m_Tracer;
};

}  // namespace tevoro
