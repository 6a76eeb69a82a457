#pragma once

#include "tallowmeresynclib.h"

#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

namespace KZM {

/**
 * The proxy @p manager sends a request for @p url through, as Qt picks it: the manager's proxy factory, its own
 * proxy, or else the application's. NoProxy when the request goes straight to the server.
 */
TALLOWMERESYNC_EXPORT QNetworkProxy proxyForUrl(const QNetworkAccessManager &manager, const QUrl &url);

/** "host:port" of @p proxy, as texts for the user name it. */
TALLOWMERESYNC_EXPORT QString proxyDisplayName(const QNetworkProxy &proxy);

/**
 * The network access manager of every account. Each request gets the common headers (User-Agent, Accept,
 * a fresh X-Request-ID), the WebDAV content type for PROPFIND and, over https, permission to use HTTP/2.
 * A raw "cookie" header of a request is also stored in the manager's KZM::CookieJar.
 * A plain-http request through an HTTP proxy with a login carries that login from the start: a proxy that
 * refuses a request without it may close the connection before it read the body, and Qt then never sees the
 * refusal it would answer with the login.
 * Every request names the encoding it accepts ("Accept-Encoding: identity" unless the sender names one), so Qt
 * never inflates a body: a reply arrives as the server sent it, whatever Content-Encoding it names. Every reply
 * is watched by a ReplyGuard with its default limits, which a sender may change.
 * A request the server answers at once whose answer did not go on for the user's time-out
 * (ReplyGuard::answerMsec()) is not sent again to that server with that verb for a while (twice as long after
 * each further one, at most 15 minutes, and no more once such an answer came): it fails at once, its guard
 * refused for Refusal::HeldBack.
 * Subclasses that authenticate add their headers in createRequest() and then call this one.
 */
class TALLOWMERESYNC_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);
    ~AccessManager() override;

    /** Stores "name=value" (split at the first "=") in the jar for @p url. */
    void setRawCookie(const QByteArray &rawCookie, const QUrl &url);

    /** The answer to @p reply did not begin in time: such requests are held back for a while. */
    void noteUnanswered(const QNetworkReply &reply);
    /** An answer to @p reply began: such requests go out again at once. */
    void noteAnswered(const QNetworkReply &reply);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    Q_DISABLE_COPY(AccessManager)

    struct HeldBack
    {
        int strikes = 0;
        QElapsedTimer since; // the last unanswered one
        qint64 forMsec = 0;
    };
    /** Milliseconds until a request like @p request with @p verb may go out; 0: at once. */
    qint64 heldBackMsec(const QByteArray &verb, const QNetworkRequest &request) const;

    QHash<QString, HeldBack> _heldBack; // by verb and origin
};

} // namespace KZM
