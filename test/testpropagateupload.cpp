/*
 * Drives a KestrumPropagator through uploads to a DevServer that all tests share, and checks the
 * outcome on both sides. A test sets faults on the server, builds a Run (sync folder, journal,
 * account and propagator), writes a local file, turns it into an item with upItem() and propagates
 * it. It then compares the item's status, the server's copy, the journal and the request log.
 * Faults must be in place before the run starts, and the log has to be cleared after any
 * preparation that should not count. Run::reset() followed by another propagate() plays the next
 * sync run on the same journal.
 */
#include "devproxy.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateupload.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Uploads through the propagator against the development server: a single PUT, fixed chunks and dynamic
// chunks, with their headers on the wire, asynchronous completion, resume across runs, and the faults an
// upload must survive without recording a file as synced that is not.
namespace {

// Fills the buffer from a xorshift generator, so the same size and seed give the same bytes and a
// test can rebuild the content instead of keeping it. The state must not be zero, because shifts
// and XOR would keep it zero; the "| 1" sees to that. It also makes an even seed equal to the odd
// one after it: 72 and 73 give the same content, so two versions of a file need seeds that differ
// beyond the lowest bit.
QByteArray testContent(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = seed | 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

// Builds the form that both the KZ-Checksum header and the journal's checksumHeader are compared
// with: the type name, a colon and the digest in lower-case hex. The type has to agree with the
// one announced in capabilities().
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// The sizes in the test tables are chosen around this value: 100000 still goes in one PUT, 200000
// makes two full chunks, 250000 makes two full ones and one of 50000, and 350000 makes four.
// Changing it shifts the expected chunk counts, names and offsets throughout.
const qint64 chunkSize = 100000;
// More than a connection buffers: a server that does not read it makes the sender fail mid-body.
const int bigChunkSize = 8 << 20;

// Selects what the server announces, not how a given file travels: a file of at most one chunk
// goes up as a single PUT under both values. Only larger files show the difference between
// numbered chunk names and an upload folder.
enum class Protocol { Plain, NewChunking };

// Builds the capability map of the account. The chunking version "1.0" leads to dynamic chunks,
// while a null string leaves the propagator with fixed ones. SHA1 is both the only supported and
// the preferred checksum type, which is why the tests can expect sha1Header() on the wire and in
// the journal.
QVariantMap capabilities(Protocol protocol)
{
    return {
        { QStringLiteral("dav"),
            QVariantMap{ { QStringLiteral("chunking"), protocol == Protocol::NewChunking ? QStringLiteral("1.0") : QString() } } },
        { QStringLiteral("checksums"),
            QVariantMap{ { QStringLiteral("supportedTypes"), QStringList{ QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } },
    };
}

// The requests of every run's account, so that a test compares only its own runs' entries of the request log.
SentRequests &sentRequests()
{
    // Created on first use and kept until the process ends, so it outlives the accounts of the
    // single runs. Each Run adds its own network access manager to it.
    static SentRequests sent;
    return sent;
}

} // namespace

// Lets QTest::addColumn() and QFETCH carry the enum in a QVariant. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace and ahead of the first use as a
// column type.
Q_DECLARE_METATYPE(Protocol)
Q_DECLARE_METATYPE(trelk_instructions_e)

class TestPropagateUpload : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase() and used by all tests. init() resets faults, the log and the
    // async settings but removes no user files, so what one test uploads is still there for the
    // next. Tests therefore use names of their own, or write or remove the server's copy before
    // they start.
    std::unique_ptr<DevServer> _server;

    // One client with its own folder, journal and account. The order of the members matters: local
    // is computed from tmp, and the propagator holds a plain pointer to the journal. As members
    // are destroyed in reverse, the propagator goes before the journal, and the temporary folder
    // goes last.
    struct Run
    {
        QTemporaryDir tmp;
        // The trailing slash is needed because the tests build file names as local + path. The
        // journal is put beside this folder and not into it, so it is not among the files being
        // synced.
        QString local = tmp.path() + QStringLiteral("/sync/");
        AccountPtr account;
        std::unique_ptr<SyncJournalDb> journal;
        std::unique_ptr<KestrumPropagator> propagator;

        // The account and the journal must exist before reset(), which hands both to the
        // propagator. The account's manager is registered with sentRequests() before anything is
        // sent; a request from a manager that is not watched would be missing from requests().
        Run(const DevServer &server, Protocol protocol)
        {
            QDir().mkpath(local);
            journal = std::make_unique<SyncJournalDb>(tmp.path() + QStringLiteral("/journal.db"));
            account = serverAccount(server);
            account->setCapabilities(capabilities(protocol));
            sentRequests().watch(account->networkAccessManager());
            reset();
        }

        // Replaces only the propagator, which is how a test starts a second run. Resume points and
        // records survive in the journal, while what the propagator held in memory, such as
        // _folderQuota, is lost, as are signal connections and spies on the old object. The chunk
        // size returns to chunkSize, so a test with other options has to set them again
        // afterwards.
        void reset()
        {
            propagator = std::make_unique<KestrumPropagator>(account, local, QStringLiteral("/"), journal.get());
            setFixedChunks(chunkSize);
        }

        /** Every chunk of an upload has @p size bytes (the last one what is left). */
        void setFixedChunks(qint64 size)
        {
            SyncOptions options;
            // Equal initial, minimum and maximum sizes leave the adaptation of dynamic chunks no
            // room, which makes the number of chunks and their offsets predictable.
            options.initialChunkSize = options.minChunkSize = options.maxChunkSize = size;
            propagator->setSyncOptions(options);
        }

        // Runs one item to its end and returns its status; NoStatus means that the time ran out.
        // QSignalSpy::wait() counts only signals that arrive after it was called, so this relies
        // on finished() coming out of the event loop and not from within start(). Tests that must
        // act while the upload is under way start the propagator themselves instead.
        SyncFileItem::Status propagate(const SyncFileItemPtr &item, int timeoutMs = 20000)
        {
            QSignalSpy finished(propagator.get(), &KestrumPropagator::finished);
            propagator->start({ item });
            if (!finished.wait(timeoutMs))
                return SyncFileItem::NoStatus;
            return item->status;
        }

        /** Writes a local file that has rested long enough to be uploaded. */
        bool write(const QString &path, const QByteArray &content)
        {
            // The time is set after the content, since writing would bring it back to the present.
            // Without the 60 seconds the upload would be put off as just written, the case that
            // testFileAge() covers.
            return writeFile(local + path, content)
                && FileSystem::setModTime(local + path, QDateTime::currentSecsSinceEpoch() - 60);
        }

        // A path without a row leaves the default record, so callers must ask isValid() before
        // they read a field. An invalid record is also how the failure tests see that a file was
        // not noted as synced.
        SyncJournalFileRecord record(const QString &path) const
        {
            SyncJournalFileRecord rec;
            journal->getFileRecord(path.toUtf8(), &rec);
            return rec;
        }
    };

    // Does the part of discovery: the item gets the size and time the file has at this moment. The
    // file must therefore be written first, and whatever happens to it afterwards is a local
    // change that the upload has to notice. The etag and permissions stay empty; a test that
    // replaces a version on the server fills in the etag itself, as it becomes the condition of
    // the upload.
    SyncFileItemPtr upItem(const Run &run, const QString &path, trelk_instructions_e instruction = TRELK_INSTRUCTION_NEW)
    {
        const QString file = run.local + path;
        auto item = SyncFileItemPtr::create();
        item->file = path;
        item->originalFile = path;
        item->type = ItemTypeFile;
        item->direction = SyncFileItem::Up;
        item->instruction = instruction;
        item->size = FileSystem::getSize(file);
        item->modtime = FileSystem::getModTime(file);
        return item;
    }

    // Asks with a HEAD request from a manager of its own, which sentRequests() does not watch, so
    // the question never shows up in requests(). The path is resolved as a URL: a name with a
    // blank, a percent sign or a line break must be percent-encoded by the caller. The result is
    // normalised so that it can be compared with the etag in a journal record.
    QByteArray serverEtag(const QString &path)
    {
        QNetworkAccessManager nam;
        QNetworkRequest request(_server->davUrl().resolved(QUrl(path)));
        request.setRawHeader("Authorization", _server->basicAuthorization());
        QNetworkReply *reply = nam.head(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait();
        // The reply stays alive until the event loop runs again or its parent nam is destroyed at
        // the end of the function, so the header can still be read in the next statement.
        reply->deleteLater();
        return Utility::normalizeEtag(reply->rawHeader("ETag"));
    }

    // The download of a new server file "other.bin" ("other"), answered a second late: still on its way when an
    // upload of the same run fails. Null when the server could not be set up.
    SyncFileItemPtr slowDownload()
    {
        // The file is written and scanned first, so that the server knows it by the time its ETag
        // is asked for. addFault() returns the number of the rule, and anything not above zero
        // counts as a failure.
        if (!_server->writeUserFile(_server->user(), QStringLiteral("other.bin"), "other") || !_server->rescan()
            || _server->addFault({ { "method", "GET" }, { "path", "*/other.bin" }, { "delay_ms", 1000 } }) <= 0) {
            return nullptr;
        }
        auto other = SyncFileItemPtr::create();
        other->file = other->originalFile = QStringLiteral("other.bin");
        other->type = ItemTypeFile;
        other->direction = SyncFileItem::Down;
        other->instruction = TRELK_INSTRUCTION_NEW;
        // The delay applies to GET only, so this HEAD is answered at once.
        other->etag = serverEtag(other->file);
        // The length of the content "other"; it has to follow if the text written above changes.
        other->size = 5;
        return other;
    }

    // Also forgets the requests the runs sent so far: those a run aborted may reach the server's log later.
    bool clearRequestLog()
    {
        sentRequests().clear();
        return _server->clearRequestLog();
    }

    // The requests of the transfer, sent by a run since the log was cleared; the listing of its folder at the end
    // of the run is left out.
    QList<QJsonValue> requests(const QString &method = QString())
    {
        // Walks the server's log in its own order and keeps what the watched managers sent, so
        // HEAD requests from serverEtag() drop out. An empty method stands for all of them. A
        // delayed request is listed after those that overtook it, which the tests of parallel
        // chunks use to see what ran side by side.
        QList<QJsonValue> found;
        for (const QJsonValue &entry : _server->requestLog()) {
            if (!sentRequests().contains(entry) || isPermissionsQuery(entry))
                continue;
            if (method.isEmpty() || loggedMethod(entry) == method)
                found.append(entry);
        }
        return found;
    }

    // The path decides, because a resumed dynamic upload also sends a PROPFIND, to list the chunks
    // in its folder below /dav/uploads/. That one belongs to the transfer and must stay visible to
    // testNewChunkingResume().
    static bool isPermissionsQuery(const QJsonValue &entry)
    {
        return loggedMethod(entry) == QLatin1String("PROPFIND") && !loggedPath(entry).contains(QLatin1String("/dav/uploads/"));
    }

private slots:
    // Runs once before all tests. If the server does not come up, the failed check here makes Qt
    // Test skip the test functions, so they need not ask whether _server exists.
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    // Runs before each row of each test, which is why a test may leave a fault without "times"
    // behind or switch async_uploads on without switching it off again.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(clearRequestLog());
        QVERIFY(_server->setSettings({ { "async_uploads", false }, { "async_error", "" } }));
    }

    // The entries in wire are wildcard patterns. A fixed chunk is named after the file, with the
    // transfer number, the count of chunks and the index behind it: 250000 bytes give "-3-0" to
    // "-3-2". The transfer number differs from run to run, hence the star.
    void testUpload_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("existing"); // the server has an older version that the upload replaces
        QTest::addColumn<bool>("async");
        QTest::addColumn<QStringList>("wire"); // method and last path segment of every request

        QTest::newRow("single PUT of a new file") << Protocol::Plain << 1000 << false << false << QStringList{ "PUT up.bin" };
        QTest::newRow("empty file") << Protocol::Plain << 0 << false << false << QStringList{ "PUT up.bin" };
        QTest::newRow("single PUT replacing a version") << Protocol::Plain << 1000 << true << false
                                                        << QStringList{ "PUT up.bin" };
        // The upper edge of the single PUT: a file of exactly 100000 bytes must not open an upload
        // folder for one chunk.
        QTest::newRow("exactly one chunk goes in one PUT, also with new chunking")
            << Protocol::NewChunking << int(chunkSize) << false << false << QStringList{ "PUT up.bin" };
        QTest::newRow("fixed chunks") << Protocol::Plain << 250000 << true << false
                                      << QStringList{ "PUT up.bin-chunking-*-3-0", "PUT up.bin-chunking-*-3-1",
                                             "PUT up.bin-chunking-*-3-2" };
        // 200000 divides evenly by the chunk size, so the count must be 2; rounding up carelessly
        // would add an empty third chunk.
        QTest::newRow("two chunks exactly") << Protocol::Plain << 200000 << false << false
                                            << QStringList{ "PUT up.bin-chunking-*-2-0", "PUT up.bin-chunking-*-2-1" };
        // Dynamic chunks are named by an eight-digit index inside a folder that the MKCOL creates.
        // Only the MOVE of ".file" turns them into the target file, so it has to be the last
        // request.
        QTest::newRow("dynamic chunks") << Protocol::NewChunking << 250000 << true << false
                                        << QStringList{ "MKCOL *", "PUT 00000000", "PUT 00000001", "PUT 00000002",
                                               "MOVE .file" };
        QTest::newRow("asynchronous single PUT is polled") << Protocol::Plain << 1000 << false << true
                                                           << QStringList{ "PUT up.bin", "GET *" };
        QTest::newRow("asynchronous fixed chunks are polled")
            << Protocol::Plain << 250000 << false << true
            << QStringList{ "PUT up.bin-chunking-*-3-0", "PUT up.bin-chunking-*-3-1", "PUT up.bin-chunking-*-3-2", "GET *" };
    }

    void testUpload()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);
        QFETCH(bool, existing);
        QFETCH(bool, async);
        QFETCH(QStringList, wire);

