/*
 * Runs the OAuth2 authorisation code login in the user's browser. start() opens a listener on a
 * free loopback port, draws a random state and sends the browser to the server's authorisation
 * page; the browser returns to the listener with a code, which requestToken() exchanges for tokens
 * through the account. handleTokenReply() answers the waiting tab and, unless the wrong user
 * logged in, ends the login with result(). _exchanging and _finished let one code through at a
 * time and none after the end.
 */
#include "oauth.h"

#include "account.h"
#include "configfile.h"
#include "logger.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

namespace KZM {

Q_LOGGING_CATEGORY(lcOauth, "corbelle.sync.credentials.oauth", QtInfoMsg)

namespace {

    const int maxRequestBytes = 4000;
    const qint64 tokenTimeoutMsec = 30 * 1000;

    const char notFoundPage[] = "<html><head><title>404 Not Found</title></head><body><center>"
                                "<h1>404 Not Found</h1></center></body></html>";

    // Writes a complete HTTP answer. moreHeaders holds header lines without a leading or trailing
    // line break: "Location: x" lands on its own line after Content-Length, followed by the empty
    // line and the html. The html must already be encoded, as its length is counted in bytes.
    void httpReplyAndClose(QTcpSocket *socket, const char *code, const QByteArray &html,
        const QByteArray &moreHeaders = QByteArray())
    {
        if (!socket)
            return; // the browser tab was closed
        QByteArray msg = "HTTP/1.1 " + QByteArray(code) + "\r\nContent-Type: text/html\r\nConnection: close\r\n"
            + "Content-Length: " + QByteArray::number(html.size());
        if (!moreHeaders.isEmpty())
            msg += "\r\n" + moreHeaders;
        msg += "\r\n\r\n" + html;
        socket->write(msg);
        // Qt closes the connection only after the pending bytes are written. The disconnected()
        // signal then triggers the deleteLater() connected in acceptConnections().
        socket->disconnectFromHost();
        // Detached from the listener, it lives until the answer is out and deletes itself on disconnection.
        socket->setParent(nullptr);
    }

    QString randomState()
    {
        // Letters and digits only: it travels through a query string and back unchanged.
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        QString state;
        // sizeof counts the terminating null, so the bound is 63 - 1 = 62 and the index runs from
        // 0 to 61. The state has to be unpredictable, hence the system generator.
        for (int i = 0; i < 32; ++i)
            state.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]));
        return state;
    }

    /** The token answer without its secrets, for the log. */
    QJsonObject withoutSecrets(QJsonObject json)
    {
        // json is a copy, so the caller keeps its tokens. Absent keys stay absent, which lets the
        // log show what the answer lacked.
        for (const char *key : { "access_token", "refresh_token", "id_token" }) {
            if (json.contains(QLatin1String(key)))
                json.insert(QLatin1String(key), QStringLiteral("<redacted>"));
        }
        return json;
    }

} // namespace

OAuth::OAuth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

OAuth::~OAuth() = default;

QString OAuth::redirectUri() const
{
    // The token request must name the same address as the authorisation page was given, so the
    // text in requestToken() has to change together with this one.
    return QLatin1String("http://localhost:") + QString::number(_port);
}

QUrl OAuth::authorisationLink() const
{
    // Zero means that start() has not got a port yet; a link without one could not lead back here.
    if (_port == 0)
        return QUrl();
    QUrlQuery query;
    query.setQueryItems({ { QLatin1String("response_type"), QLatin1String("code") },
        { QLatin1String("client_id"), ConfigFile().oauthClientId() },
        { QLatin1String("redirect_uri"), redirectUri() },
        { QLatin1String("state"), _state } });
    // isNull, not isEmpty: an empty but non-null name counts as an expectation, here and in
    // handleTokenReply().
    if (!_expectedUser.isNull())
        query.addQueryItem(QLatin1String("user"), _expectedUser);
    return Utility::concatUrlPath(_account->url(), QLatin1String("/index.php/apps/oauth2/authorize"), query);
}

