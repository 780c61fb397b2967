/*
 * Answers a mocked hidraw node's ioctl, read and write requests, which umockdev delivers as
 * signals, from a controller behind HidBackend. Each open handle has a Client record with its own
 * controller handle, its own report queue and at most one outstanding wait. Writes and information
 * requests are answered inside the signal callback, while a read or HIDRAW_WAIT may stay parked
 * until the pump thread, another callback or a removal settles it. m_Lock guards the client map,
 * presence, generation, identity and counters. Settled answers gather in m_Done under that lock
 * and leave through the Outbox after it is released, to run on umockdev's own main context. The
 * constructor starts the pump, and requests arrive once Attach has connected the handlers.
 */
#include "vcontroller/HidrawNode.h"

#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "vcontroller/HidrawWait.h"

namespace tevoro::vc {

namespace {

constexpr size_t kQueueLimit = 64;  // hidraw keeps at most this many reports per reader
constexpr size_t kMaxInput = 64;    // the controller's input reports
// A read that waits without a time-out asks the controller this long at a time.
constexpr auto kOpenEndedSlice = std::chrono::milliseconds(100);

// For answers given straight from a signal callback, already on umockdev's thread. Answers to
// parked requests go through Send instead, because the pump thread may produce them.
void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// Copied in host byte order, as the client reads the same four bytes back as an int32_t.
std::vector<uint8_t> Int32Bytes(int32_t value) {
    std::vector<uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

}  // namespace

// A client's request answered outside the lock: bytes copied into its buffer, then the result.
struct HidrawNode::Completion {
    UMockdevIoctlClient* client = nullptr;  // ref held
    UMockdevIoctlData* data = nullptr;      // ref held; may be null
    std::vector<uint8_t> bytes;
    long result = 0;
    int error = 0;

    // Consumes the refs each entry holds, so an entry may be run once. The bytes must be in the
    // client's buffer before the completion, and the refs must last until after it. A failed read
    // carries no bytes and leaves the buffer untouched.
    static void RunAll(std::vector<Completion>& done) {
        for (Completion& c : done) {
            if (c.data != nullptr && !c.bytes.empty()) {
                std::memcpy(c.data->data, c.bytes.data(),
                            std::min(c.bytes.size(), static_cast<size_t>(c.data->data_len)));
            }
            umockdev_ioctl_client_complete(c.client, c.result, c.error);
            if (c.data != nullptr) {
                g_object_unref(c.data);
            }
            g_object_unref(c.client);
        }
        done.clear();
    }
};

// Answers on their way to umockdev's thread; shared with the callbacks queued on its context, which
// may run after the node is gone.
struct HidrawNode::Outbox {
    std::mutex lock;
    std::vector<Completion> queue;
    bool closed = false;

