/*
 * Drives PlainHttpCredentials against a live HTTPS server and a real keychain, so the assertions
 * rest on what was stored and what went over the wire. One client certificate and one server are
 * made up front and shared by the cases; faults and the request log are cleared before each of
 * them. A typical case builds an account, seeds the keychain under the computed key name, runs the
 * fetch, then checks the credentials object, the keychain and the server's log. Keychain writes
 * and deletions set off by the credentials may still be running when the triggering call returns,
 * so their results are mostly polled with QTRY_COMPARE.
 */
#include "configfile.h"
#include "cookiejar.h"
#include "httpcredentials.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "simplenetworkjob.h"
#include "testhelpers.h"
#include "theme.h"
#include "utility.h"
#include "wiretest.h"

#include <qt5keychain/keychain.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The HTTP credentials with the real keychain (in the test session's own Secret Service) and the development
// server over HTTPS asking for a client certificate: the keychain chain, the move from old keys, storing and
// forgetting, the answer to refused credentials, and the OAuth token refresh.
namespace {

struct KeychainEntry
{
    // Stays at OtherError when the read job never finishes, so a timeout can pass neither for a
    // successful read nor for EntryNotFound, which several cases expect.
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Blocks in a local event loop until the job finishes, for at most ten seconds. True means that
// the job ended, not that it succeeded; callers still have to look at its error.
bool runKeychainJob(QKeychain::Job *job)
{
    // The callers keep their jobs on the stack and read them after the finish, so a job must not
    // delete itself.
    job->setAutoDelete(false);
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->start();
    return finished.wait(10000);
}

// Reads one entry synchronously. A missing entry shows in the error field, so callers waiting for
// a deletion compare that instead of the data.
KeychainEntry readKeychain(const QString &key)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    // Without this a plain-text settings store could stand in for a missing keychain, and the case
    // would no longer exercise the real one.
    job.setInsecureFallback(false);
    job.setKey(key);
    KeychainEntry entry;
    if (runKeychainJob(&job)) {
        entry.error = job.error();
        // The bytes are taken for text entries too, so passwords and PEM blocks can be compared
        // the same way.
        entry.data = job.binaryData();
    }
    return entry;
}

// Stores one entry and returns true when the job both finished in time and reported no error. PEM
// data goes in as binary, passwords and tokens as text.
bool writeKeychain(const QString &key, const QByteArray &data, bool binary)
{
    QKeychain::WritePasswordJob job(Theme::instance()->appName());
    job.setInsecureFallback(false);
    job.setKey(key);
    if (binary)
        job.setBinaryData(data);
    else
        job.setTextData(QString::fromUtf8(data));
    return runKeychainJob(&job) && job.error() == QKeychain::NoError;
}

// Sends one PROPFIND through the account and returns its HTTP status. Success is inferred: 207
// stands unless finishedWithError fires. A reply that broke off before any status line gives 0,
// because the missing attribute converts to 0, and -1 means that runToEnd failed. The error
// argument is written on failure alone, so the caller must initialise it.
int propfindStatus(const AccountPtr &account, QNetworkReply::NetworkError *error = nullptr)
{
    int status = 207;
    auto job = new PropfindJob(account, QString());
    job->setProperties({ "getetag" });
    QObject::connect(job, &PropfindJob::finishedWithError, job, [&](QNetworkReply *reply) {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (error)
            *error = reply->error();
    });
    if (!runToEnd(job))
        return -1;
    return status;
}

} // namespace

