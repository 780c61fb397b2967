/*
 * Stands in for the HID layer with one controller and one keyboard, kept entirely in memory. Each
 * handle from Open() passes its reads and writes back to the owning object, so all handles share
 * one queue of answers, one last command and one set of counts, guarded by one mutex. A write of
 * the type query looks up the script and queues an answer; the next read takes it out, and a read
 * with nothing queued returns 0 at once. A test sets the script and the faults first, lets the
 * code under test run, then reads the counts.
 */
#pragma once
// A scripted controller behind the HID seam, for the dialog and status-query tests: it answers
// the gamepad-type command from a script, can hang its reads until released, and counts what it
// was sent. Thread-safe (the update worker talks to it while the test thread looks on).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/CHid.h"
#include "device/HidBackend.h"
#include "device/InProcessLocks.h"
#include "wire/CommandPayloads.h"
#include "wire/Packet.h"

namespace tevoro::test {

class FakeController final : public HidBackend {
public:
    static constexpr const char* kPath = "/dev/hidraw-fake-controller";
    static constexpr const char* kOtherPath = "/dev/hidraw-fake-keyboard";

    // Takes effect on open handles too: their writes and reads return -1 from then on. Answers
    // already queued are kept, and a hanging read sees the change only after Release().
    void SetPresent(bool present) {
        const std::lock_guard lock(m_Lock);
        m_Present = present;
    }
    // One entry per gamepad-type query in order: the type to answer, or nullopt for silence.
    // Past the end of the script the last entry repeats; an empty script never answers.
    void ScriptTypes(std::vector<std::optional<uint16_t>> types) {
        const std::lock_guard lock(m_Lock);
        // The place in the script is the number of type queries since the last ResetCounts(), not
        // since this call: a script set after three queries begins at its fourth entry, or its
        // last if it is shorter.
        m_TypeScript = std::move(types);
    }
    // Answers with raw payload bytes (first two bytes of the answer payload).
    void ScriptRawTypeBytes(uint8_t first, uint8_t second) {
        const std::lock_guard lock(m_Lock);
        // Takes precedence over the script and stays in force, as nothing here clears it.
        m_RawTypeBytes = {first, second};
    }
    // Another program holds the controller: every claim is refused, naming it.
    void SetHeldElsewhere(bool held) {
        const std::lock_guard lock(m_Lock);
        m_HeldElsewhere = held;
    }
    void FailReportHandles(bool fail) {
        const std::lock_guard lock(m_Lock);
        m_FailReportHandles = fail;
    }
    // Reads of any command other than the type query block until Release().
    void HangOtherReads(bool hang) {
        const std::lock_guard lock(m_Lock);
        m_HangOtherReads = hang;
    }
    void Release() {
        {
            const std::lock_guard lock(m_Lock);
            m_HangOtherReads = false;
        }
        m_Changed.notify_all();
    }
    bool IsHanging() const {
        const std::lock_guard lock(m_Lock);
        return m_Hanging;
    }
    // Until a read hangs; false when none does within the limit (a broken test, not a timing).
    bool WaitUntilHanging(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_Lock);
        // The predicate also covers a read that hung before this call, whose notification has
        // already gone by.
        return m_Changed.wait_for(lock, limit, [&] { return m_Hanging; });
    }

    uint32_t Sent(uint16_t cmd) const {
        const std::lock_guard lock(m_Lock);
        const auto it = m_Sent.find(cmd);
        return it == m_Sent.end() ? 0 : it->second;
    }
    uint32_t ReportHandleOpens() const {
        const std::lock_guard lock(m_Lock);
        return m_ReportHandleOpens;
    }
    uint32_t Enumerations() const {
        const std::lock_guard lock(m_Lock);
        return m_Enumerations;
    }
    std::vector<std::thread::id> EnumeratingThreads() const {
        const std::lock_guard lock(m_Lock);
        return m_EnumeratingThreads;
    }
    void ResetCounts() {
        const std::lock_guard lock(m_Lock);
        m_Sent.clear();
        m_ReportHandleOpens = 0;
        m_Enumerations = 0;
        // Also takes the type script back to its first entry. Queued answers and the last command
        // are left as they are.
        m_TypeQueries = 0;
        m_EnumeratingThreads.clear();
    }