    // Takes the whole queue under the lock and completes it after release, so a Send on another
    // thread is not held up. One run may deliver the answers of several Sends; the later callbacks
    // then find an empty queue and do nothing.
    static gboolean Flush(gpointer data) {
        Outbox& box = **static_cast<std::shared_ptr<Outbox>*>(data);
        std::vector<Completion> done;
        {
            std::lock_guard guard(box.lock);
            done.swap(box.queue);
        }
        Completion::RunAll(done);
        return G_SOURCE_REMOVE;
    }
    // GLib calls this when it drops the callback. It deletes that callback's own shared_ptr, which
    // may be the last one keeping the Outbox alive.
    static void Release(gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); }
};

struct HidrawNode::Client {
    // The value of m_Generation when the handle was opened; a later removal makes the two differ
    // for good.
    uint64_t generation = 0;
    std::unique_ptr<HidHandle> sim;  // null: opened while the device was away
    bool failed = false;             // the controller turned this handle down
    // Filled by the pump for every live client, whether or not it is waiting, so a report read on
    // behalf of one program reaches the others too.
    std::deque<std::vector<uint8_t>> reports;
    // A poll or read waiting for a report; refs held on both while it waits.
    UMockdevIoctlClient* waiting = nullptr;
    // Where the answer goes: the read's own buffer, or the resolved int32_t of a HIDRAW_WAIT.
    UMockdevIoctlData* waitData = nullptr;
    bool waitIsRead = false;
    std::optional<TimePoint> deadline;  // none: no limit
    bool asked = false;                 // the controller was read for this wait at least once
};

HidrawNode::HidrawNode(HidBackend& sim, std::string controllerPath, NodeIdentity identity,
                       size_t reportSize)
    : m_Sim(sim),
      m_ReportSize(reportSize),
      m_Descriptor(ReportDescriptor(reportSize)),
      m_Outbox(std::make_shared<Outbox>()),
      m_Identity(std::move(identity)),
      m_ControllerPath(std::move(controllerPath)) {
    // Started in the body, once every member is constructed, because PumpLoop uses the lock and
    // the client map at once.
    m_Pump = std::thread([this] { PumpLoop(); });
}

// The order matters: the signals are cut first so no new request arrives, then the waits are
// dropped and the pump joined, and the outbox is emptied last, when the pump can no longer add to
// it.
HidrawNode::~HidrawNode() {
    if (m_Handler != nullptr) {
        g_signal_handlers_disconnect_by_data(m_Handler, this);
        g_object_unref(m_Handler);
    }
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(m_Lock);
        // Set under the lock, so the pump cannot check it, miss the change and then sleep through
        // the notification.
        m_Stopping = true;
        for (auto& [handle, c] : m_Clients) {
            if (c->waiting != nullptr) {
                // The program is gone or going: nothing is answered any more.
                if (c->waitData != nullptr) {
                    g_object_unref(c->waitData);
                }
                g_object_unref(c->waiting);
                c->waiting = nullptr;
            }
        }
        m_Clients.clear();
    }
    m_Wake.notify_all();
    // Returns after any controller read in progress has ended. The pump's own ClientPtr keeps that
    // handle alive although the map is already cleared.
    m_Pump.join();
    {
        std::lock_guard guard(m_Outbox->lock);
        // A Flush still queued on the context holds its own reference to the Outbox and will find
        // the queue empty.
        m_Outbox->closed = true;
        for (Completion& c : m_Outbox->queue) {
            if (c.data != nullptr) {
                g_object_unref(c.data);
            }
            g_object_unref(c.client);
        }
        m_Outbox->queue.clear();
    }
    if (GMainContext* context = m_Context.load()) {
        g_main_context_unref(context);
    }
}

// Remembers the main context umockdev calls back on, so that the pump thread can send answers
// there. It has to run inside a callback, where the current source or the thread default names
// that context. The first one found is kept, with a ref the destructor drops.
void HidrawNode::NoteContext() {
    if (m_Context.load() != nullptr) {
        return;
    }
    GSource* source = g_main_current_source();
    GMainContext* context =
        source != nullptr ? g_source_get_context(source) : g_main_context_get_thread_default();
    if (context != nullptr) {
        GMainContext* none = nullptr;
        g_main_context_ref(context);
        // If another thread stored a context first, the ref just taken is given back.
        if (!m_Context.compare_exchange_strong(none, context)) {
            g_main_context_unref(context);
        }
    }
}

// The refs held by each entry move into the outbox with it, and RunAll or the destructor releases
// them.
void HidrawNode::Send(std::vector<Completion> done) {
    if (done.empty()) {
        return;
    }
    {
        std::lock_guard guard(m_Outbox->lock);
        if (m_Outbox->closed) {
            return;
        }
        for (Completion& c : done) {
            m_Outbox->queue.push_back(std::move(c));
        }
    }
    // Runs Flush at once when this is umockdev's thread, else queues it there.
    g_main_context_invoke_full(m_Context.load(), G_PRIORITY_DEFAULT, &Outbox::Flush,
                               new std::shared_ptr<Outbox>(m_Outbox), &Outbox::Release);
}

bool HidrawNode::Attach(UMockdevTestbed* testbed, const std::string& devnode, std::string& error) {
    m_Handler = umockdev_ioctl_base_new();
    // The handlers are connected before the node is attached, so the first client to open it is
    // already seen.
    g_signal_connect(m_Handler, "handle-ioctl", G_CALLBACK(&HidrawNode::OnIoctl), this);
    g_signal_connect(m_Handler, "handle-read", G_CALLBACK(&HidrawNode::OnRead), this);
    g_signal_connect(m_Handler, "handle-write", G_CALLBACK(&HidrawNode::OnWrite), this);
    g_signal_connect(m_Handler, "client-connected", G_CALLBACK(&HidrawNode::OnConnected), this);
    g_signal_connect(m_Handler, "client-vanished", G_CALLBACK(&HidrawNode::OnVanished), this);
    GError* e = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), m_Handler, &e)) {
        error = std::string("cannot serve ") + devnode + ": " + (e ? e->message : "unknown error");
        g_clear_error(&e);
        return false;
    }
    return true;
}