class TestHttpCredentials : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    // Declared after the temporary directory and therefore destroyed before it, so the certificate
    // file handed to the server outlives the server.
    std::unique_ptr<DevServer> _server;
    QSslCertificate _clientCert;
    QSslKey _clientKey;
    // The PEM bytes as read from disk seed the keychain, while the parsed objects above serve for
    // comparison with what the credentials return.
    QByteArray _clientCertPem;
    QByteArray _clientKeyPem;
    int _accounts = 0;

    // A fresh account (own id, so keychain entries never meet) with credentials not yet bound.
    AccountPtr newAccount(PlainHttpCredentials *creds)
    {
        AccountPtr account = Account::create();
        // Process id plus a running number: in process 4711 the first account is 4711-1, the next
        // 4711-2. The process id keeps entries left by another run from being picked up.
        account->setId(QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(++_accounts));
        account->setUrl(_server->url());
        // Approves the development server's own certificate for this account, so the TLS
        // connection does not depend on the system's certificate authorities.
        account->setApprovedCerts({ serverCertificate(*_server) });
        // Credentials constructed without arguments carry no user name; this setting supplies the
        // one that the fetch cases expect and that the key names below contain.
        account->setSettingsMap({ { QStringLiteral("http_user"), _server->user() } });
        account->setCredentials(creds);
        return account;
    }

    // Computes the keychain name for one of the account's secrets. The suffix is appended to the
    // user name: for user "u", "_clientKeyPEM" gives "u_clientKeyPEM", and an empty suffix names
    // the password, or the refresh token under OAuth. Passing withId as false leaves out the
    // account id, which gives the old form of the key that the migration cases start from.
    QString key(const AccountPtr &account, const QString &suffix, bool withId = true) const
    {
        return AbstractCredentials::keychainKey(account->url().toString(), _server->user() + suffix, withId ? account->id() : QString());
    }

    // An empty log gives a null value, whose fields read as empty, so a missing request fails the
    // following comparison instead of reaching last() on an empty array.
    QJsonValue lastRequest()
    {
        const QJsonArray log = _server->requestLog();
        return log.isEmpty() ? QJsonValue() : log.last();
    }

    // Runs the keychain fetch and waits for its signal. True says that fetched came exactly once
    // when checked, not that credentials were found: testNothingStored gets true as well, so
    // callers check ready() separately.
    bool fetch(PlainHttpCredentials *creds)
    {
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        // The signal may already have come inside the call, as it can when the credentials are
        // ready. QSignalSpy::wait counts new emissions only and would then run into its timeout.
        if (fetched.isEmpty() && !fetched.wait(30000))
            return false;
        return fetched.count() == 1;
    }

