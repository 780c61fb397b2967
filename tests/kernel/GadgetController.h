#pragma once
// One simulated controller served through a USB gadget: the same SimController, scenario, faults
// and timings as --simulate, speaking through /dev/hidgN instead of the in-process channel.
//
//   - reports: a reader thread takes each 64-byte output report from /dev/hidgN and hands it to
//     the simulated controller with report ID 0 in front, as the host wrote it; then it reads the
//     simulated controller as the host would and writes each answer to /dev/hidgN as an input
//     report, and waits until the host has taken it (the next one must not overtake it, and a
//     restart must not cut it off);
//   - presence: the simulator's device events (an unplug fault, the restart's removal and return,
//     Unplug/Plug by hand) become the gadget unbound from its UDC and bound again, so the host
//     sees the USB device leave and a new one come (another product ID if the scenario says so);
//   - a stall fault: the reader stops taking reports from /dev/hidgN, as a controller that stops
//     reading; the host's output reports then wait in the gadget's queue and on the bus.
// Thread-safe; every change of state is written to the log with a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "kernel/UsbGadget.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"

namespace tevoro::kernel {

// Writes timed lines; shared by every controller.
class GadgetLog {
public:
    explicit GadgetLog(std::FILE* to) : m_To(to) {}
    void Line(const std::string& text);

private:
    std::mutex m_Lock;
    std::FILE* m_To;
};

// Every output report the controllers take and every answer they send, each with its time, for
// the bench: the device side's view of an exchange, the same whatever program runs on the host.
// Kept in memory while the program runs (no file work per report) and written once it has ended.
class ReportRecord {
public:
    // The time origin: the program's start.
    void Begin();
    void Report(size_t place, const uint8_t* report, size_t length);
    void Answer(size_t place);
    // The program has ended, having used cpu of processor time (user and system).
    void End(std::chrono::microseconds cpu);
    // One line per event, times in microseconds from Begin:
    //   report US CONTROLLER HEX      an output report taken (its 64 bytes)
    //   answer US CONTROLLER          an input report written to the device side
    //   end US CPU-US                 the program's end and the processor time it used
    bool WriteTo(const std::string& file, std::string& error) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Event {
        Clock::time_point at;
        size_t place;
        bool report;
        std::vector<uint8_t> bytes;
    };
    mutable std::mutex m_Lock;
    Clock::time_point m_Origin;
    Clock::time_point m_End;
    std::chrono::microseconds m_Cpu{0};
    std::vector<Event> m_Events;
};

class GadgetController final : private DeviceEventSink {
public:
    // record: where each report and answer is noted, or null.
    GadgetController(size_t place, sim::Scenario scenario, std::string udc, GadgetLog& log,
                     ReportRecord* record = nullptr);
    ~GadgetController() override;  // stops the threads, unbinds and removes the gadget
    GadgetController(const GadgetController&) = delete;
    GadgetController& operator=(const GadgetController&) = delete;

    // Lays out the gadget, opens /dev/hidgN and starts the threads; plugged: bind it now.
    bool Start(bool plugged, std::string& error);
    // Waits until the host has enumerated the bound gadget (its hidraw node exists); false when
    // it did not within the time.
    bool WaitForHost(std::chrono::milliseconds within);

    // The cable by hand: the simulator's unplug and plug, whose events move the gadget.
    void Unplug() { m_Sim.Unplug(); }
    void Plug() { m_Sim.Plug(); }

    std::vector<uint8_t> Flash() const { return m_Sim.Flash(); }
    const UsbGadget& Gadget() const { return m_Gadget; }

private:
    void OnDeviceEvent(DeviceChange change) override;
    void ReaderLoop();
    void PresenceLoop();
    void Reconcile();
    void OpenDeviceSide();
    bool Exchange(HidHandle& handle, const uint8_t* report, size_t length);
    bool Deliver(const uint8_t* report, size_t length);
    std::shared_ptr<HidHandle> Current();
    void Say(const std::string& text);

    const size_t m_Place;
    sim::SimController m_Sim;
    UsbGadget m_Gadget;
    GadgetLog& m_Log;
    ReportRecord* const m_Record;
    uint16_t m_ProductId;

    // The device side, opened at the first bind (the presence thread's; read-only after).
    std::string m_OpenError;
    int m_ReadFd = -1;
    int m_WriteFd = -1;
    int m_StopPipe[2] = {-1, -1};  // readable once stopping: ends every poll

    // The simulated controller's handle on the generation the gadget is bound for; null while
    // it is away. m_HandleLock guards the pointer only.
    std::mutex m_HandleLock;
    std::shared_ptr<HidHandle> m_Handle;
    // Held by the reader from a report until the host has taken its answers, and by the presence
    // thread while it unbinds: an answer on its way is never cut off by a removal behind it.
    std::mutex m_ExchangeLock;

    std::mutex m_Lock;  // the two flags below
    std::condition_variable m_Wake;
    bool m_Changed = false;  // a device event came: the presence thread looks again
    std::atomic<bool> m_Stopping{false};
    std::atomic<bool> m_Stalled{false};
    std::atomic<uint64_t> m_ReportsOut{0};
    std::atomic<uint64_t> m_ShortReports{0};
    std::atomic<uint64_t> m_AnswersIn{0};

    std::thread m_Reader;
    std::thread m_Presence;
};

// Several controllers from one scenario: its "controllers", or copies of it (count), each on
// its own UDC.
std::vector<sim::Scenario> SplitScenario(sim::Scenario scenario, size_t copies);

}  // namespace tevoro::kernel
