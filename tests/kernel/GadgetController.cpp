#include "kernel/GadgetController.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Clock.h"
#include "vcontroller/ReportDescriptor.h"

namespace tevoro::kernel {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReportLength = 64;  // the controller's input and output reports
// The host's read time-out once a connection is open.
constexpr auto kHostReadTimeout = 200ms;
// How long an answer may wait for the host to poll the endpoint. The host polls every
// millisecond while its hidraw node is open; a program that is not reading leaves it waiting.
constexpr int kDeliveryMs = 2000;

double Seconds() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

}  // namespace

void GadgetLog::Line(const std::string& text) {
    std::lock_guard lock(m_Lock);
    if (m_To != nullptr) {
        std::fprintf(m_To, "%8.3f %s\n", Seconds(), text.c_str());
        std::fflush(m_To);
    }
}

std::vector<sim::Scenario> SplitScenario(sim::Scenario scenario, size_t copies) {
    std::vector<sim::Scenario> each;
    if (scenario.controllers.empty()) {
        scenario.extraDevices.clear();
        for (size_t i = 0; i < std::max<size_t>(copies, 1); ++i) {
            each.push_back(scenario);
        }
        return each;
    }
    each = std::move(scenario.controllers);
    for (sim::Scenario& s : each) {
        s.controllers.clear();
        s.extraDevices.clear();
    }
    return each;
}

void ReportRecord::Begin() {
    std::lock_guard lock(m_Lock);
    m_Events.reserve(8192);
    m_Origin = Clock::now();
}

void ReportRecord::Report(size_t place, const uint8_t* report, size_t length) {
    const auto at = Clock::now();
    std::lock_guard lock(m_Lock);
    m_Events.push_back({at, place, true, std::vector<uint8_t>(report, report + length)});
}

void ReportRecord::Answer(size_t place) {
    const auto at = Clock::now();
    std::lock_guard lock(m_Lock);
    m_Events.push_back({at, place, false, {}});
}

void ReportRecord::End(std::chrono::microseconds cpu) {
    const auto at = Clock::now();
    std::lock_guard lock(m_Lock);
    m_End = at;
    m_Cpu = cpu;
}

bool ReportRecord::WriteTo(const std::string& file, std::string& error) const {
    std::lock_guard lock(m_Lock);
    std::FILE* out = std::fopen(file.c_str(), "we");
    if (out == nullptr) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    auto us = [&](Clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(t - m_Origin).count());
    };
    for (const Event& e : m_Events) {
        std::fprintf(out, "%s %lld %zu", e.report ? "report" : "answer", us(e.at), e.place);
        if (e.report) {
            std::fputc(' ', out);
            for (uint8_t b : e.bytes) {
                std::fprintf(out, "%02x", b);
            }
        }
        std::fputc('\n', out);
    }
    std::fprintf(out, "end %lld %lld\n", us(m_End), static_cast<long long>(m_Cpu.count()));
    if (std::fclose(out) != 0) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

GadgetController::GadgetController(size_t place, sim::Scenario scenario, std::string udc,
                                   GadgetLog& log, ReportRecord* record)
    : m_Place(place),
      m_Sim(std::move(scenario), SystemClock::Instance()),
      m_Gadget("tevoro" + std::to_string(place), std::move(udc)),
      m_Log(log),
      m_Record(record),
      m_ProductId(m_Sim.ControllerScenario(0).identity.productId) {}

