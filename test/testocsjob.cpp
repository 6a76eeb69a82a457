/*
 * Sends share API requests to a local development server and checks both ends: the signals a job
 * emits and the request as the server logged it. Most tests plant a fault rule that fixes the
 * reply, build a job on a fresh account, let `run` turn its signals into lines of text, and
 * compare those lines with the expected ones. The server is shared by the whole class, so its
 * rules and log are cleared before each row; without that, a test could match an older rule or
 * find more than its own request. Path building and status parsing are checked without sending
 * anything.
 */
#include "configfile.h"
#include "devserver.h"
#include "messagecapture.h"
#include "ocsjob.h"
#include "wiretest.h"

#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

using Params = QVector<QPair<QString, QString>>;

// One ordered list instead of a counter per signal: a single comparison covers the order, the
// number and the arguments, so a signal sent twice or in the wrong order fails it too.
struct Result
{
    QStringList signalsSeen; // "etag <value> <code>", "finished <null|json> <code>", "error <code> <message>"
};

// The lambdas hold a reference to the local result, so whatever counts has to arrive while
// runToEnd waits. The callers do not touch the job afterwards.
Result run(OcsJob *job)
{
    Result result;
    QObject::connect(job, &OcsJob::etagResponseHeaderReceived, job, [&](const QByteArray &value, int code) {
        result.signalsSeen << QStringLiteral("etag %1 %2").arg(QString::fromLatin1(value)).arg(code);
    });
    QObject::connect(job, &OcsJob::jobFinished, job, [&](const QJsonDocument &json, int code) {
        // Only whether the document is null is recorded, which tells a reply without usable JSON
        // from a parsed one.
        result.signalsSeen << QStringLiteral("finished %1 %2").arg(json.isNull() ? "null" : "json").arg(code);
    });
    QObject::connect(job, &OcsJob::ocsError, job, [&](int code, const QString &message) {
        // The message goes in last, so a marker such as %1 inside the server's text is not
        // substituted. An empty message leaves the trailing blank that rows such as "error 500 "
        // expect.
        result.signalsSeen << QStringLiteral("error %1 %2").arg(code).arg(message);
    });
    // Becomes an entry in the list because QVERIFY returns without a value and cannot be used in a
    // function that returns a Result.
    if (!runToEnd(job))
        result.signalsSeen << QStringLiteral("job did not end");
    return result;
}

