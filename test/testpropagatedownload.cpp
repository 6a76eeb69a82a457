/*
 * Runs hand-made items through KestrumPropagator and judges each run by the item's status and
 * error text, the content of the sync folder and the rows in the journal, often also by the
 * requests the server logged. The server and its "file.bin" are set up once and shared, while each
 * test builds its own Run with a fresh folder and journal. A typical test adds a fault to the
 * server, builds a Run, makes the item from the server's current ETag, prepares local files and
 * journal rows, and only then starts the propagator. Tests that span two runs call Run::reset() in
 * between, which keeps folder and journal, so the second run sees what the first one left.
 */
#include "checksums.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagatedownload.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QtTest>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Downloads through the propagator against the development server, into a real sync folder with a real
// journal: what lands on disk and in the journal for sound and faulty answers, resume across runs, conflicts,
// and what a download must never do (replace a changed or mismatching file, leave temporary files behind).
namespace {

// Fills the array from a xorshift generator, so the same size and seed give the same bytes on each
// call. A shorter array from the same seed is a prefix of a longer one. Seeds that differ only in
// their lowest bit, such as 6 and 7, give equal content, because that bit is always set.
QByteArray testContent(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    // The state must not be zero: xorshift maps zero to zero, and the content would be zero bytes
    // throughout. Setting the lowest bit rules that out, even for seed 0.
    quint32 x = seed | 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

// Builds the form "SHA1:" plus lowercase hex digits. Tests send it as a server header, put it on
// items as the listed checksum, and compare it byte for byte with the journal's checksumHeader, so
// the type prefix and the case of the digits both matter.
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// Seconds since the epoch. The same value is set on the server's files and on the items, so a
// finished download must carry it. Local files get times 50 or 100 seconds earlier where a test
// has to tell the old file from the downloaded one.
const qint64 serverMtime = 1500000000;

/** Files of this process may not grow beyond @p bytes (writes past it fail) until lift() or the end. */
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored,
        // the write fails with EFBIG instead, which is the error the download has to handle.
        _previousHandler = signal(SIGXFSZ, SIG_IGN);
        // When the limit cannot be read, _set stays false and the object limits nothing. The
        // signal handler was already replaced by then, and lift() still puts it back.
        if (getrlimit(RLIMIT_FSIZE, &_saved) != 0)
            return;
        struct rlimit limit = _saved;
        // Only the soft limit goes down. The hard limit keeps its value, because an unprivileged
        // process could not raise it again and lift() would then fail.
        limit.rlim_cur = bytes;
        _set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { lift(); }
    Q_DISABLE_COPY(FileSizeLimit)

    bool isSet() const { return _set; }
    // May run more than once: a test calls it early and the destructor calls it again. The first
    // call clears both marks, so the second one changes nothing. The limit is restored before the
    // handler, so there is no moment when the low limit meets a SIGXFSZ that ends the process.
    void lift()
    {
        if (_set)
            setrlimit(RLIMIT_FSIZE, &_saved);
        _set = false;
        // SIG_ERR means there is no handler to restore, either because signal() failed in the
        // constructor or because an earlier lift() has already restored it.
        if (_previousHandler != SIG_ERR)
            signal(SIGXFSZ, _previousHandler);
        _previousHandler = SIG_ERR;
    }

private:
    // The limits as they were before the constructor changed them. They are meaningful only while
    // _set is true.
    struct rlimit _saved = {};
    bool _set = false;
    sighandler_t _previousHandler = SIG_ERR;
};

// Local setup a row starts from.
enum class Partial { None, Prefix, Complete, OtherVersion, Oversized };
// SyncedFolder: a folder whose content the journal knows unchanged; EditedFolder: the same, one file edited since.
enum class Local { None, Same, Different, EmptyFolder, FullFolder, SyncedFolder, EditedFolder };

} // namespace

// QTest::addColumn and QFETCH pass values through QVariant, which needs these types declared as
// metatypes. The macro specializes a Qt template, so it has to stand at global scope, after the
// unnamed namespace is closed.
Q_DECLARE_METATYPE(trelk_instructions_e)
Q_DECLARE_METATYPE(Partial)
Q_DECLARE_METATYPE(Local)

