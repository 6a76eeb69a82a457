#include "qtsingleapplication.h"

#include "qtlocalpeer.h"
#include "qtlockedfile.h"

#include <QDebug>
#include <QDir>
#include <QFileOpenEvent>
#include <QSharedMemory>
#include <QWidget>

#include <unistd.h>

namespace SharedTools {

namespace {
    constexpr int instancesSize = 1024;
    // Process ids, ended by a 0.
    constexpr int maxInstances = instancesSize / int(sizeof(qint64)) - 1;
}

QtSingleApplication::QtSingleApplication(const QString &id, int &argc, char **argv)
    : QApplication(argc, argv)
    , appId(id)
{
    const QString appSessionId = QtLocalPeer::appSessionId(appId);

    instances = new QSharedMemory(appSessionId, this);
    bool created = instances->create(instancesSize);
    if (!created && !instances->attach()) {
        qWarning() << "Failed to initialize instances shared memory: " << instances->errorString();
        delete instances;
        instances = nullptr;
        return;
    }

    QtLockedFile lockfile(instancesLockFilename());
    lockfile.open(QtLockedFile::ReadWrite);
    lockfile.lock(QtLockedFile::WriteLock);

    auto *pids = static_cast<qint64 *>(instances->data());
    if (created)
        memset(pids, 0, instancesSize);
    int count = 0;
    for (; count < maxInstances && pids[count]; ++count) {
        if (firstPeer == -1 && isRunning(pids[count]))
            firstPeer = pids[count];
    }
    if (count < maxInstances) {
        pids[count] = ::getpid();
        pids[count + 1] = 0;
    } else {
        qWarning("QtSingleApplication: %d instances registered already; this one is not listed", count);
    }

    pidPeer = new QtLocalPeer(this, peerId(::getpid()));
    connect(pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    pidPeer->isClient();

    lockfile.unlock();
}

QtSingleApplication::~QtSingleApplication()
{
    if (!instances)
        return;
    const qint64 ownPid = ::getpid();
    QtLockedFile lockfile(instancesLockFilename());
    lockfile.open(QtLockedFile::ReadWrite);
    lockfile.lock(QtLockedFile::WriteLock);

    auto *pids = static_cast<qint64 *>(instances->data());
    qint64 *newpids = pids;
    for (int i = 0; i < maxInstances && pids[i]; ++i) {
        if (pids[i] != ownPid && isRunning(pids[i]))
            *newpids++ = pids[i];
    }
    *newpids = 0;
    lockfile.unlock();
}

QString QtSingleApplication::instancesLockFilename() const
{
    QString tempPath = QDir::tempPath();
    if (!tempPath.endsWith(QLatin1Char('/')))
        tempPath += QLatin1Char('/');
    return tempPath + QtLocalPeer::appSessionId(appId) + QLatin1String("-instances");
}

QString QtSingleApplication::peerId(qint64 pid) const
{
    return appId + QLatin1Char('-') + QString::number(pid, 10);
}

bool QtSingleApplication::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        emit fileOpenRequest(static_cast<QFileOpenEvent *>(event)->file());
        return true;
    }
    return QApplication::event(event);
}

bool QtSingleApplication::isRunning(qint64 pid)
{
    if (pid == -1) {
        pid = firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(this, peerId(pid));
    return peer.isClient();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout, qint64 pid)
{
    if (pid == -1) {
        pid = firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(this, peerId(pid));
    return peer.sendMessage(message, timeout, block);
}

void QtSingleApplication::setActivationWindow(QWidget *window, bool activateOnMessage)
{
    actWin = window;
    if (!pidPeer)
        return;
    if (activateOnMessage)
        connect(pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow, Qt::UniqueConnection);
    else
        disconnect(pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow);
}

void QtSingleApplication::activateWindow()
{
    if (!actWin)
        return;
    actWin->setWindowState(actWin->windowState() & ~Qt::WindowMinimized);
    actWin->raise();
    actWin->activateWindow();
}

} // namespace SharedTools
