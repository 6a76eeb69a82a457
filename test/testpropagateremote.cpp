/*
 * Drives a propagator against a real development server and compares the wire traffic, the item's
 * status and the journal with what is expected. A typical test seeds server files and journal
 * records, adds fault rules that delay or replace answers, hands items to propagate() and then
 * reads three places: the items, the server's request log and files, and the journal. The server,
 * the account and the local directory live for the whole run, while the journal is new for each
 * test or data row, so files left by one test are still there for the next. Fault rules and the
 * request log are cleared before each test. Tests that need to abort a run or start a job by hand
 * build the propagator themselves instead of using propagate().
 */
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateremotedelete.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// Remote delete, move and folder creation run by a propagator against the development server: the
// requests on the wire, what the server's answers make of the item, and the journal afterwards.
namespace {

// Sets originalFile to the same path as file, as for an item whose parent folder has not moved. A
// test for a file inside a moved folder must overwrite originalFile afterwards. The direction is
// Up, so a download has to set Down itself.
SyncFileItemPtr makeItem(const QString &path, trelk_instructions_e instruction, ItemType type,
    const QString &renameTarget = QString())
{
    auto item = SyncFileItemPtr::create();
    item->file = path;
    item->originalFile = path;
    item->renameTarget = renameTarget;
    item->instruction = instruction;
    item->type = type;
    item->direction = SyncFileItem::Up;
    return item;
}

// Only the path, the type and the ETag differ between two records made here; size, time, file id
// and checksum are constants. A test can therefore recognise a record that was carried over by its
// checksum, but cannot tell two records apart by it.
SyncJournalFileRecord makeRecord(const QString &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord record;
    record.path = path.toUtf8();
    record.type = type;
    record.etag = "etag-" + path.toUtf8();
    record.fileId = "00000099kzdev";
    record.size = 7;
    record.modtime = 1500000000;
    record.checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    return record;
}

} // namespace

// Because server files and local files outlive a test, a new test should use names of its own or
// leave the shared ones in a state the others can work with.
class TestPropagateRemote : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    // propagate() reads this member on each call, so a test can run against another account by
    // swapping it for the time of one call.
    AccountPtr _account;
    QTemporaryDir _dir;
    // Declared before the propagator, which holds a raw pointer to it: members are destroyed in
    // reverse order, so the propagator goes first.
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<KestrumPropagator> _propagator;
    // Counts the calls of init(), which QtTest makes for each data row too. It gives each journal
    // file its own name and also keeps the file names of testParallelismLimits apart from row to
    // row.
    int _counter = 0;

    QString localPath() const { return _dir.path() + QStringLiteral("/sync/"); }
    QString user() const { return _server->user(); }
    // Names of files whose requests are held by the server and abandoned by the client.
    static QString abandonedPrefix() { return QStringLiteral("abandoned-"); }

    // Runs the items through a fresh propagator, set up by @p setup; finished(success).
    bool propagate(const SyncFileItemVector &items, const std::function<void(KestrumPropagator *)> &setup = {})
    {
        // Kept in a member and not in a local variable, so that a test can still read
        // _anotherSyncNeeded or the active job list after the run has ended.
        _propagator = std::make_unique<KestrumPropagator>(_account, localPath(), QStringLiteral("/"), _journal.get());
        if (setup)
            setup(_propagator.get());
        // The spy has to exist before start(), as it records from its construction on. wait() in
        // turn counts only what is emitted while it waits, so this relies on finished() coming out
        // of the event loop and not from inside start().
        QSignalSpy finished(_propagator.get(), &KestrumPropagator::finished);
        _propagator->start(items);
        // A false result has two meanings, a run that failed and one that did not end within 20 s.
        // Tests that expect a failure therefore look at the item's status as well.
        if (!finished.wait(20000))
            return false;
        return finished.first().first().toBool();
    }

    // Needs both a lookup that worked and a valid record, so a database error reads as no record.
    bool hasRecord(const QString &path)
    {
        SyncJournalFileRecord record;
        return _journal->getFileRecord(path, &record) && record.isValid();
    }

    // The result of the lookup is dropped here, so callers check isValid() where the absence of a
    // record would matter.
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

    // The requests of the items' own jobs. Left out: what the abort tests left held on the server (it answers,
    // and logs, them whenever their delay ends, which may be during any later test), and the listings of the
    // changed folders that end every run.
    QJsonArray itemRequests()
    {
        QJsonArray requests;
        for (const QJsonValue &entry : _server->requestLog()) {
            // Depth is what tells the two kinds of PROPFIND apart: the closing listings ask with
            // depth 1, while the PROPFIND a folder job sends after its MKCOL passes this filter
            // and is expected by testMkdir.
            const bool closingListing = loggedMethod(entry) == QStringLiteral("PROPFIND")
                && loggedHeader(entry, QStringLiteral("Depth")) == QStringLiteral("1");
            if (!closingListing && !loggedPath(entry).startsWith(QStringLiteral("/remote.php/webdav/") + abandonedPrefix()))
                requests.append(entry);
        }
        return requests;
    }

    // Keeps the order of the log and gives entries such as "DELETE /remote.php/webdav/del/x.txt",
    // so one comparison checks the number, the kind and the order of the requests.
    QStringList loggedRequests()
    {
        QStringList requests;
        for (const QJsonValue &entry : itemRequests())
            requests.append(loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry));
        return requests;
    }

    // Gives an undefined value unless there was exactly one request, so that an extra request is
    // not hidden by looking at the first one alone.
    QJsonValue onlyItemRequest()
    {
        const QJsonArray requests = itemRequests();
        return requests.size() == 1 ? requests.first() : QJsonValue(QJsonValue::Undefined);
    }

