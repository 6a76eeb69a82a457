/*
 * Runs the real discovery jobs against a DevServer shared by the tests and compares entries,
 * codes, texts and the server's request log. listDirectory() drives one listing job on the test's
 * own thread and gathers its signals in a Listing; runUpdate() drives a whole remote update
 * through a Bridge, whose worker thread asks and whose main-thread object sends. initTestCase()
 * fills the server's tree once and later counts rest on it, so a test that changes the tree or a
 * property has to put it back. init() drops fault rules and the log, so each test adds its own
 * rules before it lists.
 */
#include "discoveryphase.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "wiretest.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <atomic>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Remote discovery against the development server: one directory listing into sync-core entries with its
// error codes, and the bridge that lets the sync core's worker thread list the server through the main
// thread, with the selective-sync questions and aborts.
namespace {

using PropertyMap = QMap<QString, QString>;

// What one listing job delivered through its signals. A success sets finished and ok, an error
// sets finished with code and message, and a job that reported neither leaves finished false, so a
// timeout can be told from an error.
struct Listing
{
    bool finished = false;
    bool ok = false;
    int code = 0;
    QString message;
    // Taken over from the job, so the pointers that entry() returns stay valid as long as this
    // Listing lives.
    std::deque<std::unique_ptr<trelk_file_stat_s>> entries;
    QList<RemotePermissions> firstPermissions;
    QString etag;
    QString etagConcatenation;
    QByteArray dataFingerprint;

    // Paths are relative to the listed folder: "file.txt", not "list/file.txt". The first match
    // wins where a name occurs more than once, and null means the name was not listed.
    const trelk_file_stat_s *entry(const QByteArray &path) const
    {
        for (const auto &e : entries) {
            if (e->path == path)
                return e.get();
        }
        return nullptr;
    }
};

// Runs one listing to its end on the calling thread. The code stays 0 unless the job reported an
// error, and etag keeps its quotes, unlike the ETags of the entries.
Listing listDirectory(const AccountPtr &account, const QString &path, bool root = false)
{
    Listing out;
    auto *job = new DiscoverySingleDirectoryJob(account, path);
    // Turns null when the job is destroyed, which is the sign the loop below waits for; the raw
    // pointer would not tell.
    QPointer<DiscoverySingleDirectoryJob> guard(job);
    QObject::connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions,
        [&](RemotePermissions perms) { out.firstPermissions << perms; });
    QObject::connect(job, &DiscoverySingleDirectoryJob::etag, [&](const QString &etag) { out.etag = etag; });
    QObject::connect(job, &DiscoverySingleDirectoryJob::etagConcatenation,
        [&](const QString &etags) { out.etagConcatenation = etags; });
    QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, [&, job] {
        out.finished = out.ok = true;
        // Moved, because the entries are held by unique_ptr and cannot be copied, and the job with
        // its results is gone by the time the caller looks at them.
        out.entries = std::move(job->results);
        out.dataFingerprint = job->dataFingerprint;
    });
    QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithError, [&](int code, const QString &msg) {
        out.finished = true;
        out.code = code;
        out.message = msg;
    });
    // Must come before start(). Only a listing marked as the root brings the data fingerprint, as
    // testListing checks for both cases.
    if (root)
        job->setIsRoot();
    job->start();
    QElapsedTimer timer;
    timer.start();
    // Ends when the job object is gone rather than at the first signal, so that whatever it emits
    // on the way has been written into out. The network replies arrive through this event
    // processing.
    while (!guard.isNull() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return out;
}

// Compared word for word by several rows of testListingErrors_data.
const char notXml[] = "Server error: PROPFIND reply is not XML formatted!";
const char missingData[] = "The server file discovery reply is missing data.";

// Declares the d and kz prefixes that response() uses, so the output of response() is well-formed
// only inside this wrapper. An empty argument gives valid XML that names no folder at all, which
// one error row needs.
QString multistatus(const QString &entries)
{
    return QStringLiteral("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">%1"
                          "</d:multistatus>")
        .arg(entries);
}

