/*
 * Wraps a backend and passes calls straight through, looking only at what is written. Open puts
 * each handle it gets from the inner backend into a Handle that refers to one shared atomic total,
 * so queries from several handles or threads add up. The inner backend must outlive this object,
 * and this object must outlive the handles it gave out.
 */
#pragma once
// A HID backend in front of the real one that counts the type queries written through it, so a
// dialog test can tell that the dialog asked the controller again.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "wire/Packet.h"

namespace tevoro::vc::test {

class QueryCounter final : public HidBackend {
public:
    explicit QueryCounter(HidBackend& inner) : m_Inner(inner) {}

    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        auto handle = m_Inner.Open(path, mode, error);
        return handle ? std::make_unique<Handle>(std::move(handle), m_TypeQueries) : nullptr;
    }
    HidLockResult Lock(const std::string& path) override { return m_Inner.Lock(path); }
    // Runs up from construction with no reset, so compare a value taken before an action with one
    // taken after it.
    int TypeQueries() const { return m_TypeQueries.load(); }

private:
    class Handle final : public HidHandle {
    public:
        Handle(std::unique_ptr<HidHandle> inner, std::atomic<int>& count)
            : m_Inner(std::move(inner)), m_Count(count) {}
        bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
            return m_Inner->GetAttributes(vendorId, productId);
        }
        // Counts before passing the report on, so a query whose write then fails is counted too. A
        // 65-byte report decodes as 64 packet bytes.
        int Write(const uint8_t* report, size_t length) override {
            // Report ID, then the packet.
            if (length > 3) {
                const CommandPacket packet = CommandPacket::Decode(report + 1, length - 1);
                if (packet.marker == PACKET_MARKER && packet.cmd == CMD_GAMEPAD_TYPE) {
                    ++m_Count;
                }
            }
            return m_Inner->Write(report, length);
        }
        int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
            return m_Inner->Read(data, capacity, timeout);
        }
        HidReportLengths ReportLengths() const override { return m_Inner->ReportLengths(); }

    private:
        std::unique_ptr<HidHandle> m_Inner;
        std::atomic<int>& m_Count;
    };

    HidBackend& m_Inner;
    std::atomic<int> m_TypeQueries{0};
};

}  // namespace tevoro::vc::test