// Takes the OCS code, which is independent of the HTTP status of the rule that carries it: a rule
// with status 200 can hold envelope(997, ...).
QString envelope(int statusCode, const QString &message)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{ { "ocs",
                                               QJsonObject{ { "meta", QJsonObject{ { "statuscode", statusCode }, { "message", message } } },
                                                   { "data", QJsonObject() } } } })
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test runs the private slots in order: initTestCase once, then each test once per row of its
// _data slot, with init before each row.
class TestOcsJob : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Set before the first account exists, so that configuration is looked up in the temporary
        // directory and not in the user's own.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // The body comparisons in testRequest and testPasswordsStayOutOfTheLog read the server's
        // log, so bodies have to be recorded from the start.
        QVERIFY(_server->setSettings({ { "log_bodies", true } }));
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testRequest_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");

        // Both halves need encoding: "a b" becomes a%20b and "x&y" becomes x%26y. A bare & would
        // split the value into two parameters.
        const Params special{ { "a b", "x&y" } };
        const Params two{ { "path", "/Docs/ä ö.txt" }, { "shareType", "3" } };
        QTest::newRow("GET: parameters in the query") << QByteArray("GET") << special << "a%20b=x%26y&format=json" << QByteArray();
        QTest::newRow("GET: order kept, UTF-8 encoded")
            << QByteArray("GET") << two << "path=%2FDocs%2F%C3%A4%20%C3%B6.txt&shareType=3&format=json" << QByteArray();
        QTest::newRow("POST: parameters in the body") << QByteArray("POST") << special << "format=json" << QByteArray("a%20b=x%26y");
        QTest::newRow("POST: two parameters") << QByteArray("POST") << two << "format=json"
                                              << QByteArray("path=%2FDocs%2F%C3%A4%20%C3%B6.txt&shareType=3");
        // format=json stays in the query whatever the verb; only the job's own parameters move to
        // the body.
        QTest::newRow("POST without parameters: empty body") << QByteArray("POST") << Params() << "format=json" << QByteArray();
        QTest::newRow("PUT: parameters in the body") << QByteArray("PUT") << special << "format=json" << QByteArray("a%20b=x%26y");
        QTest::newRow("DELETE: parameters are not sent") << QByteArray("DELETE") << special << "format=json" << QByteArray();
    }

    void testRequest()
    {
        QFETCH(QByteArray, verb);
        QFETCH(Params, params);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);

        // The rule names no verb, so the same reply serves each row. The envelope says 100 under
        // HTTP 200, which shows below that the reported code is the one in the envelope.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/ocs/*"), 200, {}, envelope(100, "OK"))) > 0);
        auto job = new OcsJob(serverAccount(*_server));
        job->setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares"));
        job->setVerb(verb);
        for (const auto &param : params)
            job->addParam(param.first, param.second);
        job->addRawHeader("If-None-Match", "\"abc\"");
        const Result result = run(job);
        QCOMPARE(result.signalsSeen, QStringList{ "finished json 100" });

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QString::fromLatin1(verb));
        QCOMPARE(loggedPath(entry), QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares?") + query);
        QCOMPARE(loggedBody(entry), body);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Ocs-APIREQUEST")), QStringLiteral("true"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Content-Type")), QStringLiteral("application/x-www-form-urlencoded"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("If-None-Match")), QStringLiteral("\"abc\""));
    }

    void testReply_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("extraPassCode");
        QTest::addColumn<QStringList>("expected");

        const QJsonObject etag{ { "ETag", "\"e1\"" } };
        QTest::newRow("v1 success") << faultRule("/ocs/*", 200, {}, envelope(100, "OK")) << 0 << QStringList{ "finished json 100" };
        QTest::newRow("v2 success with ETag first")
            << faultRule("/ocs/*", 200, etag, envelope(200, "OK")) << 0 << QStringList{ "etag \"e1\" 200", "finished json 200" };
        QTest::newRow("304 with an empty body")
            << faultRule("/ocs/*", 304, etag) << 0 << QStringList{ "etag \"e1\" 304", "finished null 304" };
        QTest::newRow("ETag header in lower case")
            << faultRule("/ocs/*", 200, { { "etag", "\"low\"" } }, envelope(100, "OK")) << 0
            << QStringList{ "etag \"low\" 100", "finished json 100" };
        // The ETag is sent here as well but not expected: it is reported only for a reply the job
        // accepts.
        QTest::newRow("HTTP 200 but OCS 997") << faultRule("/ocs/*", 200, etag, envelope(997, "Unauthorised")) << 0
                                             << QStringList{ "error 997 Unauthorised" };
        QTest::newRow("OCS 404 accepted by the job")
            << faultRule("/ocs/*", 200, {}, envelope(404, "Wrong share ID")) << 404 << QStringList{ "finished json 404" };
        QTest::newRow("OCS 404 not accepted") << faultRule("/ocs/*", 404, {}, envelope(404, "Wrong share ID")) << 0
                                             << QStringList{ "error 404 Wrong share ID" };
        // A body that is no JSON falls back to the HTTP status, here 200, which passes. JSON
        // without an envelope, further down, yields 0 instead and is an error.
        QTest::newRow("HTML page with 200 counts as success")
            << faultRule("/ocs/*", 200, {}, "<html>hi</html>") << 0 << QStringList{ "finished null 200" };
        QTest::newRow("HTML error page: the HTTP status") << faultRule("/ocs/*", 500, {}, "<html>oops</html>") << 0
                                                         << QStringList{ "error 500 " };
        QTest::newRow("JSON without envelope") << faultRule("/ocs/*", 200, {}, "{\"x\":1}") << 0 << QStringList{ "error 0 " };
        QTest::newRow("connection dropped") << QJsonObject{ { "path", "/ocs/*" }, { "close", true } } << 0
                                           << QStringList{ "error 0 " };
        // 80 << 20 is 83,886,080 bytes, above the limit of 64 MB named in the text. The job
        // reports code 0 although the HTTP status was fine.
        QTest::newRow("a reply of 80 MB without length")
            << QJsonObject{ { "path", "/ocs/*" }, { "extra_body_bytes", 80 << 20 } } << 0
            << QStringList{ "error 0 The server's reply is larger than 64 MB and was not read" };
    }

    void testReply()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, extraPassCode);
        QFETCH(QStringList, expected);

        QVERIFY(_server->addFault(fault) > 0);
        auto job = new OcsJob(serverAccount(*_server));
        job->setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
        job->setVerb("GET");
        // 0 means that the row has no extra code. It is also what unusable replies report, so it
        // must not be registered as accepted.
        if (extraPassCode)
            job->addPassStatusCode(extraPassCode);
        QCOMPARE(run(job).signalsSeen, expected);
    }

    // HTTP 401 together with OCS 997 stays an ordinary error of this one job: the account neither
    // signals invalid credentials nor loses the ones it has.
    void testRefusedLoginLeavesCredentials()
    {
        QVERIFY(_server->addFault(faultRule("/ocs/*", 401, {}, envelope(997, "Current user is not logged in"))) > 0);
        AccountPtr account = serverAccount(*_server);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        auto job = new OcsJob(account);
        job->setPath(QStringLiteral("ocs/v1.php/cloud/user"));
        job->setVerb("GET");
        QCOMPARE(run(job).signalsSeen, QStringList{ "error 997 Current user is not logged in" });
        QCOMPARE(invalid.count(), 0);
        QVERIFY(account->credentials()->ready());
    }

    void testPasswordsStayOutOfTheLog()
    {
        // OCS 400 inside HTTP 200 is a failure to the job, which makes it log the warning examined
        // below.
        QVERIFY(_server->addFault(faultRule("/ocs/*", 200, {}, envelope(400, "Bad password"))) > 0);
        auto job = new OcsJob(serverAccount(*_server));
        job->setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares"));
        job->setVerb("POST");
        job->addParam(QStringLiteral("path"), QStringLiteral("/Docs"));
        job->addParam(QStringLiteral("password"), QStringLiteral("hunter2-share"));
        MessageCapture capture;
        QCOMPARE(run(job).signalsSeen, QStringList{ "error 400 Bad password" });
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.gui.sharing.ocs"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().startsWith(QStringLiteral("Reply to")));
        // The log shows the parameter unencoded, while the body on the wire has path=%2FDocs.
        // Finding it proves that the parameters are logged at all, so the missing password means
        // something.
        QVERIFY(warnings.first().contains(QStringLiteral("path=/Docs")));
        QVERIFY(!warnings.first().contains(QStringLiteral("hunter2")));
        // The server got it (its own log redacts it too).
        QCOMPARE(loggedBody(onlyRequest(*_server)), QByteArray("path=%2FDocs&password=<redacted>"));
    }

    void testAppendPath_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("segments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << "p" << QStringList{ "42" } << "p/42";
        QTest::newRow("two") << "p" << QStringList{ "a", "b" } << "p/a/b";
    }

    void testAppendPath()
    {
        QFETCH(QString, start);
        QFETCH(QStringList, segments);
        QFETCH(QString, expected);
        // Lives on the stack because it is not started; only its path is read.
        OcsJob job(serverAccount(*_server));
        job.setPath(start);
        for (const QString &segment : segments)
            job.appendPath(segment);
        QCOMPARE(job.path(), expected);
    }

    void testGetJsonReturnCode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("complete") << QByteArray(R"({"ocs":{"meta":{"statuscode":100,"message":"OK"}}})") << 100 << "OK";
        QTest::newRow("no ocs") << QByteArray(R"({"meta":{"statuscode":100}})") << 0 << "";
        QTest::newRow("no meta") << QByteArray(R"({"ocs":{"data":{}}})") << 0 << "";
        // The two fields are read independently: a code that is text and no number gives 0, yet
        // the message still comes through.
        QTest::newRow("code as text") << QByteArray(R"({"ocs":{"meta":{"statuscode":"100","message":"m"}}})") << 0 << "m";
        QTest::newRow("array") << QByteArray("[1,2]") << 0 << "";
    }

    void testGetJsonReturnCode()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, code);
        QFETCH(QString, message);
        // A value no row expects, so the comparison also proves that the message is overwritten,
        // with an empty string when the reply has none.
        QString got = QStringLiteral("unchanged");
        QCOMPARE(OcsJob::getJsonReturnCode(QJsonDocument::fromJson(json), got), code);
        QCOMPARE(got, message);
    }
};

QTEST_MAIN(TestOcsJob)
#include "testocsjob.moc"