// One entry with all its properties under status 200. Both arguments go in as raw XML without
// escaping, and the two-argument arg() fills them in one pass, so a percent sequence in the href
// is not taken for a placeholder.
QString response(const QString &href, const QString &props)
{
    return QStringLiteral("<d:response><d:href>%1</d:href><d:propstat><d:prop>%2</d:prop>"
                          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
        .arg(href, props);
}

// A fault rule that is not an error: it replaces the server's own answer to a PROPFIND on the path
// with a 207 and the given body.
QJsonObject xmlReply(const QString &path, const QString &body)
{
    return { { "path", path }, { "method", "PROPFIND" }, { "status", 207 }, { "body", body },
        { "headers", QJsonObject { { "Content-Type", "application/xml; charset=utf-8" } } } };
}

// A 207 listing of the folder @p folder (below the WebDAV root) and @p files complete file entries in it (of one
// name: a listing takes them all the same).
QJsonObject manyEntries(const QString &folder, int files)
{
    // The length belongs in here: a file entry without one fails the whole listing, as the row
    // "file without length" shows.
    const QString fileProps = QStringLiteral("<d:resourcetype/><d:getetag>\"f\"</d:getetag><d:getcontentlength>3</d:getcontentlength>"
                                             "<kz:id>00000009kzdev</kz:id><kz:permissions>WDNV</kz:permissions>");
    // The folder's own entry has to come first. With a file in its place the listing is refused
    // with the missing-data text.
    QString entries = response(QStringLiteral("/remote.php/webdav/%1/").arg(folder),
        QStringLiteral("<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"1\"</d:getetag>"
                       "<kz:id>00000001kzdev</kz:id><kz:permissions>WDNVCK</kz:permissions>"));
    // Many entries come from the server's own repetition of one: a body of megabytes is no rule to send.
    entries += QStringLiteral("{{") + response(QStringLiteral("/remote.php/webdav/%1/f").arg(folder), fileProps)
        + QStringLiteral("}}");
    QJsonObject rule = xmlReply(QStringLiteral("/remote.php/*/%1").arg(folder), multistatus(entries));
    // Applies to the part between the double braces. With 150 files the reply has the folder's
    // entry once and the file's entry 150 times, 151 responses in all.
    rule.insert(QStringLiteral("repeat"), files);
    return rule;
}

// The sync core's context with a real journal and an empty local folder, its discovery job on a worker
// thread and the main-thread side on this one.
struct Bridge
{
    // The order of the members matters, as they are built from top to bottom and destroyed in
    // reverse. The journal's file lies in journalDir, and the context is given the path of local
    // and the address of the journal, so all three have to be there before the context and outlive
    // it.
    QTemporaryDir local;
    QTemporaryDir journalDir;
    SyncJournalDb journal;
    trelk_s context;
    QThread worker;
    DiscoveryMainThread mainThread;
    // Created without a parent, because a QObject that has one cannot be moved to another thread.
    QPointer<DiscoveryJob> job;

    explicit Bridge(const AccountPtr &account)
        : journal(journalDir.path() + QStringLiteral("/journal.db"))
        , context((local.path() + QLatin1Char('/')).toUtf8().constData(), &journal)
        , mainThread(account)
    {
        job = new DiscoveryJob(&context);
    }

    // The abort comes first, as the worker may be blocked waiting for a listing and would not get
    // back to its event loop to see quit(). wait() then joins the thread; destroying a QThread
    // that still runs ends the program.
    ~Bridge()
    {
        mainThread.abort();
        worker.quit();
        worker.wait();
    }

    // Starts the update step on the worker; the result comes with finishedSpy.
    void start(const QString &remotePath = QStringLiteral("/"))
    {
        worker.start();
        // An object can only be pushed to another thread from the one it lives in, so this is done
        // here and not on the worker.
        job->moveToThread(&worker);
        // The hooks have to be in place before the queued start below runs, since the update lists
        // the server through them. Options, blackList and whiteList are likewise set on the job
        // before start() is called.
        mainThread.setupHooks(job, remotePath);
        // Queued, so that start() runs on the worker's event loop. A direct call would run the
        // update on this thread, which is needed to serve its requests.
        QMetaObject::invokeMethod(job, "start", Qt::QueuedConnection);
    }
};

// Runs a whole update and returns the value that came with finished: 0 for a run that went
// through, -1 for one that failed. The -1000 for a timeout is neither, so it shows up as such in a
// failed comparison.
int runUpdate(Bridge &bridge, const QString &remotePath = QStringLiteral("/"))
{
    // Connected before the start, or a quick run could emit finished with nobody listening.
    QSignalSpy finished(bridge.job.data(), &DiscoveryJob::finished);
    bridge.start(remotePath);
    // The worker emits from its own thread and may be done before we would start waiting.
    if (!QTest::qWaitFor([&finished] { return !finished.isEmpty(); }, 30000))
        return -1000;
    return finished.first().first().toInt();
}

} // namespace

