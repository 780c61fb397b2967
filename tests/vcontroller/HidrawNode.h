#pragma once
// The mocked /dev/hidraw node of the virtual controller, served from the simulated controller.
//
// Each program handle on the node (an open of /dev/hidrawN under umockdev's preload) is a client
// with a simulated handle of its own and its own queue of input reports, as a hidraw file is:
//   - write: one output report (report ID first) to the controller; a removed device fails it
//     with ENODEV, a report the controller does not take with EIO.
//   - read: one input report per call, cut to the caller's buffer; when the queue is empty, the
//     call waits for one; once the device is gone the queue is still read out, then EIO.
//   - ioctl: hidraw's HIDIOCGRAWINFO, HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWNAME/PHYS/UNIQ
//     (ENODEV once the device is gone), and HIDRAW_WAIT for the gap library's poll().
// Reports come from the controller only while a client waits for one (a poll or a read): the
// controller is read with that client's time-out, so a scenario's answers, late ones included,
// come as they do under --simulate. A report read is copied to every live client's queue (at
// most 64 each, as hidraw keeps; further ones are dropped).
//
// Threads: umockdev calls the handlers on its own thread; a pump thread of ours reads the
// controller; DeviceRemoved/DeviceArrived come from the simulator's event delivery. One lock
// guards the clients; the simulator is never called with it held. Every answer to a client is
// sent on umockdev's thread (answers settled elsewhere are handed to it through its main
// context): umockdev's own structures are not to be touched from two threads.

#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/HidBackend.h"
#include "vcontroller/ReportDescriptor.h"

namespace tevoro::vc {

struct NodeIdentity {
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x3208;
    std::string name;  // HID_NAME
    std::string phys;  // HID_PHYS
    std::string uniq;  // HID_UNIQ (the serial number)
};

class HidrawNode {
public:
    // controllerPath: the simulated controller's path on sim. reportSize: the data bytes of the
    // descriptor's reports; input reports longer than that are cut to it.
    HidrawNode(HidBackend& sim, std::string controllerPath, NodeIdentity identity,
               size_t reportSize);
    ~HidrawNode();
    HidrawNode(const HidrawNode&) = delete;
    HidrawNode& operator=(const HidrawNode&) = delete;

    // Serves devnode ("/dev/hidraw0", ...) of testbed from now on.
    bool Attach(UMockdevTestbed* testbed, const std::string& devnode, std::string& error);
    // Clients opened before this fail from now on, as handles on a removed hidraw device do.
    void DeviceRemoved();
    // The device is back (as productId, at controllerPath on sim: a restart may move it);
    // clients opened from now on work.
    void DeviceArrived(uint16_t productId, std::string controllerPath);

    // Input reports handed to clients, and output reports taken, since the start.
    uint64_t ReportsIn() const;
    uint64_t ReportsOut() const;

private:
    struct Client;
    struct Completion;
    struct Outbox;
    using ClientPtr = std::shared_ptr<Client>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

    void Connected(UMockdevIoctlClient* client);
    void Vanished(UMockdevIoctlClient* client);
    void Ioctl(UMockdevIoctlClient* client);
    void Read(UMockdevIoctlClient* client);
    void Write(UMockdevIoctlClient* client);
    void Wait(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void AnswerInfo(UMockdevIoctlClient* client, UMockdevIoctlData* arg, unsigned long request);

    ClientPtr Find(UMockdevIoctlClient* client);
    bool AliveLocked(const Client& c) const;
    // Queues the answer to c's waiting poll or read on m_Done when it can be given now (or its
    // time is up); TakeDoneLocked hands them over to be sent without the lock.
    void SettleLocked(Client& c, TimePoint now);
    std::vector<Completion> TakeDoneLocked();
    // Sends answers on umockdev's thread: at once when called there, else through its context.
    void Send(std::vector<Completion> done);
    void NoteContext();  // in a handler: remembers the context umockdev dispatches it from
    void PumpLoop();

    HidBackend& m_Sim;
    const size_t m_ReportSize;
    const std::vector<uint8_t> m_Descriptor;
    UMockdevIoctlBase* m_Handler = nullptr;
    std::atomic<GMainContext*> m_Context{nullptr};  // umockdev's worker thread's
    std::shared_ptr<Outbox> m_Outbox;

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;  // a client waits, or we stop
    NodeIdentity m_Identity;
    std::string m_ControllerPath;
    bool m_Present = true;
    uint64_t m_Generation = 1;  // one more after each removal
    std::map<UMockdevIoctlClient*, ClientPtr> m_Clients;
    std::vector<Completion> m_Done;  // answers settled under the lock, sent once it is released
    uint64_t m_ReportsIn = 0;
    uint64_t m_ReportsOut = 0;
    bool m_Stopping = false;
    std::thread m_Pump;
};

}  // namespace tevoro::vc
