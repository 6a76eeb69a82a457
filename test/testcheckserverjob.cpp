/*
 * Runs CheckServerJob against a DevServer and checks which one of its three signals ends the
 * probe. runProbe() starts a job, records what it emits and returns once the job has destroyed
 * itself, so the tests compare a finished Probe. One server is shared by the class, and init()
 * resets its fault rules, status and request log before every test and data row. testOutcomes() is
 * driven by a table: a row names the rules to install, the paths that must be requested in order
 * and the start of a log line. The HTTPS test starts a server of its own.
 */
#include "checkserverjob.h"
#include "messagecapture.h"
#include "utility.h"
#include "wiretest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The server status probe against the development server: its three outcomes, the retry below "corbelle/",
// which redirects move the server, and what a time-out leaves behind.
namespace {

// Body for the paths that are answered by a fault rule. The two version values differ, so a reader
// that takes the wrong key is noticed.
const QString statusJson = QStringLiteral("{\"installed\":true,\"version\":\"16.0.2.1\",\"versionstring\":\"16.0.2\"}");

// What one probe reported. A later signal overwrites outcome and url, so signalCount is what shows
// that there was only one.
struct Probe
{
    QString outcome; // "found", "not found", "timeout" or "" when nothing came
    // The server's URL when found, without status.php; otherwise the URL of the request that
    // failed or timed out.
    QUrl url;
    QJsonObject info;
    int signalCount = 0;
};

// A time-out of 0 leaves the job's own setting alone.
Probe runProbe(const AccountPtr &account, int timeoutMsec = 0)
{
    Probe probe;
    // Not deleted here: the job has to delete itself when it ends, and the wait below relies on
    // that.
    auto job = new CheckServerJob(account);
    QObject::connect(job, &CheckServerJob::instanceFound, [&](const QUrl &url, const QJsonObject &info) {
        probe.outcome = QStringLiteral("found");
        probe.url = url;
        probe.info = info;
        ++probe.signalCount;
    });
    // The reply is read only within the slot; the Probe keeps a copy of its URL and not the
    // pointer.
    QObject::connect(job, &CheckServerJob::instanceNotFound, [&](QNetworkReply *reply) {
        probe.outcome = QStringLiteral("not found");
        probe.url = reply->url();
        ++probe.signalCount;
    });
    QObject::connect(job, &CheckServerJob::timeout, [&](const QUrl &url) {
        probe.outcome = QStringLiteral("timeout");
        probe.url = url;
        ++probe.signalCount;
    });
    // Set up before start() so that the end cannot be missed. The wait also runs the event loop
    // that the job needs for its network traffic.
    QSignalSpy destroyed(job, &QObject::destroyed);
    if (timeoutMsec)
        job->setTimeout(timeoutMsec);
    job->start();
    // After 30 seconds the outcome becomes a text that no test expects, so the caller's comparison
    // fails and shows the reason.
    if (!destroyed.wait(30000))
        probe.outcome = QStringLiteral("<probe did not end>");
    return probe;
}

// The target may be a path or an absolute URL; it goes into the Location header as it is.
QJsonObject redirect(const QString &path, int status, const QString &target)
{
    return faultRule(path, status, { { "Location", target } });
}

} // namespace

