#include "device/HidTrace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/Diagnostics.h"
#include "base/SafeFile.h"
#include "device/TraceFormat.h"
#include "device/TraceKeeper.h"

namespace tevoro {

namespace {

using trace::Millis;
using trace::ReportRecord;

std::chrono::microseconds Micros(Clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

// Where the records go: the trace file that was asked for, the keeper of the last runs' traces,
// or both; shared by the backend and every handle it opened, so it outlives both.
class TraceWriter {
public:
    TraceWriter(SafeFile out, std::filesystem::path path, Clock& clock,
                std::shared_ptr<TraceKeeper> keeper)
        : m_Out(std::move(out)),
          m_Path(std::move(path)),
          m_Clock(clock),
          m_Keeper(std::move(keeper)) {
        const std::string header = trace::HeaderLine() + "\n";
        Put(header);
        if (m_Keeper) {
            m_Keeper->AddLine(header);
        }
    }

    bool Failed() const { return m_Failed.load(); }

    uint32_t NextHandleId() {
        std::lock_guard lock(m_Lock);
        return ++m_LastId;
    }

    // A record that is not a report's.
    void Line(const std::string& text) {
        std::lock_guard lock(m_Lock);
        // One write per line: a process killed mid-update still leaves a readable trace.
        const std::string line =
            (m_Origin ? Millis(Micros(m_Clock.Now() - *m_Origin)) : std::string("-")) + ' ' + text +
            '\n';
        Put(line);
        if (m_Keeper) {
            m_Keeper->AddLine(line);
        }
    }

    // A report's record (its first report starts the time base), stamped at.
    void Report(ReportRecord::Kind kind, uint32_t handle, std::span<const uint8_t> bytes,
                Clock::TimePoint at, std::chrono::milliseconds wait = {},
                std::optional<Clock::Duration> failedAfter = {}) {
        std::lock_guard lock(m_Lock);
        if (!m_Origin) {
            m_Origin = at;
        }
        ReportRecord record;
        record.kind = kind;
        record.handle = handle;
        record.time = Micros(at - *m_Origin);
        record.wait = wait;
        record.failed = failedAfter.has_value();
        record.heldFor = failedAfter ? Micros(*failedAfter) : std::chrono::microseconds{};
        record.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), UINT16_MAX));
        if (m_Out.IsOpen() || bytes.size() > ReportRecord::MAX_BYTES) {
            // The line is made here: the file wants it now, or the record cannot hold the report.
            std::string line;
            trace::AppendRecordLine(line, record, bytes);
            Put(line);
            if (m_Keeper) {
                m_Keeper->AddLine(std::move(line));
            }
            return;
        }
        // The keeper alone: the record goes as it is, and its line is made on the keeper's thread.
        if (m_Keeper) {
            std::copy(bytes.begin(), bytes.end(), record.bytes.begin());
            m_Keeper->AddRecord(record);
        }
    }

private:
    // A trace that cannot be written is not worth stopping an update for; it is said once, and the
    // trace ends with its last whole record: a record written after a gap would suggest that what
    // went missing never happened.
    void Put(const std::string& line) {
        if (!m_Out.IsOpen() || m_Failed.load()) {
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
    std::shared_ptr<TraceKeeper> m_Keeper;
    std::optional<Clock::TimePoint> m_Origin;
    uint32_t m_LastId = 0;
};

class TracingHandle final : public HidHandle {
public:
    TracingHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<TraceWriter> trace, uint32_t id,
                  Clock& clock)
        : m_Inner(std::move(inner)),
          m_Trace(std::move(trace)),
          m_Id(id),
          m_Tag("#" + std::to_string(id)),
          m_Clock(clock) {}

    ~TracingHandle() override {
        m_Inner.reset();
        m_Trace->Line(m_Tag + " close");
    }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        const bool ok = m_Inner->GetAttributes(vendorId, productId);
        char text[64];
        if (ok) {
            std::snprintf(text, sizeof text, " attributes %04x:%04x", vendorId, productId);
        } else {
            std::snprintf(text, sizeof text, " attributes failed");
        }
        m_Trace->Line(m_Tag + text);
        return ok;
    }

    int Write(const uint8_t* report, size_t length) override {
        const Clock::TimePoint sent = m_Clock.Now();
        const int result = m_Inner->Write(report, length);
        // A write that failed says how long it was held (a controller that stopped taking reports
        // holds it for the write's bound): a replay holds it as long.
        m_Trace->Report(ReportRecord::Kind::Out, m_Id, {report, length}, sent, {},
                        result < 0 ? std::optional(m_Clock.Now() - sent) : std::nullopt);
        return result;
    }

    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        const int result = m_Inner->Read(data, capacity, timeout);
        const Clock::TimePoint now = m_Clock.Now();
        if (result > 0) {
            m_Trace->Report(ReportRecord::Kind::In, m_Id, {data, static_cast<size_t>(result)}, now);
        } else if (result == 0) {
            m_Trace->Report(ReportRecord::Kind::InTimeout, m_Id, {}, now, timeout);
        } else {
            m_Trace->Report(ReportRecord::Kind::InFailed, m_Id, {}, now);
        }
        return result;
    }

    HidReportLengths ReportLengths() const override { return m_Inner->ReportLengths(); }

private:
    std::unique_ptr<HidHandle> m_Inner;
    std::shared_ptr<TraceWriter> m_Trace;
    uint32_t m_Id;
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
        m_Trace->Line(std::string("- event ") + trace::ChangeName(change));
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
        m_Trace->Line(text);
        return listed;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        HidError why;
        std::unique_ptr<HidHandle> handle = m_Inner.Open(path, mode, &why);
        if (!handle) {
            m_Trace->Line(std::string("- open ") + trace::ModeName(mode) + " " +
                          trace::Token(path) + " failed " + trace::ErrorKindName(why.kind) + ": " +
                          trace::Printable(why.text));
            if (error != nullptr) {
                *error = why;
            }
            return nullptr;
        }
        const uint32_t id = m_Trace->NextHandleId();
        const HidReportLengths lengths = handle->ReportLengths();
        m_Trace->Line("#" + std::to_string(id) + " open " + trace::ModeName(mode) + " " +
                      trace::Token(path) + " reports " + std::to_string(lengths.input) + "/" +
                      std::to_string(lengths.output));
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
            m_Trace->Line(head + " taken");
        } else if (result.heldBy) {
            const HidLockHolder& holder = *result.heldBy;
            m_Trace->Line(head + " refused " +
                          (holder.pid ? std::to_string(*holder.pid) : std::string("-")) + " " +
                          trace::Token(holder.name) + ": held by " +
                          trace::Printable(holder.Describe()));
        } else {
            m_Trace->Line(head + " failed " + trace::ErrorKindName(result.error.kind) + ": " +
                          trace::Printable(result.error.text));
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
                                                      Clock& clock,
                                                      std::shared_ptr<TraceKeeper> keeper) {
    return std::make_unique<TracingBackend>(
        inner, std::make_shared<TraceWriter>(std::move(file), path, clock, std::move(keeper)),
        clock);
}

}  // namespace tevoro