        const QByteArray content = testContent(size, 3);
        if (existing)
            QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("up.bin"), "older version"));
        // Set before the run, as the server decides with this whether the request that completes
        // the file is answered with a result or with an address to poll.
        QVERIFY(_server->setSettings({ { "async_uploads", async } }));
        Run run(*_server, protocol);
        QVERIFY(run.write(QStringLiteral("up.bin"), content));
        auto item = upItem(run, QStringLiteral("up.bin"), existing ? TRELK_INSTRUCTION_SYNC : TRELK_INSTRUCTION_NEW);
        if (existing) {
            // As discovery lists it.
            item->etag = serverEtag(QStringLiteral("up.bin"));
            item->remotePermissions = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
        } else
            QFile::remove(_server->userFilePath(_server->user(), QStringLiteral("up.bin")));
        // The rescan lets the server take note of files that were written or removed on its disk
        // directly. The log is cleared after it, right before the run, so that the preparation
        // above leaves nothing to compare.
        QVERIFY(_server->rescan() && clearRequestLog());

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        const QList<QJsonValue> log = requests();

        QVERIFY(_server->userFile(_server->user(), QStringLiteral("up.bin")) == content);
        // The server must have applied the local modification time; otherwise the file would carry
        // the time of its upload.
        QCOMPARE(QFileInfo(_server->userFilePath(_server->user(), QStringLiteral("up.bin"))).lastModified().toSecsSinceEpoch(),
            item->modtime);
        const SyncJournalFileRecord record = run.record(QStringLiteral("up.bin"));
        QVERIFY(record.isValid());
        // As a listing reports it: anything else makes the next run take the file for changed on the server.
        QCOMPARE(record.etag, serverEtag(QStringLiteral("up.bin")));
        QVERIFY(!record.fileId.isEmpty());
        QCOMPARE(record.size, qint64(size));
        QCOMPARE(record.modtime, item->modtime);
        QCOMPARE(record.checksumHeader, sha1Header(content));
        // The file's folder is listed once at the end of the run, which gives a new file its permissions.
        QCOMPARE(record.remotePerm.toString(), QStringLiteral("WDNVR"));
        // requests() hides the listing of the folder, so the raw log is searched to make sure it
        // was sent exactly once.
        const QJsonArray all = _server->requestLog();
        QCOMPARE(std::count_if(all.begin(), all.end(),
                     [](const QJsonValue &entry) { return sentRequests().contains(entry) && isPermissionsQuery(entry); }),
            1);
        // A finished upload must leave neither a resume point nor a poll address, because the next
        // run would take either one up again.
        QVERIFY(!run.journal->getUploadInfo(QStringLiteral("up.bin")).valid);
        QVERIFY(run.journal->getPollInfos().isEmpty());

        QStringList seen;
        for (const QJsonValue &entry : log) {
            // Keeps the last segment of the decoded path: a PUT to
            // /remote.php/dav/files/alice/up.bin becomes "PUT up.bin". The whole path would bring
            // the changing number of the upload folder into the comparison with file names.
            const QString path = QUrl::fromPercentEncoding(loggedPath(entry).toUtf8());
            const QString request = loggedMethod(entry) + QLatin1Char(' ') + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            // The poll asks as often as the server says "unfinished".
            if (seen.isEmpty() || !request.startsWith(QLatin1String("GET ")) || seen.last() != request)
                seen.append(request);
        }
        QCOMPARE(seen.size(), wire.size());
        // wildcardToRegularExpression() returns an anchored expression, so a pattern has to cover
        // the whole entry: "PUT up.bin" does not accept "PUT up.bin-chunking-7-3-0".
        for (int i = 0; i < wire.size(); ++i)
            QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(wire.at(i))).match(seen.at(i)).hasMatch(),
                qPrintable(seen.join(QStringLiteral(", "))));

        // Headers of the request that completes the file.
        QJsonValue last;
        // The completing request is the last one that is not a poll: the single PUT, the last
        // fixed chunk or the MOVE. The polls come after it and do not carry the headers of the
        // upload.
        for (const QJsonValue &entry : log) {
            if (loggedMethod(entry) != QLatin1String("GET"))
                last = entry;
        }
        QCOMPARE(loggedHeader(last, QStringLiteral("X-KZ-Mtime")), QString::number(item->modtime));
        QCOMPARE(loggedHeader(last, QStringLiteral("KZ-Checksum")).toLatin1(), sha1Header(content));
        QCOMPARE(loggedHeader(last, QStringLiteral("KZ-Async")), QStringLiteral("1"));
        QCOMPARE(loggedHeader(last, QStringLiteral("KZ-Total-Length")), QString::number(size));
        // A MOVE is addressed to the assembled chunks, not to the file being replaced, so the ETag
        // of the old version goes into an If header that names the target's path. The PUT variants
        // address the target itself and use If-Match. A new file has no etag and so must have no
        // condition at all.
        const QString etagCondition = loggedHeader(last, loggedMethod(last) == QLatin1String("MOVE") ? QStringLiteral("If") : QStringLiteral("If-Match"));
        QCOMPARE(etagCondition.isEmpty(), !existing);
        if (loggedMethod(last) == QLatin1String("MOVE")) {
            QVERIFY(!hasLoggedHeader(last, QStringLiteral("If-Match")));
            if (existing)
                QVERIFY2(etagCondition.startsWith(QLatin1String("</remote.php/dav/files/alice/up.bin> ([\"")), qPrintable(etagCondition));
        }
        // The checksum covers the whole file, so a chunk that does not complete it must not carry
        // one; the server could only compare it with a part.
        for (const QJsonValue &entry : log) {
            if (loggedMethod(entry) == QLatin1String("PUT") && entry != last)
                QVERIFY(!hasLoggedHeader(entry, QStringLiteral("KZ-Checksum")));
        }
    }

    void testFileSwappedInBeforeItsRecord_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("swapped"); // another file of the same size and time was put in place meanwhile

        QTest::newRow("single PUT, nothing else in place: recorded as uploaded") << Protocol::Plain << 1000 << false;
        QTest::newRow("single PUT, saved anew in place before the answer: compared next") << Protocol::Plain << 1000 << true;
        QTest::newRow("dynamic chunks, saved anew in place before the answer: compared next")
            << Protocol::NewChunking << 250000 << true;
    }

    // The record describes the file the upload read. A file put in its place while it was sent (an editor's save
    // by rename, keeping size and time) must not take the record of the uploaded content: its other inode makes
    // the next run compare it, and upload it.
    void testFileSwappedInBeforeItsRecord()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);
        QFETCH(bool, swapped);

        const QByteArray content = testContent(size, 5);
        // Flipping the lowest bit of the first byte gives content of the same size that still
        // differs from what is uploaded. With the time copied as well, size and time cannot tell
        // the two files apart.
        QByteArray saved = content;
        saved[0] = char(saved.at(0) ^ 1);
        Run run(*_server, protocol);
        const QString path = QStringLiteral("swap.bin");
        const QString local = run.local + path;
        QVERIFY(run.write(path, content));
        QFile::remove(_server->userFilePath(_server->user(), path));
        QVERIFY(_server->rescan());
        auto item = upItem(run, path);
        // Taken before the run: the inode and time of the file that the upload is going to read,
        // for comparison with the record after the swap.
        trelk_file_stat_s uploaded;
        QCOMPARE(trelk_vio_local_stat(QFile::encodeName(local).constData(), &uploaded), 0);

        QString hookProblem;
        // The hook is static and captures local variables by reference, so it must not outlive
        // this function. It runs after the transfer and before the record is written, the moment
        // at which a fresh look at the path would find the wrong file. A QVERIFY in here would
        // only leave the lambda, so a problem is kept in hookProblem and checked after the run.
        KestrumPropagator::beforeTransferRecorded = [&](const SyncFileItem &recorded) {
            if (!swapped || recorded.file != path)
                return;
            // Writing beside the target and renaming over it gives the path another inode. Writing
            // into the file itself would keep the inode, and nothing would be left to tell the two
            // apart by.
            const QString saving = local + QStringLiteral(".saving");
            if (!writeFile(saving, saved) || !FileSystem::setModTime(saving, uploaded.modtime)
                || ::rename(QFile::encodeName(saving).constData(), QFile::encodeName(local).constData()) != 0)
                hookProblem = QStringLiteral("the file could not be put in place");
        };
        // A failed QCOMPARE returns from the function at once; the guard takes the hook away on
        // that path too.
        const auto resetHook = qScopeGuard([] { KestrumPropagator::beforeTransferRecorded = nullptr; });

        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY2(hookProblem.isEmpty(), qPrintable(hookProblem));
        QVERIFY(_server->userFile(_server->user(), path) == content);
        const SyncJournalFileRecord record = run.record(path);
        QVERIFY(record.isValid());
        QCOMPARE(record.size, qint64(size));
        QCOMPARE(record.modtime, uploaded.modtime);
        QCOMPARE(record.checksumHeader, sha1Header(content));
        // The record has to hold the inode of the file that was read. Taken from the path after
        // the rename it would belong to the new file, and the next run would find nothing to
        // compare.
        QCOMPARE(record.inode, uploaded.inode);
        QCOMPARE(fileDiffersFromRecord(local, record), swapped);
    }

    // An empty error means that the text is left open; testRefused() then only asks for some text
    // to be there. The path patterns aim each fault at one request, so the steps before it run
    // normally.
    void testRefused_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error");

        const QString put = QStringLiteral("*/up.bin");
        const QJsonObject move{ { "method", "MOVE" }, { "path", "*/.file" } };
        auto withMove = [&](const QJsonObject &rule) {
            QJsonObject r = move;
            for (auto it = rule.begin(); it != rule.end(); ++it)
                r.insert(it.key(), it.value());
            return r;
        };
        // The server takes the file but does not confirm the modification time in its answer. The
        // upload must not pass as a success then, although the status code alone looks like one.
        QTest::newRow("server without modification times") << Protocol::Plain << 1000
                                                          << QJsonObject{ { "path", put }, { "omit_headers", QJsonArray{ "X-KZ-MTime" } } }
                                                          << SyncFileItem::SoftError << "Server does not support X-KZ-MTime";
        QTest::newRow("202 without poll URL") << Protocol::Plain << 1000 << faultRule(put, 202) << SyncFileItem::NormalError
                                              << "Poll URL missing";
        QTest::newRow("423 locked") << Protocol::Plain << 1000 << faultRule(put, 423) << SyncFileItem::FileLocked << "";
        QTest::newRow("503 stops the run") << Protocol::Plain << 1000 << faultRule(put, 503) << SyncFileItem::FatalError << "";
        QTest::newRow("connection closed") << Protocol::Plain << 1000 << QJsonObject{ { "path", put }, { "close", true } }
                                           << SyncFileItem::NormalError << "";
        QTest::newRow("assembly without file id") << Protocol::NewChunking << 250000
                                                  << withMove({ { "omit_headers", QJsonArray{ "KZ-FileID" } } })
                                                  << SyncFileItem::NormalError << "Missing File ID from server";
        QTest::newRow("assembly without ETag") << Protocol::NewChunking << 250000
                                               << withMove({ { "omit_headers", QJsonArray{ "ETag", "KZ-ETag" } } })
                                               << SyncFileItem::NormalError << "Missing ETag from server";
        QTest::newRow("assembly answered 202") << Protocol::NewChunking << 250000 << withMove({ { "status", 202 } })
                                               << SyncFileItem::NormalError << "Unexpected return code from server (202)";
        // Without a path the rule matches any MKCOL, as the folder's number is not known before
        // the run.
        QTest::newRow("upload folder not created")
            << Protocol::NewChunking << 250000 << QJsonObject{ { "method", "MKCOL" }, { "status", 405 } }
            << SyncFileItem::NormalError << "";
    }

    void testRefused()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);
        QFETCH(QJsonObject, fault);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);

        QVERIFY(_server->addFault(fault) > 0);
        Run run(*_server, protocol);
        QVERIFY(run.write(QStringLiteral("up.bin"), testContent(size, 5)));
        auto item = upItem(run, QStringLiteral("up.bin"));

        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        if (!error.isEmpty())
            QCOMPARE(item->errorString, error);
        // Asked for in all rows, because a failure without a text would leave the user without a
        // reason.
        QVERIFY(!item->errorString.isEmpty());
        // A record would make the next run take the file for synced; without one the upload is
        // tried again.
        QVERIFY(!run.record(QStringLiteral("up.bin")).isValid());
    }

    void testTransferErrorEndsOnlyItsItem_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<SyncFileItem::Status>("answeredStatus"); // should the answer arrive after all
        QTest::addColumn<int>("answeredCode");

        // The server answers, or goes, before it has read a body this large: the answer is mostly lost with
        // the connection.
        const QJsonObject chunk{ { "method", "PUT" }, { "path", "*/up.bin-chunking-*" } };
        const QJsonObject dynamicChunk{ { "method", "PUT" }, { "path", "*/uploads/*/0000000*" } };
        // Takes the rule by value, so chunk and dynamicChunk stay as they are and can serve as the
        // base of several rows.
        auto with = [](QJsonObject rule, const char *key, const QJsonValue &value) {
            rule.insert(QLatin1String(key), value);
            return rule;
        };
        QTest::newRow("500 before the chunk is read") << Protocol::Plain << with(chunk, "status", 500)
                                                      << SyncFileItem::NormalError << 500;
        QTest::newRow("507 before the chunk is read") << Protocol::Plain << with(chunk, "status", 507)
                                                      << SyncFileItem::DetailError << 507;
        QTest::newRow("507 before a dynamic chunk is read") << Protocol::NewChunking << with(dynamicChunk, "status", 507)
                                                            << SyncFileItem::DetailError << 507;
        // A dropped connection brings no answer, so httpErrorCode stays 0 and the test takes its
        // first branch. The last two columns have no say in this row.
        QTest::newRow("connection dropped mid-chunk") << Protocol::Plain << with(chunk, "close", true)
                                                      << SyncFileItem::NormalError << 0;
        QTest::newRow("connection dropped mid-dynamic-chunk")
            << Protocol::NewChunking << with(dynamicChunk, "close", true) << SyncFileItem::NormalError << 0;
    }

    void testTransferErrorEndsOnlyItsItem()
    {
        QFETCH(Protocol, protocol);
        QFETCH(QJsonObject, fault);
        QFETCH(SyncFileItem::Status, answeredStatus);
        QFETCH(int, answeredCode);

        QVERIFY(_server->addFault(fault) > 0);
        // Prepared before the run, since it asks the server for the ETag. The download goes into
        // the same start() call as the upload and is delayed by one second, so it is still open
        // when the upload fails. An error that ended the whole run would keep it from succeeding.
        const SyncFileItemPtr other = slowDownload();
        QVERIFY(other);
        Run run(*_server, protocol);
        run.setFixedChunks(bigChunkSize);
        // 8388608 + 1000 bytes make two chunks, the first of them larger than the connection
        // buffers. This is what has the server's answer or hang-up meet a sender that is not done
        // yet.
        QVERIFY(run.write(QStringLiteral("up.bin"), testContent(bigChunkSize + 1000, 61)));
        auto item = upItem(run, QStringLiteral("up.bin"));

        MessageCapture capture;
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->start({ other, item });
        QVERIFY(finished.wait(30000));
        // Two outcomes are right, depending on whether the answer was read before the closed
        // connection was noticed. With no status code the text must speak of the connection; with
        // one, status and code must be those of the row. In both cases the download has to finish.
        if (item->httpErrorCode == 0) {
            QCOMPARE(item->status, SyncFileItem::NormalError);
            QCOMPARE(item->errorString, QStringLiteral("The server closed the connection during the upload"));
        } else {
            QCOMPARE(item->status, answeredStatus);
            QCOMPARE(int(item->httpErrorCode), answeredCode);
        }
        QCOMPARE(other->status, SyncFileItem::Success);
        QVERIFY(readFile(run.local + other->file) == "other");
    }

    void testRefusedAnswerFailsOnlyItsItem_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("async");
        QTest::addColumn<QJsonObject>("fault");

        // Answers the client stops for what they bring: more than it takes, without end.
        auto endless = [](const char *method, const char *path, int status) {
            // The rules keep a status of success and add 64 MiB of body (64 << 20 = 67108864
            // bytes), so the only thing wrong with the answer is its length. The client must stop
            // reading instead of collecting it all.
            return QJsonObject{ { "method", method }, { "path", path }, { "status", status }, { "extra_body_bytes", 64 << 20 } };
        };
        QTest::newRow("single PUT") << Protocol::Plain << 1000 << false << endless("PUT", "*/up.bin", 201);
        QTest::newRow("fixed chunk") << Protocol::Plain << 250000 << false << endless("PUT", "*/up.bin-chunking-*", 201);
        QTest::newRow("upload folder of dynamic chunks") << Protocol::NewChunking << 250000 << false << endless("MKCOL", "*", 201);
        QTest::newRow("dynamic chunk") << Protocol::NewChunking << 250000 << false << endless("PUT", "*/uploads/*/0000000*", 201);
        QTest::newRow("assembly of dynamic chunks") << Protocol::NewChunking << 250000 << false << endless("MOVE", "*/.file", 201);
        // The PUT itself is answered normally and sends the client polling, so the oversized
        // answer arrives at a different job than in the other rows.
        QTest::newRow("poll of an asynchronous upload") << Protocol::Plain << 1000 << true << endless("GET", "/remote.php/poll/*", 200);
    }

    // The upload fails as an item, with the guard's text; the run goes on, and a download under way completes.
    void testRefusedAnswerFailsOnlyItsItem()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);
        QFETCH(bool, async);
        QFETCH(QJsonObject, fault);

        QVERIFY(_server->setSettings({ { "async_uploads", async } }));
        QVERIFY(_server->addFault(fault) > 0);
        const SyncFileItemPtr other = slowDownload();
        QVERIFY(other);
        Run run(*_server, protocol);
        QVERIFY(run.write(QStringLiteral("up.bin"), testContent(size, 62)));
        auto item = upItem(run, QStringLiteral("up.bin"));

        MessageCapture capture;
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->start({ other, item });
        QVERIFY(finished.wait(30000));
        QCOMPARE(item->status, SyncFileItem::NormalError);
        // The limit in the text is formatted from the same constant the network job uses, so the
        // test follows when the limit changes.
        QCOMPARE(item->errorString, QStringLiteral("The server's reply is larger than %1 and was not read")
                                        .arg(Utility::octetsToString(AbstractNetworkJob::defaultMaxReplySize)));
        QVERIFY(!run.record(QStringLiteral("up.bin")).isValid());
        // The failure is noted against this one file in the journal, which shows that it was
        // handled as an error of the item and not of the run.
        QVERIFY(run.journal->errorBlacklistEntry(QStringLiteral("up.bin")).isValid());
        QCOMPARE(other->status, SyncFileItem::Success);
        QVERIFY(readFile(run.local + other->file) == "other");
    }

    void testChunkSizeAdapts()
    {
        Run run(*_server, Protocol::NewChunking);
        SyncOptions options;
        options.initialChunkSize = chunkSize;
        options.minChunkSize = chunkSize;
        options.maxChunkSize = 150000;
        run.propagator->setSyncOptions(options);
        // The size is chosen so that the bound of a tenth (150000) equals maxChunkSize. With a
        // smaller file the bound would cut the chunks below the maximum, and the offsets below
        // would not fit.
        const int size = 1500000; // a tenth of it is the maximum
        QVERIFY(run.write(QStringLiteral("adapt.bin"), testContent(size, 21)));
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("adapt.bin"))), SyncFileItem::Success);
        // Fast chunks grow to the maximum at once: 100000, then 150000 each.
        QCOMPARE(run.propagator->_chunkSize, qint64(150000));
        QStringList offsets;
        for (const QJsonValue &entry : requests(QStringLiteral("PUT")))
            offsets.append(loggedHeader(entry, QStringLiteral("KZ-Chunk-Offset")));
        // The first chunk still has the initial size, as there is no measurement yet. From 100000
        // on the steps are 150000, up to offset 1450000 for a last chunk of 50000, which makes
        // eleven chunks.
        QStringList expected{ "0" };
        for (int offset = 100000; offset < size; offset += 150000)
            expected.append(QString::number(offset));
        QCOMPARE(offsets, expected);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("adapt.bin")) == testContent(size, 21));
    }

    void testUnusableChunkSize_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<qint64>("size"); // a chunk size from the settings that no upload can use
        QTest::newRow("fixed chunks, 0") << Protocol::Plain << qint64(0);
        QTest::newRow("fixed chunks, negative") << Protocol::Plain << qint64(-5);
        QTest::newRow("dynamic chunks, 0") << Protocol::NewChunking << qint64(0);
        QTest::newRow("dynamic chunks, negative") << Protocol::NewChunking << qint64(-5);
    }

    // With a size of 0 or -5 taken literally, no chunk would ever bring the upload nearer to its
    // end. The upload must replace the value by one it can use and still deliver the whole file.
    void testUnusableChunkSize()
    {
        QFETCH(Protocol, protocol);
        QFETCH(qint64, size);

        Run run(*_server, protocol);
        run.setFixedChunks(size);
        const QByteArray content = testContent(250000, 79);
        QVERIFY(run.write(QStringLiteral("sized.bin"), content));
        MessageCapture capture;
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("sized.bin"))), SyncFileItem::Success);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("sized.bin")) == content);
        // Every request that carried the file's bytes carried some.
        for (const QJsonValue &entry : requests(QStringLiteral("PUT")))
            QVERIFY(loggedHeader(entry, QStringLiteral("Content-Length")) != QLatin1String("0"));
    }

    // The requests of the runs as "METHOD last-segment", in the order of the log; an upload folder
    // shows up by its number, as in "DELETE 777". Repeated polls are not folded together as in
    // testUpload(). Although it stands among the slots, Qt Test does not run it as a test, because
    // it returns a value.
    QStringList wireSummary()
    {
        QStringList seen;
        for (const QJsonValue &entry : requests()) {
            const QString path = QUrl::fromPercentEncoding(loggedPath(entry).toUtf8());
            seen.append(loggedMethod(entry) + QLatin1Char(' ') + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        }
        return seen;
    }

    void testFixedChunksResume()
    {
        const QByteArray content = testContent(250000, 31);
        // "times" limits the fault to one use: the first run fails on the last chunk, and the
        // second passes without the rule being removed.
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/resume.bin-chunking-*-3-2" }, { "status", 500 }, { "times", 1 } }) > 0);
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(QStringLiteral("resume.bin"), content));
        MessageCapture capture;
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("resume.bin"))), SyncFileItem::NormalError);
        const SyncJournalDb::UploadInfo info = run.journal->getUploadInfo(QStringLiteral("resume.bin"));
        QVERIFY(info.valid);
        // The stored number is the next chunk to send, counted from 0: chunks 0 and 1 have
        // arrived.
        QCOMPARE(info.chunk, 2);

        run.reset();
        QVERIFY(clearRequestLog());
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("resume.bin"))), SyncFileItem::Success);
        // The number in the chunk names is the stored transfer id combined with the chunk size by
        // XOR. A run that cuts the file differently thus uses other names, and its chunks cannot
        // mix with those of the earlier run.
        const uint remoteTransferId = info.transferId ^ uint(chunkSize);
        QCOMPARE(wireSummary(), QStringList{ QStringLiteral("PUT resume.bin-chunking-%1-3-2").arg(remoteTransferId) });
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("resume.bin")) == content);
        QVERIFY(!run.journal->getUploadInfo(QStringLiteral("resume.bin")).valid);
    }

    void testFixedChunksLostOnServerAreSentAgain()
    {
        const QByteArray content = testContent(250000, 37);
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(QStringLiteral("lost.bin"), content));
        auto item = upItem(run, QStringLiteral("lost.bin"));
        // A resume point whose earlier chunks the server no longer has.
        SyncJournalDb::UploadInfo stale;
        stale.valid = true;
        stale.chunk = 2;
        stale.transferId = 4242;
        stale.modtime = item->modtime;
        run.journal->setUploadInfo(QStringLiteral("lost.bin"), stale);

        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        // 4242 XOR 100000 is 103986, so the names begin with "lost.bin-chunking-103986-3-". The
        // run begins at the resume point with chunk 2; as the server cannot complete the file from
        // that alone, it goes on with 0 and 1. The order on the wire is therefore 2, 0, 1.
        const QString name = QStringLiteral("PUT lost.bin-chunking-%1-3-").arg(4242u ^ uint(chunkSize));
        QCOMPARE(wireSummary(), (QStringList{ name + QLatin1Char('2'), name + QLatin1Char('0'), name + QLatin1Char('1') }));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("lost.bin")) == content);
    }

    void testEtagOfAnEarlyChunkIsNoCompletion()
    {
        // A server (or something on the way) that answers the first chunk with an ETag has not assembled the file:
        // a record now would make the next run take the missing file for deleted on the server.
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/early.bin-chunking-*-3-0" },
                    { "headers", QJsonObject{ { "ETag", "\"early\"" }, { "X-KZ-MTime", "accepted" } } } })
            > 0);
        Run run(*_server, Protocol::Plain);
        const QByteArray content = testContent(250000, 83);
        QVERIFY(run.write(QStringLiteral("early.bin"), content));
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("early.bin"))), SyncFileItem::Success);
        // All three chunks must be sent. Taking the ETag in the first answer for the end of the
        // upload would stop after one.
        QCOMPARE(requests(QStringLiteral("PUT")).size(), 3);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("early.bin")) == content);
        // The record must hold the ETag of the assembled file and not "early" from the first
        // answer.
        QCOMPARE(run.record(QStringLiteral("early.bin")).etag, serverEtag(QStringLiteral("early.bin")));
    }

    void testParallelFixedChunksSendTheLastOneAlone()
    {
        const QByteArray content = testContent(350000, 47);
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/par.bin-chunking-*-4-0" }, { "delay_ms", 300 } }) > 0);
        Run run(*_server, Protocol::Plain);
        // Chunks go out side by side only with a server version that allows it, so the tests of
        // parallel uploads set one. The change is made on the account before the run starts.
        run.account->setServerVersion(QStringLiteral("10.0.0"));
        QVERIFY(run.write(QStringLiteral("par.bin"), content));
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("par.bin"))), SyncFileItem::Success);

        // Chunks 1 and 2 ran beside the slow chunk 0; the last one waited for all of them.
        QStringList order;
        // The last character of a chunk name is its index, which is enough here as 350000 bytes
        // make only four chunks.
        for (const QString &request : wireSummary())
            order.append(request.right(1));
        QCOMPARE(order.size(), 4);
        // Chunks 1 and 2 may arrive in either order, so the pair is sorted before it is compared.
        // What follows is fixed: the delayed chunk 0, then chunk 3, which must not complete the
        // file before the others are there.
        QStringList beside = order.mid(0, 2);
        beside.sort();
        QCOMPARE(beside, (QStringList{ "1", "2" }));
        QCOMPARE(order.mid(2), (QStringList{ "0", "3" }));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("par.bin")) == content);
    }

    void testParallelDynamicChunks_data()
    {
        QTest::addColumn<bool>("parallelDisabled"); // by the server's capability

        QTest::newRow("chunks run beside a slow one") << false;
        QTest::newRow("one at a time when the server says so") << true;
    }

    void testParallelDynamicChunks()
    {
        QFETCH(bool, parallelDisabled);

        const QByteArray content = testContent(350000, 59);
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/uploads/*/00000000" }, { "delay_ms", 400 } }) > 0);
        Run run(*_server, Protocol::NewChunking);
        run.account->setServerVersion(QStringLiteral("10.0.0"));
        // The nested maps are values, so changing "dav" needs a copy that is put back into the
        // outer map before the account gets the whole set again.
        QVariantMap caps = capabilities(Protocol::NewChunking);
        QVariantMap dav = caps.value(QStringLiteral("dav")).toMap();
        dav.insert(QStringLiteral("chunkingParallelUploadDisabled"), parallelDisabled);
        caps.insert(QStringLiteral("dav"), dav);
        run.account->setCapabilities(caps);
        QVERIFY(run.write(QStringLiteral("par.bin"), content));
        auto item = upItem(run, QStringLiteral("par.bin"));
        // Keeps the highest progress reported. Chunks that run at once have their bytes added up,
        // and the sum must not exceed the file's size at any time, which the last check of this
        // test verifies.
        qulonglong mostSent = 0;
        connect(run.propagator.get(), &KestrumPropagator::progress, this,
            [&mostSent](const SyncFileItem &, qulonglong bytes) { mostSent = qMax(mostSent, bytes); });
        QCOMPARE(run.propagate(item), SyncFileItem::Success);

        // Every chunk at its own offset; the assembly only once all of them arrived.
        QStringList chunks;
        const QList<QJsonValue> log = requests();
        for (const QJsonValue &entry : log) {
            if (loggedMethod(entry) != QLatin1String("PUT"))
                continue;
            const QString name = loggedPath(entry).section(QLatin1Char('/'), -1);
            // The name is the index and all chunks have the same size, so the offset follows from
            // it: "00000002" belongs at 200000. Chunks that overlap in time must not share a
            // running offset.
            QCOMPARE(loggedHeader(entry, QStringLiteral("KZ-Chunk-Offset")), QString::number(name.toInt() * chunkSize));
            chunks.append(name);
        }
        QCOMPARE(chunks.size(), 4);
        if (parallelDisabled) {
            QCOMPARE(chunks, (QStringList{ "00000000", "00000001", "00000002", "00000003" }));
        } else {
            // Chunks 1 and 2 started with the slow chunk 0; one of them arrives first. Chunk 3 takes the slot the
            // first of them frees, so it may well arrive before the other.
            QVERIFY2(chunks.first() == QLatin1String("00000001") || chunks.first() == QLatin1String("00000002"),
                qPrintable(chunks.join(QLatin1Char(' '))));
        }
        QCOMPARE(loggedMethod(log.last()), QStringLiteral("MOVE"));
        QCOMPARE(loggedHeader(log.last(), QStringLiteral("KZ-Checksum")).toLatin1(), sha1Header(content));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("par.bin")) == content);
        QCOMPARE(run.record(QStringLiteral("par.bin")).checksumHeader, sha1Header(content));
        QVERIFY(mostSent <= qulonglong(content.size()));
    }

    // A proxy that asks for a login answers 407 and closes the connection, before it read a request body.
    // Chunks sent side by side, each on a new connection, must carry the login from the start; when the proxy
    // refuses, the text names the proxy.
    void testThroughAProxyWithALogin_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QString>("password"); // empty: no login given
        QTest::addColumn<QString>("refusal"); // after "The proxy server <host:port>"; empty: uploaded

        QTest::newRow("chunks side by side") << "chunks.bin" << Protocol::NewChunking << "pr0xy" << "";
        QTest::newRow("one upload") << "whole.bin" << Protocol::Plain << "pr0xy" << "";
        // The chunks begin with a request without a body, whose refusal Qt sees.
        QTest::newRow("wrong login, chunks") << "chunks-refused.bin" << Protocol::NewChunking << "wrong"
                                             << " did not accept the user name and password given for it";
        // This upload consists of one PUT with a large body. The proxy hangs up while the body is
        // still being sent, so the message can only report the closed connection and not the
        // refused login.
        QTest::newRow("wrong login, one upload") << "whole-refused.bin" << Protocol::Plain << "wrong"
                                                 << " closed the connection during the upload";
        QTest::newRow("no login") << "no-login.bin" << Protocol::NewChunking << "" << " asks for a user name and password";
    }

    void testThroughAProxyWithALogin()
    {
        QFETCH(QString, file);
        QFETCH(Protocol, protocol);
        QFETCH(QString, password);
        QFETCH(QString, refusal);

        // Names under .test are reserved for testing and do not resolve in public DNS, so the
        // server can only be reached under this name through the proxy, which is given the name as
        // well.
        const QString alias = QStringLiteral("kz-dev.test");
        DevProxy proxy({ QStringLiteral("pat:pr0xy") }, { alias });
        QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));
        const QString user = password.isEmpty() ? QString() : QStringLiteral("pat");
        QNetworkProxy::setApplicationProxy(proxy.proxy(user, password));
        // The application proxy holds for the whole process. The guard takes it away even if a
        // check fails, so that later tests reach the server directly again.
        const auto noProxy = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });

        Run run(*_server, protocol);
        QUrl url = _server->url();
        url.setHost(alias); // loopback addresses go past a proxy
        run.account->setUrl(url);
        run.account->setServerVersion(QStringLiteral("10.0.0"));
        // Bodies larger than a connection buffers: the proxy closes before the sender is done.
        const QByteArray content = testContent(3 * bigChunkSize + 1000, 71);
        // The content is 25166824 bytes. Chunks of 8388608 make four of it, while a chunk size
        // equal to the whole content forces a single PUT; the count of PUT requests below relies
        // on both.
        run.setFixedChunks(protocol == Protocol::NewChunking ? bigChunkSize : content.size());
        QVERIFY(run.write(file, content));
        auto item = upItem(run, file);
        MessageCapture capture;
        const SyncFileItem::Status status = run.propagate(item, 120000);

        if (refusal.isEmpty()) {
            QCOMPARE(status, SyncFileItem::Success);
            QVERIFY(_server->userFile(_server->user(), file) == content);
            QCOMPARE(requests(QStringLiteral("PUT")).size(), protocol == Protocol::NewChunking ? 4 : 1);
            // Every request carried the login: the proxy never had to ask for it.
            for (const QJsonValue &entry : proxy.requestLog()) {
                const QJsonObject request = entry.toObject();
                QVERIFY2(request.value(QStringLiteral("proxy_user")) == QStringLiteral("pat")
                        && request.value(QStringLiteral("status")).toInt() != 407,
                    QJsonDocument(request).toJson(QJsonDocument::Compact).constData());
            }
        } else {
            // NoStatus is excluded because it stands for a timeout, and an upload that hangs is
            // not a refusal. The null content below means that the server has no such file, unlike
            // an empty one.
            QVERIFY(status != SyncFileItem::Success && status != SyncFileItem::NoStatus);
            QVERIFY(_server->userFile(_server->user(), file).isNull());
            QCOMPARE(item->errorString, QStringLiteral("The proxy server 127.0.0.1:%1").arg(proxy.port()) + refusal);
        }
    }

    void testFailedParallelChunkSendsNoAssembly()
    {
        const QByteArray content = testContent(350000, 61);
        // The second chunk fails once the first is on the server, whatever the order the two would end in.
        const int held = _server->addFault(
            { { "method", "PUT" }, { "path", "*/uploads/*/00000001" }, { "hold", true }, { "status", 500 }, { "times", 1 } });
        QVERIFY(held > 0);
        Run run(*_server, Protocol::NewChunking);
        run.account->setServerVersion(QStringLiteral("10.0.0"));
        QVERIFY(run.write(QStringLiteral("partial.bin"), content));
        MessageCapture capture;
        auto item = upItem(run, QStringLiteral("partial.bin"));
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->start({ item });
        // Chunk 0 has to be in the log before the held chunk may fail, since the second run is
        // expected to keep it. The run is started by hand for this reason: propagate() would block
        // until the end.
        QTRY_VERIFY(wireSummary().contains(QStringLiteral("PUT 00000000")));
        QVERIFY(!_server->control("DELETE", QStringLiteral("faults/%1").arg(held)).isNull());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(item->status, SyncFileItem::NormalError);
        // An assembly with a missing chunk would put a damaged file in place of the target. The
        // resume point, on the other hand, has to survive for the next run.
        QVERIFY(wireSummary().filter(QStringLiteral("MOVE")).isEmpty());
        QVERIFY(!run.record(QStringLiteral("partial.bin")).isValid());
        QVERIFY(run.journal->getUploadInfo(QStringLiteral("partial.bin")).valid);

        // The next run keeps what lies on the server before the gap and sends the rest again.
        run.reset();
        QVERIFY(clearRequestLog());
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("partial.bin"))), SyncFileItem::Success);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("partial.bin")) == content);
        QCOMPARE(wireSummary().filter(QStringLiteral("MOVE")).size(), 1);
        // The upload folder is listed again and the chunks before the first gap are kept, so chunk
        // 0 must not be sent a second time.
        QVERIFY(!wireSummary().contains(QStringLiteral("PUT 00000000")));
    }

    // An upload that ends while chunks beside it are on their way aborts them first: the run reports its end only
    // once no request of it is left running, so nothing it sent reaches the server later unnoticed.
    void testNoRequestOutlivesTheUpload_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QJsonObject>("answer"); // to the second chunk, while the first is held on the server

        QTest::newRow("a chunk fails") << Protocol::NewChunking << QJsonObject{ { "status", 500 } };
        QTest::newRow("an early chunk to be finished later, without a poll address")
            << Protocol::Plain << QJsonObject{ { "status", 202 } };
        QTest::newRow("an early chunk to be finished later, at a poll address that fails")
            << Protocol::Plain
            << QJsonObject{ { "status", 202 }, { "headers", QJsonObject{ { "KZ-Finish-Poll", "/nowhere" } } } };
    }

    void testNoRequestOutlivesTheUpload()
    {
        QFETCH(Protocol, protocol);
        QFETCH(QJsonObject, answer);

        // Each protocol names its chunks differently; 350000 bytes make four of them, hence "-4-0"
        // and "-4-1". The first is held without an end, so it is certainly still open when the
        // answer to the second ends the upload.
        const QString first = protocol == Protocol::Plain ? QStringLiteral("*/out.bin-chunking-*-4-0") : QStringLiteral("*/uploads/*/00000000");
        const QString second = protocol == Protocol::Plain ? QStringLiteral("*/out.bin-chunking-*-4-1") : QStringLiteral("*/uploads/*/00000001");
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", first }, { "hold", true } }) > 0);
        answer.insert(QStringLiteral("method"), QStringLiteral("PUT"));
        answer.insert(QStringLiteral("path"), second);
        QVERIFY(_server->addFault(answer) > 0);
        Run run(*_server, protocol);
        run.account->setServerVersion(QStringLiteral("10.0.0"));
        QVERIFY(run.write(QStringLiteral("out.bin"), testContent(350000, 89)));
        auto item = upItem(run, QStringLiteral("out.bin"));

        // The start value of -1 shows if the handler never ran, which a count of 0 would hide. Qt
        // makes replies children of the manager that sent them, so searching its children finds
        // those still running when finished() is emitted.
        int runningAtTheEnd = -1;
        connect(run.propagator.get(), &KestrumPropagator::finished, this, [&] {
            runningAtTheEnd = 0;
            for (const QNetworkReply *reply : run.account->networkAccessManager()->findChildren<QNetworkReply *>())
                runningAtTheEnd += reply->isRunning() ? 1 : 0;
        });
        MessageCapture capture;
        const SyncFileItem::Status status = run.propagate(item);
        // Done before the checks, because a failing one returns at once and would leave the
        // request held on the server.
        QVERIFY(_server->clearFaults()); // lets the held chunk go on
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(runningAtTheEnd, 0);
        QVERIFY(!run.record(QStringLiteral("out.bin")).isValid());
    }

    void testFileShorterWhileSent_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::newRow("fixed chunks") << Protocol::Plain;
        QTest::newRow("dynamic chunks") << Protocol::NewChunking;
    }

    void testFileShorterWhileSent()
    {
        QFETCH(Protocol, protocol);

        // Chunks of several blocks: their later blocks are read from the file when they are due.
        const qint64 bigChunk = 3 * UploadDevice::blockSize;
        Run run(*_server, protocol);
        run.setFixedChunks(bigChunk);
        run.propagator->_uploadLimit.storeRelease(100000); // handed out per tick, driven by hand below
        const QString path = QStringLiteral("shrinking.bin");
        QVERIFY(run.write(path, testContent(int(bigChunk + 1000), 67)));
        auto item = upItem(run, path);
        qulonglong mostSent = 0;
        connect(run.propagator.get(), &KestrumPropagator::progress, this,
            [&mostSent](const SyncFileItem &, qulonglong bytes) { mostSent = qMax(mostSent, bytes); });
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        MessageCapture capture;
        run.propagator->start({ item });
        // The comma expression gives the bandwidth manager one tick per attempt and then looks at
        // the progress. The loop ends as soon as the first bytes have left, while most of the
        // chunk is still unread.
        QTRY_VERIFY((run.propagator->_bandwidthManager.absoluteLimitTimerExpired(), mostSent > 0));

        // The user empties the file while its first chunk is on its way.
        QVERIFY(writeFile(run.local + path, QByteArray()));
        // A limit of 0 stands for no limit. The manager has to be told by its switching timer,
        // otherwise the upload would go on waiting for ticks.
        run.propagator->_uploadLimit.storeRelease(0);
        run.propagator->_bandwidthManager.switchingTimerExpired();
        QVERIFY(finished.wait());
        QCOMPARE(item->status, SyncFileItem::SoftError);
        QCOMPARE(item->errorString, QStringLiteral("Local file changed during sync."));
        // The changed file has not been uploaded, so the run asks for another one to follow. There
        // must be neither a record nor a file on the server, as part of the old content would be
        // of no use to anyone.
        QVERIFY(run.propagator->_anotherSyncNeeded);
        QVERIFY(!run.record(path).isValid());
        QVERIFY(_server->userFile(_server->user(), path).isNull());
    }

    void testNewChunkingResume_data()
    {
        QTest::addColumn<bool>("sizeless"); // the server lists its first chunk without a size
        QTest::addColumn<QStringList>("wire"); // after the listing; the deletes run at once, in no order
        // Chunks 0 and 1 arrived in the first run, chunk 2 failed, and the test adds chunk 4.
        // Everything behind the gap is deleted, and the upload continues at chunk 2.
        QTest::newRow("a chunk after a gap is deleted and sent again in order")
            << false << QStringList{ "DELETE 00000004", "PUT 00000002", "MOVE .file" };
        // Without a size, the end of chunk 0 is unknown, so the gap begins at the very start.
        // Chunk 1 then lies behind a gap although its size is listed, and both are deleted and
        // sent again.
        QTest::newRow("a chunk listed without a size is not counted on")
            << true
            << QStringList{ "DELETE 00000000", "DELETE 00000001", "PUT 00000000", "PUT 00000001", "PUT 00000002", "MOVE .file" };
    }

    void testNewChunkingResume()
    {
        QFETCH(bool, sizeless);
        QFETCH(QStringList, wire);

        const QByteArray content = testContent(250000, 41);
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/uploads/*/00000002" }, { "status", 500 }, { "times", 1 } }) > 0);
        Run run(*_server, Protocol::NewChunking);
        QVERIFY(run.write(QStringLiteral("ng.bin"), content));
        MessageCapture capture;
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("ng.bin"))), SyncFileItem::NormalError);
        const SyncJournalDb::UploadInfo info = run.journal->getUploadInfo(QStringLiteral("ng.bin"));
        QVERIFY(info.valid);
        QVERIFY(info.transferId != 0);
        // The upload folder is named after the transfer id in the journal, and this is how the
        // second run finds it again.
        const QString folder = QStringLiteral("/remote.php/dav/uploads/alice/%1/").arg(info.transferId);

        if (sizeless) {
            // Chunks 0 and 1 are there; the listing gives only the second one's size.
            const QString entry = QStringLiteral("<d:response><d:href>%1</d:href><d:propstat><d:prop>%2</d:prop>"
                                                 "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
            const QString listing = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">")
                + entry.arg(folder, QStringLiteral("<d:resourcetype><d:collection/></d:resourcetype>"))
                + entry.arg(folder + QStringLiteral("00000000"), QStringLiteral("<d:resourcetype/>"))
                + entry.arg(folder + QStringLiteral("00000001"), QStringLiteral("<d:resourcetype/><d:getcontentlength>100000</d:getcontentlength>"))
                + QStringLiteral("</d:multistatus>");
            // The slash at the end is cut off and a star added, so that the rule matches the
            // folder whether it is asked for with or without one.
            QVERIFY(_server->addFault({ { "method", "PROPFIND" }, { "path", folder.chopped(1) + QLatin1Char('*') }, { "replace_body", listing } }) > 0);
        } else {
            // A chunk after a gap, as a crash could leave it.
            QNetworkAccessManager nam;
            // mid(1) drops the leading slash, so that the path is resolved relative to the
            // server's address. The stray chunk is sent by a manager of the test's own and does
            // not count as a request of the run.
            QNetworkRequest request(_server->url().resolved(QUrl(folder.mid(1) + QStringLiteral("00000004"))));
            request.setRawHeader("Authorization", _server->basicAuthorization());
            QNetworkReply *reply = nam.put(request, QByteArray("stray"));
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait());
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
            delete reply;
        }

        run.reset();
        QVERIFY(clearRequestLog());
        QCOMPARE(run.propagate(upItem(run, QStringLiteral("ng.bin"))), SyncFileItem::Success);
        QStringList seen = wireSummary();
        QCOMPARE(seen.value(0), QString::number(info.transferId).prepend(QStringLiteral("PROPFIND ")));
        seen.removeFirst();
        const int deletes = wire.filter(QStringLiteral("DELETE")).size();
        // Only the deletes at the front are sorted, as many as the row expects; the order of the
        // chunks and the MOVE stays under test. qMin() keeps the range inside the list when fewer
        // requests were seen.
        std::sort(seen.begin(), seen.begin() + qMin(deletes, seen.size()));
        QVERIFY2(seen == wire, qPrintable(seen.join(QStringLiteral(", "))));
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("ng.bin")) == content);
        QVERIFY(!run.journal->getUploadInfo(QStringLiteral("ng.bin")).valid);
    }

    // The server keeps only whole chunks: a cut costs the chunks in flight, so however fast the link, each stays
    // within a tenth of the file, and those of an upload that resumes after a cut within the first chunk's size.
    void testChunksBoundWhatACutCosts_data()
    {
        QTest::addColumn<bool>("cut"); // the first run fails on chunk 1 and the second resumes
        QTest::addColumn<bool>("parallel"); // the server takes chunks side by side
        QTest::addColumn<int>("largestChunk");
        // The bound for a new upload is a tenth of the 2000000 bytes, 200000. A resumed one is
        // held to the first chunk's size of 100000.
        QTest::newRow("new upload") << false << false << 200000;
        QTest::newRow("new upload, chunks side by side") << false << true << 200000;
        QTest::newRow("resumed after a cut") << true << false << 100000;
        QTest::newRow("resumed after a cut, chunks side by side") << true << true << 100000;
    }

    void testChunksBoundWhatACutCosts()
    {
        QFETCH(bool, cut);
        QFETCH(bool, parallel);
        QFETCH(int, largestChunk);

        const QByteArray content = testContent(2000000, 79);
        Run run(*_server, Protocol::NewChunking);
        // The version decides whether the chunks run side by side; the older one here leaves them
        // one after the other.
        run.account->setServerVersion(parallel ? QStringLiteral("10.0.0") : QStringLiteral("8.0.0"));
        const QString path = QStringLiteral("cut.bin");
        QVERIFY(run.write(path, content));
        SyncOptions options;
        // The maximum lies far above a tenth of the file and the target duration is never reached,
        // so nothing but the bound under test keeps the chunks small.
        options.initialChunkSize = options.minChunkSize = 100000;
        options.maxChunkSize = 10000000;
        options.targetChunkUploadDuration = 1000000000; // any chunk is quick: the size grows to the maximum
        run.propagator->setSyncOptions(options);
        qint64 kept = 0;
        if (cut) {
            QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/uploads/*/00000001" }, { "status", 500 }, { "times", 1 } }) > 0);
            MessageCapture capture;
            QCOMPARE(run.propagate(upItem(run, path)), SyncFileItem::NormalError);
            if (!parallel)
                kept = 100000; // chunk 0; side by side, the chunks after the failed one may be there or not
            // reset() puts the default chunk size back, so the options have to be given to the new
            // propagator once more.
            run.reset();
            run.propagator->setSyncOptions(options);
            QVERIFY(clearRequestLog());
        }
        QCOMPARE(run.propagate(upItem(run, path)), SyncFileItem::Success);

        // What the server holds stays; the rest follows, each chunk within the bound.
        QMap<qint64, qint64> chunks; // offset: length
        for (const QJsonValue &put : requests(QStringLiteral("PUT"))) {
            const qint64 length = loggedHeader(put, QStringLiteral("Content-Length")).toLongLong();
            QVERIFY2(length > 0 && length <= largestChunk, qPrintable(QString::number(length)));
            chunks.insert(loggedHeader(put, QStringLiteral("KZ-Chunk-Offset")).toLongLong(), length);
        }
        QVERIFY(!chunks.isEmpty());
        // One at a time, the second run must begin right after chunk 0, at 100000, or at 0 for a
        // new upload. Side by side, the start depends on which chunks had arrived, so only the
        // unbroken row from there to the end of the file is checked.
        if (!parallel)
            QCOMPARE(chunks.firstKey(), kept);
        qint64 offset = chunks.firstKey();
        for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
            QCOMPARE(it.key(), offset);
            offset += it.value();
        }
        QCOMPARE(offset, qint64(content.size()));
        QCOMPARE(loggedMethod(requests().last()), QStringLiteral("MOVE"));
        QVERIFY(_server->userFile(_server->user(), path) == content);
        QVERIFY(!run.journal->getUploadInfo(path).valid);
    }

    // The journal holds a resume point whose time is 100 seconds off the file's. The chunks behind
    // it belong to another version, so folder 777 is removed without being listed and the upload
    // opens a new folder.
    void testNewChunkingOfAnotherVersionStartsOver()
    {
        const QByteArray content = testContent(250000, 43);
        Run run(*_server, Protocol::NewChunking);
        QVERIFY(run.write(QStringLiteral("other.bin"), content));
        auto item = upItem(run, QStringLiteral("other.bin"));
        SyncJournalDb::UploadInfo old;
        old.valid = true;
        old.transferId = 777;
        old.modtime = item->modtime - 100;
        run.journal->setUploadInfo(QStringLiteral("other.bin"), old);

        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        const QStringList seen = wireSummary();
        QVERIFY2(seen.contains(QStringLiteral("DELETE 777")), qPrintable(seen.join(QStringLiteral(", "))));
        QVERIFY(!seen.contains(QStringLiteral("PROPFIND 777")));
        QCOMPARE(seen.filter(QStringLiteral("MKCOL")).size(), 1);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("other.bin")) == content);
    }

    void testInterruptedUploadOfAnotherContentStartsOver_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QString>("failingChunk");
        QTest::newRow("fixed chunks") << Protocol::Plain << "*/again.bin-chunking-*-3-2";
        QTest::newRow("dynamic chunks") << Protocol::NewChunking << "*/uploads/*/00000002";
    }

    void testInterruptedUploadOfAnotherContentStartsOver()
    {
        QFETCH(Protocol, protocol);
        QFETCH(QString, failingChunk);

        // The first run leaves two chunks of one version on the server.
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", failingChunk }, { "status", 500 }, { "times", 1 } }) > 0);
        Run run(*_server, protocol);
        const QString path = QStringLiteral("again.bin");
        QVERIFY(run.write(path, testContent(250000, 71)));
        // Kept from the first version and given to the second one below. As both have 250000
        // bytes, neither time nor size can reveal that the stored chunks are out of date.
        const qint64 modtime = FileSystem::getModTime(run.local + path);
        MessageCapture capture;
        QCOMPARE(run.propagate(upItem(run, path)), SyncFileItem::NormalError);
        QVERIFY(run.journal->getUploadInfo(path).valid);

        // Other content under the same time stamp (a copy that kept its time, a restore): none of the stored
        // chunks may end up in the file.
        const QByteArray other = testContent(250000, 73);
        QVERIFY(writeFile(run.local + path, other));
        QVERIFY(FileSystem::setModTime(run.local + path, modtime));
        run.reset();
        QCOMPARE(run.propagate(upItem(run, path)), SyncFileItem::Success);
        QVERIFY(_server->userFile(_server->user(), path) == other);
        QCOMPARE(run.record(path).checksumHeader, sha1Header(other));
    }

    void testThrottledByTheRunsLimit_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::newRow("single PUT") << Protocol::Plain << 50000;
        QTest::newRow("dynamic chunks") << Protocol::NewChunking << 150000;
    }

    void testThrottledByTheRunsLimit()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);

        const QByteArray content = testContent(size, 53);
        Run run(*_server, protocol);
        run.propagator->_uploadLimit.storeRelease(1000); // bytes per second, handed out per tick
        QVERIFY(run.write(QStringLiteral("slow.bin"), content));
        auto item = upItem(run, QStringLiteral("slow.bin"));
        qulonglong mostSent = 0;
        connect(run.propagator.get(), &KestrumPropagator::progress, this,
            [&mostSent](const SyncFileItem &, qulonglong bytes) { mostSent = qMax(mostSent, bytes); });
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->start({ item });

        // Budget ticks driven by hand until three of them showed on the wire.
        int ticks = 0;
        // Hands out one portion of the budget and returns the progress seen so far. QTRY_VERIFY
        // calls it again until the value rises, with the event loop running in between, so the
        // number of ticks varies and is counted for the bound below.
        auto tick = [&] {
            ++ticks;
            run.propagator->_bandwidthManager.absoluteLimitTimerExpired();
            return mostSent;
        };
        for (int round = 1; round <= 3; ++round) {
            const qulonglong before = mostSent;
            QTRY_VERIFY(tick() > before);
        }
        // At 1000 bytes per second, a tick allows at most 1000 bytes: after five ticks no more
        // than 7000 may have been sent, including the two spare portions.
        QVERIFY(mostSent <= qulonglong(1000) * qulonglong(ticks + 2)); // the manager's own ticks may add some
        QVERIFY(mostSent < qulonglong(size));
        QVERIFY(finished.isEmpty());

        // Lifts the limit in the middle of the transfer. The upload must pick up its pace and
        // finish instead of waiting for ticks that no longer come.
        run.propagator->_uploadLimit.storeRelease(0);
        run.propagator->_bandwidthManager.switchingTimerExpired();
        QVERIFY(finished.wait());
        QCOMPARE(item->status, SyncFileItem::Success);
        QVERIFY(_server->userFile(_server->user(), QStringLiteral("slow.bin")) == content);
    }

    void testTypeChangeDeletesTheServerFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("deleteFault");
        // Each row has a name of its own, because the failed delete of the second leaves its
        // folder on the server.
        QTest::newRow("folder deleted first") << "was-folder-1" << QJsonObject();
        // Whatever the delete's outcome, the upload goes on and the server tells.
        QTest::newRow("a failed delete still leads to the upload")
            << "was-folder-2" << QJsonObject{ { "method", "DELETE" }, { "path", "*/was-folder-2" }, { "status", 500 }, { "times", 1 } };
    }

    void testTypeChangeDeletesTheServerFolder()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, deleteFault);

        QVERIFY(_server->writeUserFile(_server->user(), path + QStringLiteral("/inner.txt"), "inner"));
        if (!deleteFault.isEmpty())
            QVERIFY(_server->addFault(deleteFault) > 0);
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(path, "now a file"));
        auto item = upItem(run, path, TRELK_INSTRUCTION_TYPE_CHANGE);
        // This is the ETag of the folder that is about to be deleted. It must not become the
        // condition of the PUT, since the new file would then be refused for not matching it; the
        // test checks that If-Match is absent.
        item->etag = serverEtag(path);
        QVERIFY(clearRequestLog());

        MessageCapture capture;
        const SyncFileItem::Status status = run.propagate(item);
        const QList<QJsonValue> log = requests();
        // Checked before the first two entries are read, since at() must not be called beyond the
        // end of the list.
        QVERIFY(log.size() >= 2);
        QCOMPARE(loggedMethod(log.at(0)), QStringLiteral("DELETE"));
        QCOMPARE(loggedMethod(log.at(1)), QStringLiteral("PUT"));
        QVERIFY(!hasLoggedHeader(log.at(1), QStringLiteral("If-Match")));
        if (deleteFault.isEmpty()) {
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(_server->userFile(_server->user(), path), QByteArray("now a file"));
        } else {
            QCOMPARE(status, SyncFileItem::NormalError); // the folder is still there
            QCOMPARE(_server->userFile(_server->user(), path + QStringLiteral("/inner.txt")), QByteArray("inner"));
        }
    }

    void testAssemblyConditionWithOddNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("blank") << "with blank.bin";
        // "%41" is the encoded form of "A". If the name went into the header without encoding its
        // percent sign, the condition would speak of "perAcent.bin".
        QTest::newRow("percent sign") << "per%41cent.bin";
        QTest::newRow("line break") << "line\nbreak.bin";
        // In an If header the path stands between angle brackets, so a bare ">" in the name would
        // end it too early.
        QTest::newRow("angle bracket") << "a>b.bin";
    }

    void testAssemblyConditionWithOddNames()
    {
        QFETCH(QString, name);

        QVERIFY(_server->writeUserFile(_server->user(), name, "older version"));
        Run run(*_server, Protocol::NewChunking);
        const QByteArray content = testContent(150000, 61);
        QVERIFY(run.write(name, content));
        auto item = upItem(run, name, TRELK_INSTRUCTION_SYNC);
        // serverEtag() resolves its argument as a URL, so the name has to be encoded here, while
        // the item and the local file use it as it is.
        item->etag = serverEtag(QString::fromLatin1(QUrl::toPercentEncoding(name)));
        QVERIFY(!item->etag.isEmpty());
        QVERIFY(clearRequestLog());

        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(_server->userFile(_server->user(), name) == content);
        const QJsonValue move = requests(QStringLiteral("MOVE")).first();
        const QString condition = loggedHeader(move, QStringLiteral("If"));
        QVERIFY2(condition.startsWith(QLatin1String("</remote.php/dav/files/alice/")), qPrintable(condition));
        QVERIFY(!condition.contains(QLatin1Char('\n')));
        // The only ">" left must be the one that closes the path; one from the file name has to
        // arrive encoded.
        QCOMPARE(condition.count(QLatin1Char('>')), 1);
        QVERIFY(!hasLoggedHeader(move, QStringLiteral("Injected")));
    }

    void testConflictCopyCarriesItsBase()
    {
        Run run(*_server, Protocol::Plain);
        const QString copy = QStringLiteral("doc (conflict 2020-01-01 120000).txt");
        QVERIFY(run.write(copy, "mine"));
        ConflictRecord record;
        record.path = copy.toUtf8();
        record.baseFileId = "00000042kzdev";
        record.baseModtime = 1400000000;
        record.baseEtag = "base-etag";
        // The record is stored under the path of the copy and must be in the journal before the
        // run: the upload takes the base's id, time and ETag from there and sends them as headers,
        // so that the server can relate the copy to its origin.
        run.journal->setConflictRecord(record);

        QCOMPARE(run.propagate(upItem(run, copy)), SyncFileItem::Success);
        const QJsonValue put = requests(QStringLiteral("PUT")).first();
        QCOMPARE(loggedHeader(put, QStringLiteral("KZ-Conflict")), QStringLiteral("1"));
        QCOMPARE(loggedHeader(put, QStringLiteral("KZ-ConflictBaseFileId")), QStringLiteral("00000042kzdev"));
        QCOMPARE(loggedHeader(put, QStringLiteral("KZ-ConflictBaseMtime")), QStringLiteral("1400000000"));
        QCOMPARE(loggedHeader(put, QStringLiteral("KZ-ConflictBaseEtag")), QStringLiteral("base-etag"));
    }

    void testRepeatedPreconditionFailureResetsTheResume_data()
    {
        QTest::addColumn<int>("errorCount");
        QTest::addColumn<bool>("kept");
        // The number in the journal counts the failures before this run. With 2 stored, this one
        // is the third and the entry is kept with a count of 3; with 3 stored, it is the fourth
        // and the entry is dropped, so that the next run starts with a new transfer.
        QTest::newRow("third failure is counted") << 2 << true;
        QTest::newRow("fourth failure starts over") << 3 << false;
    }

    void testRepeatedPreconditionFailureResetsTheResume()
    {
        QFETCH(int, errorCount);
        QFETCH(bool, kept);

        // No "times" here: the precondition fails for whichever chunk is sent, also for chunk 1,
        // at which the prepared resume point begins.
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/reset.bin-chunking-*" }, { "status", 412 } }) > 0);
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(QStringLiteral("reset.bin"), testContent(250000, 59)));
        auto item = upItem(run, QStringLiteral("reset.bin"));
        SyncJournalDb::UploadInfo info;
        info.valid = true;
        info.chunk = 1;
        info.transferId = 99;
        info.modtime = item->modtime;
        info.errorCount = errorCount;
        run.journal->setUploadInfo(QStringLiteral("reset.bin"), info);

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
        const SyncJournalDb::UploadInfo after = run.journal->getUploadInfo(QStringLiteral("reset.bin"));
        QCOMPARE(after.valid, kept);
        if (kept) {
            QCOMPARE(after.errorCount, errorCount + 1);
            QCOMPARE(after.transferId, 99u);
        }
    }

    void testStaleEtagIsRefused_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::newRow("single PUT") << Protocol::Plain << 1000;
        QTest::newRow("fixed chunks") << Protocol::Plain << 250000;
        QTest::newRow("dynamic chunks") << Protocol::NewChunking << 250000;
    }

    void testStaleEtagIsRefused()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);

        // Someone else changed the server's file since discovery: it must not be overwritten.
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("stale.bin"), "their version"));
        Run run(*_server, protocol);
        QVERIFY(run.write(QStringLiteral("stale.bin"), testContent(size, 9)));
        auto item = upItem(run, QStringLiteral("stale.bin"), TRELK_INSTRUCTION_SYNC);
        // Sent as the condition of the upload. It does not match the file on the server, so the
        // request is answered with 412 and their version stays.
        item->etag = "an-older-etag";

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
        QCOMPARE(item->httpErrorCode, quint16(412));
        // The change on the server has to be discovered first, so the run asks for another one
        // instead of trying again by itself.
        QVERIFY(run.propagator->_anotherSyncNeeded);
        QCOMPARE(_server->userFile(_server->user(), QStringLiteral("stale.bin")), QByteArray("their version"));
        QVERIFY(!run.record(QStringLiteral("stale.bin")).isValid());
    }

    void testLocalChangeDuringUpload_data()
    {
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<int>("size");
        QTest::addColumn<SyncFileItem::Status>("status");
        // A file changed while its last bytes travel is uploaded as it was read, and recorded as that version.
        QTest::newRow("single PUT") << Protocol::Plain << 50000 << SyncFileItem::Success;
        // Between two chunks the file is checked again, so the change is noticed before the upload
        // completes. In the single PUT there is no such point any more.
        QTest::newRow("fixed chunks") << Protocol::Plain << 250000 << SyncFileItem::SoftError;
        QTest::newRow("dynamic chunks") << Protocol::NewChunking << 250000 << SyncFileItem::SoftError;
    }

    void testLocalChangeDuringUpload()
    {
        QFETCH(Protocol, protocol);
        QFETCH(int, size);
        QFETCH(SyncFileItem::Status, status);

        Run run(*_server, protocol);
        const QString path = QStringLiteral("changing.bin");
        QVERIFY(run.write(path, testContent(size, 13)));
        auto item = upItem(run, path);
        const qint64 readModtime = item->modtime;

        // The user saves a new version as soon as the first bytes are on their way.
        bool changed = false;
        connect(run.propagator.get(), &KestrumPropagator::progress, this, [&](const SyncFileItem &, qulonglong bytes) {
            // Progress is reported many times; the flag limits the change to the first report with
            // bytes in it. The new version is 10 bytes longer and has a fresh time, as its time is
            // not set back.
            if (bytes > 0 && !changed) {
                changed = true;
                writeFile(run.local + path, testContent(size + 10, 17));
            }
        });
        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        QVERIFY(changed);
        QVERIFY(run.propagator->_anotherSyncNeeded);
        if (status != SyncFileItem::Success) {
            QCOMPARE(item->errorString, QStringLiteral("Local file changed during sync."));
            QVERIFY(!run.record(path).isValid());
        } else {
            // The record holds the version that was sent: the next run sees the change and sends it.
            const SyncJournalFileRecord record = run.record(path);
            QCOMPARE(record.modtime, readModtime);
            QCOMPARE(record.size, qint64(size));
            QVERIFY(FileSystem::getSize(run.local + path) != record.size);
            QVERIFY(_server->userFile(_server->user(), path) == testContent(size, 13));
        }
    }

    void testFileAge_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::newRow("just written is put off") << qint64(0) << SyncFileItem::SoftError;
        // The value is subtracted from the present, so -20 gives a time 20 seconds ahead. Such a
        // file must not be taken for just written, or it would be put off until the clock caught
        // up with it.
        QTest::newRow("20 s in the future goes up") << qint64(-20) << SyncFileItem::Success;
        QTest::newRow("a minute old goes up") << qint64(60) << SyncFileItem::Success;
    }

    void testFileAge()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(SyncFileItem::Status, status);

        Run run(*_server, Protocol::Plain);
        // Uses writeFile() directly, because run.write() would set the time back by a minute and
        // so hide the case.
        QVERIFY(writeFile(run.local + QStringLiteral("age.txt"), "age"));
        QVERIFY(FileSystem::setModTime(run.local + QStringLiteral("age.txt"), QDateTime::currentSecsSinceEpoch() - secondsAgo));
        auto item = upItem(run, QStringLiteral("age.txt"));
        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        if (status == SyncFileItem::SoftError) {
            QCOMPARE(item->errorString, QStringLiteral("Local file changed during sync."));
            QVERIFY(requests(QStringLiteral("PUT")).isEmpty());
            QVERIFY(run.propagator->_anotherSyncNeeded);
        }
    }

    void testRemovedBeforeStart()
    {
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(QStringLiteral("gone.txt"), "x"));
        auto item = upItem(run, QStringLiteral("gone.txt"));
        // Removed only after upItem() has read its size and time, as if it had vanished between
        // discovery and the upload. Nothing may be sent for it.
        QVERIFY(QFile::remove(run.local + QStringLiteral("gone.txt")));
        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
        QVERIFY(item->errorString.startsWith(QLatin1String("File Removed (start upload) ")));
        QVERIFY(requests(QStringLiteral("PUT")).isEmpty());
    }

    void testQuotaGuess()
    {
        QVERIFY(_server->addFault(faultRule(QStringLiteral("*/q/first.bin"), 507)) > 0);
        Run run(*_server, Protocol::Plain);
        QVERIFY(run.write(QStringLiteral("q/first.bin"), testContent(1000, 1)));
        QVERIFY(run.write(QStringLiteral("q/second.bin"), testContent(1000, 2)));
        QVERIFY(run.write(QStringLiteral("q/small.bin"), testContent(400, 2)));
        // Creates the folder q on the server, so that an upload into it finds its parent.
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("q/placeholder"), "p"));
        auto first = upItem(run, QStringLiteral("q/first.bin"));
        QSignalSpy insufficient(run.propagator.get(), &KestrumPropagator::insufficientRemoteStorage);
        MessageCapture capture;
        QCOMPARE(run.propagate(first), SyncFileItem::DetailError);
        QCOMPARE(first->errorString, QStringLiteral("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(1000)));
        // A refused upload of 1000 bytes proves only that less than that is free, so the guess is
        // one byte below it, 999.
        QCOMPARE(run.propagator->_folderQuota.value(QStringLiteral("q")), quint64(999));
        QCOMPARE(insufficient.count(), 1);

        // The same run knows the guess: a file as large fails without asking, a smaller one goes up.
        QHash<QString, quint64> quota = run.propagator->_folderQuota;
        run.reset();
        run.propagator->_folderQuota = quota;
        QVERIFY(clearRequestLog());
        auto second = upItem(run, QStringLiteral("q/second.bin"));
        QCOMPARE(run.propagate(second), SyncFileItem::DetailError);
        // The item gets the same code as if the server had refused it, although no PUT was sent:
        // 1000 bytes are more than the guessed 999.
        QCOMPARE(second->httpErrorCode, quint16(507));
        QVERIFY(requests(QStringLiteral("PUT")).isEmpty());

        run.reset();
        run.propagator->_folderQuota = quota;
        auto small = upItem(run, QStringLiteral("q/small.bin"));
        QCOMPARE(run.propagate(small), SyncFileItem::Success);
        // The 400 bytes fit into 999 and are taken off after the upload, which leaves 599 for the
        // files that follow.
        QCOMPARE(run.propagator->_folderQuota.value(QStringLiteral("q")), quint64(599));
    }
};

// Creates a QCoreApplication, whose event loop is all that the network requests and timers need,
// so no display is required. The moc file is included below because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPropagateUpload)
#include "testpropagateupload.moc"
