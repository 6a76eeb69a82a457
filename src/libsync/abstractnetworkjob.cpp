/*
 * Carries one network request from sending to its final answer, across HTTP/2 resends and
 * redirects. sendRequest() or adoptRequest() installs a reply as the current one and connects it;
 * its activity signals restart a shared timeout, and its end runs slotFinished(). That either
 * sends a follow-up request, which replaces the reply, or reports the result and lets finished()
 * decide whether the job deletes itself. The free functions at the end turn replies and XML error
 * bodies into readable text.
 */
#include "abstractnetworkjob.h"

#include "abstractcredentials.h"
#include "accessmanager.h"
#include "replyguard.h"
#include "utility.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QXmlStreamReader>

namespace KZM {

Q_LOGGING_CATEGORY(lcNetworkJob, "corbelle.sync.networkjob", QtInfoMsg)

namespace {

    const int fallbackTimeoutMsec = 300 * 1000;
    // A job is sent at most six times for this reason: the first attempt and five resends.
    const int maxHttp2Resends = 5;
    const int maxRedirects = 9;

    // Missing ports are filled in, so an https address without a port equals the same one with
    // port 443. One default serves both sides, because differing schemes have already failed the
    // comparison.
    bool sameOrigin(const QUrl &a, const QUrl &b)
    {
        const QString scheme = a.scheme().toLower();
        const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
        return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
            && a.port(defaultPort) == b.port(defaultPort);
    }

} // namespace

// In seconds. An unset or non-numeric variable reads as 0, which defaultTimeoutMsec() takes as
// "use the fallback": 20 gives 20000 ms, 0 gives 300000 ms.
int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("KESTRUM_TIMEOUT");

qint64 AbstractNetworkJob::defaultTimeoutMsec()
{
    return httpTimeout ? qint64(httpTimeout) * 1000 : fallbackTimeoutMsec;
}

AbstractNetworkJob::AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    _timer.setSingleShot(true);
    _timer.setInterval(static_cast<int>(defaultTimeoutMsec()));
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    // setupConnections() ties the reply's signals to networkActivity, so through this one
    // connection any sign of life restarts the timeout.
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);

    // A running transfer of the same account keeps every other job of it alive.
    if (_account)
        connect(_account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    // This job may hold the last reference to its account while the account owns it (a sendRequest() job is the
    // account's child, others hang below its credentials): leave the parent first, or the account's end, which
    // the release of _account below may start, would delete this half-destroyed job a second time.
    setParent(nullptr);
    // Deferred: the job may be destroyed from inside a notification of its own reply.
    if (_reply) {
        _reply->disconnect(this);
        _reply->deleteLater();
    }
}

// Starts the timeout and logs; it sends nothing itself. The constructor tolerates a null account,
// but this method does not.
void AbstractNetworkJob::start()
{
    _timer.start();

    const QUrl url = _account->url();
    // Put together from scheme, host and path alone, which keeps user info and query out of the
    // log.
    const QString displayUrl = QStringLiteral("%1://%2%3")
                                   .arg(url.scheme(), url.host(QUrl::FullyDecoded), url.path(QUrl::FullyDecoded));
    const QString parentName = parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+" << _path << parentName;
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

void AbstractNetworkJob::setRedirectsStayOnOrigin(bool stay)
{
    _redirectsStayOnOrigin = stay;
}

void AbstractNetworkJob::setMaxReplySize(qint64 bytes)
{
    _maxReplySize = bytes;
}

QByteArray AbstractNetworkJob::responseTimestamp() const
{
    return _responseTimestamp;
}

// QTimer::start() with a value also stores it as the interval, so later calls of resetTimeout()
// use the new length too. The countdown begins at once, even before start().
void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(static_cast<int>(msec));
}

void AbstractNetworkJob::resetTimeout()
{
    _timer.stop();
    _timer.start();
}

// Used for the first request as well as for resends and redirects, so each new reply gets the same
// timer, connections and hook. The reply becomes the owner of the body.
QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req,
    QIODevice *requestBody)
{
    QNetworkReply *reply = _account->sendRawRequest(verb, url, req, requestBody);
    // The body moves to the new reply before an earlier reply (its old parent) goes away.
    _requestBody = requestBody;
    if (_requestBody)
        _requestBody->setParent(reply);
    addTimer(reply);
    setReply(reply);
    setupConnections(reply);
    // Comes last, so that the hook sees a reply that is already current and connected.
    newReplyHook(reply);
    return reply;
}

