/*
 * Hands one shared keeper to the recording backend; m_Keeper must stay declared before m_Tracer,
 * whose construction reads it.
 */
#include "dialog/DialogTrace.h"

#include "base/SafeFile.h"
#include "update/LogPlacement.h"

namespace tevoro {

DialogTrace::DialogTrace(HidBackend& platform, Clock& clock)
    : m_Keeper(
          std::make_shared<TraceKeeper>([](std::string& why) { return MakeStateFolder(why); })),
      m_Tracer(MakeTracingBackend(platform, SafeFile(), {}, clock, m_Keeper)) {}

}  // namespace tevoro
