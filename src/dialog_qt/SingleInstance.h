#pragma once
// One dialog per user: the first instance holds a lock file in the user's runtime directory and
// listens on a local socket; a later one finds the lock taken, asks the first one to come forward
// and ends.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tevoro {

class SingleInstance final : public QObject {
public:
    // name: the same for every instance of one user (DefaultName()).
    explicit SingleInstance(QString name);
    ~SingleInstance() override;

    // "tevoro-update-" and the user's id. The lock file and the socket are in the user's runtime
    // directory ($XDG_RUNTIME_DIR; the temporary directory without one).
    static QString DefaultName();

    // True when this is the first instance: it then calls onRaise each time a later one starts
    // (on the thread of the event loop). False when another instance runs: it has been asked to
    // come forward (within a second), and this one should end. A lock that cannot be taken while
    // no other instance holds it (a runtime folder that cannot be written) is no reason to end:
    // true, and a line on the diagnostic output says this one runs without it.
    bool Claim(std::function<void()> onRaise = RaiseWindows);

    // Brings every visible top-level window of the program to the front.
    static void RaiseWindows();

private:
    // After a failed tryLock: the lock is held by a process that runs.
    bool HeldByAnother() const;

    QString m_Name;  // the socket's path
    std::unique_ptr<QLockFile> m_Lock;
    QLocalServer m_Server;
    std::function<void()> m_OnRaise;
};

}  // namespace tevoro
