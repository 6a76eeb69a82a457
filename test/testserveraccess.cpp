/*
 * Sends real requests from an Account through its access manager and network jobs to local
 * development servers, and compares what the servers logged with what the job saw. run() starts a
 * RecordingJob, turns the event loop until the job has deleted itself and returns the JobOutcome
 * it filled. Special answers such as redirects, delays or foreign cookies are set as fault rules
 * by path, and cleared with the logs before each test. Certificate questions go to a scripted
 * handler in place of a dialog. One test starts the program again as a child process, to get a
 * fresh environment.
 */
#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "cookiejar.h"
#include "devserver.h"
#include "dummycredentials.h"
#include "messagecapture.h"
#include "recordingjob.h"
#include "utility.h"
#include "wiretest.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace KZM;
using KZM::Test::DevServer;
using KZM::Test::JobOutcome;
using KZM::Test::MessageCapture;
using KZM::Test::RecordingJob;
using KZM::Test::serverCertificate;

// The account, its access manager and the job base against the development server over loopback:
// what goes on the wire, cookies, time-outs, redirects, refused credentials, error texts and certificates.
namespace {

// The two classes need each other: the credentials create the manager, and the manager reads the
// credentials. That is why createRequest() gets its body only after both are declared.
class BasicCredentials;

// Puts HTTP Basic on requests to the account's own origin only, as the password credentials do.
class BasicManager : public AccessManager
{
public:
    explicit BasicManager(const BasicCredentials *creds) : _creds(creds) { }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    // Turns null if the credentials are deleted while the manager lives on; the manager then sends
    // no login.
    QPointer<const BasicCredentials> _creds;
};

class BasicCredentials : public DummyCredentials
{
public:
    BasicCredentials(const QString &user, const QString &password)
    {
        _user = user;
        _password = password;
    }
    QString authType() const override { return QStringLiteral("basic"); }
    QNetworkAccessManager *createQNAM() const override { return new BasicManager(this); }
    // Only a 401 reply speaks against the credentials; a 403, a time-out or a failed handshake
    // leaves them valid.
    bool stillValid(QNetworkReply *reply) override
    {
        return reply->error() != QNetworkReply::AuthenticationRequiredError;
    }
};

QNetworkReply *BasicManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // mayAuthenticate() decides for each request, so one to another origin leaves without the
    // header. The value is the base64 form of user:password in UTF-8; a:b becomes YTpi.
    if (_creds && _creds->mayAuthenticate(req))
        req.setRawHeader("Authorization", "Basic " + (_creds->_user + QLatin1Char(':') + _creds->_password).toUtf8().toBase64());
    return AccessManager::createRequest(op, req, outgoingData);
}

// Runs one job to its end (the job deletes itself) and returns what it saw.
JobOutcome run(const AccountPtr &account, const QUrl &url, const QByteArray &verb = "GET",
    const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = QByteArray(),
    int timeoutMsec = 0)
{
    // The job writes into this local through a pointer, so run() has to wait for the job's end
    // before it returns.
    JobOutcome outcome;
    auto job = new RecordingJob(account, url, &outcome);
    job->verb = verb;
    for (const auto &header : headers)
        job->request.setRawHeader(header.first, header.second);
    // isNull() and not isEmpty(): an empty but non-null array still sends a body of length zero,
    // while the default argument sends none.
    if (!body.isNull()) {
        auto buffer = new QBuffer;
        buffer->setData(body);
        // The network classes read from a device that is already open.
        buffer->open(QIODevice::ReadOnly);
        job->body = buffer;
    }
    if (timeoutMsec)
        job->setTimeout(timeoutMsec);
    // Watching starts before the job does, so even a job that ends at once is not missed.
    QSignalSpy destroyed(job, &QObject::destroyed);
    job->start();
    // wait() turns the event loop in which the job runs. After 30 seconds the marker text goes
    // into the outcome, so that a stuck job can be told from a network error.
    if (!destroyed.wait(30000))
        outcome.errorString = QStringLiteral("<job did not end>");
    return outcome;
}

// Approves no certificate, so the certificate tests use this overload to have the handshake raise
// its errors.
AccountPtr makeAccount(const DevServer &server, AbstractCredentials *creds)
{
    AccountPtr account = Account::create();
    account->setUrl(server.url());
    account->setCredentials(creds);
    return account;
}

// Approving the server's certificate here lets https tests run without a handler being asked.
AccountPtr makeAccount(const DevServer &server)
{
    AccountPtr account = makeAccount(server, new BasicCredentials(server.user(), server.password()));
    if (server.url().scheme() == QLatin1String("https"))
        account->setApprovedCerts({ serverCertificate(server) });
    return account;
}

// Decides about certificate errors as the user would in the dialog, and counts how often it was asked.
struct SslDecisions
{
    bool accept = false;
    int asked = 0;
    int thinkMsec = 0; // how long the user reads before answering
};

