/*
 * Puts the propagator through local removals, folder creations, renames and conflict copies inside
 * a temporary directory, then compares the disk, the journal records and the item status with what
 * is expected. Before each test row, init() builds a new directory, journal, account and
 * propagator, and cleanup() takes them down, so options or flags set on the propagator last for
 * that row alone. The usual path is to write files, record them as a finished run would, build
 * items by hand, pass them to propagate() and compare. A few tests start a job or call
 * createConflict() directly, to see a state that a whole run would hide or move past.
 */
#include "checksums.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "kestrumpropagator_p.h"
#include "messagecapture.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "utility.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The local jobs (remove, mkdir, rename) and the conflict copies on real files and a real journal.
namespace {

// Fills just what the local jobs need to start. Inode, size, times and ETag keep their defaults,
// so a test that depends on them sets them on the returned item.
SyncFileItemPtr makeItem(const QString &path, trelk_instructions_e instruction, ItemType type,
    const QString &renameTarget = QString())
{
    auto item = SyncFileItemPtr::create();
    item->file = path;
    // Path and original path start out equal. An entry inside a renamed folder needs them to
    // differ, so such tests overwrite originalFile afterwards with the place its record still has.
    item->originalFile = path;
    item->renameTarget = renameTarget;
    item->instruction = instruction;
    item->type = type;
    item->direction = SyncFileItem::Down;
    return item;
}

// The ETag, file id, checksum and time are fixed markers, not taken from a file. Tests use this to
// tell a record that was carried over from one that was written anew. Size and inode stay at their
// defaults.
SyncJournalFileRecord makeRecord(const QString &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord record;
    record.path = path.toUtf8();
    record.type = type;
    record.etag = "etag";
    record.fileId = "00000042kzdev";
    record.checksumHeader = "SHA1:0123456789012345678901234567890123456789";
    record.modtime = 1400000000;
    return record;
}

} // namespace

// QtTest runs init() and cleanup() around every row of a data function, so rows do not see each
// other's files or records. A function ending in _data fills the table for the test of the same
// name.
class TestPropagatorJobs : public QObject
{
    Q_OBJECT

private:
    // Declared first because the journal file and the sync folder lie inside it. Members are
    // destroyed in reverse order, so the directory outlives whatever uses it.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<SyncJournalDb> _journal;
    AccountPtr _account;
    // Holds a bare pointer to the journal, so it has to go before _journal does.
    std::unique_ptr<KestrumPropagator> _propagator;
    // Paths from touchedFile() in the order they were signalled since init(). Tests compare the
    // whole list, so an extra signal or a swapped order fails them.
    QStringList _touched;

    // Ends in a slash, so relative paths are simply appended. The sync folder is one level below
    // the temporary directory, which leaves room beside it for the journal, a trash and link
    // targets that must not count as synced content.
    QString local() const { return _dir->path() + QStringLiteral("/sync/"); }
    // Callers pass nested paths such as d/sub/deeper/c without making the folders first, so this
    // relies on writeFile() creating missing parents.
    bool write(const QString &path, const QByteArray &contents = "x") { return writeFile(local() + path, contents); }
    // QFileInfo::exists() follows links and answers false for a dangling one. The second test
    // counts such a link as present, so a link left behind by a removal is noticed.
    bool exists(const QString &path) const { return QFileInfo::exists(local() + path) || QFileInfo(local() + path).isSymLink(); }

    // Needs both a successful read and a valid record, so a lookup that leaves the record unfilled
    // counts as no record.
    bool hasRecord(const QString &path)
    {
        SyncJournalFileRecord record;
        return _journal->getFileRecord(path, &record) && record.isValid();
    }

    // The result of the read is ignored: a path without a record gives a default one. Use
    // hasRecord() where the absence itself is to be checked.
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

    // Records the entries as they are on disk now (inode, size, time and checksum), as a finished run leaves them.
    void recordAll(const QStringList &paths)
    {
        for (const QString &path : paths) {
            const QFileInfo info(local() + path);
            // A path that is not on disk is recorded as a file, because isDir() is false for it.
            // testRemove() uses this to record entries that do not exist.
            SyncJournalFileRecord rec = makeRecord(path, info.isDir() ? ItemTypeDirectory : ItemTypeFile);
            trelk_file_stat_s st;
            // When the stat fails the inode keeps its default, and the record is still written.
            if (trelk_vio_local_stat(QFile::encodeName(info.filePath()).constData(), &st) == 0)
                rec.inode = st.inode;
            // Folders and missing paths skip this and keep the fixed time and checksum of
            // makeRecord(). Files get their real values, so that a later comparison finds them
            // unchanged.
            if (info.isFile()) {
                rec.size = info.size();
                rec.modtime = FileSystem::getModTime(info.filePath());
                rec.checksumHeader = "SHA1:" + computeChecksum(info.filePath(), "SHA1");
            }
            _journal->setFileRecord(rec);
        }
    }

    // The entries and every folder above them, up to the sync folder.
    static QStringList withFolders(const QStringList &paths)
    {
        // For "d/sub/b.txt" this gives "d/sub/b.txt", "d/sub" and "d". The climb stops at a path
        // already in the list, since its parents were added along with it.
        QStringList all;
        for (QString path : paths) {
            while (!path.isEmpty() && !all.contains(path)) {
                all.append(path);
                // For a name without a slash lastIndexOf() gives -1. Raised to 0 it makes left()
                // return an empty string, which ends the climb.
                path = path.left(qMax(0, path.lastIndexOf(QLatin1Char('/'))));
            }
        }
        return all;
    }

