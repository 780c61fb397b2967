/*
 * Lets an update run in memory and be checked afterwards. A test first fills the script, the image
 * bytes and the hooks, then runs the code under test and reads what was recorded. The feedback
 * recorder can be read while a worker is still reporting, because its lists share one mutex; the
 * channel, image and log keep their data without a lock of their own.
 */
#pragma once
// Test doubles for the update: a scripted report channel, an in-memory image, a recording log and
// a recording UpdateFeedback.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/Transfer.h"
#include "update/UpdateFeedback.h"
#include "wire/Packet.h"
#include "wire/ReportChannel.h"

namespace tevoro::testing {

using Answer = std::array<uint8_t, 64>;

// An answer that starts 00 05 | u16 cmd | u16 params.
inline Answer AnswerFor(uint16_t cmd, uint16_t params, uint8_t byte0 = 0, uint8_t marker = 5) {
    // Other values of byte0 or marker give an answer whose start differs from the usual 00 05.
    return EncodeAnswer({.lead = byte0, .marker = marker, .cmd = cmd, .cmd_params = params});
}
inline Answer Ack(uint16_t cmd) {
    return EncodeAnswer(AnswerHeader::Acknowledging(cmd));
}

// Answers reads from a script; an empty script or a nullopt entry is a time-out.
class ScriptedChannel : public ReportChannel {
public:
    struct Write {
        bool full = false;
        std::vector<uint8_t> report;  // report ID first
        bool lockHeld = false;
    };

    std::deque<std::optional<Answer>> script;
    std::vector<Write> writes;
    int reads = 0;
    // A failed write is still recorded; what changes is the result, 0 in place of 1.
    bool failWrites = false;

    int WriteShortReport(const uint8_t* data, uint8_t len) override {
        return Record(false, data, len);
    }
    // The recorded report has len + 1 bytes, the ID and then the data. Short reports are stored
    // with 0 in the ID's place, so both kinds can be compared in one form.
    int WriteFullReport(const uint8_t* data, uint8_t reportId, uint8_t len) override {
        std::vector<uint8_t> report{reportId};
        report.insert(report.end(), data, data + len);
        writes.push_back({true, report, LockHeld()});
        return failWrites ? 0 : 1;
    }
    ReadResult ReadReport(uint8_t* dest, uint8_t len) override {
        ++reads;
        if (script.empty()) {
            return ReadResult::TimedOut;
        }
        // Copied out before the pop, which destroys the entry in the deque.
        auto next = script.front();
        script.pop_front();
        if (!next) {
            return ReadResult::TimedOut;
        }
        std::copy_n(next->begin(), len, dest);
        return ReadResult::Report;
    }

private:
    // Finds out by trying: getting the lock means it was free, and it is given back at once so
    // that the code under test can still take it.
    bool LockHeld() {
        if (CommandLock().try_lock()) {
            CommandLock().unlock();
            return false;
        }
        return true;
    }
    int Record(bool full, const uint8_t* data, uint8_t len) {
        std::vector<uint8_t> report{0};
        report.insert(report.end(), data, data + len);
        writes.push_back({full, report, LockHeld()});
        return failWrites ? 0 : 1;
    }
};

class MemoryImage : public ImageReader {
public:
    std::vector<uint8_t> bytes;
    uint32_t ReadAt(uint64_t position, uint8_t* dest, uint32_t count) override {
        // Must come before the subtraction below, which is unsigned and would wrap for a position
        // past the end. With 100 bytes, a read of 46 at position 90 gives min(46, 10) = 10.
        if (position >= bytes.size()) {
            return 0;
        }
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, bytes.size() - position));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), n, dest);
        return n;
    }
};

class RecordingLog : public LogWriter {
public:
    std::vector<std::u16string> texts;
    // Stores a copy, as the view's text may not outlive the call.
    void WriteLogText(std::u16string_view text) override { texts.emplace_back(text); }
};

// Records every feedback call in order, as short strings ("button 0", "progress 46", ...), and
// the stages apart.
class RecordingFeedback : public UpdateFeedback {
public:
    void EnableUpdateButton(bool enable) override { Add("button " + std::to_string(enable)); }
    // Runs as the progress is passed on, on the caller's thread.
    std::function<void(const TransferProgress&)> onProgress;
    void SetUpdateProgress(const TransferProgress& progress) override {
        // The hook runs before the lock is taken, so it can call Events() or Clear() without a
        // deadlock; this progress is not in the lists yet at that point.
        if (onProgress) {
            onProgress(progress);
        }
        std::lock_guard lock(m_Lock);
        m_Events.push_back("progress " + std::to_string(progress.percent));
        m_Progress.push_back(progress.percent);
    }
    void ShowSuccessText(bool show) override { Add("success " + std::to_string(show)); }
    // Runs as a box would be shown, on the caller's thread (the worker's).
    std::function<void()> onMessage;
    void ShowUpdateMessage(std::u16string_view text) override {
        if (onMessage) {
            onMessage();
        }
        std::lock_guard lock(m_Lock);
        // Marks the box's place in the order of events; its text goes to m_Messages alone.
        m_Events.push_back("message");
        m_Messages.emplace_back(text);
    }
    // Run as a stage begins, and as the last stop point passes, on the worker.
    std::function<void(UpdateStage)> onStage;
    std::function<void()> onStopsNoLongerHonoured;
    void OnStage(UpdateStage stage) override {
        if (onStage) {
            onStage(stage);
        }
        std::lock_guard lock(m_Lock);
        m_Stages.push_back(stage);
    }
    void OnStopsNoLongerHonoured() override {
        if (onStopsNoLongerHonoured) {
            onStopsNoLongerHonoured();
        }
        ++stopsNoLongerHonoured;
    }
    // Atomic because it is counted outside m_Lock. Clear() leaves it, and the hooks, as they are.
    std::atomic<int> stopsNoLongerHonoured{0};

    void Clear() {
        std::lock_guard lock(m_Lock);
        m_Stages.clear();
        m_Events.clear();
        m_Progress.clear();
        m_Messages.clear();
    }

    // Returns a copy made under the lock, so a test can walk through it while the worker goes on
    // adding.
    std::vector<std::string> Events() const {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }
    std::vector<uint32_t> Progress() const {
        std::lock_guard lock(m_Lock);
        return m_Progress;
    }
    std::vector<std::u16string> Messages() const {
        std::lock_guard lock(m_Lock);
        return m_Messages;
    }
    std::vector<UpdateStage> Stages() const {
        std::lock_guard lock(m_Lock);
        return m_Stages;
    }

private:
    // Takes m_Lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    void Add(std::string event) {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(std::move(event));
    }
    // Guards the four lists below; mutable so that the const readers can lock it.
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Events;
    std::vector<UpdateStage> m_Stages;
    std::vector<uint32_t> m_Progress;
    std::vector<std::u16string> m_Messages;
};

}  // namespace tevoro::testing
