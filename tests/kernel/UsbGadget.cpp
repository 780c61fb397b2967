/*
 * Lays out a USB HID device in configfs, switches it on and off, and finds in sysfs what the host
 * side made of it. Create builds the folder tree and learns the device-side node, Bind and Unbind
 * write the UDC attribute, and the destructor takes the tree down. The host lookups start from the
 * UDC's name and read sysfs afresh at each call, so nothing about enumeration is cached. Create
 * has to succeed before Bind, because the UDC file exists only inside the gadget's folder.
 */
#include "kernel/UsbGadget.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tevoro::kernel {

namespace {

namespace fs = std::filesystem;

const fs::path kGadgets = "/sys/kernel/config/usb_gadget";
const fs::path kUdcClass = "/sys/class/udc";

// configfs takes each attribute in one write.
bool WriteAttribute(const fs::path& file, const std::string& value, std::string& error) {
    std::FILE* f = std::fopen(file.c_str(), "we");
    if (f == nullptr) {
        error = "cannot open " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    // A small value still sits in stdio's buffer after fwrite, so the kernel's refusal usually
    // appears at fclose and both results count. errno is saved because fclose may overwrite the
    // reason of a failed fwrite. An empty value causes no write at all, which is why Unbind passes
    // a newline.
    const bool written = std::fwrite(value.data(), 1, value.size(), f) == value.size();
    const int err = errno;
    if (std::fclose(f) != 0 || !written) {
        error = "cannot write " + file.string() + ": " + std::strerror(written ? errno : err);
        return false;
    }
    return true;
}

// A file that cannot be opened reads as an empty string, which the callers take as no value.
// Trailing newlines are cut, so "7\n" comes back as "7".
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string Hex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

bool MakeDir(const fs::path& dir, std::string& error) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) {
        error = "cannot make " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The dummy host controller that carries a UDC: dummy_udc.N pairs with dummy_hcd.N.
fs::path HostControllerOf(const std::string& udc) {
    // rfind at position 0 is a starts-with test. "dummy_udc.2" gives
    // /sys/devices/platform/dummy_hcd.2; another name gives an empty path, under which
    // HostUsbDevice finds nothing.
    const std::string prefix = "dummy_udc.";
    if (udc.rfind(prefix, 0) != 0) {
        return {};
    }
    return fs::path("/sys/devices/platform") / ("dummy_hcd." + udc.substr(prefix.size()));
}

// The gadget's USB device on the host side: the only device on the dummy controller's root hub
// (usbB/B-1).
std::optional<fs::path> HostUsbDevice(const std::string& udc) {
    const fs::path hcd = HostControllerOf(udc);
    std::error_code ec;
    for (const auto& bus : fs::directory_iterator(hcd, ec)) {
        const std::string name = bus.path().filename().string();
        if (name.rfind("usb", 0) != 0) {
            continue;
        }
        // Bus folder usb3 holds the device on its first port as usb3/3-1. A controller may carry
        // more than one bus, so the search goes on until one has the device.
        const fs::path device = bus.path() / (name.substr(3) + "-1");
        if (fs::exists(device / "devnum", ec)) {
            return device;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> DummyUdcs() {
    std::vector<std::string> udcs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kUdcClass, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("dummy_udc.", 0) == 0) {
            udcs.push_back(name);
        }
    }
    // Sorted by number, since as text dummy_udc.10 would come before dummy_udc.2; 10 is the length
    // of the prefix. main pairs controller i with element i, so the order matters.
    std::sort(udcs.begin(), udcs.end(), [](const std::string& a, const std::string& b) {
        return std::stoul(a.substr(10)) < std::stoul(b.substr(10));
    });
    return udcs;
}

UsbGadget::UsbGadget(std::string name, std::string udc)
    : m_Dir(kGadgets / name), m_Udc(std::move(udc)) {}

UsbGadget::~UsbGadget() {
    std::string ignored;
    if (m_Bound) {
        Unbind(ignored);
    }
    // Removed in the reverse order of making; what was never made is not there to remove.
    std::error_code ec;
    // The link goes first, because configfs does not remove a function or a configuration while a
    // link joins them.
    fs::remove(m_Dir / "configs/c.1/hid.usb0", ec);
    // The empty last entry is the gadget folder itself. Plain rmdir is enough: configfs drops the
    // attribute files with their folder and does not let them be deleted singly.
    for (const char* dir :
         {"configs/c.1/strings/0x409", "configs/c.1", "functions/hid.usb0", "strings/0x409", ""}) {
        if (fs::exists(m_Dir / dir, ec)) {
            ::rmdir((m_Dir / dir).c_str());
        }
    }
}

bool UsbGadget::Create(const GadgetIdentity& identity, const std::vector<uint8_t>& descriptor,
                       size_t reportLength, std::string& error) {
    if (!fs::exists(kGadgets)) {
        error = kGadgets.string() + " is missing (configfs and libcomposite)";
        return false;
    }
    const fs::path strings = m_Dir / "strings/0x409";
    const fs::path config = m_Dir / "configs/c.1";
    const fs::path function = m_Dir / "functions/hid.usb0";
    // The chain stops at the first failure, so error keeps that step's text and the destructor
    // clears what was made. Each folder comes before its attributes, because the kernel creates
    // those files when the folder is made.
    m_Created = MakeDir(m_Dir, error) &&
                WriteAttribute(m_Dir / "idVendor", Hex(identity.vendorId), error) &&
                WriteAttribute(m_Dir / "idProduct", Hex(identity.productId), error) &&
                WriteAttribute(m_Dir / "bcdDevice", "0x0100", error) &&
                WriteAttribute(m_Dir / "bcdUSB", "0x0200", error) && MakeDir(strings, error) &&
                WriteAttribute(strings / "manufacturer", identity.manufacturer, error) &&
                WriteAttribute(strings / "product", identity.product, error) &&
                (identity.serial.empty() ||
                 WriteAttribute(strings / "serialnumber", identity.serial, error)) &&
                MakeDir(config, error) && MakeDir(config / "strings/0x409", error) &&
                WriteAttribute(config / "strings/0x409/configuration", "boot mode", error) &&
                WriteAttribute(config / "MaxPower", "100", error) && MakeDir(function, error) &&
                WriteAttribute(function / "protocol", "0", error) &&
                WriteAttribute(function / "subclass", "0", error) &&
                WriteAttribute(function / "report_length", std::to_string(reportLength), error) &&
                WriteAttribute(function / "report_desc",
                               std::string(descriptor.begin(), descriptor.end()), error);
    if (!m_Created) {
        return false;
    }
    std::error_code ec;
    fs::create_directory_symlink(function, config / "hid.usb0", ec);
    if (ec) {
        error = "cannot link the HID function into " + config.string() + ": " + ec.message();
        return false;
    }
    // The function's device number (MAJOR:MINOR) names its node: /dev/hidgMINOR.
    const std::string dev = ReadAttribute(function / "dev");
    // "236:0" has its colon at 3, so the rest is "0" and the node is /dev/hidg0.
    const size_t colon = dev.find(':');
    if (colon == std::string::npos) {
        error = "no device number in " + (function / "dev").string();
        return false;
    }
    m_DeviceNode = "/dev/hidg" + dev.substr(colon + 1);
    return true;
}

bool UsbGadget::SetProductId(uint16_t productId, std::string& error) {
    return WriteAttribute(m_Dir / "idProduct", Hex(productId), error);
}

// Returns once the kernel has accepted the UDC; the host enumerates on its own time, so HostNode
// may still be empty just afterwards.
bool UsbGadget::Bind(std::string& error) {
    if (!WriteAttribute(m_Dir / "UDC", m_Udc, error)) {
        return false;
    }
    m_Bound = true;
    return true;
}

// Go by the return value: error may hold text even when this returns true for an unbound gadget.
// After a failure m_Bound stays true, so the destructor tries again.
bool UsbGadget::Unbind(std::string& error) {
    // An empty line unbinds; writing it to an unbound gadget fails with ENODEV, which is fine.
    if (!WriteAttribute(m_Dir / "UDC", "\n", error) && m_Bound) {
        return false;
    }
    m_Bound = false;
    return true;
}

std::optional<std::string> UsbGadget::HostNode() const {
    const std::optional<fs::path> device = HostUsbDevice(m_Udc);
    if (!device) {
        return std::nullopt;
    }
    // B-1/B-1:1.0/0003:VVVV:PPPP.NNNN/hidraw/hidrawM
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(*device, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Counted from the device folder, the interface is depth 0, the HID device 1, hidraw 2 and
        // hidrawM 3, so deeper folders are not entered.
        if (it.depth() > 3) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        // The parent is checked too, because the folder "hidraw" itself begins with the same
        // letters as the node's name.
        if (it->path().parent_path().filename() == "hidraw" && name.rfind("hidraw", 0) == 0) {
            return "/dev/" + name;
        }
        if (it->is_symlink(ec)) {
            it.disable_recursion_pending();
        }
    }
    return std::nullopt;
}

std::optional<int> UsbGadget::HostDeviceNumber() const {
    const std::optional<fs::path> device = HostUsbDevice(m_Udc);
    if (!device) {
        return std::nullopt;
    }
    const std::string text = ReadAttribute(*device / "devnum");
    return text.empty() ? std::nullopt : std::optional<int>(std::stoi(text));
}

}  // namespace tevoro::kernel
