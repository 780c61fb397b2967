/*
 * Lets device code run without hardware: a test fills the public fields, runs the code and then
 * reads back what was recorded. Open copies the matching interface into a handle, and the handles
 * of one backend share its queue, records and counters, so their reads draw on one script in call
 * order. Handles refer to the backend and the backend to the clock, so the clock must outlive the
 * backend, and the backend its handles. A second fake counts event registrations and keeps the
 * sink.
 */
#pragma once
// A scripted HID backend: a list of interfaces, opens that may fail, reads answered from a queue.
// A read with nothing queued times out and moves the clock on by the requested time-out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "device/InProcessLocks.h"

namespace tevoro::test {

struct FakeInterface {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::set<HidOpenMode> failingOpens;  // these opens fail
    bool attributesFail = false;
};

class FakeHidBackend : public HidBackend {
public:
    using Bytes = std::vector<uint8_t>;
    using ReadStep = std::variant<Bytes, int>;  // data bytes, or 0 (time-out) / -1 (failure)

    explicit FakeHidBackend(VirtualClock& clock) : m_Clock(clock) {}

    std::vector<FakeInterface> interfaces;
    // Only the sign counts: a negative value makes Write return -1, a positive one still reports
    // the full length.
    int writeResult = 0;  // 0: the length written
    std::vector<Bytes> writes;
    std::deque<ReadStep> reads;
    std::vector<std::chrono::milliseconds> readTimeouts;
    std::vector<std::pair<std::string, HidOpenMode>> opens;
    int openHandles = 0;

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> list;
        for (const auto& i : interfaces)
            list.push_back({i.path, i.vendorId, i.productId});
        return list;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        // Recorded before the outcome is known, so failed opens are listed too.
        opens.emplace_back(path, mode);
        for (const auto& i : interfaces) {
            if (i.path != path)
                continue;
            // The first entry with this path decides; a later duplicate is not tried. A refused
            // mode and an unknown path end in the same error.
            if (i.failingOpens.count(mode) != 0)
                break;
            return std::make_unique<Handle>(*this, i);
        }
        if (error != nullptr)
            *error = {HidErrorKind::PermissionDenied, "permission denied"};
        return nullptr;
    }

    // Claims exclude each other within this backend; locks counts the attempts.
    InProcessLocks claims{"a test's other connection"};
    int locks = 0;
    HidLockResult Lock(const std::string& path) override {
        // Counted before the claim is tried, so refused attempts count as well.
        ++locks;
        return claims.Take(path);
    }

private:
    class Handle : public HidHandle {
    public:
        Handle(FakeHidBackend& owner, FakeInterface info)
            : m_Owner(owner), m_Info(std::move(info)) {
            ++m_Owner.openHandles;
        }
        ~Handle() override { --m_Owner.openHandles; }
        bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
            if (m_Info.attributesFail)
                return false;
            vendorId = m_Info.vendorId;
            productId = m_Info.productId;
            return true;
        }
        int Write(const uint8_t* report, size_t length) override {
            // The report is kept even when the write is made to fail.
            m_Owner.writes.emplace_back(report, report + length);
            return m_Owner.writeResult < 0 ? -1 : static_cast<int>(length);
        }
        int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
            m_Owner.readTimeouts.push_back(timeout);
            // An empty queue leaves this 0 in place and so takes the time-out path below.
            ReadStep next = 0;
            if (!m_Owner.reads.empty()) {
                next = std::move(m_Owner.reads.front());
                m_Owner.reads.pop_front();
            }
            if (const auto* bytes = std::get_if<Bytes>(&next)) {
                // The step has already left the queue, so what does not fit is lost: 64 queued
                // bytes read with capacity 8 return 8 and drop 56.
                const size_t n = std::min(capacity, bytes->size());
                std::copy_n(bytes->begin(), n, data);
                return static_cast<int>(n);
            }
            // Only a time-out moves the clock; a failure returns at once.
            if (std::get<int>(next) == 0)
                m_Owner.m_Clock.Advance(timeout);
            return std::get<int>(next);
        }

    private:
        FakeHidBackend& m_Owner;
        FakeInterface m_Info;
    };

    VirtualClock& m_Clock;
};

class FakeDeviceEvents : public DeviceEventSource {
public:
    bool accept = true;
    int registers = 0;
    int unregisters = 0;
    DeviceEventSink* sink = nullptr;

    bool Register(DeviceEventSink* s) override {
        ++registers;
        // Kept even when the registration is refused, and Unregister does not clear it.
        sink = s;
        return accept;
    }
    void Unregister() override { ++unregisters; }
};

}  // namespace tevoro::test
