/*
 * Runs network jobs of several kinds against one development server and checks what they report,
 * what they send and what they cost. The broad tests share one shape: a row names a kind of job
 * and a fault rule, `newJob` builds the job unstarted, the test connects to its signals, and
 * `runToEnd` starts it and waits. Error texts, buffer sizes and bytes held are copied inside
 * signal handlers, while job and reply still exist. Rules and log are cleared before each row, so
 * the log holds only that row's requests. Status code parsing and the round avatar are tested
 * directly, without a request.
 */
#include "avatarjob.h"
#include "checkserverjob.h"
#include "jsonapijob.h"
#include "messagecapture.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "wiretest.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The OCS JSON and delete jobs and the avatar job against the development server, the OCS status code
// over the reply layouts servers send, and the size limit of every job that keeps a whole reply.
namespace {

// A small image in a text format, so that a fault rule can serve it.
const char xpmImage[] = "/* XPM */\nstatic char *x[] = {\n\"2 2 1 1\",\n\"a c #ff0000\",\n\"aa\",\n\"aa\"};\n";

} // namespace

// Adding a kind of job takes a branch in newJob and rows in the tests that suit it. Rows pick the
// job by its short name, and the tests for limits, encodings, stalls and logging need no code of
// their own for it, unless it reports errors by another signal.
class TestOcsJobs : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;

    // A job of the kind @p kind (status, ocs, delete, avatar, put, mkcol, poll, get, listing), not started yet: a
    // download of the file "six.bin" into @p file (opened for writing unless open), an upload of "up.txt", a poll
    // for "up.txt" kept in @p journal for @p localPath, a listing of the root.
    AbstractNetworkJob *newJob(const QString &kind, const AccountPtr &account, SyncJournalDb *journal = nullptr,
        const QString &localPath = QString(), QBuffer *file = nullptr)
    {
        if (kind == QLatin1String("status"))
            return new CheckServerJob(account);
        if (kind == QLatin1String("ocs"))
            return new JsonApiJob(account, QStringLiteral("ocs/v2.php/cloud/capabilities"));
        if (kind == QLatin1String("delete"))
            return new DeleteApiJob(account, QStringLiteral("ocs/v2.php/apps/test/item"));
        if (kind == QLatin1String("avatar"))
            return new AvatarJob(account, _server->user(), 128);
        if (kind == QLatin1String("put")) {
            // The data is set before the buffer is opened, since QBuffer ignores setData while
            // open. The job takes ownership of the buffer, so it outlives this function.
            auto body = std::make_unique<QBuffer>();
            body->setData("content");
            body->open(QIODevice::ReadOnly);
            return new PUTFileJob(account, QStringLiteral("up.txt"), std::move(body), {}, 0);
        }
        if (kind == QLatin1String("mkcol"))
            return new MkColJob(account, QStringLiteral("newfolder"));
        if (kind == QLatin1String("poll")) {
            auto item = SyncFileItemPtr::create();
            item->file = QStringLiteral("up.txt");
            // The journal and the path are handed through as they come, null and empty by default.
            // A test with poll rows therefore has to pass both, as the ones for limits, encodings,
            // logging and read buffers do.
            return new PollJob(account, QStringLiteral("remote.php/poll/1"), item, journal, localPath);
        }
        if (kind == QLatin1String("get")) {
            // This kind needs the caller's buffer, as the pointer is used unchecked. A buffer that
            // is already open is left alone, which lets two downloads in a row share one.
            if (!file->isOpen())
                file->open(QIODevice::WriteOnly);
            return new GETFileJob(account, QStringLiteral("six.bin"), file, {}, QByteArray(), 0);
        }
        // Reached for each name not matched above, so a misspelt kind in a row silently tests a
        // listing. One property keeps the request small.
        auto listing = new LsColJob(account, QString());
        listing->setProperties({ "resourcetype" });
        return listing;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    // Code 0 stands for "no code found", whatever the reason: no meta, the wrong type, an
    // overflow, or a body that is neither OCS JSON nor OCS XML.
    void testOcsStatusCode_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");

        QTest::newRow("compact JSON") << QByteArray(R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":"OK"},"data":[]}})") << 100;
        QTest::newRow("pretty-printed JSON") << QByteArray("{\n  \"ocs\" : {\n    \"meta\" : {\n      \"statuscode\" : 200 ,\n      \"status\" : \"ok\"\n    }\n  }\n}\n") << 200;
        QTest::newRow("statuscode as the last member") << QByteArray(R"({"ocs":{"data":{},"meta":{"status":"failure","statuscode":997}}})") << 997;
        // The decoy comes first in the text: a search for the first "statuscode" would find 5 in
        // the data, while the right answer is the 100 under meta.
        QTest::newRow("a statuscode in the data does not count")
            << QByteArray(R"({"ocs":{"data":{"statuscode":5,"x":1},"meta":{"statuscode":100,"s":1}}})") << 100;
        QTest::newRow("no meta") << QByteArray(R"({"ocs":{"data":{"statuscode":5,"x":1}}})") << 0;
        QTest::newRow("statuscode as text") << QByteArray(R"({"ocs":{"meta":{"statuscode":"100"}}})") << 0;
        QTest::newRow("XML error document") << QByteArray("<?xml version=\"1.0\"?>\n<ocs><meta><status>failure</status><statuscode>998</statuscode></meta><data/></ocs>\n") << 998;
        QTest::newRow("XML with an encoding declaration") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ocs><meta><statuscode>404</statuscode></meta></ocs>") << 404;
        QTest::newRow("XML without statuscode") << QByteArray("<?xml version=\"1.0\"?><ocs/>") << 0;
        // 99999999999 is above 2147483647, the largest int. The result has to be 0 and not the
        // remainder of a cut-off conversion.
        QTest::newRow("XML code beyond int") << QByteArray("<ocs><meta><statuscode>99999999999</statuscode></meta></ocs>") << 0;
        // The bare word in a page must not be taken for the element.
        QTest::newRow("HTML page") << QByteArray("<!DOCTYPE html><html>statuscode</html>") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
    }

    void testOcsStatusCode()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        // The raw body is passed next to the parsed document because an XML body parses to a null
        // document; its code can come only from the bytes.
        QCOMPARE(ocsStatusCode(body, QJsonDocument::fromJson(body)), code);
    }

    // An empty fault leaves the reply to the server itself. The warning column holds the beginning
    // of the single warning expected, or nothing when the job must stay quiet.
    void testJsonApi_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("nullDocument");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QString>("warning");

        const QString caps = QStringLiteral("ocs/v2.php/cloud/capabilities");
        const QString capsFault = QStringLiteral("/ocs/v2.php/cloud/capabilities");
        QTest::newRow("capabilities: OCS v2 code 200") << caps << QJsonObject() << 200 << false << QByteArray() << QString();
        QTest::newRow("user: OCS v1 code 100") << "ocs/v1.php/cloud/user" << QJsonObject() << 100 << false << QByteArray() << QString();
        QTest::newRow("ETag of a 200 reply comes first, with the code")
            << caps << QJsonObject{ { "path", capsFault }, { "headers", QJsonObject{ { "ETag", "\"n1\"" } } } } << 200 << false
            << QByteArray("\"n1\"") << QString();
        // HTTP header names do not depend on case, and the job must find this one however the
        // server spells it.
        QTest::newRow("ETag header sent in lower case")
            << caps << QJsonObject{ { "path", capsFault }, { "headers", QJsonObject{ { "etag", "\"n2\"" } } } } << 200 << false
            << QByteArray("\"n2\"") << QString();
        QTest::newRow("pretty-printed reply")
            << caps << QJsonObject{ { "path", capsFault }, { "replace_body", "{\n  \"ocs\": {\n    \"data\": {},\n    \"meta\": {\n      \"statuscode\": 200\n    }\n  }\n}\n" } }
            << 200 << false << QByteArray() << QString();
        // Code and document are independent: the XML yields 997 although no JSON could be parsed,
        // so the receiver gets a null document with a meaningful code.
        QTest::newRow("XML error reply")
            << caps << QJsonObject{ { "path", capsFault }, { "replace_body", "<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>997</statuscode></meta></ocs>\n" } }
            << 997 << true << QByteArray() << "invalid JSON!";
        // Not an error: the code is 304 and the ETag is still reported, but there is no document,
        // so a receiver has to check for null before it uses the data.
        QTest::newRow("304 with an empty body and an ETag")
            << caps << faultRule(capsFault, 304, { { "ETag", "\"same\"" } }) << 304 << true << QByteArray("\"same\"")
            << "Nothing changed so nothing to retrieve - status code:  304";
        // The JSON signal comes even after a network error, with the HTTP status and a null
        // document, so a caller that waits for it is not left hanging. The ETag is held back.
        QTest::newRow("404 is a network error: no ETag even when sent")
            << caps << faultRule(capsFault, 404, { { "ETag", "\"x\"" } }, QStringLiteral("gone")) << 404 << true << QByteArray()
            << "Network error: ";
        QTest::newRow("cut-off JSON")
            << caps << QJsonObject{ { "path", capsFault }, { "malformed_body", true } } << 0 << true << QByteArray() << "invalid JSON!";
    }

    void testJsonApi()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(bool, nullDocument);
        QFETCH(QByteArray, etag);
        QFETCH(QString, warning);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto job = new JsonApiJob(serverAccount(*_server), path);
        QStringList order;
        QByteArray seenEtag;
        // Both codes start at -1 because 0 is a valid expectation, as in the cut-off row; a signal
        // that did not come cannot pass for one that did.
        int etagCode = -1;
        int seenCode = -1;
        QJsonDocument seenDocument;
        connect(job, &JsonApiJob::etagResponseHeaderReceived, this, [&](const QByteArray &value, int statusCode) {
            order << QStringLiteral("etag");
            seenEtag = value;
            etagCode = statusCode;
        });
        connect(job, &JsonApiJob::jsonReceived, this, [&](const QJsonDocument &json, int statusCode) {
            order << QStringLiteral("json");
            seenDocument = json;
            seenCode = statusCode;
        });
        MessageCapture capture;
        QVERIFY(runToEnd(job));

        // Checks order and number together: the ETag comes before the document, each exactly once,
        // and without an expected ETag its signal must be absent.
        QCOMPARE(order, etag.isEmpty() ? QStringList({ "json" }) : QStringList({ "etag", "json" }));
        QCOMPARE(seenCode, code);
        QCOMPARE(seenDocument.isNull(), nullDocument);
        QCOMPARE(seenEtag, etag);
        if (!etag.isEmpty())
            QCOMPARE(etagCode, code);
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.jsonapi"));
        // A warning too many fails as well as a missing one, and the failure message lists what
        // was logged.
        if (warning.isEmpty())
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        else
            QVERIFY2(warnings.size() == 1 && warnings.first().startsWith(warning), qPrintable(warnings.join(QLatin1Char('\n'))));

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("GET"));
        QCOMPARE(loggedPath(entry), QLatin1Char('/') + path + QLatin1String("?format=json"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("OCS-APIREQUEST")), QStringLiteral("true"));
    }

    void testJsonApiQueryItemsAndHeaders()
    {
        // The path starts with a slash here and without one in testJsonApi; the logged path
        // further down has exactly one in both cases.
        auto job = new JsonApiJob(serverAccount(*_server), QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        job->addQueryParams(QUrlQuery(QStringLiteral("since=1&limit=2")));
        job->addQueryParams(QUrlQuery(QStringLiteral("start=5&count=10"))); // replaces the first
        job->addRawHeader("If-None-Match", "\"old\"");
        job->addRawHeader("OCS-APIREQUEST", "false"); // start() insists
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        QVERIFY(runToEnd(job));
        QCOMPARE(json.count(), 1);
        QCOMPARE(json.first().at(1).toInt(), 200);
        // Digs a known value out of the document, so the test covers the content passed with the
        // signal and not only its arrival.
        QCOMPARE(json.first().first().value<QJsonDocument>().object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"))
                     .toObject().value(QStringLiteral("capabilities")).toObject().value(QStringLiteral("dav")).toObject()
                     .value(QStringLiteral("chunking")).toString(),
            QStringLiteral("1.0"));

        const QJsonValue entry = onlyRequest(*_server);
        // Nothing of since=1&limit=2 is left, and the job puts its own format=json behind the
        // caller's items.
        QCOMPARE(loggedPath(entry), QStringLiteral("/ocs/v2.php/cloud/capabilities?start=5&count=10&format=json"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("OCS-APIREQUEST")), QStringLiteral("true"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("If-None-Match")), QStringLiteral("\"old\""));
    }

    void testDeleteApi_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("status");

        // No rule here: the 404 is the server's own answer to an id it does not know.
        QTest::newRow("no folder with that id") << QJsonObject() << 404;
        QTest::newRow("server refuses the method")
            << faultRule(QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/42"), 405) << 405;
        // Unlike JsonApiJob, this job passes on the HTTP status. The 404 inside the envelope goes
        // unreported, so a caller cannot learn of an OCS failure from the result.
        QTest::newRow("OCS failure inside a 200 still reports 200")
            << faultRule(QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/42"), 200, {},
                   QStringLiteral("{\"ocs\":{\"meta\":{\"statuscode\":404}}}"))
            << 200;
    }

    void testDeleteApi()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, status);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto job = new DeleteApiJob(serverAccount(*_server), QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/42"));
        QSignalSpy result(job, &DeleteApiJob::result);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(result.count(), 1);
        QCOMPARE(result.first().first().toInt(), status);

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("DELETE"));
        // The path is logged without a query: this job does not add format=json.
        QCOMPARE(loggedPath(entry), QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/42"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("OCS-APIREQUEST")), QStringLiteral("true"));
    }

    void testAvatar_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QSize>("size");

        // The account's server version picks the address: 9.1.5 gets the index.php form, 10.0.0
        // the DAV form with a .png suffix.
        QTest::newRow("9.1.5: index.php/avatar") << "9.1.5" << "alice" << "/index.php/avatar/alice/128" << QJsonObject() << QSize(128, 128);
        QTest::newRow("10.0.0: remote.php/dav/avatars") << "10.0.0" << "alice" << "/remote.php/dav/avatars/alice/128.png"
                                                        << QJsonObject() << QSize(128, 128);
        // Slash, question mark and hash have to be encoded. Left bare, "/../" would lead to
        // another path, and "?" or "#" would cut the path short. The expected size is empty
        // because no image comes back for this id.
        QTest::newRow("user id is one encoded segment")
            << "10.0.0" << "a b/../c?d#e" << "/remote.php/dav/avatars/a%20b%2F..%2Fc%3Fd%23e/128.png" << QJsonObject() << QSize(0, 0);
        // The body is an image that could be decoded, which proves that it is dropped because of
        // the status and not because decoding failed.
        QTest::newRow("404 with an image body: no image")
            << "10.0.0" << "alice" << "/remote.php/dav/avatars/alice/128.png"
            << faultRule(QStringLiteral("/remote.php/dav/avatars/alice/128.png"), 404, { { "Content-Type", "image/x-xpixmap" } }, QString::fromLatin1(xpmImage))
            << QSize(0, 0);
        QTest::newRow("200 with data that is no image")
            << "10.0.0" << "alice" << "/remote.php/dav/avatars/alice/128.png"
            << faultRule(QStringLiteral("/remote.php/dav/avatars/alice/128.png"), 200, {}, QStringLiteral("not an image")) << QSize(0, 0);
        // The format is recognised from the data, not from the .png in the address. The 2 by 2
        // image also shows that the requested 128 is not enforced by scaling.
        QTest::newRow("200 with an image in another format")
            << "10.0.0" << "alice" << "/remote.php/dav/avatars/alice/128.png"
            << faultRule(QStringLiteral("/remote.php/dav/avatars/alice/128.png"), 200, {}, QString::fromLatin1(xpmImage)) << QSize(2, 2);
    }

    void testAvatar()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QString, userId);
        QFETCH(QString, path);
        QFETCH(QJsonObject, fault);
        QFETCH(QSize, size);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto job = new AvatarJob(serverAccount(*_server, serverVersion), userId, 128);
        QSignalSpy avatar(job, &AvatarJob::avatarPixmap);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        // The signal comes exactly once, on failure too, and then carries a null image, whose size
        // is 0 by 0.
        QCOMPARE(avatar.count(), 1);
        const QImage image = avatar.first().first().value<QImage>();
        QCOMPARE(image.size(), size);
        QCOMPARE(image.isNull(), size.isEmpty());
        QCOMPARE(loggedPath(onlyRequest(*_server)), path);
    }

    void testRepliesOverTheirLimit_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("refusal"); // the text, when it is not that the reply is too large

        const qint64 fewMegabytes = AbstractNetworkJob::defaultMaxReplySize;
        // Adds 64 << 20, or 67,108,864, bytes to the answer without announcing a length, so the
        // job can notice the excess only by counting what arrives.
        const auto endless = [](const QString &method, const QString &path, int status) {
            return QJsonObject{ { "method", method }, { "path", path }, { "status", status }, { "extra_body_bytes", 64 << 20 } };
        };
        // The smallest case: 2 << 20 is 2,097,152 bytes against a limit of 1,048,576, so the reply
        // is cut off about halfway.
        QTest::newRow("status.php of 2 MB without length")
            << "status" << QJsonObject{ { "path", "/status.php" }, { "extra_body_bytes", 2 << 20 } } << (qint64(1) << 20) << QString();
        QTest::newRow("OCS JSON of 80 MB without length")
            << "ocs" << QJsonObject{ { "path", "/ocs/v2.php/cloud/capabilities" }, { "extra_body_bytes", 80 << 20 } }
            << maxOcsReplyBytes << QString();
        QTest::newRow("avatar of 24 MB without length")
            << "avatar" << QJsonObject{ { "path", "/remote.php/dav/avatars/*" }, { "extra_body_bytes", 24 << 20 } }
            << (qint64(16) << 20) << QString();
        // Here the announced length alone is over the limit, so the job can refuse on the header
        // before any such amount has arrived.
        QTest::newRow("listing announcing 600 MB")
            << "listing" << QJsonObject{ { "method", "PROPFIND" }, { "content_length", 600 << 20 } } << maxListingBytes << QString();
        QTest::newRow("PUT answered 500 with 64 MB without length")
            << "put" << endless("PUT", "*", 500) << fewMegabytes << QString();
        // A success status does not lift the limit: the answer to an upload is held to the same
        // size whether it reports 201 or 500.
        QTest::newRow("PUT answered 201 with 64 MB without length")
            << "put" << endless("PUT", "*", 201) << fewMegabytes << QString();
        QTest::newRow("MKCOL answered 201 with 64 MB without length")
            << "mkcol" << endless("MKCOL", "*", 201) << fewMegabytes << QString();
        QTest::newRow("poll answered with 64 MB without length")
            << "poll" << endless("GET", "/remote.php/poll/*", 200) << fewMegabytes << QString();
        // A body that goes to no file is taken like any other reply.
        QTest::newRow("GET answered 500 with 64 MB without length")
            << "get" << endless("GET", "*/six.bin", 500) << fewMegabytes << QString();
        QTest::newRow("GET answered 302 with 64 MB without length")
            << "get" << endless("GET", "*/six.bin", 302) << fewMegabytes << QString();
    }

    // A server that sends more than a job takes, announced or not, is cut off with a text that says why; what
    // the job kept of the body meanwhile stays near its limit.
    void testRepliesOverTheirLimit()
    {
        QFETCH(QString, job);
        QFETCH(QJsonObject, fault);
        QFETCH(qint64, limit);
        QFETCH(QString, refusal);

        // The file has to exist for the download rows; for the other kinds it does no harm.
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("/six.bin"), "6bytes"));
        QVERIFY(_server->addFault(fault) > 0);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        QBuffer file; // what a download wrote
        AbstractNetworkJob *started = newJob(job, account, &journal, dir.path(), &file);
        QString errorText;
        qint64 kept = 0;
        // Copied inside the handler, because the job may be gone once runToEnd returns.
        connect(started, &AbstractNetworkJob::networkError, this, [&] { errorText = started->errorString(); });
        // Keeps the largest amount of unread data seen at any activity signal. The reply is
        // checked for null before it is asked.
        connect(started, &AbstractNetworkJob::networkActivity, this, [&] {
            if (started->reply())
                kept = qMax(kept, started->reply()->bytesAvailable());
        });
        MessageCapture capture;
        // Created right before the run, so that growth leaves out what the setup above used.
        const PeakMemory memory;
        QVERIFY(runToEnd(started));
        // Twice the limit leaves room for data that arrives between the decision to stop and the
        // abort. For status.php that is 2 MB here, and 2 MB plus 64 MB for the growth of the whole
        // process below.
        QVERIFY2(kept <= 2 * limit, qPrintable(QStringLiteral("%1 bytes kept").arg(kept)));
        QVERIFY2(memory.growth() <= 2 * limit + (64 << 20), qPrintable(QStringLiteral("%1 bytes more at the peak").arg(memory.growth())));
        // The body of a 500 or a redirect must not end up in the downloaded file. Jobs that are no
        // downloads leave the buffer empty anyway.
        QCOMPARE(file.size(), qint64(0));
        QCOMPARE(errorText, refusal.isEmpty()
                ? QStringLiteral("The server's reply is larger than %1 and was not read").arg(Utility::octetsToString(limit))
                : refusal);
    }

    void testEncodedAnswers_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("error"); // the job's, empty when it succeeds

        // Inflated, the compressed ones would be hundreds of megabytes; as sent, they are a few hundred kilobytes.
        const auto gzipped = [](const QString &method, const QString &path, int padding) {
            // The padding is counted before compression: 256 << 20 is 268,435,456 bytes once
            // inflated.
            return QJsonObject{ { "method", method }, { "path", path }, { "gzip", true }, { "gzip_padding", padding } };
        };
        const auto labelled = [](const QString &method, const QString &path, const QString &encoding) {
            // Only the header is changed, the body is not compressed, so label and content
            // disagree on purpose.
            return QJsonObject{ { "method", method }, { "path", path }, { "headers", QJsonObject{ { "Content-Encoding", encoding } } } };
        };
        const QString unreadable = QStringLiteral("The server sent its reply with the content encoding \"gzip\", which cannot be read");
        QTest::newRow("listing compressed, inflating to 256 MB") << "listing" << gzipped("PROPFIND", "*", 256 << 20) << unreadable;
        QTest::newRow("OCS JSON compressed, inflating to 256 MB")
            << "ocs" << gzipped("GET", "/ocs/v2.php/cloud/capabilities", 256 << 20) << unreadable;
        // The rule brings its own status and body, since the poll address is made up and the
        // server has no answer for it.
        QTest::newRow("poll answer compressed, inflating to 128 MB")
            << "poll"
            << QJsonObject{ { "path", "/remote.php/poll/*" }, { "status", 200 }, { "body", "{\"unfinished\": true}" }, { "gzip", true },
                   { "gzip_padding", 128 << 20 } }
            << unreadable;
        // Success is expected from here to the download row: the upload and the folder job do not
        // need the body, and the download stores it as it is. Only jobs that have to parse an
        // answer fail on its encoding.
        QTest::newRow("PUT answer compressed, inflating to 128 MB") << "put" << gzipped("PUT", "*", 128 << 20) << QString();
        QTest::newRow("MKCOL answer compressed, inflating to 128 MB") << "mkcol" << gzipped("MKCOL", "*", 128 << 20) << QString();
        QTest::newRow("GET of a 6-byte file compressed, inflating to 128 MB") << "get" << gzipped("GET", "*/six.bin", 128 << 20) << QString();
        // Labelled, but sent as they are.
        QTest::newRow("listing labelled UTF-8") << "listing" << labelled("PROPFIND", "*", "UTF-8") << QString();
        QTest::newRow("OCS JSON labelled UTF-8") << "ocs" << labelled("GET", "/ocs/v2.php/cloud/capabilities", "UTF-8") << QString();
        QTest::newRow("GET labelled gzip") << "get" << labelled("GET", "*/six.bin", "gzip") << QString();
        QTest::newRow("empty MKCOL answer labelled gzip") << "mkcol" << labelled("MKCOL", "*", "gzip") << QString();
        QTest::newRow("empty PUT answer labelled gzip") << "put" << labelled("PUT", "*", "gzip") << QString();
    }

    // Every request names the encoding it takes, so Qt inflates nothing: a body with a Content-Encoding arrives as
    // the server sent it and costs what it weighs. A download keeps those bytes; a reader that cannot read them
    // says why; an answer that is not read passes.
    void testEncodedAnswers()
    {
        QFETCH(QString, job);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, error);

        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("/six.bin"), "6bytes"));
        // A MKCOL row before this one may have created the folder, and a second MKCOL would then
        // fail for that reason alone. The server has to rescan because the folder was deleted
        // behind its back. Removing a folder that does not exist counts as success.
        QVERIFY(QDir(_server->userFilePath(_server->user(), QStringLiteral("newfolder"))).removeRecursively() && _server->rescan());
        QVERIFY(_server->addFault(fault) > 0);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        QBuffer file;
        AbstractNetworkJob *started = newJob(job, account, &journal, dir.path(), &file);
        QString errorText;
        connect(started, &AbstractNetworkJob::networkError, this, [&] { errorText = started->errorString(); });
        if (auto listing = qobject_cast<LsColJob *>(started))
            connect(listing, &LsColJob::finishedWithError, this, [&] { errorText = started->errorString(); });
        // This job hands its failure over as a null document, so the text is fetched at that
        // moment. A reply that parses leaves errorText empty, which is what the UTF-8 row expects.
        if (auto ocs = qobject_cast<JsonApiJob *>(started)) {
            connect(ocs, &JsonApiJob::jsonReceived, this, [&](const QJsonDocument &json) {
                if (json.isNull())
                    errorText = started->errorString();
            });
        }
        SyncFileItemPtr polled;
        // The item is shared, so holding on to it before the start lets the test read the poll's
        // error after the run without touching the job.
        if (auto poll = qobject_cast<PollJob *>(started))
            polled = poll->item();
        MessageCapture capture;
        const PeakMemory memory;
        QVERIFY(runToEnd(started));
        if (polled)
            errorText = polled->errorString;
        // The bound of 64 MB lies well under the 128 or 256 MB of the inflated bodies, so a job
        // that inflates one in memory is caught, while normal variation passes.
        QVERIFY2(memory.growth() <= (64 << 20), qPrintable(QStringLiteral("%1 bytes more at the peak").arg(memory.growth())));
        QCOMPARE(errorText, error);
        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Accept-Encoding")), QStringLiteral("identity"));
        if (job == QLatin1String("get")) {
            // Of a compressed body only the first two bytes are compared, the gzip signature, as
            // its length depends on the compressor. The row that is merely labelled has no "gzip"
            // key in its rule, so its six bytes are compared in full.
            const QByteArray sent = fault.value(QStringLiteral("gzip")).toBool() ? file.data().left(2) : file.data();
            QCOMPARE(sent, fault.value(QStringLiteral("gzip")).toBool() ? QByteArray("\x1f\x8b") : QByteArray("6bytes"));
        }
    }

    void testBodiesInTheLog_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("line"); // how the line with the body begins

        // Three megabytes of "x" after the first bytes.
        const auto bulky = [](QJsonObject rule) {
            // The rule is taken by value, so the one the caller built stays unchanged. 3 << 20 is
            // 3,145,728 bytes, far above the 4096 characters allowed for a line.
            rule.insert(QStringLiteral("extra_body_bytes"), 3 << 20);
            return rule;
        };
        QTest::newRow("listing that is no XML")
            << "listing" << bulky({ { "method", "PROPFIND" }, { "replace_body", "<x" } }) << "ERROR";
        QTest::newRow("capabilities that are no JSON")
            << "ocs" << bulky({ { "path", "/ocs/v2.php/cloud/capabilities" }, { "replace_body", "{" } }) << "invalid JSON!";
        QTest::newRow("answer to a DELETE")
            << "delete" << bulky(faultRule(QStringLiteral("/ocs/v2.php/apps/test/item"), 200, {}, QStringLiteral("x")))
            << "Delete API reply:";
        QTest::newRow("answer of a poll")
            << "poll" << bulky(faultRule(QStringLiteral("/remote.php/poll/*"), 200, {}, QStringLiteral("x"))) << ">";
    }

    // However much a server sends, a log line holds its head and its size only.
    void testBodiesInTheLog()
    {
        QFETCH(QString, job);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, line);

        QVERIFY(_server->addFault(fault) > 0);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        AbstractNetworkJob *started = newJob(job, account, &journal, dir.path());
        MessageCapture capture;
        QVERIFY(runToEnd(started));

        int longest = 0;
        QString withBody;
        // The length is checked over all messages, not just the one with the body, so the reply
        // cannot slip into the log by another line either. The " in all)" marks a line that was
        // shortened and gives the full size.
        for (const MessageCapture::Message &message : capture.messages()) {
            longest = qMax(longest, message.text.size());
            if (message.text.startsWith(line) && message.text.contains(QStringLiteral(" in all)")))
                withBody = message.text;
        }
        QVERIFY2(longest <= 4096, qPrintable(QStringLiteral("a line of %1 characters").arg(longest)));
        // Used only when the expected line is missing: it then shows the start of each captured
        // message, cut to 200 characters.
        QStringList seen;
        for (const MessageCapture::Message &message : capture.messages())
            seen << message.text.left(200);
        QVERIFY2(!withBody.isEmpty(), qPrintable(line + QLatin1Char('\n') + seen.join(QLatin1Char('\n'))));
        QVERIFY2(withBody.contains(QStringLiteral("xxxx")), qPrintable(withBody)); // the head is there
    }

    void testRepliesThatStall_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QJsonObject>("fault");

        // A byte now and then, for ever: each one would restart the time-out.
        const auto trickling = [](const QString &method, const QString &path) {
            // At one portion every 50 ms, about 20 arrive in a second, so a gigabyte would not end
            // within any reasonable test. Only the job itself can stop it.
            return QJsonObject{ { "method", method }, { "path", path }, { "trickle_ms", 50 }, { "extra_body_bytes", 1 << 30 } };
        };
        QTest::newRow("listing") << "listing" << trickling("PROPFIND", "*");
        QTest::newRow("OCS JSON") << "ocs" << trickling("GET", "/ocs/v2.php/cloud/capabilities");
        // The status makes this the answer to a successful upload, so the error can come only from
        // the stall and not from the HTTP status.
        QJsonObject putAnswer = trickling("PUT", "*");
        putAnswer.insert(QStringLiteral("status"), 201);
        QTest::newRow("PUT answer") << "put" << putAnswer;
    }

    // An answer that makes no real progress ends all the same, with a text that says so.
    void testRepliesThatStall()
    {
        QFETCH(QString, job);
        QFETCH(QJsonObject, fault);

        // Shortens the window to 1000 ms, which is where the "1 second" in the expected text comes
        // from. It is a named object because it has to stay in place until the run is over.
        const StallWindow stallWindow(1000);
        QVERIFY(_server->addFault(fault) > 0);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        AbstractNetworkJob *started = newJob(job, account);
        QString errorText;
        connect(started, &AbstractNetworkJob::networkError, this, [&] { errorText = started->errorString(); });
        MessageCapture capture;
        QVERIFY(runToEnd(started));
        QCOMPARE(errorText, QStringLiteral("The server's reply stalled: less than 16 KB arrived in 1 second"));
    }

    // The limits are those of the size test, except for the listing, which is held to its
    // read-ahead and not to the total it may receive.
    void testReadBuffers_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<qint64>("limit");

        QTest::newRow("status.php") << "status" << (qint64(1) << 20);
        QTest::newRow("OCS JSON") << "ocs" << maxOcsReplyBytes;
        QTest::newRow("avatar") << "avatar" << (qint64(16) << 20);
        QTest::newRow("PUT answer") << "put" << AbstractNetworkJob::defaultMaxReplySize;
        QTest::newRow("MKCOL answer") << "mkcol" << AbstractNetworkJob::defaultMaxReplySize;
        QTest::newRow("poll answer") << "poll" << AbstractNetworkJob::defaultMaxReplySize;
        // A listing is read as it comes: the network thread reads only a little ahead of the parser.
        QTest::newRow("listing") << "listing" << listingReadAhead;
    }

    // A reply the guard stops reads no further than one byte past its limit ahead of its reader, so that the
    // network thread pauses until the abort reaches it, however fast the server sends.
    void testReadBuffers()
    {
        QFETCH(QString, job);
        QFETCH(qint64, limit);

        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        AbstractNetworkJob *started = newJob(job, account, &journal, dir.path());
        // -1 means not seen yet; only the first activity signal with a reply sets it. A later
        // change would go unnoticed.
        qint64 readBuffer = -1;
        connect(started, &AbstractNetworkJob::networkActivity, this, [&] {
            if (started->reply() && readBuffer < 0)
                readBuffer = started->reply()->readBufferSize();
        });
        QVERIFY(runToEnd(started));
        // The extra byte is what makes an excess visible: with a limit of 1,048,576 the buffer
        // takes 1,048,577, and a full buffer proves that the reply is too large. Qt's default of 0
        // means unlimited and would fail here.
        QCOMPARE(readBuffer, limit + 1);
    }

    void testAnswersThatNeverBegin_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QJsonObject>("fault");

        const auto flood = [](const QString &method, const QString &kind) {
            // The rule names no path, so it applies to any request with that method.
            return QJsonObject{ { "method", method }, { "flood", kind } };
        };
        QTest::newRow("listing, head without end") << "listing" << flood("PROPFIND", "head");
        QTest::newRow("listing, chunk size without end") << "listing" << flood("PROPFIND", "chunk-size");
        QTest::newRow("listing, chunk size -1 over and over") << "listing" << flood("PROPFIND", "negative-chunk");
        QTest::newRow("listing, 100 Continue without end") << "listing" << flood("PROPFIND", "continue");
        QTest::newRow("OCS JSON, head without end") << "ocs" << flood("GET", "head");
        QTest::newRow("download, head without end") << "get" << flood("GET", "head");
    }

    // An answer whose head (or first chunk) never ends costs the network thread a core and memory for as long
    // as it goes on, out of sight of every signal: it ends after the user's time-out all the same, with a text
    // that says so, and the same request is not sent again at once.
    void testAnswersThatNeverBegin()
    {
        QFETCH(QString, job);
        QFETCH(QJsonObject, fault);

        // Two seconds instead of the user's setting, alive for the whole test: both runs and the
        // expected text, which asks ReplyGuard for the time in force, depend on it.
        const UserTimeout timeout(2);
        QVERIFY(_server->addFault(fault) > 0);
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QBuffer file;
        // Opened once for both runs; newJob then finds it open and leaves it so.
        file.open(QIODevice::WriteOnly);
        // Builds the same request anew each time, since a job serves one run. It returns the
        // outcome because the QVERIFY that judges it has to stand in the test function itself.
        const auto run = [&](QString *errorText) {
            AbstractNetworkJob *started = newJob(job, account, nullptr, QString(), &file);
            started->setTimeout(60000); // longer than the watch, which is what ends the answer
            connect(started, &AbstractNetworkJob::networkError, this, [=] { *errorText = started->errorString(); });
            return runToEnd(started);
        };
        MessageCapture capture;
        QString first, second;
        QVERIFY(run(&first));
        // The text is built from the guard's own figure rather than a fixed number, so it follows
        // the time-out set above.
        QCOMPARE(first, QStringLiteral("The server's answer did not begin within %1")
                            .arg(Utility::durationToDescriptiveString1(quint64(ReplyGuard::answerMsec()))));
        QVERIFY(run(&second));
        // The first failure is remembered beyond its job: the second job, though a new object, is
        // refused locally and ends with this text instead of waiting again.
        QVERIFY2(second.startsWith(QStringLiteral("Not sent: the server left such a request without an answer a short time ago")),
            qPrintable(second));
        QCOMPARE(_server->requestLog().size(), 1); // the second never went out
    }

    void testCircularAvatar()
    {
        QImage square(64, 64, QImage::Format_ARGB32);
        square.fill(Qt::red);
        const QImage circle = AvatarJob::makeCircularAvatar(square);
        QCOMPARE(circle.size(), QSize(64, 64));
        // The corners lie outside the circle and must be fully transparent, although the source
        // image was opaque. The pixel near the centre, checked next, keeps its colour.
        for (const QPoint corner : { QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63) })
            QCOMPARE(qAlpha(circle.pixel(corner)), 0);
        QCOMPARE(circle.pixelColor(32, 32), QColor(Qt::red));

        QImage tall(40, 80, QImage::Format_ARGB32);
        tall.fill(Qt::blue);
        // The shorter side sets the diameter: 40 by 80 gives 40 by 40, and the image is cropped,
        // not squeezed.
        QCOMPARE(AvatarJob::makeCircularAvatar(tall).size(), QSize(40, 40)); // cut at the bottom
    }
};

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included below,
// after the class.
QTEST_MAIN(TestOcsJobs)
#include "testocsjobs.moc"
