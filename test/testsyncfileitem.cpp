/*
 * Checks how sync items are ordered and how they are converted to and from the records kept in the
 * sync journal. Two helpers build the items, one with just paths and one with the journal's fields
 * filled in, and a third reads a file's inode straight from the file system as an independent
 * reference. The conversion tests go one way at a time first, then there and back in memory, then
 * through a real database on disk. Tests that need files make them in a temporary directory of
 * their own, so no state passes from one test to another.
 */
#include "syncfileitem.h"
#include "syncjournaldb.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>

using namespace KZM;

namespace {
// Sets just the two paths, since the ordering tests depend on nothing else. Without a second
// argument the rename target stays empty and the item sorts by its file path.
SyncFileItem itemAt(const QString &file, const QString &renameTarget = QString())
{
    SyncFileItem item;
    item.file = file;
    item.renameTarget = renameTarget;
    return item;
}

// Gives 0 when the path can't be examined. Two failed lookups would therefore compare equal, so a
// caller that needs a real inode has to rule out 0 as well.
quint64 inodeOf(const QString &path)
{
    // lstat describes a symbolic link itself, not the file it points to.
    struct stat st;
    if (::lstat(path.toUtf8().constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

// An item with every field the journal keeps set to something other than its default.
SyncFileItem fullItem(const QString &file)
{
    SyncFileItem item;
    item.file = file;
    item.type = ItemTypeFile;
    item.modtime = 1700000123;
    item.etag = "5f3e-etag";
    item.fileId = "00000042kzdev";
    // Too large for 32 bits, whose unsigned maximum is 4294967295, so a size narrowed anywhere on
    // the way to the journal and back shows up as a mismatch.
    item.size = 123456789012;
    item.remotePermissions = RemotePermissions::fromServerString(QStringLiteral("WDNVS"));
    item.serverHasIgnoredFiles = true;
    item.checksumHeader = "SHA1:8843d7f92416211de9ebb963ff4ce28125932878";
    // The last letter is outside ASCII: these 13 characters take 14 bytes in UTF-8, which exposes
    // a conversion that uses another encoding.
    item.encryptedFileName = QStringLiteral("8ba3c5f0e1d2ä");
    // A marker value: a test can tell by it whether the inode came from the item or from the file
    // on disk.
    item.inode = 777;
    return item;
}
}

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name, which then runs once per row. A failed QVERIFY or QCOMPARE
// returns from the slot at once, so later checks in it are skipped.
class TestSyncFileItem : public QObject
{
    Q_OBJECT

private slots:
    void testDefaults()
    {
        const SyncFileItem item;
        QCOMPARE(int(item.type), int(ItemTypeSkip));
        QCOMPARE(item.direction, SyncFileItem::None);
        QCOMPARE(item.status, SyncFileItem::NoStatus);
        QCOMPARE(item.instruction, TRELK_INSTRUCTION_NONE);
        QCOMPARE(item.affectedItems, quint32(1));
        QCOMPARE(item.httpErrorCode, quint16(0));
        QVERIFY(!item.serverHasIgnoredFiles && !item.hasBlacklistEntry && !item.errorMayBeBlacklisted);
        QVERIFY(!item.isRestoration);
        QVERIFY(item.remotePermissions.isNull());
        QVERIFY(!item.isDirectory());
        // With neither a file nor a rename target set, there is no path to fall back on.
        QVERIFY(item.destination().isEmpty());
    }

    void testBitFieldsHoldTheirRange()
    {
        SyncFileItem item;
        // All three fields are written before any is read back, so a write that spills into a
        // neighbouring field is caught as well as a value cut short by too few bits.
        item.status = SyncFileItem::BlacklistedError;
        item.type = ItemTypeDirectory;
        item.direction = SyncFileItem::Down;
        QCOMPARE(item.status, SyncFileItem::BlacklistedError);
        QVERIFY(item.isDirectory());
        QCOMPARE(item.direction, SyncFileItem::Down);
        // Never assigned here, so it must still have its default after the writes around it.
        QVERIFY(!item.isRestoration);
    }

    void testOrder_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<bool>("leftFirst");
        QTest::addColumn<bool>("rightFirst");

        // The slash has to sort below other characters. By plain character codes '-' (0x2D) and
        // '.' (0x2E) come before '/' (0x2F), which would put "a-b" and "a.b" ahead of "a/b" and
        // separate a directory from its contents.
        QTest::newRow("a/b before a-b") << "a/b" << "a-b" << true << false;
        QTest::newRow("a/b before a.b") << "a/b" << "a.b" << true << false;
        QTest::newRow("a/b before a0") << "a/b" << "a0" << true << false;
        QTest::newRow("a-b before a.b") << "a-b" << "a.b" << true << false;
        QTest::newRow("a.b before a0") << "a.b" << "a0" << true << false;
        QTest::newRow("a before a/b") << "a" << "a/b" << true << false;
        // The first difference is '/' against '-', which settles the order; the late-sorting "zzz"
        // after it has no influence.
        QTest::newRow("dir contents before dir-a") << "dir/zzz" << "dir-a" << true << false;
        QTest::newRow("upper case first") << "A" << "a" << true << false;
        // Code values decide: 'z' is 0x7A and 'ä' is 0xE4. A German locale would place 'ä' next to
        // 'a' and reverse the result.
        QTest::newRow("no locale: z before ä") << "z" << "ä" << true << false;
        // False both ways means the two are equivalent. std::sort needs this, as an item that came
        // before itself would break the strict ordering it relies on.
        QTest::newRow("same path") << "a/b" << "a/b" << false << false;
        QTest::newRow("both empty") << "" << "" << false << false;
        QTest::newRow("empty before anything") << "" << "a" << true << false;
    }

    void testOrder()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(bool, leftFirst);
        QFETCH(bool, rightFirst);
        // Both directions are compared, since one false result alone can't tell "equal" from
        // "comes after".
        QCOMPARE(itemAt(left) < itemAt(right), leftFirst);
        QCOMPARE(itemAt(right) < itemAt(left), rightFirst);
    }

    void testOrderUsesDestination()
    {
        // Sorted by the rename target, so a move into a/ lands among a's contents.
        const SyncFileItem moved = itemAt(QStringLiteral("z"), QStringLiteral("a/b"));
        const SyncFileItem sibling = itemAt(QStringLiteral("a-b"));
        // By its old path "z" the moved item would come after "a-b"; by its target "a/b" it comes
        // before.
        QVERIFY(moved < sibling);
        QVERIFY(!(sibling < moved));
        QCOMPARE(moved.destination(), QStringLiteral("a/b"));

        // Same destination by different routes: neither comes first.
        const SyncFileItem plain = itemAt(QStringLiteral("a/b"));
        QVERIFY(!(moved < plain));
        QVERIFY(!(plain < moved));
    }

    void testSortKeepsDirectoryContentsTogether()
    {
        SyncFileItemVector items;
        // The input is shuffled so that no directory starts out next to its contents.
        for (const char *path : { "dir.b", "dir/x", "dir-a", "dir", "dir/x/y", "dir0", "dir/a" })
            items.append(SyncFileItemPtr::create(itemAt(QString::fromUtf8(path))));
        // The pointers are dereferenced to use the item's own ordering; comparing them directly
        // would not order by path.
        std::sort(items.begin(), items.end(),
            [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });
        QStringList order;
        for (const auto &item : items)
            order << item->file;
        // Plain character order would put "dir-a" and "dir.b" between "dir" and "dir/a". "dir0"
        // comes last either way, because '0' (0x30) is above '/'.
        QCOMPARE(order,
            QStringList({ "dir", "dir/a", "dir/x", "dir/x/y", "dir-a", "dir.b", "dir0" }));
    }

    void testToRecord()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file has to exist on disk, because the conversion looks up its inode there. Its name
        // needn't match the item's path, which is what ends up in the record.
        const QString local = dir.filePath(QStringLiteral("file.txt"));
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        const SyncFileItem item = fullItem(QStringLiteral("sub/file ü.txt"));
        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(local);
        QCOMPARE(rec.path, QByteArray("sub/file ü.txt"));
        QCOMPARE(rec.inode, inodeOf(local));
        // Guards the comparison above, which would also pass if both lookups had failed and given
        // 0.
        QVERIFY(rec.inode != 0);
        QCOMPARE(rec.modtime, item.modtime);
        QCOMPARE(rec.type, ItemTypeFile);
        QCOMPARE(rec.etag, item.etag);
        QCOMPARE(rec.fileId, item.fileId);
        QCOMPARE(rec.size, item.size);
        QCOMPARE(rec.remotePerm, item.remotePermissions);
        QCOMPARE(rec.serverHasIgnoredFiles, true);
        QCOMPARE(rec.checksumHeader, item.checksumHeader);
        QCOMPARE(rec.encryptedName, QByteArray("8ba3c5f0e1d2ä"));
        QCOMPARE(item.inode, quint64(777)); // the item itself is not changed
    }

