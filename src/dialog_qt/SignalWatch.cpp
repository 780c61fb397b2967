/*
 * Carries a termination signal out of its handler into ordinary code: the handler writes the
 * signal's number as one byte to a pipe, the notifier wakes the event loop, and OnReadable passes
 * each byte to the callback. The handler finds the pipe through one process-wide descriptor, so a
 * second watch would take it from the first.
 */
#include "dialog_qt/SignalWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "base/Diagnostics.h"

namespace tevoro {

namespace {

constexpr int kSignals[kWatchedSignals] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<int> g_SignalPipeWrite{-1};

extern "C" void OnTerminationSignal(int signalNumber) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = g_SignalPipeWrite.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), m_OnSignal(std::move(onSignal)) {
    if (::pipe2(m_Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        DebugOutput(u"Termination signals cannot be watched: no pipe\n");
        return;
    }
    // Set before any handler is installed, so the first signal already finds the pipe.
    g_SignalPipeWrite.store(m_Pipe[1]);
    m_Notifier = new QSocketNotifier(m_Pipe[0], QSocketNotifier::Read, this);
    connect(m_Notifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kWatchedSignals; ++i) {
        // Whoever started the dialog with the signal ignored (nohup) asked for that.
        if (::sigaction(kSignals[i], nullptr, &m_Previous[i]) == 0 &&
            m_Previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        // Stays false for a skipped signal, so the destructor restores only handlers replaced
        // here.
        m_Watched[i] = ::sigaction(kSignals[i], &action, &m_Previous[i]) == 0;
    }
    m_Active = true;
}

SignalWatch::~SignalWatch() {
    if (m_Active) {
        for (int i = 0; i < kWatchedSignals; ++i) {
            if (m_Watched[i]) {
                ::sigaction(kSignals[i], &m_Previous[i], nullptr);
            }
        }
    }
    // Cleared before the pipe closes, or a late handler could write to a reused descriptor number.
    g_SignalPipeWrite.store(-1);
    delete m_Notifier;
    for (const int fd : m_Pipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void SignalWatch::OnReadable() {
    unsigned char bytes[16];
    for (;;) {
        // The pipe is non-blocking, so once drained read() returns -1 and ends the loop; 20
        // waiting bytes come as 16, then 4.
        const ssize_t n = ::read(m_Pipe[0], bytes, sizeof bytes);
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            m_OnSignal(bytes[i]);
        }
    }
}

}  // namespace tevoro
