/*
 * Runs WebFlowCredentials against one DevServer, started in initTestCase() and shared by the tests
 * that follow. A test typically wraps a credentials object in an account from newAccount(),
 * triggers one action, and judges the result from outside: by the server's request log, by
 * keychain entries read back under names from key(), and by captured log messages. Server,
 * keychain and log outlive a single test, so accounts get their own ids, init() removes leftover
 * faults and send() empties the log first. Keychain writes finish after the call that starts them,
 * which is why their results are polled with QTRY macros.
 */
#include "account.h"
#include "simplenetworkjob.h"
#include "utility.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "creds/flow2auth.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "e2etest.h"
#include "messagecapture.h"
#include "testhelpers.h"
#include "wiretest.h"
#include "wizard/flow2authwidget.h"

#include <QApplication>
#include <QLabel>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The credentials of browser-login accounts against the development server over HTTPS that asks for a client
// certificate, with the real keychain: what their requests carry, how they answer challenges, how they store,
// read, move and forget their entries, and the re-login window driven as a user would.
class TestWebFlowCredentials : public QObject
{
    Q_OBJECT

private:
    // Declared before _server and so destroyed after it: the certificate file the server was
    // started with stays on disk as long as the server object lives.
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    QSslCertificate _clientCert;
    QSslKey _clientKey;
    // Serves only as an entry for CA lists; it is not the certificate presented to the server.
    QSslCertificate _otherCert;
    // Counts the accounts made without a given id, so that each gets keychain names of its own.
    int _accounts = 0;

    // Passing the id of an earlier account yields a second account that sees the same keychain
    // entries, which is how the tests imitate a restart. The account takes ownership of creds, so
    // a raw pointer kept by a test is valid only while the account lives and keeps these
    // credentials.
    AccountPtr newAccount(WebFlowCredentials *creds, const QString &id = QString())
    {
        AccountPtr account = Account::create();
        // The process id keeps runs apart, since keychain entries can outlast a run: in process
        // 4711 the first account is wf-4711-1, the next wf-4711-2. The counter moves only when no
        // id was passed.
        account->setId(id.isEmpty() ? QStringLiteral("wf-%1-%2").arg(QCoreApplication::applicationPid()).arg(++_accounts) : id);
        account->setUrl(_server->url());
        account->setApprovedCerts({ serverCertificate(*_server) });
        // Credentials constructed without a user get theirs from this setting; testStoreAndRead()
        // checks that.
        account->setSettingsMap({ { QStringLiteral("webflow_user"), _server->user() } });
        account->setCredentials(creds);
        return account;
    }

    // An empty suffix names the app password. With withId false the result is the old form of the
    // name, which depends only on URL and user, so all accounts of this server and user share it
    // and an entry left there is visible to later tests.
    QString key(const AccountPtr &account, const QString &suffix, bool withId = true) const
    {
        return AbstractCredentials::keychainKey(account->url().toString(), _server->user() + suffix,
            withId ? account->id() : QString());
    }

    // Needs the certificate and key that initTestCase() fills in. The password may be wrong or
    // empty on purpose; nothing is checked here.
    WebFlowCredentials *loggedIn(const QString &password, const QList<QSslCertificate> &caCerts = {})
    {
        return new WebFlowCredentials(_server->user(), password, _clientCert, _clientKey, caCerts);
    }

    // True only if the fetch reported back exactly once. It says nothing about whether a password
    // was found; callers ask ready() for that.
    static bool fetch(WebFlowCredentials *creds)
    {
        // The spy has to exist before the call, because credentials that are already ready emit
        // fetched from inside fetchFromKeychain(). Waiting in that case would run into the
        // timeout, hence the isEmpty() test first.
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        if (fetched.isEmpty() && !fetched.wait(30000))
            return false;
        // Leaves a moment for a second, unwanted report to arrive, so that the count below can
        // catch it.
        QTest::qWait(50);
        return fetched.size() == 1;
    }

