/*
 * Runs KestrumPropagator against a temporary sync folder and journal and checks what it leaves
 * behind. Most tests build items by hand and pass them to a Run, which starts the propagator,
 * waits for finished() and logs destination and status as items complete. The tests compare that
 * log with the disk, the journal and the items themselves, which are shared with the propagator,
 * so changes it makes to them show here. Limits taken from the environment are checked in child
 * processes: the test starts its own program with --print-limits, and main() then prints the
 * limits instead of running the tests.
 */
#include "checksums.h"
#include "dummycredentials.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "kestrumpropagator_p.h"
#include "messagecapture.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "utility.h"

#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The job tree the propagator builds from a run's items, the order it runs them in, the factory, the
// scheduler's limits, the end of a run and its abort. Local jobs only: they run synchronously, so the order
// in which items complete is the order in which the tree started them.
namespace {

// Both path fields get the same value, so a rename differs from other items only by its
// instruction and renameTarget. Status, size, ETag and error text keep their defaults; a test that
// needs them sets them on the returned item.
SyncFileItemPtr makeItem(const QString &path, trelk_instructions_e instruction, ItemType type,
    SyncFileItem::Direction direction, const QString &renameTarget = QString())
{
    auto item = SyncFileItemPtr::create();
    item->file = path;
    item->originalFile = path;
    item->renameTarget = renameTarget;
    item->instruction = instruction;
    item->type = type;
    item->direction = direction;
    return item;
}

// Down is the default because it leads to local jobs such as mkdir and remove, which need no
// server.
SyncFileItemPtr dir(const QString &path, trelk_instructions_e instruction,
    SyncFileItem::Direction direction = SyncFileItem::Down)
{
    return makeItem(path, instruction, ItemTypeDirectory, direction);
}

SyncFileItemPtr file(const QString &path, trelk_instructions_e instruction,
    SyncFileItem::Direction direction = SyncFileItem::Down)
{
    return makeItem(path, instruction, ItemTypeFile, direction);
}

// One propagator over a temporary sync folder and journal.
struct Run
{
    // Member order matters. local is computed from tmp, and destruction runs backwards: the
    // propagator goes before the journal it was given as a raw pointer, and the directory is
    // deleted last.
    QTemporaryDir tmp;
    // The trailing slash lets item paths be appended as they are. The sync folder lies one level
    // below tmp, so the journal, and a file a test puts beside the folder, are outside it.
    QString local = tmp.path() + QStringLiteral("/sync/");
    std::unique_ptr<SyncJournalDb> journal;
    AccountPtr account = Account::create();
    std::unique_ptr<KestrumPropagator> propagator;
    // Filled by the itemCompleted handler together with statuses, so the same index in both lists
    // belongs to the same item. A rename is logged under its target: old.txt moved to e/new.txt
    // appears as "e/new.txt".
    QStringList completed;
    QList<SyncFileItem::Status> statuses;

    Run()
    {
        // Items that come down or go up reach a network that leads nowhere and fail there.
        account->setCredentials(new DummyCredentials);
        // QTemporaryDir creates only its own directory; the sync subfolder has to be made before
        // anything is written or propagated.
        QDir().mkpath(local);
        journal = std::make_unique<SyncJournalDb>(tmp.path() + QStringLiteral("/journal.db"));
        propagator = std::make_unique<KestrumPropagator>(account, local, QStringLiteral("/"), journal.get());
        // The handler captures this, so a Run has to stay where it was constructed for as long as
        // its propagator can emit.
        QObject::connect(propagator.get(), &KestrumPropagator::itemCompleted, [this](const SyncFileItemPtr &item) {
            completed.append(item->destination());
            statuses.append(item->status);
        });
    }

    // Tests write paths such as c/g/h without making c/g first, so they depend on writeFile
    // creating the parent folders.
    bool write(const QString &path, const QByteArray &contents = "x") { return writeFile(local + path, contents); }
    bool exists(const QString &path) const { return QFileInfo::exists(local + path); }

    // Journal records of the entries as they are on disk (inode, size, time, checksum), as an earlier run left
    // them: what the local remove may take.
    void known(const QStringList &paths)
    {
        // Call this after the files are written and before the run. The values are read from disk
        // at this moment, so a file changed afterwards no longer matches its record.
        for (const QString &path : paths) {
            const QFileInfo info(local + path);
            SyncJournalFileRecord record;
            record.path = path.toUtf8();
            record.type = info.isDir() ? ItemTypeDirectory : ItemTypeFile;
            record.size = info.isDir() ? 0 : info.size();
            record.modtime = FileSystem::getModTime(info.filePath());
            trelk_file_stat_s st;
            // QFileInfo offers no inode, hence the separate stat. A failing check here marks the
            // test as failed but returns only from known(); the calling test carries on.
            QCOMPARE(trelk_vio_local_stat(QFile::encodeName(info.filePath()).constData(), &st), 0);
            record.inode = st.inode;
            // Folders have no content to hash, so their record keeps size 0 and no checksum
            // header. For files the header is the algorithm name, a colon and the checksum.
            if (!info.isDir())
                record.checksumHeader = "SHA1:" + computeChecksum(info.filePath(), "SHA1");
            QVERIFY(journal->setFileRecord(record));
        }
    }

