#pragma once
// The virtual controller: the simulated controller shown to programs as a USB HID device through
// umockdev's mocked sysfs, /dev and uevents.
//
// The sysfs tree is a USB device (idVendor, idProduct, serial), its interface, the hid device
// (HID_ID, HID_NAME, HID_UNIQ, report_descriptor) and hidraw/hidraw0 with /dev/hidraw0 (245:0),
// served by a HidrawNode. The scenario's timeline (an unplug fault, the restart's removal and
// return, Unplug/Plug by hand) becomes remove and add uevents: a removed device leaves the class
// and device-number links and /dev (so it is neither enumerated nor opened) and its handles fail.
//
// This process must run under umockdev's preload; programs it starts inherit the testbed through
// UMOCKDEV_DIR.

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "vcontroller/HidrawNode.h"

namespace tevoro::vc {

class VirtualController final : public DeviceEventSink {
public:
    // reportSize: the data bytes of the descriptor's input and output reports (64 for the
    // controller; another size shows how programs cope with a device of other report lengths).
    VirtualController(sim::Scenario scenario, size_t reportSize);
    ~VirtualController() override;
    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;

    // Lays out the testbed. present: whether the controller is plugged in at the start.
    bool Start(bool present, std::string& error);

    // The cable, by hand: the events follow as they do for the scenario's own.
    void Unplug();
    void Plug();

    std::vector<uint8_t> Flash() const;
    const sim::Scenario& GetScenario() const;
    uint64_t Removals() const;
    uint64_t Arrivals() const;

    // Each removal and arrival as it is shown, for a person watching (null: none).
    void SetEventLog(std::FILE* log) { m_Log = log; }

private:
    void OnDeviceEvent(DeviceChange change) override;
    void EventLoop();
    void Hide();
    void Show();
    void Uevents(const char* action, bool childFirst);
    void Note(const std::string& text);

    sim::SimController m_Sim;
    const size_t m_ReportSize;
    UMockdevTestbed* m_Testbed = nullptr;
    std::filesystem::path m_Root;
    std::unique_ptr<HidrawNode> m_Node;
    std::vector<std::string> m_Devices;  // sysfs paths, parent first
    std::FILE* m_Log = nullptr;

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<bool> m_Jobs;  // true: show, false: hide; applied in order on m_Events
    bool m_Shown = false;
    uint64_t m_Removals = 0;
    uint64_t m_Arrivals = 0;
    bool m_Stopping = false;
    std::thread m_Events;
};

}  // namespace tevoro::vc
