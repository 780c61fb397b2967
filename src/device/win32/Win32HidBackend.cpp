#include "device/win32/Win32HidBackend.h"

#include <windows.h>
// windows.h first: the SetupAPI and HID headers build on its types.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "base/Diagnostics.h"
#include "base/Utf8.h"
#include "device/win32/HidInterfaceClass.h"
#include "device/win32/HidLibrary.h"

namespace tevoro {
namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::string Narrow(const wchar_t* text, size_t length) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t on Windows");
    return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    }
    return out;
}

// The system's message for an error code, in UTF-8, with the code itself.
std::string ErrorText(const char* call, DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = n != 0 && buffer != nullptr ? Narrow(buffer, n) : std::string();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = "unknown error";
    }
    return std::string(call) + ": " + message + " (error " + std::to_string(code) + ")";
}

HidErrorKind ErrorKind(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return HidErrorKind::PermissionDenied;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
            return HidErrorKind::NotFound;
        default:
            return HidErrorKind::Other;
    }
}

// The report lengths the HID driver holds the device to: it takes only writes of exactly the
// output length and reads of the input length. The controller's where they cannot be read (also
// when HID.DLL cannot be had).
HidReportLengths ReadReportLengths(HANDLE handle) {
    HidReportLengths lengths;
    const HidLibrary* const hid = LoadHidLibrary();
    PHIDP_PREPARSED_DATA data = nullptr;
    if (hid != nullptr && hid->getPreparsedData(handle, &data)) {
        HIDP_CAPS caps{};
        if (hid->getCaps(data, &caps) == HIDP_STATUS_SUCCESS) {
            lengths.input = caps.InputReportByteLength;
            lengths.output = caps.OutputReportByteLength;
        }
        hid->freePreparsedData(data);
    }
    return lengths;
}

class Win32HidHandle final : public HidHandle {
public:
    Win32HidHandle(HANDLE handle, HidReportLengths lengths)
        : m_Handle(handle), m_Lengths(lengths) {}
    ~Win32HidHandle() override { CloseHandle(m_Handle); }

    HidReportLengths ReportLengths() const override { return m_Lengths; }

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        const HidLibrary* const hid = LoadHidLibrary();
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (hid == nullptr || !hid->getAttributes(m_Handle, &attributes)) {
            return false;
        }
        vendorId = attributes.VendorID;
        productId = attributes.ProductID;
        return true;
    }

    int Write(const uint8_t* report, size_t length) override {
        // A report of another length than the device's goes out at the device's length: cut, or
        // filled with zeros.
        std::vector<uint8_t> resized;
        if (m_Lengths.output != 0 && length != m_Lengths.output) {
            resized.assign(m_Lengths.output, 0);
            std::memcpy(resized.data(), report, std::min<size_t>(length, resized.size()));
            report = resized.data();
            length = resized.size();
        }
        const DWORD size = static_cast<DWORD>(std::min<size_t>(length, INT_MAX));
        DWORD written = 0;
        // Overlapped, so that a device that stops taking reports cannot hold the writer for ever:
        // past HID_WRITE_TIMEOUT the write is cancelled and fails. The report and the OVERLAPPED
        // record must outlive the cancelled write, so its end is waited for.
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ov.hEvent == nullptr) {
            return -1;
        }
        int result = -1;
        if (WriteFile(m_Handle, report, size, nullptr, &ov) != 0 ||
            GetLastError() == ERROR_IO_PENDING) {
            const DWORD wait =
                WaitForSingleObject(ov.hEvent, static_cast<DWORD>(HID_WRITE_TIMEOUT.count()));
            if (wait == WAIT_OBJECT_0) {
                if (GetOverlappedResult(m_Handle, &ov, &written, FALSE)) {
                    result = static_cast<int>(written);
                }
            } else {
                // A report taken just before the cancel still counts as written.
                CancelIo(m_Handle);
                if (GetOverlappedResult(m_Handle, &ov, &written, TRUE)) {
                    result = static_cast<int>(written);
                } else {
                    DebugOutput("HID: a report was not taken within " +
                                std::to_string(HID_WRITE_TIMEOUT.count()) +
                                " ms; the write was cancelled\n");
                }
            }
        }
        CloseHandle(ov.hEvent);
        return result;
    }

    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        // A fresh event per read, created signalled; starting the read resets it.
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        if (ov.hEvent == nullptr) {
            return -1;
        }
        // One input report, report ID first, at the device's length.
        std::vector<uint8_t> buffer(std::max<size_t>(m_Lengths.input, 1));
        uint8_t* report = buffer.data();
        const auto size = static_cast<DWORD>(buffer.size());
        DWORD got = 0;
        int result = -1;
        if (ReadFile(m_Handle, report, size, nullptr, &ov) != 0 ||
            GetLastError() == ERROR_IO_PENDING) {
            const auto ms = static_cast<DWORD>(
                std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
            const DWORD wait = WaitForSingleObject(ov.hEvent, ms);
            if (wait == WAIT_OBJECT_0) {
                result = GetOverlappedResult(m_Handle, &ov, &got, FALSE)
                             ? Copy(report, got, data, capacity)
                             : -1;
            } else {
                // Cancel, then wait for the cancelled read to finish: the buffer and the
                // OVERLAPPED record must outlive it. A report that slipped in before the cancel
                // is delivered rather than lost.
                CancelIo(m_Handle);
                if (GetOverlappedResult(m_Handle, &ov, &got, TRUE)) {
                    result = Copy(report, got, data, capacity);
                } else {
                    result = wait == WAIT_TIMEOUT ? 0 : -1;
                }
            }
        }
        CloseHandle(ov.hEvent);
        return result;
    }