void OAuth::start()
{
    // Loopback only: the redirect carries the code, which must not be reachable from other machines.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        qCWarning(lcOauth) << "Could not open the loopback listener:" << _server.errorString();
        emit result(NotSupported);
        return;
    }
    // Port 0 above lets the system choose, so the real number is known only now. Port and state
    // must both be set before the browser opens, since authorisationLink() puts them into the
    // address.
    _port = _server.serverPort();
    _state = randomState();
    if (!openBrowser())
        return;
    connect(&_server, &QTcpServer::newConnection, this, &OAuth::acceptConnections);
}

bool OAuth::openBrowser()
{
    if (!QDesktopServices::openUrl(authorisationLink())) {
        qCWarning(lcOauth) << "QDesktopServices::openUrl failed for the authorisation page of" << _account->url();
        emit result(NotSupported);
        return false;
    }
    return true;
}

void OAuth::acceptConnections()
{
    // One newConnection() signal can stand for several waiting connections, so the queue is
    // drained.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // The socket deletes itself on disconnection, possibly while a token request is running;
        // the guarded pointer then turns null and the answer is skipped.
        QPointer<QTcpSocket> guard = socket;
        // Never more than a redirect needs is kept of what a connection sends.
        socket->setReadBufferSize(maxRequestBytes);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QIODevice::readyRead, this, [this, guard] { readRedirect(guard); });
    }
}

void OAuth::readRedirect(const QPointer<QTcpSocket> &socket)
{
    if (!socket)
        return;
    // Peeked, not read: each new chunk re-examines the request from its start.
    const QByteArray peek = socket->peek(qMin(socket->bytesAvailable(), qint64(maxRequestBytes)));
    if (!peek.contains('\n')) {
        if (peek.size() < maxRequestBytes)
            return; // wait for the rest of the request line
        qCWarning(lcOauth) << "Dropping a connection to the login listener that sent no request line in"
                           << maxRequestBytes << "bytes";
        socket->abort();
        return;
    }

    const int nul = peek.indexOf('\0');
    const QString request = QString::fromLatin1(nul < 0 ? peek : peek.left(nul));
    // The code must be the first parameter and end at & or a space. "GET /?code=ab12&state=Xy9
    // HTTP/1.1" captures ab12; section() below then yields the target "/?code=ab12&state=Xy9",
    // whose state item is Xy9. A request for /favicon.ico does not match and gets the 404 page
    // without a warning.
    static const QRegularExpression rx(QStringLiteral("^GET /\\?code=([a-zA-Z0-9]+)[& ]"));
    const QRegularExpressionMatch match = rx.match(request);
    QString state;
    if (match.hasMatch()) {
        const QString target = request.section(QLatin1Char(' '), 1, 1);
        state = QUrlQuery(QUrl(target).query()).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    }
    if (!match.hasMatch() || state != _state || _exchanging || _finished) {
        // Not the redirect of this login (another path, another login's state, or one already taken).
        if (match.hasMatch())
            qCWarning(lcOauth) << "Ignoring a code redirect that does not belong to the running login";
        httpReplyAndClose(socket, "404 Not Found", notFoundPage);
        return;
    }
    requestToken(match.captured(1), socket);
}

void OAuth::requestToken(const QString &code, const QPointer<QTcpSocket> &socket)
{
    // Set before the request goes out, so a second redirect, such as a reloaded tab, cannot start
    // another exchange meanwhile.
    _exchanging = true;
    const QUrl requestToken = Utility::concatUrlPath(_account->url(), QLatin1String("/index.php/apps/oauth2/api/v1/token"));
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const ConfigFile cfg;
    const QString basicAuth = QStringLiteral("%1:%2").arg(cfg.oauthClientId(), cfg.oauthClientSecret());
    // HTTP Basic form: id a and secret b give a:b, which is sent as YTpi.
    req.setRawHeader("Authorization", "Basic " + basicAuth.toUtf8().toBase64());
    // The client proves itself here; the access manager must not put the user's header over it.
    req.setAttribute(QNetworkRequest::User, true);

    QUrlQuery arguments(QStringLiteral("grant_type=authorization_code&code=%1&redirect_uri=http://localhost:%2")
                            .arg(code, QString::number(_port)));
    auto requestBody = new QBuffer;
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());
    requestBody->open(QIODevice::ReadOnly);

    SimpleNetworkJob *job = _account->sendRequest("POST", requestToken, req, requestBody);
    // Can only shorten the job's own timeout: 300000 becomes 30000, while 10000 stays.
    job->setTimeout(qMin(tokenTimeoutMsec, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, socket](QNetworkReply *reply) { handleTokenReply(reply, socket); });
}

