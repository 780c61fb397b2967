/*
 * Plays a recorded trace back to a program as if the controller were attached. The constructor
 * sorts the record indexes into queues, and each open, claim, attribute query, write or read takes
 * the next record of its queue, is compared with it and answered from it. The first mismatch
 * stores a divergence, after which those calls fail. Each report played ties a recorded time to a
 * clock time, which paces later answers, listings and events. One mutex guards this state and is
 * released during waits and sink callbacks. Events come from a delivery thread on a real clock, or
 * through DeliverDueEvents.
 */
#include "sim/Replay.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/Diagnostics.h"
#include "device/TraceFormat.h"

namespace tevoro::sim {

namespace {

using std::chrono::microseconds;

// Timeouts and failed reads count as reports because they hold a place in a device's order of
// exchanges, just as data does.
bool IsReport(RecordKind kind) {
    return kind == RecordKind::Out || kind == RecordKind::In || kind == RecordKind::InTimeout ||
           kind == RecordKind::InFailed;
}

// Records of one sort taken in the order of the file. For a device's reports, also the moment the
// last one was played, in the recorded run and now.
struct Queue {
    std::vector<uint32_t> records;
    // A position in records, not a record index; records[next] is the index into the trace.
    size_t next = 0;
    bool haveLast = false;
    int64_t lastTraceUs = 0;
    Clock::TimePoint lastAt{};
    bool Done() const { return next >= records.size(); }
};

// Carries no state of its own: whether a claim succeeds is decided by the trace's next lock record
// for the path, not by whether an earlier ReplayLock is still alive.
class ReplayLock final : public HidLock {};

}  // namespace

// Shared by the controller, its backend, its event source and every handle it opened, so a handle
// may outlive the controller. The clock is held by reference only and must outlive them all.
struct ReplayController::Impl {
    Impl(RecordedTrace recorded, Clock& c);

    // --- What the program does, each checked against the trace -------------------------------

    std::unique_ptr<HidHandle> Open(const std::shared_ptr<Impl>& self, const std::string& path,
                                    HidOpenMode mode, HidError* error);
    bool Attributes(uint32_t handle, uint16_t& vendorId, uint16_t& productId);
    int Write(uint32_t handle, const uint8_t* report, size_t length);
    int Read(uint32_t handle, uint8_t* data, size_t capacity, std::chrono::milliseconds timeout);
    HidLockResult Lock(const std::string& path);

    // The listings are taken in their order, as the program's listings (at its start, after each
    // event) came one by one, with the recorded run's moments as a bound both ways: a program
    // that lists less often than the recorded one (or later) skips what that one listed before
    // this moment; one that lists more often (a poll on another rhythm) gets the listing of this
    // moment again, unless an event given since calls for the one that followed it.
    std::vector<HidInterfaceInfo> Enumerate();

    // k counts listings, not records, and must be in range. The same listing may be handed out
    // repeatedly; marking it played again changes nothing.
    std::vector<HidInterfaceInfo> Listing(size_t k) {
        played[listings[k]] = true;
        return trace.listings[trace.records[listings[k]].detail];
    }

    // --- Events --------------------------------------------------------------------------------

    bool Register(DeviceEventSink* to);
    void Unregister();

    // The next event, when it is due: every report recorded before it has been played, and the
    // recorded run had reached its time.
    bool EventDue() const;

    // Delivers one due event outside the lock; false when none was due.
    bool DeliverOne(std::unique_lock<std::mutex>& l);
    void DeliverDue();
    void DeliveryLoop();
    void Stop();

    // --- Bookkeeping (lock held) ---------------------------------------------------------------

    const std::string& PathOf(uint32_t handle) const { return trace.OpenOf(handle).path; }

    std::string Tag(uint32_t handle) const {
        return "#" + std::to_string(handle) + " (" + trace::Token(PathOf(handle)) + ")";
    }

    std::string LastLine(const Queue& q) const;
    void Play(Queue& q, uint32_t index);

    // The moment of the recorded run a report of q's device was played at.
    void Mark(Queue& q, int64_t traceUs, Clock::TimePoint at);

    // The moment of the recorded run that corresponds to now: the last report played, and the
    // time since.
    int64_t TraceNow() const {
        // With the last report recorded at 5000 us and played 200 us ago, this gives 5200. It
        // means nothing until started is set, because lastAt has no real moment before that.
        return lastTraceUs + std::chrono::duration_cast<microseconds>(clock.Now() - lastAt).count();
    }

