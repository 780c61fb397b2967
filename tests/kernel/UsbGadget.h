#pragma once
// One USB HID gadget in configfs (usb_gadget/NAME with one configuration and the function
// hid.usb0), bound to a UDC of the dummy host controller: the host side of the same kernel then
// enumerates it as a USB device, and usbhid gives it a hidraw node. The device side is /dev/hidgN.
// Every failure names the configfs file and the system's reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tevoro::kernel {

struct GadgetIdentity {
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x3208;
    std::string serial;  // empty: the device has no serial number string
    std::string manufacturer = "Tevoro";
    std::string product = "Tevoro Controller (boot mode)";
};

class UsbGadget {
public:
    // name: the configfs folder; udc: the UDC it binds to (dummy_udc.N).
    UsbGadget(std::string name, std::string udc);
    ~UsbGadget();  // unbinds and removes the configfs folders
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // Lays out the gadget with a HID function of reportLength-byte reports and this descriptor.
    bool Create(const GadgetIdentity& identity, const std::vector<uint8_t>& descriptor,
                size_t reportLength, std::string& error);
    // The device side's node (/dev/hidgN), once created.
    const std::string& DeviceNode() const { return m_DeviceNode; }
    const std::string& Udc() const { return m_Udc; }

    // While unbound the product ID may change (a controller back as another product).
    bool SetProductId(uint16_t productId, std::string& error);
    // Connects the gadget to the host side (it enumerates) or disconnects it (it is gone there).
    bool Bind(std::string& error);
    bool Unbind(std::string& error);
    bool Bound() const { return m_Bound; }

    // The host side's hidraw node for this gadget (/dev/hidrawM) while it is enumerated.
    std::optional<std::string> HostNode() const;
    // The host side's USB device number (devnum): a new one at each enumeration.
    std::optional<int> HostDeviceNumber() const;

private:
    std::filesystem::path m_Dir;
    std::string m_Udc;
    std::string m_DeviceNode;
    bool m_Created = false;
    bool m_Bound = false;
};

// The dummy host controller's UDCs, in order (dummy_udc.0, dummy_udc.1, ...).
std::vector<std::string> DummyUdcs();

}  // namespace tevoro::kernel