// Takes over a reply created elsewhere. _requestBody is not touched: only a body given to
// sendRequest() is known to the code that rewinds it for a resend or redirect.
void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    addTimer(reply);
    setReply(reply);
    setupConnections(reply);
    newReplyHook(reply);
}

QNetworkReply *AbstractNetworkJob::addTimer(QNetworkReply *reply)
{
    // Lets code that holds only the reply reach this job's timer. It is a pointer to a member, so
    // it is valid no longer than the job.
    reply->setProperty("timer", QVariant::fromValue(&_timer));
    return reply;
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    if (_reply && _reply != reply) {
        // Often called from inside the old reply's finished(): it must not be destroyed synchronously there.
        QNetworkReply *old = _reply;
        old->disconnect(this);
        old->deleteLater();
    }
    _reply = reply;
    // The text described the content of the previous reply and must not be reported for the new
    // one.
    _contentError.clear();
}

void AbstractNetworkJob::setupConnections(QNetworkReply *reply)
{
    // Jobs that stream the body away (no size limit) judge its progress themselves.
    ReplyGuard::watch(reply, _maxReplySize, _maxReplySize > 0);
    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    if (reply->manager()) {
        // The manager outlives single replies and setupConnections() runs again for each resend or
        // redirect; without UniqueConnection, every round would add another connection to it.
        connect(reply->manager(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &AbstractNetworkJob::networkActivity, Qt::UniqueConnection);
    }
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::checkRedirectLimit);
}

// A missing reply and a reply without a guard both count as not refused.
ReplyGuard::Refusal AbstractNetworkJob::refusal() const
{
    const ReplyGuard *guard = _reply ? ReplyGuard::of(*_reply) : nullptr;
    return guard ? guard->refusal() : ReplyGuard::Refusal::None;
}

void AbstractNetworkJob::refuseReply(ReplyGuard::Refusal refusal, qint64 limit)
{
    if (ReplyGuard *guard = _reply ? ReplyGuard::of(*_reply) : nullptr)
        guard->refuse(refusal, limit);
}

// Runs when the headers arrive, before the body has been read, and stops only redirects that loop
// or are too many. The other reasons not to follow are judged in followRedirect() once the reply
// has finished. Calls from a reply that is no longer current are ignored, and an earlier refusal
// keeps its reason.
void AbstractNetworkJob::checkRedirectLimit()
{
    QNetworkReply *reply = _reply;
    if (!reply || sender() != reply || !_followRedirects || refusal() != ReplyGuard::Refusal::None)
        return;
    const QUrl requestedUrl = reply->request().url();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (redirectUrl.isEmpty())
        return;
    if (redirectUrl.isRelative())
        redirectUrl = requestedUrl.resolved(redirectUrl);
    // A redirect that is not followed is no answer: the reply ends as a failure that says why, and its body,
    // however long, is not read.
    if (redirectLoops(requestedUrl, redirectUrl))
        refuseReply(ReplyGuard::Refusal::TooManyRedirects);
}

// The count holds the redirects already followed: with 0 to 8 another may follow, with 9 the tenth
// is refused. checkRedirectLimit() and followRedirect() both ask here, so they agree on the limit.
bool AbstractNetworkJob::redirectLoops(const QUrl &requestedUrl, const QUrl &redirectUrl) const
{
    return requestedUrl == redirectUrl || _redirectCount >= maxRedirects;
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    QUrl url = Utility::concatUrlPath(_account->url(), relativePath);
    // Drops a query that the account's own address may carry, so that callers start from a bare
    // path.
    url.setQuery(QString());
    return url;
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    QUrl url = Utility::concatUrlPath(_account->davUrl(), relativePath);
    url.setQuery(QString());
    return url;
}

