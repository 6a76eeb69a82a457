#include "stuckreads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#endif

namespace KZM {

Q_LOGGING_CATEGORY(lcStuckReads, "corbelle.sync.stuckreads", QtInfoMsg)

namespace {

    // Time for an abort to reach a thread that takes its events, and the window the reads are counted in.
    const int watchMsec = 200;
    // An honest head of a few kilobytes takes a thread a few hundred one-byte reads, within a millisecond.
    const qint64 endlessReads = 20000;

    // Per network thread of Qt's: (read calls, bytes read) so far.
    QHash<int, QPair<qint64, qint64>> networkThreadReads()
    {
        QHash<int, QPair<qint64, qint64>> out;
#ifdef Q_OS_LINUX
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(tid + QLatin1String("/comm")));
            // QThread names the system thread after the QNetworkAccessManager's thread object, cut short.
            if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("QNetworkAccessM"))
                continue;
            QFile io(tasks.filePath(tid + QLatin1String("/io")));
            if (!io.open(QIODevice::ReadOnly))
                continue;
            qint64 calls = -1;
            qint64 bytes = -1;
            for (const QByteArray &line : io.readAll().split('\n')) {
                if (line.startsWith("syscr: "))
                    calls = line.mid(7).toLongLong();
                else if (line.startsWith("rchar: "))
                    bytes = line.mid(7).toLongLong();
            }
            if (calls >= 0 && bytes >= 0)
                out.insert(tid.toInt(), { calls, bytes });
        }
#endif
        return out;
    }

    // Per TCP socket of the process: the bytes it received so far.
    QHash<int, qint64> socketsReceived()
    {
        QHash<int, qint64> out;
#ifdef Q_OS_LINUX
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            if (!QFileInfo(fds.filePath(name)).symLinkTarget().contains(QLatin1String("socket:[")))
                continue;
            const int fd = name.toInt();
            tcp_info info {};
            socklen_t size = sizeof(info);
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                && size >= socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))) {
                out.insert(fd, qint64(info.tcpi_bytes_received));
            }
        }
#endif
        return out;
    }

} // namespace

int StuckReads::_closed = 0;

StuckReads::StuckReads()
{
    _timer.setSingleShot(true);
    _timer.setInterval(watchMsec);
    connect(&_timer, &QTimer::timeout, this, &StuckReads::judge);
}

void StuckReads::replyGivenUp()
{
#ifdef Q_OS_LINUX
    static StuckReads *instance = new StuckReads;
    if (!instance->_timer.isActive())
        instance->look();
#endif
}

void StuckReads::look()
{
    _threads = networkThreadReads();
    _sockets = socketsReceived();
    _timer.start();
}

void StuckReads::judge()
{
    const QHash<int, QPair<qint64, qint64>> threads = networkThreadReads();
    const QHash<int, qint64> sockets = socketsReceived();
    for (auto thread = threads.cbegin(); thread != threads.cend(); ++thread) {
        if (!_threads.contains(thread.key()))
            continue;
        const qint64 calls = thread->first - _threads.value(thread.key()).first;
        const qint64 bytes = thread->second - _threads.value(thread.key()).second;
        if (calls < endlessReads || bytes > 2 * calls)
            continue;
        // The socket it reads received, meanwhile, about what it read: the thread takes all that comes.
        for (auto socket = sockets.cbegin(); socket != sockets.cend(); ++socket) {
            if (!_sockets.contains(socket.key()))
                continue;
            const qint64 received = socket.value() - _sockets.value(socket.key());
            if (received < bytes / 2 || received > 2 * bytes + 65536)
                continue;
            qCWarning(lcStuckReads) << "A network thread reads an answer's head without end on socket" << socket.key()
                                    << ":" << calls << "reads of one byte in" << watchMsec << "ms; closing the connection";
            // Not closed: the descriptor stays Qt's, which closes it once it sees the connection gone, and then
            // resets it, so that the server stops sending too.
            const linger reset { 1, 0 };
            setsockopt(socket.key(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            if (::shutdown(socket.key(), SHUT_RDWR) == 0)
                ++_closed;
        }
    }
    _threads.clear();
    _sockets.clear();
}

} // namespace KZM