    void testToRecordOfVanishedFileKeepsItemInode()
    {
        QTemporaryDir dir;
        const QString gone = dir.filePath(QStringLiteral("gone.txt"));
        // Has to be registered before the call that logs the warning. It also makes the warning
        // mandatory, since Qt Test fails the test if an expected message never arrives. The ".*"
        // covers the temporary directory, whose name changes with each run.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("Failed to query the 'inode' for file .*gone\\.txt")));
        const SyncJournalFileRecord rec = fullItem(QStringLiteral("gone.txt")).toSyncJournalFileRecordWithInode(gone);
        // The lookup fails, so the item's own 777 remains instead of being overwritten with 0.
        QCOMPARE(rec.inode, quint64(777));
        QCOMPARE(rec.path, QByteArray("gone.txt"));
    }

    void testFromRecord()
    {
        SyncJournalFileRecord rec;
        rec.path = "a/b ü.txt";
        rec.inode = 4242;
        rec.modtime = 1600000000;
        rec.type = ItemTypeDirectory;
        rec.etag = "etag-1";
        rec.fileId = "fid";
        rec.size = 99;
        rec.remotePerm = RemotePermissions::fromServerString(QStringLiteral("S"));
        rec.serverHasIgnoredFiles = true;
        rec.checksumHeader = "MD5:abc";
        rec.encryptedName = "zürich";

        const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(item->file, QStringLiteral("a/b ü.txt"));
        QCOMPARE(item->inode, quint64(4242));
        QCOMPARE(item->modtime, qint64(1600000000));
        QVERIFY(item->isDirectory());
        QCOMPARE(item->etag, QByteArray("etag-1"));
        QCOMPARE(item->fileId, QByteArray("fid"));
        QCOMPARE(item->size, qint64(99));
        QCOMPARE(item->remotePermissions, rec.remotePerm);
        QCOMPARE(item->serverHasIgnoredFiles, true);
        QCOMPARE(item->checksumHeader, QByteArray("MD5:abc"));
        // The record holds UTF-8 bytes, 7 for these 6 characters. Decoding them as Latin-1 would
        // give 7 characters and fail here.
        QCOMPARE(item->encryptedFileName, QStringLiteral("zürich"));
        // Nothing else is taken over.
        QCOMPARE(item->instruction, TRELK_INSTRUCTION_NONE);
        QCOMPARE(item->direction, SyncFileItem::None);
        QCOMPARE(item->status, SyncFileItem::NoStatus);
        QCOMPARE(item->affectedItems, quint32(1));
        QVERIFY(item->renameTarget.isEmpty());
    }