    // Runs the items through the propagator and answers finished().
    bool propagate(const SyncFileItemVector &items)
    {
        // wait() answers only to signals that arrive while it runs its event loop. The propagator
        // therefore has to emit finished() after start() has returned, not from within it.
        QSignalSpy finished(_propagator.get(), &KestrumPropagator::finished);
        _propagator->start(items);
        // A run that does not end within ten seconds answers false, just as a failed run does.
        // Tests expecting a failure compare the item's status too, which tells the two apart.
        if (!finished.wait(10000))
            return false;
        return finished.first().first().toBool();
    }

private slots:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        // The sync folder has to exist before anything is propagated into it, and QTemporaryDir
        // creates only its own top directory.
        QDir().mkpath(local());
        _journal = std::make_unique<SyncJournalDb>(_dir->filePath(QStringLiteral("journal.db")));
        _account = Account::create();
        _propagator = std::make_unique<KestrumPropagator>(_account, local(), QStringLiteral("/"), _journal.get());
        _touched.clear();
        // The list is emptied before the connection is made. The connection ends with the
        // propagator in cleanup(), so a new one is needed for each row.
        connect(_propagator.get(), &KestrumPropagator::touchedFile, this, [this](const QString &f) { _touched.append(f); });
    }

    // Users go before what they use: the propagator points to the journal, and the journal's file
    // lies in the directory that is deleted last.
    void cleanup()
    {
        _propagator.reset();
        _journal.reset();
        _dir.reset();
    }

    // ---- remove ----

    void testRemove_data()
    {
        // The item type and status travel through the table as int, and the test casts or compares
        // them as such.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<int>("expected");

        const int file = ItemTypeFile;
        const int folder = ItemTypeDirectory;
        QTest::newRow("a file") << "f.txt" << file << QStringList({ "f.txt" }) << int(SyncFileItem::Success);
        QTest::newRow("a file already gone") << "f.txt" << file << QStringList() << int(SyncFileItem::Success);
        QTest::newRow("a folder with content, hidden entries included")
            << "d" << folder << QStringList({ "d/a.txt", "d/.hidden", "d/sub/b.txt", "d/sub/deeper/c" })
            << int(SyncFileItem::Success);
        QTest::newRow("a folder already gone") << "d" << folder << QStringList() << int(SyncFileItem::Success);
        // Writing "f.txt/inside" turns f.txt into a folder while the item still says file. The
        // removal must fail and leave both the folder and the record alone.
        QTest::newRow("a file whose place a folder took: kept")
            << "f.txt" << file << QStringList({ "f.txt/inside" }) << int(SyncFileItem::NormalError);
    }

    void testRemove()
    {
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(QStringList, onDisk);
        QFETCH(int, expected);

        for (const QString &entry : onDisk)
            QVERIFY(write(entry));
        // The neighbours share the path as a prefix: for "d" they are "d/x", "d-sibling" and "dx".
        // Removing a folder's records must take "d/x" but not the other two, which a plain prefix
        // match would also delete. This runs after the writes so that existing entries get their
        // real values.
        recordAll({ path, path + QStringLiteral("/x"), path + QStringLiteral("-sibling"), path + QStringLiteral("x") });
        // What the run found on disk it knows; a folder in a file's place it did not see.
        if (expected == SyncFileItem::Success)
            recordAll(withFolders(onDisk));

        auto item = makeItem(path, TRELK_INSTRUCTION_REMOVE, ItemType(type));
        QSignalSpy progress(_propagator.get(), &KestrumPropagator::progress);
        MessageCapture capture;
        // The result is not checked here because the table's expected status is compared right
        // below.
        propagate({ item });
        QCOMPARE(int(item->status), expected);
        if (expected == SyncFileItem::Success) {
            QVERIFY(!exists(path));
            QVERIFY(!hasRecord(path));
            // The record below the path goes with a folder. For a file just its own record is
            // dropped, so the one at "f.txt/x" has to survive.
            QCOMPARE(hasRecord(path + QStringLiteral("/x")), type != ItemTypeDirectory);
            // A removed folder reports progress once, for the item, not for each entry inside it.
            QCOMPARE(progress.count(), 1);
        } else {
            QVERIFY(exists(onDisk.first()));
            QVERIFY(hasRecord(path));
        }
        QVERIFY(hasRecord(path + QStringLiteral("-sibling")));
        QVERIFY(hasRecord(path + QStringLiteral("x")));
    }

    // Links inside a removed folder go as links; what they point to stays. So does a link standing where
    // the folder was.
    void testRemoveNeverFollowsLinks_data()
    {
        QTest::addColumn<bool>("folderIsLink");
        QTest::newRow("link inside the folder") << false;
        QTest::newRow("the folder itself is a link") << true;
    }

    // The target file lies outside the sync folder, so a removal that descended through a link
    // would delete it and the last comparison would fail.
    void testRemoveNeverFollowsLinks()
    {
        QFETCH(bool, folderIsLink);
        const QString outside = _dir->path() + QStringLiteral("/outside");
        QVERIFY(writeFile(outside + QStringLiteral("/precious.txt"), "keep me"));
        if (folderIsLink) {
            QVERIFY(QFile::link(outside, local() + QStringLiteral("d")));
        } else {
            QVERIFY(write(QStringLiteral("d/own.txt")));
            recordAll({ "d", "d/own.txt" });
            // The links are made after recordAll() and so have no records, yet the folder still
            // has to go. An unrecorded file would hold the folder back, as
            // testRemoveKeepsWhatChangedAfterDiscovery() shows; a link does not.
            QVERIFY(QFile::link(outside, local() + QStringLiteral("d/link")));
            QVERIFY(QFile::link(outside + QStringLiteral("/precious.txt"), local() + QStringLiteral("d/filelink")));
        }
        auto item = makeItem(QStringLiteral("d"), TRELK_INSTRUCTION_REMOVE, ItemTypeDirectory);
        QVERIFY(propagate({ item }));
        QVERIFY(!exists(QStringLiteral("d")));
        QCOMPARE(readFile(outside + QStringLiteral("/precious.txt")), QByteArray("keep me"));
    }

    // What cannot be removed stays with its records; everything else goes, records included.
    void testRemovePartly()
    {
        // The locked file sits between entries that sort before and after it, so the test also
        // shows that a failure in the middle does not stop the rest of the removal.
        const QStringList entries = { "d/a.txt", "d/keep/locked", "d/sub/b.txt", "d/z.txt" };
        for (const QString &entry : entries)
            QVERIFY(write(entry));
        recordAll({ "d", "d/a.txt", "d/keep", "d/keep/locked", "d/sub", "d/sub/b.txt", "d/z.txt" });
        Protection protection;
        // Where the file cannot be protected the removal would succeed and the checks below would
        // mean nothing, so the test is skipped.
        if (!protection.protect(local() + QStringLiteral("d/keep/locked")))
            QSKIP("cannot make a file impossible to remove here");

        auto item = makeItem(QStringLiteral("d"), TRELK_INSTRUCTION_REMOVE, ItemTypeDirectory);
        MessageCapture capture;
        QVERIFY(!propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::NormalError);
        // The message carries the full path of the entry that failed, not that of the folder the
        // item stands for, so the user can find it.
        QVERIFY2(item->errorString.contains(QStringLiteral("Error removing '%1/d/keep/locked': ").arg(_dir->path() + "/sync")),
            qPrintable(item->errorString));
        // Each failure is appended with a separator behind it, so the text ends in one even when
        // there was a single failure.
        QVERIFY(item->errorString.endsWith(QStringLiteral("; ")));
        // Folders that still hold something are not even tried.
        QVERIFY(!item->errorString.contains(QStringLiteral("Could not remove folder")));

        QVERIFY(exists(QStringLiteral("d/keep/locked")));
        // "d/sub" goes whole although its sibling "d/keep" has to stay.
        for (const char *gone : { "d/a.txt", "d/sub", "d/z.txt" }) {
            QVERIFY2(!exists(QString::fromLatin1(gone)), gone);
            QVERIFY2(!hasRecord(QString::fromLatin1(gone)), gone);
        }
        QVERIFY(!hasRecord(QStringLiteral("d/sub/b.txt")));
        // The locked file keeps the records of both folders above it. Without them the next run
        // would take the folders for new ones.
        for (const char *kept : { "d", "d/keep", "d/keep/locked" })
            QVERIFY2(hasRecord(QString::fromLatin1(kept)), kept);
    }

    // Discovery found the entries as the journal has them. What appears or changes before the removal runs
    // is the user's newer work: it stays, with its folders and their records, and the next run uploads it.
    void testRemoveKeepsWhatChangedAfterDiscovery_data()
    {
        QTest::addColumn<QString>("path");
        // Written after the journal was, all kept; "=same": as many bytes; "=second": as many bytes with the time
        // kept, the record being as new as its file; "=inode": the same as a new file saved in its place.
        QTest::addColumn<QStringList>("changed");
        // Only their time changed ("=fresh": nothing changed, the record being as new as its file): removed.
        QTest::addColumn<QStringList>("touched");
        QTest::addColumn<int>("expected");

        const QStringList none;
        QTest::newRow("file edited") << "f.txt" << QStringList({ "f.txt" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("file touched only") << "f.txt" << none << QStringList({ "f.txt" }) << int(SyncFileItem::Success);
        // Record and file both carry time T, and "known" and "other" both have five bytes. Size
        // and time cannot show the edit, so just the content can.
        QTest::newRow("file edited within its record's second, same size and time")
            << "f.txt" << QStringList({ "f.txt=second" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("file saved anew, same size and time") << "f.txt" << QStringList({ "f.txt=inode" }) << none
                                                             << int(SyncFileItem::SoftError);
        // The same doubt about the second as in the edited row, but the content is unchanged. The
        // removal has to compare the content and then go ahead, not refuse out of caution.
        QTest::newRow("file as new as its record, unchanged") << "f.txt" << none << QStringList({ "f.txt=fresh" })
                                                              << int(SyncFileItem::Success);
        QTest::newRow("file in the folder edited within its record's second, same size and time")
            << "d" << QStringList({ "d/sub/b.txt=second" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("file in the folder saved anew, same size and time")
            << "d" << QStringList({ "d/a.txt=inode" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("file edited in place, same size")
            << "f.txt" << QStringList({ "f.txt=same" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("new file in the folder") << "d" << QStringList({ "d/new.txt" }) << none << int(SyncFileItem::SoftError);
        QTest::newRow("new folder in the folder")
            << "d" << QStringList({ "d/sub/newdir/x" }) << none << int(SyncFileItem::SoftError);
        // Mixes both kinds in one folder: a.txt has a new time but its old content and goes, while
        // b.txt was edited and stays together with "d/sub" and "d".
        QTest::newRow("file in the folder edited")
            << "d" << QStringList({ "d/sub/b.txt" }) << QStringList({ "d/a.txt" }) << int(SyncFileItem::SoftError);
        QTest::newRow("file in the folder touched only") << "d" << none << QStringList({ "d/sub/b.txt" }) << int(SyncFileItem::Success);
    }

    void testRemoveKeepsWhatChangedAfterDiscovery()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, changed);
        QFETCH(QStringList, touched);
        QFETCH(int, expected);

        const bool folder = path == QLatin1String("d");
        const QStringList known = folder ? QStringList({ "d/a.txt", "d/sub/b.txt" }) : QStringList({ path });
        // The content "known" has five bytes, the same as "other" used below, which makes edits
        // possible that leave the size as it was.
        for (const QString &entry : known)
            QVERIFY(write(entry, "known"));
        recordAll(withFolders(known));
        for (const QString &entry : known) {
            SyncJournalFileRecord rec = record(entry);
            rec.checksumHeader = "SHA1:" + computeChecksum(local() + entry, "SHA1");
            rec.modtime -= 100; // older than any write below
            // File and record move back by the same 100 seconds. They still agree with each other,
            // while a write made now gets a clearly different time even when the test runs within
            // one second.
            QVERIFY(FileSystem::setModTime(local() + entry, rec.modtime));
            QVERIFY(_journal->setFileRecord(rec));
        }
        QStringList kept;
        for (const QString &entry : changed) {
            // "f.txt=second" splits into the name "f.txt" and the way "second". An entry without
            // "=" gives an empty way, which means a plain edit of another length.
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            const QString how = entry.section(QLatin1Char('='), 1);
            SyncJournalFileRecord rec = record(name);
            if (how == QLatin1String("second")) {
                // A record made in the same second as its file's time cannot rule out a later edit
                // in that second. Setting recordedAt to the file's time brings about exactly this
                // case.
                rec.recordedAt = rec.modtime;
                QVERIFY(_journal->setFileRecord(rec));
            }
            if (how == QLatin1String("inode")) {
                // The new file is written beside the old one while that still exists, so the two
                // cannot share an inode number. Size and time are made equal, which leaves the
                // inode as the sign of the change.
                QVERIFY(write(name + QStringLiteral(".new"), "other"));
                QVERIFY(FileSystem::setModTime(local() + name + QStringLiteral(".new"), rec.modtime));
                // The system's rename() replaces an existing target in one step, as many editors
                // do when saving. QFile::rename() refuses when the target exists.
                QVERIFY(::rename(QFile::encodeName(local() + name + QStringLiteral(".new")).constData(),
                            QFile::encodeName(local() + name).constData())
                    == 0);
            } else {
                // The longer text has 18 bytes against the recorded 5, so the size gives it away.
                // With "same" the size stays 5 and the new time shows the write.
                QVERIFY(write(name, how.isEmpty() ? "edited by the user" : "other"));
            }
            // Writing has just moved the time to now, so it is put back to the recorded one. This
            // has to follow the write, or the write would undo it.
            if (how == QLatin1String("second"))
                QVERIFY(FileSystem::setModTime(local() + name, rec.modtime));
            kept.append(name);
        }
        for (const QString &entry : touched) {
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            if (entry.endsWith(QLatin1String("=fresh"))) {
                SyncJournalFileRecord rec = record(name);
                rec.recordedAt = rec.modtime;
                QVERIFY(_journal->setFileRecord(rec));
            } else {
                // The time no longer matches the record but the content does. A removal that went
                // by time alone would keep the file and fail this row.
                FileSystem::setModTime(local() + name, 1600000000);
            }
        }

        auto item = makeItem(path, TRELK_INSTRUCTION_REMOVE, folder ? ItemTypeDirectory : ItemTypeFile);
        MessageCapture capture;
        // An entry that is kept makes the whole run answer false, even though the status is the
        // softer error.
        QCOMPARE(propagate({ item }), expected == SyncFileItem::Success);
        QCOMPARE(int(item->status), expected);

        for (const QString &entry : kept) {
            QVERIFY2(exists(entry), qPrintable(entry));
            // For a folder the message has to name at least the entry directly inside it:
            // "d/sub/newdir/x" is cut to "d/sub". A message with the full path passes as well,
            // since it contains that part. For a single file the name itself is looked for.
            QVERIFY2(item->errorString.contains(QDir::toNativeSeparators(local() + entry.section(QLatin1Char('/'), 0, folder ? 1 : 0))),
                qPrintable(item->errorString));
        }
        // Known entries that did not change are removed even when another entry holds their folder
        // back. Disk and journal must agree for each of them.
        for (const QString &entry : known) {
            const bool stays = kept.contains(entry);
            QCOMPARE(exists(entry), stays);
            QCOMPARE(hasRecord(entry), stays);
        }
        // The folder stays with its record as long as anything in it stays.
        QCOMPARE(exists(path), !kept.isEmpty());
        QCOMPARE(hasRecord(path), !kept.isEmpty());
    }

    void testRemoveToTrash()
    {
        // Sends the trash into the temporary directory, so the test neither fills the user's own
        // trash nor depends on what is in it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(_dir->path() + QStringLiteral("/data")));
        QVERIFY(write(QStringLiteral("d/a.txt"), "a"));
        QVERIFY(write(QStringLiteral("d/sub/b.txt"), "b"));
        // "d/sub" and its file have no records here, yet the folder is expected to move as a
        // whole. Nothing is lost by that, since the content can be found in the trash.
        recordAll({ "d", "d/a.txt" });
        SyncOptions options;
        options.moveToTrash = true;
        _propagator->setSyncOptions(options);

        auto item = makeItem(QStringLiteral("d"), TRELK_INSTRUCTION_REMOVE, ItemTypeDirectory);
        const bool ok = propagate({ item });
        // Unset before the checks below: a failing QVERIFY returns from the function at once and
        // would leave the variable set for the tests that follow.
        qunsetenv("XDG_DATA_HOME");
        QVERIFY2(ok, qPrintable(item->errorString));
        QVERIFY(!exists(QStringLiteral("d")));
        QVERIFY(!hasRecord(QStringLiteral("d/a.txt")));
        // Whole, with its content.
        const QString trashed = _dir->path() + QStringLiteral("/data/Trash/files/d");
        QCOMPARE(readFile(trashed + QStringLiteral("/a.txt")), QByteArray("a"));
        QCOMPARE(readFile(trashed + QStringLiteral("/sub/b.txt")), QByteArray("b"));
    }

    // ---- mkdir ----

    void testMkdir()
    {
        // The parent "a" does not exist either, so the job has to make both levels from a single
        // item.
        auto item = makeItem(QStringLiteral("a/b"), TRELK_INSTRUCTION_NEW, ItemTypeDirectory);
        item->etag = "server-etag";
        QVERIFY(propagate({ item }));
        QVERIFY(QFileInfo(local() + QStringLiteral("a/b")).isDir());
        // Just the item's own folder is signalled, not the parent that was made along the way.
        QCOMPARE(_touched, QStringList({ local() + QStringLiteral("a/b") }));
        // Once the (empty) content is done the folder gets its real ETag.
        QCOMPARE(record(QStringLiteral("a/b")).etag, QByteArray("server-etag"));
    }

    // Until its content is done a new folder's ETag is the placeholder that makes the next run list it.
    void testMkdirPlaceholderEtag()
    {
        auto item = makeItem(QStringLiteral("n"), TRELK_INSTRUCTION_NEW, ItemTypeDirectory);
        item->etag = "server-etag";
        // Started on its own, without the propagator's run around it. Nothing then follows that
        // would replace the placeholder, so the state in between can be seen.
        PropagateLocalMkdir job(_propagator.get(), item);
        QSignalSpy finished(&job, &PropagatorJob::finished);
        job.start();
        // No event loop runs between start() and this check, so the job has to finish within
        // start().
        QCOMPARE(finished.count(), 1);
        QCOMPARE(item->status, SyncFileItem::Success);
        QCOMPARE(record(QStringLiteral("n")).etag, QByteArray("_invalid_"));
        // The inode is stored already at this point, not just when the folder's content is done.
        QVERIFY(record(QStringLiteral("n")).inode != 0);
    }

    void testMkdirWithFileInTheWay_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("conflictCopy");
        QTest::addColumn<bool>("editedAfterDiscovery");

        // With a type change the server's folder replaces the file and no copy is kept. That is
        // acceptable only while the file still matches its record, which the next row puts to the
        // test.
        QTest::newRow("type change: the file goes") << int(TRELK_INSTRUCTION_TYPE_CHANGE) << int(SyncFileItem::Success) << false << false;
        QTest::newRow("type change: a file edited since stays")
            << int(TRELK_INSTRUCTION_TYPE_CHANGE) << int(SyncFileItem::SoftError) << false << true;
        QTest::newRow("conflict: the file is kept aside") << int(TRELK_INSTRUCTION_CONFLICT) << int(SyncFileItem::Conflict) << true << false;
        QTest::newRow("new: the file stays, the folder cannot be made") << int(TRELK_INSTRUCTION_NEW) << int(SyncFileItem::NormalError) << false << false;
    }

    void testMkdirWithFileInTheWay()
    {
        QFETCH(int, instruction);
        QFETCH(int, expected);
        QFETCH(bool, conflictCopy);
        QFETCH(bool, editedAfterDiscovery);

        QVERIFY(write(QStringLiteral("x"), "the file"));
        // The fixed time makes the name of the conflict copy predictable. It is set before
        // recordAll() so that the record matches the file and discovery's view of it holds.
        FileSystem::setModTime(local() + QStringLiteral("x"), 1500000000);
        recordAll({ "x" });
        // Changes the size from 8 to 18 bytes and moves the time to now, so the file no longer
        // matches the record made just above.
        if (editedAfterDiscovery)
            QVERIFY(write(QStringLiteral("x"), "edited by the user"));
        auto item = makeItem(QStringLiteral("x"), trelk_instructions_e(instruction), ItemTypeDirectory);
        MessageCapture capture;
        propagate({ item });
        QCOMPARE(int(item->status), expected);

        const QString conflictName =
            Utility::makeConflictFileName(QStringLiteral("x"), Utility::qDateTimeFromTime_t(1500000000));
        // Compares the outcome with the flag, so the rows without a copy also prove that none was
        // made under this name.
        QCOMPARE(readFile(local() + conflictName) == "the file", conflictCopy);
        if (expected == SyncFileItem::NormalError) {
            QCOMPARE(readFile(local() + QStringLiteral("x")), QByteArray("the file"));
            // The reason at the end is the system's own text. local() ends in a slash, which is
            // why the name follows it directly.
            QCOMPARE(item->errorString, QStringLiteral("could not create folder %1x: File exists").arg(local()));
        } else if (editedAfterDiscovery) {
            QCOMPARE(readFile(local() + QStringLiteral("x")), QByteArray("edited by the user"));
            // The file that stays needs its record, or the next run would see it as new instead of
            // edited.
            QVERIFY(hasRecord(QStringLiteral("x")));
        } else {
            QVERIFY(QFileInfo(local() + QStringLiteral("x")).isDir());
        }
    }

    void testMkdirFailureSaysWhy_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");

        // 300 characters are more than the 255 bytes that common file systems allow for one name.
        QTest::newRow("a name too long for the file system") << QString(300, QLatin1Char('n')) << "File name too long";
        QTest::newRow("a link in its place") << QStringLiteral("link") << "a link stands in its place";
    }

    // The user learns why a folder could not be made, not only that.
    void testMkdirFailureSaysWhy()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);

        // The link points to an existing folder, so a check that follows links would take the
        // folder for already made and report success.
        QVERIFY(QFile::link(_dir->path(), local() + QStringLiteral("link")));
        auto item = makeItem(path, TRELK_INSTRUCTION_NEW, ItemTypeDirectory);
        MessageCapture capture;
        propagate({ item });
        QCOMPARE(item->status, SyncFileItem::NormalError);
        QCOMPARE(item->errorString, QStringLiteral("could not create folder %1%2: %3").arg(local(), path, reason));
    }

    // ---- rename ----

    void testRenameFile()
    {
        QVERIFY(write(QStringLiteral("old.txt"), "content"));
        // Makes the target folder exist beforehand, since this test sends no item that would
        // create it.
        QVERIFY(write(QStringLiteral("dir/keep")));
        _journal->setFileRecord(makeRecord(QStringLiteral("old.txt")));
        auto item = makeItem(QStringLiteral("old.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("dir/new.txt"));
        QVERIFY(propagate({ item }));
        QCOMPARE(readFile(local() + QStringLiteral("dir/new.txt")), QByteArray("content"));
        QVERIFY(!exists(QStringLiteral("old.txt")));
        // The old path is signalled before the new one. testFolderAwaitingAMoveOutKeepsNoEtag()
        // relies on this to catch the moment the rename starts.
        QCOMPARE(_touched, QStringList({ local() + QStringLiteral("old.txt"), local() + QStringLiteral("dir/new.txt") }));
        QVERIFY(!hasRecord(QStringLiteral("old.txt")));
        const SyncJournalFileRecord moved = record(QStringLiteral("dir/new.txt"));
        // The marker checksum was not computed from the file, so finding it under the new path
        // shows that the record was moved and not built from the content.
        QCOMPARE(moved.checksumHeader, makeRecord(QString()).checksumHeader);
        // After the rename the item itself names the target, so whoever reads it later finds the
        // file where it is now.
        QCOMPARE(item->file, QStringLiteral("dir/new.txt"));
    }

    // A plain POSIX rename() would silently replace b.txt. The job has to refuse instead, and both
    // files and the source's record stay as they were.
    void testRenameNeverReplaces()
    {
        QVERIFY(write(QStringLiteral("a.txt"), "a"));
        QVERIFY(write(QStringLiteral("b.txt"), "b"));
        _journal->setFileRecord(makeRecord(QStringLiteral("a.txt")));
        auto item = makeItem(QStringLiteral("a.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("b.txt"));
        MessageCapture capture;
        QVERIFY(!propagate({ item }));
        QCOMPARE(item->status, SyncFileItem::NormalError);
        QCOMPARE(readFile(local() + QStringLiteral("a.txt")), QByteArray("a"));
        QCOMPARE(readFile(local() + QStringLiteral("b.txt")), QByteArray("b"));
        QVERIFY(hasRecord(QStringLiteral("a.txt")));
    }

    // On a volume that ignores case the target seems to exist already, although it is the file
    // itself. The rule against replacing must not block this. Nothing is checked about the old
    // spelling, which such a volume would still find.
    void testRenameCaseOnly()
    {
        QVERIFY(write(QStringLiteral("A.txt"), "a"));
        auto item = makeItem(QStringLiteral("A.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("a.txt"));
        QVERIFY(propagate({ item }));
        QCOMPARE(readFile(local() + QStringLiteral("a.txt")), QByteArray("a"));
    }

    // A renamed folder's content arrives with path and target equal: only the records move.
    void testRenameFolderWithContent()
    {
        QVERIFY(write(QStringLiteral("A/f.txt"), "f"));
        recordAll({ "A", "A/f.txt" });
        // An excluded folder below the renamed one has to follow it, from "A/skip/" to "B/skip/".
        // With the old path left in the list the exclusion would no longer apply.
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "A/skip/" });
        auto folder = makeItem(QStringLiteral("A"), TRELK_INSTRUCTION_RENAME, ItemTypeDirectory, QStringLiteral("B"));
        auto inner = makeItem(QStringLiteral("B/f.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("B/f.txt"));
        // The file already lies at "B/f.txt" once the folder has moved, while its record is still
        // at "A/f.txt". originalFile is what leads the job to that record.
        inner->originalFile = QStringLiteral("A/f.txt");
        QVERIFY(propagate({ folder, inner }));

        QCOMPARE(readFile(local() + QStringLiteral("B/f.txt")), QByteArray("f"));
        QVERIFY(!exists(QStringLiteral("A")));
        QVERIFY(!hasRecord(QStringLiteral("A")));
        QVERIFY(!hasRecord(QStringLiteral("A/f.txt")));
        QVERIFY(hasRecord(QStringLiteral("B")));
        QCOMPARE(record(QStringLiteral("B/f.txt")).checksumHeader, "SHA1:" + computeChecksum(local() + QStringLiteral("B/f.txt"), "SHA1"));
        bool ok = false;
        QCOMPARE(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList({ "B/skip/" }));
        // The folder's rename makes later jobs wait, because their paths below the target do not
        // exist until it is done. The inner item touches just records and may run beside others.
        QCOMPARE(PropagateLocalRename(_propagator.get(), folder).parallelism(), PropagatorJob::WaitForFinished);
        QCOMPARE(PropagateLocalRename(_propagator.get(), inner).parallelism(), PropagatorJob::FullParallelism);
    }

    void testRenameLeavesItsFoldersToBeListed_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("listed"); // folders whose records lose their ETag

        QTest::newRow("into another folder") << "C/h.txt" << "A/h.txt" << QStringList { "A", "C" };
        // The folders affected are those above one end of the move but not above the other. Here
        // the file leaves "C/D" and "C" and enters "A", so all three are listed.
        QTest::newRow("out of a subfolder") << "C/D/h.txt" << "A/h.txt" << QStringList { "A", "C", "C/D" };
        // "C" is above both the old and the new place and so covers the file before and after. It
        // keeps its ETag, and just "C/D" loses it.
        QTest::newRow("up within its folder") << "C/D/h.txt" << "C/h.txt" << QStringList { "C/D" };
        QTest::newRow("down into a subfolder") << "C/h.txt" << "C/D/h.txt" << QStringList { "C/D" };
        QTest::newRow("renamed in its folder") << "C/h.txt" << "C/g.txt" << QStringList {};
        QTest::newRow("up to the top") << "C/D/h.txt" << "h.txt" << QStringList { "C", "C/D" };
    }

    // A run cut short after the rename must not leave the folders the record left or entered with an ETag that
    // does not cover it: a server showing that ETag again (its folder moved away and back) would go unlisted.
    void testRenameLeavesItsFoldersToBeListed()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, listed);

        // All three folders get a record with the same marker ETag, so the loop at the end can
        // tell a folder whose ETag was dropped from one that was left alone.
        const QStringList folders = { QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("C/D") };
        for (const QString &folder : folders) {
            QVERIFY(QDir().mkpath(local() + folder));
            QVERIFY(_journal->setFileRecord(makeRecord(folder, ItemTypeDirectory)));
        }
        QVERIFY(write(from, "h"));
        QVERIFY(_journal->setFileRecord(makeRecord(from)));
        auto item = makeItem(from, TRELK_INSTRUCTION_RENAME, ItemTypeFile, to);
        QVERIFY(propagate({ item }));

        QCOMPARE(readFile(local() + to), QByteArray("h"));
        QVERIFY(hasRecord(to));
        // Checks the folders that must keep their ETag as well. Dropping it too widely would do no
        // harm to the data but make the next run list folders for nothing.
        for (const QString &folder : folders)
            QCOMPARE(record(folder).etag, listed.contains(folder) ? QByteArray("_invalid_") : QByteArray("etag"));
    }

    void testFolderAwaitingAMoveOutKeepsNoEtag_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("fails"); // the rename finds nothing to rename
        QTest::addColumn<QStringList>("unsettled"); // folders listed again should the run end before the rename
        QTest::addColumn<QStringList>("current"); // folders whose record ends with the ETag the run brought

        QTest::newRow("a file out of its folder")
            << "B/g.dat" << "C/g.dat" << false << QStringList { "B" } << QStringList { "B/D", "C" };
        QTest::newRow("a file out of a subfolder")
            << "B/D/g.dat" << "C/g.dat" << false << QStringList { "B", "B/D" } << QStringList { "C" };
        // The moving folder is itself one of the three. Its record is expected to end at "C/D"
        // with the ETag from the rename item, while "B" has to wait.
        QTest::newRow("a folder out of its folder")
            << "B/D" << "C/D" << false << QStringList { "B" } << QStringList { "C", "C/D" };
        QTest::newRow("a file up within its folder")
            << "B/D/g.dat" << "B/g.dat" << false << QStringList { "B/D" } << QStringList { "B", "C" };
        QTest::newRow("a file renamed in its folder")
            << "B/g.dat" << "B/h.dat" << false << QStringList {} << QStringList { "B", "B/D", "C" };
        // "C" is in neither list, so this row leaves open what its record holds after the failed
        // rename.
        QTest::newRow("a file whose rename fails")
            << "B/g.dat" << "C/g.dat" << true << QStringList { "B" } << QStringList { "B/D" };
    }

    // The server moved an entry out of a folder whose directory job ends before the rename's, which lies in
    // the target's: the folder's record must not take the ETag the run brought while the entry's record is
    // still in it, or a run ending in between (or a failed rename) leaves the next run believing the server
    // still has the entry there. Once the rename is done the folder is listed anyway.
    void testFolderAwaitingAMoveOutKeepsNoEtag()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, fails);
        QFETCH(QStringList, unsettled);
        QFETCH(QStringList, current);

        const QStringList folders = { QStringLiteral("B"), QStringLiteral("B/D"), QStringLiteral("C") };
        SyncFileItemVector items;
        for (const QString &folder : folders) {
            QVERIFY(QDir().mkpath(local() + folder));
            QVERIFY(_journal->setFileRecord(makeRecord(folder, ItemTypeDirectory)));
            // A folder that moves gets no metadata item, since its rename item already stands for
            // it and brings the new ETag.
            if (folder != from) {
                items.append(makeItem(folder, TRELK_INSTRUCTION_UPDATE_METADATA, ItemTypeDirectory));
                items.last()->etag = "new";
            }
        }
        const bool folderMoves = folders.contains(from);
        // In the failing row the file is never written and just its record exists, so the rename
        // has no source.
        if (!fails && !folderMoves)
            QVERIFY(write(from, "g"));
        QVERIFY(_journal->setFileRecord(makeRecord(from, folderMoves ? ItemTypeDirectory : ItemTypeFile)));
        auto moved = makeItem(from, TRELK_INSTRUCTION_RENAME, folderMoves ? ItemTypeDirectory : ItemTypeFile, to);
        moved->etag = "new";
        items.append(moved);
        // The rename was appended last whatever its path. Sorting puts it where the items' own
        // order wants it, and this order decides which folder's job ends first.
        std::sort(items.begin(), items.end(), [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });

        // What the journal holds when the rename starts is what a kill there would leave.
        QMap<QString, QByteArray> atRename;
        // The source path is signalled before the file is moved, so the records are read just
        // before the rename. The check for an empty map keeps the first reading if the path is
        // signalled again.
        connect(_propagator.get(), &KestrumPropagator::touchedFile, this, [&](const QString &path) {
            if (path == local() + from && atRename.isEmpty()) {
                for (const QString &folder : folders)
                    atRename.insert(folder, record(folder).etag);
            }
        });
        propagate(items);

        // Makes sure the reading took place, in the failing row too. Without it the checks at the
        // rename would be skipped and pass for no reason.
        QVERIFY(!atRename.isEmpty());
        QCOMPARE(int(moved->status), int(fails ? SyncFileItem::NormalError : SyncFileItem::Success));
        QVERIFY(fails || hasRecord(to));
        for (const QString &folder : unsettled) {
            if (atRename.contains(folder))
                QVERIFY2(atRename.value(folder) != "new", qPrintable(folder + " at the rename"));
            // Checks just that the new ETag is absent. Either the old one or the placeholder will
            // do, as neither claims that the folder is up to date.
            QVERIFY2(record(folder).etag != "new", qPrintable(folder + " at the end"));
        }
        for (const QString &folder : current)
            QCOMPARE(record(folder).etag, QByteArray("new"));
    }

    void testRenameKeepsTheMomentOfTheRecord_data()
    {
        QTest::addColumn<bool>("inFolder"); // the file goes along with its folder's rename

        QTest::newRow("renamed file") << false;
        QTest::newRow("file inside a renamed folder") << true;
    }

    // A rename reads no file: a record written within the second of its file's time stays so, and an edit made in
    // that second is still compared by content at the next run.
    void testRenameKeepsTheMomentOfTheRecord()
    {
        QFETCH(bool, inFolder);

        // In the folder case the item's path and target are both "B/f.txt" and its original path
        // is "A/f.txt". Otherwise the file simply goes from "f.txt" to "g.txt".
        const QString from = inFolder ? QStringLiteral("A/f.txt") : QStringLiteral("f.txt");
        const QString to = inFolder ? QStringLiteral("B/f.txt") : QStringLiteral("g.txt");
        QVERIFY(write(from, "f"));
        QVERIFY(FileSystem::setModTime(local() + from, 1500000000));
        recordAll(withFolders({ from }));
        SyncJournalFileRecord fresh = record(from);
        // Puts the record into the same second as the file's time, the state in which equal size
        // and time prove nothing.
        fresh.recordedAt = fresh.modtime;
        QVERIFY(_journal->setFileRecord(fresh));

        SyncFileItemVector items;
        if (inFolder)
            items << makeItem(QStringLiteral("A"), TRELK_INSTRUCTION_RENAME, ItemTypeDirectory, QStringLiteral("B"));
        auto file = makeItem(inFolder ? to : from, TRELK_INSTRUCTION_RENAME, ItemTypeFile, to);
        file->originalFile = from;
        // As discovery found it.
        file->inode = fresh.inode;
        file->size = fresh.size;
        file->modtime = fresh.modtime;
        items << file;
        QVERIFY(propagate(items));

        const SyncJournalFileRecord moved = record(to);
        QVERIFY(moved.isValid());
        QCOMPARE(moved.inode, fresh.inode);
        // The old moment has to move along. Stamping the record with the time of the rename would
        // make it look newer than the file, and an edit of equal size in that second would go
        // unnoticed.
        QCOMPARE(moved.recordedAt, fresh.recordedAt);
        QVERIFY(moved.fileAsNewAsRecord());
    }

    void testJobsDoNothingWhileAborting()
    {
        QVERIFY(write(QStringLiteral("f.txt")));
        // The flag is set before the jobs exist, so start() itself has to look at it.
        _propagator->_abortRequested.storeRelease(1);
        const SyncFileItemVector items = { makeItem(QStringLiteral("f.txt"), TRELK_INSTRUCTION_REMOVE, ItemTypeFile),
            makeItem(QStringLiteral("n"), TRELK_INSTRUCTION_NEW, ItemTypeDirectory),
            makeItem(QStringLiteral("f.txt"), TRELK_INSTRUCTION_RENAME, ItemTypeFile, QStringLiteral("g.txt")) };
        for (const auto &item : items) {
            // The caller owns the job that createJob() hands out. The jobs are started by hand
            // because a job that does nothing emits no finished(), and each has to be watched on
            // its own.
            std::unique_ptr<PropagateItemJob> job(_propagator->createJob(item));
            QSignalSpy finished(job.get(), &PropagatorJob::finished);
            job->start();
            QCOMPARE(finished.count(), 0);
        }
        QVERIFY(exists(QStringLiteral("f.txt")));
        QVERIFY(!exists(QStringLiteral("n")));
    }

    void testLocalFileIdFromFullId()
    {
        // Leading zeros belong to the id and are kept. An id with nothing behind its digits comes
        // back whole.
        QCOMPARE(localFileIdFromFullId("00000042kzdev"), QByteArray("00000042"));
        QCOMPARE(localFileIdFromFullId("123"), QByteArray("123"));
    }

    // ---- conflict copies ----

    void testCreateConflict_data()
    {
        // A copy is uploaded in the same run if the server takes conflict copies, the entry is a
        // file and a composite job is there to receive the upload. If the server takes them but
        // one of the other two is lacking, the run asks for another sync instead.
        QTest::addColumn<bool>("uploadConflicts");
        QTest::addColumn<bool>("withComposite");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("newItem");
        QTest::addColumn<bool>("anotherSync");

        // Without the server's support the copy stays local, so neither an upload nor another sync
        // is expected, although a composite job is given.
        QTest::newRow("server keeps no conflict copies") << false << true << false << true << false << false;
        QTest::newRow("uploaded in the same run") << true << true << false << true << true << false;
        QTest::newRow("a folder: next run") << true << true << true << true << false << true;
        QTest::newRow("no composite: next run") << true << false << false << true << false << true;
        QTest::newRow("unknown to the journal: empty base") << false << true << false << false << false << false;
    }

    void testCreateConflict()
    {
        QFETCH(bool, uploadConflicts);
        QFETCH(bool, withComposite);
        QFETCH(bool, folder);
        QFETCH(bool, known);
        QFETCH(bool, newItem);
        QFETCH(bool, anotherSync);

        _account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), uploadConflicts } });
        _account->setDavDisplayName(QStringLiteral("Ann Example"));
        const QString path = QStringLiteral("docs/report.txt");
        // In the folder row the inner file turns "docs/report.txt" into a folder, while the item
        // still describes a file. What is on disk has to decide.
        QVERIFY(write(folder ? path + QStringLiteral("/inner") : path, "mine"));
        // Follows the write, because creating the inner file would change the folder's time again.
        FileSystem::setModTime(local() + path, 1500000000);
        if (known)
            _journal->setFileRecord(makeRecord(path));

        auto item = makeItem(path, TRELK_INSTRUCTION_CONFLICT, ItemTypeFile);
        item->otherModtime = 1500000000;
        item->otherSize = 4;
        PropagatorCompositeJob composite(_propagator.get());
        QSignalSpy newItems(_propagator.get(), &KestrumPropagator::newItem);
        QString error;
        QVERIFY(_propagator->createConflict(item, withComposite ? &composite : nullptr, &error));

        // The display name goes into the copy's name just when the copy will be uploaded, where
        // others can see whose version it is.
        const QString user = uploadConflicts ? QStringLiteral("Ann Example") : QString();
        const QString conflictName = Utility::makeConflictFileName(path, Utility::qDateTimeFromTime_t(1500000000), user);
        QCOMPARE(conflictName.contains(QStringLiteral("Ann Example")), uploadConflicts);
        QVERIFY(!exists(path));
        QVERIFY(exists(conflictName));
        QCOMPARE(_touched, QStringList({ local() + path, local() + conflictName }));

        const ConflictRecord conflict = _journal->conflictRecord(conflictName.toUtf8());
        QVERIFY(conflict.isValid());
        // This is the conflicting file's time. The journal record made above holds 1400000000, so
        // taking the value from there would fail.
        QCOMPARE(conflict.baseModtime, qint64(1500000000));
        // Without a record there is no known base version, so ETag and file id stay empty, yet the
        // conflict is still recorded as valid.
        QCOMPARE(conflict.baseEtag, known ? QByteArray("etag") : QByteArray());
        QCOMPARE(conflict.baseFileId, known ? QByteArray("00000042kzdev") : QByteArray());

        QCOMPARE(newItems.count(), newItem ? 1 : 0);
        QCOMPARE(int(composite._tasksToDo.size()), newItem ? 1 : 0);
        QCOMPARE(_propagator->_anotherSyncNeeded, anotherSync);
        if (newItem) {
            const SyncFileItemPtr copy = newItems.first().first().value<SyncFileItemPtr>();
            // The signalled item and the queued one are the same object, so progress made by the
            // upload shows in the item that listeners hold.
            QCOMPARE(composite._tasksToDo.front(), copy);
            QCOMPARE(copy->file, conflictName);
            QCOMPARE(copy->type, ItemTypeFile);
            QCOMPARE(copy->direction, SyncFileItem::Up);
            QCOMPARE(copy->instruction, TRELK_INSTRUCTION_NEW);
            QCOMPARE(copy->modtime, qint64(1500000000));
            // Four bytes is the length of "mine", so the upload item describes the copy and not
            // the server's version.
            QCOMPARE(copy->size, qint64(4));
        }
    }

    // A conflict copy never replaces another entry: when the copies of the same second hold its name, it
    // takes the next free number, and the run goes on.
    void testCreateConflictNeverReplaces_data()
    {
        QTest::addColumn<int>("taken");
        QTest::addColumn<bool>("folderInTheWay");
        QTest::addColumn<bool>("uploadConflicts");

        QTest::newRow("an earlier copy") << 1 << false << false;
        QTest::newRow("two earlier copies") << 2 << false << false;
        QTest::newRow("a folder") << 1 << true << false;
        QTest::newRow("an earlier copy, uploaded in the same run") << 1 << false << true;
    }

    void testCreateConflictNeverReplaces()
    {
        QFETCH(int, taken);
        QFETCH(bool, folderInTheWay);
        QFETCH(bool, uploadConflicts);

        _account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), uploadConflicts } });
        _account->setDavDisplayName(QStringLiteral("Ann Example"));
        const QString user = uploadConflicts ? QStringLiteral("Ann Example") : QString();
        const QString path = QStringLiteral("d/c.txt");
        QVERIFY(write(path, "mine"));
        FileSystem::setModTime(local() + path, 1500000000);
        const QDateTime mtime = Utility::qDateTimeFromTime_t(1500000000);
        QStringList earlier;
        // With two copies taken, the numbers 1 and 2 are in use and the new copy has to get 3. The
        // names contain the user just as the propagator's will, or they would not stand in its
        // way.
        for (int number = 1; number <= taken; ++number) {
            earlier.append(Utility::makeConflictFileName(path, mtime, user, number));
            // A folder under the wanted name has to be avoided just like a file. Its inner file
            // shows afterwards that it was left as it was.
            QVERIFY(write(folderInTheWay ? earlier.last() + QStringLiteral("/inner") : earlier.last(), "earlier copy"));
        }

        auto item = makeItem(path, TRELK_INSTRUCTION_CONFLICT, ItemTypeFile);
        item->otherSize = 4;
        PropagatorCompositeJob composite(_propagator.get());
        QSignalSpy newItems(_propagator.get(), &KestrumPropagator::newItem);
        QString error;
        MessageCapture capture;
        QVERIFY2(_propagator->createConflict(item, &composite, &error), qPrintable(error));

        const QString copy = Utility::makeConflictFileName(path, mtime, user, taken + 1);
        QVERIFY(!exists(path));
        QCOMPARE(readFile(local() + copy), QByteArray("mine"));
        for (const QString &name : qAsConst(earlier))
            QCOMPARE(readFile(local() + name + (folderInTheWay ? QStringLiteral("/inner") : QString())), QByteArray("earlier copy"));
        // The signal has to name the number finally used, not the first name that was tried.
        QCOMPARE(_touched.last(), local() + copy);
        QVERIFY(_journal->conflictRecord(copy.toUtf8()).isValid());
        // Just the new copy gets a conflict record. One for an earlier copy would mean that the
        // name was noted before it was known to be free.
        QVERIFY(!_journal->conflictRecord(earlier.first().toUtf8()).isValid());
        // The number must not get in the way of finding the original's name from that of the copy.
        QCOMPARE(Utility::conflictFileBaseName(copy.toUtf8()), path.toUtf8());
        QCOMPARE(newItems.count(), uploadConflicts ? 1 : 0);
        if (uploadConflicts)
            QCOMPARE(newItems.first().first().value<SyncFileItemPtr>()->file, copy);
    }

    // ---- name clashes ----

    void testCaseClashOnDisk_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("clash");
        QTest::newRow("spelled as on disk") << "Report.txt" << false;
        // Differs from the file on disk in case alone. On the case-sensitive volume this test
        // expects, that is another name with nothing behind it, hence no clash.
        QTest::newRow("nothing there") << "report.txt" << false;
        // The link leads back to the sync folder, so the entry found is "Report.txt" and not
        // "alias/Report.txt". That mismatch between the path asked for and the real one counts as
        // a clash.
        QTest::newRow("through a link inside the folder") << "alias/Report.txt" << true;
    }

    void testCaseClashOnDisk()
    {
        QFETCH(QString, path);
        QFETCH(bool, clash);
        QVERIFY(write(QStringLiteral("Report.txt")));
        QVERIFY(QFile::link(local(), local() + QStringLiteral("alias")));
        MessageCapture capture;
        QCOMPARE(localCaseClashOnDisk(local(), path), clash);
        // The sync folder itself below a link still matches.
        const QString linked = _dir->path() + QStringLiteral("/linked");
        QVERIFY(QFile::link(local(), linked));
        // The part of the path above the sync folder is allowed to go through a link. Just what
        // comes below it has to match the spelling on disk.
        QCOMPARE(localCaseClashOnDisk(linked + QLatin1Char('/'), QStringLiteral("Report.txt")), false);
        // Case-sensitive volumes never clash.
        QCOMPARE(_propagator->localFileNameClash(path), false);
        QCOMPARE(_propagator->hasCaseClashAccessibilityProblem(path), false);
    }
};

// Gives the tests a QCoreApplication, whose event loop QSignalSpy::wait() needs, without requiring
// a display. The class is declared in a source file, so the moc output has to be included below
// it.
QTEST_GUILESS_MAIN(TestPropagatorJobs)
#include "testpropagatorjobs.moc"