class TestCheckServerJob : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;

    // Paths in the order of the log, counted from the last clearRequestLog().
    QStringList requestedPaths()
    {
        QStringList paths;
        for (const QJsonValue &entry : _server->requestLog())
            paths << loggedPath(entry);
        return paths;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        // A failure here makes Qt Test skip all the test functions, so they may use _server
        // without a check.
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        // Undoes the row that sets installed to false.
        QVERIFY(_server->setStatus({ { "installed", true } }));
        QVERIFY(_server->clearRequestLog());
    }

    void testOutcomes_data()
    {
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("serverPath"); // of the URL that instanceFound carries
        QTest::addColumn<QStringList>("requests");
        // Start of an expected log line; when empty, the log is not checked.
        QTest::addColumn<QString>("message");

        const QString body = statusJson;
        QTest::newRow("status.php at the root") << QJsonArray() << true << "found" << "/" << QStringList{ "/status.php" } << QString();
        // A well-formed status object is enough for "found"; the value of installed is left for
        // the caller to read.
        QTest::newRow("installed false still counts")
            << QJsonArray() << false << "found" << "/" << QStringList{ "/status.php" } << QString();
        // The second request is answered below corbelle/, yet the reported server URL remains the
        // root.
        QTest::newRow("404 retries corbelle/status.php")
            << QJsonArray{ faultRule("/status.php", 404), faultRule("/corbelle/status.php", 200, {}, body) } << true << "found"
            << "/" << QStringList{ "/status.php", "/corbelle/status.php" } << "Retrying with";
        QTest::newRow("404 twice: one retry only")
            << QJsonArray{ faultRule("/status.php", 404), faultRule("/corbelle/status.php", 404) } << true << "not found" << ""
            << QStringList{ "/status.php", "/corbelle/status.php" } << "error: status.php replied ";
        // Each permanent redirect to a path ending in status.php moves the server to the part
        // before it: "/" becomes "/new" and then "/newer".
        QTest::newRow("301 and 301 move the server twice")
            << QJsonArray{ redirect("/status.php", 301, "/new/status.php"), redirect("/new/status.php", 301, "/newer/status.php"),
                   faultRule("/newer/status.php", 200, {}, body) }
            << true << "found" << "/newer" << QStringList{ "/status.php", "/new/status.php", "/newer/status.php" }
            << "status.php was permanently redirected to";
        QTest::newRow("308 moves the server")
            << QJsonArray{ redirect("/status.php", 308, "/moved/status.php"), faultRule("/moved/status.php", 200, {}, body) } << true
            << "found" << "/moved" << QStringList{ "/status.php", "/moved/status.php" } << "status.php was permanently redirected to";
        // Once a temporary redirect is in the chain, a later permanent one is followed but no
        // longer moves the server.
        QTest::newRow("302 then 301: the server stays")
            << QJsonArray{ redirect("/status.php", 302, "/tmp/status.php"), redirect("/tmp/status.php", 301, "/newer/status.php"),
                   faultRule("/newer/status.php", 200, {}, body) }
            << true << "found" << "/" << QStringList{ "/status.php", "/tmp/status.php", "/newer/status.php" } << QString();
        // The target does not end in status.php, so no new server URL can be derived from it.
        QTest::newRow("301 to another file: followed, the server stays")
            << QJsonArray{ redirect("/status.php", 301, "/info/status.json"), faultRule("/info/status.json", 200, {}, body) } << true
            << "found" << "/" << QStringList{ "/status.php", "/info/status.json" } << QString();
        // The same server under a different host name. The log shows a single request, which
        // proves that the redirect was not followed, although the message about it is written.
        QUrl otherName = _server->url();
        otherName.setHost(QStringLiteral("localhost"));
        QTest::newRow("301 to another host name: not followed, the server stays")
            << QJsonArray{ redirect("/status.php", 301, otherName.toString() + QStringLiteral("status.php")) } << true
            << "not found" << "" << QStringList{ "/status.php" } << "status.php was permanently redirected to";
        // The padding alone has 5000 characters. The object is valid JSON, yet it must be reported
        // as invalid because it exceeds the 4096 bytes.
        QTest::newRow("status object beyond 4096 bytes")
            << QJsonArray{ faultRule("/status.php", 200, {}, QStringLiteral("{\"installed\":true,\"pad\":\"%1\"}").arg(QString(5000, QLatin1Char('x')))) }
            << true << "not found" << "" << QStringList{ "/status.php" } << "status.php from server is not valid JSON!";
        // An empty body is reported as a failed reply and not as bad JSON; the double space is
        // part of the logged text.
        QTest::newRow("200 with an empty body")
            << QJsonArray{ faultRule("/status.php", 200, {}, QString()) } << true << "not found" << ""
            << QStringList{ "/status.php" } << "error: status.php replied  200";
        QTest::newRow("JSON without installed")
            << QJsonArray{ faultRule("/status.php", 200, {}, QStringLiteral("{\"version\":\"1.0\"}")) } << true << "not found" << ""
            << QStringList{ "/status.php" } << "No proper answer on";
        // The word installed somewhere in the text does not count; the body has to parse as JSON.
        QTest::newRow("HTML page")
            << QJsonArray{ faultRule("/status.php", 200, {}, QStringLiteral("<html>installed</html>")) } << true << "not found" << ""
            << QStringList{ "/status.php" } << "status.php from server is not valid JSON!";
        // Only a 404 leads to the retry below corbelle/, so one request is expected here.
        QTest::newRow("server error")
            << QJsonArray{ faultRule("/status.php", 503) } << true << "not found" << "" << QStringList{ "/status.php" }
            << "error: status.php replied  503";
    }

    void testOutcomes()
    {
        QFETCH(QJsonArray, faults);
        QFETCH(bool, installed);
        QFETCH(QString, outcome);
        QFETCH(QString, serverPath);
        QFETCH(QStringList, requests);
        QFETCH(QString, message);

        for (const QJsonValue &rule : faults)
            QVERIFY(_server->addFault(rule.toObject()) > 0);
        QVERIFY(_server->setStatus({ { "installed", installed } }));
        // Cleared after the rules and the status are in place, so the log holds just what the
        // probe asks for.
        QVERIFY(_server->clearRequestLog());

        AccountPtr account = serverAccount(*_server);
        MessageCapture capture;
        const Probe probe = runProbe(account);
        QCOMPARE(probe.outcome, outcome);
        QCOMPARE(probe.signalCount, 1);
        QCOMPARE(requestedPaths(), requests);
        // Only a found server has a URL and a status object to compare. For "/newer" the expected
        // URL is the server's own with its path replaced.
        if (outcome == QLatin1String("found")) {
            QUrl expected = _server->url();
            expected.setPath(serverPath);
            QCOMPARE(probe.url, expected);
            QCOMPARE(CheckServerJob::installed(probe.info), installed);
        }

        // The expected lines come at info or warning level, so both are gathered; their order does
        // not matter.
        QStringList lines = capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.networkjob.checkserver"));
        lines += capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.checkserver"));
        if (!message.isEmpty()) {
            // Compared by prefix, since lines can end in details that vary. More than one match is
            // allowed, as a chain of redirects may log its line again, but a retry must be logged
            // exactly once.
            const int matching = int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.startsWith(message); }));
            QVERIFY2(matching >= 1, qPrintable(lines.join(QLatin1Char('\n'))));
            if (message == QLatin1String("Retrying with"))
                QCOMPARE(matching, 1);
        }
    }

    // A 401 during the probe only means that no server status was found. The account must not
    // conclude that its credentials are wrong, so invalidCredentials stays silent.
    void testCredentialFailureStaysWithTheProbe()
    {
        QVERIFY(_server->addFault(faultRule("/status.php", 401, { { "WWW-Authenticate", "Basic realm=\"x\"" } })) > 0);
        AccountPtr account = serverAccount(*_server);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        MessageCapture capture;
        QCOMPARE(runProbe(account).outcome, QStringLiteral("not found"));
        QCOMPARE(invalid.count(), 0);
    }

    void testTimeoutEmitsOnlyTimeout()
    {
        // The reply comes after 1500 ms while the probe gives up after 50 ms, a wide margin on a
        // slow machine.
        QVERIFY(_server->addFault({ { "path", "/status.php" }, { "delay_ms", 1500 } }) > 0);
        AccountPtr account = serverAccount(*_server);
        MessageCapture capture;
        const Probe probe = runProbe(account, 50);
        // The probe is gone: nothing else can come from it.
        QCOMPARE(probe.outcome, QStringLiteral("timeout"));
        // Giving up the request must not also be reported as "not found".
        QCOMPARE(probe.signalCount, 1);
        QCOMPARE(probe.url, Utility::concatUrlPath(_server->url(), QStringLiteral("status.php")));
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.checkserver")), QStringList{ "TIMEOUT" });
        // Activity of the account after the end restarts no timer of the gone probe.
        emit account->propagatorNetworkActivity();
    }

    void testStatusObjectReaders()
    {
        const QJsonObject info = QJsonDocument::fromJson(statusJson.toUtf8()).object();
        QCOMPARE(CheckServerJob::version(info), QStringLiteral("16.0.2.1"));
        QCOMPARE(CheckServerJob::versionString(info), QStringLiteral("16.0.2"));
        QVERIFY(CheckServerJob::installed(info));
        // A number is not converted to "16": only a JSON string counts as a version.
        QCOMPARE(CheckServerJob::version({ { "version", 16 } }), QString());
        // An absent key reads as not installed.
        QVERIFY(!CheckServerJob::installed({}));
    }

    void testHttpsKeepsTheSessionOnTheAccount()
    {
        // HTTPS is an option given at construction, so the shared server cannot be used.
        DevServer::Options options;
        options.https = true;
        DevServer https(options);
        QVERIFY2(https.isRunning(), qPrintable(https.errorString()));
        AccountPtr account = serverAccount(https);
        // Empty beforehand, so the chain found afterwards was put there by the probe.
        QVERIFY(account->_peerCertificateChain.isEmpty());
        MessageCapture capture;
        const Probe probe = runProbe(account);
        QCOMPARE(probe.outcome, QStringLiteral("found"));
        QCOMPARE(probe.url, https.url());
        // The server's own certificate comes first in the chain. value(0) yields a null
        // certificate for an empty chain, so the comparison fails instead of reading out of range.
        QCOMPARE(account->_peerCertificateChain.value(0), serverCertificate(https));
        QVERIFY(!account->_sessionCipher.isNull());
    }
};

// Networking needs an event loop but no GUI, so a QCoreApplication will do.
QTEST_GUILESS_MAIN(TestCheckServerJob)
#include "testcheckserverjob.moc"