    // Sends one request through the account and returns what the server logged of it.
    QJsonObject send(const AccountPtr &account, const QUrl &url, bool anonymous = false, int *status = nullptr)
    {
        // With the log emptied, whatever it holds afterwards stems from this request.
        if (!_server->clearRequestLog())
            return QJsonObject();
        QNetworkRequest req;
        // This attribute is the mark by which the credentials leave out the password while the
        // client certificate is still sent, as testRequests() verifies.
        if (anonymous)
            req.setAttribute(QNetworkRequest::User, true);
        SimpleNetworkJob *job = account->sendRequest("GET", url, req);
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        // Runs in the same emission that ends the wait below, so *status is set before send() goes
        // on. If the signal never comes, *status keeps the caller's value, which is why callers
        // start it at 0.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [status](QNetworkReply *reply) {
            if (status)
                *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        finished.wait(30000);
        const QJsonArray log = _server->requestLog();
        // A request repeated after a challenge is logged more than once; the last entry shows the
        // final attempt. An empty object means nothing was logged.
        return log.isEmpty() ? QJsonObject() : log.last().toObject();
    }

    // Every entry with @p suffix + 0, 1, ... that the keychain holds for the account.
    int caEntries(const AccountPtr &account, int upTo = 12)
    {
        int found = 0;
        // Probes every slot instead of stopping at the first gap, so an entry left behind a
        // deleted one is counted too. The default of 12 reaches two slots past the limit of ten
        // certificates.
        for (int i = 0; i < upTo; ++i)
            found += !readKeychain(key(account, "_clientCaCertificatePEM" + QString::number(i))).isNull();
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Comes before any account is created, so that configuration written by the tests lands in
        // the temporary directory.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        qRegisterMetaType<Flow2Auth::Result>();
        // The name given here is what the server logs as client_cert, so the tests compare with
        // "kz-client".
        const TestKeys keys = makeTestKeys(QStringLiteral("kz-client"));
        const TestKeys other = makeTestKeys(QStringLiteral("kz-other"));
        QVERIFY(keys.isValid() && other.isValid());
        _clientCert = QSslCertificate(keys.certificatePem);
        _clientKey = QSslKey(keys.privateKeyPem, QSsl::Rsa);
        _otherCert = QSslCertificate(other.certificatePem);
        // A PEM text that does not parse gives a null object rather than an error, so this is
        // where a bad certificate or key type would show.
        QVERIFY(!_clientCert.isNull() && !_clientKey.isNull() && !_otherCert.isNull());
        const QString certPath = _tmp.filePath(QStringLiteral("client.pem"));
        // The file must be in place before the server starts, because its path is passed on the
        // command line.
        QVERIFY(writeFile(certPath, keys.certificatePem));

        DevServer::Options options;
        options.https = true;
        options.extraArguments = QStringList{ "--client-ca", certPath };
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    // Qt Test calls this before each test function and each data row. Without it, the fault
    // testStillValid() puts on /status.php could also hit later tests that request the same path.
    void init()
    {
        QVERIFY(_server->clearFaults());
    }

    void testRequests_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("anonymous");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("authorization");
        QTest::addColumn<bool>("certificate");
        QTest::newRow("own server") << "127.0.0.1" << false << "secret" << true << true;
        QTest::newRow("marked anonymous: certificate only") << "127.0.0.1" << true << "secret" << false << true;
        QTest::newRow("no password yet") << "127.0.0.1" << false << "" << false << true;
        // The name may lead to the same machine, but the host differs from that of the account's
        // URL, and that alone must keep both password and certificate back.
        QTest::newRow("another origin: nothing") << "localhost" << false << "secret" << false << false;
    }

