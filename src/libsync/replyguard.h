#pragma once

#include "tallowmeresynclib.h"

#include "stallwatch.h"

#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;

namespace KZM {

/**
 * Watches one reply as it arrives and stops it (abort) when it brings what nobody takes: a body larger than the
 * limit, announced or kept, one that trickles in slower than a StallWatch allows, or, for a request the server
 * answers at once, an answer that does not go on for longer than the user's time-out (answerMsec()): no head since
 * the request went out, or no content since the head (Qt reads a head without end, or a chunk size without end,
 * where nobody can see it). A slow answer that gets there within that time is taken; while the user is asked about
 * the reply (a certificate), nothing is watched. The limits count the bytes as the server sent them: every request
 * names the encoding it accepts (AccessManager), so Qt inflates nothing, and a body with a Content-Encoding arrives
 * as it is. Every request the system sends is watched by one: the network jobs' replies and the few sent outside a
 * job. A reply with a limit reads at most one byte past it (or past its read-ahead) ahead of its reader, so that
 * once stopped it costs no more bytes than that while the abort travels to the network thread. The guard is a
 * child of its reply; networkReplyErrorString() says why it stopped one. GUI thread, or the thread of the reply.
 */
class TALLOWMERESYNC_EXPORT ReplyGuard : public QObject
{
    Q_OBJECT
public:
    enum class Refusal {
        None,
        TooLarge, ///< more than the limit, announced or kept
        Stalled, ///< less than StallWatch::minimumBytes in a window
        TooManyRedirects, ///< a redirect in a loop or past the follower's limit
        NoAnswer, ///< an answer to a request answered at once that did not go on within answerMsec()
        HeldBack, ///< not sent: such a request went unanswered a short time ago (AccessManager)
    };

    /** What a reply may bring unless its sender says otherwise: enough for an error text or a small document. */
    static constexpr qint64 defaultMaxBytes = qint64(4) << 20;
    /**
     * How long the answer to a request the server answers at once (GET, HEAD, PROPFIND, OPTIONS) may take to
     * go on: from the end of the request to its head, and from the head to the first byte of its body. A
     * quarter more than the user's time-out (AbstractNetworkJob::defaultTimeoutMsec()), read when the reply is
     * made: a job's own time-out comes first unless other transfers keep restarting it.
     */
    static qint64 answerMsec();

    /**
     * Watches @p reply, keeping at most @p maxBytes of its body (0: any size, for a caller that reads the body
     * away as it comes); with @p watchProgress a reply that trickles is stopped too. A reply that has a guard
     * already keeps it, with these limits. Returns the guard. The access manager watches every reply it makes
     * with the defaults; a sender that takes more or less sets its own limits before the reply runs.
     */
    static ReplyGuard *watch(QNetworkReply *reply, qint64 maxBytes = defaultMaxBytes, bool watchProgress = true);
    /** The guard of @p reply; null when it has none. */
    static ReplyGuard *of(const QNetworkReply &reply);

    /**
     * For a reader that takes the body as it comes: the network thread reads at most @p bytes (and one more)
     * ahead of it, and the limit counts every byte that arrived, not only those still unread. 0: up to the
     * limit again.
     */
    void setReadAhead(qint64 bytes);

    /**
     * Stops the reply for @p refusal, unless it was stopped already; @p limit is the size for TooLarge, the
     * milliseconds for NoAnswer and HeldBack.
     */
    void refuse(Refusal refusal, qint64 limit = 0);

    /**
     * While the user is asked about the reply, its answer is not watched (and counts for no hold-back); once
     * resumed, the watch starts over. Calls nest.
     */
    void pauseWatch();
    void resumeWatch();

    Refusal refusal() const { return _refusal; }
    /** The user-visible text of the refusal; empty for none. */
    QString refusalText() const;

private:
    ReplyGuard(QNetworkReply *reply, qint64 maxBytes, bool watchProgress);
    void checkHeaders();
    void checkSize();
    void checkProgress(qint64 received);
    void applyReadBufferSize();
    void requestSending();
    void keepReading();
    void headArrived();
    void answerBegan();
    void noAnswer();

    QNetworkReply *_reply;
    qint64 _maxBytes;
    qint64 _readAhead = 0; // 0: up to the limit
    bool _watchProgress;
    Refusal _refusal = Refusal::None;
    qint64 _refusedLimit = 0;
    qint64 _received = 0;
    bool _sending = false;
    StallWatch _stallWatch;
    QTimer _headTimer;
    qint64 _answerMsec = 0;
    bool _answerBegun = false;
    int _paused = 0;
    QMetaMethod _readBufferFreed; // the reply's signal that keepReading() emits; invalid when it has none
};

/** Whether the server answers @p verb at once, its work done before it sends the head. */
TALLOWMERESYNC_EXPORT bool answeredAtOnce(const QByteArray &verb);

} // namespace KZM