    std::vector<HidInterfaceInfo> Enumerate() override {
        const std::lock_guard lock(m_Lock);
        ++m_Enumerations;
        m_EnumeratingThreads.push_back(std::this_thread::get_id());
        // The keyboard is listed first and is there even without the controller, so code that
        // takes the first entry without checking its ids fails.
        std::vector<HidInterfaceInfo> list{{kOtherPath, 0x046D, 0xC31C}};
        if (m_Present) {
            list.push_back({kPath, VENDOR_ID_CONTROLLER, PRODUCT_ID_CONTROLLER});
        }
        return list;
    }

    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        const std::lock_guard lock(m_Lock);
        const bool controller = path == kPath && m_Present;
        if (mode != HidOpenMode::Probe) {
            // Counted before the refusal below, so failed attempts count too. In these modes the
            // keyboard path is refused like an absent controller; it opens only as Probe.
            ++m_ReportHandleOpens;
            if (!controller || m_FailReportHandles) {
                if (error != nullptr) {
                    *error = {HidErrorKind::NotFound, "no such device"};
                }
                return nullptr;
            }
        }
        if (path == kOtherPath) {
            return std::make_unique<Handle>(*this, 0x046D, 0xC31C);
        }
        if (!controller) {
            if (error != nullptr) {
                *error = {HidErrorKind::NotFound, "no such device"};
            }
            return nullptr;
        }
        return std::make_unique<Handle>(*this, VENDOR_ID_CONTROLLER, PRODUCT_ID_CONTROLLER);
    }

    HidLockResult Lock(const std::string& path) override {
        {
            const std::lock_guard lock(m_Lock);
            if (m_HeldElsewhere) {
                HidLockResult refused;
                refused.heldBy = HidLockHolder{4242, "tevoro-flash"};
                return refused;
            }
        }
        return m_Claims.Take(path);
    }

private:
    // Holds only the ids and a reference to its owner, so the FakeController has to outlive the
    // handles it gave out.
    class Handle final : public HidHandle {
    public:
        Handle(FakeController& owner, uint16_t vid, uint16_t pid)
            : m_Owner(owner), m_Vid(vid), m_Pid(pid) {}
        bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
            vendorId = m_Vid;
            productId = m_Pid;
            return true;
        }
        int Write(const uint8_t* report, size_t length) override {
            return m_Owner.OnWrite(report, length);
        }
        int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds) override {
            return m_Owner.OnRead(data, capacity);
        }

    private:
        FakeController& m_Owner;
        uint16_t m_Vid;
        uint16_t m_Pid;
    };

    int OnWrite(const uint8_t* report, size_t length) {
        const std::lock_guard lock(m_Lock);
        if (!m_Present || length < 4) {
            return -1;
        }
        // The first byte is the report number of the HID write and is not part of the packet.
        const uint16_t cmd = CommandPacket::Decode(report + 1, length - 1).cmd;
        ++m_Sent[cmd];
        m_LastCmd = cmd;
        if (cmd == CMD_GAMEPAD_TYPE) {
            std::optional<std::array<uint8_t, 2>> bytes = m_RawTypeBytes;
            if (!bytes && !m_TypeScript.empty()) {
                // The last entry repeats: with two entries, queries 0, 1, 2 and 3 use entries 0,
                // 1, 1 and 1. The check for an empty script above keeps size() - 1 from wrapping
                // round.
                const size_t i = std::min(m_TypeQueries, m_TypeScript.size() - 1);
                if (m_TypeScript[i]) {
                    bytes = U16Answer{*m_TypeScript[i]}.Encode();
                }
            }
            // Silent queries count as well, so a nullopt entry is used up like any other.
            ++m_TypeQueries;
            if (bytes) {
                m_Answers.push_back(EncodeAnswer(AnswerHeader::Acknowledging(CMD_GAMEPAD_TYPE),
                                                 bytes->data(), bytes->size()));
            }
        }
        return static_cast<int>(length);
    }

    int OnRead(uint8_t* data, size_t capacity) {
        std::unique_lock lock(m_Lock);
        // Decided by the latest command sent over any handle. The wait gives m_Lock up, so the
        // test can still read the counts and call Release().
        if (m_LastCmd != CMD_GAMEPAD_TYPE && m_HangOtherReads) {
            m_Hanging = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return !m_HangOtherReads; });
            m_Hanging = false;
        }
        // Checked after the wait, so a controller removed during a hang fails the read.
        if (!m_Present) {
            return -1;
        }
        if (m_Answers.empty()) {
            return 0;  // a time-out, without waiting for it
        }
        const std::array<uint8_t, 64> answer = m_Answers.front();
        m_Answers.pop_front();
        const size_t n = std::min(capacity, answer.size());
        std::memcpy(data, answer.data(), n);
        return static_cast<int>(n);
    }

    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Present = true;
    bool m_FailReportHandles = false;
    bool m_HeldElsewhere = false;
    InProcessLocks m_Claims{"another connection of this program"};
    bool m_HangOtherReads = false;
    bool m_Hanging = false;
    std::vector<std::optional<uint16_t>> m_TypeScript;
    std::optional<std::array<uint8_t, 2>> m_RawTypeBytes;
    size_t m_TypeQueries = 0;
    uint16_t m_LastCmd = 0;
    std::deque<std::array<uint8_t, 64>> m_Answers;
    std::map<uint16_t, uint32_t> m_Sent;
    uint32_t m_ReportHandleOpens = 0;
    uint32_t m_Enumerations = 0;
    std::vector<std::thread::id> m_EnumeratingThreads;
};

}  // namespace tevoro::test
