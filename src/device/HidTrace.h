#pragma once
// A report trace: wraps any HID backend and records every report exchanged to a text file.

#include <filesystem>
#include <memory>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "base/SafeFile.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "device/TraceKeeper.h"

namespace tevoro {

class TracingHidBackend : public HidBackend {
public:
    // A write to the trace file has failed (a full disk): the trace ends with the last whole record
    // written before it, and nothing more is written to it. The first failure says so once on the
    // diagnostic output.
    virtual bool TraceIncomplete() const = 0;
    // A source that passes inner's arrivals and removals on and records each in this trace, for a
    // program that follows them (the dialogs): a replay delivers them again. It may outlive this
    // backend.
    virtual std::unique_ptr<DeviceEventSource> TraceEvents(DeviceEventSource& inner) = 0;
};

// Returns a backend that forwards to inner and appends each listing, open, claim, write, read,
// time-out and failure to the trace file (docs/trace.md). Null (and error set: "cannot create the
// trace file F: it ...") when the file cannot be created, or is one of runFiles (the run's other
// files); it joins them as "the trace".
std::unique_ptr<TracingHidBackend> MakeTracingBackend(HidBackend& inner,
                                                      const std::filesystem::path& file,
                                                      Clock& clock, std::string* error = nullptr,
                                                      RunFiles* runFiles = nullptr);
// The same on a file already opened and emptied for the trace at path (RunOutputs), and/or into
// keeper, which keeps the last runs' traces: a file that is not open is no trace file, a null
// keeper none.
std::unique_ptr<TracingHidBackend> MakeTracingBackend(
    HidBackend& inner, SafeFile file, const std::filesystem::path& path, Clock& clock,
    std::shared_ptr<TraceKeeper> keeper = nullptr);

}  // namespace tevoro