void OAuth::handleTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket)
{
    // Cleared first, because the wrong-user branch below leaves the listener open and must let the
    // next redirect in.
    _exchanging = false;
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError{};
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const QString accessToken = json.value(QLatin1String("access_token")).toString();
    const QString refreshToken = json.value(QLatin1String("refresh_token")).toString();
    const QString user = json.value(QLatin1String("user_id")).toString();
    const QUrl messageUrl(json.value(QLatin1String("message_url")).toString(), QUrl::TolerantMode);

    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError
        || accessToken.isEmpty() || refreshToken.isEmpty()
        || json.value(QLatin1String("token_type")).toString() != QLatin1String("Bearer")) {
        QString errorReason;
        // A refused code can give both a network error and a JSON error field; the field is tried
        // first as the more specific.
        const QString errorFromJson = json.value(QLatin1String("error")).toString();
        if (!errorFromJson.isEmpty()) {
            errorReason = tr("Error returned from the server: <em>%1</em>").arg(Utility::escape(errorFromJson));
        } else if (reply->error() != QNetworkReply::NoError) {
            errorReason = tr("There was an error accessing the 'token' endpoint: <br><em>%1</em>")
                              .arg(Utility::escape(reply->errorString()));
        } else if (jsonParseError.error != QJsonParseError::NoError) {
            errorReason = tr("Could not parse the JSON returned from the server: <br><em>%1</em>")
                              .arg(jsonParseError.errorString());
        } else {
            errorReason = tr("The reply from the server did not contain all expected fields");
        }
        qCWarning(lcOauth) << "Error when getting the accessToken" << logExcerpt(withoutSecrets(json)) << errorReason;
        httpReplyAndClose(socket, "500 Internal Server Error",
            tr("<h1>Login Error</h1><p>%1</p>").arg(errorReason).toUtf8());
        finish();
        emit result(Error);
        return;
    }

    if (!_expectedUser.isNull() && user != _expectedUser) {
        // The login goes on: the user may log out in the browser and come back as the right user.
        const QString message = tr("<h1>Wrong user</h1><p>You logged-in with user <em>%1</em>, but must login "
                                   "with user <em>%2</em>.<br>Please log out of %3 in another tab, then "
                                   "<a href='%4'>click here</a> and log in as user %2</p>")
                                    .arg(Utility::escape(user), Utility::escape(_expectedUser),
                                        Theme::instance()->appNameGUI(),
                                        authorisationLink().toString(QUrl::FullyEncoded).toHtmlEscaped());
        // Neither finish() nor result() follows here: port and state are unchanged, so the link in
        // the page leads to a redirect that readRedirect() accepts.
        httpReplyAndClose(socket, "200 OK", message.toUtf8());
        return;
    }

    const QByteArray loginSuccessfulHtml = "<h1>Login Successful</h1><p>You can close this window.</p>";
    if (messageUrl.isValid() && !messageUrl.isEmpty()) {
        httpReplyAndClose(socket, "303 See Other", loginSuccessfulHtml,
            "Location: " + messageUrl.toEncoded());
    } else {
        httpReplyAndClose(socket, "200 OK", loginSuccessfulHtml);
    }
    // The listener is closed before the signal, since a receiver may release this object in
    // response. The answered socket is no longer the listener's child and can still deliver its
    // page.
    finish();
    emit result(LoggedIn, user, accessToken, refreshToken);
}

void OAuth::finish()
{
    // One login per object: later redirects find nobody listening.
    _finished = true;
    _server.close();
}

} // namespace KZM