private:
    // Drops the report-ID byte.
    static int Copy(const uint8_t* report, DWORD got, uint8_t* data, size_t capacity) {
        if (got <= 1) {
            return 0;
        }
        const size_t n = std::min<size_t>(got - 1, capacity);
        if (n != 0) {
            std::memcpy(data, report + 1, n);
        }
        return static_cast<int>(n);
    }

    HANDLE m_Handle;
    HidReportLengths m_Lengths;
};

// Vendor and product ID of an interface: read from the device itself through a handle that asks
// for no access (it opens even keyboards and mice the system holds), else from the path (also when
// HID.DLL cannot be had). The serial number comes
// through the same handle, where the device has one.
bool ReadIds(const std::wstring& widePath, const std::string& path, HidInterfaceInfo& info) {
    const HidLibrary* const hid = LoadHidLibrary();
    const HANDLE h = hid == nullptr ? INVALID_HANDLE_VALUE
                                    : CreateFileW(widePath.c_str(), 0, kShare, nullptr,
                                                  OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        const bool ok = hid->getAttributes(h, &attributes) != 0;
        // The serial number string: at most 126 UTF-16 units by USB's string descriptor, and the
        // call wants room for its terminator.
        wchar_t serial[128] = {};
        if (ok && hid->getSerialNumberString != nullptr &&
            hid->getSerialNumberString(h, serial, sizeof serial - sizeof serial[0])) {
            info.serialNumber = Narrow(serial, wcsnlen(serial, std::size(serial) - 1));
        }
        CloseHandle(h);
        if (ok) {
            info.vendorId = attributes.VendorID;
            info.productId = attributes.ProductID;
            return true;
        }
    }
    if (const auto ids = UsbIdsFromInterfacePath(path)) {
        info.vendorId = ids->vendorId;
        info.productId = ids->productId;
        return true;
    }
    return false;
}

// The claim is the mutex's existence, not its ownership: the program that creates it holds the
// claim until its handle closes (also when the program dies), and every later CreateMutexW of the
// same name, from this process or another, finds it there. Ownership would tie the claim to the
// thread that took it, and a thread that takes a mutex it owns already is never refused.
class MutexLock final : public HidLock {
public:
    explicit MutexLock(HANDLE mutex) : m_Mutex(mutex) {}
    ~MutexLock() override { CloseHandle(m_Mutex); }

private:
    HANDLE m_Mutex;
};

