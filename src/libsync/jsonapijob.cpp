/*
 * Fetches and deletes OCS resources over HTTP and turns each reply into signals. A GET job adds
 * the OCS header and the JSON format item to what its caller configured, then parses the body and
 * reports the document with a status code taken from the body, not from HTTP. A DELETE job reports
 * the HTTP status alone. Extra query items and headers must be set before start(), which builds
 * the request from them.
 */
#include "jsonapijob.h"

#include "account.h"
#include "logger.h"
#include "utility.h"

#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QRegularExpression>

namespace KZM {

Q_LOGGING_CATEGORY(lcJsonApiJob, "corbelle.sync.networkjob.jsonapi", QtInfoMsg)

namespace {

    const int notModified = 304;

    QString replyErrorName(const QNetworkReply *reply)
    {
        // A value without an enum key gives a null pointer here, which becomes an empty string.
        return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()));
    }

} // namespace

// A JSON object decides alone, even without a code; only otherwise is the raw body searched as
// XML. So {"ocs":{"meta":{"statuscode":200}}} gives 200.
int ocsStatusCode(const QByteArray &body, const QJsonDocument &json)
{
    if (json.isObject()) {
        // A missing level reads as an empty object, so the chain needs no checks in between and
        // ends in an undefined value.
        const QJsonValue code = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta"))
                                    .toObject().value(QLatin1String("statuscode"));
        // Only a JSON number counts: the string "200" gives 0.
        return code.isDouble() ? code.toInt() : 0;
    }

    // OCS errors may still come back as XML.
    if (!body.trimmed().startsWith('<'))
        return 0;
    static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
    const QRegularExpressionMatch match = rex.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return 0;
    bool ok = false;
    const int code = match.captured(1).toInt(&ok);
    // Digits too large for an int fail the conversion and count as no code.
    return ok ? code : 0;
}

// ---- JsonApiJob -----------------------------------------------------------------------------------------

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(maxOcsReplyBytes);
}

void JsonApiJob::addQueryParams(const QUrlQuery &params)
{
    _additionalParams = params;
}

void JsonApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void JsonApiJob::start()
{
    addRawHeader("OCS-APIREQUEST", "true");
    // Works on a copy, so that the format item does not pile up in the stored parameters.
    QUrlQuery query = _additionalParams;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    sendRequest("GET", url, _request);
    AbstractNetworkJob::start();
}

bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url() << "FINISHED WITH STATUS"
                         << replyStatusString();

    // Without an HTTP answer the attribute is invalid and this is 0.
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString()
                                << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        emit jsonReceived(QJsonDocument(), httpStatus);
        return true;
    }

    const QByteArray body = reply()->readAll();
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);

    int statusCode = 0;
    // An empty 304 has no OCS code to read and would otherwise be reported as 0.
    if (body.isEmpty() && httpStatus == notModified) {
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatus;
        statusCode = notModified;
    } else {
        statusCode = ocsStatusCode(body, json);
    }

    // Header names are case-insensitive (HTTP/2 sends them in lower case).
    if (reply()->hasRawHeader("ETag"))
        emit etagResponseHeaderReceived(reply()->rawHeader("ETag"), statusCode);

    // An XML error body also ends up here: its code, say 997, is already in statusCode and still
    // goes out below, with a null document. A 304 is exempt because its empty body never parses.
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatus != notModified) {
        qCWarning(lcJsonApiJob) << "invalid JSON!" << logExcerpt(body) << error.errorString();
        setContentError(tr("The server's reply is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    }

    emit jsonReceived(json, statusCode);
    return true;
}

// ---- DeleteApiJob ---------------------------------------------------------------------------------------

DeleteApiJob::DeleteApiJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void DeleteApiJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("OCS-APIREQUEST", "true");
    sendRequest("DELETE", makeAccountUrl(path()), req);
    AbstractNetworkJob::start();
}

bool DeleteApiJob::finished()
{
    const bool failed = reply()->error() != QNetworkReply::NoError;
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url() << "FINISHED WITH STATUS"
                         << replyErrorName(reply()) << (failed ? errorString() : QString());

    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (failed) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << httpStatus;
        emit result(httpStatus);
        return true;
    }

    // The body is read only for the log; success or failure shows in the HTTP status.
    const QString replyData = QString::fromUtf8(reply()->readAll());
    qCInfo(lcJsonApiJob) << "Delete API reply:" << logExcerpt(replyData);
    emit result(httpStatus);
    return true;
}

} // namespace KZM
