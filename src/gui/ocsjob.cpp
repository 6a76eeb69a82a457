/*
 * Sends one verb with its parameters to an OCS address and sorts the answer into success or error.
 * The setters only gather state; start() encodes the parameters and sends them, so a parameter or
 * header added later no longer goes out. Once the reply is in, finished() takes the status from
 * the JSON envelope through getJsonReturnCode(), or from HTTP when the body does not parse, and
 * the list of accepted codes decides which signal follows.
 */
#include "ocsjob.h"

#include "jsonapijob.h"
#include "logger.h"
#include "utility.h"

#include <QBuffer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

namespace KZM {

Q_LOGGING_CATEGORY(lcOcs, "corbelle.gui.sharing.ocs", QtInfoMsg)

namespace {
    QByteArray percentEncoded(const QString &text)
    {
        // Only letters, digits and "-._~" stay; a blank becomes %20.
        return QUrl::toPercentEncoding(text);
    }
}

OcsJob::OcsJob(AccountPtr account)
    : AbstractNetworkJob(std::move(account), QString())
{
    _passStatusCodes = { 100, 200, 304 };
    setIgnoreCredentialFailure(true);
    setMaxReplySize(maxOcsReplyBytes);
}

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

void OcsJob::addParam(const QString &name, const QString &value)
{
    _params.append(qMakePair(name, value));
}

void OcsJob::addPassStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::appendPath(const QString &path)
{
    // Adds to what is already there: "a/shares" and "42" give "a/shares/42", and a second call
    // goes one level deeper.
    setPath(this->path() + QLatin1Char('/') + path);
}

void OcsJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void OcsJob::start()
{
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    // Filled for POST and PUT only; with another verb the body stays empty, and only GET moves the
    // parameters to the query.
    auto buffer = new QBuffer;
    QUrlQuery queryItems;
    if (_verb == "GET") {
        // QUrlQuery expects encoded text: a raw "a%20b" would be read as "a b", and a raw "&"
        // could split the item.
        for (const auto &param : qAsConst(_params))
            queryItems.addQueryItem(QString::fromLatin1(percentEncoded(param.first)),
                QString::fromLatin1(percentEncoded(param.second)));
    } else if (_verb == "POST" || _verb == "PUT") {
        QByteArray postData;
        for (const auto &param : qAsConst(_params)) {
            // The first pair leaves at least "=" behind, so the separator comes before every later
            // pair: "a=1&b=2".
            if (!postData.isEmpty())
                postData.append('&');
            postData.append(percentEncoded(param.first));
            postData.append('=');
            postData.append(percentEncoded(param.second));
        }
        buffer->setData(postData);
    }
    // Goes into the address for every verb, also when the other parameters travel in the body.
    queryItems.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));

    const QUrl url = Utility::concatUrlPath(account()->url(), path(), queryItems);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

QString OcsJob::describeRequest() const
{
    QStringList params;
    for (const auto &param : _params) {
        // A share's password must not end up in the log.
        const bool secret = param.first.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0;
        params << param.first + QLatin1Char('=') + (secret ? QStringLiteral("<redacted>") : param.second);
    }
    return QString::fromLatin1(_verb) + QLatin1Char(' ') + Utility::concatUrlPath(account()->url(), path()).toString()
        + QLatin1String(" [") + params.join(QLatin1String(", ")) + QLatin1Char(']');
}

bool OcsJob::finished()
{
    // Tested before the body is read; the error goes out with status 0 because no envelope was
    // looked at.
    if (replyTooLarge()) {
        qCWarning(lcOcs) << "Reply to" << describeRequest() << "refused:" << errorString();
        emit ocsError(0, errorString());
        return true;
    }
    const QByteArray replyData = reply()->readAll();

    QJsonParseError error;
    QString message;
    int statusCode = 0;
    const QJsonDocument json = QJsonDocument::fromJson(replyData, &error);

    if (error.error != QJsonParseError::NoError) {
        // The HTTP status stands in here: a 304 with an empty body still passes, while an HTML
        // page sent with 500 becomes ocsError(500) with an empty message.
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcOcs) << "Could not parse reply to" << describeRequest() << error.errorString() << ":" << logExcerpt(replyData);
    } else {
        statusCode = getJsonReturnCode(json, message);
    }

    if (!_passStatusCodes.contains(statusCode)) {
        qCWarning(lcOcs) << "Reply to" << describeRequest() << "has unexpected status code:" << statusCode << logExcerpt(replyData);
        emit ocsError(statusCode, message);
    } else {
        if (reply()->hasRawHeader("ETag"))
            emit etagResponseHeaderReceived(reply()->rawHeader("ETag"), statusCode);
        emit jobFinished(json, statusCode);
    }
    return true;
}

int OcsJob::getJsonReturnCode(const QJsonDocument &json, QString &message)
{
    // A missing or mistyped level turns into an empty object, so any other JSON ends as code 0,
    // which the initial list does not accept.
    const QJsonObject meta = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject();
    const QJsonValue code = meta.value(QLatin1String("statuscode"));
    message = meta.value(QLatin1String("message")).toString();
    return code.isDouble() ? code.toInt() : 0;
}

} // namespace KZM