    void testFromRecordWithNullPath()
    {
        // The path is deliberately left unset.
        SyncJournalFileRecord rec;
        rec.type = ItemTypeSoftLink;
        const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(rec);
        // Stricter than isEmpty(): a null path must stay null and not turn into an empty, non-null
        // string.
        QVERIFY(item->file.isNull());
        QCOMPARE(item->affectedItems, quint32(1));
        QCOMPARE(int(item->type), int(ItemTypeSoftLink));
    }

    void testRoundTrip()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(QStringLiteral("x"));
        QVERIFY(QDir().mkpath(local));

        SyncFileItem item = fullItem(QStringLiteral("x"));
        item.type = ItemTypeDirectory;
        // Without this the item would keep 777 while the record takes the directory's real inode,
        // and the inode comparison below would fail.
        item.inode = inodeOf(local); // the stat agrees with the item
        const SyncFileItemPtr back =
            SyncFileItem::fromSyncJournalFileRecord(item.toSyncJournalFileRecordWithInode(local));
        QCOMPARE(back->file, item.file);
        QCOMPARE(back->inode, item.inode);
        QCOMPARE(back->modtime, item.modtime);
        QCOMPARE(int(back->type), int(item.type));
        QCOMPARE(back->etag, item.etag);
        QCOMPARE(back->fileId, item.fileId);
        QCOMPARE(back->size, item.size);
        QCOMPARE(back->remotePermissions, item.remotePermissions);
        QCOMPARE(back->serverHasIgnoredFiles, item.serverHasIgnoredFiles);
        QCOMPARE(back->checksumHeader, item.checksumHeader);
        QCOMPARE(back->encryptedFileName, item.encryptedFileName);
    }

    void testRoundTripThroughJournal_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("metadataOnly"); // as the tree walk stores it

        QTest::newRow("file") << "docs/report ü.txt" << int(ItemTypeFile) << false;
        QTest::newRow("directory") << "docs" << int(ItemTypeDirectory) << false;
        QTest::newRow("metadata of a file") << "docs/notes.md" << int(ItemTypeFile) << true;
    }

    void testRoundTripThroughJournal()
    {
        QFETCH(QString, path);
        QFETCH(int, type);
        QFETCH(bool, metadataOnly);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The synced tree gets a subdirectory of its own, apart from the journal database beside
        // it.
        const QString local = dir.filePath(QStringLiteral("sync/") + path);
        if (type == ItemTypeDirectory) {
            QVERIFY(QDir().mkpath(local));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(local).path()));
            QFile f(local);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        SyncFileItem item = fullItem(path);
        item.type = ItemType(type);
        item.inode = 1; // replaced by the file's inode
        // Declared after the temporary directory, so it is destroyed first, before the directory
        // and the database file in it are removed.
        SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));
        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(local);
        // Both ways of storing have to preserve all the fields compared below, so the checks are
        // the same for each row.
        QVERIFY(metadataOnly ? journal.setFileRecordMetadata(rec) : journal.setFileRecord(rec));
        journal.close(); // read back from the file, not from a cache

        SyncJournalFileRecord stored;
        // This uses the journal object that was just closed, so the lookup also shows that it can
        // open its database again. The key is the path in UTF-8, the form in which the record
        // holds it.
        QVERIFY(journal.getFileRecord(path.toUtf8(), &stored));
        QVERIFY(stored.isValid());
        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(stored);
        QCOMPARE(back->file, path);
        // Compared with the file system and not with the item, whose placeholder 1 was replaced
        // during the conversion.
        QCOMPARE(back->inode, inodeOf(local));
        QCOMPARE(back->modtime, item.modtime);
        QCOMPARE(int(back->type), type);
        QCOMPARE(back->etag, item.etag);
        QCOMPARE(back->fileId, item.fileId);
        QCOMPARE(back->size, item.size);
        QCOMPARE(back->remotePermissions, item.remotePermissions);
        QCOMPARE(back->serverHasIgnoredFiles, item.serverHasIgnoredFiles);
        QCOMPARE(back->checksumHeader, item.checksumHeader);
        QCOMPARE(back->encryptedFileName, item.encryptedFileName);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include that follows is
// required because a class with Q_OBJECT is defined in a source file instead of a header.
QTEST_GUILESS_MAIN(TestSyncFileItem)
#include "testsyncfileitem.moc"