    // Starts the run and waits for its end; the finished() values seen.
    QList<bool> propagate(const SyncFileItemVector &items)
    {
        // The spy has to exist before start() so that it sees every emission of the run.
        QSignalSpy finished(propagator.get(), &KestrumPropagator::finished);
        propagator->start(items);
        // wait() reports only signals that arrive while it spins the event loop, so this depends
        // on finished() coming after start() has returned. On a timeout the empty list differs
        // from any expected { true } or { false }, and the caller's comparison fails.
        if (!finished.wait(10000))
            return {};
        QCoreApplication::processEvents(); // a second finished() would show up here
        // Returning the whole list instead of one bool lets a single comparison check both the
        // result and that the end was reported exactly once.
        QList<bool> result;
        for (const auto &args : finished)
            result.append(args.first().toBool());
        return result;
    }
};

} // namespace

// Qt Test calls the private slots as tests; a slot with the suffix _data fills a table first, and
// its partner then runs once per row. Tests that need a propagator with a folder build their own
// Run, so no files, records or abort state carry over from one to the next.
class TestKestrumPropagator : public QObject
{
    Q_OBJECT

private slots:
    void testPathsGetTrailingSlash()
    {
        // No run is started here, only paths are computed, so the journal's location does not have
        // to exist.
        SyncJournalDb journal(QStringLiteral("/nonexistent/journal.db"));
        KestrumPropagator p(Account::create(), QStringLiteral("/x/sync"), QStringLiteral("Photos"), &journal);
        QCOMPARE(p._localDir, QStringLiteral("/x/sync/"));
        QCOMPARE(p._remoteFolder, QStringLiteral("Photos/"));
        QCOMPARE(p.getFilePath(QStringLiteral("a/b.txt")), QStringLiteral("/x/sync/a/b.txt"));
        // Paths that already end in a slash must stay as they are. The root "/" is the delicate
        // case: adding a slash blindly would turn it into "//".
        KestrumPropagator q(Account::create(), QStringLiteral("/x/sync/"), QStringLiteral("/"), &journal);
        QCOMPARE(q._localDir, QStringLiteral("/x/sync/"));
        QCOMPARE(q._remoteFolder, QStringLiteral("/"));
    }

    // The chunk size in use is a field of its own beside the options, and setSyncOptions() has to
    // copy initialChunkSize into it. It matters because createJob() picks the upload class by
    // comparing the file size with it.
    void testSyncOptionsResetChunkSize()
    {
        Run run;
        QCOMPARE(run.propagator->_chunkSize, qint64(10000000));
        SyncOptions options;
        options.initialChunkSize = 1234567;
        run.propagator->setSyncOptions(options);
        QCOMPARE(run.propagator->_chunkSize, qint64(1234567));
        QCOMPARE(run.propagator->syncOptions().initialChunkSize, qint64(1234567));
    }

    void testEmptyRunFinishesOnce()
    {
        Run run;
        // A run without items counts as a success, and its end still has to arrive through the
        // event loop, or propagate() would time out and return an empty list.
        QCOMPARE(run.propagate({}), QList<bool>{ true });
        QVERIFY(run.completed.isEmpty());
    }

