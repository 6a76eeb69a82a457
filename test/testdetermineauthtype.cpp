/*
 * Runs the detection job to its end against a running server and checks both the type it reports
 * and the requests it makes. Each row first shapes the server's answers through capabilities, the
 * challenge setting and fault rules, then lets detect() run the job and collect its signals. The
 * server keeps its state between tests, so init() has to put it back before every row. The last
 * test is about lifetime: the job alone must keep its account alive.
 */
#include "accessmanager.h"
#include "determineauthtypejob.h"
#include "messagecapture.h"
#include "wiretest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Authentication-type detection against the development server: the decision table over server version,
// the capabilities' demand for the web view and the PROPFIND challenge, and the anonymous probes on the wire.
class TestDetermineAuthType : public QObject
{
    Q_OBJECT

private:
    // One server for the whole class, started in initTestCase() so that a failed start can be
    // reported as a test failure.
    std::unique_ptr<DevServer> _server;

    // Collects every reported type instead of the last one, so a job that reports twice or not at
    // all fails the comparison. It waits for the job's destruction, which nothing here triggers:
    // the job has to delete itself. After 40 seconds without that, -1 is added, and a correct type
    // followed by a timeout still fails.
    QList<int> detect(const AccountPtr &account)
    {
        QList<int> types;
        auto job = new DetermineAuthTypeJob(account);
        connect(job, &DetermineAuthTypeJob::authType, this, [&](DetermineAuthTypeJob::AuthType type) { types << type; });
        // Set up before start(), so that even an early end of the job is not missed.
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        if (!destroyed.wait(40000))
            types << -1;
        return types;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    // QtTest calls this before each data row as well, so a row never sees the faults, capabilities
    // or challenge of the one before. The Basic challenge is also what testProbesOnTheWire()
    // counts on, as it sets none itself.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(!_server->control("DELETE", QStringLiteral("capabilities")).isNull());
        QVERIFY(_server->setSettings({ { "auth_challenge", "Basic" } }));
        QVERIFY(_server->clearRequestLog());
    }

    void testDecision_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QJsonValue>("desktoplogin"); // undefined: no globalscale capability
        QTest::addColumn<QString>("challenge");
        QTest::addColumn<QJsonArray>("faults");
        // The enum travels as an int, so it can be compared with the list from detect(), where -1
        // stands for a timeout.
        QTest::addColumn<int>("expected");