// The order matters. An HTTP/2 resend comes before the error report, so a failure that is retried
// is not announced. A redirect comes before the credential check, so only the final answer is
// judged. When either sends a new request the method returns early, and the new reply's end brings
// control back here.
void AbstractNetworkJob::slotFinished()
{
    _timer.stop();
    QNetworkReply *reply = _reply;
    if (!reply)
        return;

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    if (reply->error() == QNetworkReply::ContentReSendError
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        if (resendAfterHttp2Failure(reply))
            return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        if (!_ignoreCredentialFailure || reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << reply->error() << errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError)
                qCWarning(lcNetworkJob) << reply->rawHeader("Proxy-Authenticate");
        }
        emit networkError(reply);
    }

    _responseTimestamp = reply->rawHeader("Date");

    if (followRedirect(reply))
        return;

    AbstractCredentials *creds = _account->credentials();
    // stillValid() is asked even if credential failures are ignored; only the reaction to its
    // answer is left out.
    if (creds && !creds->stillValid(reply) && !_ignoreCredentialFailure)
        _account->handleInvalidCredentials();

    // With false the job stays alive, and whoever implements finished() is responsible for ending
    // it later.
    if (finished()) {
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << _path;
        deleteLater();
    }
}

// Repeats the request with the same verb, address and headers. Returning false makes
// slotFinished() treat the failure as final.
bool AbstractNetworkJob::resendAfterHttp2Failure(QNetworkReply *reply)
{
    const QByteArray verb = requestVerb(*reply);
    const QUrl url = reply->request().url();
    // A sequential device cannot be rewound, so what was already sent from it is gone; without a
    // verb the request cannot be rebuilt.
    if ((_requestBody && _requestBody->isSequential()) || verb.isEmpty()) {
        qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable" << url << verb
                                << _requestBody.data();
        return false;
    }
    if (_http2ResendCount >= maxHttp2Resends) {
        qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted" << url
                                << _http2ResendCount;
        return false;
    }

    qCInfo(lcNetworkJob) << "HTTP2 resending" << url;
    ++_http2ResendCount;
    // slotFinished() stopped the timer, so the new attempt needs it running again.
    _timer.start();
    if (_requestBody) {
        // The failed attempt may have closed the body or read part of it; the resend must start at
        // its first byte.
        if (!_requestBody->isOpen())
            _requestBody->open(QIODevice::ReadOnly);
        _requestBody->seek(0);
    }
    sendRequest(verb, url, reply->request(), _requestBody);
    return true;
}

// Returns true only if a new request was sent. Each refusal returns false, and slotFinished() then
// handles the redirect reply itself as the job's answer.
bool AbstractNetworkJob::followRedirect(QNetworkReply *reply)
{
    const QUrl requestedUrl = reply->request().url();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!_followRedirects || redirectUrl.isEmpty())
        return false;

    // A location such as "/b" is completed from the requested address, so the origin checks below
    // compare full addresses.
    if (redirectUrl.isRelative())
        redirectUrl = requestedUrl.resolved(redirectUrl);

    if (reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery()
        && !redirectUrl.hasQuery() && !_requestBody) {
        // Only a warning: the redirect is still followed if it passes the checks below.
        qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
    }

    const QByteArray verb = requestVerb(*reply);
    if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
        qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
        return false;
    }
    if (leavesOrigin(verb, requestedUrl, redirectUrl)) {
        qCWarning(lcNetworkJob) << this << "Not following" << verb << "from" << requestedUrl << "to another server"
                                << redirectUrl;
        return false;
    }
    if (redirectLoops(requestedUrl, redirectUrl)) {
        qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
        return false;
    }
    if (_requestBody && _requestBody->isSequential()) {
        qCWarning(lcNetworkJob) << this << "cannot redirect request with sequential body";
        return false;
    }
    if (verb.isEmpty()) {
        qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
        return false;
    }

    // Emitted before the count goes up, so receivers get 0 for the first redirect.
    emit redirected(reply, redirectUrl, _redirectCount);
    // A receiver may have turned redirects off.
    if (!_followRedirects)
        return false;

    ++_redirectCount;
    qCInfo(lcNetworkJob) << "Redirecting" << verb << requestedUrl << redirectUrl;
    // The timer was stopped in slotFinished(); each hop gets the full timeout again.
    resetTimeout();
    if (_requestBody)
        _requestBody->seek(0);

    QNetworkRequest request = reply->request();
    if (!_account->isOwnOrigin(redirectUrl)) {
        // The copied request still carries what was meant for the account's server only.
        request.setAttribute(QNetworkRequest::User, true);
        // A null value makes Qt remove the header instead of sending it empty. The request is a
        // copy, so the finished reply keeps its own headers.
        request.setRawHeader("Authorization", QByteArray());
        request.setRawHeader("Cookie", QByteArray());
        qCInfo(lcNetworkJob) << "Redirect leaves the account's server; following without credentials";
    }
    sendRequest(verb, redirectUrl, request, _requestBody);
    return true;
}