GadgetController::~GadgetController() {
    m_Sim.Events().Unregister();
    m_Stopping = true;
    if (m_StopPipe[1] >= 0) {
        const char stop = 1;
        (void)!::write(m_StopPipe[1], &stop, 1);
    }
    m_Wake.notify_all();
    // The presence thread first: it is the one that starts the other two.
    for (std::thread* t : {&m_Presence, &m_Reader}) {
        if (t->joinable()) {
            t->join();
        }
    }
    Say("output reports: " + std::to_string(m_ReportsOut.load()) + ", shorter than " +
        std::to_string(kReportLength) + " bytes: " + std::to_string(m_ShortReports.load()) +
        "; answers: " + std::to_string(m_AnswersIn.load()));
    for (int fd : {m_ReadFd, m_WriteFd, m_StopPipe[0], m_StopPipe[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // m_Gadget unbinds and removes itself.
}

void GadgetController::Say(const std::string& text) {
    m_Log.Line("controller " + std::to_string(m_Place) + ": " + text);
}

bool GadgetController::Start(bool plugged, std::string& error) {
    const sim::SimDeviceIdentity& id = m_Sim.ControllerScenario(0).identity;
    GadgetIdentity identity;
    identity.vendorId = id.vendorId;
    identity.productId = id.productId;
    identity.serial = id.serial;
    if (!m_Gadget.Create(identity, vc::ReportDescriptor(kReportLength), kReportLength, error)) {
        return false;
    }
    if (::pipe2(m_StopPipe, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (!m_Sim.Events().Register(this)) {
        error = "the simulated controller's events cannot be registered";
        return false;
    }
    if (!plugged) {
        m_Sim.Unplug();
    }
    Say("gadget " + Hex4(id.vendorId) + ":" + Hex4(id.productId) +
        (id.serial.empty() ? "" : " serial " + id.serial) + " on " + m_Gadget.Udc() + ", " +
        m_Gadget.DeviceNode());
    Reconcile();
    if (plugged && m_ReadFd < 0) {
        error = m_OpenError;
        return false;
    }
    m_Presence = std::thread([this] { PresenceLoop(); });
    return true;
}

bool GadgetController::WaitForHost(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (const std::optional<std::string> node = m_Gadget.HostNode()) {
            if (::access(node->c_str(), F_OK) == 0) {
                Say("the host enumerated it: " + *node);
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // Enumeration on the dummy controller takes about half a second; nothing to wait on.
        std::this_thread::sleep_for(20ms);
    }
}

void GadgetController::OnDeviceEvent(DeviceChange change) {
    if (change == DeviceChange::NodesChanged) {
        return;
    }
    {
        std::lock_guard lock(m_Lock);
        m_Changed = true;
    }
    m_Wake.notify_all();
}

std::shared_ptr<HidHandle> GadgetController::Current() {
    std::lock_guard lock(m_HandleLock);
    return m_Handle;
}

void GadgetController::PresenceLoop() {
    while (!m_Stopping) {
        {
            std::unique_lock lock(m_Lock);
            m_Wake.wait(lock, [&] { return m_Changed || m_Stopping; });
            m_Changed = false;
        }
        if (!m_Stopping) {
            Reconcile();
        }
    }
}

// Brings the gadget in line with the simulated controller: unbound while it is away or its
// handle's device is gone (a restart that has already come back counts as gone: the host must
// see the old device leave), bound while it is there.
void GadgetController::Reconcile() {
    const std::vector<HidInterfaceInfo> listed = m_Sim.Backend().Enumerate();
    const std::shared_ptr<HidHandle> handle = Current();
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    const bool alive = handle != nullptr && handle->GetAttributes(vendorId, productId);
    std::string error;
    if (m_Gadget.Bound() && (listed.empty() || !alive)) {
        std::lock_guard exchange(m_ExchangeLock);
        {
            std::lock_guard lock(m_HandleLock);
            m_Handle.reset();
        }
        if (m_Gadget.Unbind(error)) {
            Say("gone: unbound from " + m_Gadget.Udc());
        } else {
            Say("cannot unbind: " + error);
        }
    }
    if (listed.empty() || m_Gadget.Bound()) {
        return;
    }
    std::shared_ptr<HidHandle> opened = m_Sim.Backend().Open(listed[0].path, HidOpenMode::Write);
    if (opened == nullptr) {
        return;  // gone again already: its events follow
    }
    if (listed[0].productId != m_ProductId) {
        if (!m_Gadget.SetProductId(listed[0].productId, error)) {
            Say("cannot change the product ID: " + error);
        }
        m_ProductId = listed[0].productId;
    }
    {
        std::lock_guard lock(m_HandleLock);
        m_Handle = std::move(opened);
    }
    if (m_Gadget.Bind(error)) {
        Say("bound to " + m_Gadget.Udc() + " as " + Hex4(listed[0].vendorId) + ":" +
            Hex4(m_ProductId));
        OpenDeviceSide();
    } else {
        Say("cannot bind: " + error);
    }
    m_Wake.notify_all();
}

// /dev/hidgN exists from the first bind on; the descriptors opened then serve every later bind.
void GadgetController::OpenDeviceSide() {
    if (m_ReadFd >= 0) {
        return;
    }
    const std::string& node = m_Gadget.DeviceNode();
    const int readFd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writeFd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd < 0 || writeFd < 0) {
        m_OpenError = "cannot open " + node + ": " + std::strerror(errno);
        Say(m_OpenError);
        for (int fd : {readFd, writeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    m_ReadFd = readFd;
    m_WriteFd = writeFd;
    m_Reader = std::thread([this] { ReaderLoop(); });
}

void GadgetController::ReaderLoop() {
    while (!m_Stopping) {
        pollfd fds[2] = {{m_ReadFd, POLLIN, 0}, {m_StopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Say(std::string("poll on the gadget failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        uint8_t report[kReportLength + 1] = {};  // report ID 0, then the report
        const ssize_t n = ::read(m_ReadFd, report + 1, kReportLength);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // Unbound under a read: the next bind brings reports again.
                std::this_thread::sleep_for(10ms);
            }
            continue;
        }
        ++m_ReportsOut;
        if (m_Record != nullptr) {
            m_Record->Report(m_Place, report + 1, static_cast<size_t>(n));
        }
        if (static_cast<size_t>(n) < kReportLength) {
            ++m_ShortReports;
            Say("an output report of " + std::to_string(n) + " bytes, not " +
                std::to_string(kReportLength));
        }
        const std::shared_ptr<HidHandle> handle = Current();
        if (handle == nullptr) {
            continue;  // the controller is away: nobody takes it
        }
        if (!Exchange(*handle, report, static_cast<size_t>(n))) {
            Say("stops reading " + m_Gadget.DeviceNode() + " (a stall fault)");
            m_Stalled = true;
            pollfd stop{m_StopPipe[0], POLLIN, 0};
            while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
            }
            return;
        }
    }
}

// Hands one output report (report ID 0 in front, as the host's program wrote it) to the
// simulated controller and sends what it answers, as the host reads it: a read of up to the
// host's time-out, then whatever else is due already (a foreign answer's own one, an answer
// that came late for an earlier command). The simulated controller sees its reads exactly
// after its reports, as in-process. False once a stall fault has fired.
bool GadgetController::Exchange(HidHandle& handle, const uint8_t* report, size_t length) {
    std::lock_guard exchange(m_ExchangeLock);
    if (handle.Write(report, length + 1) < 0 && m_Sim.WritesStalled()) {
        return false;
    }
    for (auto timeout = kHostReadTimeout;; timeout = std::chrono::milliseconds(0)) {
        uint8_t answer[kReportLength] = {};
        const int got = handle.Read(answer, sizeof answer, timeout);
        if (got < 0 && timeout == kHostReadTimeout) {
            char text[96];
            std::snprintf(text, sizeof text, "gone before the answer to command 0x%02x was read",
                          report[2]);
            Say(text);
        }
        if (got <= 0) {
            return true;
        }
        Deliver(answer, sizeof answer);
    }
}

// Writes one input report and waits until the host has taken it: f_hid has one request in
// flight, and reports POLLOUT once the host has polled it.
bool GadgetController::Deliver(const uint8_t* report, size_t length) {
    auto writable = [&](int ms) {
        pollfd fds[2] = {{m_WriteFd, POLLOUT, 0}, {m_StopPipe[0], POLLIN, 0}};
        while (::poll(fds, 2, ms) < 0 && errno == EINTR) {
        }
        return fds[1].revents == 0 && (fds[0].revents & POLLOUT) != 0;
    };
    if (!writable(kDeliveryMs)) {
        Say("an answer dropped: the host took none for " + std::to_string(kDeliveryMs) + " ms");
        return false;
    }
    if (::write(m_WriteFd, report, length) != static_cast<ssize_t>(length)) {
        // ESHUTDOWN: unbound (the controller went away with its answer).
        Say(std::string("an answer not sent: ") + std::strerror(errno));
        return false;
    }
    ++m_AnswersIn;
    if (m_Record != nullptr) {
        m_Record->Answer(m_Place);
    }
    if (!writable(kDeliveryMs)) {
        Say("an answer not taken by the host within " + std::to_string(kDeliveryMs) + " ms");
        return false;
    }
    return true;
}

}  // namespace tevoro::kernel