        // Undefined differs from JSON null: testDecision() tests for it and then leaves the
        // capability out altogether.
        const QJsonValue none(QJsonValue::Undefined);
        const QString dav = QStringLiteral("/remote.php/webdav/");
        QTest::newRow("16.2.0 with a Basic challenge: browser flow")
            << "16.2.0" << none << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthFlow2);
        // From 12.0.0 on the version decides and the challenge no longer counts: Bearer would mean
        // OAuth for an unknown version.
        QTest::newRow("13.0.0: web view whatever PROPFIND says")
            << "13.0.0" << none << "Bearer" << QJsonArray() << int(DetermineAuthTypeJob::AuthWebFlow);
        // The lower bound belongs to the web view range; 11.0.0 below goes by its challenge.
        QTest::newRow("12.0.0 exactly: web view") << "12.0.0" << none << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthWebFlow);
        QTest::newRow("unknown version with a Bearer challenge: OAuth")
            << "" << none << "Bearer" << QJsonArray() << int(DetermineAuthTypeJob::AuthOAuth);
        QTest::newRow("11.0.0 with a Basic challenge: Basic") << "11.0.0" << none << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthBasic);
        // The fault rule answers in the server's place, which allows a header the challenge
        // setting does not offer. The scheme name has to match in any case.
        QTest::newRow("bearer challenge in capitals")
            << "" << none << "Basic"
            << QJsonArray{ QJsonObject{ { "path", dav }, { "method", "PROPFIND" }, { "status", 401 },
                   { "headers", QJsonObject{ { "WWW-Authenticate", "BEARER realm=\"x\"" } } } } }
            << int(DetermineAuthTypeJob::AuthOAuth);
        // The blank after the scheme is part of the match, so the bare word falls back to Basic.
        QTest::newRow("\"Bearer\" without a blank is no bearer challenge")
            << "" << none << "Basic"
            << QJsonArray{ QJsonObject{ { "path", dav }, { "method", "PROPFIND" }, { "status", 401 },
                   { "headers", QJsonObject{ { "WWW-Authenticate", "Bearer" } } } } }
            << int(DetermineAuthTypeJob::AuthBasic);
        // 18.0.0 by itself leads to the browser flow, as the "1" row below shows, so the web view
        // here comes from the capability.
        QTest::newRow("desktoplogin 1 on 18.0.0: web view") << "18.0.0" << QJsonValue(1) << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthWebFlow);
        QTest::newRow("desktoplogin 1 beats a Bearer challenge") << "" << QJsonValue(1) << "Bearer" << QJsonArray() << int(DetermineAuthTypeJob::AuthWebFlow);
        // Only the JSON number 1 counts. The string "1" and true leave the choice to the version
        // and challenge: browser flow for 18.0.0, Basic for 10.0.0.
        QTest::newRow("desktoplogin \"1\" is not 1") << "18.0.0" << QJsonValue("1") << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthFlow2);
        QTest::newRow("desktoplogin true is not 1") << "10.0.0" << QJsonValue(true) << "Basic" << QJsonArray() << int(DetermineAuthTypeJob::AuthBasic);
        // The capability is set to 1 and would mean the web view, but the 500 hides it, so the old
        // version and the Basic challenge decide.
        QTest::newRow("failed capabilities are ignored")
            << "10.0.0" << QJsonValue(1) << "Basic" << QJsonArray{ faultRule(QStringLiteral("/ocs/v2.php/cloud/capabilities"), 500) }
            << int(DetermineAuthTypeJob::AuthBasic);
        // The setting says Bearer, which would give OAuth if it arrived. The connection closes
        // first, and Basic is what remains.
        QTest::newRow("PROPFIND that never answers: decided without it")
            << "" << none << "Bearer" << QJsonArray{ QJsonObject{ { "path", dav }, { "method", "PROPFIND" }, { "close", true } } }
            << int(DetermineAuthTypeJob::AuthBasic);
    }

    void testDecision()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QJsonValue, desktoplogin);
        QFETCH(QString, challenge);
        QFETCH(QJsonArray, faults);
        QFETCH(int, expected);

        if (!desktoplogin.isUndefined())
            QVERIFY(_server->mergeCapabilities({ { "globalscale", QJsonObject{ { "desktoplogin", desktoplogin } } } }));
        QVERIFY(_server->setSettings({ { "auth_challenge", challenge } }));
        for (const QJsonValue &rule : faults)
            QVERIFY(_server->addFault(rule.toObject()) > 0);

        MessageCapture capture;
        // A full run makes at least three requests: the capabilities, a GET and a PROPFIND.
        QCOMPARE(detect(serverAccount(*_server, serverVersion)), QList<int>{ expected });
        // The network layer may send a request again once when the connection closed under it.
        QVERIFY(_server->requestLog().size() >= 3);
    }

    void testProbesOnTheWire()
    {
        AccountPtr account = serverAccount(*_server);
        auto jar = account->networkAccessManager()->cookieJar();
        // Plants a cookie for the server, so that its absence from the probes means it was held
        // back, not that there was none.
        QVERIFY(jar->setCookiesFromUrl({ QNetworkCookie("kzsession", "abc") }, _server->url()));

        MessageCapture capture;
        QCOMPARE(detect(account), QList<int>{ DetermineAuthTypeJob::AuthBasic });

        // Keyed by method and path, so a repeated request takes up one entry. QMap sorts its keys,
        // which lets the comparison below use a fixed order whatever order the requests arrived
        // in.
        QMap<QString, QJsonValue> byMethod;
        for (const QJsonValue &entry : _server->requestLog())
            byMethod.insert(loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry), entry);
        QCOMPARE(byMethod.keys(), QStringList({ "GET /ocs/v2.php/cloud/capabilities?format=json", "GET /remote.php/webdav/", "PROPFIND /remote.php/webdav/" }));

        for (const QString &anonymous : { QStringLiteral("GET /remote.php/webdav/"), QStringLiteral("PROPFIND /remote.php/webdav/") }) {
            QVERIFY2(!hasLoggedHeader(byMethod[anonymous], QStringLiteral("Authorization")), qPrintable(anonymous));
            QVERIFY2(!hasLoggedHeader(byMethod[anonymous], QStringLiteral("Cookie")), qPrintable(anonymous));
            // The refusal is the point of these probes: the challenge comes with the 401.
            QCOMPARE(byMethod[anonymous].toObject().value(QStringLiteral("status")).toInt(), 401);
        }
        const QJsonValue caps = byMethod[QStringLiteral("GET /ocs/v2.php/cloud/capabilities?format=json")];
        // Unlike the probes, this request does carry the account's credentials; the log shows
        // their scheme and masks the rest.
        QCOMPARE(loggedHeader(caps, QStringLiteral("OCS-APIREQUEST")), QStringLiteral("true"));
        QCOMPARE(loggedHeader(caps, QStringLiteral("Authorization")), QStringLiteral("Basic <redacted>"));

        // The refusals of the anonymous probes are no news for the account.
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        // The spy starts after the first run, so it is this second run, with its refused probes,
        // that must leave the signal silent.
        QCOMPARE(detect(account), QList<int>{ DetermineAuthTypeJob::AuthBasic });
        QCOMPARE(invalid.count(), 0);
    }

    // A probe hung below the account's credentials may be the last holder of the account; its end then ends
    // the account, and with it the credentials that owned the probe.
    void testProbeHoldsTheLastAccountReference()
    {
        AccountPtr account = serverAccount(*_server);
        // A QPointer does not keep the account alive and turns null when it is destroyed.
        QPointer<Account> alive = account.data();
        // The second argument makes the credentials the parent of the job, so the end of the
        // account would also delete the job.
        auto job = new DetermineAuthTypeJob(account, account->credentials());
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        // Drops the test's own reference while the job is running; from here on the job's
        // reference has to carry the account.
        account.reset();
        QVERIFY(alive);
        QVERIFY(destroyed.wait(40000));
        // Keeps processing events, because the account may go only after the job has announced its
        // own end.
        QTRY_VERIFY(!alive);
    }
};

QTEST_GUILESS_MAIN(TestDetermineAuthType)
#include "testdetermineauthtype.moc"