// Staying on the account's server or on the server just asked is always allowed. For another
// server, a GET without a body may go unless the job is bound to its origin, while a PROPFIND or
// PUT may not. The comparison is with the previous hop, so a read that has already moved elsewhere
// can be redirected within that server.
bool AbstractNetworkJob::leavesOrigin(const QByteArray &verb, const QUrl &requestedUrl, const QUrl &redirectUrl) const
{
    if (_account->isOwnOrigin(redirectUrl) || sameOrigin(requestedUrl, redirectUrl))
        return false;
    // Elsewhere only a plain read may go: a body (a file's content, even a listing's query) or a change meant
    // for the account's server must not reach another, and an answer that becomes a file comes from where the
    // file was asked for.
    return _redirectsStayOnOrigin || _requestBody || (verb != "GET" && verb != "HEAD");
}

void AbstractNetworkJob::slotTimeout()
{
    // Set before onTimedOut(), because aborting a reply makes it emit finished(), and
    // errorString() should report the timeout by then.
    _timedout = true;
    qCWarning(lcNetworkJob) << "Network job timeout" << (_reply ? _reply->request().url() : QUrl(_path));
    onTimedOut();
}

// An aborted reply still finishes, so slotFinished() does the usual clean-up. Without a reply
// nothing would ever finish, and the job has to delete itself.
void AbstractNetworkJob::onTimedOut()
{
    if (_reply)
        _reply->abort();
    else
        deleteLater();
}

// Takes the most specific cause first: a refusal by the guard, the timeout, a deleted reply, a
// content error set by the job, the server's own error header and last the text derived from Qt.
// The first two end the reply early, and Qt's text would then only speak of a canceled operation.
QString AbstractNetworkJob::errorString() const
{
    if (const ReplyGuard *guard = _reply ? ReplyGuard::of(*_reply) : nullptr) {
        if (guard->refusal() != ReplyGuard::Refusal::None)
            return guard->refusalText();
    }
    if (_timedout)
        return tr("Connection timed out");
    if (!_reply)
        return tr("Unknown error: network reply was deleted");
    // Qt has no text for a reply without an error: "Unknown error".
    if (!_contentError.isEmpty()) {
        // Content in an encoding that cannot be read explains why it looked wrong, so that message
        // replaces the job's own.
        const QString encoded = encodedBodyText(*_reply);
        return encoded.isEmpty() ? _contentError : encoded;
    }
    if (_reply->hasRawHeader("KZ-ErrorString"))
        return QString::fromLatin1(_reply->rawHeader("KZ-ErrorString").constData());
    return networkReplyErrorString(*_reply);
}

void AbstractNetworkJob::setContentError(const QString &text)
{
    _contentError = text;
}

// Reads the body out of the reply, which leaves nothing for a later read; a caller that needs the
// bytes passes body to receive them. If there is no reply, body is not written.
QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return QString();

    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;

    const QString extra = extractErrorMessage(replyBody);
    // With the error header present, base is normally the server's own message already, so the
    // body's text is not added.
    if (!extra.isEmpty() && !_reply->hasRawHeader("KZ-ErrorString"))
        return QStringLiteral("%1 (%2)").arg(base, extra);
    return base;
}

QString AbstractNetworkJob::replyStatusString()
{
    Q_ASSERT(reply());
    if (reply()->error() == QNetworkReply::NoError)
        return QStringLiteral("OK");
    // Gives the enumerator's name, so a missing file starts with "ContentNotFoundError", followed
    // by the readable text.
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply()->error());
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(name), errorString());
}

// Empty means that the body can be read as it is: "identity" stands for no encoding. The name
// comes from the server, so it is cut to 64 characters for display.
QString encodedBodyText(const QNetworkReply &reply)
{
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed();
    if (encoding.isEmpty() || encoding.compare("identity", Qt::CaseInsensitive) == 0)
        return QString();
    return AbstractNetworkJob::tr("The server sent its reply with the content encoding \"%1\", which cannot be read")
        .arg(QString::fromLatin1(encoding.left(64)));
}

