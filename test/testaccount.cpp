/*
 * Tests Account without a server: version packing, WebDAV paths, display names, allowed moves,
 * settings, cookies, object ownership, request dispatch and the app password in the system
 * keychain. Tests that need a URL or a login build their account with makeAccount() and
 * DummyCredentials. The keychain tests use the real keychain, so each has its own user name and
 * id, and those that store a password delete it at the end. Requests go to port 1 on the loopback
 * address and are aborted, because the tests look at the reply object and not at an answer.
 */
#include "accessmanager.h"
#include "account.h"
#include "cookiejar.h"
#include "dummycredentials.h"

#include <qt5keychain/keychain.h>

#include <QNetworkReply>
#include <QtTest>

using namespace KZM;

namespace {

// The account that gets the object through setCredentials() owns it from then on, so the tests do
// not delete it.
DummyCredentials *dummy(const QString &user)
{
    auto creds = new DummyCredentials;
    creds->_user = user;
    return creds;
}

AccountPtr makeAccount(const QUrl &url, const QString &user = QStringLiteral("anna"))
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setCredentials(dummy(user));
    return account;
}

QString readAppPassword(const AccountPtr &account)
{
    QSignalSpy spy(account.data(), &Account::appPasswordRetrieved);
    account->retrieveAppPassword();
    // The marker text keeps a keychain that never answers apart from an empty result, which means
    // that no password is stored.
    if (!spy.wait(10000))
        return QStringLiteral("<no answer>");
    return spy.first().first().toString();
}

// Reads the entry without going through Account, so that the test can check the exact key and
// bytes stored. An empty result stands for a time-out, an error or a missing entry alike.
QByteArray readKeychainDirectly(const QString &key)
{
    QKeychain::ReadPasswordJob job(QStringLiteral("Brannoch"));
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QSignalSpy finished(&job, &QKeychain::Job::finished);
    job.start();
    if (!finished.wait(10000) || job.error() != QKeychain::NoError)
        return QByteArray();
    return job.binaryData();
}

// Counts its own destructions in an integer of the test, which must outlive the account that owns
// the handler.
class CountingHandler : public AbstractSslErrorHandler
{
public:
    explicit CountingHandler(int *destroyed) : _destroyed(destroyed) { }
    ~CountingHandler() override { ++*_destroyed; }
    bool handleErrors(QList<QSslError>, const QSslConfiguration &, QList<QSslCertificate> *, AccountPtr) override
    {
        return false;
    }

private:
    int *_destroyed;
};

} // namespace

class TestAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failure here stops the whole program's tests: testDavPath() counts on the chunking
        // value it sets through setCapabilities().
        QVERIFY2(!qEnvironmentVariableIsSet("KESTRUM_CHUNKING_NG"), "the WebDAV path table needs the server's answer");
    }

    // The expected numbers are major * 65536 + minor * 256 + patch: 10.0.3 gives 655360 + 0 + 3 =
    // 655363, and 8.1.0 gives 524288 + 256 = 524544.
    void testMakeServerVersion_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<int>("packed");

        QTest::newRow("10.0.3") << 10 << 0 << 3 << 655363;
        QTest::newRow("8.1.0") << 8 << 1 << 0 << 524544;
        QTest::newRow("8.0.0") << 8 << 0 << 0 << 524288;
        QTest::newRow("0.0.0") << 0 << 0 << 0 << 0;
        // The parts are not masked: 65536 + 256 * 256 = 131072, the same number as for 2.0.0.
        QTest::newRow("minor 256 runs into major") << 1 << 256 << 0 << 131072;
        // 32768 * 65536 is 2^31, one above the largest int, so the expected value is the lowest
        // int.
        QTest::newRow("wraps in 32 bits") << 32768 << 0 << 0 << int(0x80000000u);
    }

    void testMakeServerVersion()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(int, packed);
        QCOMPARE(Account::makeServerVersion(major, minor, patch), packed);
    }

    // Version strings go through the same packing; a part that is missing, empty or not a number
    // counts as 0. The last column turns true from 8.1.0 on.
    void testServerVersionInt_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("packed");
        QTest::addColumn<bool>("rootEtagChanges");

        QTest::newRow("10.0.3") << "10.0.3" << 655363 << true;
        QTest::newRow("missing patch") << "8.1" << 524544 << true;
        QTest::newRow("fourth part ignored") << "10.0.3.2" << 655363 << true;
        QTest::newRow("empty") << "" << 0 << false;
        QTest::newRow("not a number") << "abc" << 0 << false;
        // The empty middle part holds its place as 0; dropping it would read the string as 10.3.0,
        // which packs to 656128.
        QTest::newRow("empty part kept in place") << "10..3" << 655363 << true;
        // 8.0.255 packs to 524543, one below 8.1.0, so this row and the next pin the limit
        // exactly.
        QTest::newRow("just below 8.1") << "8.0.255" << Account::makeServerVersion(8, 0, 255) << false;
        QTest::newRow("8.1.0") << "8.1.0" << 524544 << true;
    }

    void testServerVersionInt()
    {
        QFETCH(QString, version);
        QFETCH(int, packed);
        QFETCH(bool, rootEtagChanges);

        AccountPtr account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), packed);
        QCOMPARE(account->rootEtagChangesNotOnlySubFolderEtags(), rootEtagChanges);
        // Holds for the rows without a usable version as well: an unknown version is not taken for
        // an unsupported one.
        QVERIFY(!account->serverVersionUnsupported());
    }

    void testSetServerVersionSignals()
    {
        AccountPtr account = Account::create();
        account->setServerVersion(QStringLiteral("10.0.2"));
        // The spy starts after the first version is set, so that change is not counted. Setting an
        // equal version must stay silent; a real change reports the account, the new version and
        // the old one, in that order.
        QSignalSpy spy(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(QStringLiteral("10.0.2"));
        QCOMPARE(spy.count(), 0);
        account->setServerVersion(QStringLiteral("10.0.3"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).value<Account *>(), account.data());
        QCOMPARE(spy.first().at(1).toString(), QStringLiteral("10.0.3"));
        QCOMPARE(spy.first().at(2).toString(), QStringLiteral("10.0.2"));
    }

    // An empty chunking column means that no capabilities are set, which selects the theme path.
    // The new path starts with a slash and the theme path does not, yet davUrl() must join both to
    // the account's URL with a single slash.
    void testDavPath_data()
    {
        QTest::addColumn<QString>("chunking");
        QTest::addColumn<QString>("davUser");
        QTest::addColumn<bool>("nonShib");
        QTest::addColumn<QString>("davPath");
        QTest::addColumn<QString>("davUrl");

        QTest::newRow("new chunking uses the WebDAV user") << "1.0" << "alice" << false << "/remote.php/dav/files/alice/"
                                                           << "https://h/corbelle/remote.php/dav/files/alice/";
        QTest::newRow("new chunking falls back to the credentials' user")
            << "1.0" << "" << false << "/remote.php/dav/files/anna/" << "https://h/corbelle/remote.php/dav/files/anna/";
        QTest::newRow("theme path") << "" << "alice" << false << "remote.php/webdav/"
                                    << "https://h/corbelle/remote.php/webdav/";
        QTest::newRow("non-shib theme path") << "" << "alice" << true << "remote.php/nonshib-webdav/"
                                             << "https://h/corbelle/remote.php/nonshib-webdav/";
    }

    void testDavPath()
    {
        QFETCH(QString, chunking);
        QFETCH(QString, davUser);
        QFETCH(bool, nonShib);
        QFETCH(QString, davPath);
        QFETCH(QString, davUrl);

        AccountPtr account = makeAccount(QUrl("https://h/corbelle"));
        account->setDavUser(davUser);
        account->setNonShib(nonShib);
        if (!chunking.isEmpty())
            account->setCapabilities({ { "dav", QVariantMap { { "chunking", chunking } } } });
        QCOMPARE(account->davPath(), davPath);
        QCOMPARE(account->davUrl(), QUrl(davUrl));
    }

    void testDisplayName_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("displayName");

        QTest::newRow("port 8443 shown") << QUrl("https://cloud.example:8443/x") << "anna@cloud.example:8443";
        QTest::newRow("port 443 hidden") << QUrl("https://cloud.example:443/") << "anna@cloud.example";
        QTest::newRow("port 80 hidden") << QUrl("http://cloud.example:80/") << "anna@cloud.example";
        QTest::newRow("no port") << QUrl("https://cloud.example") << "anna@cloud.example";
    }

    void testDisplayName()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, displayName);
        QCOMPARE(makeAccount(url)->displayName(), displayName);
    }

    // Where the server may move and take the login along.
    void testMayMoveTo_data()
    {
        QTest::addColumn<QUrl>("account");
        QTest::addColumn<QUrl>("target");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("same server, other path") << QUrl("https://h/old") << QUrl("https://h/new") << true;
        QTest::newRow("host in other letter case") << QUrl("https://h.example") << QUrl("https://H.Example/x") << true;
        QTest::newRow("default port written out") << QUrl("https://h") << QUrl("https://h:443/x") << true;
        // A move from http to https is allowed between the default ports 80 and 443, or when both
        // URLs use the same port number, as 8080 to 8080 below. Other port changes are refused.
        QTest::newRow("up to https, default ports") << QUrl("http://h") << QUrl("https://h/x") << true;
        QTest::newRow("up to https, its default port written out") << QUrl("http://h") << QUrl("https://h:443/x") << true;
        QTest::newRow("up to https, from http's default port written out") << QUrl("http://h:80") << QUrl("https://h/x") << true;
        QTest::newRow("up to https, both default ports written out") << QUrl("http://h:80/a") << QUrl("https://h:443/x") << true;
        QTest::newRow("up to https, from the default port to another") << QUrl("http://h") << QUrl("https://h:8443/x") << false;
        QTest::newRow("up to https, from another port to the default") << QUrl("http://h:8080") << QUrl("https://h/x") << false;
        QTest::newRow("up to https, same port number") << QUrl("http://h:8080") << QUrl("https://h:8080/x") << true;
        QTest::newRow("up to https, other port") << QUrl("http://h:8080") << QUrl("https://h:8443/x") << false;
        QTest::newRow("up to https, other host") << QUrl("http://h") << QUrl("https://other/x") << false;
        QTest::newRow("other port") << QUrl("https://h") << QUrl("https://h:8443/x") << false;
        QTest::newRow("other host") << QUrl("https://h") << QUrl("https://h.example/x") << false;
        QTest::newRow("down to http") << QUrl("https://h") << QUrl("http://h/x") << false;
        QTest::newRow("another scheme") << QUrl("https://h") << QUrl("ftp://h/x") << false;
    }

    void testMayMoveTo()
    {
        QFETCH(QUrl, account);
        QFETCH(QUrl, target);
        QFETCH(bool, allowed);
        QCOMPARE(makeAccount(account)->mayMoveTo(target), allowed);
    }

    // The user-visible host replaces the host in the private link, while url() stays as set. The
    // account's id becomes part of the cookie file's name, so id 2 gives cookies2.db.
    void testUrls()
    {
        AccountPtr account = makeAccount(QUrl("https://h/corbelle"));
        account->setUserVisibleHost(QStringLiteral("visible.example"));
        QCOMPARE(account->url(), QUrl("https://h/corbelle"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("42"), QUrl("https://visible.example/corbelle/index.php/f/42"));

        account->setId(QStringLiteral("2"));
        QVERIFY(account->cookieJarPath().endsWith(QLatin1String("/cookies2.db")));
    }

    // Settings are stored under a prefix that comes with the credentials, here "dummy_". Without
    // credentials there is no such key: reads give an invalid value and writes are dropped.
    void testCredentialSetting()
    {
        AccountPtr account = Account::create();
        QVERIFY(!account->credentialSetting(QStringLiteral("user")).isValid());
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("ignored"));
        QVERIFY(account->settingsMap().isEmpty());

        // The key without a prefix serves as a fallback until a prefixed value exists; after the
        // write below, dummy_user wins over user.
        account->setSettingsMap({ { "user", "plain" } });
        account->setCredentials(dummy(QStringLiteral("anna")));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")), QVariant(QStringLiteral("plain")));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("typed"));
        QCOMPARE(account->settingsMap().value(QStringLiteral("dummy_user")), QVariant(QStringLiteral("typed")));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")), QVariant(QStringLiteral("typed")));
        // With credentials set, a missing key gives a null string instead of the invalid value
        // above.
        QCOMPARE(account->credentialSetting(QStringLiteral("missing")), QVariant(QString()));
    }

    // Follows one cookie jar through two changes of the network access manager. QPointer turns
    // null when its object is deleted, which shows what was freed and what survived.
    void testCookieJarSurvivesNewCredentialsAndManagerResets()
    {
        AccountPtr account = makeAccount(QUrl("https://cloud.example/"));
        QPointer<QNetworkAccessManager> firstManager = account->networkAccessManager();
        QPointer<QNetworkCookieJar> jar = firstManager->cookieJar();
        QVERIFY(qobject_cast<CookieJar *>(jar.data()));
        jar->setCookiesFromUrl({ QNetworkCookie("kept", "1") }, QUrl("https://cloud.example/"));

        QPointer<AbstractCredentials> oldCreds = account->credentials();
        account->setCredentials(dummy(QStringLiteral("bert")));
        QVERIFY(!oldCreds); // replaced credentials are deleted
        QVERIFY(account->networkAccessManager() != firstManager);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar.data());
        // A manager deletes the cookie jar it is parent of, so the jar has to move to the new
        // manager before the old one goes.
        QCOMPARE(jar->parent(), account->networkAccessManager());

        // Holding the second manager keeps its address in use, so the comparison after the reset
        // cannot be upset by reuse of memory.
        QSharedPointer<QNetworkAccessManager> held = account->sharedNetworkAccessManager();
        account->resetNetworkAccessManager();
        QVERIFY(account->networkAccessManager() != held.data());
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar.data());
        held.reset();
        QTRY_VERIFY(!firstManager); // released managers go away from the event loop
        QVERIFY(jar);
        QCOMPARE(jar->cookiesForUrl(QUrl("https://cloud.example/")).size(), 1);

        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        account->clearCookieJar();
        QCOMPARE(saved.count(), 1);
        QVERIFY(jar->cookiesForUrl(QUrl("https://cloud.example/")).isEmpty());
    }

    // Setting the same object again must not delete it as a replaced one, although the manager is
    // built anew.
    void testSameCredentialsAgainOnlyRebuildTheManager()
    {
        AccountPtr account = makeAccount(QUrl("https://cloud.example/"));
        AbstractCredentials *creds = account->credentials();
        QNetworkAccessManager *before = account->networkAccessManager();
        account->setCredentials(creds);
        QCOMPARE(account->credentials(), creds);
        QVERIFY(account->networkAccessManager() != before);
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        creds->fetchFromKeychain();
        QCOMPARE(fetched.count(), 1); // relayed once, not once per setCredentials
    }

    void testCredentialSignalsAreRelayed()
    {
        AccountPtr account = makeAccount(QUrl("https://cloud.example/"));
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        QSignalSpy asked(account.data(), &Account::credentialsAsked);
        account->credentials()->fetchFromKeychain();
        account->credentials()->askFromUser();
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(fetched.first().first().value<AbstractCredentials *>(), account->credentials());
        QCOMPARE(asked.count(), 1);
    }

    // The encryption object can name its account but must not own a share of it; otherwise the two
    // would hold each other and reset() would free neither.
    void testEncryptionObjectDoesNotKeepTheAccountAlive()
    {
        AccountPtr account = Account::create();
        QPointer<Account> watch = account.data();
        QCOMPARE(account->e2e()->account(), account);
        QCOMPARE(account->sharedFromThis(), account);
        account.reset();
        QVERIFY(!watch);
    }

    // The account owns its handler: setting the same one again keeps it, setting another deletes
    // the old one at once, and the last one goes with the account. The counter follows as 0, 1, 2.
    void testSslErrorHandlerOwnership()
    {
        int destroyed = 0;
        AccountPtr account = Account::create();
        auto first = new CountingHandler(&destroyed);
        account->setSslErrorHandler(first);
        account->setSslErrorHandler(first);
        QCOMPARE(destroyed, 0);
        account->setSslErrorHandler(new CountingHandler(&destroyed));
        QCOMPARE(destroyed, 1);
        account.reset();
        QCOMPARE(destroyed, 2);
    }

    // Verbs map to Qt's own operations where Qt has a matching call; the others, including GET and
    // DELETE with a body, go out as custom requests. Matching is case-sensitive, so "get" is
    // custom too.
    void testSendRawRequestDispatch_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<int>("operation");

        QTest::newRow("HEAD") << QByteArray("HEAD") << false << int(QNetworkAccessManager::HeadOperation);
        QTest::newRow("GET") << QByteArray("GET") << false << int(QNetworkAccessManager::GetOperation);
        QTest::newRow("GET with body is custom") << QByteArray("GET") << true << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("POST") << QByteArray("POST") << true << int(QNetworkAccessManager::PostOperation);
        QTest::newRow("PUT") << QByteArray("PUT") << true << int(QNetworkAccessManager::PutOperation);
        QTest::newRow("DELETE") << QByteArray("DELETE") << false << int(QNetworkAccessManager::DeleteOperation);
        QTest::newRow("DELETE with body is custom") << QByteArray("DELETE") << true
                                                    << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << false << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("verbs are case-sensitive") << QByteArray("get") << false << int(QNetworkAccessManager::CustomOperation);
    }

    void testSendRawRequestDispatch()
    {
        QFETCH(QByteArray, verb);
        QFETCH(bool, withBody);
        QFETCH(int, operation);

        AccountPtr account = makeAccount(QUrl("http://127.0.0.1:1/"));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Depth 7 is a marker: the request passed in below carries no TLS settings of its own, so
        // finding 7 in the reply proves that the account's configuration was applied.
        config.setPeerVerifyDepth(7);
        account->setSslConfiguration(config);

        auto body = withBody ? new QBuffer : nullptr;
        if (body) {
            body->setData("x");
            body->open(QIODevice::ReadOnly);
        }
        QScopedPointer<QNetworkReply> reply(account->sendRawRequest(verb, QUrl("http://127.0.0.1:1/x"), QNetworkRequest(), body));
        delete body;
        QCOMPARE(int(reply->operation()), operation);
        QCOMPARE(reply->request().url(), QUrl("http://127.0.0.1:1/x"));
        QCOMPARE(reply->request().sslConfiguration().peerVerifyDepth(), 7);
        if (operation == QNetworkAccessManager::CustomOperation)
            QCOMPARE(reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(), verb);
        reply->abort();
    }

    // Qt disables session persistence by default, so the account has to turn it on itself; resumed
    // sessions shorten later handshakes.
    void testDefaultTlsConfigurationSharesSessions()
    {
        AccountPtr account = Account::create();
        const QSslConfiguration config = account->getOrCreateSslConfig();
        QVERIFY(!config.testSslOption(QSsl::SslOptionDisableSessionTickets));
        QVERIFY(!config.testSslOption(QSsl::SslOptionDisableSessionSharing));
        QVERIFY(!config.testSslOption(QSsl::SslOptionDisableSessionPersistence));
    }

    void testTimeoutPauser()
    {
        AccessManager manager;
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl("http://127.0.0.1:1/"))));
        QTimer timer;
        timer.setInterval(60000);
        timer.start();
        // The pauser finds the timer through this property: it stops the timer when made and
        // starts it again with the same interval when destroyed.
        reply->setProperty("timer", QVariant::fromValue(&timer));
        {
            NetworkJobTimeoutPauser pauser(reply.data());
            QVERIFY(!timer.isActive());
        }
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 60000);

        QScopedPointer<QNetworkReply> plain(manager.get(QNetworkRequest(QUrl("http://127.0.0.1:1/"))));
        NetworkJobTimeoutPauser nothing(plain.data());
        QVERIFY(timer.isActive());
        reply->abort();
        plain->abort();
    }

    // The app password lives under "<user>_app-password:<url>/:<id>" in the real keychain, in UTF-8.
    void testAppPasswordRoundTrip()
    {
        const QString password = QString::fromUtf8("pässwörd ✓ \"quoted\"");
        AccountPtr account = makeAccount(QUrl("https://h"), QStringLiteral("anna"));
        account->setId(QStringLiteral("3"));
        // The server's user id differs from the login name: every operation must still use one name.
        account->setDavUser(QStringLiteral("anna.server"));

        QCOMPARE(readAppPassword(account), QString());
        account->writeAppPasswordOnce(password);
        // The write runs asynchronously, so the read is repeated until the value arrives or the
        // macro's time is up.
        QTRY_COMPARE(readAppPassword(account), password);
        // The key holds the login name anna, not the WebDAV user anna.server, and ends with the id
        // 3.
        QCOMPARE(readKeychainDirectly(QStringLiteral("anna_app-password:https://h/:3")), password.toUtf8());

        // Written once per account object.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        QCOMPARE(readAppPassword(account), password);

        account->deleteAppPassword();
        QTRY_COMPARE(readAppPassword(account), QString());

        // After a delete, writing is possible again.
        account->writeAppPasswordOnce(QStringLiteral("third"));
        QTRY_COMPARE(readAppPassword(account), QStringLiteral("third"));
        account->deleteAppPassword();
        QTRY_COMPARE(readAppPassword(account), QString());
    }

    // Neither a write without an account id nor one with an empty password is stored, and neither
    // uses up the single write that an account object allows.
    void testAppPasswordNeedsIdAndPassword()
    {
        AccountPtr account = makeAccount(QUrl("https://h"), QStringLiteral("bert"));
        account->writeAppPasswordOnce(QStringLiteral("no id yet"));
        account->setId(QStringLiteral("4"));
        account->writeAppPasswordOnce(QString());
        QCOMPARE(readAppPassword(account), QString());
        account->writeAppPasswordOnce(QStringLiteral("now"));
        QTRY_COMPARE(readAppPassword(account), QStringLiteral("now"));
        account->deleteAppPassword();
        QTRY_COMPARE(readAppPassword(account), QString());
    }

    void testInvalidCredentialsReadTheAppPassword()
    {
        AccountPtr account = makeAccount(QUrl("https://h"), QStringLiteral("carl"));
        account->setId(QStringLiteral("5"));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        // invalidCredentials is emitted before the call returns, while the keychain answers later.
        // Nothing is stored for carl, so the answer is an empty password.
        account->handleInvalidCredentials();
        QCOMPARE(invalid.count(), 1);
        QVERIFY(retrieved.wait(10000));
        QCOMPARE(retrieved.first().first().toString(), QString());
    }
};

// Runs with a QCoreApplication, without a GUI; the spies and the keychain jobs need its event
// loop.
QTEST_GUILESS_MAIN(TestAccount)
#include "testaccount.moc"