    // Asked again and again before its queued end runs, an empty composite still finishes once.
    void testEmptyCompositeFinishesOnce()
    {
        Run run;
        PropagatorCompositeJob composite(run.propagator.get());
        QSignalSpy finished(&composite, &PropagatorJob::finished);
        // Each call returns false because there is nothing to start. The end is only queued, so
        // the count stays at 0 until events are processed, and the three requests together must
        // give one signal.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!composite.scheduleSelfOrChild());
        QCOMPARE(finished.count(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        // A composite that has ended still answers false and must not queue another end.
        QVERIFY(!composite.scheduleSelfOrChild());

        // An asynchronous abort is answered with abortFinished even when the job is already over,
        // and before any events are processed. A synchronous abort emits nothing, so the count
        // stays at 1.
        QSignalSpy aborted(&composite, &PropagatorJob::abortFinished);
        composite.abort(PropagatorJob::Asynchronous);
        QCOMPARE(aborted.count(), 1);
        composite.abort(PropagatorJob::Synchronous);
        QCOMPARE(aborted.count(), 1);
    }

    void testUselessTasksStillSucceed()
    {
        Run run;
        MessageCapture capture;
        // For these two instructions createJob() returns no job. Each item is therefore reported
        // with a warning, two in total, and skipped without failing the run.
        const SyncFileItemVector items = { file(QStringLiteral("a.txt"), TRELK_INSTRUCTION_NONE),
            file(QStringLiteral("b.txt"), TRELK_INSTRUCTION_UPDATE_METADATA) };
        QCOMPARE(run.propagate(items), QList<bool>{ true });
        QCOMPARE(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.propagator.directory"))
                     .filter(QStringLiteral("Useless task found for file"))
                     .size(),
            2);
    }

    void testAbortBeforeStart()
    {
        Run run;
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        // With nothing running, abort() reports finished(false) directly; the count is checked
        // without processing events. The second call must not report again, while isAborting()
        // stays true.
        run.propagator->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        run.propagator->abort();
        QCOMPARE(finished.count(), 1);
        QVERIFY(run.propagator->isAborting());
    }

    void testAbortAfterEndReportsNothingMore()
    {
        Run run;
        QCOMPARE(run.propagate({}), QList<bool>{ true });
        // This spy is created after the run has ended, so the expected count of 0 covers only what
        // abort() and the timeout add.
        QSignalSpy finished(run.propagator.get(), &KestrumPropagator::finished);
        run.propagator->abort();
        QCoreApplication::processEvents();
        // The hard stop finds the end reported already.
        QMetaObject::invokeMethod(run.propagator.get(), "abortTimeout");
        QCOMPARE(finished.count(), 0);
    }

    // Folders are made before their content, a folder's subfolders before its own files, removals after
    // every other job of the root and before the files that lie directly in the sync folder.
    void testTreeOrder()
    {
        Run run;
        QVERIFY(run.write(QStringLiteral("c/f")));
        QVERIFY(run.write(QStringLiteral("c/g/h")));
        QVERIFY(run.write(QStringLiteral("d.txt")));
        QVERIFY(run.write(QStringLiteral("old.txt")));
        // old.txt is left out because it is renamed, not removed. The entries below c are recorded
        // as well, since they go together with their folder.
        run.known({ "c", "c/f", "c/g", "c/g/h", "d.txt" });

        // Folders stand before their content, as in the lists the other tests use. a/x is placed
        // before a/b on purpose, to show that the tree, not the list, decides which of the two
        // runs first.
        const SyncFileItemVector items = {
            dir(QStringLiteral("a"), TRELK_INSTRUCTION_NEW),
            file(QStringLiteral("a/x"), TRELK_INSTRUCTION_IGNORE),
            dir(QStringLiteral("a/b"), TRELK_INSTRUCTION_NEW),
            dir(QStringLiteral("c"), TRELK_INSTRUCTION_REMOVE),
            file(QStringLiteral("c/f"), TRELK_INSTRUCTION_REMOVE),
            dir(QStringLiteral("c/g"), TRELK_INSTRUCTION_REMOVE),
            file(QStringLiteral("c/g/h"), TRELK_INSTRUCTION_REMOVE),
            file(QStringLiteral("d.txt"), TRELK_INSTRUCTION_REMOVE),
            dir(QStringLiteral("e"), TRELK_INSTRUCTION_NEW),
            makeItem(QStringLiteral("old.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, SyncFileItem::None,
                QStringLiteral("e/new.txt")),
        };
        QCOMPARE(run.propagate(items), QList<bool>{ true });
        // a comes first, then its subfolder a/b, then its file a/x. The rename runs right after e,
        // the folder it needs, and before the removals, although old.txt lies directly in the sync
        // folder. c/f, c/g and c/g/h are missing because the removal of c covers them.
        QCOMPARE(run.completed,
            QStringList({ "a", "a/b", "a/x", "e", "e/new.txt", "c", "d.txt" }));
        QCOMPARE(items.at(3)->affectedItems, quint32(4)); // c and the three entries below it

        QVERIFY(QFileInfo(run.local + QStringLiteral("a/b")).isDir());
        QVERIFY(!run.exists(QStringLiteral("c")));
        QVERIFY(!run.exists(QStringLiteral("d.txt")));
        QVERIFY(run.exists(QStringLiteral("e/new.txt")));
    }

    // A folder's record reaches the journal with its real ETag only once everything inside it succeeded;
    // a failure deep inside keeps every folder above it unrecorded.
    void testFolderRecordWrittenAfterContent_data()
    {
        // The status travels as an int and is cast back in the test, which spares the enum a
        // registration for the test table.
        QTest::addColumn<int>("contentStatus");
        QTest::newRow("content succeeds: real ETags") << int(SyncFileItem::NoStatus);
        QTest::newRow("content fails") << int(SyncFileItem::NormalError);
        // A blacklisted item did not fail in this run, yet it has to hold the folder records back
        // just like a fresh error.
        QTest::newRow("content held back by the blacklist") << int(SyncFileItem::BlacklistedError);
    }

    void testFolderRecordWrittenAfterContent()
    {
        QFETCH(int, contentStatus);
        const bool contentFails = contentStatus != SyncFileItem::NoStatus;
        Run run;
        // p has to be there beforehand, because UPDATE_METADATA only concerns its record and
        // creates no folder. p/n is made by the run itself.
        QVERIFY(QDir().mkpath(run.local + QStringLiteral("p")));
        auto parent = dir(QStringLiteral("p"), TRELK_INSTRUCTION_UPDATE_METADATA);
        parent->etag = "parent-etag";
        auto folder = dir(QStringLiteral("p/n"), TRELK_INSTRUCTION_NEW);
        folder->etag = "folder-etag";
        // An ignored item completes without network or disk access, so p/n/x needs no file and the
        // good case depends on the folders alone.
        auto inner = file(QStringLiteral("p/n/x"), TRELK_INSTRUCTION_IGNORE);
        if (contentFails) {
            // An ERROR item brings its failure along: its job only reports the status and text
            // already set here.
            inner->instruction = TRELK_INSTRUCTION_ERROR;
            inner->status = SyncFileItem::Status(contentStatus);
            inner->errorString = QStringLiteral("broken name");
        }
        QCOMPARE(run.propagate({ parent, folder, inner }), QList<bool>{ !contentFails });

        SyncJournalFileRecord record;
        // p/n has a valid record in every row, because making the folder already writes one with
        // the ETag "_invalid_". Only when the content succeeds is that replaced by "folder-etag".
        QVERIFY(run.journal->getFileRecord(QStringLiteral("p/n"), &record));
        QVERIFY(record.isValid());
        QCOMPARE(record.etag, contentFails ? QByteArray("_invalid_") : QByteArray("folder-etag"));
        // The lookup returns true even when there is no record for the path, so isValid() is what
        // tells the cases apart. No job creates p, so after a failure it has no record at all, not
        // even one with an invalid ETag.
        QVERIFY(run.journal->getFileRecord(QStringLiteral("p"), &record));
        QCOMPARE(record.isValid(), !contentFails);
        if (!contentFails)
            QCOMPARE(record.etag, QByteArray("parent-etag"));
    }

    void testIgnoreJobStatus_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<QString>("itemError");
        QTest::addColumn<int>("expectedStatus");

        // Only an item that arrives without a status becomes FileIgnored; one that already carries
        // an error must come out with the same status and text.
        QTest::newRow("no status: ignored") << int(TRELK_INSTRUCTION_IGNORE) << int(SyncFileItem::NoStatus)
                                           << QString() << int(SyncFileItem::FileIgnored);
        QTest::newRow("error item keeps its error") << int(TRELK_INSTRUCTION_ERROR) << int(SyncFileItem::NormalError)
                                                    << QStringLiteral("bad name") << int(SyncFileItem::NormalError);
    }

    void testIgnoreJobStatus()
    {
        QFETCH(int, instruction);
        QFETCH(int, itemStatus);
        QFETCH(QString, itemError);
        QFETCH(int, expectedStatus);

        Run run;
        auto item = file(QStringLiteral("i.txt"), trelk_instructions_e(instruction));
        item->status = SyncFileItem::Status(itemStatus);
        item->errorString = itemError;
        // The result of the run is not compared because it differs by row: an ignored item lets
        // the run succeed, an error item makes it fail.
        run.propagate({ item });
        QCOMPARE(run.statuses, QList<SyncFileItem::Status>{ SyncFileItem::Status(expectedStatus) });
        QCOMPARE(item->errorString, itemError);
    }

    // Items inside a folder that is removed get no job of their own; renames out of it do.
    void testRemovedFolderFoldsItsContent()
    {
        Run run;
        QVERIFY(run.write(QStringLiteral("a/b")));
        QVERIFY(run.write(QStringLiteral("a/x")));
        run.known({ "a", "a/b", "a/x" });
        MessageCapture capture;
        auto removed = dir(QStringLiteral("a"), TRELK_INSTRUCTION_REMOVE);
        // One item for each kind that may turn up below a removed folder: a removal, a new folder,
        // an ignored file and a rename that leads out. z lies outside and shows that normal
        // handling resumes after a.
        const SyncFileItemVector items = {
            removed,
            file(QStringLiteral("a/b"), TRELK_INSTRUCTION_REMOVE),
            dir(QStringLiteral("a/c"), TRELK_INSTRUCTION_NEW),
            file(QStringLiteral("a/d"), TRELK_INSTRUCTION_IGNORE),
            makeItem(QStringLiteral("a/x"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, SyncFileItem::None,
                QStringLiteral("y")),
            dir(QStringLiteral("z"), TRELK_INSTRUCTION_NEW),
        };
        QCOMPARE(run.propagate(items), QList<bool>{ true });
        QCOMPARE(removed->affectedItems, quint32(3));
        // The rename out of the folder is a job in its own right, and the removal comes after every job.
        QCOMPARE(run.completed, QStringList({ "y", "z", "a" }));
        // If a were removed first, a/x would be gone before it could be moved; y existing while a
        // does not proves the order on disk as well.
        QVERIFY(run.exists(QStringLiteral("y")));
        QVERIFY(!run.exists(QStringLiteral("a")));
        // All four kinds of item below a are expected there, so none of them may trigger the
        // warning about a job in a removed folder.
        QVERIFY(capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.propagator")).filter("Job within a removed").isEmpty());
    }

    // A removal makes the records of the folders above it wait for the next run.
    void testRemovalKeepsParentRecordsBack()
    {
        Run run;
        QVERIFY(run.write(QStringLiteral("p/gone/f")));
        // p itself is not recorded here, so a record found for it after the run could only have
        // been written by that run.
        run.known({ "p/gone", "p/gone/f" });
        auto parent = dir(QStringLiteral("p"), TRELK_INSTRUCTION_UPDATE_METADATA);
        const SyncFileItemVector items = { parent, dir(QStringLiteral("p/gone"), TRELK_INSTRUCTION_REMOVE) };
        QCOMPARE(run.propagate(items), QList<bool>{ true });
        // The run resets the parent's instruction to NONE, which is how its record is held back
        // although everything succeeded.
        QCOMPARE(parent->instruction, TRELK_INSTRUCTION_NONE);
        SyncJournalFileRecord record;
        QVERIFY(run.journal->getFileRecord(QStringLiteral("p"), &record));
        QVERIFY(!record.isValid());
    }

    // What follows a file in conflict under its path is left for the next run.
    void testConflictSkipsItemsBelowIt()
    {
        Run run;
        auto conflict = file(QStringLiteral("c"), TRELK_INSTRUCTION_CONFLICT);
        auto inside = file(QStringLiteral("c/x"), TRELK_INSTRUCTION_NEW);
        // d does not lie below c, so it has to be processed again after the skipped item; it shows
        // where the skipping ends.
        auto after = file(QStringLiteral("d"), TRELK_INSTRUCTION_IGNORE);
        // The result is left unchecked, since the conflict on c needs a download and there is no
        // server behind the account. What counts is that c/x is set to NONE and never completes.
        run.propagate({ conflict, inside, after });
        QCOMPARE(inside->instruction, TRELK_INSTRUCTION_NONE);
        QCOMPARE(run.completed, QStringList({ "c", "d" }));
    }

    // A failed folder job fails its folder: the content is never started.
    void testFailedFolderJobSkipsContent()
    {
        Run run;
        QVERIFY(run.write(QStringLiteral("blocked"))); // a file where the folder should be
        const SyncFileItemVector items = { dir(QStringLiteral("blocked"), TRELK_INSTRUCTION_NEW),
            file(QStringLiteral("blocked/x"), TRELK_INSTRUCTION_IGNORE), file(QStringLiteral("y"), TRELK_INSTRUCTION_IGNORE) };
        // The failure stays within its branch: blocked/x never completes, yet y, outside the
        // folder, still runs. The run as a whole reports false.
        QCOMPARE(run.propagate(items), QList<bool>{ false });
        QCOMPARE(run.completed, QStringList({ "blocked", "y" }));
        QCOMPARE(run.statuses.first(), SyncFileItem::NormalError);
    }

    void testCreateJob_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("direction");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<QByteArray>("className");

        // Inside this function these names hide the file() helper.
        const int file = ItemTypeFile;
        const int folder = ItemTypeDirectory;
        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        const int none = SyncFileItem::None;
        // Equal to the propagator's default chunk size, which testSyncOptionsResetChunkSize pins
        // down; the rows around the limit are meaningful only while both agree.
        const qint64 chunk = 10000000;

        QTest::newRow("remove down") << int(TRELK_INSTRUCTION_REMOVE) << file << down << qint64(0) << false << QByteArray("KZM::PropagateLocalRemove");
        QTest::newRow("remove up") << int(TRELK_INSTRUCTION_REMOVE) << folder << up << qint64(0) << false << QByteArray("KZM::PropagateRemoteDelete");
        // Direction None follows a different side depending on the instruction: a removal goes to
        // the server as with Up, while a rename or a folder creation is done locally as with Down.
        QTest::newRow("remove none") << int(TRELK_INSTRUCTION_REMOVE) << file << none << qint64(0) << false << QByteArray("KZM::PropagateRemoteDelete");
        QTest::newRow("rename up") << int(TRELK_INSTRUCTION_RENAME) << file << up << qint64(0) << false << QByteArray("KZM::PropagateRemoteMove");
        QTest::newRow("rename down") << int(TRELK_INSTRUCTION_RENAME) << folder << down << qint64(0) << false << QByteArray("KZM::PropagateLocalRename");
        QTest::newRow("rename none") << int(TRELK_INSTRUCTION_RENAME) << file << none << qint64(0) << false << QByteArray("KZM::PropagateLocalRename");
        QTest::newRow("new folder up") << int(TRELK_INSTRUCTION_NEW) << folder << up << qint64(0) << false << QByteArray("KZM::PropagateRemoteMkdir");
        QTest::newRow("conflict folder down") << int(TRELK_INSTRUCTION_CONFLICT) << folder << down << qint64(0) << false << QByteArray("KZM::PropagateLocalMkdir");
        QTest::newRow("type change folder none") << int(TRELK_INSTRUCTION_TYPE_CHANGE) << folder << none << qint64(0) << false << QByteArray("KZM::PropagateLocalMkdir");
        QTest::newRow("new file down") << int(TRELK_INSTRUCTION_NEW) << file << down << qint64(0) << false << QByteArray("KZM::PropagateDownloadFile");
        // A folder gets a mkdir job for NEW, CONFLICT and TYPE_CHANGE. SYNC does not look at the
        // type, so even a folder ends up with the download job.
        QTest::newRow("sync folder down") << int(TRELK_INSTRUCTION_SYNC) << folder << down << qint64(0) << false << QByteArray("KZM::PropagateDownloadFile");
        QTest::newRow("new file up, small") << int(TRELK_INSTRUCTION_NEW) << file << up << qint64(5) << true << QByteArray("KZM::PropagateUploadFileV1");
        // The size must be strictly greater than the chunk size for the NG class: 10000000 bytes
        // still give V1, 10000001 give NG. The server has to offer the new chunking too, as the
        // row "big without new chunking" shows.
        QTest::newRow("exactly the chunk size: fixed chunks") << int(TRELK_INSTRUCTION_SYNC) << file << up << chunk << true << QByteArray("KZM::PropagateUploadFileV1");
        QTest::newRow("one byte more: dynamic chunks") << int(TRELK_INSTRUCTION_SYNC) << file << up << chunk + 1 << true << QByteArray("KZM::PropagateUploadFileNG");
        QTest::newRow("big without new chunking") << int(TRELK_INSTRUCTION_CONFLICT) << file << up << chunk + 1 << false << QByteArray("KZM::PropagateUploadFileV1");
        QTest::newRow("ignore") << int(TRELK_INSTRUCTION_IGNORE) << file << up << qint64(0) << false << QByteArray("KZM::PropagateIgnoreJob");
        QTest::newRow("error") << int(TRELK_INSTRUCTION_ERROR) << folder << down << qint64(0) << false << QByteArray("KZM::PropagateIgnoreJob");
        // An empty class name stands for a null job: nothing is to be done for these instructions.
        QTest::newRow("none") << int(TRELK_INSTRUCTION_NONE) << file << down << qint64(0) << false << QByteArray();
        QTest::newRow("update metadata") << int(TRELK_INSTRUCTION_UPDATE_METADATA) << folder << down << qint64(0) << false << QByteArray();
        QTest::newRow("stat error") << int(TRELK_INSTRUCTION_STAT_ERROR) << file << up << qint64(0) << false << QByteArray();
        QTest::newRow("evaluate rename") << int(TRELK_INSTRUCTION_EVAL_RENAME) << file << up << qint64(0) << false << QByteArray();
    }

    void testCreateJob()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        QFETCH(int, direction);
        QFETCH(qint64, size);
        QFETCH(bool, chunkingNg);
        QFETCH(QByteArray, className);

        Run run;
        // The capability is read from the account the propagator already holds, so it can be set
        // after construction. "1.0" switches the new chunking on, an empty string leaves it off.
        run.account->setCapabilities(
            { { QStringLiteral("dav"), QVariantMap{ { QStringLiteral("chunking"), chunkingNg ? "1.0" : "" } } } });
        auto item = makeItem(QStringLiteral("x"), trelk_instructions_e(instruction), ItemType(type),
            SyncFileItem::Direction(direction));
        item->size = size;
        // The job is also a child of the propagator. That causes no double deletion: job is
        // declared after run and destroyed first, and a QObject takes itself off its parent's list
        // when it is deleted.
        std::unique_ptr<PropagateItemJob> job(run.propagator->createJob(item));
        QCOMPARE(job ? QByteArray(job->metaObject()->className()) : QByteArray(), className);
        if (job)
            QCOMPARE(job->parent(), run.propagator.get());
    }

    void testTransferLimits_data()
    {
        QTest::addColumn<int>("uploadLimit");
        QTest::addColumn<int>("downloadLimit");
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<bool>("http2");
        QTest::addColumn<int>("transfers");
        QTest::addColumn<int>("hard");

        // The first number limits transfers, the second all jobs together. HTTP/2 lifts only the
        // second, from 6 to 20; transfers stay at 3.
        QTest::newRow("defaults") << 0 << 0 << true << false << 3 << 6;
        QTest::newRow("HTTP/2") << 0 << 0 << true << true << 3 << 20;
        // Any bandwidth limit other than zero, absolute or relative (negative), brings transfers
        // down to one at a time and leaves the hard limit alone.
        QTest::newRow("upload limit") << 1000 << 0 << true << false << 1 << 6;
        QTest::newRow("relative download limit") << 0 << -75 << true << false << 1 << 6;
        // Switching parallel jobs off wins over HTTP/2: the hard limit is 1, not 20.
        QTest::newRow("no parallel jobs") << 0 << 0 << false << true << 1 << 1;
    }

    void testTransferLimits()
    {
        QFETCH(int, uploadLimit);
        QFETCH(int, downloadLimit);
        QFETCH(bool, parallel);
        QFETCH(bool, http2);
        QFETCH(int, transfers);
        QFETCH(int, hard);

        Run run;
        SyncOptions options;
        options.parallelNetworkJobs = parallel;
        run.propagator->setSyncOptions(options);
        run.account->setHttp2Supported(http2);
        // The limits are set directly on the atomic fields, after construction, so the scheduler
        // has to read them at each call and not keep an earlier result.
        run.propagator->_uploadLimit.storeRelease(uploadLimit);
        run.propagator->_downloadLimit.storeRelease(downloadLimit);
        QCOMPARE(run.propagator->maximumActiveTransferJob(), transfers);
        QCOMPARE(run.propagator->hardMaximumActiveJob(), hard);
    }

    void testFreeSpaceLimits()
    {
        // This process runs without the environment variables.
        QCOMPARE(freeSpaceLimit(), qint64(250000000));
        QCOMPARE(criticalFreeSpaceLimit(), qint64(50000000));
        Run run;
        // How full the disk is cannot be known here, so the test compares two yes/no answers.
        // Critical means a free space from 0 up to, but not including, the critical limit; a
        // negative value does not count as critical.
        QCOMPARE(run.propagator->diskSpaceCheck() == KestrumPropagator::DiskSpaceCritical,
            Utility::freeDiskSpace(run.local) >= 0 && Utility::freeDiskSpace(run.local) < criticalFreeSpaceLimit());
    }

    // Each environment is read once per process, so each row runs in a process of its own.
    void testLimitsFromEnvironment_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("limits"); // transfers, hard limit, free space, critical free space

        QTest::newRow("defaults") << QStringList() << "3 6 250000000 50000000";
        QTest::newRow("one job at all") << QStringList({ "KESTRUM_MAX_PARALLEL=1" }) << "1 1 250000000 50000000";
        // Transfers get half of the hard limit here, 2 of 4, just as the default gives 3 of 6.
        // With a hard limit of 1, one transfer still remains possible.
        QTest::newRow("four jobs") << QStringList({ "KESTRUM_MAX_PARALLEL=4" }) << "2 4 250000000 50000000";
        // A value that does not parse is ignored, and the default of 6 applies.
        QTest::newRow("not a number") << QStringList({ "KESTRUM_MAX_PARALLEL=many" }) << "3 6 250000000 50000000";
        // The critical limit may not exceed the free space limit, so 5000 is cut to 1000.
        QTest::newRow("critical above free space")
            << QStringList({ "KESTRUM_FREE_SPACE_BYTES=1000", "KESTRUM_CRITICAL_FREE_SPACE_BYTES=5000" }) << "3 6 1000 1000";
        // A negative value is raised to 0 instead of being replaced by the default.
        QTest::newRow("negative critical") << QStringList({ "KESTRUM_CRITICAL_FREE_SPACE_BYTES=-5" }) << "3 6 250000000 0";
        QTest::newRow("unparsable free space") << QStringList({ "KESTRUM_FREE_SPACE_BYTES=lots" }) << "3 6 250000000 50000000";
    }

    void testLimitsFromEnvironment()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, limits);