    void Wait(Clock::Duration d);

    HidError Stopped() const {
        return {HidErrorKind::NotFound,
                "the replay has stopped (" + trace.source + " does not go on as the program did)"};
    }

    // Said once; from then on every operation fails, as on a controller that is gone.
    void Diverge(const std::string& what);

    RecordedTrace trace;
    Clock& clock;
    mutable std::mutex lock;
    std::condition_variable changed;

    // One flag for each trace record, by record index, whatever its kind.
    std::vector<bool> played;
    std::map<std::string, Queue> reports;  // by path
    // Record indexes of all devices' reports in file order. The queues in reports split the same
    // indexes by path; this list is what events are ordered against.
    std::vector<uint32_t> allReports;
    size_t nextReport = 0;  // the first report of allReports not played
    std::map<std::pair<int, std::string>, Queue> opens;  // by mode and path
    std::vector<Queue> attributes;                       // by handle
    std::map<std::string, Queue> locks;                  // by path
    std::vector<uint32_t> listings;
    size_t listingsBeforeReports = 0;
    // The listing to give next, as a position in listings. It only moves forward, and may stand
    // one past the end.
    size_t listingCursor = 0;
    std::vector<uint32_t> events;
    size_t nextEvent = 0;
    // Optional because record index 0 is a valid event.
    std::optional<uint32_t> lastEventDelivered;
    // Zero until an answer with data has been given.
    uint32_t lastAnswerLine = 0;

    bool started = false;  // a report has been played
    int64_t lastTraceUs = 0;
    Clock::TimePoint lastAt{};

    // Both the message and the stop flag: empty means the program still agrees with the trace.
    std::string divergence;