    // Checks only what the request carries, not whether the server accepts it; the status is not
    // looked at.
    void testRequests()
    {
        QFETCH(QString, host);
        QFETCH(bool, anonymous);
        QFETCH(QString, password);
        QFETCH(bool, authorization);
        QFETCH(bool, certificate);
        AccountPtr account = newAccount(loggedIn(password));
        QUrl url = _server->url();
        url.setHost(host);
        url.setPath(QStringLiteral("/status.php"));
        const QJsonObject entry = send(account, url, anonymous);
        QVERIFY(!entry.isEmpty());
        // The log hides the value of the header, so the test can see its presence and the Basic
        // scheme but not which password was sent.
        QCOMPARE(loggedHeader(entry, QStringLiteral("Authorization")), authorization ? QStringLiteral("Basic <redacted>") : QString());
        // A null client_cert turns into an empty string here, which equals QString().
        QCOMPARE(entry.value(QStringLiteral("client_cert")).toString(), certificate ? QStringLiteral("kz-client") : QString());
    }

    // Checks that a network manager which outlives its credentials no longer sends anything of
    // theirs.
    void testCredentialsGoneAfterwards()
    {
        auto creds = loggedIn(_server->password());
        AccountPtr account = newAccount(creds);
        // Holding the shared pointer keeps the manager alive, whatever the account does with it
        // when the credentials are replaced.
        QSharedPointer<QNetworkAccessManager> manager = account->sharedNetworkAccessManager();
        account->setCredentials(new WebFlowCredentials); // deletes the first credentials
        QVERIFY(_server->clearRequestLog());
        QNetworkRequest req(_server->davUrl());
        // Taken after the replacement, so it must no longer contain the client certificate of the
        // first credentials.
        req.setSslConfiguration(account->getOrCreateSslConfig());
        QNetworkReply *reply = manager->get(req);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The request goes straight to the manager instead of through Account::sendRequest(), so
        // errors about the development server's certificate have to be ignored by hand.
        reply->ignoreSslErrors();
        QVERIFY(finished.wait(30000));
        delete reply;
        const QJsonValue entry = _server->requestLog().last();
        QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));
        QVERIFY(entry.toObject().value(QStringLiteral("client_cert")).isNull());
    }

    // A refused app password gets one answer to the challenge, then the reply fails as refused.
    void testRefusedPassword()
    {
        auto creds = loggedIn(QStringLiteral("wrong"));
        AccountPtr account = newAccount(creds);
        QVERIFY(_server->clearRequestLog());
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        bool stillValid = true;
        SimpleNetworkJob *job = account->sendRequest("PROPFIND", _server->davUrl());
        // The reply is examined inside the signal, while it is certain to exist. The lambda writes
        // to local variables by reference, so the test must not return before the job is done.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) {
            error = reply->error();
            stillValid = creds->stillValid(reply);
        });
        QSignalSpy done(job, &QObject::destroyed);
        QVERIFY(done.wait(30000));
        QCOMPARE(error, QNetworkReply::AuthenticationRequiredError);
        QVERIFY(!stillValid);
        // The first request and a single repeat after the challenge. A third entry would mean the
        // same wrong password was offered again.
        QCOMPARE(_server->requestLog().size(), 2);
        // A refusal alone does not discard the password; stillValid() only reports it.
        QVERIFY(creds->ready());
    }

    // A request that succeeds stores the app password once for the account.
    void testAppPasswordStoredAfterSuccess()
    {
        AccountPtr account = newAccount(loggedIn(_server->password()));
        int status = 0;
        send(account, _server->davUrl(), false, &status);
        QCOMPARE(status, 200);
        // This entry has its own suffix and is separate from the one persist() writes under the
        // empty suffix.
        QTRY_COMPARE(readKeychain(key(account, "_app-password")), _server->password().toUtf8());
    }

    // Only a refusal makes the credentials invalid; a failing server or a missing file must not
    // send the user to a new login.
    void testStillValid_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("valid");
        QTest::newRow("server error") << 500 << true;
        QTest::newRow("not found") << 404 << true;
        QTest::newRow("refused") << 401 << false;
    }

    void testStillValid()
    {
        QFETCH(int, status);
        QFETCH(bool, valid);
        // Refused with a challenge the credentials already answered once.
        auto creds = loggedIn(QStringLiteral("wrong"));
        AccountPtr account = newAccount(creds);
        // Status 401 needs the WWW-Authenticate header to count as a challenge that the
        // credentials can answer; the other rows get no extra header. A negative return value
        // means the rule was not accepted.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/status.php"), status,
                    status == 401 ? QJsonObject{ { "WWW-Authenticate", "Basic realm=\"x\"" } } : QJsonObject())) >= 0);
        // Starts as the opposite of the expected value, so the test cannot pass if the signal
        // never arrives.
        bool result = !valid;
        SimpleNetworkJob *job = account->sendRequest("GET", Utility::concatUrlPath(_server->url(), "/status.php"));
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) { result = creds->stillValid(reply); });
        QSignalSpy done(job, &QObject::destroyed);
        QVERIFY(done.wait(30000));
        QCOMPARE(result, valid);
    }

    // Everything written by persist() is found again by a new object of the same account.
    void testStoreAndRead()
    {
        auto creds = loggedIn(_server->password(), { _otherCert, serverCertificate(*_server) });
        AccountPtr account = newAccount(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        // The request to save the account comes during persist() itself, unlike the keychain
        // entries, which are waited for.
        QCOMPARE(saved.size(), 1);
        // Only the password is waited for. The comparisons after it read once, so they rely on
        // persist() writing certificate, key and CA entries before the password.
        QTRY_COMPARE(readKeychain(key(account, QString()), true), _server->password().toUtf8());
        QCOMPARE(readKeychain(key(account, "_clientCertificatePEM")), _clientCert.toPem());
        QCOMPARE(readKeychain(key(account, "_clientKeyPEM")), _clientKey.toPem());
        // Slot numbers follow the order of the list passed in: _otherCert goes to 0, the server's
        // certificate to 1.
        QCOMPARE(readKeychain(key(account, "_clientCaCertificatePEM0")), _otherCert.toPem());
        QCOMPARE(readKeychain(key(account, "_clientCaCertificatePEM1")), serverCertificate(*_server).toPem());
        QCOMPARE(caEntries(account), 2);

        auto fresh = new WebFlowCredentials;
        // The same id leads to the same keychain names, while the new object starts without
        // password or certificate.
        AccountPtr again = newAccount(fresh, account->id());
        QCOMPARE(fresh->user(), _server->user());
        QVERIFY(!fresh->ready());
        MessageCapture capture;
        QVERIFY(fetch(fresh));
        QVERIFY(fresh->ready());
        QCOMPARE(fresh->password(), _server->password());
        // Two CA certificates are stored, so reading ends at the empty slot 2. That normal end
        // must not be logged as a warning, unlike an empty slot 0 in testPasswordOnly().
        QVERIFY(capture.texts(QtWarningMsg, QStringLiteral("sync.credentials.webflow")).isEmpty());
        // Certificate and key were read: the server sees the certificate with the password.
        int status = 0;
        const QJsonObject entry = send(again, _server->davUrl(), false, &status);
        QCOMPARE(status, 200);
        QCOMPARE(entry.value(QStringLiteral("client_cert")).toString(), QStringLiteral("kz-client"));
    }

    void testReadyCredentialsNeedNoKeychain()
    {
        // Nothing was persisted for this account, so the report cannot depend on stored entries.
        auto creds = loggedIn(_server->password());
        AccountPtr account = newAccount(creds);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QCOMPARE(fetched.size(), 1); // at once, from the call itself
        QVERIFY(creds->fetchStarted());
    }

    // An account without client certificate or CA list must still become ready; the missing parts
    // cost warnings only.
    void testPasswordOnly()
    {
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        QVERIFY(writeKeychain(key(account, QString()), QByteArray(), _server->password()));
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(creds->ready());
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("sync.credentials.webflow"));
        // The positions checked below also fix the order of reading: the key comes before the CA
        // certificates. The absent client certificate entry adds no warning of its own.
        QCOMPARE(warnings.size(), 2);
        QVERIFY(warnings.at(0).startsWith(QStringLiteral("Unable to read client key chunk slot \"0\"")));
        QVERIFY(warnings.at(1).startsWith(QStringLiteral("Unable to read client CA cert slot \"0\"")));
        const QJsonObject entry = send(account, Utility::concatUrlPath(_server->url(), "/status.php"));
        QVERIFY(entry.value(QStringLiteral("client_cert")).isNull());
    }

    // Starts with entries under the names without account id only. The fetch must deliver their
    // content and then move them to the names with the id.
    void testMigrationFromOldNames()
    {
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        QVERIFY(writeKeychain(key(account, QString(), false), QByteArray(), _server->password()));
        QVERIFY(writeKeychain(key(account, "_clientCertificatePEM", false), _clientCert.toPem()));
        QVERIFY(writeKeychain(key(account, "_clientKeyPEM", false), _clientKey.toPem()));
        MessageCapture capture;
        QVERIFY(fetch(creds));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), _server->password());
        QTRY_VERIFY(capture.texts(QtInfoMsg, QStringLiteral("sync.credentials.webflow")).contains(QStringLiteral("Migrated old keychain entries")));
        QTRY_COMPARE(readKeychain(key(account, QString()), true), _server->password().toUtf8());
        // The old name is shared by all accounts of this user, so a password left there would also
        // be found by testNothingStored().
        QTRY_VERIFY(readKeychain(key(account, QString(), false)).isNull());
        // Read once without waiting, so the key must have been moved by the time the password has.
        QCOMPARE(readKeychain(key(account, "_clientKeyPEM")), _clientKey.toPem());
    }

    // The program ends (the credentials go) while the moved entries are being written: the app password is
    // still in the keychain under one of its names, and the next start finds it.
    void testMigrationCutShortKeepsThePassword()
    {
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        // Id and names are copied now because the account is gone when they are needed again.
        const QString id = account->id();
        const QString oldName = key(account, QString(), false);
        const QString currentName = key(account, QString());
        QVERIFY(writeKeychain(oldName, QByteArray(), _server->password()));
        QVERIFY(writeKeychain(key(account, "_clientCertificatePEM", false), _clientCert.toPem()));
        QVERIFY(writeKeychain(key(account, "_clientKeyPEM", false), _clientKey.toPem()));
        // Captures the account by reference, which is sound because the test stays in this
        // function until the credentials are deleted. Dropping the last reference to the account
        // deletes them along with it.
        connect(creds, &AbstractCredentials::fetched, this, [&account] {
            // Later, not inside the signal: the credentials are still at work in it.
            QTimer::singleShot(0, [&account] { account.reset(); });
        });
        QPointer<WebFlowCredentials> guard(creds);
        creds->fetchFromKeychain();
        // The guard becomes null when the account has been released and its credentials destroyed,
        // so the keychain is examined only after the cut.
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);

        // The keychain handles its jobs in order: this read comes after everything the credentials started.
        const QByteArray oldPassword = readKeychain(oldName, true);
        const QByteArray newPassword = readKeychain(currentName, true);
        // Depending on how far the move got, the password may be under the old name, the new one
        // or both; only its absence from both is a failure.
        QVERIFY2(oldPassword == _server->password().toUtf8() || newPassword == _server->password().toUtf8(),
            "the app password is in the keychain under neither name");

        auto again = new WebFlowCredentials;
        // The same id stands for the same account after a restart, so either name can be found.
        AccountPtr restarted = newAccount(again, id);
        QVERIFY(fetch(again));
        QVERIFY(again->ready());
        QCOMPARE(again->password(), _server->password());
        // This time the move is completed.
        QTRY_COMPARE(readKeychain(currentName, true), _server->password().toUtf8());
        // Besides completing the move, this leaves no password under the shared old name for the
        // tests that follow.
        QTRY_VERIFY(readKeychain(oldName, true).isNull());
    }

    // An empty keychain must still produce a report, or whoever waits for fetched would wait
    // forever. The account id is new, but the old name is not, so this depends on the migration
    // tests having removed the password there.
    void testNothingStored()
    {
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        QVERIFY(fetch(creds));
        QVERIFY(!creds->ready());
        // Later reads look only at the old names; still one report each.
        QVERIFY(fetch(creds));
        QVERIFY(!creds->ready());
    }

    void testAtMostTenCaCertificates()
    {
        QList<QSslCertificate> eleven;
        // Alternates two certificates, so neighbouring slots differ. Indexes 0 to 9 are stored and
        // index 10, the server's certificate, is the one cut off.
        for (int i = 0; i < 11; ++i)
            eleven << (i % 2 ? _otherCert : serverCertificate(*_server));
        auto creds = loggedIn(_server->password(), eleven);
        AccountPtr account = newAccount(creds);
        MessageCapture capture;
        creds->persist();
        QTRY_COMPARE(readKeychain(key(account, QString()), true), _server->password().toUtf8());
        QCOMPARE(caEntries(account), 10);
        QVERIFY(capture.texts(QtWarningMsg, QStringLiteral("sync.credentials.webflow"))
                    .contains(QStringLiteral("Maximum client CA cert count exceeded while writing slot 10 cutting off after 10 certs")));

        // Twelve entries in the keychain: ten are read.
        QVERIFY(writeKeychain(key(account, "_clientCaCertificatePEM10"), _otherCert.toPem()));
        QVERIFY(writeKeychain(key(account, "_clientCaCertificatePEM11"), _otherCert.toPem()));
        auto fresh = new WebFlowCredentials;
        AccountPtr again = newAccount(fresh, account->id());
        // Drops the warning from writing, so that the comparison below can demand that the one
        // about reading is the only one.
        capture.clear();
        QVERIFY(fetch(fresh));
        QVERIFY(fresh->ready());
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("sync.credentials.webflow")),
            QStringList{ QStringLiteral("Maximum client CA cert count exceeded while reading, ignoring after 10") });
    }

    // A CA entry that holds no certificate ends the list instead of being read forever.
    void testUnreadableCaEntryEndsTheList()
    {
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        // Slot 0 is good and slot 1 is not. The fetch must come to an end within the timeout of
        // fetch(), and the damaged entry must not prevent the password from being read.
        QVERIFY(writeKeychain(key(account, "_clientCaCertificatePEM0"), _otherCert.toPem()));
        QVERIFY(writeKeychain(key(account, "_clientCaCertificatePEM1"), "not a certificate"));
        QVERIFY(writeKeychain(key(account, QString()), QByteArray(), _server->password()));
        QVERIFY(fetch(creds));
        QVERIFY(creds->ready());
    }

    void testPersistWithoutUserDoesNothing()
    {
        auto creds = new WebFlowCredentials(QString(), QStringLiteral("pw"));
        // Built by hand because newAccount() sets webflow_user, which would give the credentials a
        // user after all.
        AccountPtr account = Account::create();
        account->setUrl(_server->url());
        account->setCredentials(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->persist();
        QCOMPARE(saved.size(), 0);
        QVERIFY(!account->settingsMap().contains(QStringLiteral("webflow_user")));
    }

    void testForget_data()
    {
        QTest::addColumn<bool>("wipe");
        QTest::newRow("signed out") << false;
        QTest::newRow("after a remote wipe") << true;
    }

    // Signing out removes the password but keeps the client certificate, its key and the CA
    // entries for the next login; after a remote wipe they go as well.
    void testForget()
    {
        QFETCH(bool, wipe);
        auto creds = loggedIn(_server->password(), { _otherCert, _otherCert });
        AccountPtr account = newAccount(creds);
        creds->persist();
        // Waits until persist() has written its last entry; otherwise a late write could bring
        // back what is deleted next.
        QTRY_COMPARE(readKeychain(key(account, QString()), true), _server->password().toUtf8());
        // Has to be set before forgetSensitiveData(), which decides by it how much to delete.
        account->_remoteWipeRequested = wipe;
        creds->forgetSensitiveData();
        QVERIFY(!creds->ready());
        QVERIFY(creds->password().isEmpty());
        QTRY_VERIFY(readKeychain(key(account, QString()), true).isNull());
        // Gives the other deletions time to finish after a wipe, and gives an unwanted one time to
        // show after a plain sign-out.
        QTest::qWait(200);
        QCOMPARE(readKeychain(key(account, "_clientKeyPEM")).isNull(), wipe);
        QCOMPARE(readKeychain(key(account, "_clientCertificatePEM")).isNull(), wipe);
        QCOMPARE(caEntries(account), wipe ? 0 : 2);
    }

    void testInvalidateTokenKeepsThePassword()
    {
        auto creds = loggedIn(_server->password());
        AccountPtr account = newAccount(creds);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        creds->invalidateToken();
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), _server->password());
        QCOMPARE(saved.size(), 1); // the emptied cookie jar
    }

    // The server refuses the app password; the user signs in again in the window, first as someone else.
    void testRelogin()
    {
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("bobs")));
        auto creds = new WebFlowCredentials;
        AccountPtr account = newAccount(creds);
        // Nothing is stored for the new account, so the credentials end up without a password and
        // have to ask the user.
        QVERIFY(fetch(creds));
        QVERIFY(!creds->ready());
        // Must exist before askFromUser(), because it records the login address the dialog opens.
        BrowserCatcher browser;
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QTRY_COMPARE(browser.urls().size(), 1);

        WebFlowCredentialsDialog *dialog = nullptr;
        // The credentials create the window themselves and hand out no pointer to it, so it is
        // looked up among the application's top-level widgets.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto candidate = qobject_cast<WebFlowCredentialsDialog *>(widget))
                dialog = candidate;
        }
        QVERIFY(dialog);
        QPointer<WebFlowCredentialsDialog> guard = dialog;
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->usesLoginFlow());
        QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
        const QList<QLabel *> labels = dialog->findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [&](QLabel *label) {
            return label->text() == QStringLiteral("You have been logged out of %1 as user %2. Please login again").arg(account->displayName(), _server->user());
        }));

        auto flow = dialog->findChild<Flow2Auth *>();
        QVERIFY(flow);
        // Tells the server that bob has completed the login, in place of a person in the browser.
        QVERIFY(!_server->control("POST", QStringLiteral("login-flows"), QJsonDocument(QJsonObject{ { "user", "bob" } })).isNull());
        // Calls the polling slot by name, so the test need not wait for the timer.
        QMetaObject::invokeMethod(flow, "slotPollTimerTimeout");
        auto errorLabel = dialog->findChild<Flow2AuthWidget *>()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY(!errorLabel->isHidden());
        QCOMPARE(errorLabel->text(), QStringLiteral("Please login with the user: %1").arg(_server->user()));
        // A login by the wrong user must neither supply a password nor count as an answer; the
        // window stays open for another try.
        QVERIFY(!creds->ready());
        QCOMPARE(asked.size(), 0);

        // Starts the second attempt from the same window, which opens a second login address; only
        // then is the right user signed in.
        QMetaObject::invokeMethod(dialog->findChild<Flow2AuthWidget *>(), "slotOpenBrowser");
        QTRY_COMPARE(browser.urls().size(), 2);
        QVERIFY(!_server->control("POST", QStringLiteral("login-flows"), QJsonDocument(QJsonObject{ { "user", _server->user() } })).isNull());
        QMetaObject::invokeMethod(flow, "slotPollTimerTimeout");
        QTRY_COMPARE(asked.size(), 1);
        QVERIFY(creds->ready());
        QVERIFY(!creds->password().isEmpty());
        // Compared with what the credentials now hold rather than with the server's password,
        // because the login flow supplies the app password.
        QTRY_COMPARE(readKeychain(key(account, QString()), true), creds->password().toUtf8());
        // The window has to delete itself after success; the test never closes it.
        QTRY_VERIFY(!guard);

        // The new app password works.
        int status = 0;
        send(account, _server->davUrl(), false, &status);
        QCOMPARE(status, 200);
    }
};

// Provides main() with the application object that the widgets in testRelogin() need. The moc file
// is included after it because a class with Q_OBJECT is defined in this source file rather than in
// a header.
QTEST_MAIN(TestWebFlowCredentials)
#include "testwebflowcredentials.moc"
