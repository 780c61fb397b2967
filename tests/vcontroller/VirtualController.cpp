#include "vcontroller/VirtualController.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "device/HidBackend.h"

namespace tevoro::vc {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsbDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char* kNode = "/dev/hidraw0";
constexpr const char* kNodeNumber = "245:0";
constexpr const char* kName = "Tevoro Virtual Controller";

std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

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

std::string HidName(uint16_t vendorId, uint16_t productId) {
    char text[32];
    std::snprintf(text, sizeof text, "0003:%04X:%04X.0001", vendorId, productId);
    return text;
}

double SecondsSinceStart() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

VirtualController::VirtualController(sim::Scenario scenario, size_t reportSize)
    : m_Sim(std::move(scenario), SystemClock::Instance()), m_ReportSize(reportSize) {}

VirtualController::~VirtualController() {
    m_Sim.Events().Unregister();
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    m_Wake.notify_all();
    if (m_Events.joinable()) {
        m_Events.join();
    }
    m_Node.reset();
    if (m_Testbed != nullptr) {
        g_object_unref(m_Testbed);
    }
}

const sim::Scenario& VirtualController::GetScenario() const {
    return m_Sim.GetScenario();
}

bool VirtualController::Start(bool present, std::string& error) {
    const sim::SimDeviceIdentity& id = m_Sim.ControllerScenario(0).identity;
    m_Testbed = umockdev_testbed_new();
    if (m_Testbed == nullptr) {
        error = "umockdev could not create a testbed";
        return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(m_Testbed);
    m_Root = root;
    g_free(root);

    const std::string usb = kUsbDevice;
    const std::string iface = usb + "/1-1:1.0";
    const std::string hid = iface + "/" + HidName(id.vendorId, id.productId);
    const std::string hidraw = hid + "/hidraw/hidraw0";
    m_Devices = {usb, iface, hid, hidraw};
    auto rel = [](const std::string& sys) { return sys.substr(4); };  // without "/sys"
    const std::string hidId = "0003:" + Hex8Upper(id.vendorId) + ":" + Hex8Upper(id.productId);
    const std::string tree =
        "P: " + rel(hidraw) + "\nN: hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + kNode +
        "\nE: MAJOR=245\nE: MINOR=0\nA: dev=" + kNodeNumber + "\n\n" +  //
        "P: " + rel(hid) + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + hidId +
        "\nE: HID_NAME=" + kName +
        "\nE: HID_PHYS=usb-0000:00:14.0-1/input0\nE: HID_UNIQ=" + id.serial +
        "\nE: MODALIAS=hid:b0003g0001v" + Hex8Upper(id.vendorId) + "p" + Hex8Upper(id.productId) +
        "\nH: report_descriptor=" + HexBytes(ReportDescriptor(m_ReportSize)) + "\n\n" +  //
        "P: " + rel(iface) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0\nA: "
        "bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00\nA: "
        "bInterfaceProtocol=00\nA: bNumEndpoints=02\n\n" +  //
        "P: " +
        rel(usb) +
        "\nN: bus/usb/001/002\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: "
        "DEVNUM=002\nE: PRODUCT=" +
        Hex4(id.vendorId) + "/" + Hex4(id.productId) + "/100\nA: idVendor=" + Hex4(id.vendorId) +
        "\nA: idProduct=" + Hex4(id.productId) +
        "\nA: bcdDevice=0100\nA: manufacturer=Tevoro\nA: product=" + kName +
        "\nA: serial=" + id.serial +
        "\nA: busnum=1\nA: devnum=2\nA: speed=12\nA: bNumInterfaces= 1\n";
    GError* e = nullptr;
    if (!umockdev_testbed_add_from_string(m_Testbed, tree.c_str(), &e)) {
        error = std::string("umockdev could not lay out the controller: ") +
                (e ? e->message : "unknown error");
        g_clear_error(&e);
        return false;
    }

    NodeIdentity identity{id.vendorId, id.productId, kName, "usb-0000:00:14.0-1/input0", id.serial};
    m_Node = std::make_unique<HidrawNode>(m_Sim.Backend(), id.path, identity, m_ReportSize);
    if (!m_Node->Attach(m_Testbed, kNode, error)) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(m_Root / "away", ec);
    m_Shown = true;
    if (!present) {
        m_Sim.Unplug();  // no sink yet: nothing to tell
        m_Node->DeviceRemoved();
        Hide();
    }
    m_Events = std::thread([this] { EventLoop(); });
    if (!m_Sim.Events().Register(this)) {
        error = "the simulated controller takes no event sink";
        return false;
    }
    return true;
}

void VirtualController::Unplug() {
    m_Sim.Unplug();
}

void VirtualController::Plug() {
    m_Sim.Plug();
}

std::vector<uint8_t> VirtualController::Flash() const {
    return m_Sim.Flash();
}

uint64_t VirtualController::Removals() const {
    std::lock_guard lock(m_Lock);
    return m_Removals;
}

uint64_t VirtualController::Arrivals() const {
    std::lock_guard lock(m_Lock);
    return m_Arrivals;
}

void VirtualController::OnDeviceEvent(DeviceChange change) {
    if (change == DeviceChange::RemoveComplete) {
        // Handles fail from this moment, before the node leaves sysfs, as on a real removal.
        m_Node->DeviceRemoved();
    } else if (change != DeviceChange::Arrival) {
        return;
    }
    {
        std::lock_guard lock(m_Lock);
        m_Jobs.push_back(change == DeviceChange::Arrival);
    }
    m_Wake.notify_all();
}

void VirtualController::EventLoop() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Wake.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
        if (m_Stopping) {
            return;
        }
        const bool show = m_Jobs.front();
        m_Jobs.pop_front();
        lock.unlock();
        if (show) {
            Show();
        } else {
            Hide();
        }
        lock.lock();
    }
}