class Win32HidBackend final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> result;
        GUID hidGuid = HID_INTERFACE_CLASS;
        const HDEVINFO set =
            SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            return result;
        }
        // The detail record is a header (cbSize) followed by the path; cbSize is the header's own
        // size, which differs between 32- and 64-bit processes, so it comes from sizeof.
        std::vector<DWORD> buffer;  // DWORD elements keep the record aligned
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA iface{};
            iface.cbSize = sizeof iface;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &iface)) {
                break;  // ERROR_NO_MORE_ITEMS, or the list cannot be read further
            }
            DWORD needed = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
            if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
                continue;
            }
            buffer.assign(needed / sizeof(DWORD) + 1, 0);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail,
                                                  static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                                                  nullptr, nullptr)) {
                continue;
            }
            const std::wstring widePath(detail->DevicePath);
            HidInterfaceInfo info;
            info.path = Narrow(widePath.data(), widePath.size());
            ReadIds(widePath, info.path, info);
            result.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
        return result;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        // Every mode is overlapped: reads wait with a time-out, writes are bounded.
        DWORD access = GENERIC_READ | GENERIC_WRITE;
        const DWORD flags = FILE_FLAG_OVERLAPPED;
        if (mode == HidOpenMode::Write) {
            access = GENERIC_WRITE;
        } else if (mode == HidOpenMode::Read) {
            access = GENERIC_READ;
        }
        const std::wstring widePath = Widen(path);
        const HANDLE h =
            CreateFileW(widePath.c_str(), access, kShare, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (error != nullptr) {
                *error = {ErrorKind(code), ErrorText("CreateFileW", code)};
            }
            return nullptr;
        }
        const HidReportLengths lengths = ReadReportLengths(h);
        if (mode == HidOpenMode::Probe && !lengths.AreTheControllers()) {
            DebugOutput("HID: " + path + " has reports of " + std::to_string(lengths.input) +
                        " bytes in and " + std::to_string(lengths.output) +
                        " bytes out, not the controller's " + std::to_string(HID_REPORT_LENGTH) +
                        " and " + std::to_string(HID_REPORT_LENGTH) +
                        ": reports go at the device's lengths\n");
        }
        return std::make_unique<Win32HidHandle>(h, lengths);
    }

    HidLockResult Lock(const std::string& path) override {
        HidLockResult result;
        const std::wstring name = ControllerLockName(path);
        const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        const DWORD code = GetLastError();
        if (mutex != nullptr && code != ERROR_ALREADY_EXISTS) {
            result.lock = std::make_unique<MutexLock>(mutex);
            return result;
        }
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        // A claim made by another user's program may not even be opened.
        if (mutex != nullptr || code == ERROR_ACCESS_DENIED) {
            result.heldBy = HidLockHolder{};
        } else {
            result.error = {HidErrorKind::Other, ErrorText("CreateMutexW", code)};
        }
        return result;
    }
};

std::optional<uint16_t> HexAfter(std::string_view lower, std::string_view key) {
    const size_t at = lower.find(key);
    if (at == std::string_view::npos || at + key.size() + 4 > lower.size()) {
        return std::nullopt;
    }
    uint16_t value = 0;
    for (size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
        const char c = lower[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<UsbIds> UsbIdsFromInterfacePath(std::string_view path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto vendor = HexAfter(lower, "vid_");
    const auto product = HexAfter(lower, "pid_");
    if (!vendor || !product) {
        return std::nullopt;
    }
    return UsbIds{*vendor, *product};
}

std::wstring ControllerLockName(std::string_view path) {
    // FNV-1a, 64 bits, over the path in lower case.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : path) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 0x100000001b3ull;
    }
    wchar_t digits[17] = {};
    for (int i = 15; i >= 0; --i) {
        digits[i] = L"0123456789abcdef"[hash & 0xF];
        hash >>= 4;
    }
    return std::wstring(L"Global\\TevoroUpdate.controller.") + digits;
}

std::unique_ptr<HidBackend> MakeWin32HidBackend() {
    return std::make_unique<Win32HidBackend>();
}

}  // namespace tevoro
