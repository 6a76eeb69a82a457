/*
 * Follows a login object from start() to its result signal: the link it builds, the listener it
 * opens on a loopback port, the token exchange, and the page the browser gets back. Most tests
 * take the link, walk it with logInWithBrowser and compare both ends, the HTTP answer and the
 * recorded signal. Listener and test share one thread, so a helper that waits for an answer must
 * keep the event loop running. The server is shared too: init registers the client again and
 * clears the faults, so that one test's changes do not reach the next.
 */
#include "account.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "creds/oauth.h"
#include "messagecapture.h"
#include "wiretest.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The OAuth2 browser login against the development server: the test plays the browser, which the login
// "opens" through QDesktopServices, follows the server's redirect to the loopback listener, and reads what
// the listener answers.
namespace {

struct BrowserAnswer
{
    // Stays 0 when no HTTP status arrived, so a comparison with an expected status fails clearly.
    int status = 0;
    // The header's raw bytes, still percent-encoded.
    QByteArray location;
    QByteArray body;
};

// One raw request line to the listener, as a browser would send it; the whole answer.
QByteArray rawRequest(quint16 port, const QByteArray &requestLine)
{
    // A plain socket sends the request line byte for byte, including ones a network access manager
    // would not produce, such as a lower-case method.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty answer then fails the caller's check of the status line.
    if (!socket.waitForConnected(5000))
        return QByteArray();
    // The caller passes the request line without its line ending; the Host header and the blank
    // line complete the request.
    socket.write(requestLine + "\r\nHost: localhost\r\n\r\n");
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The end of the answer is the listener closing the connection, not a length, so a wrong
    // Content-Length can still be noticed by the caller. The ten seconds stop a listener that
    // keeps the connection open.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
        // The listener answers from the event loop of this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // A short blocking wait lets the socket take in what the listener has just sent, before
        // the event loop gets its next turn.
        socket.waitForReadyRead(20);
        answer += socket.readAll();
    }
    // Bytes that arrived together with the close are still in the buffer when the loop ends.
    return answer + socket.readAll();
}

// Skips the four bytes of the blank line. Without one, indexOf gives -1 and the result starts at
// index 3, so check the status line first.
QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// Gives -1 when the header is missing, which no body size can equal.
int contentLengthOf(const QByteArray &answer)
{
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        // The prefix is 16 bytes long. Splitting at the line feed leaves a carriage return on each
        // line, so "Content-Length: 120" plus that character is cut to the number and trimmed to
        // 120.
        if (line.startsWith("Content-Length: "))
            return line.mid(16).trimmed().toInt();
    }
    return -1;
}

} // namespace

