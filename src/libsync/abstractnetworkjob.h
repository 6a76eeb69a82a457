#pragma once

#include "tallowmeresynclib.h"

#include "account.h"
#include "replyguard.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QIODevice;
class QXmlStreamReader;

namespace KZM {

/**
 * Base of every request job. Owns one request at a time for one account and path, sends it through the
 * account, watches it with a single-shot time-out that network activity restarts, re-sends after an HTTP/2
 * content re-send failure (at most 5 times), follows redirects (at most 9, never https -> http; to another
 * origin only a GET or HEAD without body, and without the account's login or cookies; one more, or one to the
 * same URL, ends the reply as a failure), stops a reply that grows past the job's limit or trickles
 * (ReplyGuard), tells the account when its credentials were refused, and hands the final reply to
 * finished(). The job deletes itself (deleteLater) when finished() returns true. GUI thread only.
 */
class TALLOWMERESYNC_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT
public:
    explicit AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    /** Subclasses send their request first, then call this to start the time-out and log the start. */
    virtual void start();

    AccountPtr account() const { return _account; }
    QString path() const { return _path; }
    void setPath(const QString &path);
    /** The reply in flight or last finished; null once destroyed by anybody. */
    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }
    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }
    /**
     * With @p stay, a redirect is followed only within the origin the request went to or to the account's own,
     * whatever the verb: for a job whose answer becomes a file of the user's. Off by default.
     */
    void setRedirectsStayOnOrigin(bool stay);

    /** The raw "Date" header of the last finished reply. */
    QByteArray responseTimestamp() const;

    /**
     * The user-visible error text of the job: time-out, lost reply, a reply whose content the job refused,
     * "KZ-ErrorString" header, reply error.
     */
    QString errorString() const;
    /** errorString() with the message of an XML error body appended; hands the body back through @p body. */
    QString errorStringParsingBody(QByteArray *body = nullptr);
    /** "OK", or the error's enumerator name and errorString(); for log lines. */
    QString replyStatusString();

    /** The reply body every job takes unless it sets another limit: enough for an error text or a small document. */
    static constexpr qint64 defaultMaxReplySize = ReplyGuard::defaultMaxBytes;
    /**
     * Largest reply body the job takes, in bytes (defaultMaxReplySize unless set); 0 for any size, only for jobs
     * that stream the body away as it comes and judge its progress themselves. A reply that announces or brings
     * more, or (with a limit) trickles in slower than a StallWatch allows, is aborted, and errorString() says so.
     * Call before the request is sent.
     */
    void setMaxReplySize(qint64 bytes);
    /**
     * Why the bound reply was stopped as it arrived (ReplyGuard): larger than setMaxReplySize(), stalled (jobs
     * with a size limit), or a redirect in a loop or past the limit. errorString() says so.
     */
    ReplyGuard::Refusal refusal() const;
    /** The reply was aborted for being larger than setMaxReplySize(). */
    bool replyTooLarge() const { return refusal() == ReplyGuard::Refusal::TooLarge; }

    bool timedOut() const { return _timedout; }
    qint64 timeoutMsec() const { return _timer.interval(); }

    /** Binds a reply sent elsewhere like one sent by the job. */
    void adoptRequest(QNetworkReply *reply);

    /** Default time-out in seconds for every job; 0 means 300 s. Read from KESTRUM_TIMEOUT at load. */
    static int httpTimeout;
    /** The user's time-out in milliseconds: httpTimeout, or 300 s. */
    static qint64 defaultTimeoutMsec();

public Q_SLOTS:
    /** (Re)starts the time-out with @p msec; later restarts use it too. */
    void setTimeout(qint64 msec);
    /** Restarts the time-out with its current interval. */
    void resetTimeout();

Q_SIGNALS:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    /** Just before a redirect is followed; @p redirectCount counts those followed before it. */
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    /** Sends through the account; a body is re-parented to the reply and re-used by re-sends and redirects. */
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

    /** Called for every new reply, re-sends and redirects included, after the base's own connections. */
    virtual void newReplyHook(QNetworkReply *) {}
    /** The final reply arrived; true when the job is done (the base then deletes it). */
    virtual bool finished() = 0;
    /** Aborts the reply, or deletes the job when there is none. */
    virtual void onTimedOut();

    /**
     * The reply came without a network error but brought nothing the job can use: errorString() is @p text
     * until the next reply is bound, or says that the body came encoded when the reply names a Content-Encoding.
     */
    void setContentError(const QString &text);

    /** Binds @p reply; the previously bound one is destroyed (deferred) and heard from no more. */
    void setReply(QNetworkReply *reply);
    /** Stops the bound reply for @p refusal (@p limit: the size for TooLarge); errorString() then says why. */
    void refuseReply(ReplyGuard::Refusal refusal, qint64 limit = 0);
    void setupConnections(QNetworkReply *reply);
    QNetworkReply *addTimer(QNetworkReply *reply);

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    QByteArray _responseTimestamp;
    bool _timedout = false;
    bool _followRedirects = true;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;

private Q_SLOTS:
    void slotFinished();
    void slotTimeout();
    void checkRedirectLimit();

private:
    Q_DISABLE_COPY(AbstractNetworkJob)

    bool resendAfterHttp2Failure(QNetworkReply *reply);
    bool followRedirect(QNetworkReply *reply);
    /** A redirect of @p verb from @p requestedUrl to @p redirectUrl may not go there: another server. */
    bool leavesOrigin(const QByteArray &verb, const QUrl &requestedUrl, const QUrl &redirectUrl) const;
    bool redirectLoops(const QUrl &requestedUrl, const QUrl &redirectUrl) const;

    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;
    qint64 _maxReplySize = defaultMaxReplySize;
    QString _contentError; // of the bound reply
    bool _redirectsStayOnOrigin = false;
};

/** The verb of @p reply's request: the five standard ones, or the custom verb; empty when unknown. */
TALLOWMERESYNC_EXPORT QByteArray requestVerb(const QNetworkReply &reply);
/** The verb of a request of @p operation: the five standard ones, or @p request's custom verb. */
TALLOWMERESYNC_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

/**
 * The reply's error text, or "Server replied "<status> <reason>" to "<verb> <url>"" when it names the reason;
 * for a reply the credentials stopped because the server refused them, a text that says so.
 */
TALLOWMERESYNC_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);

/**
 * Whether the XML @p xml declares a document type (DTD). No answer of a server needs one, and its entities,
 * each within the XML reader's bound, can still be expanded without end in total; readers refuse such a body.
 */
TALLOWMERESYNC_EXPORT bool declaresDocumentType(const QByteArray &xml);

/** Makes @p reader, reading @p xml, fail at once when the body declares a document type. */
TALLOWMERESYNC_EXPORT void refuseDocumentType(QXmlStreamReader &reader, const QByteArray &xml);
/** Makes @p reader fail for the document type it has just read (a body read piece by piece). */
TALLOWMERESYNC_EXPORT void raiseDocumentTypeError(QXmlStreamReader &reader);

/**
 * For a reply whose body could not be read: a text that says the server encoded it, when the reply names a
 * Content-Encoding other than identity (the client takes bodies as they come and decodes none); empty otherwise.
 */
TALLOWMERESYNC_EXPORT QString encodedBodyText(const QNetworkReply &reply);

/** The "message" (else the last "exception") of a server XML "error" body; empty for anything else. */
TALLOWMERESYNC_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);

/** @p baseError followed by " (<message>)" when @p body holds a server error message. */
TALLOWMERESYNC_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);

} // namespace KZM