    DeviceEventSink* sink = nullptr;
    // Sink callbacks running now, with the lock released. Unregister waits for zero, and
    // deliveringThread tells it when it is being called from inside such a callback.
    int delivering = 0;
    std::thread::id deliveringThread;
    std::thread deliveryThread;
    bool stopping = false;
};

// Takes no lock, since nobody shares the object yet. Indexes are appended in rising order, so each
// queue is sorted, which the search in Enumerate depends on.
ReplayController::Impl::Impl(RecordedTrace recorded, Clock& c)
    : trace(std::move(recorded)), clock(c) {
    played.resize(trace.records.size(), false);
    attributes.resize(trace.handleOpen.size());
    for (uint32_t i = 0; i < trace.records.size(); ++i) {
        const TraceRecord& r = trace.records[i];
        if (IsReport(r.kind)) {
            // Keyed by path rather than handle, so a device that was closed and reopened keeps one
            // sequence of reports. Write and Read compare the handle separately.
            reports[trace.OpenOf(r.handle).path].records.push_back(i);
            allReports.push_back(i);
        }
        switch (r.kind) {
            case RecordKind::Open:
            // Failed and successful opens share a queue, so a recorded run that failed twice and
            // then succeeded is replayed in just that order.
            case RecordKind::OpenFailed: {
                const TraceOpen& o = trace.opens[r.detail];
                opens[{static_cast<int>(o.mode), o.path}].records.push_back(i);
                break;
            }
            case RecordKind::Attributes:
                attributes[r.handle].records.push_back(i);
                break;
            case RecordKind::Lock:
                locks[trace.locks[r.detail].path].records.push_back(i);
                break;
            case RecordKind::Enumerate:
                if (!r.timed) {
                    // Listings without a time are the ones made before the first report; their
                    // number tells Enumerate how far it may go until a report is played.
                    ++listingsBeforeReports;
                }
                listings.push_back(i);
                break;
            case RecordKind::Event:
                events.push_back(i);
                break;
            default:
                break;
        }
    }
}

// Each query uses up one record, so asking more often than the recorded run did is a divergence,
// even though the answer would be the same.
bool ReplayController::Impl::Attributes(uint32_t handle, uint16_t& vendorId, uint16_t& productId) {
    std::lock_guard l(lock);
    if (!divergence.empty()) {
        return false;
    }
    Queue& q = attributes[handle];
    if (q.Done()) {
        Diverge("the program asks " + Tag(handle) +
                " for its vendor and product ID, which the trace does not");
        return false;
    }
    const TraceRecord& r = trace.records[q.records[q.next++]];
    // The record's index is recovered from its address, because q.next has already moved on.
    played[&r - trace.records.data()] = true;
    if (r.failed) {
        return false;
    }
    // Both IDs are packed in size, vendor in the upper half: 0x12345678 gives vendor 0x1234 and
    // product 0x5678.
    vendorId = static_cast<uint16_t>(r.size >> 16);
    productId = static_cast<uint16_t>(r.size & 0xFFFF);
    return true;
}

// A report must match the device's next record in kind, handle, length and every byte before it
// counts as played. On a mismatch the record stays unplayed, so FirstUnplayedReport still points
// at or before it.
int ReplayController::Impl::Write(uint32_t handle, const uint8_t* report, size_t length) {
    std::unique_lock l(lock);
    if (!divergence.empty()) {
        return -1;
    }
    const std::span<const uint8_t> sent(report, length);
    // A path without reports gets an empty queue here, which is Done at once, and the message then
    // says "(none)".
    Queue& q = reports[PathOf(handle)];
    if (q.Done()) {
        Diverge("the program sends a report on " + Tag(handle) +
                " after the last one the trace has for it" + LastLine(q) +
                "\n  program: " + trace::HexBytes(sent));
        return -1;
    }
    const uint32_t index = q.records[q.next];
    const TraceRecord& r = trace.records[index];
    if (r.kind != RecordKind::Out || r.handle != handle) {
        Diverge("line " + std::to_string(r.line) + ": the program sends a report on " +
                Tag(handle) + " where the trace has something else\n  program: " +
                trace::HexBytes(sent) + "\n  trace:   " + trace.Describe(r));
        return -1;
    }
    const std::span<const uint8_t> recorded = trace.Bytes(r);
    if (!std::equal(sent.begin(), sent.end(), recorded.begin(), recorded.end())) {
        size_t at = 0;
        // Finds the first difference for the message: 01 02 03 against 01 02 04 stops at byte 2.
        // When one report is the beginning of the other there is no differing byte, and the two
        // lengths are named instead.
        while (at < sent.size() && at < recorded.size() && sent[at] == recorded[at]) {
            ++at;
        }
        const std::string where = at < sent.size() && at < recorded.size()
                                      ? "first at byte " + std::to_string(at)
                                      : "the program's has " + std::to_string(sent.size()) +
                                            " bytes, the trace's " +
                                            std::to_string(recorded.size());
        Diverge("line " + std::to_string(r.line) + ": the program's report on " + Tag(handle) +
                " differs from the trace's (" + where + ")\n  program: " + trace::HexBytes(sent) +
                "\n  trace:   " + trace::HexBytes(recorded));
        return -1;
    }
    Play(q, index);
    Mark(q, r.timeUs, clock.Now());
    if (!r.failed) {
        return static_cast<int>(length);
    }
    // A write the controller did not take was held before it failed; it is held as long (a
    // backend holds none longer than its bound, with room for a slow machine).
    const microseconds held = std::min<microseconds>(microseconds(r.heldUs), 2 * HID_WRITE_TIMEOUT);
    // Other threads may use their devices, and events may be delivered, while this write is held.
    l.unlock();
    Wait(held);
    l.lock();
    // Marked a second time so that what follows is timed from the failure, not from the start of
    // the write. Recorded at 1000 us and held 500 us, the new reference is 1500.
    Mark(q, r.timeUs + held.count(), clock.Now());
    return -1;
}

// Returns the number of bytes given, 0 for a recorded timeout and -1 for a failure or a
// divergence. The record is taken before the wait and its time marked after it.
int ReplayController::Impl::Read(uint32_t handle, uint8_t* data, size_t capacity,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock l(lock);
    if (!divergence.empty()) {
        return -1;
    }
    Queue& q = reports[PathOf(handle)];
    const std::string waits = " (waiting " + std::to_string(timeout.count()) + " ms)";
    if (q.Done()) {
        Diverge("the program reads an answer on " + Tag(handle) + waits +
                " after the last report the trace has for it" + LastLine(q));
        return -1;
    }
    const uint32_t index = q.records[q.next];
    const TraceRecord& r = trace.records[index];
    if (r.kind == RecordKind::Out || r.handle != handle) {
        Diverge("line " + std::to_string(r.line) + ": the program reads an answer on " +
                Tag(handle) + waits + " where the trace has\n  trace:   " + trace.Describe(r));
        return -1;
    }
    if (r.kind == RecordKind::InTimeout) {
        // For a timeout record size holds the milliseconds waited. A different wait is a
        // divergence, since the trace cannot tell what a longer or shorter one would have brought.
        if (r.size != timeout.count()) {
            Diverge("line " + std::to_string(r.line) + ": the program waits " +
                    std::to_string(timeout.count()) + " ms for an answer on " + Tag(handle) +
                    " where the trace waited " + std::to_string(r.size) + " ms");
            return -1;
        }
        // Must come before the lock is released; otherwise another reader of this device could
        // take the same record during the wait.
        Play(q, index);
        l.unlock();
        Wait(timeout);
        l.lock();
        Mark(q, r.timeUs, clock.Now());
        return 0;
    }
    // The answer (or the failure) comes as long after the report before it as it came then,
    // and never after the program's wait.
    const Clock::TimePoint now = clock.Now();
    // A device that has played no report yet has nothing to measure from, so its first answer
    // comes at once.
    Clock::TimePoint due = now;
    if (q.haveLast) {
        // With the last report at 1000 us and this one at 3500, the answer is due 2500 us after
        // that report was played. If the program has already spent 1000 of them, it waits 1500
        // more; if it has spent them all, the lower bound makes it due now.
        due = std::clamp(q.lastAt + microseconds(r.timeUs - q.lastTraceUs), now, now + timeout);
    }
    Play(q, index);
    l.unlock();
    Wait(due - now);
    l.lock();
    Mark(q, r.timeUs, clock.Now());
    if (r.kind == RecordKind::InFailed) {
        return -1;
    }
    lastAnswerLine = r.line;
    const std::span<const uint8_t> answer = trace.Bytes(r);
    // An answer longer than the caller's buffer is cut to it, and the return value is the number
    // of bytes copied.
    const size_t n = std::min(answer.size(), capacity);
    // memcpy needs valid pointers even for zero bytes, and an empty answer or buffer need not have
    // one.
    if (n != 0) {
        std::memcpy(data, answer.data(), n);
    }
    return static_cast<int>(n);
}

HidLockResult ReplayController::Impl::Lock(const std::string& path) {
    std::lock_guard l(lock);
    HidLockResult result;
    if (!divergence.empty()) {
        result.error = Stopped();
        return result;
    }
    Queue& q = locks[path];
    if (q.Done()) {
        Diverge("the program claims " + trace::Token(path) + ", which the trace does not");
        result.error = Stopped();
        return result;
    }
    const TraceRecord& r = trace.records[q.records[q.next++]];
    played[&r - trace.records.data()] = true;
    const TraceLock& recorded = trace.locks[r.detail];
    // The record holds one of three outcomes: the claim was taken, another holder was named, or it
    // failed with an error. They are tested in that order and just one field of the result is
    // filled.
    if (recorded.taken) {
        result.lock = std::make_unique<ReplayLock>();
    } else if (recorded.heldBy) {
        result.heldBy = recorded.heldBy;
    } else {
        result.error = recorded.error;
    }
    return result;
}

std::vector<HidInterfaceInfo> ReplayController::Impl::Enumerate() {
    std::lock_guard l(lock);
    if (!divergence.empty() || listings.empty()) {
        return {};
    }
    auto timed = [&](size_t k) { return trace.records[listings[k]].timed; };
    auto time = [&](size_t k) { return trace.records[listings[k]].timeUs; };
    // Once every listing has been given the cursor stands past the end, and the last listing
    // serves from then on.
    size_t at = std::min(listingCursor, listings.size() - 1);
    if (!started) {
        // Before the first report only the listings made before it.
        if (timed(at)) {
            // With two untimed listings and then a timed one, calls before the first report get
            // listings 0, 1, 1, 1 and so on. The cursor stays on the timed one, and without any
            // untimed listing the first one is given.
            at = listingsBeforeReports == 0 ? 0 : listingsBeforeReports - 1;
        } else {
            listingCursor = at + 1;
        }
        return Listing(at);
    }
    const int64_t now = TraceNow();
    // Skips what the recorded run listed before this moment. With times 100, 200 and 300 and now
    // at 250, it goes from 100 to 200 and stops, as 300 is still ahead. Untimed listings are
    // passed over whenever another follows; the search below comes back to them if that one lies
    // ahead.
    while (at + 1 < listings.size() && (!timed(at) || time(at + 1) < now)) {
        ++at;
    }
    // The chosen listing had been made by this moment, so it is used up and the cursor moves past
    // it.
    if (!timed(at) || time(at) <= now) {
        listingCursor = at + 1;
        return Listing(at);
    }
    size_t current = 0;  // the last listing made by this moment
    for (size_t k = 0; k < listings.size() && (!timed(k) || time(k) <= now); ++k) {
        current = k;
    }
    if (lastEventDelivered) {
        // Listings and events are both record indexes, so this finds the first listing recorded
        // after the event. It is given even if its time is still ahead, because a program reacting
        // to the event must see the changed devices.
        const auto after = std::upper_bound(listings.begin(), listings.end(), *lastEventDelivered);
        const auto afterEvent = static_cast<size_t>(after - listings.begin());
        if (after != listings.end() && afterEvent > current) {
            current = afterEvent;
        }
    }
    // Repeating an older listing must not pull the cursor back; only one at or beyond it moves it
    // on.
    if (current >= listingCursor) {
        listingCursor = current + 1;
    }
    return Listing(current);
}

// The thread is started once, at the first registration that needs it, and then serves later sinks
// as well. A virtual clock gets no thread: its events come only through DeliverDueEvents.
bool ReplayController::Impl::Register(DeviceEventSink* to) {
    {
        std::lock_guard l(lock);
        sink = to;
        if (!clock.IsVirtual() && !deliveryThread.joinable() && !events.empty()) {
            deliveryThread = std::thread([this] { DeliveryLoop(); });
        }
    }
    // The thread may be asleep for lack of a sink, with an event already due.
    changed.notify_all();
    return true;
}

// Clearing the sink stops new deliveries, and the wait lets a running one finish, so the caller
// may destroy the sink afterwards. A call from inside the callback does not wait, since it would
// be waiting for itself.
void ReplayController::Impl::Unregister() {
    std::unique_lock l(lock);
    sink = nullptr;
    if (deliveringThread != std::this_thread::get_id()) {
        changed.wait(l, [&] { return delivering == 0; });
    }
}

bool ReplayController::Impl::EventDue() const {
    if (sink == nullptr || nextEvent >= events.size() || !divergence.empty()) {
        return false;
    }
    const uint32_t index = events[nextEvent];
    // Reports of any device count. For an event at record 7, an unplayed report at record 5 holds
    // it back, while one at record 9 does not.
    if (nextReport < allReports.size() && allReports[nextReport] < index) {
        return false;
    }
    const TraceRecord& r = trace.records[index];
    // An untimed event needs only its place in the order. A timed one also needs a played report,
    // without which TraceNow has no reference.
    return !r.timed || (started && TraceNow() >= r.timeUs);
}

// Expects the lock held and returns with it held, but releases it around the callback, so callers
// must look at the state afresh afterwards.
bool ReplayController::Impl::DeliverOne(std::unique_lock<std::mutex>& l) {
    if (!EventDue()) {
        return false;
    }
    // Taken off the list while the lock is still held, so that a second delivering thread cannot
    // give the same event again.
    const uint32_t index = events[nextEvent++];
    played[index] = true;
    lastEventDelivered = index;
    // Copied because Unregister may clear the member as soon as the lock is released.
    DeviceEventSink* to = sink;
    ++delivering;
    deliveringThread = std::this_thread::get_id();
    // The sink may list devices, open one or unregister from within the callback, and each of
    // these takes this lock.
    l.unlock();
    to->OnDeviceEvent(static_cast<DeviceChange>(trace.records[index].detail));
    l.lock();
    deliveringThread = {};
    --delivering;
    changed.notify_all();
    return true;
}

void ReplayController::Impl::DeliverDue() {
    std::unique_lock l(lock);
    // One call may deliver several events, and a callback that plays reports can make the next one
    // due.
    while (DeliverOne(l)) {
    }
}

void ReplayController::Impl::DeliveryLoop() {
    std::unique_lock l(lock);
    while (!stopping) {
        // After a delivery the loop starts over without sleeping, so the stop flag is read again
        // and a following due event is not left waiting.
        if (DeliverOne(l)) {
            continue;
        }
        // Woken by every report played and every registration; a timed event that waits for
        // its moment only is waited for until then.
        if (sink != nullptr && nextEvent < events.size() && started) {
            const TraceRecord& r = trace.records[events[nextEvent]];
            // Only the clock is missing when no earlier report is outstanding. Otherwise the end
            // of the wait cannot be computed, and the plain wait below lasts until Mark signals.
            if (r.timed &&
                (nextReport >= allReports.size() || allReports[nextReport] > events[nextEvent])) {
                // With the last report at 1000 us and the event at 4000, it sleeps until 3000 us
                // after that report was played. Each new report moves the reference and wakes the
                // thread, which computes the moment anew.
                changed.wait_until(l, lastAt + microseconds(r.timeUs - lastTraceUs));
                continue;
            }
        }
        changed.wait(l);
    }
}

void ReplayController::Impl::Stop() {
    {
        std::lock_guard l(lock);
        // Set under the lock so that the thread cannot test the flag, miss the notification and
        // then sleep for good.
        stopping = true;
    }
    changed.notify_all();
    if (deliveryThread.joinable()) {
        // Joined without the lock, which the thread needs in order to leave its wait.
        deliveryThread.join();
    }
}

std::string ReplayController::Impl::LastLine(const Queue& q) const {
    return q.records.empty()
               ? std::string(" (none)")
               : " (line " + std::to_string(trace.records[q.records.back()].line) + ")";
}

void ReplayController::Impl::Play(Queue& q, uint32_t index) {
    played[index] = true;
    ++q.next;
    // Devices interleave, so reports may be played out of file order. With A, B, A recorded and B
    // played first, nextReport stays at 0; once the first A is played it jumps to 2.
    while (nextReport < allReports.size() && played[allReports[nextReport]]) {
        ++nextReport;
    }
}

// Two references are kept: the queue's, for the gap between reports of one device, and the common
// one, which TraceNow uses for listings and events.
void ReplayController::Impl::Mark(Queue& q, int64_t traceUs, Clock::TimePoint at) {
    q.haveLast = true;
    q.lastTraceUs = traceUs;
    q.lastAt = at;
    started = true;
    lastTraceUs = traceUs;
    lastAt = at;
    // A later moment, or one outstanding report fewer, may have made the next event due.
    changed.notify_all();
}

// Call it without the lock, as it can last as long as the recorded wait did. A moment already
// reached costs nothing.
void ReplayController::Impl::Wait(Clock::Duration d) {
    if (d > Clock::Duration::zero()) {
        clock.Elapse(d);
    }
}

// Needs the lock held. Only the first mismatch is kept, because what follows it no longer says
// anything about the trace.
void ReplayController::Impl::Diverge(const std::string& what) {
    if (!divergence.empty()) {
        return;
    }
    divergence = "replay of " + trace.source + ": " + what;
    if (lastAnswerLine != 0) {
        divergence += "\n  (the last answer the program was given: line " +
                      std::to_string(lastAnswerLine) + ")";
    }
    DebugOutput(divergence + "\nthe replay stops here: from now on the controller is gone\n");
    changed.notify_all();
}

namespace {

// Passes each call on with the handle number from the trace, which is how Impl tells two opens of
// one device apart. The lengths are copied when it is made, so ReportLengths works without the
// lock and even after a divergence.
class ReplayHandle final : public HidHandle {
public:
    ReplayHandle(std::shared_ptr<ReplayController::Impl> impl, uint32_t handle,
                 HidReportLengths lengths)
        : m_Impl(std::move(impl)), m_Handle(handle), m_Lengths(lengths) {}

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        return m_Impl->Attributes(m_Handle, vendorId, productId);
    }
    int Write(const uint8_t* report, size_t length) override {
        return m_Impl->Write(m_Handle, report, length);
    }
    int Read(uint8_t* data, size_t capacity, std::chrono::milliseconds timeout) override {
        return m_Impl->Read(m_Handle, data, capacity, timeout);
    }
    HidReportLengths ReportLengths() const override { return m_Lengths; }

private:
    std::shared_ptr<ReplayController::Impl> m_Impl;
    uint32_t m_Handle;
    HidReportLengths m_Lengths;
};

class ReplayBackend final : public HidBackend {
public:
    explicit ReplayBackend(std::shared_ptr<ReplayController::Impl> impl)
        : m_Impl(std::move(impl)) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_Impl->Enumerate(); }
    std::unique_ptr<HidHandle> Open(const std::string& path, HidOpenMode mode,
                                    HidError* error) override {
        // Passes its own shared pointer along so that the new handle can share ownership of Impl.
        return m_Impl->Open(m_Impl, path, mode, error);
    }
    HidLockResult Lock(const std::string& path) override { return m_Impl->Lock(path); }

private:
    std::shared_ptr<ReplayController::Impl> m_Impl;
};

