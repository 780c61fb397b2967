#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT as a call on the UI thread (a self-pipe read by a
// QSocketNotifier), so the dialog can stop a running update cleanly instead of dying in it. A
// signal ignored when the watch begins (nohup) is left ignored. One watch at a time; the handlers
// in place before it come back when it is destroyed.

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

namespace tevoro {

inline constexpr int kWatchedSignals = 4;

class SignalWatch final : public QObject {
public:
    // onSignal runs on the thread of the event loop, with the signal's number.
    explicit SignalWatch(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~SignalWatch() override;
    // False when the pipe or the handlers could not be set up (the signals then act as before).
    bool IsActive() const { return m_Active; }

private:
    void OnReadable();

    std::function<void(int)> m_OnSignal;
    int m_Pipe[2] = {-1, -1};
    bool m_Active = false;
    QSocketNotifier* m_Notifier = nullptr;
    struct sigaction m_Previous[kWatchedSignals] {};
    bool m_Watched[kWatchedSignals] = {};
};

}  // namespace tevoro