private slots:
    // Builds the shared fixture. The order matters: the configuration directory is redirected
    // before any ConfigFile is read, and the certificate must exist on disk before the server gets
    // its path.
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));

        const QString certPath = _tmp.filePath(QStringLiteral("client.pem"));
        const QString keyPath = _tmp.filePath(QStringLiteral("client.key"));
        QProcess openssl;
        // The certificate is self-signed, so the same file can serve as the authority the server
        // checks clients against. The key is left without a passphrase because QSslKey is given
        // none below, and the common name is what the request log later shows as client_cert.
        openssl.start(QStringLiteral("openssl"),
            { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath,
                "-out", certPath, "-days", "30", "-subj", "/CN=kz-client" });
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        _clientCertPem = readFile(certPath);
        _clientKeyPem = readFile(keyPath);
        _clientCert = QSslCertificate(_clientCertPem);
        // QSslKey does not detect the algorithm; with any other value than Ec this key would come
        // out null.
        _clientKey = QSslKey(_clientKeyPem, QSsl::Ec);
        QVERIFY(!_clientCert.isNull() && !_clientKey.isNull());

        DevServer::Options options;
        options.https = true;
        options.extraArguments = QStringList{ "--client-ca", certPath };
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // Request bodies are needed in the log for the token request check in testRefreshFlow.
        QVERIFY(_server->setSettings({ { "log_bodies", true } }));
        const ConfigFile cfg;
        // The server has to know the same client id and secret that the program reads from its
        // configuration, since token requests authenticate with them.
        QVERIFY(!_server->control("POST", QStringLiteral("oauth-client"),
                             QJsonDocument(QJsonObject{ { "client_id", cfg.oauthClientId() }, { "client_secret", cfg.oauthClientSecret() } }))
                     .isNull());
    }

    // Qt Test calls this before each test function and again before each data row, so a fault
    // added by one row cannot reach the next and lastRequest() cannot return an earlier row's
    // entry.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    // The full chain under current keys: certificate, private key and password are seeded
    // separately, and one fetch has to bring back all three.
    void testFetchChainPresentsCertificateAndPassword()
    {
        auto creds = new PlainHttpCredentials;
        AccountPtr account = newAccount(creds);
        QVERIFY(writeKeychain(key(account, "_clientCertificatePEM"), _clientCertPem, true));
        QVERIFY(writeKeychain(key(account, "_clientKeyPEM"), _clientKeyPem, true));
        QVERIFY(writeKeychain(key(account, QString()), _server->password().toUtf8(), false));

        // Seeding the keychain alone changes nothing in the object; the secrets arrive with the
        // fetch.
        QVERIFY(!creds->ready());
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(creds->fetchStarted());
        QVERIFY(creds->ready());
        QVERIFY(!creds->usesOAuth());
        QCOMPARE(creds->user(), _server->user());
        QCOMPARE(creds->password(), _server->password());
        QCOMPARE(creds->certificate(), _clientCert);
        QCOMPARE(creds->key().toPem(), _clientKey.toPem()); // an EC key: read after RSA and DSA fail
        QVERIFY(!creds->inLegacyKeyMode());

        // Checks the loaded secrets in use: the log must name the client certificate and show a
        // Basic header for the same request.
        QCOMPARE(propfindStatus(account), 207);
        const QJsonValue entry = lastRequest();
        QCOMPARE(entry.toObject().value(QStringLiteral("client_cert")).toString(), QStringLiteral("kz-client"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Authorization")), QStringLiteral("Basic <redacted>"));

        // Fetching again needs no keychain: already ready.
        QVERIFY(fetch(creds));
    }

    // All three secrets exist only under keys without the account id. The fetch must find them
    // there, write them under the current keys and remove the old entries.
    void testMigrationFromOldKeys()
    {
        auto creds = new PlainHttpCredentials;
        AccountPtr account = newAccount(creds);
        QVERIFY(writeKeychain(key(account, "_clientCertificatePEM", false), _clientCertPem, true));
        QVERIFY(writeKeychain(key(account, "_clientKeyPEM", false), _clientKeyPem, true));
        QVERIFY(writeKeychain(key(account, QString(), false), "old secret", false));

        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("old secret"));
        QCOMPARE(creds->certificate(), _clientCert);
        QVERIFY(creds->inLegacyKeyMode());
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.http")),
            QStringList({ "Could not find keychain entries, attempting to read from legacy locations", "Migrated old keychain entries" }));
        // The migration asks for the account to be saved once, not once per moved entry.
        QCOMPARE(saved.count(), 1);

        QTRY_COMPARE(readKeychain(key(account, QString())).data, QByteArray("old secret"));
        // Compared with the PEM produced from the parsed certificate, not with the file's bytes,
        // since the text around the block may differ after a round trip through QSslCertificate.
        QTRY_COMPARE(readKeychain(key(account, "_clientCertificatePEM")).data, _clientCert.toPem());
        QTRY_COMPARE(readKeychain(key(account, "_clientKeyPEM")).data, _clientKey.toPem());
        // The empty suffix covers the password entry. EntryNotFound is required explicitly,
        // because a timed-out read would also give empty data.
        for (const char *suffix : { "", "_clientKeyPEM", "_clientCertificatePEM" })
            QTRY_COMPARE(readKeychain(key(account, QLatin1String(suffix), false)).error, QKeychain::EntryNotFound);
    }

    void testMigrationUnderOAuth()
    {
        // The refresh token under an old key: the renewed tokens go to the current key, the old copy goes away.
        auto creds = new PlainHttpCredentials;
        AccountPtr account = newAccount(creds);
        // Marks the account as OAuth, so the entry found under the password key is used as a
        // refresh token rather than as a password.
        account->setCredentialSetting(QStringLiteral("oauth"), true);
        QVERIFY(writeKeychain(key(account, QString(), false), "rt-old", false));
        // Teaches the server one exchange: rt-old is answered with access token at-m and refresh
        // token rt-m. The first must then appear as the password and the second in the keychain.
        QVERIFY(!_server->control("POST", QStringLiteral("refresh-tokens"),
                             QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", "rt-old" }, { "access_token", "at-m" },
                                 { "refresh_token", "rt-m" } }))
                     .isNull());
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("at-m"));
        QTRY_COMPARE(readKeychain(key(account, QString())).data, QByteArray("rt-m"));
        QTRY_COMPARE(readKeychain(key(account, QString(), false)).error, QKeychain::EntryNotFound);
    }

    // An empty keychain still completes the fetch with its signal; the object just does not become
    // ready.
    void testNothingStored()
    {
        auto creds = new PlainHttpCredentials;
        const AccountPtr account = newAccount(creds); // owns the credentials
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(!creds->ready());
        QCOMPARE(creds->keychainError(), QString()); // not there is no error
        QCOMPARE(creds->password(), QString());
        QVERIFY(creds->certificate().isNull());
    }

    // Storing is checked in both places: the user and the OAuth flag in the account settings, the
    // secrets in the keychain.
    void testPersist()
    {
        auto creds = new PlainHttpCredentials(_server->user(), QStringLiteral("pw"), _clientCert, _clientKey);
        AccountPtr account = newAccount(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        QCOMPARE(saved.count(), 1);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), _server->user());
        // No refresh token was set, so the stored flag says plain password login.
        QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), false);
        QTRY_COMPARE(readKeychain(key(account, "_clientCertificatePEM")).data, _clientCert.toPem());
        QTRY_COMPARE(readKeychain(key(account, "_clientKeyPEM")).data, _clientKey.toPem());
        QTRY_COMPARE(readKeychain(key(account, QString())).data, QByteArray("pw"));

        // Nothing is written without a user name.
        AccountPtr other = Account::create();
        // This account gets no http_user setting, unlike those from newAccount, so its credentials
        // have no user name to fall back on.
        other->setUrl(_server->url());
        auto anonymous = new PlainHttpCredentials;
        other->setCredentials(anonymous);
        QSignalSpy otherSaved(other.data(), &Account::wantsAccountSaved);
        anonymous->persist();
        QCOMPARE(otherSaved.count(), 0);
    }

    // Separates two levels of logging out. Invalidating drops the password, its keychain entry and
    // the session cookies but keeps the last password value; forgetting clears that value too,
    // while the user name survives both.
    void testInvalidateAndForget()
    {
        auto creds = new PlainHttpCredentials(_server->user(), QStringLiteral("pw"));
        AccountPtr account = newAccount(creds);
        creds->persist();
        QTRY_COMPARE(readKeychain(key(account, QString())).data, QByteArray("pw"));
        auto jar = account->networkAccessManager()->cookieJar();
        // Planted in the jar of the account's own access manager, so that the check after the
        // invalidation has a cookie to lose.
        QVERIFY(jar->setCookiesFromUrl({ QNetworkCookie("kzsession", "abc") }, _server->url()));

        creds->invalidateToken();
        QVERIFY(!creds->ready());
        QCOMPARE(creds->password(), QString());
        QCOMPARE(creds->lastPasswordValue(), QStringLiteral("pw"));
        QVERIFY(jar->cookiesForUrl(_server->url()).isEmpty());
        QTRY_COMPARE(readKeychain(key(account, QString())).error, QKeychain::EntryNotFound);

        creds->forgetSensitiveData();
        QCOMPARE(creds->lastPasswordValue(), QString());
        QCOMPARE(creds->user(), _server->user());
    }

    // Under OAuth the keychain holds the refresh token and password() is the short-lived access
    // token. Invalidating drops just the latter, so a new one can still be obtained; forgetting
    // removes the refresh token as well.
    void testInvalidateUnderOAuthKeepsTheRefreshToken()
    {
        auto creds = new PlainHttpCredentials(_server->user(), QStringLiteral("access"));
        creds->setRefreshToken(QStringLiteral("refresh"));
        AccountPtr account = newAccount(creds);
        creds->persist();
        QTRY_COMPARE(readKeychain(key(account, QString())).data, QByteArray("refresh"));
        QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), true);

        creds->invalidateToken();
        QVERIFY(!creds->ready());
        QCOMPARE(creds->refreshTokenValue(), QStringLiteral("refresh"));
        QCOMPARE(readKeychain(key(account, QString())).data, QByteArray("refresh"));

        creds->forgetSensitiveData();
        // Whether OAuth is in use follows from holding a refresh token, so dropping it also ends
        // OAuth mode.
        QVERIFY(!creds->usesOAuth());
        QTRY_COMPARE(readKeychain(key(account, QString())).error, QKeychain::EntryNotFound);
    }

    void testRefusedCredentials_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");

        QTest::newRow("ready: the request is stopped")
            << true << int(QNetworkReply::OperationCanceledError) << 0; // closed before the answer's metadata
        QTest::newRow("not ready: the challenge stays unanswered")
            << false << int(QNetworkReply::AuthenticationRequiredError) << 401;
    }

    // Both rows must report invalid credentials once, but by different paths: with a wrong
    // password the running request is cancelled and a warning logged, while with credentials that
    // are not ready the 401 reaches the job and no warning appears.
    void testRefusedCredentials()
    {
        QFETCH(bool, ready);
        QFETCH(int, error);
        QFETCH(int, status);

        auto creds = ready ? new PlainHttpCredentials(_server->user(), QStringLiteral("wrong")) : new PlainHttpCredentials;
        AccountPtr account = newAccount(creds);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QNetworkReply::NetworkError seen = QNetworkReply::NoError;
        MessageCapture capture;
        QCOMPARE(propfindStatus(account, &seen), status);
        QCOMPARE(int(seen), error);
        QCOMPARE(invalid.count(), 1);
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.http"));
        QCOMPARE(warnings.size(), ready ? 1 : 0);
        if (ready)
            QVERIFY(warnings.first().startsWith(QLatin1String("Stop request: Authentication failed for ")));
    }

    // Checks which requests of one account carry the Authorization header and which present the
    // client certificate.
    void testAccessManagerRules()
    {
        auto creds = new PlainHttpCredentials(_server->user(), _server->password(), _clientCert, _clientKey);
        AccountPtr account = newAccount(creds);
        const QUrl dav = Utility::concatUrlPath(_server->url(), QStringLiteral("remote.php/webdav/"));

        // Sends one PROPFIND and returns the server's record of it. The job's destruction serves
        // as the end mark, so the log is read after the request is over.
        auto send = [&](const QUrl &url, bool anonymous) {
            QNetworkRequest req;
            // The User attribute set to true marks a request that must go out without the
            // account's login.
            req.setAttribute(QNetworkRequest::User, anonymous);
            req.setRawHeader("Depth", "0");
            SimpleNetworkJob *job = account->sendRequest("PROPFIND", url, req);
            QSignalSpy destroyed(job, &QObject::destroyed);
            destroyed.wait(30000);
            return lastRequest();
        };

        MessageCapture capture;
        QJsonValue entry = send(dav, false);
        QCOMPARE(entry.toObject().value(QStringLiteral("status")).toInt(), 207);
        QCOMPARE(entry.toObject().value(QStringLiteral("client_cert")).toString(), QStringLiteral("kz-client"));

        entry = send(dav, true);
        QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));
        QCOMPARE(entry.toObject().value(QStringLiteral("client_cert")).toString(), QStringLiteral("kz-client")); // still presented

        QUrl foreign = dav;
        foreign.setHost(QStringLiteral("localhost")); // the same server under another name is another origin
        entry = send(foreign, false);
        QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));
        // The client certificate is withheld from the other origin too, unlike in the anonymous
        // request above.
        QVERIFY(entry.toObject().value(QStringLiteral("client_cert")).isNull());

        // Without a password of their own, the credentials take those written into the URL.
        auto bare = new PlainHttpCredentials;
        AccountPtr bareAccount = newAccount(bare);
        QUrl withUserInfo = dav;
        withUserInfo.setUserName(_server->user());
        withUserInfo.setPassword(_server->password());
        QNetworkRequest req;
        req.setRawHeader("Depth", "0");
        int status = 0;
        SimpleNetworkJob *job = bareAccount->sendRequest("PROPFIND", withUserInfo, req);
        // The lambda writes to a local variable, so the wait for the job's destruction below has
        // to end before this function returns.
        connect(job, &SimpleNetworkJob::finishedSignal, this,
            [&](QNetworkReply *reply) { status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); });
        QSignalSpy destroyed(job, &QObject::destroyed);
        QVERIFY(destroyed.wait(30000));
        QCOMPARE(status, 207);
    }

    void testRefreshFlow_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QJsonObject>("grant"); // registered for token; empty: none
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refreshToken"); // null: no longer OAuth
        QTest::addColumn<QString>("warning");

        // Row one shows rotation: rt-1 is spent, at-1 becomes the password and rt-1b replaces rt-1
        // in memory and in the keychain.
        QTest::newRow("new access and refresh token")
            << "rt-1" << QJsonObject{ { "access_token", "at-1" }, { "refresh_token", "rt-1b" } } << QJsonObject() << true << "at-1"
            << "rt-1b" << QString();
        QTest::newRow("no new refresh token: the old one stays, and OAuth with it")
            << "rt-2" << QJsonObject{ { "access_token", "at-2" } } << QJsonObject() << true << "at-2" << "rt-2" << QString();
        // Sent without percent-encoding, this value would decode as "rt 3/=" followed by a
        // separate field "x", because + means a space and & ends a field. The server would then
        // not find the registered token.
        QTest::newRow("a token with form characters reaches the server intact")
            << "rt+3/=&x" << QJsonObject{ { "access_token", "at-3" } } << QJsonObject() << true << "at-3" << "rt+3/=&x" << QString();
        // No grant is registered, so the server does not know rt-4. The expected refresh token is
        // a null string, not merely an empty one, because the test derives the expected
        // usesOAuth() from isNull().
        QTest::newRow("refused refresh token: logged out")
            << "rt-4" << QJsonObject() << QJsonObject() << false << "" << QString() << QString();
        // The grant is valid, so the failure comes from the injected 500 page alone. A broken
        // server must not cost the user the login: rt-5 stays and OAuth remains in use.
        QTest::newRow("server error page: nothing changes")
            << "rt-5" << QJsonObject{ { "access_token", "at-5" } }
            << faultRule(QStringLiteral("/index.php/apps/oauth2/api/v1/token"), 500, {}, QStringLiteral("<html>oops</html>"))
            << false << "" << "rt-5" << "Error while refreshing the token";
    }

    void testRefreshFlow()
    {
        QFETCH(QString, token);
        QFETCH(QJsonObject, grant);
        QFETCH(QJsonObject, fault);
        QFETCH(bool, ready);
        QFETCH(QString, password);
        QFETCH(QString, refreshToken);
        QFETCH(QString, warning);

        // The fetch finds a refresh token in the keychain and renews the access token with it.
        auto creds = new PlainHttpCredentials;
        AccountPtr account = newAccount(creds);
        account->setCredentialSetting(QStringLiteral("oauth"), true);
        QVERIFY(writeKeychain(key(account, QString()), token.toUtf8(), false));
        // The rows list just the answer's tokens; the user and the token to be exchanged are added
        // here, and the grant must be in place before the fetch triggers the exchange.
        if (!grant.isEmpty()) {
            grant.insert(QStringLiteral("user"), _server->user());
            grant.insert(QStringLiteral("token"), token);
            QVERIFY(!_server->control("POST", QStringLiteral("refresh-tokens"), QJsonDocument(grant)).isNull());
        }
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);

        MessageCapture capture;
        QVERIFY(fetch(creds));
        QCOMPARE(creds->ready(), ready);
        QCOMPARE(creds->password(), password);
        QCOMPARE(creds->refreshTokenValue(), refreshToken);
        QCOMPARE(creds->usesOAuth(), !refreshToken.isNull());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.credentials.http"));
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY(warnings.first().startsWith(warning));
        // Warnings must not leak secrets. The second test covers the access tokens, which all
        // begin with "at-" in these rows.
        for (const QString &line : warnings)
            QVERIFY2(!line.contains(token) && !line.contains(QLatin1String("at-")), qPrintable(line));

        // Taken before the PROPFIND below, which would become the last entry in the log.
        const QJsonValue request = lastRequest();
        QCOMPARE(loggedMethod(request), QStringLiteral("POST"));
        QCOMPARE(loggedPath(request), QStringLiteral("/index.php/apps/oauth2/api/v1/token"));
        QCOMPARE(loggedHeader(request, QStringLiteral("Content-Type")), QStringLiteral("application/x-www-form-urlencoded"));
        QCOMPARE(loggedHeader(request, QStringLiteral("Authorization")), QStringLiteral("Basic <redacted>"));
        // The log hides the token's value, so this line proves the form's shape; that the value
        // arrived unaltered follows from the server having honoured the grant.
        QCOMPARE(loggedBody(request), QByteArray("grant_type=refresh_token&refresh_token=<redacted>"));

        if (ready) {
            QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), true);
            // The keychain must end with the token that is valid from now on: rt-1b for the first
            // row, the unchanged rt-2 for the second.
            QTRY_COMPARE(readKeychain(key(account, QString())).data, refreshToken.toUtf8());
            QCOMPARE(propfindStatus(account), 207);
            QCOMPARE(loggedHeader(lastRequest(), QStringLiteral("Authorization")), QStringLiteral("Bearer <redacted>"));
        }
    }

    void testRefreshCarriesOnlyTheClientsCredentials()
    {
        // Ready under OAuth: the access manager would put the Bearer header on every request of the account.
        auto creds = new PlainHttpCredentials(_server->user(), QStringLiteral("at-old"));
        creds->setRefreshToken(QStringLiteral("rt-client"));
        AccountPtr account = newAccount(creds);
        QVERIFY(!_server->control("POST", QStringLiteral("refresh-tokens"),
                             QJsonDocument(QJsonObject{ { "user", _server->user() }, { "token", "rt-client" }, { "access_token", "at-new" } }))
                     .isNull());
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        // True means that a refresh was started; its outcome arrives later through the fetched
        // signal, which is why the spy is created first.
        QVERIFY(creds->refreshAccessToken());
        QVERIFY(fetched.wait(30000));
        QCOMPARE(creds->password(), QStringLiteral("at-new")); // the server took the client's Basic credentials
        QCOMPARE(loggedHeader(lastRequest(), QStringLiteral("Authorization")), QStringLiteral("Basic <redacted>"));

        auto plain = new PlainHttpCredentials(_server->user(), QStringLiteral("pw"));
        const AccountPtr plainAccount = newAccount(plain);
        QVERIFY(!plain->refreshAccessToken()); // no refresh token: nothing happens
    }
};

// No GUI is needed, but a QCoreApplication is: the process id, the signal waits and the network
// and keychain jobs depend on it. The moc output is included afterwards because the Q_OBJECT class
// is defined in this source file.
QTEST_GUILESS_MAIN(TestHttpCredentials)
#include "testhttpcredentials.moc"