gboolean HidrawNode::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<HidrawNode*>(self)->NoteContext();
    static_cast<HidrawNode*>(self)->Ioctl(client);
    // TRUE tells umockdev the request is taken care of; the completion itself may follow much
    // later, as for a parked wait.
    return TRUE;
}
gboolean HidrawNode::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<HidrawNode*>(self)->NoteContext();
    static_cast<HidrawNode*>(self)->Read(client);
    return TRUE;
}
gboolean HidrawNode::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<HidrawNode*>(self)->NoteContext();
    static_cast<HidrawNode*>(self)->Write(client);
    return TRUE;
}
void HidrawNode::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<HidrawNode*>(self)->NoteContext();
    static_cast<HidrawNode*>(self)->Connected(client);
}
void HidrawNode::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<HidrawNode*>(self)->Vanished(client);
}

void HidrawNode::Connected(UMockdevIoctlClient* client) {
    auto c = std::make_shared<Client>();
    bool present = false;
    std::string path;
    {
        std::lock_guard lock(m_Lock);
        // Generation and presence are taken together before the open. If the device is removed
        // while the open runs, the stored generation is already out of date and the handle counts
        // as dead.
        c->generation = m_Generation;
        present = m_Present;
        path = m_ControllerPath;
    }
    if (present) {
        // Opened without the lock, so the pump and other callbacks can go on meanwhile.
        c->sim = m_Sim.Open(path, HidOpenMode::Probe, nullptr);
    }
    std::lock_guard lock(m_Lock);
    m_Clients[client] = std::move(c);
}

// A vanished client gets no answer; the refs of its wait are just dropped. The pump may still be
// reading through this record, and its ClientPtr keeps the record until that read ends.
void HidrawNode::Vanished(UMockdevIoctlClient* client) {
    std::lock_guard lock(m_Lock);
    const auto it = m_Clients.find(client);
    if (it == m_Clients.end()) {
        return;
    }
    Client& c = *it->second;
    if (c.waiting != nullptr) {
        if (c.waitData != nullptr) {
            g_object_unref(c.waitData);
        }
        g_object_unref(c.waiting);
        c.waiting = nullptr;
    }
    m_Clients.erase(it);
}

// Call with m_Lock held. The returned pointer keeps the record alive after the lock is released,
// which Write relies on.
HidrawNode::ClientPtr HidrawNode::Find(UMockdevIoctlClient* client) {
    const auto it = m_Clients.find(client);
    return it != m_Clients.end() ? it->second : nullptr;
}

// A handle does not come back to life after a replug. One opened at generation 0 is dead once a
// removal makes it 1, even when the device is present again; a handle opened after the arrival
// stores 1 and is alive.
bool HidrawNode::AliveLocked(const Client& c) const {
    return c.sim != nullptr && !c.failed && m_Present && c.generation == m_Generation;
}

void HidrawNode::Ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Handled ahead of the liveness check, because a wait on a dead handle succeeds and reports
    // WAIT_GONE in its bits, where the other hidraw requests fail with ENODEV.
    if (request == HIDRAW_WAIT) {
        Wait(client, arg);
        return;
    }
    if (_IOC_TYPE(request) != 'H') {
        Complete(client, -1, ENOTTY);
        return;
    }
    bool alive = false;
    {
        std::lock_guard lock(m_Lock);
        const ClientPtr c = Find(client);
        alive = c != nullptr && AliveLocked(*c);
    }
    if (!alive) {
        Complete(client, -1, ENODEV);
        return;
    }
    AnswerInfo(client, arg, request);
}