        QProcess child;
        // The child keeps the rest of the environment, which it may need to start at all, but
        // loses these three variables, so that settings of the surrounding shell cannot change the
        // expected numbers.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "KESTRUM_MAX_PARALLEL", "KESTRUM_FREE_SPACE_BYTES", "KESTRUM_CRITICAL_FREE_SPACE_BYTES" })
            env.remove(QString::fromLatin1(name));
        // Splits at the first equals sign only: "KESTRUM_MAX_PARALLEL=4" becomes the name
        // KESTRUM_MAX_PARALLEL and the value 4, and a further equals sign would stay in the value.
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        child.setProcessEnvironment(env);
        // applicationFilePath() is this very test program; the argument makes its main() print one
        // line and exit.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--print-limits") });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(QString::fromLatin1(child.readAllStandardOutput()).trimmed(), limits);
    }

    // A path is accepted when it is relative and each part between slashes is non-empty and
    // neither "." nor "..". Whole parts are compared, so "..b" and "c..." pass, while "a//b" and
    // "a/" fail for their empty part.
    void testSafePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "a/b c/d.txt" << true;
        QTest::newRow("dots inside names") << "a/..b/c..." << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << "../outside" << false;
        QTest::newRow("parent inside") << "a/../../outside" << false;
        QTest::newRow("current") << "a/./b" << false;
        QTest::newRow("double slash") << "a//b" << false;
        QTest::newRow("trailing slash") << "a/" << false;
    }

    void testSafePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativePath(path), safe);
    }

    // Whatever the items say, nothing outside the sync folder is touched.
    void testItemsNeverLeaveTheSyncFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("renameTarget");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");

        const int down = SyncFileItem::Down;
        QTest::newRow("remove ../victim") << "../victim" << QString() << int(TRELK_INSTRUCTION_REMOVE) << down;
        QTest::newRow("delete ../victim on the server") << "../victim" << QString() << int(TRELK_INSTRUCTION_REMOVE)
                                                      << int(SyncFileItem::Up);
        // For a rename the target has to be checked as well as the source; here only the target is
        // wrong.
        QTest::newRow("move onto /victim on the server") << "mine.txt" << "/victim" << int(TRELK_INSTRUCTION_RENAME)
                                                       << int(SyncFileItem::Up);
        // Nothing in the text of this path is wrong. It leaves the sync folder only because link
        // is a symbolic link, so the check has to look at the disk too.
        QTest::newRow("remove through a link") << "link/victim" << QString() << int(TRELK_INSTRUCTION_REMOVE) << down;
        QTest::newRow("rename onto ../victim") << "mine.txt" << "../victim" << int(TRELK_INSTRUCTION_RENAME) << down;
        QTest::newRow("rename ../victim in") << "../victim" << "mine2.txt" << int(TRELK_INSTRUCTION_RENAME) << down;
        QTest::newRow("rename through a link") << "mine.txt" << "link/mine.txt" << int(TRELK_INSTRUCTION_RENAME) << down;
        QTest::newRow("mkdir through a link") << "link/newdir" << QString() << int(TRELK_INSTRUCTION_NEW) << down;
    }

    void testItemsNeverLeaveTheSyncFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, renameTarget);
        QFETCH(int, instruction);
        QFETCH(int, direction);

        Run run;
        // Lies beside the sync folder, exactly where "../victim" and "link/victim" lead from
        // inside it.
        const QString outside = run.tmp.path() + QStringLiteral("/victim");
        QVERIFY(writeFile(outside, "precious"));
        QVERIFY(run.write(QStringLiteral("mine.txt")));
        // The link points to the parent of the sync folder, so link/newdir would be created as
        // newdir directly in the temporary directory; the last check looks there.
        QVERIFY(QFile::link(run.tmp.path(), run.local + QStringLiteral("link")));

        // NEW needs the folder type here, otherwise the factory would choose a download instead of
        // the mkdir this row is about.
        auto item = makeItem(path, trelk_instructions_e(instruction),
            instruction == TRELK_INSTRUCTION_NEW ? ItemTypeDirectory : ItemTypeFile, SyncFileItem::Direction(direction),
            renameTarget);
        MessageCapture capture;
        QCOMPARE(run.propagate({ item }), QList<bool>{ false });
        QCOMPARE(item->status, SyncFileItem::NormalError);
        // Comparing the content catches an overwritten file as well as a removed or moved one.
        QCOMPARE(readFile(outside), QByteArray("precious"));
        QVERIFY(run.exists(QStringLiteral("mine.txt")));
        QVERIFY(!QFileInfo::exists(run.tmp.path() + QStringLiteral("/newdir")));
    }
};

// With --print-limits the program only prints the limits this process read from its environment.
int main(int argc, char *argv[])
{
    // The application object has to come first: event delivery and applicationFilePath() in the
    // tests depend on it.
    QCoreApplication app(argc, argv);
    // Handled before QTest::qExec(), which would otherwise try to read the argument as one of its
    // own options.
    if (argc > 1 && qstrcmp(argv[1], "--print-limits") == 0) {
        QTemporaryDir tmp;
        SyncJournalDb journal(tmp.filePath(QStringLiteral("journal.db")));
        KestrumPropagator propagator(Account::create(), tmp.path(), QStringLiteral("/"), &journal);
        // The order and the single spaces have to match the "limits" column in
        // testLimitsFromEnvironment_data, since the parent compares the trimmed line as text. The
        // casts make the qint64 values fit %lld on every platform.
        printf("%d %d %lld %lld\n", propagator.maximumActiveTransferJob(), propagator.hardMaximumActiveJob(),
            static_cast<long long>(freeSpaceLimit()), static_cast<long long>(criticalFreeSpaceLimit()));
        return 0;
    }
    TestKestrumPropagator test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testkestrumpropagator.moc"
