#include "device/HidTrace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/Diagnostics.h"
#include "base/SafeFile.h"
#include "device/TraceFormat.h"

namespace tevoro {

namespace {

// Milliseconds with microseconds: "201.500", "-0.250".
std::string Millis(std::chrono::microseconds d) {
    const long long us = d.count();
    const long long abs = us < 0 ? -us : us;
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%03lld", us < 0 ? "-" : "", abs / 1000, abs % 1000);
    return text;
}

// The trace file; shared by the backend and every handle it opened, so it outlives both.
class TraceWriter {
public:
    TraceWriter(SafeFile out, std::filesystem::path path, Clock& clock)
        : m_Out(std::move(out)), m_Path(std::move(path)), m_Clock(clock) {
        Put(trace::HeaderLine() + "\n");
    }

    bool Failed() const { return m_Failed.load(); }

    uint32_t NextHandleId() {
        std::lock_guard lock(m_Lock);
        return ++m_LastId;
    }

    // isReport: the line records a report exchange, which starts the time base.
    void Line(const std::string& text, bool isReport, std::optional<Clock::TimePoint> at = {}) {
        const Clock::TimePoint now = at ? *at : m_Clock.Now();
        std::lock_guard lock(m_Lock);
        if (isReport && !m_Origin) {
            m_Origin = now;
        }
        const std::string stamp =
            m_Origin
                ? Millis(std::chrono::duration_cast<std::chrono::microseconds>(now - *m_Origin))
                : std::string("-");
        // One write per line: a process killed mid-update still leaves a readable trace.
        Put(stamp + ' ' + text + '\n');
    }

private:
    // A trace that cannot be written is not worth stopping an update for; it is said once, and the
    // trace ends with its last whole record: a record written after a gap would suggest that what
    // went missing never happened.
    void Put(const std::string& line) {
        if (m_Failed.load()) {
            return;
        }
        std::string why;
        if (m_Out.Write(line.data(), line.size(), &why)) {
            m_Size += line.size();
            return;
        }
        m_Failed.store(true);
        m_Out.TruncateTo(m_Size);
        const std::u8string name = m_Path.u8string();
        DebugOutput("Report trace " + std::string(name.begin(), name.end()) + " " + why +
                    "; the trace is incomplete: nothing more is written to it\n");
    }

    std::mutex m_Lock;
    SafeFile m_Out;
    const std::filesystem::path m_Path;
    uint64_t m_Size = 0;  // bytes of whole records in the file
    std::atomic<bool> m_Failed{false};
    Clock& m_Clock;
    std::optional<Clock::TimePoint> m_Origin;
    uint32_t m_LastId = 0;
};

class TracingHandle final : public HidHandle {
public:
    TracingHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<TraceWriter> trace, uint32_t id,
                  Clock& clock)
        : m_Inner(std::move(inner)),
          m_Trace(std::move(trace)),
          m_Tag("#" + std::to_string(id)),
          m_Clock(clock) {}

    ~TracingHandle() override {
        m_Inner.reset();
        m_Trace->Line(m_Tag + " close", false);
    }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        const bool ok = m_Inner->GetAttributes(vendorId, productId);
        char text[64];
        if (ok) {
            std::snprintf(text, sizeof text, " attributes %04x:%04x", vendorId, productId);
        } else {
            std::snprintf(text, sizeof text, " attributes failed");
        }
        m_Trace->Line(m_Tag + text, false);
        return ok;
    }

    int Write(const uint8_t* report, size_t length) override {
        const Clock::TimePoint sent = m_Clock.Now();
        const int result = m_Inner->Write(report, length);
        std::string failed;
        if (result < 0) {
            // How long the write was held before it failed (a controller that stopped taking
            // reports holds it for the write's bound): a replay holds it as long.
            failed = " failed after " +
                     Millis(std::chrono::duration_cast<std::chrono::microseconds>(m_Clock.Now() -
                                                                                  sent)) +
                     "ms";
        }
        m_Trace->Line(m_Tag + " out " + trace::HexBytes({report, length}) + failed, true, sent);
        return result;
    }

    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        const int result = m_Inner->Read(data, capacity, timeout);
        if (result > 0) {
            m_Trace->Line(m_Tag + " in " + trace::HexBytes({data, static_cast<size_t>(result)}),
                          true);
        } else if (result == 0) {
            m_Trace->Line(m_Tag + " in timeout " + std::to_string(timeout.count()) + "ms", true);
        } else {
            m_Trace->Line(m_Tag + " in failed", true);
        }
        return result;
    }

    HidReportLengths ReportLengths() const override { return m_Inner->ReportLengths(); }

private:
    std::unique_ptr<HidHandle> m_Inner;
    std::shared_ptr<TraceWriter> m_Trace;
    std::string m_Tag;
    Clock& m_Clock;
};

// Passes every event of the inner source on to the sink, each recorded first.
class TracingEvents final : public DeviceEventSource, private DeviceEventSink {
public:
    TracingEvents(DeviceEventSource& inner, std::shared_ptr<TraceWriter> trace)
        : m_Inner(inner), m_Trace(std::move(trace)) {}
    ~TracingEvents() override { Unregister(); }

