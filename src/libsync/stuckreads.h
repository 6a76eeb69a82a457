#pragma once

#include "tallowmeresynclib.h"

#include <QHash>
#include <QObject>
#include <QTimer>

namespace KZM {

/**
 * Ends connections on which one of Qt's network threads reads without end. Qt reads an answer's status line,
 * head and chunk sizes a byte at a time for as long as bytes wait on the socket, without going back to its event
 * loop: an abort queued to that thread never arrives while the server goes on sending, and the thread keeps a
 * core and ever more memory. After a reply was given up, the network threads are watched for a short while: one
 * that makes thousands of one-byte reads in it reads a head without end, and the socket that received about
 * what it read is shut down under it, so that Qt sees the connection closed and takes the abort. Reads /proc:
 * on other systems nothing is done. Main thread.
 */
class TALLOWMERESYNC_EXPORT StuckReads : public QObject
{
    Q_OBJECT
public:
    /** A reply was given up: looks for endless reads soon, once for any number of calls meanwhile. */
    static void replyGivenUp();

    /** Connections shut down so far in this process. */
    static int closed() { return _closed; }

private:
    StuckReads();
    void look();
    void judge();

    QTimer _timer;
    QHash<int, QPair<qint64, qint64>> _threads; // network thread -> (read calls, bytes read) at the look
    QHash<int, qint64> _sockets; // socket -> bytes received at the look
    static int _closed;
};

} // namespace KZM