// Settings and counter live outside the handler, because the handler is handed to the account
// while the test goes on reading and changing them.
class ScriptedSslHandler : public AbstractSslErrorHandler
{
public:
    explicit ScriptedSslHandler(SslDecisions *decisions) : _decisions(decisions) { }
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs,
        AccountPtr account) override
    {
        ++_decisions->asked;
        if (_decisions->thinkMsec > 0) {
            // The question is open, as a dialog's would be.
            QEventLoop reading;
            // A nested loop and not a sleep: timers and sockets go on working meanwhile, and a
            // time-out could fire just as it could behind a dialog.
            QTimer::singleShot(_decisions->thinkMsec, &reading, &QEventLoop::quit);
            reading.exec();
        }
        if (!account)
            return false;
        if (_decisions->accept) {
            for (const QSslError &error : errors) {
                // One certificate can cause several errors, for example self-signed and wrong host
                // name, and an error may carry no certificate; the list gets each certificate
                // once.
                if (!error.certificate().isNull() && !certs->contains(error.certificate()))
                    certs->append(error.certificate());
            }
        }
        return _decisions->accept;
    }

private:
    // Not owned. The tests declare their SslDecisions before the account, so the account goes
    // first.
    SslDecisions *_decisions;
};

// Lower-case hex in groups of 8-4-4-4-12, anchored at both ends, so an id with braces or in upper
// case fails.
const QRegularExpression requestIdPattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

} // namespace

// The three servers are started once for the whole run, while the tests make their own accounts.
// Cookies, approvals and refused certificates belong to an account and are therefore not carried
// from one test to the next.
class TestServerAccess : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _http;
    std::unique_ptr<DevServer> _https;
    // Another server on the same host, another port: the account's cookies match its host.
    std::unique_ptr<DevServer> _elsewhere;
    // Grows over the rows of testHeadersOnTheWire, which finds ids repeated between rows and also
    // takes unique file names from its size.
    QSet<QString> _requestIds;

    DevServer &server(bool https) { return https ? *_https : *_http; }

