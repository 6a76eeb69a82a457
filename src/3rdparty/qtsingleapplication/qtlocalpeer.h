#pragma once

#include "qtlockedfile.h"

#include <QObject>
#include <QString>

class QLocalServer;

namespace SharedTools {

/**
 * One named endpoint on a local socket. The process that holds the name's lock file listens on the socket and
 * emits each message it receives; any other process can send it messages. A message travels as a big-endian
 * 32-bit length and that many bytes of UTF-8, and is answered with "ack". The lock file and the socket live in
 * the user's private runtime directory; without one, or where either belongs to another user, the peer neither
 * claims nor reaches the name. Names carry the user id, and only processes of the same user may connect. Main
 * thread only.
 */
class QtLocalPeer : public QObject
{
    Q_OBJECT
public:
    /** The endpoint named after @p appId (the program's path when empty); claims nothing yet. */
    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());

    /**
     * True when another process owns the name. Otherwise this peer owns it from now on (it takes the lock and
     * listens) and the answer is false.
     */
    bool isClient();

    /**
     * Hands @p message to the process that owns the name and waits up to @p timeout ms for each step (connect,
     * write, acknowledgement); with @p block also until the receiver hangs up. True when "ack" came back. A
     * peer that finds nobody owning the name claims it and answers false.
     */
    bool sendMessage(const QString &message, int timeout, bool block);

    QString applicationId() const { return id; }

    /** "qtsingleapplication-" + checksum of @p appId + "-" + user id, both in hexadecimal. */
    static QString appSessionId(const QString &appId);
    /**
     * Where the names of the instances live: the user's private runtime directory ($XDG_RUNTIME_DIR, else one
     * made below the temporary directory), only when it is a directory of this user that nobody else may enter.
     * Empty, with a warning, otherwise. Looked up once per process.
     */
    static QString runtimeDirectory();

    /** Longest message accepted; a connection announcing more is dropped. */
    static constexpr quint32 maxMessageSize = 1024 * 1024;

Q_SIGNALS:
    /** A whole message arrived and was acknowledged; @p socket is the connection it came on. */
    void messageReceived(const QString &message, QObject *socket);

protected Q_SLOTS:
    void receiveConnection();

protected:
    QString id;
    QString socketName;
    QLocalServer *server = nullptr;
    QtLockedFile lockFile;

private:
    Q_DISABLE_COPY(QtLocalPeer)
};

} // namespace SharedTools
