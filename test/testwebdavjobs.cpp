/*
 * Drives real network jobs through a live DevServer and checks each exchange from two sides: the
 * signals a job emits, and the request the server wrote to its log. The server and the files built
 * in initTestCase serve the whole run, while init drops faults and log entries before each test
 * function and each data row. A typical test installs the fault of its row, creates a job,
 * connects spies or lambdas, waits in runToEnd, and then compares signals and the logged request.
 * A test that sends a preparing request and later wants the single log entry has to clear the log
 * in between.
 */
#include "messagecapture.h"
#include "networkjobs.h"
#include "simplenetworkjob.h"
#include "utility.h"
#include "wiretest.h"

#include <QBuffer>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The WebDAV request jobs and the listing job against the development server: the bytes each one sends,
// its headers, and what it makes of the server's real and faulty answers.
namespace {

// Jobs take a property as namespace, colon and local name, so kz + ":size" asks for size in this
// namespace. The expected bodies below spell the namespace out instead of using this constant, so
// a changed value shows up as a failed comparison.
const QByteArray kz = kzNamespaceUri;

} // namespace

// The tests share one user tree. Several of them expect the exact content of "list" and "etags",
// so tests that create something use names of their own, such as "many", "made" and "madeByUrl". A
// file added below "list" would change both the size and the entries that other tests compare.
class TestWebDavJobs : public QObject
{
    Q_OBJECT

private:
    // Set in initTestCase, where a server that does not start can be reported. QtTest runs no test
    // function after initTestCase has failed, so the tests use the pointer without checking it.
    std::unique_ptr<DevServer> _server;