private slots:
    void initTestCase()
    {
        _http = std::make_unique<DevServer>();
        QVERIFY2(_http->isRunning(), qPrintable(_http->errorString()));
        DevServer::Options options;
        options.https = true;
        _https = std::make_unique<DevServer>(options);
        QVERIFY2(_https->isRunning(), qPrintable(_https->errorString()));
        // A null certificate would make later comparisons and approvals meaningless, so it stops
        // the run here.
        QVERIFY(!serverCertificate(*_https).isNull());
        _elsewhere = std::make_unique<DevServer>();
        QVERIFY2(_elsewhere->isRunning(), qPrintable(_elsewhere->errorString()));
        // Cookies are matched by host and not by port. Only with the same host could a cookie of
        // the account go along to the other server, which is what the redirect test has to catch.
        QCOMPARE(_elsewhere->url().host(), _http->url().host());
    }

    void init()
    {
        // A log left over would break the tests that count requests, and an old rule would answer
        // in place of the server.
        for (DevServer *s : { _http.get(), _https.get(), _elsewhere.get() }) {
            QVERIFY(s->clearFaults());
            QVERIFY(s->clearRequestLog());
        }
    }

    void testHeadersOnTheWire_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("davPath");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("callerContentType");
        QTest::addColumn<QString>("expectedContentType");
        QTest::addColumn<int>("status");

        // The four cases run once per scheme, which makes eight rows.
        for (const bool https : { false, true }) {
            const char *scheme = https ? "https" : "http";
            QTest::addRow("%s: GET keeps no content type", scheme)
                << https << QByteArray("GET") << "hello.txt" << QByteArray() << QByteArray() << QString() << 404;
            // The caller's application/json must be replaced here, while the PUT row keeps what
            // the caller gave.
            QTest::addRow("%s: PROPFIND gets the WebDAV content type", scheme)
                << https << QByteArray("PROPFIND") << "" << QByteArray("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>")
                << QByteArray("application/json") << "text/xml; charset=utf-8" << 207;
            QTest::addRow("%s: MKCOL gets none", scheme)
                << https << QByteArray("MKCOL") << "newdir" << QByteArray() << QByteArray() << QString() << 201;
            QTest::addRow("%s: PUT keeps the caller's", scheme)
                << https << QByteArray("PUT") << "put.bin" << QByteArray("data") << QByteArray("application/octet-stream")
                << "application/octet-stream" << 201;
        }
    }

    void testHeadersOnTheWire()
    {
        QFETCH(bool, https);
        QFETCH(QByteArray, verb);
        QFETCH(QString, davPath);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, callerContentType);
        QFETCH(QString, expectedContentType);
        QFETCH(int, status);

        DevServer &s = server(https);
        AccountPtr account = makeAccount(s);
        QList<QPair<QByteArray, QByteArray>> headers { { "Accept", "text/html" }, { "Depth", "0" } };
        if (!callerContentType.isEmpty())
            headers.append({ "Content-Type", callerContentType });
        // Each row that passes adds one id, so the prefix differs from row to row: the third row
        // creates 2newdir. A name that exists already would not answer 201. The empty path of
        // PROPFIND stays empty and asks for the root.
        const QString uniqueName = davPath.isEmpty() ? davPath : QString::number(_requestIds.size()) + davPath;
        MessageCapture capture; // a 404 is expected and logged
        const JobOutcome outcome = run(account, Utility::concatUrlPath(s.davUrl(), uniqueName), verb, headers, body);
        QCOMPARE(outcome.status, status);

        const QJsonArray log = s.requestLog();
        // One entry means that the login went out with the first request, with no 401 and repeat
        // before it.
        QCOMPARE(log.size(), 1);
        const QJsonValue entry = log.first();
        QCOMPARE(entry.toObject().value(QStringLiteral("method")).toString(), QString::fromLatin1(verb));
        const QString requestId = Test::loggedHeader(entry, QStringLiteral("X-Request-ID"));
        QVERIFY2(requestIdPattern.match(requestId).hasMatch(), qPrintable(requestId));
        QVERIFY2(!_requestIds.contains(requestId), "a request id came twice");
        _requestIds.insert(requestId);
        QCOMPARE(Test::loggedHeader(entry, QStringLiteral("Accept")), QStringLiteral("*/*"));
        QCOMPARE(Test::loggedHeader(entry, QStringLiteral("User-Agent")), QString::fromUtf8(Utility::userAgentString()));
        QCOMPARE(Test::loggedHeader(entry, QStringLiteral("Content-Type")), expectedContentType);
        // The server hides the value in its log, so only the scheme can be compared.
        QCOMPARE(Test::loggedHeader(entry, QStringLiteral("Authorization")), QStringLiteral("Basic <redacted>"));
    }

    void testEveryRequestOfAJobHasItsOwnId()
    {
        // A redirect sends a second request: it gets a fresh id too.
        QVERIFY(_http->addFault(Test::faultRule("/ids/first", 302, { { "Location", "second" } })) > 0);
        // The relative target resolves against /ids/first, so this is the rule that answers the
        // second request.
        QVERIFY(_http->addFault(Test::faultRule("/ids/second", 200)) > 0);
        const JobOutcome outcome = run(makeAccount(*_http), Utility::concatUrlPath(_http->url(), "ids/first"));
        QCOMPARE(outcome.status, 200);
        const QJsonArray log = _http->requestLog();
        QCOMPARE(log.size(), 2);
        const QString first = Test::loggedHeader(log.at(0), QStringLiteral("X-Request-ID"));
        const QString second = Test::loggedHeader(log.at(1), QStringLiteral("X-Request-ID"));
        QVERIFY(requestIdPattern.match(first).hasMatch());
        QVERIFY(requestIdPattern.match(second).hasMatch());
        QVERIFY(first != second);
    }

    void testCookieFileRoundTrip()
    {
        // Max-Age makes this cookie persistent; the next one has no lifetime and ends with the
        // session, so a file must not bring it back.
        QVERIFY(_http->addFault(Test::faultRule("/c/set", 200, { { "Set-Cookie", "kzpersist=v1; Max-Age=3600; Path=/" } })) > 0);
        QVERIFY(_http->addFault(Test::faultRule("/c/session", 200, { { "Set-Cookie", "kzsession=v2; Path=/" } })) > 0);
        QVERIFY(_http->addFault(Test::faultRule("/c/check", 200)) > 0);
        const QUrl base = _http->url();

        AccountPtr first = makeAccount(*_http);
        QCOMPARE(run(first, Utility::concatUrlPath(base, "c/set")).status, 200);
        QCOMPARE(run(first, Utility::concatUrlPath(base, "c/session")).status, 200);
        auto firstJar = qobject_cast<CookieJar *>(first->networkAccessManager()->cookieJar());
        QVERIFY(firstJar);
        // Both cookies are in memory at this point, so the single one found after restore() shows
        // what the file left out.
        QCOMPARE(firstJar->cookiesForUrl(base).size(), 2);

        // New credentials keep the jar, and the cookies keep going out.
        first->setCredentials(new BasicCredentials(_http->user(), _http->password()));
        QVERIFY(_http->clearRequestLog());
        QCOMPARE(run(first, Utility::concatUrlPath(base, "c/check")).status, 200);
        QVERIFY(Test::hasLoggedHeader(_http->requestLog().first(), QStringLiteral("Cookie")));

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("cookies1.db"));
        // The pointer is still used after the change of credentials, which holds only because the
        // account kept the same jar.
        firstJar->save(file);

        // Another account object restores the file: only the persistent cookie comes back, and it is sent.
        AccountPtr second = makeAccount(*_http);
        auto secondJar = qobject_cast<CookieJar *>(second->networkAccessManager()->cookieJar());
        // This account has sent nothing yet, so what its jar holds afterwards comes from the file.
        secondJar->restore(file);
        const QList<QNetworkCookie> restored = secondJar->cookiesForUrl(base);
        QCOMPARE(restored.size(), 1);
        QCOMPARE(restored.first().name(), QByteArray("kzpersist"));
        QCOMPARE(restored.first().value(), QByteArray("v1"));
        QVERIFY(_http->clearRequestLog());
        QCOMPARE(run(second, Utility::concatUrlPath(base, "c/check")).status, 200);
        QVERIFY(Test::hasLoggedHeader(_http->requestLog().first(), QStringLiteral("Cookie")));

        // Cleared cookies are gone from the wire too.
        QSignalSpy saved(second.data(), &Account::wantsAccountSaved);
        second->clearCookieJar();
        QCOMPARE(saved.count(), 1);
        QVERIFY(_http->clearRequestLog());
        QCOMPARE(run(second, Utility::concatUrlPath(base, "c/check")).status, 200);
        QVERIFY(!Test::hasLoggedHeader(_http->requestLog().first(), QStringLiteral("Cookie")));
    }

    void testTimeout()
    {
        // The answer would take 5 seconds and the job gives up after 200 ms, so even a slow
        // machine reaches the time-out first.
        QJsonObject slow { { "path", "/slow" }, { "delay_ms", 5000 }, { "status", 200 } };
        QVERIFY(_http->addFault(slow) > 0);
        MessageCapture capture;
        const JobOutcome outcome = run(makeAccount(*_http), Utility::concatUrlPath(_http->url(), "slow"), "GET", {},
            QByteArray(), 200);
        QCOMPARE(outcome.finishedCalls, 1);
        QCOMPARE(outcome.error, QNetworkReply::OperationCanceledError);
        // The time-out aborts the reply, which Qt reports as a cancelled operation; the job's own
        // text has to take the place of Qt's.
        QCOMPARE(outcome.errorString, QStringLiteral("Connection timed out"));
        QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob")).filter(QStringLiteral("Network job timeout")).isEmpty());
    }

    // KESTRUM_TIMEOUT is read when the library loads, so a child process makes the request.
    void testTimeoutFromEnvironment()
    {
        QJsonObject slow { { "path", "/slow-env" }, { "delay_ms", 10000 }, { "status", 200 } };
        QVERIFY(_http->addFault(slow) > 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Counted in seconds: the child has to report an interval of 1000 ms.
        env.insert(QStringLiteral("KESTRUM_TIMEOUT"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        // Starts this same program again; main() sees the option and runs a single request to the
        // URL given behind it.
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--timeout-child"), Utility::concatUrlPath(_http->url(), "slow-env").toString() });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // The whole output is compared, so the text has to match the printf() in main().
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("interval=1000 error=Connection timed out"));
    }

    void testRedirects_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QStringList>("rules"); // "path -> location" or "path = status"
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("finalStatus");
        QTest::addColumn<QString>("credentials"); // per request: y sent, n not sent
        QTest::addColumn<QString>("warning");

        // {base} is the server's own address, so the target equals the URL just asked for and the
        // job must stop after one request.
        QTest::newRow("301 to the same URL is a loop")
            << false << QStringList { "/r/self -> {base}r/self" } << "r/self" << 1 << 301 << "y" << "Redirect loop detected!";
        QTest::newRow("relative target followed")
            << false << QStringList { "/r/rel -> landed", "/r/landed = 200" } << "r/rel" << 2 << 200 << "yy" << "";
        QStringList chain;
        // Gives c1 to c2, c2 to c3 and so on up to c12 to c13. The chain is longer than the limit,
        // so the limit and not the end of the chain stops the job.
        for (int i = 1; i <= 12; ++i)
            chain.append(QStringLiteral("/r/c%1 -> {base}r/c%2").arg(i).arg(i + 1));
        // Requests go to c1 up to c10; the redirect in the tenth reply is not followed, so 301 is
        // the final status.
        QTest::newRow("chain of 12: nine followed, the tenth reply reaches finished")
            << false << chain << "r/c1" << 10 << 301 << "yyyyyyyyyy" << "Redirect loop detected!";
        QTest::newRow("other origin: followed without credentials")
            << false << QStringList { "/r/away -> {other}r/landed", "/r/landed = 200" } << "r/away" << 2 << 200 << "yn" << "";
        // Once a job has left its origin the login stays off, even for the third request, which
        // goes to the first address again.
        QTest::newRow("back to the own origin stays without credentials")
            << false << QStringList { "/r/out -> {other}r/back", "/r/back -> {base}r/landed", "/r/landed = 200" }
            << "r/out" << 3 << 200 << "ynn" << "";
        // One request only: the plain address must not be asked at all, not even without
        // credentials.
        QTest::newRow("https to http refused")
            << true << QStringList { "/r/down -> {plain}r/landed" } << "r/down" << 1 << 301 << "y"
            << "HTTPS->HTTP downgrade detected!";
        QTest::newRow("https same origin followed")
            << true << QStringList { "/r/up -> {base}r/landed", "/r/landed = 200" } << "r/up" << 2 << 200 << "yy" << "";
    }

    void testRedirects()
    {
        QFETCH(bool, https);
        QFETCH(QStringList, rules);
        QFETCH(QString, start);
        QFETCH(int, requests);
        QFETCH(int, finalStatus);
        QFETCH(QString, credentials);
        QFETCH(QString, warning);

        DevServer &s = server(https);
        const QString base = s.url().toString();
        QUrl other = s.url();
        // The same server under another host name: a different origin for the client, yet the
        // requests land in the same log.
        other.setHost(QStringLiteral("localhost"));
        QUrl plain = s.url();
        plain.setScheme(QStringLiteral("http"));
        for (QString rule : qAsConst(rules)) {
            rule.replace(QLatin1String("{base}"), base)
                .replace(QLatin1String("{other}"), other.toString())
                .replace(QLatin1String("{plain}"), plain.toString());
            // With an arrow the path answers 301 and the rest is the Location; with an equals sign
            // the path gives that status and a small body.
            if (rule.contains(QLatin1String(" -> "))) {
                const QStringList parts = rule.split(QStringLiteral(" -> "));
                QVERIFY(s.addFault(Test::faultRule(parts[0], 301, { { "Location", parts[1] } })) > 0);
            } else {
                const QStringList parts = rule.split(QStringLiteral(" = "));
                QVERIFY(s.addFault(Test::faultRule(parts[0], parts[1].toInt(), {}, QStringLiteral("landed"))) > 0);
            }
        }

        AccountPtr account = makeAccount(s);
        MessageCapture capture;
        const JobOutcome outcome = run(account, Utility::concatUrlPath(s.url(), start));
        QCOMPARE(outcome.finishedCalls, 1);
        QCOMPARE(outcome.status, finalStatus);

        const QJsonArray log = s.requestLog();
        QCOMPARE(log.size(), requests);
        QString sent;
        // One letter for each request in the order of the log, so yn reads as sent and then not
        // sent.
        for (const QJsonValue &entry : log)
            sent += Test::hasLoggedHeader(entry, QStringLiteral("Authorization")) ? QLatin1Char('y') : QLatin1Char('n');
        QCOMPARE(sent, credentials);

        QList<int> expectedCounts;
        // Followed redirects are counted from 0, and the last reply is not followed: 3 requests
        // give 0 and 1, and 1 request gives an empty list.
        for (int i = 0; i < requests - 1; ++i)
            expectedCounts.append(i);
        QCOMPARE(outcome.redirectCounts, expectedCounts);

        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob"));
        if (warning.isEmpty())
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        else
            QVERIFY2(!warnings.filter(warning).isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    // The account's server sends a request to another server of the same host: nothing of the account goes
    // there, neither its login nor its session cookie nor a body; only a plain read follows at all.
    void testRedirectToAnotherServer_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("followed");

        QTest::newRow("GET follows") << QByteArray("GET") << QByteArray() << 302 << true;
        QTest::newRow("HEAD follows") << QByteArray("HEAD") << QByteArray() << 301 << true;
        // The verb alone does not decide: following would mean sending the body along.
        QTest::newRow("GET with a body stays") << QByteArray("GET") << QByteArray("q") << 307 << false;
        // 307 and 308 ask the client to repeat the method with its body, which here would hand the
        // file to the other server.
        QTest::newRow("PUT of a file stays") << QByteArray("PUT") << QByteArray("the file's content") << 307 << false;
        QTest::newRow("PUT, permanent move") << QByteArray("PUT") << QByteArray("the file's content") << 308 << false;
        QTest::newRow("POST stays") << QByteArray("POST") << QByteArray("token=x") << 302 << false;
        QTest::newRow("PROPFIND stays") << QByteArray("PROPFIND")
                                        << QByteArray("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:allprop/></d:propfind>")
                                        << 301 << false;
        QTest::newRow("DELETE stays") << QByteArray("DELETE") << QByteArray() << 307 << false;
        QTest::newRow("MKCOL stays") << QByteArray("MKCOL") << QByteArray() << 301 << false;
        QTest::newRow("MOVE stays") << QByteArray("MOVE") << QByteArray() << 302 << false;
    }

    void testRedirectToAnotherServer()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, followed);

        // Puts a session cookie into the jar first, because the check for a missing Cookie header
        // means nothing with an empty jar.
        QVERIFY(_http->addFault(Test::faultRule("/away/cookie", 200, { { "Set-Cookie", "kzsession=s3cret; Path=/" } })) > 0);
        // Same host, other port: the cookie matches this address, so it would go along if nothing
        // held it back.
        const QString target = Utility::concatUrlPath(_elsewhere->url(), "landed").toString();
        QVERIFY(_http->addFault(Test::faultRule("/away/go", status, { { "Location", target } })) > 0);
        // The other server tries to plant a cookie that the account's server would then get.
        QVERIFY(_elsewhere->addFault(Test::faultRule("/landed", 200, { { "Set-Cookie", "planted=1; Path=/" } },
                    QStringLiteral("elsewhere")))
            > 0);

        AccountPtr account = makeAccount(*_http);
        QCOMPARE(run(account, Utility::concatUrlPath(_http->url(), "away/cookie")).status, 200);
        // Shows that the login does go to the account's own server, which gives its absence later
        // a meaning.
        QVERIFY(Test::hasLoggedHeader(_http->requestLog().last(), QStringLiteral("Authorization")));

        MessageCapture capture;
        const JobOutcome outcome = run(account, Utility::concatUrlPath(_http->url(), "away/go"), verb, {}, body);
        QCOMPARE(outcome.finishedCalls, 1);
        const QJsonArray seen = _elsewhere->requestLog();
        if (followed) {
            QCOMPARE(outcome.status, 200);
            QCOMPARE(seen.size(), 1);
            QVERIFY(!Test::hasLoggedHeader(seen.first(), QStringLiteral("Authorization")));
            QVERIFY2(!Test::hasLoggedHeader(seen.first(), QStringLiteral("Cookie")),
                qPrintable(Test::loggedHeader(seen.first(), QStringLiteral("Cookie"))));
        } else {
            // The redirect reply itself becomes the job's result, and no request at all reaches
            // the other server.
            QCOMPARE(outcome.status, status);
            QCOMPARE(seen.size(), 0);
            QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob")).filter(QStringLiteral("another server")).isEmpty());
        }

        // Whatever the other server said, the account's jar holds only its own server's cookie.
        QList<QByteArray> names;
        // Looked up by the account's own URL: as ports don't count, a planted cookie would appear
        // here as well.
        for (const QNetworkCookie &cookie : account->networkAccessManager()->cookieJar()->cookiesForUrl(_http->url()))
            names.append(cookie.name());
        QCOMPARE(names, QList<QByteArray> { "kzsession" });
    }

    void testRefusedCredentials_data()
    {
        // credentials picks the kind to build, and invalidCredentials is how often the account's
        // signal of that name must come.
        QTest::addColumn<QString>("credentials");
        QTest::addColumn<bool>("ignoreFailure");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("invalidCredentials");
        QTest::addColumn<bool>("warningLogged");

        QTest::newRow("wrong password") << "wrong" << false << 401 << 1 << true;
        // With the failure ignored the job still ends with 401, but neither the account's signal
        // nor the warning follows.
        QTest::newRow("wrong password, failure ignored") << "wrong" << true << 401 << 0 << false;
        QTest::newRow("right password") << "right" << false << 207 << 0 << false;
        // The server refuses them as well, but the credentials still count as valid, so the
        // warning comes and the signal does not.
        QTest::newRow("dummy credentials never refused") << "dummy" << false << 401 << 0 << true;
    }

    void testRefusedCredentials()
    {
        QFETCH(QString, credentials);
        QFETCH(bool, ignoreFailure);
        QFETCH(int, status);
        QFETCH(int, invalidCredentials);
        QFETCH(bool, warningLogged);

        AbstractCredentials *creds = nullptr;
        if (credentials == QLatin1String("dummy"))
            creds = new DummyCredentials;
        else
            creds = new BasicCredentials(_http->user(), credentials == QLatin1String("right") ? _http->password()
                                                                                               : QStringLiteral("nope"));
        AccountPtr account = makeAccount(*_http, creds);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        JobOutcome outcome;
        // Built by hand and not through run(), which offers no way to set the ignore flag.
        auto job = new RecordingJob(account, _http->davUrl(), &outcome);
        job->verb = "PROPFIND";
        job->request.setRawHeader("Depth", "0");
        job->setIgnoreCredentialFailure(ignoreFailure);
        QSignalSpy destroyed(job, &QObject::destroyed);
        MessageCapture capture;
        job->start();
        QVERIFY(destroyed.wait(30000));

        QCOMPARE(outcome.status, status);
        // The job hears of the network error on any 401, whether or not the failure is ignored.
        QCOMPARE(outcome.networkErrors, status == 401 ? 1 : 0);
        QCOMPARE(invalid.count(), invalidCredentials);
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob"));
        QCOMPARE(!warnings.filter(QStringLiteral("AuthenticationRequiredError")).isEmpty(), warningLogged);
    }

    void testErrorTexts_data()
    {
        // {url} in the expected texts stands for the requested address, which the test fills in.
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<QString>("parsingBody");

        // The error document carries an exception name and a message; only the message may show up
        // in the text.
        const QString davBody = QStringLiteral("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:kz=\"urn:x\">"
                                               "<kz:exception>Forbidden</kz:exception><kz:message>Not in this folder</kz:message></d:error>");
        QTest::newRow("status and reason, with the server's message")
            << Test::faultRule("/e/forbidden", 403, {}, davBody) << "e/forbidden"
            << "Server replied \"403 Forbidden\" to \"GET {url}\""
            << "Server replied \"403 Forbidden\" to \"GET {url}\" (Not in this folder)";
        // The header's text replaces the whole message, so "Not in this folder" from the body must
        // not be added in brackets.
        QTest::newRow("KZ-ErrorString first, body message left out")
            << Test::faultRule("/e/quota", 507, { { "KZ-ErrorString", "Quota of 1 GB exceeded" } }, davBody) << "e/quota"
            << "Quota of 1 GB exceeded" << "Quota of 1 GB exceeded";
        QTest::newRow("body without an error document")
            << Test::faultRule("/e/plain", 500, {}, QStringLiteral("<html>oops</html>")) << "e/plain"
            << "Server replied \"500 Internal Server Error\" to \"GET {url}\""
            << "Server replied \"500 Internal Server Error\" to \"GET {url}\"";
    }

    void testErrorTexts()
    {
        QFETCH(QJsonObject, rule);
        QFETCH(QString, path);
        QFETCH(QString, errorString);
        QFETCH(QString, parsingBody);

        QVERIFY(_http->addFault(rule) > 0);
        const QUrl url = Utility::concatUrlPath(_http->url(), path);
        MessageCapture capture;
        const JobOutcome outcome = run(makeAccount(*_http), url);
        QCOMPARE(outcome.errorString, QString(errorString).replace(QLatin1String("{url}"), url.toString()));
        QCOMPARE(outcome.errorStringParsingBody, QString(parsingBody).replace(QLatin1String("{url}"), url.toString()));
    }

    void testErrorTextOfARealNotFound()
    {
        const QUrl url = Utility::concatUrlPath(_http->davUrl(), "no-such-file.txt");
        MessageCapture capture;
        const JobOutcome outcome = run(makeAccount(*_http), url);
        QCOMPARE(outcome.status, 404);
        QCOMPARE(outcome.errorString, QStringLiteral("Server replied \"404 Not Found\" to \"GET %1\"").arg(url.toString()));
        // The wording is taken from the server's own body, so the test checks how the text is put
        // together and not what the server says.
        const QString message = extractErrorMessage(outcome.body);
        QVERIFY(!message.isEmpty());
        QCOMPARE(outcome.errorStringParsingBody, QStringLiteral("%1 (%2)").arg(outcome.errorString, message));
    }

    void testRejectedCertificateIsNotAskedAgain()
    {
        SslDecisions decisions;
        AccountPtr account = makeAccount(*_https, new BasicCredentials(_https->user(), _https->password()));
        account->setSslErrorHandler(new ScriptedSslHandler(&decisions));
        const QUrl url = Utility::concatUrlPath(_https->url(), "status.php");
        MessageCapture capture;

        QCOMPARE(run(account, url).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(decisions.asked, 1);
        QVERIFY(account->approvedCerts().isEmpty());

        // Forces a new connection, so that a second handshake raises the certificate errors again
        // and the stored refusal has something to answer.
        account->clearQNAMCache();
        QCOMPARE(run(account, url).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(decisions.asked, 1); // the stored refusal answers
        QVERIFY(!capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.account"))
                     .filter(QStringLiteral("Certs not trusted by user decision, returning."))
                     .isEmpty());

        // Dropping the stored refusal lets the question come up once more, which the count of 2
        // shows.
        account->resetRejectedCertificates();
        account->clearQNAMCache();
        QCOMPARE(run(account, url).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(decisions.asked, 2);
    }

    void testAcceptedCertificateIsPinnedToTheAccount()
    {
        const QSslCertificate cert = serverCertificate(*_https);
        SslDecisions decisions;
        decisions.accept = true;
        AccountPtr account = makeAccount(*_https, new BasicCredentials(_https->user(), _https->password()));
        account->setSslErrorHandler(new ScriptedSslHandler(&decisions));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        const QUrl url = Utility::concatUrlPath(_https->url(), "status.php");
        MessageCapture capture;

        QCOMPARE(run(account, url).status, 200);
        QCOMPARE(decisions.asked, 1);
        // Exactly one entry, even if several errors named the same certificate.
        QCOMPARE(account->approvedCerts(), QList<QSslCertificate> { cert });
        // The approval has to be kept with the account, so the account asks once to be saved.
        QCOMPARE(saved.count(), 1);
        // Nothing was added to the process-wide trust.
        QVERIFY(!QSslConfiguration::defaultConfiguration().caCertificates().contains(cert));

        // A new connection of the same account is trusted without asking.
        account->clearQNAMCache();
        QCOMPARE(run(account, url).status, 200);
        QCOMPARE(decisions.asked, 1);

        // Another account of the same process is not.
        SslDecisions otherDecisions;
        // Same server and same login, but no approval of its own, so its handler must be asked.
        AccountPtr other = makeAccount(*_https, new BasicCredentials(_https->user(), _https->password()));
        other->setSslErrorHandler(new ScriptedSslHandler(&otherDecisions));
        QCOMPARE(run(other, url).error, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(otherDecisions.asked, 1);
    }

    void testSlowCertificateAnswer_data()
    {
        QTest::addColumn<bool>("accept");

        QTest::newRow("trusted after longer than the time-out") << true;
        QTest::newRow("refused after longer than the time-out") << false;
    }

    // While the user reads the certificate question, nothing times the reply out or holds such requests back,
    // and the answer counts.
    void testSlowCertificateAnswer()
    {
        QFETCH(bool, accept);

        // The time-out must still cover a TLS handshake and an answer on a busy machine.
        const Test::UserTimeout timeout(3);
        const QSslCertificate cert = serverCertificate(*_https);
        SslDecisions decisions;
        decisions.accept = accept;
        // 4.5 seconds of reading against a time-out of 3 means that the time-out passes while the
        // question is open.
        decisions.thinkMsec = 4500;
        AccountPtr account = makeAccount(*_https, new BasicCredentials(_https->user(), _https->password()));
        account->setSslErrorHandler(new ScriptedSslHandler(&decisions));
        const QUrl url = Utility::concatUrlPath(_https->url(), "status.php");
        MessageCapture capture;

        const JobOutcome first = run(account, url);
        QCOMPARE(decisions.asked, 1);
        if (accept)
            QCOMPARE(first.status, 200);
        QCOMPARE(account->approvedCerts(), accept ? QList<QSslCertificate> { cert } : QList<QSslCertificate>());

        // The next request goes out, and the answer stands: it is not asked again.
        decisions.thinkMsec = 0;
        // Without this the accepted case could reuse the open connection and never come to the
        // question.
        account->clearQNAMCache();
        const JobOutcome next = run(account, url);
        QCOMPARE(decisions.asked, 1);
        if (accept)
            QCOMPARE(next.status, 200);
        else
            QCOMPARE(next.error, QNetworkReply::SslHandshakeFailedError);
    }

    void testApprovedCertificateOfAnotherServerDoesNotCount()
    {
        DevServer::Options options;
        options.https = true;
        DevServer second(options);
        QVERIFY2(second.isRunning(), qPrintable(second.errorString()));
        // Were both certificates equal, the approval below would fit and the test would prove
        // nothing.
        QVERIFY(serverCertificate(second) != serverCertificate(*_https));

        SslDecisions decisions;
        AccountPtr account = makeAccount(second, new BasicCredentials(second.user(), second.password()));
        // The account does approve a certificate, just not the one it will be shown, so a filled
        // list alone must not let the connection through.
        account->setApprovedCerts({ serverCertificate(*_https) });
        account->setSslErrorHandler(new ScriptedSslHandler(&decisions));
        MessageCapture capture;
        QCOMPARE(run(account, Utility::concatUrlPath(second.url(), "status.php")).error,
            QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(decisions.asked, 1);
    }

    // With nobody to ask, the answer must be no: the handshake fails and the log says that the
    // handler was missing.
    void testNoHandlerRefusesTheConnection()
    {
        AccountPtr account = makeAccount(*_https, new BasicCredentials(_https->user(), _https->password()));
        MessageCapture capture;
        QCOMPARE(run(account, Utility::concatUrlPath(_https->url(), "status.php")).error,
            QNetworkReply::SslHandshakeFailedError);
        QVERIFY(!capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.account"))
                     .filter(QStringLiteral("called without valid SSL error handler for account"))
                     .isEmpty());
    }
};

// Written out in place of QTEST_MAIN because the child mode has to be caught before QTest reads
// the arguments, as it would reject the unknown option.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Child mode of testTimeoutFromEnvironment: one GET with the default time-out.
    if (argc == 3 && qstrcmp(argv[1], "--timeout-child") == 0) {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QString::fromLocal8Bit(argv[2])));
        account->setCredentials(new DummyCredentials);
        MessageCapture capture;
        JobOutcome outcome;
        auto job = new RecordingJob(account, QUrl(QString::fromLocal8Bit(argv[2])), &outcome);
        // Read before the start, as the job deletes itself when it ends. No time-out is set here,
        // so this is the default that came from the environment variable.
        const qint64 interval = job->timeoutMsec();
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        destroyed.wait(30000);
        // The parent compares this line exactly, so nothing else may be written to the standard
        // output.
        printf("interval=%lld error=%s\n", interval, qPrintable(outcome.errorString));
        return 0;
    }
    TestServerAccess test;
    return QTest::qExec(&test, argc, argv);
}

#include "testserveraccess.moc"