// The node leaves the hidraw class, the device-number links and /dev; the sysfs devices stay (so
// the remove events still carry their properties) and come back as they were.
void VirtualController::Hide() {
    if (!m_Shown) {
        return;
    }
    std::error_code ec;
    const fs::path away = m_Root / "away";
    fs::rename(m_Root / "sys/class/hidraw/hidraw0", away / "class-hidraw0", ec);
    fs::rename(m_Root / "sys/dev/char" / kNodeNumber, away / "dev-char", ec);
    fs::rename(m_Root / "dev/hidraw0", away / "node", ec);
    // Not a missing entry: umockdev would then let the program reach the host's own node.
    fs::create_symlink(away / "no-such-device", m_Root / "dev/hidraw0", ec);
    m_Shown = false;
    Uevents("remove", true);
    {
        std::lock_guard lock(m_Lock);
        ++m_Removals;
    }
    Note("removed " + std::string(kNode));
}

void VirtualController::Show() {
    if (m_Shown) {
        return;
    }
    // Back in boot mode, or as another product after a restart.
    uint16_t productId = m_Sim.ControllerScenario(0).identity.productId;
    for (const HidInterfaceInfo& info : m_Sim.Backend().Enumerate()) {
        if (info.path == m_Sim.ControllerScenario(0).identity.path) {
            productId = info.productId;
        }
    }
    const sim::SimDeviceIdentity& id = m_Sim.ControllerScenario(0).identity;
    umockdev_testbed_set_attribute(m_Testbed, m_Devices[0].c_str(), "idProduct",
                                   Hex4(productId).c_str());
    umockdev_testbed_set_property(m_Testbed, m_Devices[0].c_str(), "PRODUCT",
                                  (Hex4(id.vendorId) + "/" + Hex4(productId) + "/100").c_str());
    umockdev_testbed_set_property(
        m_Testbed, m_Devices[2].c_str(), "HID_ID",
        ("0003:" + Hex8Upper(id.vendorId) + ":" + Hex8Upper(productId)).c_str());
    m_Node->DeviceArrived(productId);

    std::error_code ec;
    const fs::path away = m_Root / "away";
    fs::remove(m_Root / "dev/hidraw0", ec);
    fs::rename(away / "node", m_Root / "dev/hidraw0", ec);
    fs::rename(away / "dev-char", m_Root / "sys/dev/char" / kNodeNumber, ec);
    fs::rename(away / "class-hidraw0", m_Root / "sys/class/hidraw/hidraw0", ec);
    m_Shown = true;
    Uevents("add", false);
    {
        std::lock_guard lock(m_Lock);
        ++m_Arrivals;
    }
    Note("added " + std::string(kNode) + " as " + Hex4(id.vendorId) + ":" + Hex4(productId));
}

// One event per device, as the kernel sends them: parents first on add, children first on
// remove.
void VirtualController::Uevents(const char* action, bool childFirst) {
    if (childFirst) {
        for (auto it = m_Devices.rbegin(); it != m_Devices.rend(); ++it) {
            umockdev_testbed_uevent(m_Testbed, it->c_str(), action);
        }
    } else {
        for (const std::string& device : m_Devices) {
            umockdev_testbed_uevent(m_Testbed, device.c_str(), action);
        }
    }
}

void VirtualController::Note(const std::string& text) {
    if (m_Log != nullptr) {
        std::fprintf(m_Log, "virtual controller: %.3f s: %s\n", SecondsSinceStart(), text.c_str());
        std::fflush(m_Log);
    }
}

}  // namespace tevoro::vc