class TestPropagateDownload : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase() rather than with the test object, so that a server that does not
    // start is reported as a test failure.
    std::unique_ptr<DevServer> _server;
    QByteArray _content; // of "file.bin" on the server
    // Has the same size as _content, so a test that swaps one for the other cannot pass or fail on
    // size alone.
    QByteArray _localContent; // a different local version

    // One run of the propagator over a fresh sync folder and journal.
    struct Run
    {
        // The order of the members matters. The paths below derive from tmp, so it must be built
        // first. Members are destroyed in reverse, so the propagator goes before the journal it
        // points to, and the temporary directory is removed last, when nothing uses its files any
        // more.
        QTemporaryDir tmp;
        // The trailing slash is relied upon: tests append relative names directly, as in local +
        // "file.bin".
        QString local = tmp.path() + QStringLiteral("/sync/");
        std::unique_ptr<SyncJournalDb> journal;
        std::unique_ptr<KestrumPropagator> propagator;
        QList<SyncFileItemPtr> completed;

        explicit Run(const AccountPtr &account)
        {
            QDir().mkpath(local);
            // The journal lies beside the sync folder, not in it, so entries() never lists the
            // database and its side files.
            journal = std::make_unique<SyncJournalDb>(tmp.path() + QStringLiteral("/journal.db"));
            reset(account);
        }

        // Stands for the next sync run: a new propagator over the same folder and journal, with
        // the list of completed items emptied. The old propagator is destroyed by the assignment,
        // so spies and connections a test made on it are gone and have to be made again.
        void reset(const AccountPtr &account)
        {
            propagator = std::make_unique<KestrumPropagator>(account, local, QStringLiteral("/"), journal.get());
            completed.clear();
            QObject::connect(propagator.get(), &KestrumPropagator::itemCompleted,
                [this](const SyncFileItemPtr &item) { completed.append(item); });
        }

        /** Runs @p item; its status once the run ended, or NoStatus when it did not end. */
        SyncFileItem::Status propagate(const SyncFileItemPtr &item)
        {
            // The spy has to exist before start(), because it records only what is emitted after
            // its creation.
            QSignalSpy finished(propagator.get(), &KestrumPropagator::finished);
            propagator->start({ item });
            // wait() succeeds only for a signal emitted while it is waiting. A run that emitted
            // finished inside start() would time out after 20 seconds and be reported as NoStatus,
            // so the end of a run has to come through the event loop.
            if (!finished.wait(20000))
                return SyncFileItem::NoStatus;
            // The item is shared with the propagator, which writes status, errorString and etag
            // into it. After this call tests read the outcome from the very item they passed in.
            return item->status;
        }

        /** Names of everything in the sync folder, hidden entries included. */
        QStringList entries(const QString &folder = QString()) const
        {
            // Hidden entries matter because temporary download files start with a dot. Sorting by
            // name puts these dot names before "file.bin", an order some tests use when they build
            // the expected list.
            return QDir(local + folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        }
    };

    // Asks the server for the ETag with a HEAD request and waits for the answer, using a network
    // manager of its own rather than the propagator's account. The result is normalized, so it can
    // be compared with the ETags in items and journal records. The request itself goes to the log
    // as a HEAD, which is why checks on transfers filter for GET.
    QByteArray serverEtag(const QString &path)
    {
        QNetworkAccessManager nam;
        QNetworkRequest request(_server->davUrl().resolved(QUrl(path)));
        request.setRawHeader("Authorization", _server->basicAuthorization());
        QNetworkReply *reply = nam.head(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait();
        reply->deleteLater();
        return Utility::normalizeEtag(reply->rawHeader("ETag"));
    }

    // Writes straight into the server's storage. The modification time is set before the rescan,
    // so that the server takes in the file with its final time. If a step fails, the following
    // ones are skipped and the result is false.
    bool putServerFile(const QString &path, const QByteArray &content)
    {
        if (!_server->writeUserFile(_server->user(), path, content))
            return false;
        return FileSystem::setModTime(_server->userFilePath(_server->user(), path), serverMtime)
            && _server->rescan(_server->user());
    }

    /** The item discovery makes for a server file that is to come down. */
    SyncFileItemPtr downItem(const QString &path, qint64 size, trelk_instructions_e instruction = TRELK_INSTRUCTION_NEW)
    {
        // The ETag is fetched live, so the file has to be on the server already, and a fault that
        // also matches HEAD requests can affect it. The size is taken from the caller, which lets
        // a test announce another size than the server will send.
        auto item = SyncFileItemPtr::create();
        item->file = path;
        item->originalFile = path;
        item->type = ItemTypeFile;
        item->direction = SyncFileItem::Down;
        item->instruction = instruction;
        item->etag = serverEtag(path);
        item->size = size;
        item->modtime = serverMtime;
        // The W matters here: a file listed without it is made read-only after the download, as
        // testReadOnlyWithoutWritePermission() checks.
        item->remotePermissions = RemotePermissions::fromServerString(QStringLiteral("WDNVR"));
        return item;
    }

    /** Leaves a partial download of "file.bin" holding @p data, as an interrupted run does. */
    static void leavePartial(Run &run, const QByteArray &data, const QByteArray &etag)
    {
        // Two things make up a partial download: the temporary file in the sync folder and a
        // journal row that names it, filed under the path of the real file. The ETag in that row
        // decides whether the bytes belong to the version now listed. Since QVERIFY only returns
        // from this helper, a failure here marks the test as failed but does not stop the caller.
        const QString tmpName = QStringLiteral(".file.bin.~1234abcd");
        QVERIFY(writeFile(run.local + tmpName, data));
        SyncJournalDb::DownloadInfo info;
        info.tmpfile = tmpName;
        info.etag = etag;
        info.valid = true;
        run.journal->setDownloadInfo(QStringLiteral("file.bin"), info);
    }

    // Returns the logged requests with this method since the log was last cleared, for whichever
    // path. A test that expects one GET therefore also proves that nothing else was fetched.
    QList<QJsonValue> requests(const QString &method)
    {
        QList<QJsonValue> found;
        for (const QJsonValue &entry : _server->requestLog()) {
            if (loggedMethod(entry) == method)
                found.append(entry);
        }
        return found;
    }

private slots:
    // Runs once before all tests. The data functions read _content when they build their rows, for
    // example to compute checksum headers, so it has to be filled here. If one of these checks
    // fails, Qt Test runs none of the test functions.
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _content = testContent(300000, 7);
        _localContent = testContent(300000, 11);
        QVERIFY(putServerFile(QStringLiteral("file.bin"), _content));
    }

    // Runs before each test function and, for tests with data, before each row. Faults and the
    // request log live on the shared server, so without this a fault would hit the next row and
    // old requests would be counted again. "file.bin" needs no reset, since no later test writes
    // it on the server.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
    }

    void testDownload_data()
    {
        QTest::addColumn<trelk_instructions_e>("instruction");
        QTest::addColumn<Partial>("partial");
        QTest::addColumn<Local>("local");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("range"); // the GET's Range header; "none": no GET at all
        QTest::addColumn<SyncFileItem::Status>("status");

        // An empty object stands for no fault: testDownload() then leaves the server alone.
        const QJsonObject none;
        const QString get = QStringLiteral("*/file.bin");
        // An empty range expects exactly one GET without a Range header, which differs from
        // "none", where no GET may be sent.
        QTest::newRow("new file") << TRELK_INSTRUCTION_NEW << Partial::None << Local::None << none << "" << SyncFileItem::Success;
        QTest::newRow("resumes a partial download with a range")
            << TRELK_INSTRUCTION_NEW << Partial::Prefix << Local::None << none << "bytes=100000-" << SyncFileItem::Success;
        // The temporary file has the listed ETag and all 300000 bytes, so nothing is left to ask
        // for and it only has to be moved into place.
        QTest::newRow("a complete partial download needs no request")
            << TRELK_INSTRUCTION_NEW << Partial::Complete << Local::None << none << "none" << SyncFileItem::Success;
        // Holds 100000 bytes like the resumable prefix; only the ETag differs. Appending to it
        // would mix two versions, so the whole file is requested.
        QTest::newRow("a partial download of another version is dropped")
            << TRELK_INSTRUCTION_NEW << Partial::OtherVersion << Local::None << none << "" << SyncFileItem::Success;
        // Here the ETag matches but the file has 300004 bytes, four more than listed. No range
        // could complete it, so the download starts from the beginning.
        QTest::newRow("a partial download larger than the file is dropped")
            << TRELK_INSTRUCTION_NEW << Partial::Oversized << Local::None << none << "" << SyncFileItem::Success;
        // The client asks for the bytes from 100000 on but receives the file from its first byte.
        // Appending that body would give 400000 bytes, so the partial file must be started over
        // within the same request.
        QTest::newRow("a server ignoring the range restarts the file")
            << TRELK_INSTRUCTION_NEW << Partial::Prefix << Local::None
            << QJsonObject{ { "path", get }, { "ignore_range", true } } << "bytes=100000-" << SyncFileItem::Success;
        QTest::newRow("replaces an unchanged local file")
            << TRELK_INSTRUCTION_SYNC << Partial::None << Local::Different << none << "" << SyncFileItem::Success;
        QTest::newRow("matching checksum header")
            << TRELK_INSTRUCTION_NEW << Partial::None << Local::None
            << QJsonObject{ { "path", get }, { "headers", QJsonObject{ { "KZ-Checksum", QString::fromLatin1(sha1Header(_content)) } } } }
            << "" << SyncFileItem::Success;
        // This header carries the 16 raw digest bytes in Base64, unlike the hex digits of the
        // checksum header above. The journal still ends up with a SHA1 checksum, as the common
        // checks of testDownload() show.
        QTest::newRow("Content-MD5 in Base64")
            << TRELK_INSTRUCTION_NEW << Partial::None << Local::None
            << QJsonObject{ { "path", get },
                   { "headers", QJsonObject{ { "Content-MD5", QString::fromLatin1(QCryptographicHash::hash(_content, QCryptographicHash::Md5).toBase64()) } } } }
            << "" << SyncFileItem::Success;
        // One GET is still expected, because the item lists no checksum and the contents can only
        // be compared after the transfer. testConflictWithListedChecksumNeedsNoTransfer() covers
        // the case where the listing settles it.
        QTest::newRow("conflict with equal content is none")
            << TRELK_INSTRUCTION_CONFLICT << Partial::None << Local::Same << none << "" << SyncFileItem::Success;
        // The download itself works, yet the item ends as Conflict, so that the copy that was set
        // aside is reported.
        QTest::newRow("conflict with other content keeps a conflict copy")
            << TRELK_INSTRUCTION_CONFLICT << Partial::None << Local::Different << none << "" << SyncFileItem::Conflict;
        QTest::newRow("type change removes an empty folder")
            << TRELK_INSTRUCTION_TYPE_CHANGE << Partial::None << Local::EmptyFolder << none << "" << SyncFileItem::Success;
        QTest::newRow("type change moves a full folder aside")
            << TRELK_INSTRUCTION_TYPE_CHANGE << Partial::None << Local::FullFolder << none << "" << SyncFileItem::Success;
        QTest::newRow("type change removes a folder of unchanged synced files")
            << TRELK_INSTRUCTION_TYPE_CHANGE << Partial::None << Local::SyncedFolder << none << "" << SyncFileItem::Success;
        // The folder is kept under a conflict name, yet the status is Success: the Conflict status
        // is expected only when two versions of a file met.
        QTest::newRow("type change moves a folder edited since its sync aside")
            << TRELK_INSTRUCTION_TYPE_CHANGE << Partial::None << Local::EditedFolder << none << "" << SyncFileItem::Success;
    }

    void testDownload()
    {
        QFETCH(trelk_instructions_e, instruction);
        QFETCH(Partial, partial);
        QFETCH(Local, local);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, range);
        QFETCH(SyncFileItem::Status, status);

        // The result of addFault() has to be positive for the fault to count as accepted. Without
        // this check a rejected fault would let the row run against a faultless server.
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), instruction);
        const QString target = run.local + QStringLiteral("file.bin");

        switch (partial) {
        case Partial::None:
            break;
        case Partial::Prefix:
            leavePartial(run, _content.left(100000), item->etag);
            break;
        case Partial::Complete:
            leavePartial(run, _content, item->etag);
            break;
        case Partial::OtherVersion:
            leavePartial(run, _localContent.left(100000), "older-etag");
            break;
        case Partial::Oversized:
            leavePartial(run, _content + "more", item->etag);
            break;
        }
        // Sets up what lies at the target path. For a file, otherSize and otherModtime have to
        // describe it as discovery would have seen it; otherwise the propagator takes it for
        // edited and refuses to replace it.
        switch (local) {
        case Local::None:
            break;
        case Local::Same:
        case Local::Different:
            QVERIFY(writeFile(target, local == Local::Same ? _content : _localContent));
            // 100 seconds before the server's time, so that the later check of the modification
            // time can only pass if the download set it, also when the content was equal from the
            // start.
            QVERIFY(FileSystem::setModTime(target, serverMtime - 100));
            // Fits both cases, since the two contents have the same size of 300000 bytes.
            item->otherSize = _content.size();
            item->otherModtime = serverMtime - 100;
            break;
        case Local::EmptyFolder:
            QVERIFY(QDir().mkpath(target));
            break;
        case Local::FullFolder:
            QVERIFY(writeFile(target + QStringLiteral("/inner.txt"), "inner"));
            break;
        case Local::SyncedFolder:
        case Local::EditedFolder:
            // Writes the journal rows for a synced folder, its subfolder and the one file in it.
            // The file's size of 5 bytes ("inner") and its time match the disk, which is what
            // tells the propagator that the folder holds nothing unsynced and may be removed.
            for (const QString &name : { QStringLiteral("file.bin"), QStringLiteral("file.bin/sub"), QStringLiteral("file.bin/sub/inner.txt") }) {
                SyncJournalFileRecord record;
                record.path = name.toUtf8();
                record.type = name.endsWith(QLatin1String(".txt")) ? ItemTypeFile : ItemTypeDirectory;
                if (record.type == ItemTypeFile) {
                    QVERIFY(writeFile(run.local + name, "inner"));
                    QVERIFY(FileSystem::setModTime(run.local + name, serverMtime - 50));
                    record.size = 5;
                    record.modtime = serverMtime - 50;
                }
                QVERIFY(run.journal->setFileRecord(record));
            }
            // Now the disk has 6 bytes and a current time while the journal says 5 bytes and the
            // old time. The folder holds a local edit, so it has to be moved aside rather than
            // removed.
            if (local == Local::EditedFolder)
                QVERIFY(writeFile(target + QStringLiteral("/sub/inner.txt"), "edited"));
            break;
        }

        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        QCOMPARE(run.completed.size(), 1);

        QVERIFY(readFile(target) == _content);
        QCOMPARE(FileSystem::getModTime(target), time_t(serverMtime));
        SyncJournalFileRecord record;
        // The journal must describe the new file completely: a wrong ETag, size or time would make
        // a later run see a change where there is none. In the rows for synced folders this record
        // also replaces the one that had "file.bin" as a directory.
        QVERIFY(run.journal->getFileRecord(QByteArrayLiteral("file.bin"), &record));
        QCOMPARE(record.etag, item->etag);
        QCOMPARE(record.size, qint64(_content.size()));
        QCOMPARE(record.modtime, serverMtime);
        QCOMPARE(record.checksumHeader, sha1Header(_content));
        // Once the file is in place the entry for the partial download has to be gone, since the
        // temporary file it named no longer exists.
        QVERIFY(!run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);

        // Nothing but the file, and what the conflict or type change moved aside, is left.
        QStringList expected{ QStringLiteral("file.bin") };
        // These are the cases in which local data had to survive. Exactly one more entry is
        // expected, and it must hold what was there before: the file's old content or the folder
        // with its inner file.
        if (status == SyncFileItem::Conflict || local == Local::FullFolder || local == Local::EditedFolder) {
            const QStringList all = run.entries();
            QCOMPARE(all.size(), 2);
            // Picks the entry that is not the download, without assuming which of the two names
            // sorts first.
            const QString copy = all.at(0) == QLatin1String("file.bin") ? all.at(1) : all.at(0);
            QVERIFY2(Utility::isConflictFile(copy), qPrintable(copy));
            if (local == Local::FullFolder)
                QVERIFY(readFile(run.local + copy + QStringLiteral("/inner.txt")) == "inner");
            else if (local == Local::EditedFolder)
                QVERIFY(readFile(run.local + copy + QStringLiteral("/sub/inner.txt")) == "edited");
            else
                QVERIFY(readFile(run.local + copy) == _localContent);
            // The journal has to know the copy as a conflict, for a folder that was moved aside
            // just as for a file.
            QVERIFY(run.journal->conflictRecord(copy.toUtf8()).isValid());
            if (status == SyncFileItem::Conflict) {
                QCOMPARE(item->errorString,
                    QStringLiteral("Both versions changed: the local version was kept as the conflict copy %1").arg(copy));
            }
        } else {
            QCOMPARE(run.entries(), expected);
        }

        const QList<QJsonValue> gets = requests(QStringLiteral("GET"));
        if (range == QLatin1String("none")) {
            QVERIFY(gets.isEmpty());
        } else {
            // One request is enough in all these rows, also where a partial file was dropped or
            // the server ignored the range. A second GET would mean that the download was
            // restarted needlessly.
            QCOMPARE(gets.size(), 1);
            QCOMPARE(loggedHeader(gets.first(), QStringLiteral("Range")), range);
        }
    }

    void testCommittedDiskSpace_data()
    {
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<int>("pauseMs"); // before the server answers

        QTest::newRow("as announced") << qint64(_content.size()) << 0;
        // The item claims 1000 bytes while the server sends 300000, which takes the count past the
        // announced size.
        QTest::newRow("more than announced") << qint64(1000) << 0;
        // Bytes that arrive a while after the request are reported as progress right after they were read.
        QTest::newRow("more than announced, after a pause") << qint64(1000) << 300;
    }

    // While bytes arrive, a download counts what it may still write: never nothing, even past its size. It
    // reports no progress once it has ended.
    void testCommittedDiskSpace()
    {
        QFETCH(qint64, announced);
        QFETCH(int, pauseMs);

        if (pauseMs > 0)
            QVERIFY(_server->addFault({ { "path", "*/file.bin" }, { "delay_ms", pauseMs } }) > 0);
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), announced);
        QList<QPair<qint64, qint64>> seen; // bytes received, committed then
        int afterTheEnd = 0;
        // Each progress signal is paired with the disk space the job claims at that very moment;
        // asking later would be too late, as the job is gone after the run. Signals that come
        // after the item completed are only counted, and there must be none.
        connect(run.propagator.get(), &KestrumPropagator::progress, this, [&](const SyncFileItem &, qulonglong bytes) {
            if (!run.completed.isEmpty())
                ++afterTheEnd;
            else if (auto job = run.propagator->findChild<PropagateDownloadFile *>())
                seen.append({ qint64(bytes), job->committedDiskSpace() });
        });
        // The returned status is not checked here; the test is about the progress reports,
        // whatever becomes of an item that was announced too small.
        run.propagate(item);
        QCOMPARE(run.completed.size(), 1);
        QCOMPARE(afterTheEnd, 0);
        QVERIFY(!seen.isEmpty());
        for (const auto &at : qAsConst(seen)) {
            // Up to the announced size, what remains is committed: with 300000 announced and
            // 100000 received, 200000. Past it the real end is unknown, and the whole announced
            // size is committed again: with 1000 announced and 5000 received, 1000.
            const qint64 expected = at.first <= announced ? announced - at.first : announced;
            QCOMPARE(at.second, expected);
        }
        // Makes sure that the rows with 1000 bytes really got past the announced size. Without it
        // they could pass on early reports alone and leave the second case above untested.
        QVERIFY(seen.last().first > announced || announced == _content.size());
    }

    // An empty error means that the exact text is not compared, though testRefused() still insists
    // on some text. The column partialKept tells whether a temporary file and its journal entry
    // may remain for the next run.
    void testRefused_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<Partial>("partial");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("partialKept");

        const QString get = QStringLiteral("*/file.bin");
        QTest::newRow("wrong checksum")
            << QJsonObject{ { "path", get }, { "headers", QJsonObject{ { "KZ-Checksum", QString::fromLatin1(sha1Header("other")) } } } }
            << Partial::None << SyncFileItem::SoftError << "" << false;
        // The partial file carries the listed ETag but foreign bytes, so it is resumed: 100000
        // wrong bytes are followed by 200000 right ones. The checksum covers the whole file and
        // fails. Keeping the partial file would make each later run fail in the same way, so it is
        // dropped.
        QTest::newRow("checksum of a partial file gone wrong")
            << QJsonObject{ { "path", get }, { "headers", QJsonObject{ { "KZ-Checksum", QString::fromLatin1(sha1Header(_content)) } } } }
            << Partial::OtherVersion << SyncFileItem::SoftError << "" << false;
        QTest::newRow("404") << faultRule(get, 404) << Partial::None << SyncFileItem::SoftError
                             << "File was deleted from server" << false;
        // The server rejects the offset itself, so asking again with the same partial file would
        // get the same answer. Dropping it lets the next run start from the first byte.
        QTest::newRow("416 on a resumed download") << faultRule(get, 416) << Partial::Prefix
                                                   << SyncFileItem::SoftError << "" << false;
        // The server answers from another offset on every try: only a fresh download can get on.
        QTest::newRow("range answered from another offset")
            << QJsonObject{ { "path", get }, { "headers", QJsonObject{ { "Content-Range", "bytes 0-299999/300000" } } } }
            << Partial::Prefix << SyncFileItem::NormalError << "Server returned wrong content-range" << false;
        // A server error says nothing against the bytes already received, so the partial file
        // stays and can be resumed.
        QTest::newRow("500 keeps a partial file") << faultRule(get, 500) << Partial::Prefix
                                                  << SyncFileItem::NormalError << "" << true;
        QTest::newRow("423 locked") << faultRule(get, 423) << Partial::None << SyncFileItem::FileLocked << "" << false;
        QTest::newRow("503 stops the run") << faultRule(get, 503) << Partial::None << SyncFileItem::FatalError << ""
                                           << false;
        // Both ETag headers are left out, because either one would be enough to identify the
        // version. Without one the download cannot be tied to a version and is refused.
        QTest::newRow("no ETag")
            << QJsonObject{ { "path", get }, { "omit_headers", QJsonArray{ "ETag", "KZ-ETag" } } } << Partial::None
            << SyncFileItem::NormalError << "No E-Tag received from server, check Proxy/Gateway" << false;
        // The body runs 8388608 bytes past the listed 300000. The text shows the listed size in
        // units of 1024 bytes: 300000 / 1024 is about 292.97, rounded to 293 KB.
        QTest::newRow("more than listed, without a Content-Length")
            << QJsonObject{ { "path", get }, { "extra_body_bytes", 8 << 20 } } << Partial::None
            << SyncFileItem::NormalError << "The server sent more than the 293 KB it announced for this file" << false;
        QTest::newRow("a resumed download running past the listed size")
            << QJsonObject{ { "path", get }, { "extra_body_bytes", 8 << 20 } } << Partial::Prefix
            << SyncFileItem::NormalError << "The server sent more than the 293 KB it announced for this file" << false;
        // With nothing received there is nothing to resume, so no partial file is kept. A file
        // that is listed as empty is a different matter and must work, see testEmptyFile().
        QTest::newRow("empty body for a non-empty file")
            << QJsonObject{ { "path", get }, { "truncate_body", 0 } } << Partial::None << SyncFileItem::NormalError
            << "The downloaded file is empty despite that the server announced it should have been 293 KB." << false;
    }

    void testRefused()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(Partial, partial);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);
        QFETCH(bool, partialKept);

        QVERIFY(_server->addFault(fault) > 0);
        Run run(serverAccount(*_server));
        // The instruction replaces an existing file, so there is local data that a wrongly
        // accepted answer would destroy.
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), TRELK_INSTRUCTION_SYNC);
        if (partial == Partial::Prefix)
            leavePartial(run, _content.left(100000), item->etag);
        else if (partial == Partial::OtherVersion)
            leavePartial(run, _localContent.left(100000), item->etag); // same ETag, wrong bytes
        const QString target = run.local + QStringLiteral("file.bin");
        QVERIFY(writeFile(target, _localContent));
        // Size and time are read back from the file just written, so the check for local changes
        // passes and the refusal can only come from the server's answer.
        item->otherSize = _localContent.size();
        item->otherModtime = FileSystem::getModTime(target);

        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        if (!error.isEmpty())
            QCOMPARE(item->errorString, error);
        QVERIFY(!item->errorString.isEmpty());

        // The local file is never touched; a partial file stays only to be resumed.
        QVERIFY(readFile(target) == _localContent);
        SyncJournalFileRecord record;
        // The lookup succeeds even when there is no row; only isValid() tells whether one was
        // found. No record may be written for a download that was refused.
        QVERIFY(run.journal->getFileRecord(QByteArrayLiteral("file.bin"), &record));
        QVERIFY(!record.isValid());
        const SyncJournalDb::DownloadInfo info = run.journal->getDownloadInfo(QStringLiteral("file.bin"));
        QCOMPARE(info.valid, partialKept);
        QStringList expected{ QStringLiteral("file.bin") };
        // The name of the temporary file starts with a dot and sorts before "file.bin", hence the
        // prepend. Its content must still be the 100000 bytes from before: nothing of the error
        // answer may have been appended.
        if (partialKept) {
            expected.prepend(info.tmpfile);
            QVERIFY(readFile(run.local + info.tmpfile) == _content.left(100000));
        }
        QCOMPARE(run.entries(), expected);
    }

    void testNewerVersionNeedsRoom_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<SyncFileItem::Status>("status");
        QTest::addColumn<QString>("error");

        const QString noRoom = QStringLiteral("The download would reduce free local disk space below the limit");
        // The quotes are part of the ETag header's syntax. The item is expected to hold the plain
        // word afterwards, since ETags are normalized.
        const QJsonObject newer{ { "ETag", "\"newer\"" }, { "KZ-ETag", "\"newer\"" } };
        const QString get = QStringLiteral("*/file.bin");
        // The faults in this test are limited to GET. The HEAD request that downItem() sends must
        // still get the listed ETag, otherwise the newer version would look like the one already
        // listed.
        QTest::newRow("a newer version of about the listed size comes down")
            << QJsonObject{ { "method", "GET" }, { "path", get }, { "headers", newer } } << SyncFileItem::Success << QString();
        // Announces 2 to the power of 40 bytes, 1099511627776, far more than a test machine is
        // expected to have free. The cast comes before the shift because shifting a plain int by
        // 40 is undefined. The 32 MB of extra body make it visible if the client writes before it
        // checks the room.
        QTest::newRow("a newer version announcing 1 TB, then an endless body, is refused before it is written")
            << QJsonObject{ { "method", "GET" }, { "path", get }, { "headers", newer },
                   { "content_length", QJsonValue(qint64(1) << 40) }, { "extra_body_bytes", 32 << 20 } }
            << SyncFileItem::DetailError << noRoom;
        // A negative length announces nothing: the listed size holds.
        QTest::newRow("a newer version announcing -1 bytes, then an endless body, stops at the listed size")
            << QJsonObject{ { "method", "GET" }, { "path", get }, { "headers", newer }, { "content_length", -1 },
                   { "extra_body_bytes", 32 << 20 } }
            << SyncFileItem::NormalError << QStringLiteral("The server sent more than the 293 KB it announced for this file");
    }

    // The answer may carry a newer version than the one listed: the room it announces must be free as well.
    void testNewerVersionNeedsRoom()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(SyncFileItem::Status, status);
        QFETCH(QString, error);
        const QString noRoom = QStringLiteral("The download would reduce free local disk space below the limit");

        QVERIFY(_server->addFault(fault) > 0);
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        qint64 peak = 0; // bytes in the sync folder while the transfer ran
        // Adds up the sizes of all files directly in the sync folder at each progress report,
        // hidden ones included because the temporary file starts with a dot. The highest sum shows
        // how much of an oversized body reached the disk.
        connect(run.propagator.get(), &KestrumPropagator::progress, this, [&] {
            qint64 bytes = 0;
            for (const QFileInfo &info : QDir(run.local).entryInfoList(QDir::Files | QDir::Hidden))
                bytes += info.size();
            peak = qMax(peak, bytes);
        });
        QSignalSpy lowSpace(run.propagator.get(), &KestrumPropagator::insufficientLocalStorage);

        const SyncFileItem::Status result = run.propagate(item);
        // Holds for all rows: at no report may there be more than the listed 300000 bytes on disk,
        // also when the body goes on for megabytes.
        QVERIFY2(peak <= _content.size(), qPrintable(QStringLiteral("%1 bytes on disk").arg(peak)));
        QCOMPARE(result, status);
        if (status == SyncFileItem::Success) {
            QVERIFY(readFile(run.local + QStringLiteral("file.bin")) == _content);
            QCOMPARE(item->etag, QByteArray("newer"));
            QCOMPARE(lowSpace.count(), 0);
        } else {
            QCOMPARE(item->errorString, error);
            // The warning about low space belongs to the refusal for lack of room only. A body
            // that runs past its size is the server's fault and must not raise it.
            QCOMPARE(lowSpace.count(), error == noRoom ? 1 : 0);
            QVERIFY(run.entries().isEmpty());
            QVERIFY(!run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);
        }
    }

    void testEditWithinTheRecordsSecondIsKept_data()
    {
        QTest::addColumn<bool>("asNewAsRecord"); // the record was written within the second of the file's time
        QTest::addColumn<bool>("otherInode"); // saved as a new file renamed over the old one
        QTest::addColumn<bool>("edited"); // other bytes of the same size, the time kept

        QTest::newRow("record as new as its file, edited") << true << false << true;
        QTest::newRow("saved anew, edited") << false << true << true;
        QTest::newRow("record as new as its file, not edited: replaced") << true << false << false;
        QTest::newRow("saved anew, same bytes: replaced") << false << true << false;
    }

    // A server change replaces the recorded local file only. Where time and size cannot tell it from an edit
    // made since discovery, the content does: the edit stays, and the next run makes a conflict of it.
    void testEditWithinTheRecordsSecondIsKept()
    {
        QFETCH(bool, asNewAsRecord);
        QFETCH(bool, otherInode);
        QFETCH(bool, edited);

        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), TRELK_INSTRUCTION_SYNC);
        const QString target = run.local + QStringLiteral("file.bin");
        // The local file, its journal record and the item all carry this time, so that comparing
        // times and sizes finds no difference in any row.
        const qint64 localTime = serverMtime - 100;
        QVERIFY(writeFile(target, _localContent));
        QVERIFY(FileSystem::setModTime(target, localTime));
        trelk_file_stat_s st;
        QCOMPARE(trelk_vio_local_stat(QFile::encodeName(target).constData(), &st), 0);
        SyncJournalFileRecord record;
        record.path = "file.bin";
        record.type = ItemTypeFile;
        // The record keeps the inode of the file as synced. In the rows that rename another file
        // into place the inode on disk then no longer matches, which is the hint that the content
        // must be looked at.
        record.inode = st.inode;
        record.size = _localContent.size();
        record.modtime = localTime;
        record.etag = "synced";
        record.checksumHeader = sha1Header(_localContent);
        // Equal times mean that the file could have changed once more within the second in which
        // it was recorded, so its time proves nothing. A record written 100 seconds later leaves
        // no such doubt, and only the inode can raise it.
        record.recordedAt = asNewAsRecord ? localTime : localTime + 100;
        QVERIFY(run.journal->setFileRecord(record));
        item->otherSize = record.size;
        item->otherModtime = record.modtime;

        // After discovery:
        QByteArray mine = _localContent;
        // Flips one bit of the first byte, which keeps the size and changes the checksum.
        if (edited)
            mine[0] = char(mine.at(0) ^ 1);
        const QString written = otherInode ? target + QStringLiteral(".saving") : target;
        QVERIFY(writeFile(written, mine));
        // Writing gave the file the current time. Putting the old one back hides the edit from a
        // comparison of times.
        QVERIFY(FileSystem::setModTime(written, localTime));
        // The POSIX call replaces an existing target in one step and keeps the inode of the new
        // file. QFile::rename() would refuse because the target exists.
        if (otherInode)
            QVERIFY(::rename(QFile::encodeName(written).constData(), QFile::encodeName(target).constData()) == 0);

        MessageCapture capture;
        // The edit must survive and another sync must be asked for, so that the next discovery
        // sees it. In the other rows the doubt is raised too, but the content still matches the
        // recorded checksum, so the file is replaced as usual.
        if (edited) {
            QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
            QCOMPARE(item->errorString, QStringLiteral("File has changed since discovery"));
            QVERIFY(readFile(target) == mine);
            QVERIFY(run.propagator->_anotherSyncNeeded);
        } else {
            QCOMPARE(run.propagate(item), SyncFileItem::Success);
            QVERIFY(readFile(target) == _content);
        }
    }

    void testFileSwappedInBeforeItsRecord_data()
    {
        QTest::addColumn<bool>("swapped"); // another file of the same size and time was put in place meanwhile
        QTest::addColumn<bool>("conflict"); // a local file was there, compared with the server's by checksum

        QTest::newRow("downloaded, nothing else in place: recorded as downloaded") << false << false;
        QTest::newRow("downloaded, saved anew in place before the record: compared next") << true << false;
        QTest::newRow("found equal, nothing else in place: recorded as compared") << false << true;
        QTest::newRow("found equal, saved anew in place before the record: compared next") << true << true;
    }

    // The record describes the file the download wrote, or the one it found equal. A file put in its place in the
    // meantime (an editor's save by rename, keeping size and time) must not take the record of that content: its
    // other inode makes the next run compare it.
    void testFileSwappedInBeforeItsRecord()
    {
        QFETCH(bool, swapped);
        QFETCH(bool, conflict);

        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(),
            conflict ? TRELK_INSTRUCTION_CONFLICT : TRELK_INSTRUCTION_NEW);
        // With the checksum listed, the conflict rows can be settled by comparing the local file
        // with it; in the other rows it is checked against the downloaded bytes.
        item->checksumHeader = sha1Header(_content); // as listed
        const QString target = run.local + QStringLiteral("file.bin");
        if (conflict) {
            QVERIFY(writeFile(target, _content));
            QVERIFY(FileSystem::setModTime(target, serverMtime));
            item->otherSize = _content.size();
            item->otherModtime = serverMtime;
        }
        QByteArray saved = _content;
        saved[0] = char(saved.at(0) ^ 1);
        QString hookProblem;
        // The hook is called when the content is settled but its journal record is not yet
        // written, the gap in which an editor could save. It swaps in a file with one bit changed
        // and the same size and time. Problems are noted in hookProblem, because a failing QVERIFY
        // in here would only leave the lambda.
        KestrumPropagator::beforeTransferRecorded = [&](const SyncFileItem &recorded) {
            if (!swapped || recorded.file != QLatin1String("file.bin"))
                return;
            const QString saving = target + QStringLiteral(".saving");
            if (!writeFile(saving, saved) || !FileSystem::setModTime(saving, serverMtime)
                || ::rename(QFile::encodeName(saving).constData(), QFile::encodeName(target).constData()) != 0)
                hookProblem = QStringLiteral("the file could not be put in place");
        };
        // The hook is static and refers to local variables of this function. The guard clears it
        // on every way out, including the early return of a failed check, so that later tests do
        // not call into variables that are gone.
        const auto resetHook = qScopeGuard([] { KestrumPropagator::beforeTransferRecorded = nullptr; });

        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY2(hookProblem.isEmpty(), qPrintable(hookProblem));
        QVERIFY(readFile(target) == (swapped ? saved : _content));
        SyncJournalFileRecord record;
        QVERIFY(run.journal->getFileRecord(QByteArrayLiteral("file.bin"), &record));
        QVERIFY(record.isValid());
        QCOMPARE(record.size, qint64(_content.size()));
        QCOMPARE(record.modtime, serverMtime);
        // The record keeps the checksum of the content that was downloaded or compared, even where
        // another file now lies at the path. Writing the swapped file's checksum here would hide
        // the edit for good.
        QCOMPARE(record.checksumHeader, sha1Header(_content));
        trelk_file_stat_s st;
        QCOMPARE(trelk_vio_local_stat(QFile::encodeName(target).constData(), &st), 0);
        // Both files existed at the moment of the rename, so their inodes differ. A record with
        // the inode on disk after a swap would claim the editor's file as synced; the next check
        // confirms that the difference is noticed.
        QCOMPARE(record.inode == st.inode, !swapped);
        QCOMPARE(fileDiffersFromRecord(target, record), swapped);
    }

    void testLocalChangeIsKept()
    {
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), TRELK_INSTRUCTION_SYNC);
        const QString target = run.local + QStringLiteral("file.bin");
        QVERIFY(writeFile(target, _localContent));
        // Discovery saw another size and time than the file has now: the user edited it meanwhile.
        item->otherSize = 12;
        item->otherModtime = 1000;

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
        QCOMPARE(item->errorString, QStringLiteral("File has changed since discovery"));
        QVERIFY(readFile(target) == _localContent);
        // Asks for another run, in which discovery can see the edited file as it is.
        QVERIFY(run.propagator->_anotherSyncNeeded);

        // The next run needs no transfer for the same version.
        run.reset(serverAccount(*_server));
        // Forgets the GET of the first run. That run fetched all 300000 bytes before it found the
        // local change, and its temporary file, kept under the same ETag, now serves the second
        // run without a transfer.
        QVERIFY(_server->clearRequestLog());
        item = downItem(QStringLiteral("file.bin"), _content.size(), TRELK_INSTRUCTION_SYNC);
        // This time the item describes the file as it really is, so the same replacement goes
        // through.
        item->otherSize = _localContent.size();
        item->otherModtime = FileSystem::getModTime(target);
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(readFile(target) == _content);
        QVERIFY(requests(QStringLiteral("GET")).isEmpty());
        QCOMPARE(run.entries(), QStringList{ QStringLiteral("file.bin") });
    }

    // The copy an earlier, interrupted run made of the same second holds the conflict copy's name: the new
    // copy takes the next number, nothing is replaced and the download goes on.
    void testConflictCopyNameTaken_data()
    {
        QTest::addColumn<trelk_instructions_e>("instruction");
        QTest::addColumn<bool>("folderInTheWay");
        QTest::addColumn<SyncFileItem::Status>("status");

        QTest::newRow("both edited") << TRELK_INSTRUCTION_CONFLICT << false << SyncFileItem::Conflict;
        QTest::newRow("a full folder moves aside") << TRELK_INSTRUCTION_TYPE_CHANGE << true << SyncFileItem::Success;
    }

    void testConflictCopyNameTaken()
    {
        QFETCH(trelk_instructions_e, instruction);
        QFETCH(bool, folderInTheWay);
        QFETCH(SyncFileItem::Status, status);

        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), instruction);
        const QString target = run.local + QStringLiteral("file.bin");
        const QString inner = folderInTheWay ? QStringLiteral("/inner.txt") : QString();
        QVERIFY(writeFile(target + inner, _localContent));
        // Has to follow the write: for a folder, creating the inner file changes the folder's own
        // time, and the name of the conflict copy is built from the time of the target.
        QVERIFY(FileSystem::setModTime(target, serverMtime - 100));
        item->otherSize = _localContent.size();
        item->otherModtime = serverMtime - 100;
        const QDateTime mtime = Utility::qDateTimeFromTime_t(serverMtime - 100);
        const QString earlier = Utility::makeConflictFileName(QStringLiteral("file.bin"), mtime);
        // Takes the name that the propagator would choose first for a copy of this time, so that
        // it has to find another one.
        QVERIFY(writeFile(run.local + earlier, "earlier copy"));

        MessageCapture capture;
        QCOMPARE(run.propagate(item), status);
        QVERIFY2(item->errorString.isEmpty() || status == SyncFileItem::Conflict, qPrintable(item->errorString));

        // The last argument is the number in the name. With the first name taken, the copy has to
        // carry number 2.
        const QString copy = Utility::makeConflictFileName(QStringLiteral("file.bin"), mtime, QString(), 2);
        QStringList entries = run.entries();
        entries.sort();
        QStringList expected{ earlier, copy, QStringLiteral("file.bin") };
        expected.sort();
        QCOMPARE(entries, expected);
        QVERIFY(readFile(target) == _content);
        QVERIFY(readFile(run.local + earlier) == "earlier copy");
        QVERIFY(readFile(run.local + copy + inner) == _localContent);
        QVERIFY(run.journal->conflictRecord(copy.toUtf8()).isValid());
    }

    void testInterruptedDownloadResumes_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<SyncFileItem::Status>("firstStatus");

        const QString get = QStringLiteral("*/file.bin");
        QTest::newRow("dropped connection") << QJsonObject{ { "path", get }, { "drop_after_bytes", 120000 } }
                                            << SyncFileItem::NormalError;
        // The answer is complete by its own length, 120000 bytes, and only falls short of the
        // 300000 listed. So the connection shows no error and the item gets the softer status.
        QTest::newRow("body cut short with a matching length")
            << QJsonObject{ { "path", get }, { "truncate_body", 120000 } } << SyncFileItem::SoftError;
        QTest::newRow("length announced short") << QJsonObject{ { "path", get }, { "content_length", 120000 } }
                                                << SyncFileItem::SoftError;
        // All 300000 bytes arrive, but the connection ends while 100000 more are still announced.
        // The partial file can then already be whole, which is why the second run may need no
        // request.
        QTest::newRow("length announced long") << QJsonObject{ { "path", get }, { "content_length", 400000 } }
                                               << SyncFileItem::NormalError;
    }

    void testInterruptedDownloadResumes()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(SyncFileItem::Status, firstStatus);

        // The fault applies once and to GET only. Otherwise the HEAD of the first downItem() could
        // use it up before the download starts, or the second run could be hit by it again.
        fault.insert(QStringLiteral("times"), 1);
        fault.insert(QStringLiteral("method"), QStringLiteral("GET"));
        QVERIFY(_server->addFault(fault) > 0);
        Run run(serverAccount(*_server));
        const QString target = run.local + QStringLiteral("file.bin");
        MessageCapture capture;
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        QCOMPARE(run.propagate(item), firstStatus);

        // Nothing in place yet; what arrived waits for the next run.
        QVERIFY(!QFileInfo::exists(target));
        const SyncJournalDb::DownloadInfo info = run.journal->getDownloadInfo(QStringLiteral("file.bin"));
        QVERIFY(info.valid);
        const QByteArray partial = readFile(run.local + info.tmpfile);
        QVERIFY(!partial.isEmpty());
        // What was kept must be an exact beginning of the file, whatever its length, since the
        // second run appends to it without reading it again.
        QVERIFY(partial == _content.left(partial.size()));

        run.reset(serverAccount(*_server));
        QVERIFY(_server->clearRequestLog());
        item = downItem(QStringLiteral("file.bin"), _content.size());
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(readFile(target) == _content);
        QCOMPARE(run.entries(), QStringList{ QStringLiteral("file.bin") });
        const QList<QJsonValue> gets = requests(QStringLiteral("GET"));
        // The next request depends on how much was kept: nothing is asked for when the file is
        // whole; otherwise the range starts at its size, for example "bytes=120000-" after 120000
        // bytes.
        if (partial.size() == _content.size()) {
            QVERIFY(gets.isEmpty());
        } else {
            QCOMPARE(gets.size(), 1);
            QCOMPARE(loggedHeader(gets.first(), QStringLiteral("Range")), QStringLiteral("bytes=%1-").arg(partial.size()));
        }
    }

    void testUnwritablePartialFileIsDropped()
    {
        // A partial file that cannot be written any more (made read-only for a final rename that failed, or
        // replaced, here by a folder) must not hold the file back run after run: the download starts over.
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        SyncJournalDb::DownloadInfo info;
        info.tmpfile = QStringLiteral(".file.bin.~1234abcd");
        info.etag = item->etag;
        info.valid = true;
        run.journal->setDownloadInfo(QStringLiteral("file.bin"), info);
        // A folder under the name of the temporary file cannot be opened for writing, whatever
        // rights the test runs with. A read-only file would not stop a run as root.
        QVERIFY(QDir().mkpath(run.local + info.tmpfile));

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(readFile(run.local + QStringLiteral("file.bin")) == _content);
        const QList<QJsonValue> gets = requests(QStringLiteral("GET"));
        QCOMPARE(gets.size(), 1);
        // Without a Range header the file is fetched from its first byte, so nothing was assumed
        // about the entry that could not be used.
        QVERIFY(!hasLoggedHeader(gets.first(), QStringLiteral("Range")));
        QVERIFY(!run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);
    }

    void testTricklingServerStalls()
    {
        // A byte now and then keeps the connection alive: the download ends anyway, and what arrived stays to
        // be resumed.
        const StallWindow stallWindow(1000);
        // One byte each 20 ms makes about 50 bytes in the window of one second, far below the 16
        // KB that count as progress. The bytes come often enough that a timeout for a silent
        // connection would not end the download.
        QVERIFY(_server->addFault({ { "path", "*/file.bin" }, { "trickle_ms", 20 } }) > 0);
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::NormalError);
        QCOMPARE(item->errorString, QStringLiteral("The download stalled: the server sent less than 16 KB in 1 second"));
        const SyncJournalDb::DownloadInfo info = run.journal->getDownloadInfo(QStringLiteral("file.bin"));
        QVERIFY(info.valid);
        const QByteArray kept = readFile(run.local + info.tmpfile);
        QVERIFY(!kept.isEmpty() && _content.startsWith(kept));
    }

    void testFullDiskKeepsNoPartialFile()
    {
        // A file system that takes no more than this of a file fails the write as a full disk does; what was
        // written would only hold the space that the next runs need.
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        // Set only now, when the journal and the item are ready, because the limit holds for all
        // files this process writes. 200000 bytes is less than the 300000 of the download, so the
        // write has to fail on the way.
        FileSizeLimit limit(200000);
        QVERIFY(limit.isSet());

        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::NormalError);
        // Lifted before the checks, so that nothing the rest of the test writes runs into the
        // limit. The destructor would do it too late for that.
        limit.lift();
        // The write that fell short tells nothing; the system's reason comes with the next one.
        QCOMPARE(item->errorString, QStringLiteral("The downloaded file could not be written: File too large"));
        QVERIFY(!run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);
        QVERIFY2(run.entries().isEmpty(), qPrintable(run.entries().join(QLatin1Char(' '))));
    }

    void testCompletePartialFileIsChecked()
    {
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        item->checksumHeader = sha1Header(_content);
        // Size and ETag both say that this file is complete, so it would be used without a
        // request. Only the checksum listed with the item can reveal the wrong bytes.
        leavePartial(run, _localContent, item->etag); // right size, wrong bytes
        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::SoftError);
        QVERIFY(run.entries().isEmpty());
        QVERIFY(!run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);

        // Since the bad file is gone, the second run cannot pick it up again and fetches the
        // content from the server.
        run.reset(serverAccount(*_server));
        item = downItem(QStringLiteral("file.bin"), _content.size());
        item->checksumHeader = sha1Header(_content);
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(readFile(run.local + QStringLiteral("file.bin")) == _content);
    }

    // The local file already has the listed checksum, so the conflict is settled without a GET:
    // the file only takes over the server's time, and the journal gets a record with the listed
    // ETag. Writing the file left it with the current time, so the later check proves that the
    // time was really set.
    void testConflictWithListedChecksumNeedsNoTransfer()
    {
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size(), TRELK_INSTRUCTION_CONFLICT);
        item->checksumHeader = sha1Header(_content);
        const QString target = run.local + QStringLiteral("file.bin");
        QVERIFY(writeFile(target, _content));
        item->otherSize = _content.size();
        item->otherModtime = FileSystem::getModTime(target);

        QSignalSpy touched(run.propagator.get(), &KestrumPropagator::touchedFile);
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(requests(QStringLiteral("GET")).isEmpty());
        QCOMPARE(FileSystem::getModTime(target), time_t(serverMtime));
        // Changing the time touches the file, and it has to be announced once, so that a listener
        // can tell the client's own change from a user's.
        QCOMPARE(touched.count(), 1);
        SyncJournalFileRecord record;
        QVERIFY(run.journal->getFileRecord(QByteArrayLiteral("file.bin"), &record));
        QCOMPARE(record.etag, item->etag);
        QCOMPARE(run.entries(), QStringList{ QStringLiteral("file.bin") });
    }

    void testServerConflictHeadersAreRecorded()
    {
        QVERIFY(_server->addFault({ { "path", "*/file.bin" },
                    { "headers", QJsonObject{ { "KZ-Conflict", "1" }, { "KZ-ConflictBaseFileId", "77kz" },
                                     { "KZ-ConflictBaseEtag", "base" }, { "KZ-ConflictBaseMtime", "1400000000" } } } })
            > 0);
        Run run(serverAccount(*_server));
        QCOMPARE(run.propagate(downItem(QStringLiteral("file.bin"), _content.size())), SyncFileItem::Success);
        // The record is filed under the downloaded file's own path: here the file coming down is
        // itself the conflict copy, made elsewhere, and the headers name the version it stems
        // from.
        const ConflictRecord record = run.journal->conflictRecord("file.bin");
        QVERIFY(record.isValid());
        QCOMPARE(record.baseFileId, QByteArray("77kz"));
        QCOMPARE(record.baseEtag, QByteArray("base"));
        QCOMPARE(record.baseModtime, qint64(1400000000));
    }

    // No bytes arrive for this file, and the run must still create it. The size of 0 in the
    // listing is what separates this from an empty body for a non-empty file, which is refused.
    void testEmptyFile()
    {
        QVERIFY(putServerFile(QStringLiteral("empty.bin"), QByteArray()));
        Run run(serverAccount(*_server));
        QCOMPARE(run.propagate(downItem(QStringLiteral("empty.bin"), 0)), SyncFileItem::Success);
        QVERIFY(QFileInfo::exists(run.local + QStringLiteral("empty.bin")));
        QCOMPARE(QFileInfo(run.local + QStringLiteral("empty.bin")).size(), qint64(0));
        QCOMPARE(run.entries(), QStringList{ QStringLiteral("empty.bin") });
    }

    void testReadOnlyWithoutWritePermission()
    {
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        item->remotePermissions = RemotePermissions::fromServerString(QStringLiteral("DNVR"));
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        const QFile::Permissions writeBits = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
        // Masks out all but the three write bits and expects none of them to be set, for owner,
        // group and others alike.
        QCOMPARE(QFile::permissions(run.local + QStringLiteral("file.bin")) & writeBits, QFile::Permissions());
    }

    void testLongWideName()
    {
        // 250 bytes of UTF-8: the temporary name must not keep all of it.
        const QString shortName = QString(82, QChar(0x6587)) + QStringLiteral(".txt");
        // 82 characters of three bytes each plus ".txt" make 250 bytes, within the usual limit of
        // 255 for a file name. The dot in front, the ".~" and the random part of a temporary name
        // would exceed it, so the name has to be cut while the final file keeps all of it.
        QVERIFY(putServerFile(shortName, "wide"));
        Run run(serverAccount(*_server));
        QCOMPARE(run.propagate(downItem(shortName, 4)), SyncFileItem::Success);
        QVERIFY(readFile(run.local + shortName) == "wide");
        QCOMPARE(run.entries(), QStringList{ shortName });
    }

    void testThrottledByTheRunsLimit()
    {
        Run run(serverAccount(*_server));
        // The manager's clock moves only when the test says, so that a slow machine adds no seconds: its own
        // ticks hand out nothing beyond the current second's limit.
        std::chrono::milliseconds now(1000000);
        // The manager asks this function for the time, and the lambda reads the test's own
        // variable. Time therefore advances only by the additions in the loop below.
        run.propagator->_bandwidthManager.setClock([&now] { return now; });
        run.propagator->_downloadLimit.storeRelease(1000); // bytes per second
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        // The run is started by hand, not through propagate(), because the test has to act while
        // the download is under way.
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->start({ item });

        // The name of the temporary file contains a random part, so it is taken from the journal,
        // which knows it once the transfer has begun.
        QTRY_VERIFY(run.journal->getDownloadInfo(QStringLiteral("file.bin")).valid);
        const QString tmp = run.local + run.journal->getDownloadInfo(QStringLiteral("file.bin")).tmpfile;
        for (int second = 1; second <= 3; ++second) {
            const qint64 before = QFileInfo(tmp).size();
            now += std::chrono::seconds(1);
            run.propagator->_bandwidthManager.absoluteDownloadTimerExpired();
            QTRY_VERIFY(QFileInfo(tmp).size() > before);
            // The start allows one second's share and each tick one more: at most 2000 bytes after
            // the first tick and 4000 after the third. The line before demands growth, so a
            // download that stands still fails as well.
            QVERIFY2(QFileInfo(tmp).size() <= 1000 * (second + 1), qPrintable(QString::number(QFileInfo(tmp).size())));
        }
        // At 1000 bytes a second, 300000 bytes need 300 seconds. A run that ended after three
        // would have ignored the limit.
        QVERIFY(finished.isEmpty());

        run.propagator->_downloadLimit.storeRelease(0);
        // A limit of 0 means no limit. The manager picks up the changed setting in this call,
        // after which the rest arrives without further ticks.
        run.propagator->_bandwidthManager.switchingTimerExpired();
        QVERIFY(finished.wait());
        QCOMPARE(item->status, SyncFileItem::Success);
        QVERIFY(readFile(run.local + QStringLiteral("file.bin")) == _content);
    }

    void testDirectDownload_data()
    {
        QTest::addColumn<QString>("directUrl"); // relative to the server's base URL unless it has a scheme
        QTest::addColumn<QStringList>("gets");

        QTest::newRow("the announced URL is asked, with its cookies")
            << "remote.php/webdav/direct.bin" << QStringList{ "/remote.php/webdav/direct.bin" };
        // There is no such file on the server, so the first request fails. The same run then asks
        // the regular address, and the item must still succeed.
        QTest::newRow("a failing URL is retried through the server")
            << "remote.php/webdav/nowhere.bin"
            << QStringList{ "/remote.php/webdav/nowhere.bin", "/remote.php/webdav/file.bin" };
        // Only the regular request may appear in the log, and the content has to be the server's.
        QTest::newRow("a local file URL is never read") << "file:///etc/hostname"
                                                        << QStringList{ "/remote.php/webdav/file.bin" };
    }

    void testDirectDownload()
    {
        QFETCH(QString, directUrl);
        QFETCH(QStringList, gets);

        // The content equals that of "file.bin", so the result on disk cannot tell which address
        // delivered it. The request log decides.
        QVERIFY(putServerFile(QStringLiteral("direct.bin"), _content));
        Run run(serverAccount(*_server));
        auto item = downItem(QStringLiteral("file.bin"), _content.size());
        item->directDownloadUrl = directUrl.contains(QLatin1Char(':')) ? directUrl : _server->url().toString() + directUrl;
        item->directDownloadCookies = QStringLiteral("ticket=1");
        QVERIFY(_server->clearRequestLog());
        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::Success);
        QVERIFY(readFile(run.local + QStringLiteral("file.bin")) == _content);

        QStringList seen;
        for (const QJsonValue &entry : requests(QStringLiteral("GET"))) {
            seen.append(loggedPath(entry));
            if (loggedPath(entry) != QLatin1String("/remote.php/webdav/file.bin"))
                QVERIFY(hasLoggedHeader(entry, QStringLiteral("Cookie"))); // the server logs no cookie values
        }
        QCOMPARE(seen, gets);
    }

    void testRecallFile_data()
    {
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<bool>("recalled");
        QTest::newRow("recall file of the folder's own") << "WDNVR" << true;
        // The added S marks the file as shared with the user. Someone else could have written its
        // list, so it must not cause copies.
        QTest::newRow("recall file on a share does nothing") << "WDNVRS" << false;
    }

    void testRecallFile()
    {
        QFETCH(QString, permissions);
        QFETCH(bool, recalled);

        // One good name, given twice, among lines that must be ignored. "../ab/x.txt" leads into a
        // folder whose name merely starts with "a", which a plain comparison of path prefixes
        // would take for the recall file's own folder. "link/secret.txt" looks local but leaves
        // the sync folder through a symbolic link, and "missing.txt" has a journal record but no
        // file.
        const QByteArray list = "b.txt\n../c.txt\n../ab/x.txt\n/etc/hostname\nlink/secret.txt\n\nmissing.txt\nb.txt";
        QVERIFY(putServerFile(QStringLiteral("a/.sys.admin#recall#"), list));
        Run run(serverAccount(*_server));
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath(QStringLiteral("secret.txt")), "secret"));
        QVERIFY(writeFile(run.local + QStringLiteral("a/b.txt"), "b"));
        QVERIFY(writeFile(run.local + QStringLiteral("c.txt"), "c"));
        QVERIFY(writeFile(run.local + QStringLiteral("ab/x.txt"), "x"));
        QVERIFY(QFile::link(outside.path(), run.local + QStringLiteral("a/link")));
        // All these paths get journal records, so being unknown to the journal is not what keeps
        // the unwanted ones from being copied.
        for (const char *path : { "a/b.txt", "c.txt", "ab/x.txt", "a/link/secret.txt", "a/missing.txt" }) {
            SyncJournalFileRecord record;
            record.path = path;
            record.type = ItemTypeFile;
            record.etag = "e";
            QVERIFY(run.journal->setFileRecord(record));
        }

        auto item = downItem(QStringLiteral("a/.sys.admin#recall#"), list.size());
        item->remotePermissions = RemotePermissions::fromServerString(permissions);
        MessageCapture capture;
        QCOMPARE(run.propagate(item), SyncFileItem::Success);

        // Only a/b.txt is copied: the other lines lead out of the recall file's folder or the sync folder.
        QStringList inA = run.entries(QStringLiteral("a"));
        // Without a recall there are three entries: the recall file, "b.txt" and "link". The
        // fourth is the single copy of "b.txt", although the list names it twice.
        QCOMPARE(inA.size(), recalled ? 4 : 3);
        if (recalled) {
            // The names sort as the recall file with its leading dot, "b.txt", the copy and
            // "link", because '.' comes before '_'. The copy is therefore at index 2.
            const QString copy = inA.at(2);
            QVERIFY2(QRegularExpression(QStringLiteral("^b_\\.sys\\.admin#recall#-\\d{8}-\\d{6}\\.txt$")).match(copy).hasMatch(),
                qPrintable(copy));
            QVERIFY(readFile(run.local + QStringLiteral("a/") + copy) == "b");
        }
        QCOMPARE(run.entries(QStringLiteral("ab")), QStringList{ QStringLiteral("x.txt") });
        QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{ QStringLiteral("secret.txt") });
        // The outer parentheses keep the macro from splitting the list at its commas.
        QCOMPARE(run.entries(), (QStringList{ QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("c.txt") }));
    }

    void testTemporaryFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("localDir"); // the sync folder; empty: no path limit to keep
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("keptName"); // near the path limit: at most this, at least its first character

        QTest::newRow("top level") << "a.txt" << "" << "" << "a.txt";
        QTest::newRow("in a folder") << "x/y/a.txt" << "" << "x/y/" << "a.txt";
        const QString longName(300, QLatin1Char('n'));
        QTest::newRow("long name cut to 242 bytes") << longName << "" << "" << longName.left(242);
        const QString wide(84, QChar(0x6587)); // three bytes each in UTF-8
        // 84 characters make 252 bytes. At three bytes each, 80 characters take 240 and 81 would
        // take 243, one more than the 242 allowed, so the cut falls after 80 and leaves two bytes
        // unused.
        QTest::newRow("wide characters cut on a character boundary") << QStringLiteral("d/") + wide << "" << "d/" << wide.left(80);
        // A sync folder whose path makes the file's 4090 and 4095 bytes long.
        const auto syncFolder = [](int bytes) { return QLatin1Char('/') + QString(bytes - 2, QLatin1Char('l')) + QLatin1Char('/'); };
        const QString name(100, QLatin1Char('n'));
        // The folder has 3988 bytes and the path 102, together 4090. Only 5 bytes remain up to
        // 4095, too few for the dot, ".~" and the random part, so the name itself must be
        // shortened for the temporary file to stay beside its target.
        QTest::newRow("near the path limit: cut to fit beside the file") << QStringLiteral("x/") + name << syncFolder(4090 - 102)
                                                                         << "x/" << name;
        // The path takes 3095 bytes and the folder 1000, which is 4095 already. Even a name cut to
        // one character cannot fit beside the file, so the temporary file goes to the top of the
        // sync folder.
        QTest::newRow("at the path limit: in the sync folder itself")
            << QString(3093, QLatin1Char('d')) + QStringLiteral("/a") << syncFolder(1000) << "" << "a";
    }

    void testTemporaryFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, localDir);
        QFETCH(QString, folder);
        QFETCH(QString, keptName);

        const QString name = createDownloadTmpFileName(path, localDir);
        QVERIFY2(name.startsWith(folder + QLatin1Char('.') + keptName.left(1)), qPrintable(name));
        // Searched from the end, because the file's own name could contain the same two
        // characters.
        const int tilde = name.lastIndexOf(QLatin1String(".~"));
        // Cuts out what lies between the leading dot and ".~". For "x/y/.a.txt.~1f" the folder has
        // 4 characters and the mark is at 10, so 5 characters from position 5 are taken: "a.txt".
        const QString kept = name.mid(folder.size() + 1, tilde - folder.size() - 1);
        // Without a folder the cut is fixed and the kept part has to match exactly. Near the path
        // limit its length also depends on the random part, so it only has to be a beginning of
        // the name.
        QVERIFY2(localDir.isEmpty() ? kept == keptName : keptName.startsWith(kept), qPrintable(name));
        QVERIFY(!name.mid(folder.size()).contains(QLatin1Char('/')));
        const QString random = name.mid(tilde + 2);
        QVERIFY(!random.isEmpty());
        bool ok = false;
        random.toUInt(&ok, 16);
        QVERIFY(ok);
        QVERIFY(name.mid(folder.size()).toUtf8().size() <= 255);
        // 4095 bytes is the longest path Linux accepts, as its limit of 4096 counts the closing
        // null byte.
        QVERIFY((localDir + name).toUtf8().size() <= 4095);
        // Two names can be equal by chance, so the check fails only if two further calls both
        // repeat the first name.
        QVERIFY(createDownloadTmpFileName(path, localDir) != name || createDownloadTmpFileName(path, localDir) != name);
    }
};

// Needs no display: the main function it generates creates a QCoreApplication, whose event loop is
// enough for network and signals. The include after it brings in the moc output, which a class
// with Q_OBJECT in a .cpp file requires.
QTEST_GUILESS_MAIN(TestPropagateDownload)
#include "testpropagatedownload.moc"