class TestDiscoveryPhase : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    // Stands for a 10.0.0 server, new enough to be asked for share types. Tests that provoke a
    // refusal for size make their own account, as the refusal is remembered there and would reach
    // later tests.
    AccountPtr _account;

    // The path is relative to the remote folder being synced and has no leading slash: a run on
    // "/list/" knows "file.txt", a run on "/" knows "list/file.txt".
    bool hasRemote(trelk_s &context, const QByteArray &path) { return context.remote.findFile(path) != nullptr; }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        const QString user = _server->user();
        // The content is 12 bytes long, the size testListing expects.
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/file.txt"), "twelve bytes"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/sub/inner.txt"), "inner"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/shared/x.txt"), "x"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("mount/inner/deep.txt"), "deep"));
        // With its subfolder "big" comes to 5000 + 3000 = 8000 bytes and "small" to 10 + 10 = 20.
        // The limit of 4000 in testNewFolders lies between the two.
        QVERIFY(_server->writeUserFile(user, QStringLiteral("big/one.bin"), QByteArray(5000, 'b')));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("big/sub/two.bin"), QByteArray(3000, 'b')));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("small/one.bin"), QByteArray(10, 's')));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("small/sub/two.bin"), QByteArray(10, 's')));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("adminshare/a.txt"), "a"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("list/adminshare/a.txt"), "a"));
        QVERIFY(_server->writeUserFile(user, QStringLiteral("ext/e.txt"), "e"));
        QVERIFY(_server->setPermissions(user, QStringLiteral("list/sub"), QStringLiteral("RDNVCK")));
        // Same permissions as list/sub; only the share type set next differs. The pair shows that
        // the shared mark comes from the share type and not from the R.
        QVERIFY(_server->setPermissions(user, QStringLiteral("list/shared"), QStringLiteral("RDNVCK")));
        QVERIFY(_server->setProperties(user, QStringLiteral("list/shared"), { { "share-types", QJsonArray { 0 } } }));
        QVERIFY(_server->setPermissions(user, QStringLiteral("mount"), QStringLiteral("WDNVCKM")));
        // The server reports M for the inner folder too. testMountedStorage relies on it to see
        // the client turn that into "below a mount".
        QVERIFY(_server->setPermissions(user, QStringLiteral("mount/inner"), QStringLiteral("WDNVCKM")));
        QVERIFY(_server->setPermissions(user, QStringLiteral("ext"), QStringLiteral("WDNVCKM")));
        // The same kind of share once at the top and once inside "list": testNewFolders expects
        // only the top-level one to be announced as a system share.
        for (const QString &share : { QStringLiteral("adminshare"), QStringLiteral("list/adminshare") }) {
            QVERIFY(_server->setPermissions(user, share, QStringLiteral("WDNVCKS")));
            QVERIFY(_server->setProperties(user, share, { { "owner", "admin" } }));
        }
        _account = serverAccount(*_server, QStringLiteral("10.0.0"));
    }

    // Qt Test calls this before every test function and every data row, so a rule left by one row
    // cannot answer the requests of the next.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testErrnoFromHttp_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("expected");

        // Redirects are in the same group as missing files: 301 and 303 give ENOENT just like 404
        // and 410.
        for (int status : { 301, 303, 404, 410 })
            QTest::addRow("%d", status) << status << QString() << ENOENT;
        for (int status : { 400, 409, 411, 412, 414, 415, 424, 501 })
            QTest::addRow("%d", status) << status << QString() << EINVAL;
        for (int status : { 401, 402, 405, 407 })
            QTest::addRow("%d", status) << status << QString() << EPERM;
        QTest::newRow("403 forbidden") << 403 << QString() << 10018;
        QTest::newRow("408") << 408 << QString() << EAGAIN;
        QTest::newRow("504") << 504 << QString() << EAGAIN;
        QTest::newRow("413") << 413 << QString() << EFBIG;
        QTest::newRow("423") << 423 << QString() << EACCES;
        // For 503 the reason phrase decides. The two storage texts give 10017, which leaves out
        // one folder, while any other text in these rows gives 10014. The match is case-sensitive,
        // as the row after next shows.
        QTest::newRow("503 storage not available") << 503 << "Storage not available" << 10017;
        QTest::newRow("503 storage temporarily") << 503 << "Storage is temporarily not available" << 10017;
        QTest::newRow("503 other letter case") << 503 << "storage not available" << 10014;
        QTest::newRow("503 plain") << 503 << "Service Unavailable" << 10014;
        QTest::newRow("507") << 507 << QString() << ENOSPC;
        QTest::newRow("500") << 500 << QString() << EIO;
        // Even a success code ends up as EIO here, the same as 500: the function has no value for
        // "no error", so it is only of use once a request is known to have failed.
        QTest::newRow("200") << 200 << QString() << EIO;
    }

    void testErrnoFromHttp()
    {
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(int, expected);
        QCOMPARE(get_errno_from_http_errcode(status, reason), expected);
    }

    void testEntryConversion_data()
    {
        QTest::addColumn<PropertyMap>("map");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("perms");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("checksum");

        // The complete file that the rows below copy, changing one property each, so a failing row
        // points at that property. Property names come without their namespace prefix.
        const QMap<QString, QString> file { { "resourcetype", "" }, { "getcontentlength", "12" },
            { "getetag", "\"abc\"" }, { "id", "00000001kzdev" }, { "permissions", "WDNVR" },
            { "checksums", "<checksum>MD5:D41D8CD98F00B204E9800998ECF8427E SHA1:DA39A3EE5E6B4B0D3255BFEF95601890AFD80709</checksum>" } };
        // The map offers an MD5 and a SHA1 checksum. The entry is to hold the SHA1 one, with its
        // digits turned to lower case.
        const QByteArray sha1 = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
        QTest::newRow("file") << file << int(ItemTypeFile) << qint64(12) << "WDNVR" << QByteArray("abc")
                              << sha1;
        auto negative = file;
        negative["getcontentlength"] = "-5";
        QTest::newRow("negative length is 0") << negative << int(ItemTypeFile) << qint64(0) << "WDNVR"
                                              << QByteArray("abc") << sha1;
        auto text = file;
        text["getcontentlength"] = "twelve";
        QTest::newRow("non-numeric length is 0") << text << int(ItemTypeFile) << qint64(0) << "WDNVR"
                                                 << QByteArray("abc") << sha1;
        // A share type that is not empty adds S to the permissions: "WDNVR" becomes "WDNVRS". The
        // row after this one has the property present but empty, which must not count as shared.
        auto shared = file;
        shared["share-types"] = "<kz:share-type>0</kz:share-type>";
        QTest::newRow("share type marks shared") << shared << int(ItemTypeFile) << qint64(12) << "WDNVRS"
                                                 << QByteArray("abc") << sha1;
        auto emptyShare = file;
        emptyShare["share-types"] = "";
        QTest::newRow("empty share type") << emptyShare << int(ItemTypeFile) << qint64(12) << "WDNVR"
                                          << QByteArray("abc") << sha1;
        // Without permissions from the server the result stays empty despite the share type. An S
        // alone would look like a known set of permissions that allows nothing else.
        auto shareNoPerms = file;
        shareNoPerms.remove("permissions");
        shareNoPerms["share-types"] = "1";
        QTest::newRow("share type without permissions") << shareNoPerms << int(ItemTypeFile) << qint64(12) << ""
                                                        << QByteArray("abc") << sha1;
        // Has a weak ETag: both the W/ and the quotes are stripped, so W/"d1" becomes d1. A folder
        // has no length, and its size is then 0 and not an error.
        const QMap<QString, QString> dir { { "resourcetype", "<d:collection/>" }, { "getetag", "W/\"d1\"" },
            { "id", "00000002kzdev" }, { "permissions", "WDNVCK" } };
        QTest::newRow("folder without length") << dir << int(ItemTypeDirectory) << qint64(0) << "WDNVCK"
                                               << QByteArray("d1") << QByteArray();
    }

    void testEntryConversion()
    {
        QFETCH(PropertyMap, map);
        QFETCH(int, type);
        QFETCH(qint64, size);
        QFETCH(QString, perms);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, checksum);

        const auto entry = propertyMapToFileStat(QStringLiteral("name"), map);
        QCOMPARE(entry->path, QByteArray("name"));
        QCOMPARE(int(entry->type), type);
        QCOMPARE(entry->size, size);
        QCOMPARE(entry->remotePerm.toString(), perms);
        QCOMPARE(entry->etag, etag);
        QCOMPARE(entry->checksumHeader, checksum);
    }

    void testListing()
    {
        const Listing root = listDirectory(_account, QString(), true);
        QVERIFY(root.ok);
        // Stands for a server that was asked and has no fingerprint set. The listing of "list"
        // further down was not asked for one and leaves the field empty, so the two cases stay
        // apart.
        QCOMPARE(root.dataFingerprint, QByteArray("[empty]"));
        QVERIFY(root.entry("list"));

        const Listing list = listDirectory(_account, QStringLiteral("list"));
        QVERIFY2(list.ok, qPrintable(list.message));
        QVERIFY(list.dataFingerprint.isEmpty()); // only the root asks for it
        // file.txt, sub, shared and adminshare. The folder's own entry is not among them; it is
        // reported through firstPermissions and etag.
        QCOMPARE(list.entries.size(), size_t(4));
        QCOMPARE(list.firstPermissions.size(), 1);
        QVERIFY(!list.firstPermissions.first().isNull());

        const trelk_file_stat_s *file = list.entry("file.txt");
        QVERIFY(file);
        QCOMPARE(int(file->type), int(ItemTypeFile));
        QCOMPARE(file->size, qint64(12));
        QVERIFY(!file->etag.isEmpty());
        // The quotes are removed from the entries' ETags, whereas the folder's own one, reported
        // by signal, keeps them.
        QVERIFY(!file->etag.startsWith('"'));
        QVERIFY(!file->fileId.isEmpty());
        QVERIFY(file->modtime > 0);

        const trelk_file_stat_s *sub = list.entry("sub");
        QVERIFY(sub);
        QCOMPARE(int(sub->type), int(ItemTypeDirectory));
        // The server was given "RDNVCK"; toString() writes the letters in its own fixed order, so
        // the string differs though the permissions are the same.
        QCOMPARE(sub->remotePerm.toString(), QStringLiteral("DNVCKR"));
        QVERIFY(!sub->remotePerm.hasPermission(RemotePermissions::IsShared));
        QVERIFY(list.entry("shared")->remotePerm.hasPermission(RemotePermissions::IsShared));
        QCOMPARE(list.entry("adminshare")->owner, QByteArray("admin"));

        // The folder's own ETag first, then every entry's.
        QVERIFY(!list.etag.isEmpty());
        QVERIFY(list.etagConcatenation.startsWith(list.etag));
        QVERIFY(list.etagConcatenation.size() > list.etag.size());
    }

    void testDataFingerprint()
    {
        QVERIFY(_server->setProperties(_server->user(), QString(), { { "data-fingerprint", "fp-1" } }));
        const Listing root = listDirectory(_account, QString(), true);
        // Taken back before the checks, because a failed check returns from the function at once
        // and the property would stay set for the later tests that expect "[empty]".
        QVERIFY(_server->setProperties(_server->user(), QString(), { { "data-fingerprint", QJsonValue() } }));
        QVERIFY(root.ok);
        QCOMPARE(root.dataFingerprint, QByteArray("fp-1"));
    }

    void testShareTypesOnlyAskedOfNewServers()
    {
        // The folder is the same one that testListing sees as shared. With version 9.1.0 the mark
        // is missing, as share types are not requested and the R alone does not set it.
        const Listing list = listDirectory(serverAccount(*_server, QStringLiteral("9.1.0")), QStringLiteral("list"));
        QVERIFY(list.ok);
        QVERIFY(!list.entry("shared")->remotePerm.hasPermission(RemotePermissions::IsShared));
    }

    void testMountedStorage()
    {
        const Listing mount = listDirectory(_account, QStringLiteral("mount"));
        QVERIFY(mount.ok);
        // These are the permissions of the listed folder itself. They decide how the M of its
        // entries is read: below a mounted folder it becomes IsMountedSub, so only the top of a
        // mount counts as the mount point.
        QVERIFY(mount.firstPermissions.first().hasPermission(RemotePermissions::IsMounted));
        const trelk_file_stat_s *inner = mount.entry("inner");
        QVERIFY(inner);
        QVERIFY(!inner->remotePerm.hasPermission(RemotePermissions::IsMounted));
        QVERIFY(inner->remotePerm.hasPermission(RemotePermissions::IsMountedSub));

        // Outside mounted storage a mount point stays mounted.
        const Listing root = listDirectory(_account, QString(), true);
        QVERIFY(root.entry("mount")->remotePerm.hasPermission(RemotePermissions::IsMounted));
    }

    void testListingErrors_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        // Left empty where the wording does not matter: testListingErrors then only requires that
        // there is some text.
        QTest::addColumn<QString>("message");

        const QString path = QStringLiteral("/remote.php/*/list");
        QTest::newRow("404") << faultRule(path, 404) << ENOENT << QString();
        QTest::newRow("403") << faultRule(path, 403) << 10018 << QString();
        QTest::newRow("409") << faultRule(path, 409) << EINVAL << QString();
        QTest::newRow("507") << faultRule(path, 507) << ENOSPC << QString();
        QTest::newRow("500") << faultRule(path, 500) << EIO << QString();
        // An error page is kept whole for the texts, though a listing is read as it comes.
        QTest::newRow("500 with a page of 2 MB")
            << QJsonObject { { "path", path }, { "status", 500 }, { "body", "{{x}}" }, { "repeat", 2 << 20 } } << EIO << QString();
        // Differs from the next row by the reason phrase alone, yet the code is 10017 instead of
        // 10014, so the phrase has to make it from the reply to the error code.
        QJsonObject storage = faultRule(path, 503);
        storage["reason"] = "Storage not available";
        QTest::newRow("503 storage") << storage << 10017 << QString();
        QTest::newRow("503 service") << faultRule(path, 503) << 10014 << QString();
        QTest::newRow("207 not XML") << QJsonObject { { "path", path }, { "status", 207 }, { "body", "hello" } }
                                     << 10011 << notXml;
        QTest::newRow("malformed XML")
            << QJsonObject { { "path", path }, { "malformed_body", true } } << 10011 << notXml;
        // The XML itself is well-formed here; a reply without a single response gets the same code
        // and text as one that cannot be parsed.
        QTest::newRow("empty multistatus") << xmlReply(path, multistatus(QString())) << 10011 << notXml;
        QTest::newRow("entry outside the folder")
            << xmlReply(path,
                   multistatus(response("/remote.php/webdav/list/", "<d:getetag>\"1\"</d:getetag>")
                       + response("/remote.php/webdav/other/x", "<d:getetag>\"2\"</d:getetag>")))
            << 10011 << QStringLiteral("Server error: PROPFIND reply names a path outside the listed folder");
        // The length is missing on purpose. completeFile below adds it for the rows that are about
        // something else.
        const QString fileProps = QStringLiteral("<d:resourcetype/><d:getetag>\"f\"</d:getetag>"
                                                 "<kz:id>00000009kzdev</kz:id><kz:permissions>WDNV</kz:permissions>");
        // The folder's own entry gets by with nothing but an ETag, as testListingWithOnlyItself
        // shows, so it is the file's missing length that fails this row.
        QTest::newRow("file without length")
            << xmlReply(path,
                   multistatus(response("/remote.php/webdav/list/", "<d:getetag>\"1\"</d:getetag>")
                       + response("/remote.php/webdav/list/f.txt", fileProps)))
            << 10011 << missingData;
        // Taken for the folder itself, a file would be dropped and look removed on the server.
        const QString completeFile = fileProps + QStringLiteral("<d:getcontentlength>3</d:getcontentlength>");
        QTest::newRow("a file before the folder itself")
            << xmlReply(path,
                   multistatus(response("/remote.php/webdav/list/f.txt", completeFile)
                       + response("/remote.php/webdav/list/",
                           "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"1\"</d:getetag>"
                           "<kz:id>00000001kzdev</kz:id><kz:permissions>WDNVCK</kz:permissions>")))
            << 10011 << missingData;
        QTest::newRow("no entry for the folder itself")
            << xmlReply(path, multistatus(response("/remote.php/webdav/list/f.txt", completeFile))) << 10011 << missingData;
        // Another host that a redirect led to answers with a page, not with an error.
        QTest::newRow("a plain 200") << faultRule(path, 200, {}, QStringLiteral("Welcome")) << 10011
                                     << QStringLiteral("The server's answer is not a folder listing");
        QTest::newRow("connection closed") << QJsonObject { { "path", path }, { "close", true } } << EIO << QString();
        // A body that breaks off is a network failure with EIO, not bad XML with 10011, although
        // the part that did arrive cannot be parsed to its end either.
        QTest::newRow("207 cut short")
            << QJsonObject { { "path", path }, { "drop_after_bytes", 100 } } << EIO << QString();
        // 600 << 20 is 629145600, which is 600 MB and so above the limit of 512 MB named in the
        // text.
        QTest::newRow("more than a listing may be")
            << QJsonObject { { "path", path }, { "content_length", 600 << 20 } } << EIO
            << QStringLiteral("The server's reply is larger than 512 MB and was not read");
    }

    void testListingErrors()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(QString, message);

        QVERIFY(_server->addFault(fault) > 0);
        const Listing list = listDirectory(_account, QStringLiteral("list"));
        // Separates a reported error from a job that gave no result within the time limit; ok is
        // false in both cases.
        QVERIFY(list.finished);
        QVERIFY(!list.ok);
        QCOMPARE(list.code, code);
        if (!message.isEmpty())
            QCOMPARE(list.message, message);
        else
            QVERIFY(!list.message.isEmpty());
    }

    void testLargeListings_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("root");
        QTest::addColumn<qint64>("memory"); // what a listing may take; 0: the program's own bound
        QTest::addColumn<int>("code"); // 0: listed
        QTest::addColumn<QString>("message");

        // Given in entries rather than bytes: 100 times the cost that one entry is charged, so the
        // rows with 50 and 150 stay on their sides of the bound if that cost changes.
        const qint64 hundred = 100 * listingEntryCost;
        const QString tooLarge = QStringLiteral("The folder lists more entries than fit in the memory one folder's "
                                                "listing may take (%1)")
                                     .arg(Utility::octetsToString(hundred));
        QTest::newRow("50 entries where 100 fit: listed") << 50 << false << hundred << 0 << QString();
        // The body comes in many pieces, none of them held for long.
        QTest::newRow("20000 entries, 6 MB, the program's bound: listed") << 20000 << false << qint64(0) << 0 << QString();
        // 10018 is also what a 403 gives, so the folder is treated like a forbidden one: left out
        // while the run goes on.
        QTest::newRow("150 entries where 100 fit: only this folder is left out")
            << 150 << false << hundred << 10018
            << QStringLiteral("The folder list is left out: it lists more entries than fit in the memory one folder's "
                              "listing may take (%1). It is listed again once it changes on the server.")
                   .arg(Utility::octetsToString(hundred));
        // For the root the same excess gives EIO, which fails the run, and the text lacks the
        // promise that the folder is listed again later.
        QTest::newRow("the root of the run: the run fails with the text") << 150 << true << hundred << EIO << tooLarge;
    }

    // A folder of many entries is listed as far as memory allows, whatever its number; past that only this
    // folder is left out, with a text, while the reply is still coming.
    void testLargeListings()
    {
        QFETCH(int, files);
        QFETCH(bool, root);
        QFETCH(qint64, memory);
        QFETCH(int, code);
        QFETCH(QString, message);

        const qint64 saved = LsColXMLParser::maxListingMemory;
        if (memory > 0)
            LsColXMLParser::maxListingMemory = memory;
        // The bound is static and applies to every listing in the process. The guard puts it back
        // even when a failed check leaves the function early.
        const auto restore = qScopeGuard([&] { LsColXMLParser::maxListingMemory = saved; });
        QVERIFY(_server->addFault(manyEntries(QStringLiteral("list"), files)) > 0);
        // An account of its own: a listing refused for its size is remembered by the account.
        const Listing list = listDirectory(serverAccount(*_server, QStringLiteral("10.0.0")), QStringLiteral("list"), root);
        QVERIFY(list.finished);
        QCOMPARE(list.code, code);
        QCOMPARE(list.message, message);
        // The repeated entries all have the same name, so this count also shows that duplicates
        // are kept and not merged.
        if (code == 0)
            QCOMPARE(int(list.entries.size()), files);
    }

    // A listing refused for its size is not fetched again while the folder stays as it was: only its ETag is
    // asked, until it changes.
    void testLargeListingNotFetchedAgainUntilItChanges()
    {
        const qint64 saved = LsColXMLParser::maxListingMemory;
        // Room for 100 entries, while the folder below gets 150 files: the first listing has to be
        // refused.
        LsColXMLParser::maxListingMemory = 100 * listingEntryCost;
        const auto restore = qScopeGuard([&] { LsColXMLParser::maxListingMemory = saved; });
        // The folder goes again afterwards: the other tests list the whole tree.
        const auto removeFolder = qScopeGuard([&] {
            // Deletes the files on disk, past the server, which is why a rescan has to follow
            // before other tests list the tree.
            QDir(_server->userFilePath(_server->user(), QStringLiteral("huge"))).removeRecursively();
            _server->rescan(_server->user());
        });
        for (int i = 0; i < 150; ++i)
            QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("huge/f%1").arg(i), "x"));
        // One account for all three listings, because it is the account that remembers the
        // refusal. A new one each time would fetch the full listing again.
        const AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        // Gives the Depth of each PROPFIND since the last call and then clears the log, so every
        // comparison below covers just the listing before it.
        const auto depths = [&] {
            QStringList out;
            for (const QJsonValue &entry : _server->requestLog()) {
                if (loggedMethod(entry) == QLatin1String("PROPFIND"))
                    out << loggedHeader(entry, QStringLiteral("Depth"));
            }
            _server->clearRequestLog();
            return out;
        };

        const Listing first = listDirectory(account, QStringLiteral("huge"));
        QCOMPARE(first.code, 10018);
        QCOMPARE(depths(), QStringList { "1" });
        const Listing again = listDirectory(account, QStringLiteral("huge"));
        QCOMPARE(again.code, 10018);
        QCOMPARE(again.message, first.message);
        // One Depth 0 request and no full listing: the ETag was unchanged, so the earlier refusal
        // is repeated with the same code and text.
        QCOMPARE(depths(), QStringList { "0" });

        // Changes the folder's ETag. The bound is then raised to 200 entries, so that the 150 + 1
        // = 151 files fit and the new attempt can succeed.
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("huge/new"), "x"));
        LsColXMLParser::maxListingMemory = 200 * listingEntryCost;
        const Listing changed = listDirectory(account, QStringLiteral("huge"));
        QVERIFY2(changed.ok, qPrintable(changed.message));
        QCOMPARE(int(changed.entries.size()), 151);
        // First the check of the ETag, which now differs, and only then the full listing.
        QCOMPARE(depths(), QStringList({ "0", "1" }));
    }

    void testListingWithOnlyItself()
    {
        const QString path = QStringLiteral("/remote.php/*/list");
        QVERIFY(_server->addFault(xmlReply(path, multistatus(response("/remote.php/webdav/list/", "<d:getetag>\"1\"</d:getetag>")))) > 0);
        const Listing list = listDirectory(_account, QStringLiteral("list"));
        QVERIFY(list.ok);
        // A folder that lists only itself is empty, and that is a success. A reply without any
        // response, in contrast, is an error in testListingErrors.
        QVERIFY(list.entries.empty());
        QCOMPARE(list.etag, QStringLiteral("\"1\""));
    }

    // ---- the bridge ----

    void testUpdateListsTheServer()
    {
        Bridge bridge(_account);
        // The update asks for one folder after another, so more than one ETag must come through,
        // not just that of the root.
        QSignalSpy etags(&bridge.mainThread, &DiscoveryMainThread::etag);
        QCOMPARE(runUpdate(bridge), 0);
        QVERIFY(hasRemote(bridge.context, "list/file.txt"));
        QVERIFY(hasRemote(bridge.context, "list/sub/inner.txt"));
        QVERIFY(hasRemote(bridge.context, "mount/inner/deep.txt"));
        QVERIFY(!bridge.context.remoteRootPerms.isNull());
        QCOMPARE(bridge.mainThread.dataFingerprint, QByteArray("[empty]"));
        QVERIFY(etags.count() > 1);
        // The hooks for the run are gone, the directory hooks stay.
        QVERIFY(!bridge.context.hooks.isBlackListed);
        QVERIFY(!bridge.context.hooks.directoryReported);
        QVERIFY(bridge.context.hooks.openRemoteDir);
    }

    void testUpdateOfASubfolder()
    {
        Bridge bridge(_account);
        QCOMPARE(runUpdate(bridge, QStringLiteral("/list/")), 0);
        // The paths start below the synced folder: what a run on the root knows as "list/file.txt"
        // is "file.txt" here.
        QVERIFY(hasRemote(bridge.context, "file.txt"));
        QVERIFY(hasRemote(bridge.context, "sub/inner.txt"));
        // The expected string goes through the same parser and writer, so the order of the letters
        // plays no part.
        QCOMPARE(bridge.context.remoteRootPerms.toString(), RemotePermissions::fromServerString("WDNVCKR").toString());
    }

    void testFailedListingReachesTheCore_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        // The result tells where coreStatus is to be found: with -1 it is the status of the
        // context, with 0 that of the entry for the folder left out.
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("coreStatus");

        QTest::newRow("root 503") << "/remote.php/webdav/" << 503 << "" << -1 << int(TRELK_STATUS_SERVICE_UNAVAILABLE);
        QTest::newRow("root 404") << "/remote.php/webdav/" << 404 << "" << -1 << int(TRELK_STATUS_NOT_FOUND);
        QTest::newRow("sub 500") << "/remote.php/webdav/list/sub" << 500 << "" << -1 << int(TRELK_STATUS_HTTP_ERROR);
        // Forbidden and unavailable storage below the root leave that folder out, not the run.
        QTest::newRow("sub 403") << "/remote.php/webdav/list/sub" << 403 << "" << 0 << int(TRELK_STATUS_FORBIDDEN);
        QTest::newRow("sub 503 storage") << "/remote.php/webdav/list/sub" << 503 << "Storage not available" << 0
                                         << int(TRELK_STATUS_STORAGE_UNAVAILABLE);
    }

    void testFailedListingReachesTheCore()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(int, result);
        QFETCH(int, coreStatus);

        QJsonObject rule = faultRule(path, status);
        if (!reason.isEmpty())
            rule["reason"] = reason;
        QVERIFY(_server->addFault(rule) > 0);
        Bridge bridge(_account);
        QCOMPARE(runUpdate(bridge), result);
        if (result < 0) {
            QCOMPARE(int(trelk_get_status(&bridge.context)), coreStatus);
            QVERIFY(trelk_get_status_string(&bridge.context));
        } else {
            // The folder that could not be listed must still have an entry, with the reason in
            // errorStatus. Without the entry it would look as if it were gone from the server.
            const trelk_file_stat_s *sub = bridge.context.remote.findFile("list/sub");
            QVERIFY(sub);
            QCOMPARE(int(sub->errorStatus), coreStatus);
        }
    }

    // A folder too large for memory below the root is left out alone, with its text: the rest of the run goes on.
    void testLargeFolderLeftOutAlone()
    {
        const qint64 saved = LsColXMLParser::maxListingMemory;
        LsColXMLParser::maxListingMemory = 100 * listingEntryCost;
        const auto restore = qScopeGuard([&] { LsColXMLParser::maxListingMemory = saved; });
        QVERIFY(_server->addFault(manyEntries(QStringLiteral("list/sub"), 150)) > 0);
        // An account of its own, since the refusal of list/sub would otherwise be remembered by
        // the shared one and show up in later tests.
        Bridge bridge(serverAccount(*_server, QStringLiteral("10.0.0")));
        QCOMPARE(runUpdate(bridge), 0);
        const trelk_file_stat_s *sub = bridge.context.remote.findFile("list/sub");
        QVERIFY(sub);
        // The same status as after a 403, so the text from folderError() is what tells the two
        // apart. That function takes the path without a leading slash, while its text shows one.
        QCOMPARE(int(sub->errorStatus), int(TRELK_STATUS_FORBIDDEN));
        QVERIFY2(bridge.mainThread.folderError(QStringLiteral("list/sub")).startsWith(QStringLiteral("The folder /list/sub is left out: ")),
            qPrintable(bridge.mainThread.folderError(QStringLiteral("list/sub"))));
        QVERIFY(hasRemote(bridge.context, "list/file.txt"));
        QVERIFY(hasRemote(bridge.context, "mount/inner/deep.txt"));
        QVERIFY(!hasRemote(bridge.context, "list/sub/f0"));
    }

    void testFailedRootListingAsksForTheFingerprintAgain()
    {
        // A failed root listing leaves the next one still the root.
        QVERIFY(_server->addFault(QJsonObject { { "path", "/remote.php/webdav/" }, { "status", 500 }, { "times", 1 } }) > 0);
        Bridge bridge(_account);
        QCOMPARE(runUpdate(bridge), -1);
        // The rule was for one request and the first run has used it up, so this run on the same
        // account gets the real root listing and the fingerprint with it.
        Bridge again(_account);
        QCOMPARE(runUpdate(again), 0);
        QCOMPARE(again.mainThread.dataFingerprint, QByteArray("[empty]"));
    }

    void testAbortWhileListing()
    {
        // The delay of 20 seconds is longer than the 10 seconds allowed for finished below, so a
        // pass means that the abort ended the wait and not the late answer.
        QVERIFY(_server->addFault(QJsonObject { { "path", "/remote.php/webdav/" }, { "delay_ms", 20000 } }) > 0);
        Bridge bridge(_account);
        QSignalSpy finished(bridge.job.data(), &DiscoveryJob::finished);
        bridge.start();
        // The root listing is under way: the worker waits for it.
        QTRY_VERIFY_WITH_TIMEOUT(bridge.mainThread.findChild<DiscoverySingleDirectoryJob *>(), 30000);
        // The context is told first, so the worker already finds the abort when the next call ends
        // its wait. The status has to be "aborted" and not that of a failed listing.
        trelk_request_abort(&bridge.context);
        bridge.mainThread.abort();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 10000);
        QCOMPARE(finished.first().first().toInt(), -1);
        QCOMPARE(int(trelk_get_status(&bridge.context)), int(TRELK_STATUS_ABORTED));
    }

    void testAbortBeforeTheRequestArrives()
    {
        // The main thread aborts while the worker's request is still on its way: the worker stops waiting,
        // and the late request is neither sent nor answered into a record that is gone.
        Bridge bridge(_account);
        QSignalSpy finished(bridge.job.data(), &DiscoveryJob::finished);
        // Atomic because the worker sets it while this thread reads it in a loop.
        std::atomic<bool> posted { false };
        // Direct, so the lambda runs on the worker at the moment of the signal. A queued call
        // would need the event loop of this thread, which must stand still until the abort.
        connect(bridge.job.data(), &DiscoveryJob::doOpendirSignal, this, [&posted] { posted = true; },
            Qt::DirectConnection);
        bridge.start();
        while (!posted) // no event processing here: the request stays queued
            QThread::yieldCurrentThread();
        trelk_request_abort(&bridge.context);
        bridge.mainThread.abort();
        // Events run again from here on, so the request queued before the abort is delivered now.
        // The last two checks show that it starts no job and reaches no server.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 10000);
        QCOMPARE(finished.first().first().toInt(), -1);
        QCOMPARE(int(trelk_get_status(&bridge.context)), int(TRELK_STATUS_ABORTED));
        QCOMPARE(QString::fromUtf8(trelk_get_status_string(&bridge.context)), QStringLiteral("Aborted by the user"));
        QVERIFY(!bridge.mainThread.findChild<DiscoverySingleDirectoryJob *>());
        QCOMPARE(_server->requestLog().size(), 0);
    }

    void testSelectiveSyncBlackList_data()
    {
        QTest::addColumn<QStringList>("blackList");
        // The paths come without a trailing slash, the entries of the list with one. That slash
        // keeps "ab" apart from "a/", while "a" itself and "a/b/c" are matched.
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("listed");

        QTest::newRow("empty list") << QStringList() << QByteArray("a") << false;
        QTest::newRow("only / lists everything") << QStringList { "/" } << QByteArray("x/y") << true;
        QTest::newRow("the folder itself") << QStringList { "a/" } << QByteArray("a") << true;
        QTest::newRow("below it") << QStringList { "a/" } << QByteArray("a/b/c") << true;
        QTest::newRow("a sibling with the same start") << QStringList { "a/" } << QByteArray("ab") << false;
        QTest::newRow("a parent of it") << QStringList { "a/b/" } << QByteArray("a") << false;
        QTest::newRow("several, unsorted") << QStringList { "z/", "c/d/", "a/" } << QByteArray("c/d/e") << true;
        QTest::newRow("before the first") << QStringList { "m/", "x/" } << QByteArray("b") << false;
    }

    void testSelectiveSyncBlackList()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QByteArray, path);
        QFETCH(bool, listed);

        trelk_s context("/tmp/", nullptr);
        DiscoveryJob job(&context);
        // Sorted here because the lookup is called directly, without starting the job; the row
        // "several, unsorted" depends on it.
        std::sort(blackList.begin(), blackList.end());
        job.blackList = blackList;
        QCOMPARE(job.isInSelectiveSyncBlackList(path), listed);
    }

    void testBlackListedFolderIsNotListed()
    {
        Bridge bridge(_account);
        bridge.job->blackList = QStringList { "list/sub/", "big/" };
        QCOMPARE(runUpdate(bridge), 0);
        QVERIFY(hasRemote(bridge.context, "list/file.txt"));
        QVERIFY(!hasRemote(bridge.context, "list/sub"));
        QVERIFY(!hasRemote(bridge.context, "big"));
        // Being absent from the result is not enough: a blacklisted folder must not have been
        // requested either, so the paths in the log are checked as well.
        const QJsonArray log = _server->requestLog();
        for (const QJsonValue &entry : log)
            QVERIFY2(!loggedPath(entry).contains("list/sub") && !loggedPath(entry).contains("big"), qPrintable(loggedPath(entry)));
    }

    void testNewFolders_data()
    {
        // In bytes; -1 turns the questions off, while 0 makes any folder with content too big.
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QStringList>("whiteList");
        QTest::addColumn<QStringList>("leftOut");
        QTest::addColumn<QStringList>("bigFolders");
        QTest::addColumn<int>("sizeQueries");

        const QStringList none;
        // Top-level folders: adminshare, big, ext, list, mount, small.
        QTest::newRow("no limit: nothing asked") << qint64(-1) << none << none << none << 0;
        // "big" holds 8000 bytes, "small" 20; external and admin-shared top-level folders are never asked.
        // Asked: big, list, small, and mount/inner (below a mount point, not mounted itself). A small folder
        // is white-listed, so list/sub and the others below it are not asked about.
        QTest::newRow("limit 4000") << qint64(4000) << none << QStringList { "big" } << QStringList { "big" } << 4;
        // One question fewer than in the row before, 4 - 1 = 3, because a folder on the white list
        // is taken without asking for its size.
        QTest::newRow("white-listed big") << qint64(4000) << QStringList { "big/" } << none << none << 3;
        QTest::newRow("white list / covers all") << qint64(0) << QStringList { "/" } << none << none << 0;
    }

    void testNewFolders()
    {
        QFETCH(qint64, limit);
        QFETCH(QStringList, whiteList);
        QFETCH(QStringList, leftOut);
        QFETCH(QStringList, bigFolders);
        QFETCH(int, sizeQueries);

        Bridge bridge(_account);
        // Options and lists have to be set before runUpdate(), which hands the job over to the
        // worker.
        bridge.job->options.newBigFolderSizeLimit = limit;
        bridge.job->whiteList = whiteList;
        QSignalSpy big(bridge.job.data(), &DiscoveryJob::newBigFolder);
        QSignalSpy external(bridge.job.data(), &DiscoveryJob::newExternalFolder);
        QSignalSpy systemShare(bridge.job.data(), &DiscoveryJob::newSystemShareFolder);
        QCOMPARE(runUpdate(bridge), 0);

        QStringList announced;
        for (const auto &args : qAsConst(big))
            announced << args.first().toString();
        QCOMPARE(announced, bigFolders);
        for (const QString &folder : leftOut)
            QVERIFY(!hasRemote(bridge.context, folder.toUtf8()));
        // Being announced does not keep external folders and admin shares out: their files are
        // synced in every row.
        QVERIFY(hasRemote(bridge.context, "ext/e.txt"));
        QVERIFY(hasRemote(bridge.context, "adminshare/a.txt"));
        // A white list of "/" covers each folder beforehand, so nothing counts as new and these
        // counts do not apply. They do hold without a size limit.
        if (!whiteList.contains("/")) {
            QCOMPARE(external.count(), 2); // "ext" and "mount": announced and synced
            // Only the top-level admin share is a system share.
            QCOMPARE(systemShare.count(), 1);
            QCOMPARE(systemShare.first().first().toString(), QStringLiteral("adminshare"));
        }

        int queries = 0;
        const QJsonArray log = _server->requestLog();
        for (const QJsonValue &entry : log) {
            // Listings go out with Depth 1, so a Depth of 0 marks the size queries.
            if (loggedHeader(entry, "Depth") == QLatin1String("0"))
                ++queries;
        }
        QCOMPARE(queries, sizeQueries);
    }

    void testFailedSizeQueryCountsAsSmall()
    {
        // Good for one request only. The size is asked before the folder is listed, so the failure
        // hits the size query and the listing after it gets through.
        QVERIFY(_server->addFault(QJsonObject { { "path", "/remote.php/webdav/big" }, { "method", "PROPFIND" },
                    { "status", 500 }, { "times", 1 } })
            > 0);
        Bridge bridge(_account);
        // With a limit of 0 the 8000 bytes of "big" would be too many if the query had worked, so
        // its being kept can only come from the failure.
        bridge.job->options.newBigFolderSizeLimit = 0;
        // Covers the other folders that would be asked about; "ext" and "adminshare" are exempt
        // anyway. That leaves "big" as the only one.
        bridge.job->whiteList = QStringList { "list/", "small/", "mount/" };
        QSignalSpy big(bridge.job.data(), &DiscoveryJob::newBigFolder);
        QCOMPARE(runUpdate(bridge), 0);
        // "big" failed its size query: kept, and its subfolder is not asked about (white-listed).
        QVERIFY(hasRemote(bridge.context, "big/sub/two.bin"));
        QCOMPARE(big.count(), 0);
    }

    void testProgressReportsAreThrottled()
    {
        trelk_s context("/tmp/", nullptr);
        DiscoveryJob job(&context);
        QSignalSpy discovered(&job, &DiscoveryJob::folderDiscovered);
        // The callback is static and gets its job through the last argument. Two calls in quick
        // succession give one report, that of the first, and its name is the last part of the
        // path, percent-decoded: "a/b%20c" gives "b c".
        DiscoveryJob::update_job_update_callback(false, "a/b%20c", &job);
        DiscoveryJob::update_job_update_callback(true, "/x/y", &job);
        QCOMPARE(discovered.count(), 1);
        QCOMPARE(discovered.first().at(1).toString(), QStringLiteral("b c"));

        // A second job, so that the report just made by the first cannot be what holds this one
        // back: a path without a slash is not reported even as the first call.
        DiscoveryJob other(&context);
        QSignalSpy top(&other, &DiscoveryJob::folderDiscovered);
        DiscoveryJob::update_job_update_callback(false, "top", &other);
        QCOMPARE(top.count(), 0);
        // A call without a job must simply return; there is nothing to compare, the test passes if
        // it survives.
        DiscoveryJob::update_job_update_callback(false, "x/y", nullptr);
    }
};

// Sets up a QCoreApplication without a GUI; network replies and the queued calls between the
// threads need its event handling.
QTEST_GUILESS_MAIN(TestDiscoveryPhase)
#include "testdiscoveryphase.moc"