class TestOAuth : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    // Created in initTestCase, because the users have to be in the options before the server is
    // constructed.
    std::unique_ptr<DevServer> _server;
    QNetworkAccessManager _browser;

    // Sends one GET and waits for it to finish. The wait runs the event loop, which also lets a
    // listener in this thread accept the connection and answer.
    BrowserAnswer browse(const QUrl &url, const QByteArray &authorization = QByteArray())
    {
        QNetworkRequest req(url);
        // Redirects are handed back instead of followed, so the tests can check the 303 and its
        // Location, and logInWithBrowser decides itself what to request next.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!authorization.isEmpty())
            req.setRawHeader("Authorization", authorization);
        QNetworkReply *reply = _browser.get(req);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(20000);
        BrowserAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.location = reply->rawHeader("Location");
        answer.body = reply->readAll();
        reply->deleteLater();
        return answer;
    }

    // HTTP Basic encodes user and password as one string joined by a colon.
    static QByteArray basic(const QString &user, const QString &password)
    {
        return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
    }

    // The browser logged in as @p user at the server: the authorisation page sends it back to the listener.
    BrowserAnswer logInWithBrowser(const QUrl &link, const QString &user, const QString &password)
    {
        // The password goes to the server alone; the second request, to the listener, carries no
        // Authorization header.
        const BrowserAnswer authorize = browse(link, basic(user, password));
        // Any other status means the server did not send the browser back, so its answer is
        // returned for the caller to compare.
        if (authorize.status != 303)
            return authorize;
        // The Location bytes are already percent-encoded and must be parsed that way.
        return browse(QUrl::fromEncoded(authorize.location));
    }

    // Tries the port from outside rather than asking the login object. The test connection ends
    // when the socket goes out of scope.
    static bool listening(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(2000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Set before the first ConfigFile is used, so the client id and secret are read from the
        // temporary directory's configuration.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        // QSignalSpy stores signal arguments as QVariants and needs the enum registered as a
        // metatype for that.
        qRegisterMetaType<OAuth::Result>();
        DevServer::Options options;
        // The first is the user most tests log in with; the second exists for the wrong user test.
        options.users = QStringList{ QStringLiteral("alice:secret"), QStringLiteral("bob:other") };
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void init()
    {
        // Runs before each test function and data row. Registering the client again replaces the
        // registration from testMessageUrl, whose message URL would turn the success page into a
        // redirect.
        const ConfigFile cfg;
        QVERIFY(!_server->control("POST", QStringLiteral("oauth-client"),
                            QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() },
                                { "client_secret", cfg.oauthClientSecret() } }))
                     .isNull());
        // A fault added for a testTokenFailure row would otherwise still be there for the next
        // token request.
        QVERIFY(_server->clearFaults());
    }

    // A null QString means that no user is expected; the link then has no "user" item.
    void testLogin_data()
    {
        QTest::addColumn<QString>("expectedUser");
        QTest::newRow("new account, any user") << QString();
        QTest::newRow("the account's own user") << QStringLiteral("alice");
    }

    // The authorisation link, the browser's round trip, the token exchange, and the listener closing.
    void testLogin()
    {
        QFETCH(QString, expectedUser);
        AccountPtr account = serverAccount(*_server);
        // Must exist before start(), which opens the link at once: the URL is already there when
        // the call returns.
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        // Set before start(), because the link built there carries the expected user.
        oauth._expectedUser = expectedUser;
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        QCOMPARE(browser.urls().size(), 1);
        const QUrl link = browser.urls().first();
        QCOMPARE(link, oauth.authorisationLink());
        QCOMPARE(link.path(), QStringLiteral("/index.php/apps/oauth2/authorize"));

        const QUrlQuery query(link);
        // Comparing the ordered list of names also catches an extra or repeated parameter, which
        // looking up single values would miss.
        QStringList names;
        for (const auto &item : query.queryItems())
            names << item.first;
        QStringList expectedNames{ "response_type", "client_id", "redirect_uri", "state" };
        if (!expectedUser.isNull())
            expectedNames << "user";
        QCOMPARE(names, expectedNames);
        QCOMPARE(query.queryItemValue("response_type"), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue("client_id"), ConfigFile().oauthClientId());
        // The redirect address is a URL inside a query value, so it is decoded fully before being
        // parsed as a URL itself.
        const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("localhost"));
        QVERIFY(redirect.port() > 0);
        QVERIFY(QRegularExpression("^[a-zA-Z0-9]{32}$").match(query.queryItemValue("state")).hasMatch());
        if (!expectedUser.isNull())
            QCOMPARE(query.queryItemValue("user"), expectedUser);

        // Starts before the browser logs in, so the messages of the token exchange are covered.
        MessageCapture capture;
        const BrowserAnswer answer = logInWithBrowser(link, _server->user(), _server->password());
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, QByteArray("<h1>Login Successful</h1><p>You can close this window.</p>"));
        // The signal may arrive a little after the browser has its page, so the test waits for it
        // instead of reading it at once.
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QCOMPARE(result.at(0).at(1).toString(), _server->user());
        // The signal carries the result, the user, the access token and the refresh token, in this
        // order.
        const QString accessToken = result.at(0).at(2).toString();
        const QString refreshToken = result.at(0).at(3).toString();
        // Every string contains the empty string, so an empty token would make the log check below
        // fail for the wrong reason.
        QVERIFY(!accessToken.isEmpty() && !refreshToken.isEmpty());
        for (const auto &message : capture.messages()) {
            QVERIFY(!message.text.contains(accessToken));
            QVERIFY(!message.text.contains(refreshToken));
        }

        // The token is the user's: it opens the user's files.
        QNetworkRequest req(_server->davUrl());
        req.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
        QNetworkReply *propfind = _browser.sendCustomRequest(req, "PROPFIND");
        QSignalSpy done(propfind, &QNetworkReply::finished);
        QVERIFY(done.wait(20000));
        // 207 Multi-Status is WebDAV's normal answer to PROPFIND; a rejected token would give
        // another status.
        QCOMPARE(propfind->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        delete propfind;

        // One login per object: the listener is closed, the link stays as it was.
        QVERIFY(!listening(quint16(redirect.port())));
        QCOMPARE(oauth.authorisationLink(), link);
    }

    // A login as the wrong user does not end the attempt: no result is reported, and the same link
    // works again for the right user.
    void testWrongUserThenRightUser()
    {
        AccountPtr account = serverAccount(*_server);
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        oauth._expectedUser = QStringLiteral("alice");
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        const QUrl link = oauth.authorisationLink();

        const BrowserAnswer wrong = logInWithBrowser(link, QStringLiteral("bob"), QStringLiteral("other"));
        QCOMPARE(wrong.status, 200);
        QVERIFY(wrong.body.startsWith("<h1>Wrong user</h1><p>You logged-in with user <em>bob</em>, but must login "
                                      "with user <em>alice</em>."));
        // The page offers the link again, escaped for HTML. Each "&" in it appears as "&amp;", so
        // a search for the plain link would find nothing.
        QVERIFY(wrong.body.contains(link.toString(QUrl::FullyEncoded).toHtmlEscaped().toUtf8()));
        // Gives a wrongly sent signal time to arrive before the test checks that there is none.
        QTest::qWait(50);
        QCOMPARE(result.size(), 0);

        const BrowserAnswer right = logInWithBrowser(link, QStringLiteral("alice"), QStringLiteral("secret"));
        QCOMPARE(right.status, 200);
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QCOMPARE(result.at(0).at(1).toString(), QStringLiteral("alice"));
    }

    // "%1" stands for the state of the running login and is filled in by the test. Rows that use
    // it are therefore refused for the reason in their name and not for a foreign state.
    void testNotTheRedirect_data()
    {
        QTest::addColumn<QByteArray>("requestLine");
        QTest::newRow("favicon") << QByteArray("GET /favicon.ico HTTP/1.1");
        QTest::newRow("code without state") << QByteArray("GET /?code=abc123 HTTP/1.1");
        QTest::newRow("another login's state") << QByteArray("GET /?code=abc123&state=other HTTP/1.1");
        QTest::newRow("character outside letters and digits") << QByteArray("GET /?code=ab-c&state=%1 HTTP/1.1");
        QTest::newRow("lower-case method") << QByteArray("get /?code=abc&state=%1 HTTP/1.1");
        QTest::newRow("error redirect") << QByteArray("GET /?error=access_denied&state=%1 HTTP/1.1");
    }

    // Requests that are not this login's redirect get the 404 page; the login keeps waiting.
    void testNotTheRedirect()
    {
        QFETCH(QByteArray, requestLine);
        AccountPtr account = serverAccount(*_server);
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        const QUrl redirect(QUrlQuery(oauth.authorisationLink()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
        const QString state = QUrlQuery(oauth.authorisationLink()).queryItemValue("state");
        // Cleared after start() and before the request, so an entry found later must come from the
        // request under test.
        QVERIFY(_server->clearRequestLog());

        // Replaces in place, in this row's own fetched copy; a line without "%1" stays as it is.
        const QByteArray answer = rawRequest(quint16(redirect.port()), requestLine.replace("%1", state.toLatin1()));
        QVERIFY2(answer.startsWith("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n"),
            answer.constData());
        QCOMPARE(contentLengthOf(answer), bodyOf(answer).size());
        QVERIFY(bodyOf(answer).contains("<h1>404 Not Found</h1>"));
        QCOMPARE(result.size(), 0);
        QCOMPARE(_server->requestLog().size(), 0); // no token request

        // A complete login on the same object shows that the refused request neither closed the
        // listener nor used up the state.
        const BrowserAnswer right = logInWithBrowser(oauth.authorisationLink(), _server->user(), _server->password());
        QCOMPARE(right.status, 200);
        QTRY_COMPARE(result.size(), 1);
    }

    // More than a redirect needs without a request line: the connection is dropped unanswered, and the login
    // goes on.
    void testRequestWithoutLineFeedIsDropped()
    {
        AccountPtr account = serverAccount(*_server);
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        const QUrl redirect(QUrlQuery(oauth.authorisationLink()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        QVERIFY(socket.waitForConnected(5000));
        QSignalSpy dropped(&socket, &QTcpSocket::disconnected);
        // Must be registered before the message appears. Qt Test also fails the test if the
        // expected warning never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Dropping a connection to the login listener")));
        // Megabytes without a line feed, as long as the listener takes them.
        const QByteArray chunk(64 * 1024, 'G');
        // Sends at most 64 chunks of 64 KiB, 4 MiB in all, and stops earlier once the connection
        // is gone.
        for (int i = 0; i < 64 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
            socket.write(chunk);
            // This wait does not run the event loop, so the listener cannot read meanwhile and the
            // write may stall when the system's buffers are full; the limit of 100 ms keeps the
            // loop moving.
            socket.waitForBytesWritten(100);
        }
        // The count is checked first, because wait() waits for a new signal and would time out if
        // the drop had already happened.
        QVERIFY(dropped.count() > 0 || dropped.wait(10000));
        QCOMPARE(socket.readAll(), QByteArray());
        QCOMPARE(result.size(), 0);

        const BrowserAnswer right = logInWithBrowser(oauth.authorisationLink(), _server->user(), _server->password());
        QCOMPARE(right.status, 200);
        QTRY_COMPARE(result.size(), 1);
    }

    // Each row makes the token endpoint answer wrongly in another way. The angle brackets in the
    // first error must reach the page escaped. The last reply is complete, but its "bearer" in
    // lower case counts as a missing field.
    void testTokenFailure_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("errorText");
        const QString token = QStringLiteral("/index.php/apps/oauth2/api/v1/token");
        QTest::newRow("error field")
            << faultRule(token, 400, { { "Content-Type", "application/json" } }, QStringLiteral("{\"error\":\"<invalid_grant>\"}"))
            << QStringLiteral("Error returned from the server: <em>&lt;invalid_grant&gt;</em>");
        QTest::newRow("server error") << faultRule(token, 500, {}, QStringLiteral("oops"))
                                      << QStringLiteral("There was an error accessing the 'token' endpoint");
        QTest::newRow("not JSON") << QJsonObject{ { "path", token }, { "replace_body", "{\"access_token\": " } }
                                  << QStringLiteral("Could not parse the JSON returned from the server");
        QTest::newRow("token type in lower case")
            << QJsonObject{ { "path", token },
                   { "replace_body", "{\"access_token\":\"a-secret-token\",\"refresh_token\":\"r-secret-token\","
                                     "\"token_type\":\"bearer\",\"user_id\":\"alice\"}" } }
            << QStringLiteral("The reply from the server did not contain all expected fields");
    }

    // A failed exchange shows the error page in the browser, reports Error, closes the listener, logs no token.
    void testTokenFailure()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, errorText);
        // A negative number means the server did not take the rule, and the login would then
        // succeed.
        QVERIFY(_server->addFault(fault) >= 0);
        AccountPtr account = serverAccount(*_server);
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();

        MessageCapture capture;
        const BrowserAnswer answer = logInWithBrowser(oauth.authorisationLink(), _server->user(), _server->password());
        // The browser gets 500 in every row, whatever the token endpoint answered; the first row's
        // 400 is not passed on.
        QCOMPARE(answer.status, 500);
        QVERIFY2(QString::fromUtf8(answer.body).startsWith(QStringLiteral("<h1>Login Error</h1><p>") + errorText),
            answer.body.constData());
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<OAuth::Result>(), OAuth::Error);
        QVERIFY(result.at(0).at(2).toString().isEmpty());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.oauth"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QStringLiteral("Error when getting the accessToken")));
        // This part is common to the access and the refresh token of the last row, so one check
        // covers both.
        QVERIFY(!warnings.first().contains(QStringLiteral("secret-token")));

        const QUrl redirect(QUrlQuery(oauth.authorisationLink()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QVERIFY(!listening(quint16(redirect.port())));
    }

    void testMessageUrl()
    {
        const ConfigFile cfg;
        // Registers the client over the one from init, now with a message URL that contains a
        // space.
        QVERIFY(!_server->control("POST", QStringLiteral("oauth-client"),
                            QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() },
                                { "client_secret", cfg.oauthClientSecret() },
                                { "message_url", "http://127.0.0.1:9/after login" } }))
                     .isNull());
        AccountPtr account = serverAccount(*_server);
        BrowserCatcher browser;
        OAuth oauth(account.data(), nullptr);
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        const BrowserAnswer answer = logInWithBrowser(oauth.authorisationLink(), _server->user(), _server->password());
        // The browser is sent on with 303 instead of getting the success page. As browse() does
        // not follow it, nothing has to listen at that address. The space must arrive encoded as
        // %20.
        QCOMPARE(answer.status, 303);
        QCOMPARE(answer.location, QByteArray("http://127.0.0.1:9/after%20login"));
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<OAuth::Result>(), OAuth::LoggedIn);
    }

    void testBrowserCannotBeOpened()
    {
        // There is no BrowserCatcher here, so the link goes to the real desktop service; with a
        // browser configured it would open and the login would not fail.
        if (desktopBrowserAvailable())
            QSKIP("a desktop browser is configured here; the failing case needs none");
        AccountPtr account = serverAccount(*_server);
        OAuth oauth(account.data(), nullptr);
        QSignalSpy result(&oauth, &OAuth::result);
        oauth.start();
        // Checked without waiting: the failure is reported before start() returns.
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.at(0).at(0).value<OAuth::Result>(), OAuth::NotSupported);
    }
};

// As with any Q_OBJECT class defined in a .cpp file, the moc output is included after the class.
QTEST_MAIN(TestOAuth)
#include "testoauth.moc"
