/*
 * Lets processes of one user find each other by name and pass messages. The constructor derives a
 * socket path from the id and opens a lock file beside it without locking it. isClient() then
 * settles the role: whoever gets the lock listens on the socket. sendMessage() asks isClient()
 * first, so it sends only when the lock is held elsewhere, and receiveConnection() reads and
 * answers in the owner's event loop.
 */
#include "qtlocalpeer.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace SharedTools {

namespace {
    // How long a sender may keep the receiving main thread waiting for the length of its message.
    constexpr qint64 lengthWaitLimitMs = 5000;
}

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , id(appId)
{
    if (id.isEmpty())
        id = QCoreApplication::applicationFilePath();

    server = new QLocalServer(this);
    // Other users must not hand the running program options (a configuration folder, for one).
    server->setSocketOptions(QLocalServer::UserAccessOption);

    const QString directory = runtimeDirectory();
    if (directory.isEmpty())
        return;
    socketName = directory + QLatin1Char('/') + appSessionId(id);
    lockFile.setFileName(socketName + QLatin1String("-lockfile"));
    if (lockFile.open(QIODevice::ReadWrite) && !lockFile.isOwnFile()) {
        qWarning("QtLocalPeer: %s belongs to another user; not using it", qPrintable(lockFile.fileName()));
        lockFile.close();
    }
}

QString QtLocalPeer::runtimeDirectory()
{
    static const QString directory = [] {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        struct stat info;
        // Group and others must have no access: mode 0700 leaves no bits after the mask and
        // passes, 0750 leaves 050 and is refused.
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            qWarning("QtSingleApplication: no private runtime directory (%s); running without a single instance",
                qPrintable(path));
            return QString();
        }
        return path;
    }();
    return directory;
}

QString QtLocalPeer::appSessionId(const QString &appId)
{
    const QByteArray idc = appId.toUtf8();
    // Sixteen bits keep the name short however long the id is, since socket paths have a small
    // length limit. User id 1000 ends the name in "-3e8".
    const quint16 idNum = qChecksum(idc.constData(), uint(idc.size()));
    return QLatin1String("qtsingleapplication-") + QString::number(idNum, 16) + QLatin1Char('-')
        + QString::number(::getuid(), 16);
}

bool QtLocalPeer::isClient()
{
    // A repeated call must stop here, or it would go on to remove the socket this peer listens on.
    if (lockFile.isLocked())
        return false;
    // No name of ours to claim or to reach.
    if (!lockFile.isOpen())
        return false;

    if (!lockFile.lock(QtLockedFile::WriteLock, false))
        return true;

    // Done only under the lock: a socket file left by a crashed owner would make listen() fail,
    // but without the lock this could delete the socket of a running one.
    if (!QLocalServer::removeServer(socketName))
        qWarning("QtSingleCoreApplication: could not cleanup socket");
    if (!server->listen(socketName))
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", qPrintable(server->errorString()));
    connect(server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection, Qt::UniqueConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout, bool block)
{
    if (!isClient())
        return false;
    // The command line must not go to a socket someone else put there.
    struct stat info;
    // lstat() judges the name itself, so a symbolic link to a socket is refused too.
    if (::lstat(QFile::encodeName(socketName).constData(), &info) != 0 || !S_ISSOCK(info.st_mode)
        || info.st_uid != ::geteuid()) {
        qWarning("QtLocalPeer: %s is no socket of this user; not sending", qPrintable(socketName));
        return false;
    }

    QLocalSocket socket;
    bool connOk = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each attempt gets half the time: a timeout of 5000 ms means at most about 2500 + 250 +
        // 2500 ms here.
        socket.connectToServer(socketName);
        connOk = socket.waitForConnected(timeout / 2);
        if (connOk || attempt)
            break;
        // The running instance may be between two turns of its event loop.
        const struct timespec ts = { 0, 250 * 1000 * 1000 };
        nanosleep(&ts, nullptr);
    }
    if (!connOk)
        return false;

    const QByteArray uMsg = message.toUtf8();
    QDataStream ds(&socket);
    ds.writeBytes(uMsg.constData(), uint(uMsg.size()));
    bool res = socket.waitForBytesWritten(timeout);
    res &= socket.waitForReadyRead(timeout);
    res &= (socket.read(3) == QByteArrayLiteral("ack"));
    // An acknowledged connection is not closed by receiveConnection(), so this wait, which has no
    // limit, lasts until a messageReceived handler closes the socket or the receiver ends.
    if (block)
        socket.waitForDisconnected(-1);
    return res;
}

void QtLocalPeer::receiveConnection()
{
    QLocalSocket *socket = server->nextPendingConnection();
    if (!socket)
        return;

    const auto drop = [socket] { socket->deleteLater(); };

    QElapsedTimer waited;
    waited.start();
    // All four length bytes must be there before the stream reads them; a short read would leave
    // the length 0 and pass for an empty message. The limit is checked between waits of up to 1 s,
    // so a silent sender can hold this loop for about 6 s.
    while (socket->bytesAvailable() < qint64(sizeof(quint32))) {
        if (!socket->isValid() || waited.elapsed() > lengthWaitLimitMs)
            return drop();
        socket->waitForReadyRead(1000);
    }

    QDataStream ds(socket);
    quint32 remaining = 0;
    ds >> remaining;
    if (remaining > maxMessageSize) {
        qWarning("QtLocalPeer: Message of %u bytes refused", remaining);
        return drop();
    }

    QByteArray uMsg(int(remaining), Qt::Uninitialized);
    char *dest = uMsg.data();
    int got = 0;
    // The 2 s limit applies to each gap between pieces, not to the whole message. If 5000 bytes
    // arrive as 3000 and 2000, remaining goes 5000, 2000, 0. A length of 0 passes through once and
    // gives an empty message.
    do {
        got = ds.readRawData(dest, int(remaining));
        if (got < 0)
            break;
        remaining -= quint32(got);
        dest += got;
    } while (remaining && socket->waitForReadyRead(2000));

    if (got < 0) {
        qWarning("QtLocalPeer: Message reception failed %s", qPrintable(socket->errorString()));
        delete socket;
        return;
    }
    if (remaining) {
        // Never acknowledged: the sender learns that the message did not get through.
        qWarning("QtLocalPeer: Message incomplete, %u bytes missing; dropped", remaining);
        return drop();
    }

    const QString message = QString::fromUtf8(uMsg);
    // Answered before the signal, so that a slow handler does not use up the sender's timeout.
    socket->write("ack", qstrlen("ack"));
    socket->waitForBytesWritten(1000);
    emit messageReceived(message, socket);

    // The receiver may still use the connection; it goes when the sender hangs up.
    if (socket->state() == QLocalSocket::UnconnectedState)
        socket->deleteLater();
    else
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace SharedTools