void HidrawNode::AnswerInfo(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                            unsigned long request) {
    NodeIdentity id;
    {
        std::lock_guard lock(m_Lock);
        // Copied under the lock, since DeviceArrived may change the product id at the same time.
        id = m_Identity;
    }
    const unsigned nr = _IOC_NR(request);
    const size_t size = _IOC_SIZE(request);
    GError* e = nullptr;
    // Gives a new ref to the client's memory behind the argument, or null when it cannot be
    // reached, which ends in EFAULT below.
    auto resolve = [&](size_t length) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, length, &e);
        g_clear_error(&e);
        return d;
    };
    long result = 0;
    int error = 0;
    UMockdevIoctlData* d = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
        if ((d = resolve(sizeof(int))) != nullptr) {
            const int n = static_cast<int>(m_Descriptor.size());
            std::memcpy(d->data, &n, sizeof n);
        }
    } else if (request == HIDIOCGRDESC) {
        if ((d = resolve(sizeof(hidraw_report_descriptor))) != nullptr) {
            uint32_t asked = 0;
            std::memcpy(&asked, d->data, sizeof asked);
            // The client states in the size field how many bytes it wants. With the limit of 4096,
            // a request for 4095 is served and one for 4096 gets EINVAL.
            if (asked > HID_MAX_DESCRIPTOR_SIZE - 1) {
                result = -1;
                error = EINVAL;
            } else {
                std::memcpy(d->data + offsetof(hidraw_report_descriptor, value),
                            m_Descriptor.data(), std::min<size_t>(asked, m_Descriptor.size()));
            }
        }
    } else if (request == HIDIOCGRAWINFO) {
        if ((d = resolve(sizeof(hidraw_devinfo))) != nullptr) {
            hidraw_devinfo info{};
            info.bustype = BUS_USB;
            // The field is signed, so an id of 0x8000 or above shows as negative until the reader
            // casts it back to 16 unsigned bits.
            info.vendor = static_cast<__s16>(id.vendorId);
            info.product = static_cast<__s16>(id.productId);
            std::memcpy(d->data, &info, sizeof info);
        }
    } else if (nr == 0x04 || nr == 0x05 || nr == 0x08) {  // HIDIOCGRAWNAME, PHYS, UNIQ (len)
        const std::string& text = nr == 0x04 ? id.name : nr == 0x05 ? id.phys : id.uniq;
        // The count includes the closing NUL when it fits. For the text "Pad", a buffer of 64 gets
        // 4 bytes, while a buffer of 2 gets "Pa" with no NUL and a result of 2.
        const size_t n = std::min(text.size() + 1, size);
        if (n == 0) {
            Complete(client, 0, 0);
            return;
        }
        if ((d = resolve(n)) != nullptr) {
            std::memcpy(d->data, text.c_str(), n);
            result = static_cast<long>(n);
        }
    } else {
        Complete(client, -1, ENOTTY);
        return;
    }
    if (d == nullptr) {
        Complete(client, -1, EFAULT);
        return;
    }
    Complete(client, result, error);
    g_object_unref(d);
}

// The int32_t argument carries the time-out in milliseconds in and the readiness bits out.
void HidrawNode::Wait(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* e = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int32_t), &e);
    g_clear_error(&e);
    if (d == nullptr) {
        Complete(client, -1, EFAULT);
        return;
    }
    int32_t timeoutMs = 0;
    std::memcpy(&timeoutMs, d->data, sizeof timeoutMs);
    std::vector<Completion> done;
    {
        std::lock_guard lock(m_Lock);
        const ClientPtr c = Find(client);
        // A handle holds one wait at a time, so a second request while one is parked is answered
        // at once instead of replacing it.
        if (c == nullptr || c->waiting != nullptr) {
            done.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)), d,
                            Int32Bytes(WAIT_GONE), 0, 0});
        } else {
            c->waiting = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
            // The ref from the resolve call passes to the record here; nothing else in this method
            // releases it.
            c->waitData = d;
            c->waitIsRead = false;
            c->asked = false;
            if (timeoutMs >= 0) {
                c->deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            } else {
                c->deadline.reset();
            }
            // Answered at once when a report waits or the device is gone; else once the
            // controller has been read for it (with no wait at all for a time-out of 0).
            SettleLocked(*c, TimePoint::min());
            if (c->waiting != nullptr) {
                // Wakes the pump if it sleeps for want of a waiter. If it is reading for another
                // client, it finds this wait on its next turn.
                m_Wake.notify_all();
            }
            done = TakeDoneLocked();
        }
    }
    Send(std::move(done));
}

