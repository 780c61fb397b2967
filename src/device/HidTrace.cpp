#include "device/HidTrace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/Diagnostics.h"
#include "base/SafeFile.h"

namespace tevoro {

namespace {

const char* ModeName(HidOpenMode mode) {
    switch (mode) {
        case HidOpenMode::Probe:
            return "probe";
        case HidOpenMode::Write:
            return "write";
        case HidOpenMode::Read:
            return "read";
    }
    return "?";
}

// Paths come from the system and may hold anything; keep each record on one line.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Hex(const uint8_t* data, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        out += i == 0 ? "" : " ";
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

// The trace file; shared by the backend and every handle it opened, so it outlives both.
class TraceWriter {
public:
    TraceWriter(SafeFile out, std::filesystem::path path, Clock& clock)
        : m_Out(std::move(out)), m_Path(std::move(path)), m_Clock(clock) {
        Put("# tevoro HID trace 1: time-ms handle event [details]\n");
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
        char stamp[32];
        if (m_Origin) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - *m_Origin).count();
            const long long abs = us < 0 ? -us : us;
            std::snprintf(stamp, sizeof stamp, "%s%lld.%03lld", us < 0 ? "-" : "", abs / 1000,
                          abs % 1000);
        } else {
            std::snprintf(stamp, sizeof stamp, "-");
        }
        // One write per line: a process killed mid-update still leaves a readable trace.
        Put(std::string(stamp) + ' ' + text + '\n');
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
        m_Trace->Line(m_Tag + " out " + Hex(report, length) + (result < 0 ? " failed" : ""), true,
                      sent);
        return result;
    }

    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        const int result = m_Inner->Read(data, capacity, timeout);
        if (result > 0) {
            m_Trace->Line(m_Tag + " in " + Hex(data, static_cast<size_t>(result)), true);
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

class TracingBackend final : public TracingHidBackend {
public:
    TracingBackend(HidBackend& inner, std::shared_ptr<TraceWriter> trace, Clock& clock)
        : m_Inner(inner), m_Trace(std::move(trace)), m_Clock(clock) {}

    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        HidError why;
        std::unique_ptr<HidHandle> handle = m_Inner.Open(path, mode, &why);
        if (!handle) {
            m_Trace->Line(std::string("- open ") + ModeName(mode) + " " + Printable(path) +
                              " failed: " + Printable(why.text),
                          false);
            if (error != nullptr) {
                *error = why;
            }
            return nullptr;
        }
        const uint32_t id = m_Trace->NextHandleId();
        m_Trace->Line("#" + std::to_string(id) + " open " + ModeName(mode) + " " + Printable(path),
                      false);
        return std::make_unique<TracingHandle>(std::move(handle), m_Trace, id, m_Clock);
    }

    // A claim taken is no report and leaves no line; one refused does, since nothing follows it.
    bool TraceIncomplete() const override { return m_Trace->Failed(); }

    HidLockResult Lock(const std::string& path) override {
        HidLockResult result = m_Inner.Lock(path);
        if (result.heldBy) {
            m_Trace->Line("- lock " + Printable(path) + " refused: held by " +
                              Printable(result.heldBy->Describe()),
                          false);
        } else if (!result.lock) {
            m_Trace->Line("- lock " + Printable(path) + " failed: " + Printable(result.error.text),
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
