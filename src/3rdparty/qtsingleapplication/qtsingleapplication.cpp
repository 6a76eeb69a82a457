/*
 * Keeps a registry file with the process ids of the running instances of an application and lets
 * them message each other. Each instance adds its id at start, remembers the first listed one that
 * still runs as the default receiver, and listens on a peer named after its own id. On exit it
 * takes itself and ended instances off the list. The registry is read and rewritten under a
 * separate lock file.
 */
#include "qtsingleapplication.h"

#include "qtlocalpeer.h"
#include "qtlockedfile.h"

#include <QDebug>
#include <QFileOpenEvent>
#include <QWidget>

#include <unistd.h>

namespace SharedTools {

namespace {
    constexpr int maxInstances = 127;
}

QtSingleApplication::QtSingleApplication(const QString &id, int &argc, char **argv)
    : QApplication(argc, argv)
    , appId(id)
{
    if (QtLocalPeer::runtimeDirectory().isEmpty())
        return;
    QtLockedFile lockfile(instancesLockFilename());
    if (!openOwnLockFile(lockfile))
        return;
    // Held until our own peer listens: an instance starting meanwhile waits here and then finds
    // our id listed and our peer claimed. Released earlier, it could read our id and take us for
    // ended.
    lockfile.lock(QtLockedFile::WriteLock);

    QList<qint64> pids = readRegistry();
    for (const qint64 pid : qAsConst(pids)) {
        // The earliest listed instance still running wins, and later ones are not probed. With
        // 410, 522 and 530 listed and 410 ended, firstPeer becomes 522; 410 stays listed until
        // some instance exits.
        if (firstPeer == -1 && isRunning(pid))
            firstPeer = pid;
    }
    if (pids.size() < maxInstances)
        pids << ::getpid();
    else
        qWarning("QtSingleApplication: %d instances registered already; this one is not listed", int(pids.size()));
    writeRegistry(pids);
    registered = true;

    pidPeer = new QtLocalPeer(this, peerId(::getpid()));
    connect(pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    // Called for its effect, not its answer: it takes the peer's lock and starts listening.
    pidPeer->isClient();

    lockfile.unlock();
}

QtSingleApplication::~QtSingleApplication()
{
    if (!registered)
        return;
    QtLockedFile lockfile(instancesLockFilename());
    if (!openOwnLockFile(lockfile))
        return;
    lockfile.lock(QtLockedFile::WriteLock);

    QList<qint64> others;
    for (const qint64 pid : readRegistry()) {
        // Our own id is ruled out before the probe: fcntl locks belong to the process, so probing
        // our own peer would succeed and then release the lock pidPeer holds.
        if (pid != ::getpid() && isRunning(pid))
            others << pid;
    }
    writeRegistry(others);
    lockfile.unlock();
}

QString QtSingleApplication::registryFilename() const
{
    return QtLocalPeer::runtimeDirectory() + QLatin1Char('/') + QtLocalPeer::appSessionId(appId)
        + QLatin1String("-registry");
}

QList<qint64> QtSingleApplication::readRegistry() const
{
    QList<qint64> pids;
    QFile file(registryFilename());
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    while (pids.size() < maxInstances && !file.atEnd()) {
        bool ok = false;
        const qint64 pid = file.readLine(32).trimmed().toLongLong(&ok);
        if (ok && pid > 0)
            pids << pid;
    }
    return pids;
}

// The caller must hold the instances lock, as the file is truncated and then filled, and a reader
// in between would see a partial list.
void QtSingleApplication::writeRegistry(const QList<qint64> &pids) const
{
    QFile file(registryFilename());
    if (pids.isEmpty()) {
        file.remove();
        return;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning("QtSingleApplication: cannot write %s", qPrintable(file.fileName()));
        return;
    }
    for (const qint64 pid : pids)
        file.write(QByteArray::number(pid) + '\n');
}

// Not the registry file itself, because QtLockedFile deletes its file on unlocking and the list
// would be lost.
QString QtSingleApplication::instancesLockFilename() const
{
    return QtLocalPeer::runtimeDirectory() + QLatin1Char('/') + QtLocalPeer::appSessionId(appId)
        + QLatin1String("-instances");
}

bool QtSingleApplication::openOwnLockFile(QtLockedFile &file)
{
    if (file.open(QIODevice::ReadWrite) && file.isOwnFile())
        return true;
    qWarning("QtSingleApplication: cannot use %s; running without a single instance", qPrintable(file.fileName()));
    file.close();
    return false;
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

// Probes by trying to claim the peer's name. A refused lock means the process lives; a granted one
// is given up again when the temporary peer is destroyed on return.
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
    // Without a private runtime directory or a usable lock file the constructor creates no peer,
    // so there is no signal to connect.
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
    // Clears only the minimized bit, so a maximized window comes back maximized.
    actWin->setWindowState(actWin->windowState() & ~Qt::WindowMinimized);
    actWin->raise();
    actWin->activateWindow();
}

} // namespace SharedTools