class ReplayEvents final : public DeviceEventSource {
public:
    explicit ReplayEvents(std::shared_ptr<ReplayController::Impl> impl) : m_Impl(std::move(impl)) {}
    bool Register(DeviceEventSink* to) override { return m_Impl->Register(to); }
    void Unregister() override { m_Impl->Unregister(); }

private:
    std::shared_ptr<ReplayController::Impl> m_Impl;
};

}  // namespace

// Uses up the next open recorded for this mode and path. A recorded failure is returned with its
// recorded error and is not a divergence; only an open the trace does not have stops the replay.
std::unique_ptr<HidHandle> ReplayController::Impl::Open(const std::shared_ptr<Impl>& self,
                                                        const std::string& path, HidOpenMode mode,
                                                        HidError* error) {
    std::lock_guard l(lock);
    auto refuse = [&](HidError why) -> std::unique_ptr<HidHandle> {
        // The caller may pass no error object when it does not want the reason.
        if (error != nullptr) {
            *error = std::move(why);
        }
        return nullptr;
    };
    if (!divergence.empty()) {
        return refuse(Stopped());
    }
    Queue& q = opens[{static_cast<int>(mode), path}];
    if (q.Done()) {
        Diverge("the program opens " + trace::Token(path) + " (" + trace::ModeName(mode) +
                "), which the trace does not" +
                (q.records.empty() ? std::string()
                                   : " again after line " +
                                         std::to_string(trace.records[q.records.back()].line)));
        return refuse(Stopped());
    }
    const uint32_t index = q.records[q.next++];
    played[index] = true;
    const TraceRecord& r = trace.records[index];
    const TraceOpen& recorded = trace.opens[r.detail];
    if (r.kind == RecordKind::OpenFailed) {
        return refuse(recorded.error);
    }
    // The handle carries the recorded number, so its reports can be compared with those of the
    // same open in the trace.
    return std::make_unique<ReplayHandle>(self, r.handle, recorded.lengths);
}