private slots:
    // When the check fails the function returns before the account is made, and QtTest then runs
    // none of the tests, so they can rely on both being there.
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _account = serverAccount(*_server);
    }

    // Rules and log entries of the previous test would otherwise act on this one. Files on the
    // server and below localPath() are not removed; only the journal starts out empty, under a new
    // name such as journal-3.db.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        _journal = std::make_unique<SyncJournalDb>(_dir.filePath(QStringLiteral("journal-%1.db").arg(++_counter)));
        QDir().mkpath(localPath());
    }

    void cleanup()
    {
        // Must happen before the next init() replaces the journal, because the propagator still
        // points to the old one.
        _propagator.reset();
    }

    // ---- remote delete ----

    void testDeleteFile()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("del/x.txt"), "x"));
        _journal->setFileRecord(makeRecord(QStringLiteral("del/x.txt")));
        // Shares the whole deleted path as a prefix. Its survival shows that deleting a file
        // removes the record of that exact path and not those that merely begin with it.
        _journal->setFileRecord(makeRecord(QStringLiteral("del/x.txt2")));
        QVERIFY(_server->clearRequestLog());

        auto item = makeItem(QStringLiteral("del/x.txt"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile);
        QVERIFY(propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::Success);
        // The code is stored for successful answers too, not just for errors.
        QCOMPARE(item->httpErrorCode, quint16(204));
        QVERIFY(!item->responseTimestamp.isEmpty());
        QCOMPARE(loggedRequests(), QStringList({ "DELETE /remote.php/webdav/del/x.txt" }));
        QVERIFY(_server->userFile(user(), QStringLiteral("del/x.txt")).isNull());
        QVERIFY(!hasRecord(QStringLiteral("del/x.txt")));
        QVERIFY(hasRecord(QStringLiteral("del/x.txt2")));
    }

    void testDeleteFolderTakesRecordsBelowIt()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("a/inner/f.txt"), "f"));
        // "a-b" and "ab" begin with "a" but are not below it. In byte order '-' comes before '/'
        // and 'b' after it, so a match without the slash, or a range with a wrong bound on either
        // side, would take one of them along.
        for (const char *path : { "a", "a/inner", "a/inner/f.txt", "a-b", "ab" })
            _journal->setFileRecord(makeRecord(QString::fromLatin1(path)));

        auto item = makeItem(QStringLiteral("a"), TRELK_INSTRUCTION_REMOVE, ItemTypeDirectory);
        QVERIFY(propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::Success);
        QVERIFY(!hasRecord(QStringLiteral("a")));
        QVERIFY(!hasRecord(QStringLiteral("a/inner/f.txt")));
        QVERIFY(hasRecord(QStringLiteral("a-b")));
        QVERIFY(hasRecord(QStringLiteral("ab")));
        QVERIFY(_server->userFile(user(), QStringLiteral("a/inner/f.txt")).isNull());
    }

    void testDeleteAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        // An empty text means the message is not compared in that row.
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recordKept");
        QTest::addColumn<bool>("anotherSync");

        // The aim of a delete is that the file is gone, so a 404 counts as success and the record
        // goes as with a 204.
        QTest::newRow("404: already gone") << 404 << int(SyncFileItem::Success) << QString() << false << false;
        QTest::newRow("200 is not what was asked")
            << 200 << int(SyncFileItem::NormalError)
            << "Wrong HTTP code returned by server. Expected 204, but received \"200 OK\"." << true << false;
        // The record has to stay while the file is still on the server, and another sync is asked
        // for because a lock may be gone by then.
        QTest::newRow("423 locked") << 423 << int(SyncFileItem::FileLocked) << QString() << true << true;
        QTest::newRow("412: changed since the listing, looked at again at once")
            << 412 << int(SyncFileItem::SoftError)
            << "The file changed on the server since the sync run looked at it and was not deleted; its new version "
               "comes down in the next run"
            << true << true;
        // 503 and 500 differ in their reach: 503 is taken as fatal, 500 as an error of this one
        // item. Neither asks for another sync at once.
        QTest::newRow("503 fatal") << 503 << int(SyncFileItem::FatalError) << QString() << true << false;
        QTest::newRow("500 normal") << 500 << int(SyncFileItem::NormalError) << QString() << true << false;
    }

    void testDeleteAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, expected);
        QFETCH(QString, error);
        QFETCH(bool, recordKept);
        QFETCH(bool, anotherSync);

        _journal->setFileRecord(makeRecord(QStringLiteral("answer.txt")));
        // The file is not written to the server; the rule supplies the answer for this path.
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/webdav/answer.txt"), status)) >= 0);
        auto item = makeItem(QStringLiteral("answer.txt"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile);
        MessageCapture capture;
        // The result is not checked, as the rows include both successes and failures; the item's
        // status carries the outcome.
        propagate({ item });
        QCOMPARE(int(item->status), expected);
        QCOMPARE(item->httpErrorCode, quint16(status));
        if (!error.isEmpty())
            QCOMPARE(item->errorString, error);
        QCOMPARE(hasRecord(QStringLiteral("answer.txt")), recordKept);
        QCOMPARE(_propagator->_anotherSyncNeeded, anotherSync);
    }

    void testNothingIsSentWhileAborting()
    {
        auto item = makeItem(QStringLiteral("kept.txt"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile);
        _propagator = std::make_unique<KestrumPropagator>(_account, localPath(), QStringLiteral("/"), _journal.get());
        // Sets the flag directly instead of calling abort(), so that the job's own check of it is
        // what is tested and no abort handling runs besides.
        _propagator->_abortRequested.storeRelease(1);
        PropagateRemoteDelete job(_propagator.get(), item);
        job.start();
        // Gives a request that was merely queued the chance to go out; without this the empty log
        // would prove little.
        QCoreApplication::processEvents();
        QVERIFY(itemRequests().isEmpty());
        // The job must not have entered itself as active either, since an entry without a running
        // request would have nobody to take it out.
        QVERIFY(_propagator->_activeJobList.isEmpty());
    }

    // ---- scheduling ----

    // Transfers held up by the server show how many jobs the scheduler lets run at once.
    void testParallelismLimits_data()
    {
        QTest::addColumn<bool>("folders");
        QTest::addColumn<int>("uploadLimit");
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<int>("expectedMax");

        // Every row runs eight items, more than the highest limit of 6, so the peak is set by the
        // scheduler and not by running out of work.
        QTest::newRow("folders: three transfers") << true << 0 << true << 3;
        QTest::newRow("files are quick: up to the hard limit") << false << 0 << true << 6;
        QTest::newRow("folders under a bandwidth limit: one") << true << 1000 << true << 1;
        // The bandwidth limit leaves room for one transfer, but a file delete counts as quick and
        // lets a second job start beside it: 2 here, against 1 for folders in the row above.
        QTest::newRow("files under a bandwidth limit: one and a quick one") << false << 1000 << true << 2;
        QTest::newRow("no parallel jobs: one") << false << 0 << false << 1;
    }

    void testParallelismLimits()
    {
        QFETCH(bool, folders);
        QFETCH(int, uploadLimit);
        QFETCH(bool, parallel);
        QFETCH(int, expectedMax);

        // With the counter at 12, say, the names are par12-0 to par12-7, so neither the files nor
        // the rule of one row touch those of another.
        const QString prefix = QStringLiteral("par%1-").arg(_counter);
        SyncFileItemVector items;
        for (int i = 0; i < 8; ++i) {
            const QString name = prefix + QString::number(i);
            // A folder is made by writing a file into it, here par12-0/f, and the item then names
            // the folder alone.
            QVERIFY(_server->writeUserFile(user(), folders ? name + QStringLiteral("/f") : name, "x"));
            items.append(makeItem(name, TRELK_INSTRUCTION_REMOVE, folders ? ItemTypeDirectory : ItemTypeFile));
        }
        // The trailing star covers all eight names. The 60 ms hold the answers back long enough
        // for the started jobs to overlap and be counted.
        QVERIFY(_server->addFault(QJsonObject{ { "method", "DELETE" }, { "path", "/remote.php/webdav/" + prefix + "*" },
                    { "delay_ms", 60 } })
            >= 0);

        int maxActive = 0;
        QTimer sampler;
        // A zero interval fires whenever the event loop has handled its pending events, so the
        // list is sampled over and over during the wait inside propagate() and the highest size is
        // kept.
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (_propagator)
                maxActive = qMax(maxActive, _propagator->_activeJobList.size());
        });
        sampler.start(0);
        // The options and the limit are set in the setup callback because it runs before start(),
        // and the first jobs are scheduled from there on.
        QVERIFY(propagate(items, [&](KestrumPropagator *p) {
            SyncOptions options;
            options.parallelNetworkJobs = parallel;
            p->setSyncOptions(options);
            p->_uploadLimit.storeRelease(uploadLimit);
        }));
        // An exact comparison: it fails when too many jobs run at once and also when the scheduler
        // leaves allowed slots unused.
        QCOMPARE(maxActive, expectedMax);
        for (const auto &item : items)
            QCOMPARE(item->status, SyncFileItem::Success);
    }

    void testAbortEndsRunningTransfers()
    {
        // Eight items against the limit of six quick jobs leave two that have not started when the
        // abort comes, so both kinds can be checked.
        SyncFileItemVector items;
        for (int i = 0; i < 8; ++i) {
            const QString name = abandonedPrefix() + QString::number(i);
            QVERIFY(_server->writeUserFile(user(), name, "x"));
            items.append(makeItem(name, TRELK_INSTRUCTION_REMOVE, ItemTypeFile));
        }
        QVERIFY(_server->addFault(QJsonObject{ { "method", "DELETE" },
                    { "path", "/remote.php/webdav/" + abandonedPrefix() + "*" }, { "delay_ms", 4000 } })
            >= 0);

        // Built by hand because propagate() returns only at the end of the run, while the abort
        // has to come in the middle.
        _propagator = std::make_unique<KestrumPropagator>(_account, localPath(), QStringLiteral("/"), _journal.get());
        QSignalSpy finished(_propagator.get(), &KestrumPropagator::finished);
        QSignalSpy completed(_propagator.get(), &KestrumPropagator::itemCompleted);
        _propagator->start(items);
        // Runs the event loop until the six slots are full. An earlier abort would find fewer
        // running jobs, and the counts below would not hold.
        QTRY_COMPARE(_propagator->_activeJobList.size(), 6);

        MessageCapture capture;
        _propagator->abort();
        // Well before the server would answer, and before the hard stop after 5 s.
        QVERIFY(finished.wait(3000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        // Polled rather than compared once, as the items may report their completion after
        // finished() was emitted.
        QTRY_COMPARE(completed.count(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(items.at(i)->status, SyncFileItem::SoftError); // failures of an abort are soft
        for (int i = 6; i < 8; ++i)
            QCOMPARE(items.at(i)->status, SyncFileItem::NoStatus); // never started
        QVERIFY(_propagator->_activeJobList.isEmpty());
        // Lets leftover events of the aborted jobs run: a late reply must not end the run a second
        // time.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
    }

    // The hard stop: jobs that have not reported their abort are stopped at once and the run ends.
    void testAbortTimeoutStopsEverything()
    {
        const QString name = abandonedPrefix() + QStringLiteral("held");
        QVERIFY(_server->writeUserFile(user(), name, "x"));
        QVERIFY(_server->addFault(QJsonObject{ { "method", "DELETE" }, { "path", "/remote.php/webdav/" + name },
                    { "delay_ms", 4000 } })
            >= 0);
        auto item = makeItem(name, TRELK_INSTRUCTION_REMOVE, ItemTypeFile);
        _propagator = std::make_unique<KestrumPropagator>(_account, localPath(), QStringLiteral("/"), _journal.get());
        QSignalSpy finished(_propagator.get(), &KestrumPropagator::finished);
        _propagator->start({ item });
        // The job has to be active before the abort, otherwise there would be nothing for the hard
        // stop to stop.
        QTRY_COMPARE(_propagator->_activeJobList.size(), 1);

        MessageCapture capture;
        _propagator->abort();
        // What the 5 s timer does, before the queued asynchronous abort ran.
        QMetaObject::invokeMethod(_propagator.get(), "abortTimeout");
        // The propagator lives in this thread, so invokeMethod() calls the slot directly and
        // finished() is already counted without a turn of the event loop.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QTRY_COMPARE(item->status, SyncFileItem::SoftError);
        // Now the queued abort gets its turn, after the run has already ended, and must not emit
        // finished() again.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
    }

    // A local folder replaced a file on the server: the folder is made, its content waits for the next run.
    void testFolderReplacingRemoteFileDefersItsContent()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("n"), "was a file"));
        QVERIFY(writeFile(localPath() + QStringLiteral("n/x"), "x"));
        QVERIFY(writeFile(localPath() + QStringLiteral("n/y"), "y"));
        // A type change on an item of directory type means that the folder is the new state and
        // the file on the server has to give way.
        auto folder = makeItem(QStringLiteral("n"), TRELK_INSTRUCTION_TYPE_CHANGE, ItemTypeDirectory);
        auto x = makeItem(QStringLiteral("n/x"), TRELK_INSTRUCTION_NEW, ItemTypeFile);
        auto y = makeItem(QStringLiteral("n/y"), TRELK_INSTRUCTION_NEW, ItemTypeFile);
        QStringList completed;
        QVERIFY(propagate({ folder, x, y }, [&](KestrumPropagator *p) {
            // Connected in the setup callback, because the propagator that emits the signal does
            // not exist before propagate() makes it.
            connect(p, &KestrumPropagator::itemCompleted, this, [&](const SyncFileItemPtr &item) { completed << item->file; });
        }));
        QCOMPARE(completed, QStringList({ "n" }));
        // The instruction is reset to none and no completion is reported, so the file counts
        // neither as uploaded nor as failed. The next run, asked for through _anotherSyncNeeded,
        // has to pick it up.
        QCOMPARE(x->instruction, TRELK_INSTRUCTION_NONE);
        QCOMPARE(y->instruction, TRELK_INSTRUCTION_NONE);
        QVERIFY(_propagator->_anotherSyncNeeded);
        QVERIFY(QFileInfo(_server->userFilePath(user(), QStringLiteral("n"))).isDir());
        QVERIFY(_server->userFile(user(), QStringLiteral("n/x")).isNull());
    }

    // A file on the server replaced a local folder: the download runs after every other job of the root,
    // and what was inside the folder gets no job of its own.
    void testFileReplacingLocalFolderRunsLast()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("t"), "now a file"));
        QVERIFY(writeFile(localPath() + QStringLiteral("t/x"), "old"));
        _journal->setFileRecord(makeRecord(QStringLiteral("t"), ItemTypeDirectory));
        _journal->setFileRecord(makeRecord(QStringLiteral("t/x")));
        // The parameter is a shared pointer, so the caller's item itself is changed; returning it
        // just allows the call to be wrapped around makeItem().
        auto down = [](SyncFileItemPtr item) {
            item->direction = SyncFileItem::Down;
            return item;
        };
        auto file = down(makeItem(QStringLiteral("t"), TRELK_INSTRUCTION_TYPE_CHANGE, ItemTypeFile));
        // The length of "now a file", ten bytes, so that the size the item announces agrees with
        // what the server sends.
        file->size = 10;
        auto inside = down(makeItem(QStringLiteral("t/x"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile));
        // Sorted by path, with t directly before t/x, so that what was inside the folder follows
        // the item that replaces it.
        const SyncFileItemVector items = { down(makeItem(QStringLiteral("a"), TRELK_INSTRUCTION_NEW, ItemTypeDirectory)),
            file, inside, down(makeItem(QStringLiteral("u.txt"), TRELK_INSTRUCTION_IGNORE, ItemTypeFile)) };
        QStringList completed;
        MessageCapture capture;
        const bool ok = propagate(items, [&](KestrumPropagator *p) {
            connect(p, &KestrumPropagator::itemCompleted, this, [&](const SyncFileItemPtr &item) { completed << item->file; });
        });
        QVERIFY2(ok, qPrintable(file->errorString));
        QStringList started;
        // The start order is visible only in the log. Each such line has the item's path in
        // quotes, and section() with 1, 1 takes the text between the first two of them. A change
        // of the log's wording or category breaks this test.
        for (const QString &line : capture.texts(QtInfoMsg, QStringLiteral("corbelle.sync.propagator"))) {
            if (line.startsWith(QStringLiteral("Starting")))
                started << line.section(QLatin1Char('"'), 1, 1);
        }
        QCOMPARE(started, QStringList({ "a", "t", "u.txt" }));
        // Sorted because the order in which the items complete is not compared here, just which
        // ones do.
        completed.sort();
        QCOMPARE(completed, QStringList({ "a", "t", "u.txt" }));
        QCOMPARE(readFile(localPath() + QStringLiteral("t")), QByteArray("now a file"));
        // The old t/x disappears along with its folder, so its own item is never run and keeps its
        // initial status.
        QCOMPARE(inside->status, SyncFileItem::NoStatus);
    }

    // ---- remote move ----

    void testMoveFileEncodesDestination()
    {
        // Each special character would damage the header if sent raw: '#' and '?' would end the
        // path and '%' would begin an escape. Expected are %20, %23, %3F and %25, and %C3%BC for
        // the two UTF-8 bytes of the last one, while the slash stays as it is.
        const QString target = QStringLiteral("moved/b c#?%\u00fc.txt");
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("src.txt"), "content"));
        // Makes the folder "moved" on the server, as a MOVE does not create the missing parent of
        // its target.
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("moved/keep"), "k"));
        SyncJournalFileRecord old = makeRecord(QStringLiteral("src.txt"));
        old.size = 3; // the journal's size wins over the item's
        _journal->setFileRecord(old);
        QVERIFY(_server->clearRequestLog());

        auto item = makeItem(QStringLiteral("src.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, target);
        // Differs from the 3 in the journal on purpose: the new record must have 3, and the
        // difference must be logged exactly once.
        item->size = 7;
        MessageCapture capture;
        QVERIFY(propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::Success);

        const QJsonValue entry = onlyItemRequest();
        QCOMPARE(loggedMethod(entry), QStringLiteral("MOVE"));
        QCOMPARE(loggedPath(entry), QStringLiteral("/remote.php/webdav/src.txt"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Destination")),
            QStringLiteral("/remote.php/webdav/moved/b%20c%23%3F%25%C3%BC.txt"));
        // Read back under the unescaped name, which shows that the server decoded the header to
        // the intended path.
        QCOMPARE(_server->userFile(user(), target), QByteArray("content"));

        QVERIFY(!hasRecord(QStringLiteral("src.txt")));
        const SyncJournalFileRecord moved = record(target);
        QVERIFY(moved.isValid());
        QCOMPARE(moved.checksumHeader, old.checksumHeader);
        QCOMPARE(moved.size, qint64(3));
        QVERIFY(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.propagator.remotemove"))
                    .filter(QStringLiteral("File sizes differ on server vs sync journal")).size() == 1);
    }

    void testMoveInsideMovedFolderOnlyMovesTheRecord()
    {
        _journal->setFileRecord(makeRecord(QStringLiteral("same.txt")));
        // This is how an item looks once its folder has moved: file and renameTarget are both the
        // new path, and only originalFile still has the old one. With source and target equal
        // there is nothing to ask of the server, but the record must leave the old path.
        auto item = makeItem(QStringLiteral("same.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("same.txt"));
        item->originalFile = QStringLiteral("old/same.txt");
        _journal->setFileRecord(makeRecord(QStringLiteral("old/same.txt")));
        QVERIFY(propagate({ item }));
        QVERIFY(itemRequests().isEmpty());
        QVERIFY(!hasRecord(QStringLiteral("old/same.txt")));
        // makeRecord() gives the same checksum whatever the path, so any record made by it serves
        // as the expected value.
        QCOMPARE(record(QStringLiteral("same.txt")).checksumHeader, makeRecord(QString()).checksumHeader);
    }

    void testMoveKeepsTheMomentOfTheRecord_data()
    {
        QTest::addColumn<bool>("inFolder"); // the file goes along with its folder's move

        QTest::newRow("moved file") << false;
        QTest::newRow("file inside a moved folder") << true;
    }

    // A move reads no file: a record written within the second of its file's time stays so, and an edit made in
    // that second is still compared by content at the next run.
    void testMoveKeepsTheMomentOfTheRecord()
    {
        QFETCH(bool, inFolder);

        // Alone, the file moves from moment-f.txt to moment-g.txt by its own request. In the
        // folder, the request is for momentA to momentB and the file's record follows.
        const QString from = inFolder ? QStringLiteral("momentA/f.txt") : QStringLiteral("moment-f.txt");
        const QString to = inFolder ? QStringLiteral("momentB/f.txt") : QStringLiteral("moment-g.txt");
        QVERIFY(_server->writeUserFile(user(), from, "content"));
        SyncJournalFileRecord fresh = makeRecord(from);
        // A made-up number. The file written below gets its inode from the file system, so finding
        // 4242 in the moved record shows that it was not read from the disk.
        fresh.inode = 4242;
        // Equal times are the borderline case: the file may have been edited again in the second
        // the record was written, without its time showing it. The move has to preserve this
        // equality, or such an edit could be missed.
        fresh.recordedAt = fresh.modtime;
        QVERIFY(_journal->setFileRecord(fresh));
        SyncFileItemVector items;
        if (inFolder) {
            QVERIFY(_journal->setFileRecord(makeRecord(QStringLiteral("momentA"), ItemTypeDirectory)));
            // The folder comes first in the list, since the item of the file already assumes the
            // new location.
            items << makeItem(QStringLiteral("momentA"), TRELK_INSTRUCTION_RENAME, ItemTypeDirectory, QStringLiteral("momentB"));
        }
        // Another file saved in place since discovery: not the one the record describes.
        QVERIFY(writeFile(localPath() + to, "content"));
        // Inside the folder the item's path is already momentB/f.txt, equal to its target. On its
        // own it is still the old path.
        auto file = makeItem(inFolder ? to : from, TRELK_INSTRUCTION_RENAME, ItemTypeFile, to);
        file->originalFile = from;
        file->inode = fresh.inode; // the local entry discovery compared
        file->size = fresh.size;
        file->modtime = fresh.modtime;
        items << file;
        QVERIFY(propagate(items));

        const SyncJournalFileRecord moved = record(to);
        QVERIFY(moved.isValid());
        QCOMPARE(moved.inode, fresh.inode);
        QCOMPARE(moved.recordedAt, fresh.recordedAt);
        // Follows from recordedAt and modtime both being carried over: a fresh time of recording
        // would make the file look older than its record.
        QVERIFY(moved.fileAsNewAsRecord());
    }

    void testMoveAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("error");

        // For a MOVE, 204 stands for a target that was replaced. The client counts on a free
        // target, so nothing but 201 is a success.
        QTest::newRow("204 is not what was asked")
            << 204 << int(SyncFileItem::NormalError)
            << "Wrong HTTP code returned by server. Expected 201, but received \"204 No Content\".";
        // A missing source leaves the target missing too, so the aim of the move is not reached,
        // whereas a delete would have reached its own.
        QTest::newRow("404 fails, unlike a delete") << 404 << int(SyncFileItem::NormalError) << QString();
        QTest::newRow("423 locked") << 423 << int(SyncFileItem::FileLocked) << QString();
        QTest::newRow("412 soft") << 412 << int(SyncFileItem::SoftError) << QString();
    }

    void testMoveAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, expected);
        QFETCH(QString, error);

        _journal->setFileRecord(makeRecord(QStringLiteral("m.txt")));
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/webdav/m.txt"), status)) >= 0);
        // Neither m.txt nor n.txt is put on the server; the status comes from the rule on the
        // source path, to which the MOVE is sent.
        auto item = makeItem(QStringLiteral("m.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("n.txt"));
        MessageCapture capture;
        propagate({ item });
        QCOMPARE(int(item->status), expected);
        if (!error.isEmpty())
            QCOMPARE(item->errorString, error);
        // The journal is untouched.
        QVERIFY(hasRecord(QStringLiteral("m.txt")));
        QVERIFY(!hasRecord(QStringLiteral("n.txt")));
    }

    // Something another client put at the target after discovery is never replaced: the move is refused,
    // both stay on the server and in the journal as they were, and the next run sees them.
    void testMoveNeverReplacesOnTheServer_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("file") << int(ItemTypeFile);
        QTest::newRow("folder") << int(ItemTypeDirectory);
    }

    void testMoveNeverReplacesOnTheServer()
    {
        QFETCH(int, type);
        const bool folder = type == ItemTypeDirectory;
        const QString source = folder ? QStringLiteral("srcdir") : QStringLiteral("src.txt");
        const QString target = folder ? QStringLiteral("taken") : QStringLiteral("taken.txt");
        // For a folder the other client's content is a file inside it, taken/theirs.txt. It would
        // vanish if the target were overwritten as a whole.
        const QString theirs = folder ? target + QStringLiteral("/theirs.txt") : target;
        QVERIFY(_server->writeUserFile(user(), folder ? source + QStringLiteral("/mine.txt") : source, "mine"));
        QVERIFY(_server->writeUserFile(user(), theirs, "theirs"));
        _journal->setFileRecord(makeRecord(source, ItemType(type)));

        auto item = makeItem(source, TRELK_INSTRUCTION_RENAME, ItemType(type), target);
        MessageCapture capture;
        // False could also come from the time limit of propagate(), so the status is checked next.
        // A soft error can be set right by a later run.
        QVERIFY(!propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::SoftError);
        QCOMPARE(_server->userFile(user(), theirs), QByteArray("theirs"));
        QCOMPARE(_server->userFile(user(), folder ? source + QStringLiteral("/mine.txt") : source), QByteArray("mine"));
        QVERIFY(hasRecord(source));
        QVERIFY(!hasRecord(target));
    }

    void testMoveUnderServerPath()
    {
        AccountPtr account = serverAccount(*_server);
        QUrl url = _server->url();
        url.setPath(QStringLiteral("/cloud/"));
        account->setUrl(url);
        // The rule supplies the 201, as s.txt is not put on the server. What counts here are the
        // two paths that were sent.
        QVERIFY(_server->addFault(QJsonObject{ { "method", "MOVE" }, { "path", "/cloud/*" }, { "status", 201 } }) >= 0);
        std::swap(account, _account);
        auto item = makeItem(QStringLiteral("s.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("t.txt"));
        const bool ok = propagate({ item });
        // Swapped back before the first check: a failing QVERIFY returns at once and would leave
        // the later tests with the account under /cloud/.
        std::swap(account, _account);
        QVERIFY(ok);
        const QJsonValue entry = onlyItemRequest();
        QCOMPARE(loggedPath(entry), QStringLiteral("/cloud/remote.php/webdav/s.txt"));
        // The path of the account's URL has to be in the Destination as well as in the request,
        // otherwise the target would lie outside the WebDAV root.
        QCOMPARE(loggedHeader(entry, QStringLiteral("Destination")), QStringLiteral("/cloud/remote.php/webdav/t.txt"));
    }

    void testMoveFolderAdjustsSelectiveSync()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("A/B/f"), "f"));
        // Entries end in a slash, so "A/B/" lies below the moved folder and becomes "C/B/", while
        // "AB/" merely shares the first letter and has to stay.
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "A/B/", "AB/", "X/" });
        auto item = makeItem(QStringLiteral("A"), TRELK_INSTRUCTION_RENAME, ItemTypeDirectory, QStringLiteral("C"));
        QVERIFY(propagate({ item }));
        bool ok = false;
        QCOMPARE(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ "C/B/", "AB/", "X/" }));
        QCOMPARE(_server->userFile(user(), QStringLiteral("C/B/f")), QByteArray("f"));
        // The item's path is now the target, so whatever works with the item after the move finds
        // the new place.
        QCOMPARE(item->file, QStringLiteral("C"));
        QVERIFY(hasRecord(QStringLiteral("C")));
    }

    // A folder move runs alone: nothing after it in its folder starts before it finished.
    void testFolderMoveRunsAlone()
    {
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("slow/f"), "f"));
        QVERIFY(_server->writeUserFile(user(), QStringLiteral("later.txt"), "l"));
        // The server logs a delayed request when its delay ends. If the DELETE did not wait for
        // the folder, it would be answered within the 300 ms and stand first in the log.
        QVERIFY(_server->addFault(QJsonObject{ { "method", "MOVE" }, { "path", "/remote.php/webdav/slow" },
                    { "delay_ms", 300 } })
            >= 0);
        auto folderMove = makeItem(QStringLiteral("slow"), TRELK_INSTRUCTION_RENAME, ItemTypeDirectory, QStringLiteral("fast"));
        auto later = makeItem(QStringLiteral("later.txt"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile);
        QVERIFY(propagate({ folderMove, later }));
        QCOMPARE(loggedRequests(),
            QStringList({ "MOVE /remote.php/webdav/slow", "DELETE /remote.php/webdav/later.txt" }));
    }

    void testAdjustSelectiveSyncWithoutMatch()
    {
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "AB/" });
        // Called directly on the journal, without a propagator or a request. A list in which
        // nothing lies below "A" counts as success and is left unchanged.
        QVERIFY(PropagateRemoteMove::adjustSelectiveSync(_journal.get(), QStringLiteral("A"), QStringLiteral("C")));
        bool ok = false;
        QCOMPARE(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList({ "AB/" }));
    }

    // ---- remote mkdir ----

    void testMkdir_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QJsonArray>("faults"); // each applies to the folder's path
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("fileIdKnown");
        QTest::addColumn<bool>("etagKnown");

        // Carries no status, so the server really makes the folder and just leaves the header out
        // of its answer, which forces the client to ask for the id.
        const QJsonObject noFileId{ { "method", "MKCOL" }, { "omit_headers", QJsonArray{ "KZ-FileID" } } };
        QTest::newRow("201 with the file id: no PROPFIND")
            << "made" << QJsonArray() << false << QStringList({ "MKCOL" }) << int(SyncFileItem::Success) << true << true;
        QTest::newRow("201 without the file id: PROPFIND asks for it")
            << "asked" << QJsonArray{ noFileId } << false << QStringList({ "MKCOL", "PROPFIND" })
            << int(SyncFileItem::Success) << true << true;
        // Its content was never listed: the next run must list it, so its record has no ETag.
        QTest::newRow("405: exists already") << "existing" << QJsonArray() << true << QStringList({ "MKCOL", "PROPFIND" })
                                             << int(SyncFileItem::Success) << true << false;
        // The folder exists after the MKCOL, so failing to learn its id is no reason to fail the
        // item. The id stays empty, and the ETag that is expected nevertheless cannot come from
        // the failed PROPFIND.
        QTest::newRow("failing PROPFIND still succeeds")
            << "unknown" << QJsonArray{ noFileId, QJsonObject{ { "method", "PROPFIND" }, { "status", 500 } } } << false
            << QStringList({ "MKCOL", "PROPFIND" }) << int(SyncFileItem::Success) << false << true;
        QTest::newRow("200 is not what was asked")
            << "ok200" << QJsonArray{ QJsonObject{ { "method", "MKCOL" }, { "status", 200 } } } << false
            << QStringList({ "MKCOL" }) << int(SyncFileItem::NormalError) << false << false;
        QTest::newRow("503 fatal") << "down" << QJsonArray{ QJsonObject{ { "method", "MKCOL" }, { "status", 503 } } }
                                   << false << QStringList({ "MKCOL" }) << int(SyncFileItem::FatalError) << false << false;
    }

    void testMkdir()
    {
        QFETCH(QString, dir);
        QFETCH(QJsonArray, faults);
        QFETCH(bool, exists);
        QFETCH(QStringList, requests);
        QFETCH(int, expected);
        QFETCH(bool, fileIdKnown);
        QFETCH(bool, etagKnown);

        QDir().mkpath(localPath() + dir);
        // Writing a file inside creates the folder first, so that the server answers the MKCOL
        // with its own 405.
        if (exists)
            QVERIFY(_server->writeUserFile(user(), dir + QStringLiteral("/inside"), "i"));
        for (const QJsonValue &fault : faults) {
            QJsonObject rule = fault.toObject();
            // The rules in the table have no path; it is added here to a copy, so one table entry
            // such as noFileId serves several folders.
            rule.insert(QStringLiteral("path"), QStringLiteral("/remote.php/webdav/") + dir);
            QVERIFY(_server->addFault(rule) >= 0);
        }
        QVERIFY(_server->clearRequestLog());

        auto item = makeItem(dir, TRELK_INSTRUCTION_NEW, ItemTypeDirectory);
        MessageCapture capture;
        propagate({ item });
        QStringList expectedRequests;
        for (const QString &verb : requests)
            expectedRequests.append(verb + QStringLiteral(" /remote.php/webdav/") + dir);
        QCOMPARE(loggedRequests(), expectedRequests);
        QCOMPARE(int(item->status), expected);
        // Compares two truth values, so a row with false fails if an id turns up unexpectedly,
        // just as a row with true fails if it is missing.
        QCOMPARE(!item->fileId.isEmpty(), fileIdKnown);
        if (expected == SyncFileItem::Success) {
            // The folder's job records it once its (empty) content is done.
            const SyncJournalFileRecord rec = record(dir);
            QVERIFY(rec.isValid());
            // Also holds in the row where the id stayed unknown: both are empty then, and the
            // record is valid all the same.
            QCOMPARE(rec.fileId, item->fileId);
            // Without quotes, as listings have it.
            QCOMPARE(!rec.etag.isEmpty(), etagKnown);
            QVERIFY2(!rec.etag.contains('"'), rec.etag.constData());
            QVERIFY(QFileInfo(_server->userFilePath(user(), dir)).isDir());
        } else {
            // A record for a folder that was not made would let the next run believe it is on the
            // server.
            QVERIFY(!hasRecord(dir));
        }
    }

    void testMkdirErrorText()
    {
        QVERIFY(_server->addFault(QJsonObject{ { "method", "MKCOL" }, { "path", "/remote.php/webdav/x200" }, { "status", 200 } }) >= 0);
        auto item = makeItem(QStringLiteral("x200"), TRELK_INSTRUCTION_NEW, ItemTypeDirectory);
        propagate({ item });
        // The same wording as for a delete, but with 201 as the expected code: the 200 is a
        // success in HTTP terms, yet does not say that a folder was created.
        QCOMPARE(item->errorString,
            QStringLiteral("Wrong HTTP code returned by server. Expected 201, but received \"200 OK\"."));
    }

    // A local folder replaced a file: the file goes first, and a failing delete does not stop the MKCOL.
    void testMkdirDeletesWhatIsInTheWay_data()
    {
        QTest::addColumn<bool>("fileOnServer");
        QTest::addColumn<int>("deleteFault"); // 0: none
        QTest::addColumn<int>("expected");
        QTest::newRow("file on the server") << true << 0 << int(SyncFileItem::Success);
        QTest::newRow("nothing there: the 404 is passed over") << false << 0 << int(SyncFileItem::Success);
        // The MKCOL's 405 then names the file, not a folder: success would record a folder that is not there.
        QTest::newRow("file locked on the server") << true << 423 << int(SyncFileItem::FileLocked);
        QTest::newRow("file the server refuses to delete") << true << 403 << int(SyncFileItem::NormalError);
    }

    void testMkdirDeletesWhatIsInTheWay()
    {
        QFETCH(bool, fileOnServer);
        QFETCH(int, deleteFault);
        QFETCH(int, expected);
        // The fault code is part of the name, as in was-a-file423, because rows with a refused
        // delete leave their file on the server, where it must not meet another row.
        const QString dir = (fileOnServer ? QStringLiteral("was-a-file") : QStringLiteral("was-nothing"))
            + QString::number(deleteFault);
        if (fileOnServer)
            QVERIFY(_server->writeUserFile(user(), dir, "file"));
        // With 0 no rule is added and the server answers by itself, with a 404 when there is no
        // file.
        if (deleteFault) {
            QVERIFY(_server->addFault(QJsonObject{ { "method", "DELETE" }, { "path", "/remote.php/webdav/" + dir },
                        { "status", deleteFault } })
                >= 0);
        }
        QDir().mkpath(localPath() + dir);
        QVERIFY(_server->clearRequestLog());

        auto item = makeItem(dir, TRELK_INSTRUCTION_TYPE_CHANGE, ItemTypeDirectory);
        MessageCapture capture;
        propagate({ item });
        QCOMPARE(int(item->status), expected);
        const QStringList requests = loggedRequests();
        // Only the first two requests are fixed. More may follow, such as a PROPFIND for a folder
        // reported as existing.
        QCOMPARE(requests.mid(0, 2),
            QStringList({ "DELETE /remote.php/webdav/" + dir, "MKCOL /remote.php/webdav/" + dir }));
        if (expected == SyncFileItem::Success) {
            QVERIFY(_server->userFile(user(), dir).isNull());
            QVERIFY(QFileInfo(_server->userFilePath(user(), dir)).isDir());
        } else {
            QCOMPARE(_server->userFile(user(), dir), QByteArray("file"));
            // The code of the refused DELETE is what the item keeps, not that of the MKCOL sent
            // after it, so the user is told the actual cause.
            QCOMPARE(int(item->httpErrorCode), deleteFault);
            QVERIFY(!hasRecord(dir));
            // A lock is expected to pass, so 423 asks for another sync; a 403 would just be
            // refused again.
            QCOMPARE(_propagator->_anotherSyncNeeded, deleteFault == 423);
        }
    }
};

// Sets up a QCoreApplication, which gives the tests the event loop they need without a display.
// The moc file is included below because the class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestPropagateRemote)
#include "testpropagateremote.moc"
