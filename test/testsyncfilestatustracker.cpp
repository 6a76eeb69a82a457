/*
 * Drives the status tracker through the engine's signals, without any sync running, and compares
 * the status words it announces and returns. A test builds a Folder, fills its journal with know()
 * where records matter, then plays a run by hand: propagate() announces the items, complete()
 * reports a result for one of them, and the engine's finished signal ends the run. The tracker's
 * announcements gather in Folder::events, which takeEvents() empties, so each comparison covers
 * just the step before it. word() asks the tracker directly and leaves that list alone.
 */
#include "excludedfiles.h"
#include "messagecapture.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "testhelpers.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace KZM;

namespace {

// A sync folder with its journal, a real engine (never started) and its tracker; records every announced status as
// "relative/path=WORD" ("." for the folder itself).
struct Folder
{
    // The initialisers rely on the order in which the members are declared below: dir must exist
    // before the two paths are formed from it, and the engine before its tracker can be bound.
    Folder()
        : localPath(dir.filePath(QStringLiteral("sync/")))
        , journal(dir.filePath(QStringLiteral("journal.db")))
        , engine(Account::create(), localPath, QStringLiteral("/"), &journal)
        , tracker(engine.statusTracker())
    {
        QDir().mkpath(localPath);
        QObject::connect(&tracker, &SyncFileStatusTracker::fileStatusChanged,
            [this](const QString &systemFileName, const SyncFileStatus &status) {
                // The added slash makes the folder's own path equal to localPath, which ends in
                // one, so it is recorded as ".". Other paths lose the first localPath.size()
                // characters, which leaves "a/b" of "…/sync/a/b".
                QString path = systemFileName + QLatin1Char('/');
                path = path == localPath ? QStringLiteral(".") : systemFileName.mid(localPath.size());
                events << path + QLatin1Char('=') + status.toSocketAPIString();
            });
    }

    // The journal knows the path as synced.
    void know(const QString &path, bool shared = false)
    {
        SyncJournalFileRecord rec;
        rec.path = path.toUtf8();
        // The type follows from the dot: "a/b/c.txt" is stored as a file, "a/b" and also "ab/x" as
        // directories.
        rec.type = path.contains(QLatin1Char('.')) ? ItemTypeFile : ItemTypeDirectory;
        rec.etag = "e1";
        rec.fileId = "1";
        rec.remotePerm = RemotePermissions::fromServerString(shared ? QStringLiteral("WDS") : QStringLiteral("WD"));
        // A failed QVERIFY leaves only this helper; the test is marked as failed but goes on.
        QVERIFY(journal.setFileRecord(rec));
    }

    void propagate(const SyncFileItemVector &items)
    {
        // The list is a copy, but its elements are shared pointers, so the tracker sees the same
        // items that a test completes later.
        SyncFileItemVector copy = items;
        emit engine.aboutToPropagate(copy);
    }

    void complete(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &error = QString())
    {
        // The result must be on the item before the signal goes out, because slots read it from
        // there.
        item->status = status;
        item->errorString = error;
        emit engine.itemCompleted(item);
    }

    QString word(const QString &path) { return tracker.fileStatus(path).toSocketAPIString(); }

    QStringList takeEvents()
    {
        QStringList taken;
        // Swapping with an empty list hands out the events and resets the record in one step.
        std::swap(taken, events);
        return taken;
    }

    // Declared first and so destroyed last: the journal and the engine are gone before the
    // directory is removed.
    QTemporaryDir dir;
    QString localPath;
    SyncJournalDb journal;
    SyncEngine engine;
    SyncFileStatusTracker &tracker;
    QStringList events;
};

// The defaults describe a new local file to be uploaded; tests change other fields through the
// returned pointer before they propagate the item.
SyncFileItemPtr makeItem(const QString &file, trelk_instructions_e instruction = TRELK_INSTRUCTION_NEW)
{
    auto item = SyncFileItemPtr::create();
    item->file = file;
    item->instruction = instruction;
    item->direction = SyncFileItem::Up;
    item->type = ItemTypeFile;
    return item;
}

} // namespace