QByteArray requestVerb(const QNetworkReply &reply)
{
    return requestVerb(reply.operation(), reply.request());
}

// An empty result, for an unknown operation or a custom one without its verb attribute, tells the
// resend and redirect code that the request cannot be repeated.
QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArray();
}

QString networkReplyErrorString(const QNetworkReply &reply)
{
    // Stopped for what it brought: Qt only says "Operation canceled".
    if (const ReplyGuard *guard = ReplyGuard::of(reply)) {
        if (guard->refusal() != ReplyGuard::Refusal::None)
            return guard->refusalText();
    }

    // Set by the password credentials when they close a reply whose server refused them: Qt only says
    // "Operation canceled".
    if (reply.property("kestrum-authentication-failed").toBool())
        return AbstractNetworkJob::tr("The provided credentials are not correct");

    // Qt only says "Proxy requires authentication": which proxy, and was it given a login at all?
    if (reply.error() == QNetworkReply::ProxyAuthenticationRequiredError && reply.manager()) {
        // Looks the proxy up again for this address, since the reply does not say which one it
        // went through. Whether a user name was set separates a missing login from a rejected one.
        const QNetworkProxy proxy = proxyForUrl(*reply.manager(), reply.url());
        if (proxy.user().isEmpty())
            return AbstractNetworkJob::tr("The proxy server %1 asks for a user name and password").arg(proxyDisplayName(proxy));
        return AbstractNetworkJob::tr("The proxy server %1 did not accept the user name and password given for it")
            .arg(proxyDisplayName(proxy));
    }

    const QString base = reply.errorString();
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    // Only texts that merely repeat the reason phrase get the fuller form.
    if (httpReason.isEmpty() || httpStatus == 0 || !base.contains(httpReason))
        return base;

    // For status 404 with the reason "Not Found" this gives: Server replied "404 Not Found" to
    // "GET ...", with the requested address at the end. toDisplayString() leaves out a password
    // contained in it.
    return AbstractNetworkJob::tr("Server replied \"%1 %2\" to \"%3 %4\"")
        .arg(QString::number(httpStatus), httpReason, QString::fromLatin1(requestVerb(reply)),
            reply.request().url().toDisplayString());
}

// Uses a reader of its own, so the caller's reader is not moved. Empty or malformed XML ends the
// loop and gives false; such errors are left to the caller's reader.
bool declaresDocumentType(const QByteArray &xml)
{
    // Only the prolog is read: a declaration stands before the first element or nowhere.
    QXmlStreamReader prolog(xml);
    while (!prolog.atEnd()) {
        switch (prolog.readNext()) {
        case QXmlStreamReader::DTD:
            return true;
        case QXmlStreamReader::StartElement:
            return false;
        default:
            break;
        }
    }
    return false;
}

// Has to be called before reader is used: the raised error then stops it from parsing anything,
// and the caller meets it as an ordinary XML error.
void refuseDocumentType(QXmlStreamReader &reader, const QByteArray &xml)
{
    if (declaresDocumentType(xml))
        raiseDocumentTypeError(reader);
}

void raiseDocumentTypeError(QXmlStreamReader &reader)
{
    reader.raiseError(AbstractNetworkJob::tr("The server's XML declares a document type, which is not accepted"));
}

// Looks for a "message" element below an "error" root and returns the first that is not empty;
// without one, the last "exception" text serves instead. An HTML page, a non-XML body or one that
// declares a document type has no such root for the reader and gives an empty string.
QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    refuseDocumentType(reader, errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        // False here often means just that an element was closed, not that the document is over.
        // Going on lets the search climb out of nested elements; the loop condition catches the
        // real end and errors.
        if (!reader.readNextStartElement())
            continue;
        if (reader.name() == QLatin1String("message")) {
            const QString message = reader.readElementText();
            if (!message.isEmpty())
                return message;
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    return exception;
}

// For callers that have already read the body: "Base" with the server's text "Locked" becomes
// "Base (Locked)", and a body without a message leaves the base text unchanged.
QString errorMessage(const QString &baseError, const QByteArray &body)
{
    QString msg = baseError;
    const QString extra = extractErrorMessage(body);
    if (!extra.isEmpty())
        msg += QStringLiteral(" (%1)").arg(extra);
    return msg;
}

} // namespace KZM
