/*
 * Drives ConnectionValidator against a local DevServer and checks the status and errors it
 * reports, the requests the server logged and what changed on the account. Tests plant canned
 * answers ("faults") or status values on the server, build an account for it and pass that to
 * runCheck(), which spins the event loop until the validator is gone. The request log then shows
 * how far the chain got: status.php, PROPFIND, capabilities, user, avatar, with the configuration
 * request beside it. One server is shared by the tests, so init() has to clear faults, log and
 * overrides before each run.
 */
#include "clientproxy.h"
#include "configfile.h"
#include "connectionvalidator.h"
#include "devserver.h"
#include "messagecapture.h"
#include "ocsnavigationappsjob.h"
#include "wiretest.h"

#include <QNetworkAccessManager>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

// What one check reported. The status is kept as an int so that it compares directly with the int
// columns of the data tables.
struct Outcome
{
    // Stays -1 if connectionResult never arrives, a value the tests never expect, so a silent
    // validator fails the status comparison.
    int status = -1;
    QStringList errors;
};

// Declared ahead because runCheck() reads the log before the definition further down.
QStringList requestLines(DevServer &server);

// Runs one check to its end (the validator deletes itself after reporting), including the configuration
// request, which may outlive the check: nothing of it reaches the next test's request log.
Outcome runCheck(const AccountPtr &account, bool full = true, DevServer *server = nullptr)
{
    Outcome outcome;
    auto validator = new ConnectionValidator(account);
    // The validator is also the context object, so the connection ends with it. The lambda writes
    // to a local by reference, which works because runCheck() does not return before the wait
    // below is over.
    QObject::connect(validator, &ConnectionValidator::connectionResult, validator,
        [&](ConnectionValidator::Status status, const QStringList &errors) {
            outcome.status = status;
            outcome.errors = errors;
        });
    // Both the spy and the connection above are set up before the check starts; a result or a
    // deletion that came early would otherwise be missed.
    QSignalSpy destroyed(validator, &QObject::destroyed);
    if (full)
        validator->checkServerAndAuth();
    else
        validator->checkAuthentication();
    // The return value is not used: if 30 seconds pass without any result, the outcome still holds
    // -1 and the caller's comparison fails.
    destroyed.wait(30000);
    // The configuration request is awaited only when the log has a capabilities request. A chain
    // that stopped earlier, for instance in maintenance mode, returns at once instead of waiting
    // 30 seconds. If the request fails to come, the text added to the errors trips the tests that
    // compare them. Callers that pass no server skip this step.
    if (server && requestLines(*server).contains(QStringLiteral("GET /ocs/v1.php/cloud/capabilities"))
        && !QTest::qWaitFor([&] { return requestLines(*server).contains(QStringLiteral("GET /ocs/v1.php/config")); }, 30000))
        outcome.errors << QStringLiteral("the configuration request never came");
    return outcome;
}

// Turns the log into "METHOD /path" lines in logged order. Everything from the first "?" on is
// cut, so "/ocs/v1.php/cloud/user?format=json" would become "GET /ocs/v1.php/cloud/user" and tests
// need not know the query.
QStringList requestLines(DevServer &server)
{
    QStringList lines;
    for (const QJsonValue &entry : server.requestLog())
        lines << loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry).section(QLatin1Char('?'), 0, 0);
    return lines;
}

