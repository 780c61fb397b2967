#include "dialog_qt/SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWidget>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/Diagnostics.h"

namespace tevoro {

namespace {

constexpr int kAskMs = 1000;

QString RuntimePath(const QString& file) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        dir = QDir::tempPath();
    }
    return QDir(dir).filePath(file);
}

}  // namespace

SingleInstance::SingleInstance(QString name)
    : m_Name(RuntimePath(name + QStringLiteral(".socket"))),
      m_Lock(std::make_unique<QLockFile>(RuntimePath(name + QStringLiteral(".lock")))) {
    // A lock left by a program that died is taken over at once.
    m_Lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    m_Server.close();
}

QString SingleInstance::DefaultName() {
    return QStringLiteral("tevoro-update-") + QString::number(::getuid());
}

void SingleInstance::RaiseWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->showNormal();
            window->raise();
            window->activateWindow();
        }
    }
}

bool SingleInstance::HeldByAnother() const {
    // The file is there and could not be taken over: it names a process that runs (a lock of a
    // program that ended is taken over at once, unless it cannot be removed).
    if (m_Lock->error() != QLockFile::LockFailedError) {
        return false;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (!m_Lock->getLockInfo(&pid, &host, &application) || pid <= 0) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool SingleInstance::Claim(std::function<void()> onRaise) {
    if (!m_Lock->tryLock(0) && !HeldByAnother()) {
        // No other dialog holds it: the lock cannot be made here (a runtime folder that cannot
        // be written) or one left behind cannot be removed. Nothing then keeps a second dialog
        // away, but nothing says one runs either: this one starts, and says why it is alone.
        const char* why = m_Lock->error() == QLockFile::PermissionError ? "permission denied"
                          : m_Lock->error() == QLockFile::LockFailedError
                              ? "a lock left by a program that ended cannot be removed"
                              : "it cannot be created";
        DebugOutput("the lock that keeps Tevoro Update to one dialog, " +
                    m_Lock->fileName().toStdString() + ", cannot be taken (" + why +
                    "); this dialog starts without it\n");
        return true;
    }
    if (!m_Lock->isLocked()) {
        QLocalSocket socket;
        socket.connectToServer(m_Name);
        if (socket.waitForConnected(kAskMs)) {
            socket.write("raise\n");
            socket.waitForBytesWritten(kAskMs);
            socket.disconnectFromServer();
        } else {
            DebugOutput("another Tevoro Update runs, but could not be asked to come forward: " +
                        socket.errorString().toStdString() + "\n");
        }
        return false;
    }
    m_OnRaise = std::move(onRaise);
    // A socket left by an instance that died would keep listen() from working.
    QLocalServer::removeServer(m_Name);
    m_Server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_Server.listen(m_Name)) {
        DebugOutput("later dialogs cannot ask this one to come forward: " +
                    m_Server.errorString().toStdString() + "\n");
        return true;
    }
    connect(&m_Server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_Server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (m_OnRaise) {
                m_OnRaise();
            }
        }
    });
    return true;
}

}  // namespace tevoro