    // Fetches the ETag by a separate PROPFIND, which leaves its own entry in the request log. It
    // returns an empty string if no result signal comes; QVERIFY cannot be used here because it
    // returns without a value, so the callers check the string.
    QString serverEtag(const AccountPtr &account, const QString &path)
    {
        QString etag;
        auto job = new PropfindJob(account, path);
        job->setProperties({ "getetag" });
        // The lambda writes to a local variable by reference. That holds because runToEnd waits
        // for the job before this function returns.
        connect(job, &PropfindJob::result, this, [&](const QVariantMap &map) { etag = map.value(QStringLiteral("getetag")).toString(); });
        runToEnd(job);
        return etag;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // The tests compare logged request bodies byte for byte, so bodies have to be logged as
        // well as headers.
        QVERIFY(_server->setSettings({ { "log_bodies", true } }));
        const QString user = _server->user();
        QVERIFY(_server->writeUserFile(user, QStringLiteral("etags/a.txt"), "a"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("etags/b.txt"), "bb"));
        // The lengths matter: "inner" has 5 bytes and "twelve bytes" has 12. testLsColOnTheWire
        // expects these two sizes, and testPropfind expects their sum, 17, as the size of "list".
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/My Folder/inner.txt"), "inner"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/file.txt"), "twelve bytes"));
        // The letters are given in another order than the one testLsColOnTheWire expects back,
        // "DNVCKR". That comparison therefore covers parsing into RemotePermissions and writing
        // out again, not just passing a string through.
        QVERIFY(_server->setPermissions(user, QStringLiteral("list/My Folder"), QStringLiteral("RDNVCK")));
        // An owner other than the logged-in user lets the listing test tell an owner read per
        // folder from one value used for all of them.
        QVERIFY(_server->setProperties(user, QStringLiteral("list/My Folder"), { { "owner", "bob" } }));
    }

    // Runs before each data row too, so a fault left over from one row cannot spoil the next, and
    // log checks see only the requests of the current row.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testRequestEtag_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<int>("etags");

        // Three ETags are expected: one for "etags" itself and one each for a.txt and b.txt,
        // written in initTestCase.
        QTest::newRow("8.0.9 asks depth 1: the folder and its two files") << "8.0.9" << "etags" << QByteArray("1") << 3;
        // An empty version is treated like an old server, so the job falls back to the listing
        // with depth 1.
        QTest::newRow("unknown version asks depth 1") << "" << "etags" << QByteArray("1") << 3;
        QTest::newRow("8.1.0 asks depth 0") << "8.1.0" << "etags" << QByteArray("0") << 1;
        // The trailing slash is deliberate: the logged path is compared with the prefix plus this
        // exact string, so the job has to send the path as it was given.
        QTest::newRow("10.0.3 asks depth 0") << "10.0.3" << "etags/" << QByteArray("0") << 1;
    }

    void testRequestEtag()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QString, path);
        QFETCH(QByteArray, depth);
        QFETCH(int, etags);

        AccountPtr account = serverAccount(*_server, serverVersion);
        const QString folderEtag = serverEtag(account, QStringLiteral("etags"));
        // The quote count further down relies on ETags that arrive with their quotes, so that is
        // established first. It also catches an empty result from serverEtag.
        QVERIFY(folderEtag.startsWith(QLatin1Char('"')));
        // serverEtag has just sent a PROPFIND of its own. Without this the log would hold two
        // requests when onlyRequest is called.
        QVERIFY(_server->clearRequestLog());

        auto job = new RequestEtagJob(account, path);
        QSignalSpy etag(job, &RequestEtagJob::etagRetreived);
        QVERIFY(runToEnd(job));

        QCOMPARE(etag.count(), 1);
        const QString value = etag.first().first().toString();
        // The folder answers first in its own listing, so its ETag has to lead the joined value.
        // With depth 0 it is the whole value.
        QVERIFY2(value.startsWith(folderEtag), qPrintable(value));
        // Each ETag brings two quotes, so the three of a depth 1 reply give 6 and the single one
        // of a depth 0 reply gives 2.
        QCOMPARE(value.count(QLatin1Char('"')), 2 * etags); // joined without separator, quotes kept

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("PROPFIND"));
        QCOMPARE(loggedPath(entry), QStringLiteral("/remote.php/webdav/") + path);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")).toLatin1(), depth);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Content-Type")), QStringLiteral("text/xml; charset=utf-8"));
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\" ?>\n"
                                               "<d:propfind xmlns:d=\"DAV:\">\n"
                                               "  <d:prop>\n"
                                               "    <d:getetag/>\n"
                                               "  </d:prop>\n"
                                               "</d:propfind>\n"));
    }

    // On a server below 8.1 the check lists the folder: a folder of many entries answers more than a small
    // document, and is read whole. A reply that breaks off or cannot be read tells nothing of the folder: no
    // ETag comes, as for any failed check.
    void testRequestEtagOfALargeOrBrokenReply_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("etags"); // in the ETag that comes; 0: none comes

        // 20000 files and the folder itself make 20001 ETags, which means 40002 quotes in the
        // joined value.
        QTest::newRow("a folder of 20000 files, more than 4 MiB of listing") << "many" << QJsonObject() << 20001;
        QTest::newRow("the reply breaks off")
            << "etags" << QJsonObject { { "path", "/remote.php/webdav/etags" }, { "drop_after_bytes", 400 } } << 0;
        QTest::newRow("the reply is malformed")
            << "etags" << QJsonObject { { "path", "/remote.php/webdav/etags" }, { "malformed_body", true } } << 0;
    }

    void testRequestEtagOfALargeOrBrokenReply()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, fault);
        QFETCH(int, etags);

        const QString user = _server->user();
        // Building the folder is slow, so it happens only for the row that needs it and only if it
        // is not there yet. The files are written straight to disk, and a single rescan at the end
        // tells the server about them.
        if (path == QLatin1String("many") && !QFileInfo::exists(_server->userFilePath(user, QStringLiteral("many")))) {
            QVERIFY(QDir().mkpath(_server->userFilePath(user, QStringLiteral("many"))));
            for (int i = 0; i < 20000; ++i) {
                // The number is padded to five digits, so the names run from f00000.txt to
                // f19999.txt.
                QFile file(_server->userFilePath(user, QStringLiteral("many/f%1.txt").arg(i, 5, 10, QLatin1Char('0'))));
                QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
            }
            QVERIFY(_server->rescan());
        }
        AccountPtr account = serverAccount(*_server, QStringLiteral("8.0.9"));
        // Read before the fault is installed. The fault matches the same path, so afterwards this
        // request could be the one that gets the broken reply.
        const QString folderEtag = serverEtag(account, path);
        QVERIFY(!folderEtag.isEmpty());
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);

        auto job = new RequestEtagJob(account, path);
        QSignalSpy etag(job, &RequestEtagJob::etagRetreived);
        MessageCapture capture;
        // The job has to come to its end in the broken rows as well. Failure shows only in the
        // missing etagRetreived signal, not in a job that hangs.
        QVERIFY(runToEnd(job));
        if (etags == 0) {
            QCOMPARE(etag.count(), 0);
            return;
        }
        QCOMPARE(etag.count(), 1);
        const QString value = etag.first().first().toString();
        // The value holds 20001 ETags here, so a failure prints only its first 100 characters.
        QVERIFY2(value.startsWith(folderEtag), qPrintable(value.left(100)));
        QCOMPARE(value.count(QLatin1Char('"')), 2 * etags);
    }

    // The path does not exist, so the server's error has to surface as one networkError signal and
    // no ETag. A caller waiting only for etagRetreived would never hear of the failure.
    void testRequestEtagFailureEmitsNothing()
    {
        auto job = new RequestEtagJob(serverAccount(*_server, QStringLiteral("10.0.3")), QStringLiteral("nope"));
        QSignalSpy etag(job, &RequestEtagJob::etagRetreived);
        QSignalSpy networkError(job, &AbstractNetworkJob::networkError);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(etag.count(), 0);
        QCOMPARE(networkError.count(), 1);
    }

    void testPropfind()
    {
        AccountPtr account = serverAccount(*_server);
        auto job = new PropfindJob(account, QStringLiteral("list"));
        // Three ways to name a property: a bare name belongs to DAV:, kz + ":size" carries a
        // namespace, and "urn:x:other:nonesuch" has colons inside the namespace. The last one must
        // be split at its final colon, giving "nonesuch" in "urn:x:other", as the expected body
        // shows.
        job->setProperties({ "getlastmodified", "resourcetype", kz + ":size", kz + ":fileid", "urn:x:other:nonesuch" });
        QSignalSpy result(job, &PropfindJob::result);
        QVERIFY(runToEnd(job));

        QCOMPARE(result.count(), 1);
        const QVariantMap map = result.first().first().toMap();
        QVERIFY(map.value(QStringLiteral("getlastmodified")).toString().endsWith(QLatin1String(" GMT")));
        QVERIFY(map.value(QStringLiteral("resourcetype")).toString().trimmed().isEmpty()); // "collection" left out
        // The size of the folder is the sum of what lies below it: 5 bytes of inner.txt and 12 of
        // file.txt. The key is the local name without its namespace.
        QCOMPARE(map.value(QStringLiteral("size")).toString(), QStringLiteral("17"));
        QVERIFY(map.value(QStringLiteral("fileid")).toLongLong() > 0);
        // value() gives an empty string for an absent key too, so contains() is needed to tell a
        // property reported as missing from one dropped from the map.
        QVERIFY(map.contains(QStringLiteral("nonesuch"))); // listed by the server as missing
        QCOMPARE(map.value(QStringLiteral("nonesuch")).toString(), QString());

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedPath(entry), QStringLiteral("/remote.php/webdav/list"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")), QStringLiteral("0"));
        // The elements stand in the order passed to setProperties. A namespace other than DAV: is
        // declared on the element itself, whereas LsColJob declares the kz prefix once on the root
        // element.
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\" ?>\n"
                                               "<d:propfind xmlns:d=\"DAV:\">\n"
                                               "  <d:prop>\n"
                                               "    <d:getlastmodified />\n"
                                               "    <d:resourcetype />\n"
                                               "    <size xmlns=\"urn:corbelle:kz\" />\n"
                                               "    <fileid xmlns=\"urn:corbelle:kz\" />\n"
                                               "    <nonesuch xmlns=\"urn:x:other\" />\n"
                                               "  </d:prop>\n"
                                               "</d:propfind>\n"));
    }

    void testPropfindErrors_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("warning");

        QTest::newRow("404 logs an empty tail") << QJsonObject() << 404 << "*not* successful, http result code is 404 \"\"";
        // The target is the requested path itself. The job must report the 302 as an error and
        // name the target in its warning, not chase the redirect.
        QTest::newRow("302 that is not followed logs its target")
            << faultRule(QStringLiteral("/remote.php/webdav/missing"), 302, { { "Location", "/remote.php/webdav/missing" } })
            << 302 << "*not* successful, http result code is 302";
        // Only the body is replaced, so the status stays 207 and the failure has to come from the
        // parser: both elements are left open.
        QJsonObject broken{ { "path", "/remote.php/webdav/list" }, { "replace_body", "<d:multistatus xmlns:d=\"DAV:\"><d:response>" } };
        QTest::newRow("207 with broken XML") << broken << 207 << "XML parser error: ";
    }

    void testPropfindErrors()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, status);
        QFETCH(QString, warning);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        // The broken XML row needs a folder that exists, since its fault alters the body of a
        // normal answer. The other two rows ask for a path that was never created.
        const QString path = status == 207 ? QStringLiteral("list") : QStringLiteral("missing");
        auto job = new PropfindJob(serverAccount(*_server), path);
        job->setProperties({ "getetag" });
        // The start value means that the signal never came, and -2 in the lambda means that it
        // came without a reply. Neither can match the status of a row, so the comparison tells
        // these cases apart from a real answer.
        int replyStatus = -1;
        QSignalSpy result(job, &PropfindJob::result);
        connect(job, &PropfindJob::finishedWithError, this, [&](QNetworkReply *reply) {
            replyStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -2;
        });
        // Has to exist before the job runs, as the warnings read from it below are logged while
        // the job handles its reply.
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(result.count(), 0);
        QCOMPARE(replyStatus, status);
        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.propfind"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
        if (status == 302)
            QVERIFY2(warnings.first().contains(QLatin1String("/remote.php/webdav/missing")), qPrintable(warnings.first()));
    }

    void testProppatch()
    {
        auto job = new ProppatchJob(serverAccount(*_server), QStringLiteral("list/file.txt"));
        // QMap keeps its keys sorted, so the body lists a, b and then note, although b is inserted
        // first. The expected bytes rely on that order.
        QMap<QByteArray, QByteArray> props;
        props.insert("b", "2");
        props.insert("a", "x<y&z>");
        // This value tries to close its own element and open another. It has to arrive as plain
        // text, with its angle brackets written as &lt; and &gt;.
        props.insert(kz + ":note", "</kz:note><kz:injected/>");
        job->setProperties(props);
        QSignalSpy success(job, &ProppatchJob::success);
        QSignalSpy failure(job, &ProppatchJob::finishedWithError);
        QVERIFY(runToEnd(job));
        // The server keeps no dead properties and says so per property; the request itself went through.
        QCOMPARE(success.count(), 1);
        QCOMPARE(failure.count(), 0);

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("PROPPATCH"));
        QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Depth")));
        // A name without a namespace is written as a bare element here, <a>, while PropfindJob
        // puts the d: prefix before such a name.
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\" ?>\n"
                                               "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                                               "  <d:set><d:prop>\n"
                                               "    <a>x&lt;y&amp;z&gt;</a>\n"
                                               "    <b>2</b>\n"
                                               "    <note xmlns=\"urn:corbelle:kz\" >&lt;/kz:note&gt;&lt;kz:injected/&gt;</note>\n"
                                               "  </d:prop></d:set>\n"
                                               "</d:propertyupdate>\n"));
    }

    // Neither the folder nor the entry exists, so here the request as a whole fails, unlike the
    // refusal per property in testProppatch. It has to give one error signal and one warning.
    void testProppatchOfMissingPath()
    {
        auto job = new ProppatchJob(serverAccount(*_server), QStringLiteral("nothing/here"));
        job->setProperties({ { "a", "1" } });
        QSignalSpy failure(job, &ProppatchJob::finishedWithError);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(failure.count(), 1);
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.proppatch")).size(), 1);
    }

    void testMkCol_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("byUrl");
        QTest::addColumn<int>("error");

        // Works once per server tree, because the folder stays. A second MKCOL of the same name
        // would get the 405 that the next row expects.
        QTest::newRow("new folder") << "made" << false << int(QNetworkReply::NoError);
        QTest::newRow("existing folder: 405") << "list" << false << int(QNetworkReply::ContentOperationNotPermittedError);
        QTest::newRow("missing parent: 409") << "no/parent" << false << int(QNetworkReply::ContentConflictError);
        QTest::newRow("full URL with extra headers") << "madeByUrl" << true << int(QNetworkReply::NoError);
    }

    void testMkCol()
    {
        QFETCH(QString, path);
        QFETCH(bool, byUrl);
        QFETCH(int, error);

        AccountPtr account = serverAccount(*_server);
        // The job takes either a path below the WebDAV root or a full URL with raw headers. Both
        // ways have to end at the same logged path, which is checked below for all rows alike.
        MkColJob *job = byUrl
            ? new MkColJob(account, Utility::concatUrlPath(account->davUrl(), path), { { "X-KZ-Mtime", "1234" }, { "Content-Length", "0" } })
            : new MkColJob(account, path);
        QList<QNetworkReply::NetworkError> errors;
        // finished is overloaded, so qOverload picks the signal that carries the error code. It is
        // emitted on success too, with NoError, and must come exactly once.
        connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
            [&](QNetworkReply::NetworkError e) { errors.append(e); });
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(int(errors.first()), error);

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("MKCOL"));
        QCOMPARE(loggedPath(entry), QStringLiteral("/remote.php/webdav/") + path);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Content-Length")), QStringLiteral("0"));
        // For a job created by path the expected value is an empty string, so the extra header
        // must not turn up there.
        QCOMPARE(loggedHeader(entry, QStringLiteral("X-KZ-Mtime")), byUrl ? QStringLiteral("1234") : QString());
    }

    void testEntityExists_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");

        // The path is resolved against the server URL rather than the WebDAV root, so "status.php"
        // is requested as "/status.php".
        QTest::newRow("below the server URL, not WebDAV") << "status.php" << QJsonObject() << 200 << int(QNetworkReply::NoError);
        QTest::newRow("missing path") << "remote.php/webdav/absent" << QJsonObject() << 404 << int(QNetworkReply::ContentNotFoundError);
        // The length of a body that the answer to a HEAD does not bring is no reply too large.
        QTest::newRow("a file larger than any reply a job keeps")
            << "status.php" << QJsonObject{ { "method", "HEAD" }, { "path", "/status.php" }, { "content_length", 1 << 30 } }
            << 200 << int(QNetworkReply::NoError);
    }

    void testEntityExists()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, fault);
        QFETCH(int, status);
        QFETCH(int, error);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto job = new EntityExistsJob(serverAccount(*_server), path);
        int seenStatus = 0;
        // NoError is 0, so starting at -1 keeps a signal that never came from looking like
        // success.
        int seenError = -1;
        int calls = 0;
        // The signal comes for a 404 as well as for a 200, despite its name. A receiver has to
        // look at the status or the error of the reply to learn whether the path exists.
        connect(job, &EntityExistsJob::exists, this, [&](QNetworkReply *reply) {
            ++calls;
            seenStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            seenError = reply->error();
        });
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(calls, 1);
        QCOMPARE(seenStatus, status);
        QCOMPARE(seenError, error);
        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("HEAD"));
        QCOMPARE(loggedPath(entry), QLatin1Char('/') + path);
    }

    void testLsColOnTheWire()
    {
        AccountPtr account = serverAccount(*_server);
        auto job = new LsColJob(account, QStringLiteral("list"));
        job->setProperties({ "resourcetype", "getetag", kz + ":permissions", kz + ":fileid", kz + ":size", "urn:x:other:thing" });

        QStringList names;
        QStringList folders;
        QMap<QString, RemotePermissions> permissions;
        QMap<QString, QString> owners;
        QHash<QString, ExtraFolderInfo> infos;
        int done = 0;
        // Names arrive decoded and without a trailing slash, even for folders. The list of
        // subfolders and the maps use a trailing slash for folders, so a name from this signal
        // cannot serve as their key unchanged.
        connect(job, &LsColJob::directoryListingIterated, this, [&](const QString &name, const QMap<QString, QString> &) { names << name; });
        connect(job, &LsColJob::directoryListingSubfolders, this,
            [&](const QStringList &items, const QMap<QString, RemotePermissions> &perms, const QMap<QString, QString> &own) {
                folders = items;
                permissions = perms;
                owners = own;
            });
        connect(job, &LsColJob::finishedWithoutError, this, [&] {
            ++done;
            infos = job->_folderInfos; // readable only while the job lives
        });
        QVERIFY(runToEnd(job));

        QCOMPARE(done, 1);
        QCOMPARE(names, QStringList({ "/remote.php/webdav/list", "/remote.php/webdav/list/My Folder", "/remote.php/webdav/list/file.txt" }));
        // The listed folder itself is among the subfolders. file.txt is left out, as it is no
        // collection.
        QCOMPARE(folders, QStringList({ "/remote.php/webdav/list/", "/remote.php/webdav/list/My Folder/" }));
        QCOMPARE(permissions.value(QStringLiteral("/remote.php/webdav/list/My Folder/")).toString(), QStringLiteral("DNVCKR"));
        QCOMPARE(owners.value(QStringLiteral("/remote.php/webdav/list/My Folder/")), QStringLiteral("bob"));
        QCOMPARE(owners.value(QStringLiteral("/remote.php/webdav/list/")), _server->user());
        QCOMPARE(infos.value(QStringLiteral("/remote.php/webdav/list/My Folder/")).size, qint64(5));
        // A file is keyed without a trailing slash, unlike the folder in the check before it.
        QCOMPARE(infos.value(QStringLiteral("/remote.php/webdav/list/file.txt")).size, qint64(12));
        QVERIFY(!infos.value(QStringLiteral("/remote.php/webdav/list/")).fileId.isEmpty());

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedPath(entry), QStringLiteral("/remote.php/webdav/list"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")), QStringLiteral("1"));
        // The kz prefix is declared on the root and used for known properties, while a property in
        // a foreign namespace still carries its own xmlns.
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\" ?>\n"
                                               "<d:propfind xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">\n"
                                               "  <d:prop>\n"
                                               "    <d:resourcetype />\n"
                                               "    <d:getetag />\n"
                                               "    <kz:permissions />\n"
                                               "    <kz:fileid />\n"
                                               "    <kz:size />\n"
                                               "    <thing xmlns=\"urn:x:other\" />\n"
                                               "  </d:prop>\n"
                                               "</d:propfind>\n"));
    }

    void testLsColEmptyPropertyList()
    {
        auto job = new LsColJob(serverAccount(*_server), QStringLiteral("list"));
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(done.count(), 1); // the server answers an empty prop element with its defaults
        // The whole list is compared, so a second warning in this category would fail the test as
        // well.
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.lscol")),
            QStringList({ "Propfind with no properties!" }));
        QCOMPARE(loggedBody(onlyRequest(*_server)), QByteArray("<?xml version=\"1.0\" ?>\n"
                                                       "<d:propfind xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">\n"
                                                       "  <d:prop>\n"
                                                       "  </d:prop>\n"
                                                       "</d:propfind>\n"));
    }

    void testLsColFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("malformed");
        QTest::addColumn<int>("entries");

        const QString listPath = QStringLiteral("/remote.php/webdav/list");
        // The first entry is the folder itself and is acceptable. The href of the second decodes
        // to "../../../.ssh/authorized_keys" below the folder, which would lead a client out of
        // its sync directory, so the whole reply must count as malformed.
        const QString climbing = QStringLiteral(
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
            "<d:response><d:href>/remote.php/webdav/list/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "<d:response><d:href>/remote.php/webdav/list/..%2F..%2F..%2F.ssh%2Fauthorized_keys</d:href><d:propstat><d:prop><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "</d:multistatus>");
        // The href begins with the characters of "/remote.php/webdav/list" but goes on with
        // "ing-of-someone-else". A plain prefix comparison would accept it, so the check has to
        // respect the slash after the folder name.
        const QString sibling = QStringLiteral(
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
            "<d:response><d:href>/remote.php/webdav/listing-of-someone-else/x</d:href><d:propstat><d:prop><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "</d:multistatus>");

        QTest::newRow("missing folder") << "nothing" << QJsonObject() << 404 << false << 0;
        // The status is a good 207 and the body is intact, but the content type is wrong. The job
        // fails without parsing, so nothing is iterated and the reply does not count as malformed.
        QTest::newRow("wrong content type is not parsed")
            << "list" << QJsonObject{ { "path", listPath }, { "headers", QJsonObject{ { "Content-Type", "text/xml; charset=utf-8" } } } }
            << 207 << false << 0;
        // One entry is expected: the folder was already passed on when the second response turned
        // out to be bad.
        QTest::newRow("..%2F names climb out")
            << "list" << QJsonObject{ { "path", listPath }, { "replace_body", climbing } } << 207 << true << 1;
        QTest::newRow("sibling-prefix href")
            << "list" << QJsonObject{ { "path", listPath }, { "replace_body", sibling } } << 207 << true << 0;
        QTest::newRow("cut-off XML") << "list" << QJsonObject{ { "path", listPath }, { "malformed_body", true } } << 207 << true << 0;
        // Well-formed XML is not enough: a document whose root is no multistatus has to count as
        // malformed, or it would pass for an empty folder.
        QTest::newRow("no multistatus")
            << "list" << QJsonObject{ { "path", listPath }, { "replace_body", "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>" } }
            << 207 << true << 0;
    }

    void testLsColFailures()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, fault);
        QFETCH(int, status);
        QFETCH(bool, malformed);
        QFETCH(int, entries);

        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        auto job = new LsColJob(serverAccount(*_server), path);
        job->setProperties({ "resourcetype" });
        QSignalSpy iterated(job, &LsColJob::directoryListingIterated);
        QSignalSpy subfolders(job, &LsColJob::directoryListingSubfolders);
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        int replyStatus = -1;
        bool sawMalformed = false;
        // replyMalformed is asked inside the handler, while the job is sure to exist. It separates
        // a reply that arrived but made no sense from a plain HTTP failure such as the 404 row.
        connect(job, &LsColJob::finishedWithError, this, [&](QNetworkReply *reply) {
            replyStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            sawMalformed = job->replyMalformed();
        });
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        QCOMPARE(replyStatus, status);
        QCOMPARE(sawMalformed, malformed);
        // Entries may be handed out before the failure is noticed. A receiver must therefore not
        // treat them as a full listing until finishedWithoutError has come; the list of subfolders
        // is held back altogether.
        QCOMPARE(iterated.count(), entries);
        QCOMPARE(subfolders.count(), 0);
        QCOMPARE(done.count(), 0);
    }

    void testLsColByUrl()
    {
        AccountPtr account = serverAccount(*_server);
        auto job = new LsColJob(account, Utility::concatUrlPath(account->davUrl(), QStringLiteral("list/My Folder")));
        job->setProperties({ "resourcetype" });
        QStringList names;
        connect(job, &LsColJob::directoryListingIterated, this, [&](const QString &name, const QMap<QString, QString> &) { names << name; });
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        QVERIFY(runToEnd(job));
        QCOMPARE(done.count(), 1);
        QCOMPARE(names, QStringList({ "/remote.php/webdav/list/My Folder", "/remote.php/webdav/list/My Folder/inner.txt" }));
        // The log shows the path as sent, with the blank encoded as %20, while the names reported
        // by the job are decoded.
        QCOMPARE(loggedPath(onlyRequest(*_server)), QStringLiteral("/remote.php/webdav/list/My%20Folder"));
    }

    void testSendRequest()
    {
        AccountPtr account = serverAccount(*_server);
        auto body = new QBuffer;
        body->setData("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>");
        // QNetworkAccessManager reads the body from the device itself, which has to be open for
        // reading when the request is sent.
        body->open(QIODevice::ReadOnly);
        QNetworkRequest req;
        req.setRawHeader("Depth", "0");
        SimpleNetworkJob *job = account->sendRequest("PROPFIND", Utility::concatUrlPath(account->davUrl(), QStringLiteral("list")), req, body);
        // The account becomes the parent of the job. The test about the last account reference
        // below builds on this relation.
        QCOMPARE(job->parent(), account.data());
        int status = 0;
        int calls = 0;
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) {
            ++calls;
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        // sendRequest starts the job itself, so there is no runToEnd here. The job deletes itself
        // when it is done, and waiting for destroyed proves that along with the end of the
        // request.
        QSignalSpy destroyed(job, &QObject::destroyed);
        QVERIFY(destroyed.wait(30000));
        QCOMPARE(calls, 1);
        QCOMPARE(status, 207);
        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), QStringLiteral("PROPFIND"));
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>"));
    }

    // The account's own request job keeps the account alive; when nobody else holds it any more, the job's
    // end is the account's end, and the account must not delete the half-destroyed job a second time.
    void testRequestJobHoldsTheLastAccountReference_data()
    {
        QTest::addColumn<bool>("jobUnderCredentials");
        QTest::newRow("child of the account") << false;
        QTest::newRow("below the account's credentials") << true;
    }

    void testRequestJobHoldsTheLastAccountReference()
    {
        QFETCH(bool, jobUnderCredentials);
        AccountPtr account = serverAccount(*_server);
        // QPointer watches an object without keeping it alive and becomes null when the object is
        // deleted. Another AccountPtr here would defeat the test.
        QPointer<Account> alive = account.data();
        QPointer<QObject> creds = account->credentials();
        QPointer<SimpleNetworkJob> job = account->sendRequest("GET", Utility::concatUrlPath(account->davUrl(), QStringLiteral("list")));
        // In this row the job is no longer a direct child of the account but sits one level
        // deeper, so it would be reached through the deletion of the credentials instead.
        if (jobUnderCredentials)
            job->setParent(account->credentials());
        int calls = 0;
        // Captures only the counter. Capturing the account pointer as well would add a reference
        // and keep the account from ending with the job.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&calls] { ++calls; });
        // Drops the reference held by the test. The check right after it shows that the running
        // job still holds one.
        account.reset();
        QVERIFY(alive);
        QTRY_VERIFY_WITH_TIMEOUT(!job, 30000);
        QCOMPARE(calls, 1);
        // The account must be gone as soon as the job is, and its credentials with it. A finished
        // signal counted once shows that the request was completed and not cut off by the
        // deletion.
        QVERIFY(!alive);
        QVERIFY(!creds);
    }

    void testPrivateLink_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("journalFileId");
        QTest::addColumn<QString>("expected");

        // The server's file id is 42 and the journal's is 7 throughout, so the number in the
        // resulting link tells which source was used. %1 in an expected link is replaced with the
        // server URL by the test.
        QTest::newRow("server's private link wins over its file id")
            << "<kz:fileid>42</kz:fileid><kz:privatelink>https://cloud.example/f/abc</kz:privatelink>" << 207
            << QByteArray("7") << "https://cloud.example/f/abc";
        QTest::newRow("empty private link: the server's file id")
            << "<kz:fileid>42</kz:fileid><kz:privatelink></kz:privatelink>" << 207 << QByteArray("7") << "%1index.php/f/42";
        QTest::newRow("neither: the journal's file id") << "" << 207 << QByteArray("7") << "%1index.php/f/7";
        QTest::newRow("error: the journal's file id") << "" << 500 << QByteArray("7") << "%1index.php/f/7";
        // With no source left, the callback still has to run, with an empty string, so that a
        // caller is not left waiting.
        QTest::newRow("error without journal file id: empty") << "" << 500 << QByteArray() << "";
    }

    void testPrivateLink()
    {
        QFETCH(QString, reply);
        QFETCH(int, status);
        QFETCH(QByteArray, journalFileId);
        QFETCH(QString, expected);

        const QString path = QStringLiteral("/remote.php/webdav/list/file.txt");
        if (status != 207) {
            QVERIFY(_server->addFault(faultRule(path, status)) > 0);
        } else {
            // The two-argument form of arg fills both places in one pass, so a percent sign inside
            // the path or the reply would not be taken for another placeholder.
            const QString body = QStringLiteral("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">"
                                                "<d:response><d:href>%1</d:href><d:propstat><d:prop>%2</d:prop>"
                                                "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
                                     .arg(path, reply);
            QVERIFY(_server->addFault({ { "path", path }, { "replace_body", body } }) > 0);
        }

        AccountPtr account = serverAccount(*_server);
        QStringList links;
        auto target = std::make_unique<QObject>();
        MessageCapture capture;
        fetchPrivateLinkUrl(account, QStringLiteral("list/file.txt"), journalFileId, target.get(),
            [&](const QString &url) { links << url; });
        QTRY_COMPARE(links.size(), 1);
        // arg is called only for rows with a placeholder, because QString prints a warning when
        // there is nothing to replace. The server URL ends with a slash, so "index.php" follows it
        // directly.
        QCOMPARE(links.first(), expected.contains(QLatin1String("%1")) ? expected.arg(_server->url().toString()) : expected);

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Depth")), QStringLiteral("0"));
        QCOMPARE(loggedBody(entry), QByteArray("<?xml version=\"1.0\" ?>\n"
                                               "<d:propfind xmlns:d=\"DAV:\">\n"
                                               "  <d:prop>\n"
                                               "    <fileid xmlns=\"urn:corbelle:kz\" />\n"
                                               "    <privatelink xmlns=\"urn:corbelle:kz\" />\n"
                                               "  </d:prop>\n"
                                               "</d:propfind>\n"));
    }

    // No fault and no journal file id are given here, so a link that is not empty can only be
    // built from what the server itself answered.
    void testPrivateLinkFromTheRealServer()
    {
        AccountPtr account = serverAccount(*_server);
        QString link;
        auto target = std::make_unique<QObject>();
        fetchPrivateLinkUrl(account, QStringLiteral("list/file.txt"), QByteArray(), target.get(), [&](const QString &url) { link = url; });
        QTRY_VERIFY(!link.isEmpty());
        QVERIFY2(link.startsWith(_server->url().toString() + QLatin1String("index.php/f/")), qPrintable(link));
    }

    void testPrivateLinkTargetGoneFirst()
    {
        AccountPtr account = serverAccount(*_server);
        int goneCalls = 0;
        auto gone = std::make_unique<QObject>();
        // With a journal file id the lookup would deliver a link even after an error, as in the
        // rows of testPrivateLink. A callback count of zero therefore means silence and not merely
        // a lookup with nothing to report.
        fetchPrivateLinkUrl(account, QStringLiteral("list/file.txt"), QByteArray("7"), gone.get(), [&](const QString &) { ++goneCalls; });
        // The job is a child of the target object. That ties the lifetime of the lookup to the
        // receiver, and deleting the target ends it.
        QVERIFY(gone->findChild<PropfindJob *>());
        gone.reset(); // takes the job along

        // A second lookup on the same connection ends after anything the first could still have done.
        QString link;
        QObject alive;
        fetchPrivateLinkUrl(account, QStringLiteral("list/file.txt"), QByteArray("7"), &alive, [&](const QString &url) { link = url; });
        QTRY_VERIFY(!link.isEmpty());
        QCOMPARE(goneCalls, 0);
    }
};

// The jobs need an event loop but no windows, so the test runs with QCoreApplication and without a
// display. The moc file is included below because a class with Q_OBJECT is defined in this source
// file rather than in a header.
QTEST_GUILESS_MAIN(TestWebDavJobs)
#include "testwebdavjobs.moc"