// A healthy status.php body with single members replaced: insert() overwrites an existing key, so
// passing { "maintenance", "true" } turns the boolean into a string and leaves the other four
// members alone.
QJsonObject statusBody(const QJsonObject &extra)
{
    QJsonObject status{ { "installed", true }, { "maintenance", false }, { "version", "10.0.3" },
        { "versionstring", "10.0.3" }, { "productname", "Corbelle" } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        status.insert(it.key(), it.value());
    return status;
}

// A rule that answers the path with status 200 and the given JSON, for tests that need control
// over the exact body and its value types.
QJsonObject jsonFault(const QString &path, const QJsonObject &body)
{
    return faultRule(path, 200, { { "Content-Type", "application/json" } },
        QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

} // namespace

// The fixture owns the servers and the temporary configuration directory for the whole run. Only
// _server is reset between tests; a test that uses one of the further servers has to clear it
// itself.
class TestConnectionValidator : public QObject
{
    Q_OBJECT

private:
    // Declared before the servers, so it is destroyed after them.
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    // Further servers, started when a test first asks: [https][n]
    std::unique_ptr<DevServer> _more[2][2];

    // Starts the server on first use and returns the same one afterwards, so data rows share it
    // along with its faults and log. The bool serves as index 0 or 1, and n must be 0 or 1 as
    // well. Whether the server came up is left for the caller to check.
    DevServer &secondServer(bool https, int n)
    {
        std::unique_ptr<DevServer> &server = _more[https][n];
        if (!server) {
            DevServer::Options options;
            options.https = https;
            server = std::make_unique<DevServer>(options);
        }
        return *server;
    }

private slots:
    // The configuration directory is redirected first, so that the ConfigFile checked next, and
    // whatever a test writes later, is looked for in the temporary directory.
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        // No settings file: the application proxy stays as it is and no system lookup runs.
        QVERIFY(!ConfigFile().exists());
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    // Qt Test calls this before every test function and again for every data row, so rows cannot
    // see each other's faults or requests.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        // Drops what an earlier row merged into the capabilities, such as the version set in
        // testServerVersions(); the status values are put back below for the same reason.
        QVERIFY(_server->control("DELETE", QStringLiteral("capabilities")).isObject());
        QVERIFY(_server->setStatus({ { "version", "10.0.3" }, { "maintenance", false } }));
    }

    // A null account has no server to contact, so none is handed to runCheck() and there is no log
    // to wait on.
    void testNoAccount()
    {
        const Outcome outcome = runCheck(AccountPtr());
        QCOMPARE(outcome.status, int(ConnectionValidator::NotConfigured));
        QCOMPARE(outcome.errors, QStringList{ "No Kestrum account configured" });
    }

    void testFullChain()
    {
        AccountPtr account = serverAccount(*_server);
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, int(ConnectionValidator::Connected));
        QVERIFY(outcome.errors.isEmpty());

        const QStringList lines = requestLines(*_server);
        // value() yields an empty string when the list is too short, so a missing request shows up
        // as a failed comparison instead of an out-of-range access.
        QCOMPARE(lines.value(0), QStringLiteral("GET /status.php"));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("PROPFIND /remote.php/")));
        QVERIFY(lines.contains(QStringLiteral("GET /ocs/v1.php/cloud/capabilities")));
        QVERIFY(lines.contains(QStringLiteral("GET /ocs/v1.php/cloud/user")));
        // The configuration request runs beside the chain, so it may come in anywhere after the PROPFIND.
        QVERIFY(lines.contains(QStringLiteral("GET /ocs/v1.php/config")));
        // indexOf() gives -1 for a missing line. The user request is known to be there from the
        // check above, so a missing avatar request fails here too: 3 < -1 is false.
        QVERIFY(lines.indexOf(QStringLiteral("GET /ocs/v1.php/cloud/user")) < lines.indexOf(QStringLiteral("GET /remote.php/dav/avatars/alice/128.png")));
        // The PROPFIND asks for exactly one property.
        for (const QJsonValue &entry : _server->requestLog()) {
            // Depth 0 limits a PROPFIND to the addressed resource itself, without its children.
            if (loggedMethod(entry) == QLatin1String("PROPFIND"))
                QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")), QStringLiteral("0"));
        }
        // From here on the results stored on the account are checked: each step of the chain
        // leaves something behind, the version, the capabilities, the user's name for DAV paths
        // and the avatar picture.
        QCOMPARE(account->serverVersion(), QStringLiteral("10.0.3"));
        QVERIFY(account->capabilities().isValid());
        QCOMPARE(account->davUser(), _server->user());
        QVERIFY(!account->avatar().isNull());
        QVERIFY(!account->isHttp2Supported());
    }

    // checkAuthentication() enters the chain at the PROPFIND and ends there: no status.php before
    // it, and no capabilities, user or avatar after it. With no capabilities request in the log,
    // runCheck() does not wait for the configuration either.
    void testAuthenticationOnly()
    {
        AccountPtr account = serverAccount(*_server);
        const Outcome outcome = runCheck(account, false, _server.get());
        QCOMPARE(outcome.status, int(ConnectionValidator::Connected));
        const QStringList lines = requestLines(*_server);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith(QStringLiteral("PROPFIND ")));
        QVERIFY(account->avatar().isNull());
    }

    void testServerVersions_data()
    {
        QTest::addColumn<QString>("statusVersion");
        QTest::addColumn<QString>("capabilitiesVersion"); // null: as status.php
        QTest::addColumn<int>("expected");

        // The version may come from either of two places, so the rows put an old or a sufficient
        // one in each. 6.0.4 is refused from both, while 7.0.0 is still accepted.
        QTest::newRow("no version in status.php, 7.0.0 in the capabilities")
            << "" << "7.0.0" << int(ConnectionValidator::Connected);
        QTest::newRow("6.0.4 in status.php") << "6.0.4" << QString() << int(ConnectionValidator::ServerVersionMismatch);
        QTest::newRow("6.0.4 only in the capabilities")
            << "" << "6.0.4" << int(ConnectionValidator::ServerVersionMismatch);
        QTest::newRow("a version that does not parse passes") << "next" << QString() << int(ConnectionValidator::Connected);
        QTest::newRow("7.0.0 exactly") << "7.0.0" << QString() << int(ConnectionValidator::Connected);
    }

    void testServerVersions()
    {
        QFETCH(QString, statusVersion);
        QFETCH(QString, capabilitiesVersion);
        QFETCH(int, expected);

        QVERIFY(_server->setStatus({ { "version", statusVersion } }));
        // A null string, as from QString(), leaves the server's capabilities untouched; any other
        // value is merged in as core.status.version, where the check finds it after the PROPFIND.
        if (!capabilitiesVersion.isNull())
            QVERIFY(_server->mergeCapabilities({ { "core", QJsonObject{ { "status", QJsonObject{ { "version", capabilitiesVersion } } } } } }));

        const Outcome outcome = runCheck(serverAccount(*_server), true, _server.get());
        QCOMPARE(outcome.status, expected);
        if (expected == ConnectionValidator::ServerVersionMismatch) {
            // The extra parentheses are needed: QCOMPARE is a macro, and the comma inside the
            // braces would otherwise split the list into two arguments.
            QCOMPARE(outcome.errors, (QStringList{ "The configured server for this client is too old",
                                         "Please update to the latest server and restart the client." }));
        } else {
            QVERIFY(outcome.errors.isEmpty());
        }
    }

    // The column is a QJsonValue so that a row can choose the JSON type as well as the value: the
    // string "true" must count as maintenance just like the boolean.
    void testMaintenance_data()
    {
        QTest::addColumn<QJsonValue>("maintenance");
        QTest::addColumn<int>("expected");
        QTest::newRow("boolean true") << QJsonValue(true) << int(ConnectionValidator::MaintenanceMode);
        QTest::newRow("string \"true\"") << QJsonValue("true") << int(ConnectionValidator::MaintenanceMode);
        QTest::newRow("boolean false") << QJsonValue(false) << int(ConnectionValidator::Connected);
    }

    void testMaintenance()
    {
        QFETCH(QJsonValue, maintenance);
        QFETCH(int, expected);
        QVERIFY(_server->addFault(jsonFault(QStringLiteral("/status.php"), statusBody({ { "maintenance", maintenance } }))) > 0);
        const Outcome outcome = runCheck(serverAccount(*_server), true, _server.get());
        QCOMPARE(outcome.status, expected);
        // Maintenance ends the chain at the first answer, so the login is never tried.
        if (expected == ConnectionValidator::MaintenanceMode)
            QCOMPARE(requestLines(*_server), QStringList{ "GET /status.php" });
    }

    void testPropfindFailures_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("error"); // empty: no errors; else the first error starts with it

        QTest::newRow("401: wrong credentials") << 401 << int(ConnectionValidator::CredentialsWrong)
                                               << "The provided credentials are not correct";
        QTest::newRow("503: service unavailable without texts") << 503 << int(ConnectionValidator::ServiceUnavailable) << "";
        QTest::newRow("404: timeout with the job's error") << 404 << int(ConnectionValidator::Timeout) << "Server replied \"404";
    }

    void testPropfindFailures()
    {
        QFETCH(int, httpStatus);
        QFETCH(int, expected);
        QFETCH(QString, error);

        // The pattern leaves status.php alone, so the probe succeeds and the PROPFIND is the first
        // request to meet the fault.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/*"), httpStatus)) > 0);
        AccountPtr account = serverAccount(*_server);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, expected);
        // A row with a text expects exactly one error that begins with it; the rest of the message
        // is left open.
        if (error.isEmpty()) {
            QVERIFY(outcome.errors.isEmpty());
        } else {
            QCOMPARE(outcome.errors.size(), 1);
            QVERIFY2(outcome.errors.first().startsWith(error), qPrintable(outcome.errors.first()));
        }
        // A refused PROPFIND also runs the account's invalid-credentials handling.
        QCOMPARE(invalid.count(), httpStatus == 401 ? 1 : 0);
    }

    void testStatusProbeFailures_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("error");

        // The leading wildcard covers status.php under any directory, so a probe that looks in a
        // second place is refused there as well.
        QTest::newRow("not found anywhere") << faultRule(QStringLiteral("*status.php"), 404)
                                           << int(ConnectionValidator::StatusNotFound) << "Server replied \"404";
        QTest::newRow("refused login on the probe") << faultRule(QStringLiteral("*status.php"), 401)
                                                   << int(ConnectionValidator::StatusNotFound)
                                                   << "Authentication error: Either username or password are wrong.";
        // The body is well-formed JSON but lacks the members of a status answer, such as
        // "installed" and "version".
        QTest::newRow("no JSON") << jsonFault(QStringLiteral("/status.php"), QJsonObject{ { "hello", 1 } })
                                << int(ConnectionValidator::StatusNotFound) << "";
    }

    void testStatusProbeFailures()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, expected);
        QFETCH(QString, error);

        QVERIFY(_server->addFault(fault) > 0);
        AccountPtr account = serverAccount(*_server);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, expected);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY2(outcome.errors.first().startsWith(error), qPrintable(outcome.errors.first()));
        // The probe never touches the account's credentials.
        QCOMPARE(invalid.count(), 0);
        // The probe may ask more than once, so the count is left open; what matters is that no
        // other path is requested after it failed, and so no PROPFIND with the login.
        for (const QString &line : requestLines(*_server))
            QVERIFY2(line.endsWith(QLatin1String("status.php")), qPrintable(line));
    }

    void testUntrustedCertificate()
    {
        DevServer::Options options;
        options.https = true;
        DevServer https(options);
        QVERIFY2(https.isRunning(), qPrintable(https.errorString()));
        AccountPtr account = serverAccount(https);
        // With the approved list emptied, nothing vouches for the test server's certificate and
        // the TLS handshake has to fail.
        account->setApprovedCerts({});
        const Outcome outcome = runCheck(account, true, &https);
        QCOMPARE(outcome.status, int(ConnectionValidator::SslError));
        QVERIFY(outcome.errors.isEmpty());

        // With the certificate approved for this account the chain goes through.
        account->setApprovedCerts({ serverCertificate(https) });
        // The same account is used again, but runCheck() creates a new validator, as the first one
        // has deleted itself.
        QCOMPARE(runCheck(account, true, &https).status, int(ConnectionValidator::Connected));
    }

    void testPermanentRedirectIsSavedBeforeThePropfind()
    {
        const QString moved = _server->url().toString() + QStringLiteral("moved/");
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/status.php"), 308, { { "Location", moved + QStringLiteral("status.php") } })) > 0);
        QVERIFY(_server->addFault(jsonFault(QStringLiteral("/moved/status.php"), statusBody({}))) > 0);
        AccountPtr account = serverAccount(*_server);
        QList<QUrl> savedUrls;
        // Remains -1 if the account never asks to be saved.
        int requestsWhenSaved = -1;
        // The log is counted inside the slot, at the moment of saving; counted after the check it
        // would include the later requests and say nothing about the order.
        connect(account.data(), &Account::wantsAccountSaved, this, [&](Account *a) {
            savedUrls << a->url();
            requestsWhenSaved = requestLines(*_server).size();
        });
        runCheck(account, true, _server.get());
        const QUrl expected(moved.chopped(1)); // the probe's server URL has no trailing slash
        QCOMPARE(account->url(), expected);
        QCOMPARE(savedUrls, QList<QUrl>{ expected });
        // Two requests precede the save: GET /status.php, answered with 308, and GET
        // /moved/status.php. The PROPFIND is therefore the third line, index 2, and already goes
        // to the new address.
        QCOMPARE(requestsWhenSaved, 2);
        const QStringList lines = requestLines(*_server);
        QVERIFY2(lines.value(2).startsWith(QStringLiteral("PROPFIND /moved/remote.php/")), qPrintable(lines.join(", ")));
    }

    // A permanent move of status.php to another server (another port, host name or scheme than the account's
    // own, bar the step up to https on the same host and port): the address stays, the account says why, and
    // the other server hears nothing, neither the probe nor the login.
    void testPermanentMoveElsewhereIsRefused_data()
    {
        QTest::addColumn<bool>("fromHttps");
        QTest::addColumn<QString>("to"); // "http" or "https": the other server; "name": this one under another name
        QTest::addColumn<int>("httpStatus");

        QTest::newRow("301 to another port") << false << "http" << 301;
        QTest::newRow("308 to another port") << false << "http" << 308;
        QTest::newRow("301 to another host name") << false << "name" << 301;
        QTest::newRow("301 up to https on another port") << false << "https" << 301;
        QTest::newRow("https: 301 to another port with an approved certificate") << true << "https" << 301;
        QTest::newRow("https: 308 to another host name with the approved certificate") << true << "name" << 308;
    }

    void testPermanentMoveElsewhereIsRefused()
    {
        QFETCH(bool, fromHttps);
        QFETCH(QString, to);
        QFETCH(int, httpStatus);

        DevServer &from = fromHttps ? secondServer(true, 0) : *_server;
        // The two servers must differ. From plain http, the origin is _server and the target is
        // _more[0][0] or _more[1][0]. From https, the origin is _more[1][0], so n = 1 picks
        // _more[1][1] as the target. A null pointer means the move only changes the host name.
        DevServer *other = to == QLatin1String("name") ? nullptr : &secondServer(to == QLatin1String("https"), fromHttps ? 1 : 0);
        QVERIFY2(from.isRunning(), qPrintable(from.errorString()));
        if (other)
            QVERIFY2(other->isRunning(), qPrintable(other->errorString()));
        // For "name", only the host changes; scheme and port stay those of the origin, so the row
        // tests the host name alone.
        QUrl moved = other ? other->url() : from.url();
        if (!other)
            moved.setHost(QStringLiteral("localhost"));
        // init() resets only _server, while the origin may be one of the further servers, still
        // holding the rule and log of an earlier row.
        QVERIFY(from.clearFaults() && from.clearRequestLog());
        QVERIFY(from.addFault(faultRule(QStringLiteral("/status.php"), httpStatus,
                    { { "Location", moved.toString() + QStringLiteral("status.php") } })) > 0);
        if (other)
            QVERIFY(other->clearRequestLog());

        AccountPtr account = serverAccount(from);
        // Approving the target's certificate rules out a TLS failure as the cause, so the refusal
        // must come from the move itself.
        if (other && other->url().scheme() == QLatin1String("https"))
            account->addApprovedCerts({ serverCertificate(*other) });
        const QUrl address = account->url();
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        const Outcome outcome = runCheck(account, true, &from);

        QCOMPARE(outcome.status, int(ConnectionValidator::StatusNotFound));
        // RemovePath reduces the target to scheme, host and port, the form in which the message
        // names the new server.
        QCOMPARE(outcome.errors, QStringList{ QStringLiteral("The server says it has moved to %1; check the address in the account settings")
                                                  .arg(moved.adjusted(QUrl::RemovePath).toString()) });
        QCOMPARE(account->url(), address);
        QCOMPARE(saved.count(), 0);
        // A single request on the origin shows that the chain stopped at the redirect; the empty
        // log of the other server below shows that it was not followed.
        QCOMPARE(requestLines(from), QStringList{ "GET /status.php" });
        if (other)
            QCOMPARE(requestLines(*other), QStringList());
    }

    void testFailedSideRequestsStillConnect_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        // Written out by hand because this rule has no HTTP status: the connection is closed
        // instead of answered.
        QTest::newRow("capabilities connection dropped") << QJsonObject{ { "path", "/ocs/v1.php/cloud/capabilities" }, { "close", true } };
        QTest::newRow("capabilities not JSON") << faultRule(QStringLiteral("/ocs/v1.php/cloud/capabilities"), 200, {}, "<html>");
        QTest::newRow("user fails") << faultRule(QStringLiteral("/ocs/v1.php/cloud/user"), 500);
        QTest::newRow("configuration fails") << faultRule(QStringLiteral("/ocs/v1.php/config"), 500);
        QTest::newRow("avatar fails") << faultRule(QStringLiteral("/remote.php/dav/avatars/*"), 404);
    }

    void testFailedSideRequestsStillConnect()
    {
        QFETCH(QJsonObject, fault);
        QVERIFY(_server->addFault(fault) > 0);
        const Outcome outcome = runCheck(serverAccount(*_server), true, _server.get());
        QCOMPARE(outcome.status, int(ConnectionValidator::Connected));
        QVERIFY(outcome.errors.isEmpty());
        // The user request comes after the capabilities, so finding it shows that a failed
        // capabilities answer did not cut the chain short.
        QVERIFY(requestLines(*_server).contains(QStringLiteral("GET /ocs/v1.php/cloud/user")));
    }

    void testLargeAnswersAboutTheServer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("member"); // the member of "data" that holds the bulk
        QTest::addColumn<int>("status");

        // Only the capabilities are indispensable here: refused for size they end the check with
        // Timeout, while the other two answers are simply done without.
        QTest::newRow("capabilities") << "/ocs/v1.php/cloud/capabilities" << "capabilities" << int(ConnectionValidator::Timeout);
        QTest::newRow("user") << "/ocs/v1.php/cloud/user" << "quota" << int(ConnectionValidator::Connected);
        QTest::newRow("configuration") << "/ocs/v1.php/config" << "extra" << int(ConnectionValidator::Connected);
    }

    // A valid answer of 16 MB about the server or the user, made of small values (every one costs far more as
    // a map than as text), is refused for its size, and the memory hardly moves: the account connects without
    // it, but not without the server's capabilities, where it says why.
    void testLargeAnswersAboutTheServer()
    {
        QFETCH(QString, path);
        QFETCH(QString, member);
        QFETCH(int, status);

        // The server repeats the text between the double braces, so the array becomes 0,0,…,0; the
        // single 0 after them closes it without a trailing comma and keeps the JSON valid. %1 is
        // the member that carries the bulk.
        QJsonObject fault = faultRule(path, 200, { { "Content-Type", "application/json" } },
            QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"%1\":{\"junk\":[{{0,}}0]}}}}").arg(member));
        // 8 << 20 is 8,388,608 repeats of the two bytes "0,", which makes 16 MiB.
        fault.insert(QStringLiteral("repeat"), 8 << 20);
        QVERIFY(_server->addFault(fault) > 0);
        AccountPtr account = serverAccount(*_server);
        MessageCapture capture;
        // Created before the check, so that growth() covers the whole exchange. The bound of 64 <<
        // 20 bytes is 64 MiB, four times the size of the text.
        const PeakMemory memory;
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, status);
        QVERIFY2(memory.growth() <= (64 << 20), qPrintable(QStringLiteral("%1 bytes more at the peak").arg(memory.growth())));
        if (member == QLatin1String("capabilities")) {
            QVERIFY(!account->capabilities().isValid());
            QCOMPARE(outcome.errors,
                QStringList { QStringLiteral("The server's capabilities could not be read: The server's reply is larger than 4.0 MB and was not read") });
        }
    }

    // A server with many apps answers with hundreds of kilobytes of capabilities: they are taken.
    void testCapabilitiesOfManyApps()
    {
        QJsonObject fault = faultRule(QStringLiteral("/ocs/v1.php/cloud/capabilities"), 200, { { "Content-Type", "application/json" } },
            QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"capabilities\":{\"dav\":{\"chunking\":\"1.0\"},"
                           "\"checksums\":{\"supportedTypes\":[\"SHA1\"]},\"manyapps\":{\"setting\":[{{0,}}0]}}}}}"));
        // 300,000 repeats of two bytes stay well below the 4.0 MB limit named in the refusal
        // message of the previous test.
        fault.insert(QStringLiteral("repeat"), 300 * 1000); // 600 KB
        QVERIFY(_server->addFault(fault) > 0);
        AccountPtr account = serverAccount(*_server);
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, int(ConnectionValidator::Connected));
        QVERIFY(outcome.errors.isEmpty());
        // These two values stand in the planted body itself, so they prove that this large answer
        // was parsed and stored.
        QVERIFY(account->capabilities().chunkingNg());
        QCOMPARE(account->capabilities().supportedChecksumTypes(), QList<QByteArray> { "SHA1" });
    }

    // The list of the server's web applications, a few kilobytes, is refused at 16 MB the same way.
    void testLargeListOfApps()
    {
        QJsonObject fault = faultRule(QStringLiteral("/ocs/v2.php/core/navigation/apps"), 200,
            { { "Content-Type", "application/json" } },
            QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":[{{{\"id\":0},}}{}]}}"));
        // 2 << 20 is 2,097,152 repeats of the nine bytes {"id":0}, with its comma; the empty
        // object after them ends the list.
        fault.insert(QStringLiteral("repeat"), 2 << 20);
        QVERIFY(_server->addFault(fault) > 0);
        const PeakMemory memory;
        auto job = new OcsNavigationAppsJob(serverAccount(*_server));
        QSignalSpy finished(job, &OcsNavigationAppsJob::appsJobFinished);
        QSignalSpy failed(job, &OcsJob::ocsError);
        job->getNavigationApps();
        // Waits for whichever signal comes first, success or failure; the check on failed below
        // then settles that it was the refusal.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000);
        QVERIFY2(memory.growth() <= (64 << 20), qPrintable(QStringLiteral("%1 bytes more at the peak").arg(memory.growth())));
        QCOMPARE(failed.count(), 1);
    }

    void testUserVisibleHostArrivesAfterTheCheck()
    {
        QJsonObject config{ { "ocs", QJsonObject{ { "meta", QJsonObject{ { "statuscode", 100 } } },
                                    { "data", QJsonObject{ { "host", "files.example" } } } } } };
        QJsonObject fault = jsonFault(QStringLiteral("/ocs/v1.php/config"), config);
        // The delay makes the answer arrive after the request has been logged. runCheck() waits
        // only for the request, so the host has to be polled for below.
        fault.insert(QStringLiteral("delay_ms"), 300);
        QVERIFY(_server->addFault(fault) > 0);
        AccountPtr account = serverAccount(*_server);
        QCOMPARE(runCheck(account, true, _server.get()).status, int(ConnectionValidator::Connected));
        QTRY_COMPARE_WITH_TIMEOUT(account->deprecatedPrivateLinkUrl("42").host(), QStringLiteral("files.example"), 10000);
        // The host from the configuration is used for private links only; the address the account
        // connects to must not change.
        QCOMPARE(account->url().host(), _server->url().host());
    }

    // Calls the handler directly with an "ocs" object that has no "data", so there is no host to
    // take. The capture has to exist before the call to record the warning.
    void testConfigWithoutHost()
    {
        MessageCapture capture;
        ConnectionValidator::ocsConfigReceived(QJsonDocument(QJsonObject{ { "ocs", QJsonObject() } }), serverAccount(*_server));
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.connectionvalidator")),
            QStringList{ "Could not extract 'host' from ocs config reply" });
    }

    void testSystemProxyLookupWithoutProxy()
    {
        // A settings file with the system proxy: the check looks it up first.
        ConfigFile().setProxyType(QNetworkProxy::DefaultProxy);
        // On Unix, Qt's system proxy lookup reads these variables, and a proxy set in the
        // developer's environment would change the result. They stay unset for the rest of the
        // process.
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        qunsetenv("all_proxy");
        QVERIFY(ClientProxy::isUsingSystemDefault());

        AccountPtr account = serverAccount(*_server);
        // A proxy is planted on the network manager so that the NoProxy found at the end can only
        // have been set by the check, not left over from the start.
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("stale.example"), 1));
        MessageCapture capture;
        const Outcome outcome = runCheck(account, true, _server.get());
        QCOMPARE(outcome.status, int(ConnectionValidator::Connected));
        QVERIFY(capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.connectionvalidator")).contains(QStringLiteral("No system proxy set by OS")));
        QCOMPARE(account->networkAccessManager()->proxy().type(), QNetworkProxy::NoProxy);
        // Takes away the settings file written above, restoring the state without one that
        // initTestCase() established.
        QFile::remove(ConfigFile().configFile());
    }
};

// Creates the application object with its event loop and runs the private slots. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConnectionValidator)
#include "testconnectionvalidator.moc"
