#pragma once
// The virtual controllers: the simulated controllers shown to programs as USB HID devices through
// umockdev's mocked sysfs, /dev and uevents.
//
// Each controller of the scenario (its "controllers", else the scenario itself) gets a sysfs tree
// of its own: a USB device on port N of the first bus (1-N: idVendor, idProduct, serial), its
// interface, the hid device (HID_ID, HID_NAME, HID_UNIQ, report_descriptor) and hidraw/hidrawI
// with /dev/hidrawI (245:I), I = N - 1, served by a HidrawNode from a simulated controller of its
// own (its own flash, faults, timings and timeline). A controller's timeline (an unplug fault, the
// restart's removal and return, Unplug/Plug by hand) becomes remove and add uevents for its
// devices only: a removed device leaves the class and device-number links and /dev (so it is
// neither enumerated nor opened) and its handles fail.
//
// This process must run under umockdev's preload; programs it starts inherit the testbed through
// UMOCKDEV_DIR.

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/Scenario.h"

namespace tevoro::vc {

class VirtualController final {
public:
    // reportSize: the data bytes of the descriptor's input and output reports (64 for the
    // controller; another size shows how programs cope with a device of other report lengths).
    VirtualController(sim::Scenario scenario, size_t reportSize);
    ~VirtualController();
    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;

    // Lays out the testbed. present: whether the controllers are plugged in at the start.
    bool Start(bool present, std::string& error);

    // How many controllers are shown (one node each: /dev/hidraw0, /dev/hidraw1, ...).
    size_t ControllerCount() const;

    // The cable, by hand, of every controller or of one: the events follow as they do for the
    // scenario's own.
    void Unplug();
    void Plug();
    void Unplug(size_t controller);
    void Plug(size_t controller);

    std::vector<uint8_t> Flash(size_t controller = 0) const;

    // Each removal and arrival as it is shown, for a person watching (null: none).
    void SetEventLog(std::FILE* log) { m_Log = log; }

private:
    struct Port;

    void Queue(size_t port, bool show);
    void EventLoop();
    void Hide(Port& port);
    void Show(Port& port);
    void Uevents(const Port& port, const char* action, bool childFirst);
    void Note(const std::string& text);

    const size_t m_ReportSize;
    std::vector<std::unique_ptr<Port>> m_Ports;
    UMockdevTestbed* m_Testbed = nullptr;
    std::filesystem::path m_Root;
    std::FILE* m_Log = nullptr;

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    // (port, true: show / false: hide), applied in order on m_Events
    std::deque<std::pair<size_t, bool>> m_Jobs;
    bool m_Stopping = false;
    std::thread m_Events;
};

}  // namespace tevoro::vc