class TestSyncFileStatusTracker : public QObject
{
    Q_OBJECT

private slots:
    void testStatusWords_data()
    {
        // The rows give tags as plain numbers, so they also pin the numeric values of the enum.
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("word");

        QTest::newRow("none") << 0 << false << "NOP";
        QTest::newRow("none shared stays plain") << 0 << true << "NOP";
        QTest::newRow("sync") << 1 << false << "SYNC";
        QTest::newRow("sync shared") << 1 << true << "SYNC+SWM";
        QTest::newRow("warning") << 2 << false << "IGNORE";
        QTest::newRow("up to date") << 3 << false << "OK";
        QTest::newRow("up to date shared") << 3 << true << "OK+SWM";
        QTest::newRow("error shared") << 4 << true << "ERROR+SWM";
        // A tag beyond the named ones gives an empty word, yet the shared suffix is still
        // appended, unlike for NOP.
        QTest::newRow("unknown tag") << 5 << false << "";
        QTest::newRow("unknown tag shared") << 5 << true << "+SWM";
    }

    void testStatusWords()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, word);
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), word);
        QCOMPARE(SyncFileStatus().toSocketAPIString(), QStringLiteral("NOP"));
    }

    // Both files lie in a/b, so a/b, a and the folder are each counted to 2. The parents are
    // announced when their count leaves 0 and when it returns there, not in between.
    void testPropagationSyncsFileAndEachParentOnce()
    {
        Folder folder;
        for (const char *path : { "a", "a/b", "a/b/c.txt", "a/b/d.txt" })
            folder.know(QString::fromUtf8(path));
        const auto c = makeItem(QStringLiteral("a/b/c.txt"), TRELK_INSTRUCTION_SYNC);
        const auto d = makeItem(QStringLiteral("a/b/d.txt"), TRELK_INSTRUCTION_SYNC);

        folder.propagate({ c, d });
        // The second file only counts its parents up silently.
        QCOMPARE(folder.takeEvents(),
            QStringList({ "a/b/c.txt=SYNC", "a/b=SYNC", "a=SYNC", ".=SYNC", "a/b/d.txt=SYNC" }));
        emit folder.engine.started();
        QCOMPARE(folder.takeEvents(), QStringList({ ".=SYNC" }));

        folder.complete(c, SyncFileItem::Success);
        QCOMPARE(folder.takeEvents(), QStringList({ "a/b/c.txt=OK" }));
        // One of the two files below is still outstanding, so the count stands at 1.
        QCOMPARE(folder.word(QStringLiteral("a/b")), QStringLiteral("SYNC"));

        folder.complete(d, SyncFileItem::Success);
        QCOMPARE(folder.takeEvents(), QStringList({ "a/b/d.txt=OK", "a/b=OK", "a=OK", ".=OK" }));

        emit folder.engine.finished(true);
        QCOMPARE(folder.takeEvents(), QStringList({ ".=OK" }));
    }

    void testErrorShowsOnFileAndWarnsParents()
    {
        Folder folder;
        folder.know(QStringLiteral("a"));
        folder.know(QStringLiteral("a/b"));
        const auto c = makeItem(QStringLiteral("a/b/c.txt"));
        folder.propagate({ c });
        // The announcements of the start are dropped; the next comparison is about the completion
        // alone.
        folder.takeEvents();

        folder.complete(c, SyncFileItem::NormalError, QStringLiteral("403"));
        // The parents are refreshed at once (still syncing), then settle when the count drops.
        QCOMPARE(folder.takeEvents(),
            QStringList({ ".=SYNC", "a=SYNC", "a/b=SYNC", "a/b/c.txt=ERROR", "a/b=IGNORE", "a=IGNORE", ".=IGNORE" }));
        emit folder.engine.finished(false);
        QCOMPARE(folder.takeEvents(), QStringList({ ".=IGNORE" }));

        // Errors stay visible after the run.
        QCOMPARE(folder.word(QStringLiteral("a/b/c.txt")), QStringLiteral("ERROR"));
        // A parent shows a warning, not the error itself, which belongs to the file.
        QCOMPARE(folder.word(QStringLiteral("a/b")), QStringLiteral("IGNORE"));
        QCOMPARE(folder.word(QStringLiteral("a")), QStringLiteral("IGNORE"));
        QCOMPARE(folder.word(QString()), QStringLiteral("IGNORE"));

        // The next run no longer has the problem: the file and its parents are refreshed.
        folder.propagate({});
        // The file has neither a journal record nor a problem any longer, so it ends as NOP, while
        // its recorded parents return to OK.
        QCOMPARE(folder.takeEvents(), QStringList({ ".=OK", "a=OK", "a/b=OK", "a/b/c.txt=NOP" }));
    }

    void testWarningDoesNotMarkParents()
    {
        Folder folder;
        folder.know(QStringLiteral("a"));
        const auto ignored = makeItem(QStringLiteral("a/skip.txt"), TRELK_INSTRUCTION_IGNORE);
        // The status is set before propagation because no completion follows for this item.
        ignored->status = SyncFileItem::FileIgnored;
        folder.propagate({ ignored });
        // Not propagated: announced once with its resolved status, no parent touched.
        QCOMPARE(folder.takeEvents(), QStringList({ "a/skip.txt=IGNORE" }));
        QCOMPARE(folder.word(QStringLiteral("a/skip.txt")), QStringLiteral("IGNORE"));
        QCOMPARE(folder.word(QStringLiteral("a")), QStringLiteral("OK"));
        QCOMPARE(folder.word(QString()), QStringLiteral("OK"));
    }

    void testProblemLookup_data()
    {
        QTest::addColumn<QString>("errorPath");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("word");

        QTest::newRow("error below the path") << "a/b/c.txt" << "a" << "IGNORE";
        QTest::newRow("error on the path") << "ab/x" << "ab/x" << "ERROR";
        // Only a whole path component counts as a parent: "ab/x" starts with "a" but has no slash
        // after it.
        QTest::newRow("ab/x is not below a") << "ab/x" << "a" << "OK";
        QTest::newRow("ab/x is below ab") << "ab/x" << "ab" << "IGNORE";
        QTest::newRow("case-insensitive path") << "A/B.TXT" << "a/b.txt" << "ERROR";
        QTest::newRow("case-insensitive parent") << "A/B.TXT" << "a" << "IGNORE";
        QTest::newRow("folder sees every error") << "z/y.txt" << "" << "IGNORE";
    }

    void testProblemLookup()
    {
        QFETCH(QString, errorPath);
        QFETCH(QString, query);
        QFETCH(QString, word);

        Folder folder;
        for (const char *path : { "a", "ab", "ab/x", "a/b.txt" })
            folder.know(QString::fromUtf8(path));
        folder.propagate({});
        // The item was not part of the propagation, so its path would count as syncing until the
        // end of the run drops the counts; the lookup is therefore made after finished.
        folder.complete(makeItem(errorPath), SyncFileItem::FatalError, QStringLiteral("failed"));
        emit folder.engine.finished(false); // the completion was not counted
        QCOMPARE(folder.word(query), word);
    }

    void testTouchedPathsAreCaseSensitive()
    {
        Folder folder;
        folder.tracker.slotPathTouched(folder.localPath + QStringLiteral("a/b.txt"));
        QCOMPARE(folder.takeEvents(), QStringList({ "a/b.txt=SYNC" }));
        QCOMPARE(folder.word(QStringLiteral("a/b.txt")), QStringLiteral("SYNC"));
        // Another spelling of the touched path is another path here, whereas the problem lookup
        // ignores case.
        QCOMPARE(folder.word(QStringLiteral("A/B.TXT")), QStringLiteral("NOP"));

        // Propagation starts without an item for it: it settles.
        folder.propagate({});
        QCOMPARE(folder.takeEvents(), QStringList({ "a/b.txt=NOP" }));
        QCOMPARE(folder.word(QStringLiteral("a/b.txt")), QStringLiteral("NOP"));
    }

    void testExcludedPathsWarn()
    {
        Folder folder;
        // The list lies beside the sync folder, not in it.
        const QString list = folder.dir.filePath(QStringLiteral("exclude.lst"));
        QVERIFY(Test::writeFile(list, "*.tmp\n"));
        folder.engine.exclusionList().addExcludeFilePath(list);
        QVERIFY(folder.engine.exclusionList().reloadExcludeFiles());
        folder.know(QStringLiteral("x.tmp"));
        folder.tracker.slotPathTouched(folder.localPath + QStringLiteral("x.tmp"));
        // The exclude pattern wins over the record, which alone would give OK, and over the touch,
        // which alone would give SYNC.
        QCOMPARE(folder.word(QStringLiteral("x.tmp")), QStringLiteral("IGNORE"));
    }

    void testSharedFlag()
    {
        Folder folder;
        folder.know(QStringLiteral("s"), true);
        folder.know(QStringLiteral("s/f.txt"), true);
        QCOMPARE(folder.word(QStringLiteral("s/f.txt")), QStringLiteral("OK+SWM"));
        QCOMPARE(folder.word(QStringLiteral("unknown.txt")), QStringLiteral("NOP"));

        const auto f = makeItem(QStringLiteral("s/f.txt"), TRELK_INSTRUCTION_SYNC);
        f->remotePermissions = RemotePermissions::fromServerString(QStringLiteral("S"));
        folder.propagate({ f });
        // The item's own flag, then the parent's from the journal; the folder is never shared.
        QCOMPARE(folder.takeEvents(), QStringList({ "s/f.txt=SYNC+SWM", "s=SYNC+SWM", ".=SYNC" }));
    }

    void testRenameCountsTargetAndKeysProblemBySource()
    {
        Folder folder;
        const auto moved = makeItem(QStringLiteral("old.txt"), TRELK_INSTRUCTION_RENAME);
        moved->renameTarget = QStringLiteral("new/place.txt");
        // The blacklist entry makes the item a problem at propagation, before any completion.
        moved->hasBlacklistEntry = true;
        folder.propagate({ moved });
        // The first two events refresh the target's parents: the folder sees the problem kept
        // under "old.txt", while "new" has no problem below it and no record. The counts then go
        // up from the target.
        QCOMPARE(folder.takeEvents(),
            QStringList({ ".=IGNORE", "new=NOP", "new/place.txt=SYNC", "new=SYNC", ".=SYNC" }));
        QCOMPARE(folder.word(QStringLiteral("old.txt")), QStringLiteral("ERROR"));
        QCOMPARE(folder.word(QStringLiteral("new/place.txt")), QStringLiteral("SYNC"));
    }

    void testCountsClearedAtRunEnd()
    {
        Folder folder;
        folder.know(QStringLiteral("a"));
        folder.propagate({ makeItem(QStringLiteral("a/c.txt")) });
        folder.takeEvents();

        // A completion for a path that was never counted leaves it syncing until the run ends.
        folder.complete(makeItem(QStringLiteral("x.txt")), SyncFileItem::Success);
        QCOMPARE(folder.takeEvents(), QStringList());
        QCOMPARE(folder.word(QStringLiteral("x.txt")), QStringLiteral("SYNC"));

        emit folder.engine.finished(false); // aborted: a/c.txt never completed
        QStringList events = folder.takeEvents();
        QCOMPARE(events.takeLast(), QStringLiteral(".=OK")); // the folder itself comes last
        // The order among the other paths is not fixed, so they are sorted; "/" sorts before "=",
        // which puts "a/c.txt=NOP" ahead of "a=OK". The remaining ".=OK" comes from the folder's
        // count being dropped.
        events.sort();
        QCOMPARE(events, QStringList({ ".=OK", "a/c.txt=NOP", "a=OK", "x.txt=NOP" }));
        QCOMPARE(folder.word(QStringLiteral("a/c.txt")), QStringLiteral("NOP"));
        QCOMPARE(folder.word(QStringLiteral("a")), QStringLiteral("OK"));

        // The next propagation finds the counts empty, as it expects.
        Test::MessageCapture capture;
        // Counts left over from the aborted run would show up as a critical message, which the
        // comparison below does not allow.
        folder.propagate({});
        QCOMPARE(capture.texts(QtCriticalMsg, QStringLiteral("default")), QStringList());
    }
};

// This main creates a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(TestSyncFileStatusTracker)
#include "testsyncfilestatustracker.moc"