void HidrawNode::Read(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<Completion> done;
    {
        std::lock_guard lock(m_Lock);
        const ClientPtr c = Find(client);
        if (c == nullptr || c->waiting != nullptr) {
            done.push_back(
                {static_cast<UMockdevIoctlClient*>(g_object_ref(client)), nullptr, {}, -1, EIO});
        } else {
            c->waiting = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
            // The argument is lent by the request, so a ref is taken to keep the buffer until the
            // read is answered.
            c->waitData = static_cast<UMockdevIoctlData*>(g_object_ref(arg));
            c->waitIsRead = true;
            // A read has no limit. A deadline left from an earlier wait would distort the pump's
            // choice of reader and its read time.
            c->deadline.reset();
            SettleLocked(*c, TimePoint::min());
            if (c->waiting != nullptr) {
                m_Wake.notify_all();
            }
            done = TakeDoneLocked();
        }
    }
    Send(std::move(done));
}

void HidrawNode::Write(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    ClientPtr c;
    {
        std::lock_guard lock(m_Lock);
        c = Find(client);
        if (c == nullptr || !AliveLocked(*c)) {
            c = nullptr;
        }
    }
    if (c == nullptr) {
        Complete(client, -1, ENODEV);
        return;
    }
    // Written without the lock, so a slow controller does not stall the pump. The local ClientPtr
    // keeps the handle open if the client vanishes meanwhile.
    const int n = c->sim->Write(arg->data, static_cast<size_t>(arg->data_len));
    int error = 0;
    {
        std::lock_guard lock(m_Lock);
        if (n < 0) {
            // Gone (an unplug, a restart) or a report the controller did not take.
            error = AliveLocked(*c) ? EIO : ENODEV;
        } else {
            ++m_ReportsOut;
        }
    }
    // An accepted report counts as written in full: the result is the length the client passed,
    // not the number the controller returned.
    Complete(client, n < 0 ? -1 : arg->data_len, error);
}

// Completing calls into umockdev, which must not wait on our lock: answers are queued on m_Done
// and sent once the lock is released.
std::vector<HidrawNode::Completion> HidrawNode::TakeDoneLocked() {
    std::vector<Completion> done;
    done.swap(m_Done);
    return done;
}

// Ends the client's wait if it can be answered now, else leaves it parked. A read takes a queued
// report first, even after a removal, and fails with EIO once the queue is empty and the handle is
// dead. A HIDRAW_WAIT leaves the report queued and only tells that it is there, along with
// WAIT_GONE if the handle is dead.
void HidrawNode::SettleLocked(Client& c, TimePoint now) {
    if (c.waiting == nullptr) {
        return;
    }
    const bool alive = AliveLocked(c);
    // No ref is taken here: on an early return the client still owns both, and on the way out they
    // pass to m_Done.
    Completion done{c.waiting, c.waitData, {}, 0, 0};
    if (c.waitIsRead) {
        if (!c.reports.empty()) {
            std::vector<uint8_t>& report = c.reports.front();
            const size_t n = std::min(report.size(), static_cast<size_t>(c.waitData->data_len));
            // A short buffer cuts the report and the rest is lost: a 64-byte report read with 16
            // bytes yields 16, and the next read starts at the next report.
            report.resize(n);
            done.bytes = std::move(report);
            done.result = static_cast<long>(n);
            c.reports.pop_front();
            // Counted on delivery, so one report read by two clients counts twice.
            ++m_ReportsIn;
        } else if (!alive) {
            done.result = -1;
            done.error = EIO;
        } else {
            return;
        }
    } else {
        const int32_t bits = (c.reports.empty() ? 0 : WAIT_REPORT) | (alive ? 0 : WAIT_GONE);
        // A wait ends at its time once the controller has been read for it (even with no time
        // left by then): each poll gives the controller one chance, as a read does.
        const bool expired = c.asked && c.deadline && now >= *c.deadline;
        // With a time-out of 0 the deadline has passed at once, but asked is still false, so the
        // wait stays. After the pump's read asked is true, and the wait ends with the report bit
        // or with 0.
        if (bits == 0 && !expired) {
            return;
        }
        done.bytes = Int32Bytes(bits);
    }
    c.waiting = nullptr;
    c.waitData = nullptr;
    m_Done.push_back(std::move(done));
}

