#include "accessmanager.h"

#include "abstractnetworkjob.h"

#include "cookiejar.h"
#include "replyguard.h"
#include "stuckreads.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccessManager, "corbelle.sync.accessmanager", QtInfoMsg)

namespace {

    // The Basic login for the proxy of a plain-http request, or nothing. Over https the request's headers travel
    // inside the tunnel to the server, and a redirect Qt follows itself could lead there: never to either.
    QByteArray proxyAuthorization(const QNetworkAccessManager &manager, const QNetworkRequest &request)
    {
        const int redirects = request.attribute(QNetworkRequest::RedirectPolicyAttribute, manager.redirectPolicy()).toInt();
        if (request.url().scheme() != QLatin1String("http") || redirects != QNetworkRequest::ManualRedirectPolicy)
            return QByteArray();
        const QNetworkProxy proxy = proxyForUrl(manager, request.url());
        if (proxy.type() != QNetworkProxy::HttpProxy || proxy.user().isEmpty())
            return QByteArray();
        return "Basic " + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64();
    }

    // Requests held back after an answer that did not begin are told apart by verb and server.
    QString heldBackKey(const QByteArray &verb, const QUrl &url)
    {
        const QUrl origin = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        return QString::fromLatin1(verb) + QLatin1Char(' ') + origin.toString();
    }

    // A request that is not sent. It is over from the start; its sender hears so once it listens.
    class HeldBackReply : public QNetworkReply
    {
    public:
        HeldBackReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent)
            : QNetworkReply(parent)
        {
            setRequest(request);
            setUrl(request.url());
            setOperation(op);
            setError(OperationCanceledError, QStringLiteral("Operation canceled"));
            open(QIODevice::ReadOnly);
            setFinished(true);
            QTimer::singleShot(0, this, [this] {
                emit errorOccurred(OperationCanceledError);
                emit finished();
            });
        }
        void abort() override {}

    protected:
        qint64 readData(char *, qint64) override { return -1; }
    };

    // A network that drops every packet for a while also leaves answers unbegun: once it is back, a request
    // waits no longer than this.
    const qint64 maxHeldBackMsec = 15 * 60 * 1000;

} // namespace

QNetworkProxy proxyForUrl(const QNetworkAccessManager &manager, const QUrl &url)
{
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    if (manager.proxyFactory())
        proxies = manager.proxyFactory()->queryProxy(query);
    else if (manager.proxy().type() == QNetworkProxy::DefaultProxy)
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    else
        proxies = { manager.proxy() };
    return proxies.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
}

QString proxyDisplayName(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    QNetworkProxy proxy = this->proxy();
    proxy.setHostName(QStringLiteral(" "));
    setProxy(proxy);

    setCookieJar(new CookieJar);
}

AccessManager::~AccessManager() = default;

void AccessManager::setRawCookie(const QByteArray &rawCookie, const QUrl &url)
{
    const int split = rawCookie.indexOf('=');
    const QByteArray name = split < 0 ? rawCookie : rawCookie.left(split);
    const QByteArray value = split < 0 ? QByteArray() : rawCookie.mid(split + 1);
    qCDebug(lcAccessManager) << "Storing the raw cookie" << name << "for" << url;

    cookieJar()->setCookiesFromUrl({ QNetworkCookie(name, value) }, url);
}

void AccessManager::noteUnanswered(const QNetworkReply &reply)
{
    HeldBack &held = _heldBack[heldBackKey(requestVerb(reply.operation(), reply.request()), reply.url())];
    ++held.strikes;
    held.since.start();
    held.forMsec = qMin(maxHeldBackMsec, ReplyGuard::answerMsec() << qMin(held.strikes - 1, 16));
    qCWarning(lcAccessManager) << "Requests like" << requestVerb(reply.operation(), reply.request()) << reply.url()
                               << "wait" << held.forMsec << "ms: the answer did not begin";
}

void AccessManager::noteAnswered(const QNetworkReply &reply)
{
    // Every answered request comes here: nothing to build a key for while nothing is held back.
    if (_heldBack.isEmpty())
        return;
    _heldBack.remove(heldBackKey(requestVerb(reply.operation(), reply.request()), reply.url()));
}

qint64 AccessManager::heldBackMsec(const QByteArray &verb, const QNetworkRequest &request) const
{
    if (_heldBack.isEmpty())
        return 0;
    const auto it = _heldBack.constFind(heldBackKey(verb, request.url()));
    if (it == _heldBack.constEnd())
        return 0;
    return qMax<qint64>(0, it->forMsec - it->since.elapsed());
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    if (newRequest.hasRawHeader("cookie"))
        setRawCookie(newRequest.rawHeader("cookie"), newRequest.url());

    newRequest.setRawHeader("User-Agent", Utility::userAgentString());
    newRequest.setRawHeader("Accept", "*/*");

    const QByteArray verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND")
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));

    const QByteArray requestId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    qCInfo(lcAccessManager) << op << verb << newRequest.url().toString(QUrl::RemovePassword) << "has X-Request-ID" << requestId;
    newRequest.setRawHeader("X-Request-ID", requestId);

    if (newRequest.url().scheme() == QLatin1String("https"))
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    // Set or taken away: a request made again for another URL must not carry the login past the proxy.
    newRequest.setRawHeader("Proxy-Authorization", proxyAuthorization(*this, newRequest));

    // Asked for nothing, Qt asks for gzip itself and inflates the whole answer before anybody sees a byte of it:
    // no limit could hold. With an encoding named, Qt hands over the bytes as they come, whatever the server
    // labels them, and the guard counts those.
    if (!newRequest.hasRawHeader("Accept-Encoding"))
        newRequest.setRawHeader("Accept-Encoding", "identity");

    // A server that left such a request without an answer is not asked again at once: each try costs the
    // network thread a core for as long as the answer's head goes on.
    if (const qint64 wait = heldBackMsec(requestVerb(op, newRequest), newRequest)) {
        QNetworkReply *reply = new HeldBackReply(op, newRequest, this);
        ReplyGuard::watch(reply)->refuse(ReplyGuard::Refusal::HeldBack, wait);
        return reply;
    }

    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    ReplyGuard::watch(reply);
    // The abort of a reply given up does not reach a network thread that reads its head without end.
    connect(reply, &QNetworkReply::finished, reply, [reply] {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            StuckReads::replyGivenUp();
    });
    return reply;
}

} // namespace KZM