    bool Register(DeviceEventSink* sink) override {
        m_Sink.store(sink);
        m_Registered = m_Inner.Register(this);
        return m_Registered;
    }
    void Unregister() override {
        if (m_Registered) {
            m_Inner.Unregister();
            m_Registered = false;
        }
    }

private:
    void OnDeviceEvent(DeviceChange change) override {
        m_Trace->Line(std::string("- event ") + trace::ChangeName(change), false);
        if (DeviceEventSink* sink = m_Sink.load()) {
            sink->OnDeviceEvent(change);
        }
    }

    DeviceEventSource& m_Inner;
    std::shared_ptr<TraceWriter> m_Trace;
    std::atomic<DeviceEventSink*> m_Sink{nullptr};
    bool m_Registered = false;
};

class TracingBackend final : public TracingHidBackend {
public:
    TracingBackend(HidBackend& inner, std::shared_ptr<TraceWriter> trace, Clock& clock)
        : m_Inner(inner), m_Trace(std::move(trace)), m_Clock(clock) {}

    // Each listing is one record: a replay shows the program the devices it saw, when it saw them.
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> listed = m_Inner.Enumerate();
        std::string text = "- enumerate";
        for (const HidInterfaceInfo& info : listed) {
            char ids[16];
            std::snprintf(ids, sizeof ids, " %04x:%04x ", info.vendorId, info.productId);
            text += ids + trace::Token(info.path) + " " + trace::Token(info.serialNumber);
        }
        m_Trace->Line(text, false);
        return listed;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        HidError why;
        std::unique_ptr<HidHandle> handle = m_Inner.Open(path, mode, &why);
        if (!handle) {
            m_Trace->Line(std::string("- open ") + trace::ModeName(mode) + " " +
                              trace::Token(path) + " failed " + trace::ErrorKindName(why.kind) +
                              ": " + trace::Printable(why.text),
                          false);
            if (error != nullptr) {
                *error = why;
            }
            return nullptr;
        }
        const uint32_t id = m_Trace->NextHandleId();
        const HidReportLengths lengths = handle->ReportLengths();
        m_Trace->Line("#" + std::to_string(id) + " open " + trace::ModeName(mode) + " " +
                          trace::Token(path) + " reports " + std::to_string(lengths.input) + "/" +
                          std::to_string(lengths.output),
                      false);
        return std::make_unique<TracingHandle>(std::move(handle), m_Trace, id, m_Clock);
    }

    bool TraceIncomplete() const override { return m_Trace->Failed(); }

    std::unique_ptr<DeviceEventSource> TraceEvents(DeviceEventSource& inner) override {
        return std::make_unique<TracingEvents>(inner, m_Trace);
    }

    // Every claim leaves a line, taken or not: a replay answers each claim as it was answered.
    HidLockResult Lock(const std::string& path) override {
        HidLockResult result = m_Inner.Lock(path);
        const std::string head = "- lock " + trace::Token(path);
        if (result.lock) {
            m_Trace->Line(head + " taken", false);
        } else if (result.heldBy) {
            const HidLockHolder& holder = *result.heldBy;
            m_Trace->Line(head + " refused " +
                              (holder.pid ? std::to_string(*holder.pid) : std::string("-")) + " " +
                              trace::Token(holder.name) + ": held by " +
                              trace::Printable(holder.Describe()),
                          false);
        } else {
            m_Trace->Line(head + " failed " + trace::ErrorKindName(result.error.kind) + ": " +
                              trace::Printable(result.error.text),
                          false);
        }
        return result;
    }

private:
    HidBackend& m_Inner;
    std::shared_ptr<TraceWriter> m_Trace;
    Clock& m_Clock;
};

}  // namespace

std::unique_ptr<TracingHidBackend> MakeTracingBackend(HidBackend& inner,
                                                      const std::filesystem::path& file,
                                                      Clock& clock, std::string* error,
                                                      RunFiles* runFiles) {
    // Not followed through a symbolic link, not a device, not a file another run is tracing to,
    // not a file this run reads or writes already.
    SafeFile out;
    std::string why;
    SafeFileOptions options;
    options.runFiles = runFiles;
    options.role = "the trace";
    if (!out.Create(file, options, &why)) {
        if (error != nullptr) {
            const std::u8string name = file.u8string();
            *error = "cannot create the trace file " + std::string(name.begin(), name.end()) +
                     ": it " + why;
        }
        return nullptr;
    }
    return MakeTracingBackend(inner, std::move(out), file, clock);
}

std::unique_ptr<TracingHidBackend> MakeTracingBackend(HidBackend& inner, SafeFile file,
                                                      const std::filesystem::path& path,
                                                      Clock& clock) {
    return std::make_unique<TracingBackend>(
        inner, std::make_shared<TraceWriter>(std::move(file), path, clock), clock);
}

}  // namespace tevoro