ReplayController::ReplayController(RecordedTrace trace, Clock& clock)
    : m_Impl(std::make_shared<Impl>(std::move(trace), clock)),
      m_Backend(std::make_unique<ReplayBackend>(m_Impl)),
      m_Events(std::make_unique<ReplayEvents>(m_Impl)) {}

ReplayController::~ReplayController() {
    // Comes before the lock is taken, because joining the delivery thread while holding it would
    // block forever.
    m_Impl->Stop();
    std::lock_guard l(m_Impl->lock);
    const Impl& impl = *m_Impl;
    // A program that never came to the replay (a run refused for its options) is not told.
    const bool used = std::find(impl.played.begin(), impl.played.end(), true) != impl.played.end();
    if (used && impl.divergence.empty() && impl.nextReport < impl.allReports.size()) {
        size_t unplayed = 0;
        for (size_t k = impl.nextReport; k < impl.allReports.size(); ++k) {
            // Counted one by one, since reports of other devices after the first unplayed one may
            // have been played.
            unplayed += impl.played[impl.allReports[k]] ? 0 : 1;
        }
        DebugOutput("replay of " + impl.trace.source + ": the program ended with " +
                    std::to_string(unplayed) + " of the trace's reports not played, from line " +
                    std::to_string(impl.trace.records[impl.allReports[impl.nextReport]].line) +
                    "\n");
    }
}

HidBackend& ReplayController::Backend() {
    return *m_Backend;
}

DeviceEventSource& ReplayController::Events() {
    return *m_Events;
}

// Runs the sink on the calling thread and returns once no event is due. With a virtual clock, call
// it after time has moved or a report was played, or events stay pending.
void ReplayController::DeliverDueEvents() {
    m_Impl->DeliverDue();
}

// Returns a copy made under the lock, as another thread may be storing the text at that moment.
std::string ReplayController::Divergence() const {
    std::lock_guard l(m_Impl->lock);
    return m_Impl->divergence;
}

// Gives the line in the trace file, not a record index; 0 means that every report has been played.
uint32_t ReplayController::FirstUnplayedReport() const {
    std::lock_guard l(m_Impl->lock);
    const Impl& impl = *m_Impl;
    return impl.nextReport < impl.allReports.size()
               ? impl.trace.records[impl.allReports[impl.nextReport]].line
               : 0;
}

}  // namespace tevoro::sim
