#include "flow2auth.h"

#include "account.h"
#include "guiutility.h"
#include "logger.h"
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
    // The user may have approved in the browser already: ask again every few seconds.
    constexpr std::chrono::milliseconds pollInterval(5000);
    // How long the server keeps a login attempt open; polling after that is pointless.
    constexpr std::chrono::milliseconds attemptLifetime(20 * 60 * 1000);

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

Flow2Auth::Flow2Auth(Account *account, QObject *parent, SteadyClock clock)
    : QObject(parent)
    , _account(account)
    , _pollTimer(this)
    , _clock(std::move(clock))
{
    // Bound once: every expiry sends exactly one poll, however often the attempt is re-opened.
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
    _pollTimer.setInterval(pollInterval);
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
    _errorString.clear();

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
        qCWarning(lcFlow2auth) << "Error when getting the loginUrl" << logExcerpt(withoutSecrets(json))
                               << errorReason(json, reply, jsonParseError);
        emit result(Error);
        return;
    }
    // The password typed in the browser and the app password of the poll answer stay encrypted.
    for (const QUrl &url : { loginUrl, QUrl(pollEndpoint, QUrl::TolerantMode) }) {
        if (refuseDowngrade(url))
            return;
    }

    _loginUrl = loginUrl;
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;
    _openedAt = _clock();

    qCInfo(lcFlow2auth) << "polling every" << pollInterval.count() << "msec";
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
    if (_clock() - _openedAt > attemptLifetime) {
        qCWarning(lcFlow2auth) << "The login attempt expired, polling stops";
        _errorString = tr("The login in the browser was not finished in time. Please try again.");
        emit result(Error);
        return;
    }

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
    const QUrl serverUrl(json.value(QLatin1String("server")).toString().trimmed(), QUrl::TolerantMode);
    const QString loginName = json.value(QLatin1String("loginName")).toString();
    const QString appPassword = json.value(QLatin1String("appPassword")).toString();

    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError
        || serverUrl.isEmpty() || !Utility::isWebUrl(serverUrl) || loginName.isEmpty() || appPassword.isEmpty()) {
        // Also the answer while the user has not finished in the browser: poll again one interval later.
        qCDebug(lcFlow2auth) << "Error when polling for the appPassword" << logExcerpt(withoutSecrets(json))
                             << errorReason(json, reply, jsonParseError);
        if (!_loggedIn) // a late answer of an earlier poll must not start polling again
            _pollTimer.start();
        return;
    }
    if (_loggedIn)
        return; // the app password was handed out already

    _loggedIn = true;
    _pollTimer.stop();
    if (refuseDowngrade(serverUrl) || refuseOtherServer(serverUrl))
        return;
    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName << ", server: " << serverUrl.toString();
    if (_adoptServerAddress)
        _account->setUrl(serverUrl);
    emit result(LoggedIn, loginName, appPassword);
}

bool Flow2Auth::refuseOtherServer(const QUrl &url)
{
    // A login of an account that exists already: its files, and its new app password, stay with its server.
    if (_adoptServerAddress || _account->mayMoveTo(url))
        return false;
    qCWarning(lcFlow2auth) << "Refusing the login: the server named another server" << url.toString() << "for"
                           << _account->url().toString();
    _errorString = tr("The server named %1 for the login, which is not the server of this account, %2. The login "
                      "was refused; please check the server's configuration.")
                       .arg(url.toString(), _account->url().toString());
    emit result(Error);
    return true;
}

bool Flow2Auth::refuseDowngrade(const QUrl &url)
{
    if (!Utility::isDowngrade(_account->url(), url))
        return false;
    qCWarning(lcFlow2auth) << "Refusing the login: the server named a plain http address" << url.toString()
                           << "for" << _account->url().toString();
    _pollTimer.stop();
    _errorString = tr("The server named %1 for the login, which would leave the encrypted connection to %2. "
                      "The login was refused; please check the server's configuration.")
                       .arg(url.toString(), _account->url().toString());
    emit result(Error);
    return true;
}

} // namespace KZM
