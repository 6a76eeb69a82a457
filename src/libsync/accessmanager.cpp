#include "accessmanager.h"

#include "cookiejar.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUuid>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccessManager, "corbelle.sync.accessmanager", QtInfoMsg)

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

    return QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
}

} // namespace KZM
