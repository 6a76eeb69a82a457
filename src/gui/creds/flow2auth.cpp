#include "flow2auth.h"

#include "account.h"
#include "configfile.h"
#include "guiutility.h"
#include "simplenetworkjob.h"
#include "utility.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

namespace KZM {

Q_LOGGING_CATEGORY(lcFlow2auth, "corbelle.sync.credentials.flow2auth", QtInfoMsg)

namespace {

    const qint64 requestTimeoutMsec = 30 * 1000;

    /** A server answer without its secrets, for the log. */
    QJsonObject withoutSecrets(QJsonObject json)
    {
        if (json.contains(QLatin1String("appPassword")))
            json.insert(QLatin1String("appPassword"), QStringLiteral("<redacted>"));
        QJsonObject poll = json.value(QLatin1String("poll")).toObject();
        if (poll.contains(QLatin1String("token"))) {
            poll.insert(QLatin1String("token"), QStringLiteral("<redacted>"));
            json.insert(QLatin1String("poll"), poll);
        }
        return json;
    }

    /** The failure text of a start or poll answer, in the order the user should learn about it. */
    QString errorReason(const QJsonObject &json, QNetworkReply *reply, const QJsonParseError &jsonParseError)
    {
        const QString errorFromJson = json.value(QLatin1String("error")).toString();
        if (!errorFromJson.isEmpty())
            return Flow2Auth::tr("Error returned from the server: <em>%1</em>").arg(Utility::escape(errorFromJson));
        if (reply->error() != QNetworkReply::NoError) {
            return Flow2Auth::tr("There was an error accessing the 'token' endpoint: <br><em>%1</em>")
                .arg(Utility::escape(reply->errorString()));
        }
        if (jsonParseError.error != QJsonParseError::NoError) {
            return Flow2Auth::tr("Could not parse the JSON returned from the server: <br><em>%1</em>")
                .arg(jsonParseError.errorString());
        }
        return Flow2Auth::tr("The reply from the server did not contain all expected fields");
    }

} // namespace

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _pollTimer(this)
{
    // Bound once: every expiry sends exactly one poll, however often the attempt is re-opened.
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth()
{
    _pollTimer.stop();
}

void Flow2Auth::start()
{
    openBrowser();
}

QUrl Flow2Auth::authorisationLink() const
{
    return _loginUrl;
}

void Flow2Auth::openBrowser()
{
    _pollTimer.stop();
    _loggedIn = false;

    const QUrl url = Utility::concatUrlPath(_account->url(), QLatin1String("/index.php/login/v2"));
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    SimpleNetworkJob *job = _account->sendRequest("POST", url, req);
    job->setTimeout(qMin(requestTimeoutMsec, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::handleStartReply);
}

void Flow2Auth::handleStartReply(QNetworkReply *reply)
{
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError{};
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const QJsonObject poll = json.value(QLatin1String("poll")).toObject();
    const QString pollToken = poll.value(QLatin1String("token")).toString();
    const QString pollEndpoint = poll.value(QLatin1String("endpoint")).toString();
    const QUrl loginUrl(json.value(QLatin1String("login")).toString(), QUrl::TolerantMode);

    // The login address goes to the desktop's URL handler: only a web page may come from the server.
    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError
        || pollToken.isEmpty() || pollEndpoint.isEmpty() || !Utility::isWebUrl(loginUrl)
        || !Utility::isWebUrl(QUrl(pollEndpoint, QUrl::TolerantMode))) {
        qCWarning(lcFlow2auth) << "Error when getting the loginUrl" << withoutSecrets(json)
                               << errorReason(json, reply, jsonParseError);
        emit result(Error);
        return;
    }

    _loginUrl = loginUrl;
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    const int pollInterval = int(ConfigFile().remotePollInterval().count());
    qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << pollInterval << "msec";
    _pollTimer.setInterval(pollInterval);
    _pollTimer.start();

    if (!QDesktopServices::openUrl(_loginUrl)) {
        qCWarning(lcFlow2auth) << "QDesktopServices::openUrl failed for" << _loginUrl;
        emit result(NotSupported);
    }
}

void Flow2Auth::slotPollTimerTimeout()
{
    // No further poll while this one is in flight.
    _pollTimer.stop();

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QUrlQuery arguments(QStringLiteral("token=%1").arg(_pollToken));
    auto requestBody = new QBuffer;
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());
    requestBody->open(QIODevice::ReadOnly);

    SimpleNetworkJob *job = _account->sendRequest("POST", QUrl(_pollEndpoint, QUrl::TolerantMode), req, requestBody);
    job->setTimeout(qMin(requestTimeoutMsec, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::handlePollReply);
}

void Flow2Auth::handlePollReply(QNetworkReply *reply)
{
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError{};
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const QUrl serverUrl(json.value(QLatin1String("server")).toString(), QUrl::TolerantMode);
    const QString loginName = json.value(QLatin1String("loginName")).toString();
    const QString appPassword = json.value(QLatin1String("appPassword")).toString();

    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError
        || serverUrl.isEmpty() || !Utility::isWebUrl(serverUrl) || loginName.isEmpty() || appPassword.isEmpty()) {
        // Also the answer while the user has not finished in the browser: poll again one interval later.
        qCDebug(lcFlow2auth) << "Error when polling for the appPassword" << withoutSecrets(json)
                             << errorReason(json, reply, jsonParseError);
        if (!_loggedIn) // a late answer of an earlier poll must not start polling again
            _pollTimer.start();
        return;
    }
    if (_loggedIn)
        return; // the app password was handed out already


    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName << ", server: " << serverUrl.toString();
    _loggedIn = true;
    _pollTimer.stop();
    _account->setUrl(serverUrl);
    emit result(LoggedIn, loginName, appPassword);
}

} // namespace KZM
