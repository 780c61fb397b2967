/*
 * Lays out one USB HID device tree per simulated controller in a umockdev testbed and makes its
 * hidraw node come and go with the simulator. Plug and Unplug only tell the simulator; its event
 * comes back through Port::OnDeviceEvent, which queues a job, and the m_Events thread then runs
 * Show or Hide to move the files and send the uevents. Start must come first, since it creates the
 * testbed, the nodes and that thread. m_Lock guards the job queue and the stop flag, while the
 * file work runs without it.
 */
#include "vcontroller/VirtualController.h"

#include <chrono>
#include <system_error>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "sim/SimController.h"
#include "vcontroller/HidrawNode.h"

namespace tevoro::vc {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kName = "Tevoro Virtual Controller";

std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

// Eight digits although the value has 16 bits, as HID_ID and MODALIAS write their IDs: 0x1209
// gives 00001209.
std::string Hex8Upper(uint16_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char pair[4];
    for (const uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// The hid device's name: bus, IDs and the kernel's running number (from 1).
std::string HidName(uint16_t vendorId, uint16_t productId, size_t number) {
    // The running number is hexadecimal as well: IDs 1209 and 3208 with number 10 give
    // 0003:1209:3208.000A.
    char text[40];
    std::snprintf(text, sizeof text, "0003:%04X:%04X.%04zX", vendorId, productId, number);
    return text;
}

double SecondsSinceStart() {
    // Set on the first call, so times count from the first note logged, which reads about 0.000 s.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One simulated controller per entry of "controllers", each a whole scenario of its own; a
// scenario without them is the one controller.
std::vector<sim::Scenario> SplitControllers(sim::Scenario scenario) {
    // With a list present, only its entries are used; the other settings of the outer scenario are
    // dropped.
    if (scenario.controllers.empty()) {
        return {std::move(scenario)};
    }
    std::vector<sim::Scenario> each = std::move(scenario.controllers);
    for (sim::Scenario& s : each) {
        // Emptied so that each simulator holds a single controller, which is what lets Port ask
        // for number 0 throughout.
        s.controllers.clear();
        s.extraDevices.clear();
    }
    return each;
}

}  // namespace

// One controller: its simulator, its node and its sysfs devices on port index + 1.
struct VirtualController::Port final : DeviceEventSink {
    // The names build on index and on each other, so the members must stay declared in this order.
    // Place 0 gives hidraw0, /dev/hidraw0 and 245:0, but hub port 1.
    Port(VirtualController& bus, size_t place, sim::Scenario scenario)
        : owner(bus),
          index(place),
          sim(std::move(scenario), SystemClock::Instance()),
          nodeName("hidraw" + std::to_string(index)),
          nodePath("/dev/" + nodeName),
          nodeNumber("245:" + std::to_string(index)) {}

    void OnDeviceEvent(DeviceChange change) override {
        if (change == DeviceChange::RemoveComplete) {
            // Handles fail from this moment, before the node leaves sysfs, as on a real removal.
            node->DeviceRemoved();
        } else if (change != DeviceChange::Arrival) {
            return;
        }
        // Only queued here, because this runs in the simulator's event delivery; the files and
        // uevents follow on m_Events. An arrival reaches the node from there too, in Show, once
        // its product ID and path are known.
        owner.Queue(index, change == DeviceChange::Arrival);
    }

    const sim::SimDeviceIdentity& Identity() const { return sim.ControllerScenario(0).identity; }

    VirtualController& owner;
    const size_t index;
    sim::SimController sim;
    const std::string nodeName;    // hidrawI
    const std::string nodePath;    // /dev/hidrawI
    const std::string nodeNumber;  // 245:I
    std::unique_ptr<HidrawNode> node;
    // Show picks the USB device as entry 0 and the HID device as entry 2, and Uevents relies on
    // the order.
    std::vector<std::string> devices;  // sysfs paths, parent first
    bool shown = false;                // on m_Events (and Start before it runs)
};

VirtualController::VirtualController(sim::Scenario scenario, size_t reportSize)
    : m_ReportSize(reportSize) {
    std::vector<sim::Scenario> each = SplitControllers(std::move(scenario));
    for (size_t i = 0; i < each.size(); ++i) {
        m_Ports.push_back(std::make_unique<Port>(*this, i, std::move(each[i])));
    }
}

VirtualController::~VirtualController() {
    // The order matters: first the sinks go, so that no new jobs come in, then the event thread,
    // which uses nodes and testbed, then the nodes while their simulators still exist, and the
    // testbed last.
    for (const auto& port : m_Ports) {
        port->sim.Events().Unregister();
    }
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    m_Wake.notify_all();
    // Not joinable when Start was not called or failed before it launched the thread.
    if (m_Events.joinable()) {
        m_Events.join();
    }
    for (const auto& port : m_Ports) {
        port->node.reset();
    }
    if (m_Testbed != nullptr) {
        g_object_unref(m_Testbed);
    }
}

size_t VirtualController::ControllerCount() const {
    return m_Ports.size();
}

// Builds every port before the event thread runs and registers the sinks last. On failure error is
// set and what was built so far stays until the destructor takes it down.
bool VirtualController::Start(bool present, std::string& error) {
    m_Testbed = umockdev_testbed_new();
    if (m_Testbed == nullptr) {
        error = "umockdev could not create a testbed";
        return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(m_Testbed);
    m_Root = root;
    g_free(root);
    auto rel = [](const std::string& sys) { return sys.substr(4); };  // without "/sys"

    for (const auto& p : m_Ports) {
        Port& port = *p;
        const sim::SimDeviceIdentity& id = port.Identity();
        const std::string number = std::to_string(port.index + 1);  // the hub port
        const std::string devnum = std::to_string(port.index + 2);  // the hub itself is 1
        char busPath[16];
        // Gives 001/002 for index 0. DEVNUM below takes the padded 002 from offset 4, while the
        // devnum attribute is the plain 2.
        std::snprintf(busPath, sizeof busPath, "001/%03zu", port.index + 2);
        const std::string phys = "usb-0000:00:14.0-" + number + "/input0";

        const std::string usb = std::string(kHub) + "/1-" + number;
        const std::string iface = usb + "/1-" + number + ":1.0";
        const std::string hid = iface + "/" + HidName(id.vendorId, id.productId, port.index + 1);
        const std::string hidraw = hid + "/hidraw/" + port.nodeName;
        port.devices = {usb, iface, hid, hidraw};
        const std::string hidId = "0003:" + Hex8Upper(id.vendorId) + ":" + Hex8Upper(id.productId);
        // umockdev's text format, one block per device with a blank line between: P is the sysfs
        // path, N the /dev node, E a uevent property, A a text attribute and H a binary attribute
        // in hex. The descriptor is built from the same report size that the node is given.
        const std::string tree =
            "P: " + rel(hidraw) + "\nN: " + port.nodeName +
            "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + port.nodePath +
            "\nE: MAJOR=245\nE: MINOR=" + std::to_string(port.index) +
            "\nA: dev=" + port.nodeNumber + "\n\n" +  //
            "P: " + rel(hid) + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + hidId +
            "\nE: HID_NAME=" + kName + "\nE: HID_PHYS=" + phys + "\nE: HID_UNIQ=" + id.serial +
            "\nE: MODALIAS=hid:b0003g0001v" + Hex8Upper(id.vendorId) + "p" +
            Hex8Upper(id.productId) +
            "\nH: report_descriptor=" + HexBytes(ReportDescriptor(m_ReportSize)) + "\n\n" +  //
            "P: " + rel(iface) +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0\nA: "
            "bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00\nA: "
            "bInterfaceProtocol=00\nA: bNumEndpoints=02\n\n" +  //
            "P: " +
            rel(usb) + "\nN: bus/usb/" + busPath +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
            std::string(busPath + 4) + "\nE: PRODUCT=" + Hex4(id.vendorId) + "/" +
            Hex4(id.productId) + "/100\nA: idVendor=" + Hex4(id.vendorId) +
            "\nA: idProduct=" + Hex4(id.productId) +
            "\nA: bcdDevice=0100\nA: manufacturer=Tevoro\nA: product=" + kName +
            "\nA: serial=" + id.serial + "\nA: busnum=1\nA: devnum=" + devnum +
            "\nA: speed=12\nA: bNumInterfaces= 1\n";
        GError* e = nullptr;
        if (!umockdev_testbed_add_from_string(m_Testbed, tree.c_str(), &e)) {
            error = "umockdev could not lay out controller " + std::to_string(port.index + 1) +
                    ": " + (e ? e->message : "unknown error");
            g_clear_error(&e);
            return false;
        }

        NodeIdentity identity{id.vendorId, id.productId, kName, phys, id.serial};
        port.node =
            std::make_unique<HidrawNode>(port.sim.Backend(), id.path, identity, m_ReportSize);
        if (!port.node->Attach(m_Testbed, port.nodePath, error)) {
            return false;
        }
        std::error_code ec;
        // Holds the port's entries while it is unplugged. It lies under the testbed's root, so
        // they can be moved by a plain rename.
        fs::create_directories(m_Root / "away" / port.nodeName, ec);
        // Set before the check below because Hide does nothing for a port that is not shown.
        port.shown = true;
        if (!present) {
            port.sim.Unplug();  // no sink yet: nothing to tell
            // Told directly, as OnDeviceEvent would do it once a sink is registered. Hide can
            // likewise run on this thread because m_Events has not started.
            port.node->DeviceRemoved();
            Hide(port);
        }
    }
    // From here on only this thread changes the shown flags and moves the entries, so those need
    // no lock.
    m_Events = std::thread([this] { EventLoop(); });
    for (const auto& port : m_Ports) {
        if (!port->sim.Events().Register(port.get())) {
            error = "the simulated controller takes no event sink";
            return false;
        }
    }
    return true;
}

// May return before the node has left /dev; a caller that needs that must wait for the remove
// uevent.
void VirtualController::Unplug() {
    for (const auto& port : m_Ports) {
        port->sim.Unplug();
    }
}

void VirtualController::Plug() {
    for (const auto& port : m_Ports) {
        port->sim.Plug();
    }
}

void VirtualController::Unplug(size_t controller) {
    // An index outside the ports throws std::out_of_range, here and in the other calls that take
    // one.
    m_Ports.at(controller)->sim.Unplug();
}

void VirtualController::Plug(size_t controller) {
    m_Ports.at(controller)->sim.Plug();
}

std::vector<uint8_t> VirtualController::Flash(size_t controller) const {
    return m_Ports.at(controller)->sim.Flash();
}

void VirtualController::Queue(size_t port, bool show) {
    {
        std::lock_guard lock(m_Lock);
        // Jobs are kept in order and not merged, so a quick unplug and plug still yields a remove
        // followed by an add.
        m_Jobs.emplace_back(port, show);
    }
    m_Wake.notify_all();
}

void VirtualController::EventLoop() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
        // Checked before the queue, so jobs still waiting at shutdown are dropped.
        if (m_Stopping) {
            return;
        }
        // A copy, not a reference, since the entry is popped at once.
        const auto [port, show] = m_Jobs.front();
        m_Jobs.pop_front();
        // Released for the file moves and uevents, so that an event delivered meanwhile can be
        // queued without waiting for them.
        lock.unlock();
        if (show) {
            Show(*m_Ports[port]);
        } else {
            Hide(*m_Ports[port]);
        }
        lock.lock();
    }
}

// The node leaves the hidraw class, the device-number links and /dev; the sysfs devices stay (so
// the remove events still carry their properties) and come back as they were.
void VirtualController::Hide(Port& port) {
    // A second removal in a row must stop here: it would move the dangling link made below over
    // the real node saved in away, and Show could not bring that back.
    if (!port.shown) {
        return;
    }
    std::error_code ec;
    const fs::path away = m_Root / "away" / port.nodeName;
    const fs::path node = m_Root / "dev" / port.nodeName;
    // The class entry goes first and comes back last in Show, so a device listed there has its
    // node in /dev. Errors are ignored for these moves.
    fs::rename(m_Root / "sys/class/hidraw" / port.nodeName, away / "class", ec);
    fs::rename(m_Root / "sys/dev/char" / port.nodeNumber, away / "dev-char", ec);
    fs::rename(node, away / "node", ec);
    // Not a missing entry: umockdev would then let the program reach the host's own node.
    fs::create_symlink(away / "no-such-device", node, ec);
    port.shown = false;
    // Sent after the moves, so a program that reacts to the event no longer finds the device.
    Uevents(port, "remove", true);
    Note("removed " + port.nodePath);
}

void VirtualController::Show(Port& port) {
    if (port.shown) {
        return;
    }
    // Back in boot mode, or as another product after a restart, at its path of return.
    const sim::Scenario& scenario = port.sim.ControllerScenario(0);
    const sim::SimDeviceIdentity& id = scenario.identity;
    uint16_t productId = id.productId;
    std::string path = id.path;
    // Takes the product ID and path the simulator reports now; the scenario's own values stand
    // when neither path is listed. If both are, the later one wins.
    for (const HidInterfaceInfo& info : port.sim.Backend().Enumerate()) {
        if (info.path == id.path ||
            (!scenario.reappearPath.empty() && info.path == scenario.reappearPath)) {
            productId = info.productId;
            path = info.path;
        }
    }
    // Only the values change; the sysfs directories keep the names given in Start, so the paths in
    // devices and the saved links still hold.
    umockdev_testbed_set_attribute(m_Testbed, port.devices[0].c_str(), "idProduct",
                                   Hex4(productId).c_str());
    umockdev_testbed_set_property(m_Testbed, port.devices[0].c_str(), "PRODUCT",
                                  (Hex4(id.vendorId) + "/" + Hex4(productId) + "/100").c_str());
    umockdev_testbed_set_property(
        m_Testbed, port.devices[2].c_str(), "HID_ID",
        ("0003:" + Hex8Upper(id.vendorId) + ":" + Hex8Upper(productId)).c_str());
    // Before the node returns to /dev, so that a program opening it right away gets a working
    // handle.
    port.node->DeviceArrived(productId, path);

    std::error_code ec;
    const fs::path away = m_Root / "away" / port.nodeName;
    const fs::path node = m_Root / "dev" / port.nodeName;
    fs::remove(node, ec);
    fs::rename(away / "node", node, ec);
    fs::rename(away / "dev-char", m_Root / "sys/dev/char" / port.nodeNumber, ec);
    fs::rename(away / "class", m_Root / "sys/class/hidraw" / port.nodeName, ec);
    port.shown = true;
    Uevents(port, "add", false);
    Note("added " + port.nodePath + " as " + Hex4(id.vendorId) + ":" + Hex4(productId));
}

// One event per device, as the kernel sends them: parents first on add, children first on
// remove.
void VirtualController::Uevents(const Port& port, const char* action, bool childFirst) {
    if (childFirst) {
        // For a removal this runs hidraw, HID device, interface, USB device.
        for (auto it = port.devices.rbegin(); it != port.devices.rend(); ++it) {
            umockdev_testbed_uevent(m_Testbed, it->c_str(), action);
        }
    } else {
        for (const std::string& device : port.devices) {
            umockdev_testbed_uevent(m_Testbed, device.c_str(), action);
        }
    }
}

void VirtualController::Note(const std::string& text) {
    if (m_Log != nullptr) {
        std::fprintf(m_Log, "virtual controller: %.3f s: %s\n", SecondsSinceStart(), text.c_str());
        // Flushed per line, so the log is current while the program is still running.
        std::fflush(m_Log);
    }
}

}  // namespace tevoro::vc
