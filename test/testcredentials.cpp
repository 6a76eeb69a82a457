/*
 * Pins down how a keychain key is put together, how the dummy credentials answer, and which
 * requests may carry an account's credentials. The key test calls a static function and needs no
 * account. The origin test binds credentials to a real account first, because the account's URL is
 * what a request is measured against. Nothing here sends a request.
 */
#include "abstractcredentials.h"
#include "accessmanager.h"
#include "account.h"
#include "dummycredentials.h"

#include <QNetworkRequest>
#include <QtTest>

using namespace KZM;

class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void testKeychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("warning");

        QTest::newRow("slash appended") << "https://h" << "anna" << "3" << "anna:https://h/:3" << QByteArray();
        QTest::newRow("no second slash") << "https://h/" << "anna" << "3" << "anna:https://h/:3" << QByteArray();
        // An empty id drops its colon too, so the key ends with the slash.
        QTest::newRow("old format without id: one colon after the user")
            << "https://h" << "anna" << "" << "anna:https://h/" << QByteArray();
        // The id "0" is a real id, not an empty one, and is therefore appended.
        QTest::newRow("port and path kept as printed") << "https://h:8443/corbelle" << "anna_app-password" << "0"
                                                       << "anna_app-password:https://h:8443/corbelle/:0" << QByteArray();
        // An empty key is the failure result, and a warning goes with it.
        QTest::newRow("empty url") << "" << "anna" << "3" << "" << QByteArray("Empty url in keyChain, error!");
        QTest::newRow("empty user") << "https://h" << "" << "3" << "" << QByteArray("Error: User is empty!");
        QTest::newRow("both empty: url warning only") << "" << "" << "" << "" << QByteArray("Empty url in keyChain, error!");
    }

    void testKeychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, accountId);
        QFETCH(QString, key);
        QFETCH(QByteArray, warning);

        // The text must match exactly, and the test fails if the message does not come.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, warning.constData());
        QCOMPARE(AbstractCredentials::keychainKey(url, user, accountId), key);
        if (accountId.isEmpty() && !key.isEmpty())
            QCOMPARE(key.count(QLatin1Char(':')), 2); // the user's colon and the scheme's
    }

    void testDummyCredentials()
    {
        DummyCredentials creds;
        QCOMPARE(creds.authType(), QStringLiteral("dummy"));
        QVERIFY(creds.ready());
        QVERIFY(!creds.fetchStarted());

        bool fetchedBeforeReturn = false;
        // Sender and receiver live in the same thread, so the lambda runs inside the emission. The
        // flag can therefore only be true below if fetched() is emitted before fetchFromKeychain()
        // returns.
        connect(&creds, &AbstractCredentials::fetched, this, [&] { fetchedBeforeReturn = true; });
        creds.fetchFromKeychain();
        QVERIFY(fetchedBeforeReturn);
        QVERIFY(creds.fetchStarted());

        QSignalSpy asked(&creds, &AbstractCredentials::asked);
        creds.askFromUser();
        QCOMPARE(asked.count(), 1);

        // The manager comes without a parent, so the caller owns it and has to delete it, as the
        // scoped pointer does here.
        QScopedPointer<QNetworkAccessManager> qnam(creds.createQNAM());
        QVERIFY(qobject_cast<AccessManager *>(qnam.data()));
        QVERIFY(!qnam->parent());
    }

    // The origin rule that every authenticating access manager applies before adding credentials.
    void testMayAuthenticate_data()
    {
        QTest::addColumn<QUrl>("accountUrl");
        QTest::addColumn<QUrl>("requestUrl");
        QTest::addColumn<bool>("anonymous");
        QTest::addColumn<bool>("expected");

        // The path is there to be ignored: the rows below use other paths and still match.
        const QUrl https(QStringLiteral("https://cloud.example/corbelle"));
        QTest::newRow("same origin, other path") << https << QUrl("https://cloud.example/remote.php/webdav/x") << false << true;
        // 443 is the default for https, so writing it out must not make a different origin.
        QTest::newRow("default port written out") << https << QUrl("https://cloud.example:443/a") << false << true;
        QTest::newRow("host case ignored") << https << QUrl("https://Cloud.Example/a") << false << true;
        QTest::newRow("marked anonymous") << https << QUrl("https://cloud.example/a") << true << false;
        QTest::newRow("other host") << https << QUrl("https://evil.example/a") << false << false;
        // The host has to match as a whole; sharing the parent domain is not enough.
        QTest::newRow("sub-domain") << https << QUrl("https://files.cloud.example/a") << false << false;
        QTest::newRow("other port") << https << QUrl("https://cloud.example:8443/a") << false << false;
        QTest::newRow("plain http") << https << QUrl("http://cloud.example/a") << false << false;
        QTest::newRow("explicit account port") << QUrl("http://127.0.0.1:8080/") << QUrl("http://127.0.0.1:8080/x")
                                               << false << true;
        // Hosts are compared as names, not resolved, so two names for the same machine are two
        // origins.
        QTest::newRow("loopback by other name") << QUrl("http://127.0.0.1:8080/") << QUrl("http://localhost:8080/x")
                                                << false << false;
    }

    void testMayAuthenticate()
    {
        QFETCH(QUrl, accountUrl);
        QFETCH(QUrl, requestUrl);
        QFETCH(bool, anonymous);
        QFETCH(bool, expected);

        AccountPtr account = Account::create();
        account->setUrl(accountUrl);
        auto creds = new DummyCredentials;
        // Binds the credentials to the account, whose URL mayAuthenticate() then compares with the
        // request.
        account->setCredentials(creds);

        // QNetworkRequest::User is the first attribute number Qt leaves to applications; set to
        // true, it marks a request as anonymous and overrules a matching origin.
        QNetworkRequest request(requestUrl);
        if (anonymous)
            request.setAttribute(QNetworkRequest::User, true);
        QCOMPARE(creds->mayAuthenticate(request), expected);
    }

    // Without an account there is no origin to match, so the answer is no, even for an https URL.
    void testUnboundCredentialsNeverAuthenticate()
    {
        DummyCredentials creds;
        QVERIFY(!creds.mayAuthenticate(QNetworkRequest(QUrl("https://cloud.example/"))));
    }
};

QTEST_GUILESS_MAIN(TestCredentials)
#include "testcredentials.moc"