void HidrawNode::DeviceRemoved() {
    std::vector<Completion> done;
    {
        std::lock_guard lock(m_Lock);
        m_Present = false;
        // Makes every handle opened so far dead for good, so the settling below ends each parked
        // request.
        ++m_Generation;
        for (auto& [handle, c] : m_Clients) {
            SettleLocked(*c, std::chrono::steady_clock::now());
        }
        done = TakeDoneLocked();
    }
    Send(std::move(done));
}

void HidrawNode::DeviceArrived(uint16_t productId, std::string controllerPath) {
    std::lock_guard lock(m_Lock);
    // The generation stays as the removal left it, so older handles remain dead and a program must
    // open the node again. The new path serves later opens.
    m_Present = true;
    m_Identity.productId = productId;
    m_ControllerPath = std::move(controllerPath);
}

uint64_t HidrawNode::ReportsIn() const {
    std::lock_guard lock(m_Lock);
    return m_ReportsIn;
}

uint64_t HidrawNode::ReportsOut() const {
    std::lock_guard lock(m_Lock);
    return m_ReportsOut;
}

// Holds m_Lock except while sending answers or reading the controller. Each turn settles the
// waits, sends what is finished, and otherwise reads the controller once for one waiter. With
// nobody waiting the controller is not read at all.
void HidrawNode::PumpLoop() {
    std::vector<Completion> done;
    std::unique_lock lock(m_Lock);
    while (!m_Stopping) {
        const TimePoint now = std::chrono::steady_clock::now();
        ClientPtr reader;
        for (auto& [handle, c] : m_Clients) {
            SettleLocked(*c, now);
            // Picks the waiter with the nearest deadline; one without a limit comes last. Of waits
            // with 50 ms, no limit and 20 ms left, the 20 ms one is chosen.
            if (c->waiting != nullptr &&
                (reader == nullptr ||
                 (c->deadline && (!reader->deadline || *c->deadline < *reader->deadline)))) {
                reader = c;
            }
        }
        if (!m_Done.empty()) {
            done = TakeDoneLocked();
            lock.unlock();
            Send(std::move(done));
            done.clear();
            lock.lock();
            // The clients may have changed while the lock was released, so the choice of reader is
            // made afresh.
            continue;
        }
        if (reader == nullptr) {
            m_Wake.wait(lock);
            continue;
        }
        // The controller is read for the waiting client, with what is left of its time-out.
        auto timeout = kOpenEndedSlice;
        if (reader->deadline) {
            // Rounded up, so 0.4 ms left becomes a 1 ms read rather than a spin of zero-length
            // ones. A deadline already past gives 0, a single read without waiting.
            timeout = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(*reader->deadline - now, std::chrono::steady_clock::duration::zero()));
        }
        const uint64_t generation = reader->generation;
        lock.unlock();
        uint8_t buffer[kMaxInput];
        // The handle is not null: a client without one is not alive, and SettleLocked has already
        // ended its wait. The lock is released so that writes and a removal can go on during the
        // read.
        const int n = reader->sim->Read(buffer, sizeof buffer, timeout);
        lock.lock();
        // Marks just the client read for. Of two waits with a time-out of 0, the first is answered
        // on the next turn and the second is then read for in its place.
        reader->asked = true;
        if (n > 0) {
            std::vector<uint8_t> report(buffer, buffer + std::min<size_t>(n, m_ReportSize));
            for (auto& [handle, c] : m_Clients) {
                // Each live client gets its own copy. One that already has 64 reports queued
                // misses this one and keeps the older ones.
                if (AliveLocked(*c) && c->reports.size() < kQueueLimit) {
                    c->reports.push_back(report);
                }
            }
        } else if (n < 0 && generation == m_Generation) {
            // The next turn then ends this client's wait, with WAIT_GONE or EIO. After a removal
            // the generations differ and the handle is dead anyway, so the mark is not needed.
            reader->failed = true;  // the controller has this handle for dead
        }
    }
}

}  // namespace tevoro::vc
