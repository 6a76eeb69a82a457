// The journal on real SQLite files: every table, the re-discovery hints, transactions, lazy reopening,
// two threads, a writer killed mid-transaction and a corrupt file.

#include "excludedfiles.h"
#include "messagecapture.h"
#include "syncjournaldb.h"
#include "testhelpers.h"

#include <QtConcurrent>
#include <QtTest>

#include <sqlite3.h>

#include <cstdio>

using namespace KZM;

// Lets QTest::addColumn() and QFETCH carry whole records as a data column.
Q_DECLARE_METATYPE(KZM::SyncJournalFileRecord)

namespace {

// Makes a filled-in record that depends only on its arguments, so a test can build the same one
// again as the expected value.
SyncJournalFileRecord record(const QByteArray &path, ItemType type = ItemTypeFile, const QByteArray &etag = "e1")
{
    SyncJournalFileRecord rec;
    rec.path = path;
    rec.type = type;
    rec.etag = etag;
    // The offset keeps a hash of 0 from giving inode 0, which testAvoidRenamesOnNextSync takes as
    // the sign of a cleared inode.
    rec.inode = 1000 + quint64(qHash(path));
    rec.modtime = 1700000000;
    rec.fileId = "00000042kzdev";
    rec.size = type == ItemTypeDirectory ? 0 : 123;
    rec.remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNV"));
    return rec;
}

QByteArray storedEtag(SyncJournalDb &db, const QByteArray &path)
{
    SyncJournalFileRecord rec;
    if (!db.getFileRecord(path, &rec) || !rec.isValid())
        return "<none>";
    return rec.etag;
}

// The set drops the order of the rows, which the callers do not care about. Reading also reopens a
// closed journal, so tests use this after close() to see what reached the file.
QSet<QByteArray> allPaths(SyncJournalDb &db)
{
    QSet<QByteArray> paths;
    db.getAllFileRecords([&](SyncJournalFileRecord &&rec) { paths.insert(rec.path); });
    return paths;
}

// Looks at the file through a read-only SQLite connection of its own, independent of the journal
// class. SQLite answers "ok" for a sound database; any other text makes the callers' comparisons
// fail.
QByteArray integrityCheck(const QString &dbFile)
{
    sqlite3 *db = nullptr;
    QByteArray result = "cannot open";
    if (sqlite3_open_v2(QFile::encodeName(dbFile).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        // The column text belongs to the statement, but the assignment above has already copied
        // it. The statement must be finalized before the close, since sqlite3_close() refuses to
        // close a connection with open statements. Finalizing a null statement does nothing.
        sqlite3_finalize(st);
    }
    // The close is needed after a failed open too, because SQLite usually hands out a handle even
    // then; a null handle is ignored.
    sqlite3_close(db);
    return result;
}

// The schema version stored in the journal file, -1 when it cannot be read.
int storedVersion(const QString &dbFile)
{
    sqlite3 *db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(QFile::encodeName(dbFile).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        // SQLite reports 0 for a database whose version was never set, so -1 can only mean that
        // the reading failed.
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return version;
}

// Shared by the writing child and the checking parent: the parent expects the number of surviving
// records to be a multiple of this.
constexpr int crashBatchSize = 50;

// Both processes build the names here, so the parent can check for exactly the paths the child
// wrote. Batch 2 with i = 7 gives "batch2/file7".
QByteArray crashRecordPath(int batch, int i)
{
    return QStringLiteral("batch%1/file%2").arg(batch).arg(i).toUtf8();
}

// Runs in a child process: commits batches of records, reporting each on stdout, until it is killed.
// "idle" stops half-way into the transaction after batch 5 and waits; "busy" never stops writing.
int runCrashWriter(const QString &dbFile, const QByteArray &mode)
{
    SyncJournalDb db(dbFile);
    // Passing true opens a new transaction at once, so batch 0 is already written inside one.
    db.commit(QStringLiteral("start"), true);
    for (int batch = 0;; ++batch) {
        // In idle mode batches 0 to 5 commit 300 records, and batch 6 stops after 25 that are
        // never committed.
        const int count = (mode == "idle" && batch == 6) ? crashBatchSize / 2 : crashBatchSize;
        for (int i = 0; i < count; ++i)
            db.setFileRecord(record(crashRecordPath(batch, i)));
        if (count < crashBatchSize) {
            std::printf("half\n");
            // Output to a pipe is buffered, so without the flush the parent would wait for a line
            // that still sits in this process.
            std::fflush(stdout);
            std::getchar(); // killed while waiting here
            return 1;
        }
        // The commit comes before the report: a number read by the parent means that this batch is
        // already in the file.
        db.commit(QStringLiteral("batch"), true);
        std::printf("%d\n", batch);
        std::fflush(stdout);
    }
}

} // namespace

// init() and cleanup() run around each test function and each of its data rows, so each starts
// with a new journal name in the shared temporary directory. The tests use the journal through _db
// and open the file directly only to prepare it or to check it from outside.
class TestSyncJournalDb : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _dbFile;
    // Declared after _dir, so that it is destroyed, and the journal closed, before the directory
    // is removed.
    std::unique_ptr<SyncJournalDb> _db;

private slots:
    void init()
    {
        // The counter is static because it must go on across tests; a name used again would bring
        // back an earlier test's file.
        static int n = 0;
        _dbFile = _dir.filePath(QStringLiteral("journal%1.db").arg(++n));
        // Constructing the object does not touch the file yet, so a test can still put its own
        // file at this path.
        _db = std::make_unique<SyncJournalDb>(_dbFile);
    }

    void cleanup()
    {
        _db.reset();
    }

    void testOpensLazily()
    {
        QVERIFY(!_db->exists());
        QVERIFY(!QFile::exists(_dbFile));
        // isConnected() opens the journal and thereby creates the file, while the exists() call
        // above only looked and left nothing behind.
        QVERIFY(_db->isConnected());
        QVERIFY(_db->exists());
        QCOMPARE(_db->databaseFilePath(), _dbFile);
    }

    void testFileRecordRoundTrip_data()
    {
        QTest::addColumn<SyncJournalFileRecord>("rec");

        SyncJournalFileRecord full = record("folder/ünïcode file #1?.txt");
        // The shift binds before the "|", so this is 2^63 + 7. SQLite integers are signed 64-bit,
        // so the value must survive the way through a negative number and back.
        full.inode = quint64(1) << 63 | 7; // beyond the signed range
        full.modtime = -5; // before the epoch
        // 5 TiB, far more than 32 bits can hold.
        full.size = qint64(5) << 40;
        full.serverHasIgnoredFiles = true;
        full.checksumHeader = "SHA1:0beec7b5ea3f0fdbc95d0dd47f3c5bc275da8a33";
        full.encryptedName = "b3d1e9f0a5";
        full.remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVCKRSM"));
        QTest::newRow("every field") << full;
        // "_invalid_" is the mark that the re-discovery hints leave in place of an ETag; given
        // directly, it is stored like any other value.
        QTest::newRow("folder") << record("a/b", ItemTypeDirectory, "_invalid_");
        // Only the path is set, so the default of each other field has to come back unchanged.
        SyncJournalFileRecord sparse;
        sparse.path = "x";
        QTest::newRow("defaults") << sparse;
        SyncJournalFileRecord link = record("l");
        link.type = ItemTypeSoftLink;
        link.remotePerm = RemotePermissions();
        QTest::newRow("link with null permissions") << link;
    }

    void testFileRecordRoundTrip()
    {
        QFETCH(SyncJournalFileRecord, rec);
        QVERIFY(_db->setFileRecord(rec));
        SyncJournalFileRecord back;
        QVERIFY(_db->getFileRecord(rec.path, &back));
        // The journal fills in recordedAt on its own, so this comparison can only hold if equality
        // of records leaves that field out; testRecordedAt checks it by name.
        QCOMPARE(back, rec);

        _db->close(); // and again from the file
        // The first read used the QByteArray overload; this one goes through the QString overload,
        // and the non-ASCII path must find the same row.
        QVERIFY(_db->getFileRecord(QString::fromUtf8(rec.path), &back));
        QCOMPARE(back, rec);
    }

    // The moment a record's local state was written: the record time the engine sets (else the moment of the
    // write), its own when it brings one, the older one where a record comes again with the same local state.
    void testRecordedAt()
    {
        SyncJournalFileRecord rec = record("f.txt");
        // The record time equals the file's time here, call it T, so file and record fall into the
        // same second.
        _db->setRecordTime(rec.modtime);
        QVERIFY(_db->setFileRecord(rec));
        SyncJournalFileRecord back;
        QVERIFY(_db->getFileRecord(rec.path, &back));
        QCOMPARE(back.recordedAt, rec.modtime);
        QVERIFY(back.fileAsNewAsRecord());

        // The record time is now T + 10, but both writes below bring the same time, size and
        // inode, so the stored moment must stay at T.
        _db->setRecordTime(rec.modtime + 10);
        rec.etag = "e2"; // the server's side changed, the local state did not
        QVERIFY(_db->setFileRecord(rec));
        QVERIFY(_db->setFileRecordMetadata(rec));
        QVERIFY(_db->getFileRecord(rec.path, &back));
        QCOMPARE(back.recordedAt, rec.modtime);
        QCOMPARE(back.etag, QByteArray("e2"));

        // Unlike a plain write, this call moves the moment on to T + 10 although the values are
        // the same: the content was looked at now, so older edits are already covered.
        QVERIFY(_db->updateLocalMetadata(QStringLiteral("f.txt"), rec.modtime, rec.size, rec.inode)); // compared
        QVERIFY(_db->getFileRecord(rec.path, &back));
        QCOMPARE(back.recordedAt, rec.modtime + 10);
        QVERIFY(!back.fileAsNewAsRecord());

        // The file's time becomes T + 20 while the record time is still T + 10. The local state
        // differs, so the new moment is taken, which is the file's time minus 10.
        rec.modtime += 20; // another local state
        QVERIFY(_db->setFileRecord(rec));
        QVERIFY(_db->getFileRecord(rec.path, &back));
        QCOMPARE(back.recordedAt, rec.modtime - 10);
        QVERIFY(back.fileAsNewAsRecord());

        // The copy has recordedAt set, T + 10, and that value goes into the new row as it is.
        SyncJournalFileRecord copy = back; // a record moved elsewhere brings its moment along
        copy.path = "g.txt";
        QVERIFY(_db->setFileRecord(copy));
        QVERIFY(_db->getFileRecord(copy.path, &back));
        QCOMPARE(back.recordedAt, copy.recordedAt);

        // Zero switches back to the clock at each write.
        _db->setRecordTime(0);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QVERIFY(_db->setFileRecord(record("h.txt")));
        QVERIFY(_db->getFileRecord(QByteArray("h.txt"), &back));
        // The clock may pass into the next second during the write, so the moment is checked
        // against a range and not one value.
        QVERIFY(back.recordedAt >= before && back.recordedAt <= QDateTime::currentSecsSinceEpoch());

        // A file dated a day ahead, compared now: recorded at its own time, it is not read again before then.
        const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 86400;
        // The moment stored is the file's own time and not the present one; with the present time
        // the file would look newer than its record on each run until tomorrow.
        QVERIFY(_db->updateLocalMetadata(QStringLiteral("h.txt"), ahead, back.size, back.inode));
        QVERIFY(_db->getFileRecord(QByteArray("h.txt"), &back));
        QCOMPARE(back.recordedAt, ahead);
        QVERIFY(!back.fileAsNewAsRecord());
    }

    void testFileAsNewAsRecord_data()
    {
        QTest::addColumn<qint64>("recordedAt"); // 0: not known
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<bool>("asNew");

        // The number is even on purpose: the rows below depend on whether the record was made in
        // an even or an odd second.
        const qint64 even = 1700000000;
        const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 86400;
        QTest::newRow("the record's second") << even << even << true;
        QTest::newRow("after the record") << even << even + 5 << true;
        // FAT stores times in steps of two seconds. An edit made in an even second keeps that
        // second, so a file dated one second earlier was written before the record.
        QTest::newRow("a second before an even moment") << even << even - 1 << false;
        // An edit in the odd second 1700000001 is stored by FAT as 1700000000. It may have come
        // after the record, so the file still counts as new.
        QTest::newRow("a second before an odd moment: FAT's time of an edit in it") << even + 1 << even << true;
        QTest::newRow("two seconds before an odd moment") << even + 1 << even - 1 << false;
        QTest::newRow("dated ahead, recorded before") << even << ahead << true;
        // Equal times gave true in the first row but give false here, where both lie in the
        // future: the moment was then taken from the file by a comparison and is not the time of a
        // write.
        QTest::newRow("dated ahead, compared: recorded at its time") << ahead << ahead << false;
        // Without a moment the answer is false whatever the file's time is, which is what records
        // of an older journal rely on.
        QTest::newRow("moment not known") << qint64(0) << ahead << false;
    }

    // Whether time and size may hide an edit made after the record: the content must tell.
    void testFileAsNewAsRecord()
    {
        QFETCH(qint64, recordedAt);
        QFETCH(qint64, modtime);
        QFETCH(bool, asNew);
        SyncJournalFileRecord rec = record("f.txt");
        rec.recordedAt = recordedAt;
        rec.modtime = modtime;
        QCOMPARE(rec.fileAsNewAsRecord(), asNew);
    }

    // A journal of the version before that knew no moment of writing: its records read as "not known" (and
    // so never as new as their files), and it takes new records with their moment.
    void testOlderJournalKeepsWorking()
    {
        {
            // _db has not opened the file yet, so the older journal can be laid down under its
            // name first. The handle is closed again before _db takes the file up.
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(_dbFile).constData(), &db), SQLITE_OK);
            // The table lacks a column for the moment of writing, and the version is set to 1. The
            // inserted row is the one read back as "a.txt" below.
            const char *older = "CREATE TABLE metadata (path BLOB PRIMARY KEY, type INTEGER NOT NULL, inode INTEGER NOT NULL,"
                                " modtime INTEGER NOT NULL, size INTEGER NOT NULL, etag BLOB NOT NULL, fileid BLOB NOT NULL,"
                                " remoteperm INTEGER NOT NULL, serverignored INTEGER NOT NULL, checksum BLOB NOT NULL,"
                                " encname BLOB NOT NULL) WITHOUT ROWID;"
                                "INSERT INTO metadata VALUES (X'612E747874', 0, 77, 4102444800, 3, X'6531', X'6964', 0, 0, X'', X'');"
                                "PRAGMA user_version = 1;";
            QCOMPARE(sqlite3_exec(db, older, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        SyncJournalFileRecord back;
        QVERIFY(_db->getFileRecord(QByteArray("a.txt"), &back));
        QVERIFY(back.isValid());
        QCOMPARE(back.inode, quint64(77));
        QCOMPARE(back.recordedAt, qint64(0));
        QVERIFY(!back.fileAsNewAsRecord()); // a time in the future, but no moment to compare with
        // From here on the journal has to store moments, which needs the older table to have been
        // extended when it was opened.
        _db->setRecordTime(1700000000);
        QVERIFY(_db->setFileRecord(record("b.txt")));
        QVERIFY(_db->getFileRecord(QByteArray("b.txt"), &back));
        QCOMPARE(back.recordedAt, qint64(1700000000));
        _db->close();

        // The older journal was stamped 1, and using it has raised that to 3. It is closed first,
        // so the version is read from a file that nobody else has open.
        QCOMPARE(storedVersion(_dbFile), 3);
    }

    // Read into a vector (rows made into records on helper threads, a chunk at a time): the same records,
    // in the same order, as the one-pass read, empty texts read back as null as there.
    void testAllFileRecordsAtOnce()
    {
        std::vector<SyncJournalFileRecord> records;
        // An empty table is a successful read with no records, not a failure.
        QVERIFY(_db->getAllFileRecords(&records));
        QVERIFY(records.empty());

        // One transaction around the 2500 writes; otherwise each would be committed to disk by
        // itself.
        _db->commitIfNeededAndStartNewTransaction(QStringLiteral("fill"));
        for (int i = 0; i < 2500; ++i) {
            // The remainders mix the cases out of step with each other: every 7th record shares a
            // folder, every 11th is a directory, and every 4th has a null ETag. A row that is
            // shifted or mixed up with another one therefore shows in some field.
            SyncJournalFileRecord rec = record("d" + QByteArray::number(i % 7) + "/f" + QByteArray::number(i),
                i % 11 ? ItemTypeFile : ItemTypeDirectory, i % 4 ? "e" + QByteArray::number(i) : QByteArray());
            // Sets the top bit, so these inodes lie beyond SQLite's signed range, and the line
            // below makes the first 100 times negative.
            rec.inode = (quint64(1) << 63) + quint64(i);
            rec.modtime = i - 100;
            rec.serverHasIgnoredFiles = i % 2;
            if (i % 3)
                rec.checksumHeader = "SHA1:" + QByteArray::number(i);
            if (i % 5 == 0)
                rec.encryptedName = "enc" + QByteArray::number(i);
            QVERIFY(_db->setFileRecord(rec));
        }
        _db->commit(QStringLiteral("fill"));

        std::vector<SyncJournalFileRecord> onePass;
        QVERIFY(_db->getAllFileRecords([&](SyncJournalFileRecord &&rec) { onePass.push_back(std::move(rec)); }));
        // The vector is handed over with an entry in it; the result must be 2500 records and not
        // 2501, so the call replaces the content.
        records.push_back(record("left over"));
        QVERIFY(_db->getAllFileRecords(&records));
        QCOMPARE(records.size(), size_t(2500));
        QCOMPARE(records.size(), onePass.size());
        for (size_t i = 0; i < records.size(); ++i) {
            QCOMPARE(records[i], onePass[i]);
            // QByteArray treats null and empty as equal, so the record comparison above cannot
            // tell them apart and the null state is compared separately.
            QCOMPARE(records[i].etag.isNull(), onePass[i].etag.isNull());
            QCOMPARE(records[i].checksumHeader.isNull(), onePass[i].checksumHeader.isNull());
            QCOMPARE(records[i].encryptedName.isNull(), onePass[i].encryptedName.isNull());
        }
    }

    // Only the records the server knows under another name: an encrypted name that is empty or the path itself
    // names nothing new.
    void testFileRecordsWithServerNames()
    {
        // Three of the six qualify. "plain.txt" has no encrypted name, while "Vault" and
        // "Other/c.txt" carry their own path as one.
        const QList<QPair<QByteArray, QByteArray>> records = {
            {"plain.txt", QByteArray()},
            {"Vault", "Vault"},
            {"Vault/a.txt", "Vault/0123456789abcdef0123456789abcdef"},
            {"Vault/Sub", "Vault/fedcba9876543210fedcba9876543210"},
            {"Vault/Sub/b.txt", "Vault/fedcba9876543210fedcba9876543210/00112233445566778899aabbccddeeff"},
            {"Other/c.txt", "Other/c.txt"},
        };
        for (const auto &names : records) {
            SyncJournalFileRecord rec = record(names.first);
            rec.encryptedName = names.second;
            QVERIFY(_db->setFileRecord(rec));
        }
        QByteArrayList found;
        QVERIFY(_db->getFileRecordsWithServerNames([&](SyncJournalFileRecord &&rec) { found << rec.path; }));
        // The sort makes the comparison independent of the order of the callbacks. Capitals come
        // before small letters in bytes, so "Vault/Sub" precedes "Vault/a.txt".
        std::sort(found.begin(), found.end());
        QCOMPARE(found, (QByteArrayList{"Vault/Sub", "Vault/Sub/b.txt", "Vault/a.txt"}));
    }

    void testMissingRecord()
    {
        // The record starts out filled so that a lookup which finds nothing has something to
        // reset.
        SyncJournalFileRecord rec = record("stale");
        // A missing record is a successful lookup: the return value tells whether the journal
        // could be read, and isValid() whether there was a record. The empty path behaves the
        // same, but a record without a path cannot be stored.
        QVERIFY(_db->getFileRecord(QByteArray("missing"), &rec));
        QVERIFY(!rec.isValid());
        QCOMPARE(rec, SyncJournalFileRecord()); // reset, not left over
        QVERIFY(_db->getFileRecord(QByteArray(), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(!_db->setFileRecord(SyncJournalFileRecord()));
    }

    void testSetFileRecordMetadata_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("no checksum from the server keeps ours") << QByteArray("SHA1:aa") << QByteArray() << QByteArray("SHA1:aa");
        QTest::newRow("a new checksum replaces it") << QByteArray("SHA1:aa") << QByteArray("MD5:bb") << QByteArray("MD5:bb");
        QTest::newRow("nothing stored") << QByteArray() << QByteArray() << QByteArray();
    }

    void testSetFileRecordMetadata()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, expected);

        SyncJournalFileRecord rec = record("f");
        rec.checksumHeader = stored;
        // In the row with nothing stored no record exists at all, so the metadata write below has
        // to create it instead of changing one.
        if (!stored.isEmpty())
            QVERIFY(_db->setFileRecord(rec));
        // The record now stands for what the server reports: a new ETag, new permissions, and a
        // checksum that may be missing.
        rec.checksumHeader = written;
        rec.etag = "e2";
        rec.remotePerm = RemotePermissions::fromServerString(QStringLiteral("R"));
        QVERIFY(_db->setFileRecordMetadata(rec));

        SyncJournalFileRecord back;
        QVERIFY(_db->getFileRecord(QByteArray("f"), &back));
        // An empty checksum must not erase the stored one, whereas the ETag and the permissions
        // are overwritten in each row.
        QCOMPARE(back.checksumHeader, expected);
        QCOMPARE(back.etag, QByteArray("e2"));
        QCOMPARE(back.remotePerm, rec.remotePerm);
    }

    void testUpdateLocalMetadata()
    {
        const SyncJournalFileRecord rec = record("f");
        QVERIFY(_db->setFileRecord(rec));
        QVERIFY(_db->updateLocalMetadata(QStringLiteral("f"), 1800000000, 999, 77));
        SyncJournalFileRecord back;
        QVERIFY(_db->getFileRecord(QByteArray("f"), &back));
        // The expected record is the stored one with just the three passed values changed, so a
        // change to the ETag, file id, checksum or permissions would show.
        SyncJournalFileRecord expected = rec;
        expected.modtime = 1800000000;
        expected.size = 999;
        expected.inode = 77;
        QCOMPARE(back, expected);
        QVERIFY(_db->updateLocalMetadata(QStringLiteral("missing"), 1, 1, 1)); // nothing to update is no error
        QVERIFY(_db->getFileRecord(QByteArray("missing"), &back));
        QVERIFY(!back.isValid());
    }

    void testDeleteFileRecord_data()
    {
        QTest::addColumn<bool>("recursively");
        QTest::addColumn<QByteArrayList>("remaining");

        // Deleting only the record leaves "a/b" and "a/b/c" behind without their parent. The other
        // names start with "a" but have no slash after it, so they stay in both rows: "-" and "."
        // sort directly before "/", where a range that is a little too wide would catch them.
        QTest::newRow("only the record") << false << QByteArrayList { "a/b", "a/b/c", "a-b", "ab", "a.b", "b" };
        QTest::newRow("with everything below") << true << QByteArrayList { "a-b", "ab", "a.b", "b" };
    }

    void testDeleteFileRecord()
    {
        QFETCH(bool, recursively);
        QFETCH(QByteArrayList, remaining);
        for (const char *path : { "a", "a/b", "a/b/c", "a-b", "ab", "a.b", "b" })
            QVERIFY(_db->setFileRecord(record(path)));
        QVERIFY(_db->deleteFileRecord(QStringLiteral("a"), recursively));
        QCOMPARE(allPaths(*_db), QSet<QByteArray>(remaining.begin(), remaining.end()));
    }

    // A folder's content moves below its new name whole, and nothing beside it (names that sort between the
    // folder and its content: "a-b", "a.b") moves along; an encrypted name follows its folder's name on the server.
    void testMoveRecordsBelow()
    {
        for (const char *path : { "a", "a/b", "a/b/c", "a-b", "ab", "a.b", "b", "z/old" })
            QVERIFY(_db->setFileRecord(record(path)));
        // The encrypted name lies below "r1", the folder's old name on the server, so the move
        // must turn "r1/r2/r3" into "r9/r2/r3".
        SyncJournalFileRecord encrypted = record("a/b/secret");
        encrypted.encryptedName = "r1/r2/r3";
        QVERIFY(_db->setFileRecord(encrypted));
        // This name is not below "r1" and has to stay "x/y", although the record itself moves.
        SyncJournalFileRecord elsewhere = record("a/other");
        elsewhere.encryptedName = "x/y";
        QVERIFY(_db->setFileRecord(elsewhere));
        // Already occupies the place that "a/b" moves to. The moved record must win, which its
        // ETag "e1" shows afterwards.
        SyncJournalFileRecord stale = record("z/b", ItemTypeFile, "stale");
        QVERIFY(_db->setFileRecord(stale));
        SyncJournalFileRecord inner;
        // Read back before the move, so that the moved record can be compared as a whole with only
        // its path changed.
        QVERIFY(_db->getFileRecord(QByteArray("a/b/c"), &inner));
        // The marks of uploads begun go along with their files, and replace a stale one at the new place.
        SyncJournalDb::UploadInfo begun;
        begun.valid = true;
        begun.modtime = 1000;
        begun.contentChecksum = "SHA1:begun";
        // One mark goes along with its file, one belongs to a neighbour that stays, and one
        // already sits at the new place of "a/b/c".
        for (const char *path : { "a/b/c", "a-b", "z/b/c" })
            _db->setUploadInfo(QString::fromUtf8(path), begun);

        QVERIFY(_db->moveRecordsBelow("a", "z", "r1", "r9"));
        // "a" itself stays, since only what lies below it moves, and "z/old", which nothing
        // replaces, stays too.
        QCOMPARE(allPaths(*_db),
            QSet<QByteArray>({ "a", "a-b", "ab", "a.b", "b", "z/b", "z/b/c", "z/b/secret", "z/other", "z/old" }));
        QCOMPARE(_db->uploadsBegun(), QSet<QByteArray>({ "a-b", "z/b/c" }));
        QCOMPARE(_db->getUploadInfo(QStringLiteral("z/b/c")).contentChecksum, QByteArray("SHA1:begun"));
        SyncJournalFileRecord moved;
        QVERIFY(_db->getFileRecord(QByteArray("z/b/c"), &moved));
        inner.path = "z/b/c";
        QCOMPARE(moved, inner);
        QCOMPARE(storedEtag(*_db, "z/b"), QByteArray("e1"));
        QVERIFY(_db->getFileRecord(QByteArray("z/b/secret"), &moved));
        QCOMPARE(moved.encryptedName, QByteArray("r9/r2/r3"));
        QVERIFY(_db->getFileRecord(QByteArray("z/other"), &moved));
        QCOMPARE(moved.encryptedName, QByteArray("x/y"));

        // Having nothing to move counts as success, but an empty source is refused.
        QVERIFY(_db->moveRecordsBelow("nothing", "there"));
        QVERIFY(!_db->moveRecordsBelow("", "z"));
    }

    void testPostSyncCleanup()
    {
        for (const char *path : { "kept", "gone", "unavailable", "unavailable/x", "unavailable/x/y", "unavailable-not",
                 "renamed-target" })
            QVERIFY(_db->setFileRecord(record(path)));
        // The second argument protects a folder together with what lies below it:
        // "unavailable/x/y" stays unseen but kept, while "unavailable-not" is a different name and
        // goes. A seen path without a record, "never-stored", adds none.
        QVERIFY(_db->postSyncCleanup({ QStringLiteral("kept"), QStringLiteral("renamed-target"), QStringLiteral("never-stored") },
            { QStringLiteral("unavailable") }));
        QCOMPARE(allPaths(*_db),
            QSet<QByteArray>({ "kept", "unavailable", "unavailable/x", "unavailable/x/y", "renamed-target" }));

        // With nothing seen and nothing protected, each remaining record is stale.
        QVERIFY(_db->postSyncCleanup(QSet<QString>(), {}));
        QVERIFY(allPaths(*_db).isEmpty());
    }

    // Below a folder this run moved, the records it did not see are of entries held for the next run: they stay,
    // and the folders above them lose their ETags, so that the next run lists them. Elsewhere the unseen go.
    void testPostSyncCleanupKeepsWhatAMovedFolderHolds()
    {
        for (const char *path : { "a", "a/b", "c", "c/d" })
            QVERIFY(_db->setFileRecord(record(path, ItemTypeDirectory)));
        // Three of these are not seen below: "a/b/held" lies in the moved folder, "c/d/gone" in an
        // ordinary one, and "a-b" only looks as if it belonged to "a".
        for (const char *path : { "a/b/held", "a/b/seen", "a-b", "c/d/gone", "c/d/seen" })
            QVERIFY(_db->setFileRecord(record(path)));
        PathSet seen;
        for (const char *path : { "a", "a/b", "a/b/seen", "c", "c/d", "c/d/seen" })
            seen.insert(path);
        QVERIFY(_db->postSyncCleanup(seen, {}, { "a" }));
        QCOMPARE(allPaths(*_db), QSet<QByteArray>({ "a", "a/b", "a/b/held", "a/b/seen", "c", "c/d", "c/d/seen" }));
        // Both folders above the held entry are marked, since the discovery has to come down from
        // "a" to reach "a/b". The folders above "c/d/gone" keep their ETags because its record was
        // simply removed.
        QCOMPARE(storedEtag(*_db, "a/b"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "a"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "c/d"), QByteArray("e1"));
        QCOMPARE(storedEtag(*_db, "c"), QByteArray("e1"));
    }

    // The seen paths arrive in the tree walk's order ("/" before every other byte), then the items' paths
    // in any order; the records are read in byte order, where "a-b" and "a.txt" come before "a/x".
    void testPostSyncCleanupOfSeenPaths_data()
    {
        QTest::addColumn<QByteArrayList>("seen");

        const QByteArrayList walkOrder { "a", "a/x", "a/y", "a-b", "a-b/z", "a.txt", "b", "b/c" };
        QByteArrayList byteOrder = walkOrder;
        // Sorted by bytes the list becomes a, a-b, a-b/z, a.txt, a/x, a/y, b, b/c.
        std::sort(byteOrder.begin(), byteOrder.end());
        QByteArrayList reversed(walkOrder.crbegin(), walkOrder.crend());
        // "0" and "a/w" arrive out of order and "a-b/z" and "b" for the second time, as items do
        // when the walk has already seen their paths.
        QTest::newRow("walk order, then items") << walkOrder + QByteArrayList { "0", "a/w", "a-b/z", "b" };
        QTest::newRow("byte order, then items") << byteOrder + QByteArrayList { "0", "a/w", "a-b/z", "b" };
        QTest::newRow("items first, then reversed") << QByteArrayList { "a/w", "0" } + reversed + QByteArrayList { "a/x" };
    }

    void testPostSyncCleanupOfSeenPaths()
    {
        QFETCH(QByteArrayList, seen);
        // The seen paths with repeats removed are the same in the three rows, so one expected set
        // serves them all.
        const QSet<QByteArray> kept { "0", "a", "a/w", "a/x", "a/y", "a-b", "a-b/z", "a.txt", "b", "b/c" };
        // The extra records lie close to the seen ones: before a neighbour ("a/v"), below a seen
        // path ("a/y/z"), as the start of one ("a.tx"), and after the last ("c"). A merge that
        // steps too far or stops too early would keep or drop one of them wrongly.
        for (const char *path : { "0", "0/0", "a", "a/v", "a/w", "a/x", "a/y", "a/y/z", "a-b", "a-b/q", "a-b/z", "a.tx",
                 "a.txt", "b", "b/c", "c" })
            QVERIFY(_db->setFileRecord(record(path)));
        PathSet paths;
        for (const QByteArray &path : qAsConst(seen))
            paths.insert(path);

        QSet<QByteArray> visited;
        // Each path must be visited once even if it was inserted twice. The QVERIFY2 leaves only
        // the lambda, but the test is still marked as failed.
        paths.forEach([&](const QByteArray &path) { QVERIFY2(!visited.contains(path), path.constData()); visited.insert(path); });
        QCOMPARE(visited, kept);
        // Neither the parent of a seen path nor its neighbour makes a path seen, and the empty
        // path is not contained either.
        for (const QByteArray &path : { QByteArray("a/v"), QByteArray("c"), QByteArray("0/0"), QByteArray() })
            QVERIFY(!paths.contains(path));
        for (const QByteArray &path : kept)
            QVERIFY(paths.contains(path));

        QVERIFY(_db->postSyncCleanup(paths, {}));
        QCOMPARE(allPaths(*_db), kept);
    }

    void testClearFileTable()
    {
        QVERIFY(_db->setFileRecord(record("a")));
        // The list lives in another table and must survive the clearing: it is a choice of the
        // user, not a result of a sync.
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("a/") });
        QVERIFY(_db->clearFileTable());
        QVERIFY(allPaths(*_db).isEmpty());
        bool ok = false;
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { QStringLiteral("a/") });
    }

    void testAvoidReadFromDbOnNextSync_data()
    {
        QTest::addColumn<QByteArray>("hint");
        QTest::addColumn<QByteArrayList>("invalidated");

        QTest::newRow("folder") << QByteArray("a/b") << QByteArrayList { "a", "a/b" };
        QTest::newRow("selective-sync form with trailing slash") << QByteArray("a/b/") << QByteArrayList { "a", "a/b" };
        // The hinted file itself is left alone; the folders on the way to it are marked.
        QTest::newRow("file below") << QByteArray("a/b/f") << QByteArrayList { "a", "a/b" };
        QTest::newRow("deepest folder") << QByteArray("a/b/c") << QByteArrayList { "a", "a/b", "a/b/c" };
        QTest::newRow("root changes nothing") << QByteArray("") << QByteArrayList {};
        // Nothing stored lies on this path, so no ETag changes and no record appears.
        QTest::newRow("unknown path") << QByteArray("zzz/q") << QByteArrayList {};
    }

    void testAvoidReadFromDbOnNextSync()
    {
        QFETCH(QByteArray, hint);
        QFETCH(QByteArrayList, invalidated);

        // "a-b" and "ab" share the first letter with the hinted paths but are never on the way to
        // them.
        const QByteArrayList folders { "a", "a/b", "a/b/c", "a-b", "ab" };
        for (const QByteArray &folder : folders)
            QVERIFY(_db->setFileRecord(record(folder, ItemTypeDirectory, "e1")));
        QVERIFY(_db->setFileRecord(record("a/b/f", ItemTypeFile, "e1")));

        _db->avoidReadFromDbOnNextSync(hint);
        for (const QByteArray &folder : folders)
            QCOMPARE(storedEtag(*_db, folder), invalidated.contains(folder) ? QByteArray("_invalid_") : QByteArray("e1"));
        QCOMPARE(storedEtag(*_db, "a/b/f"), QByteArray("e1")); // files keep their ETag

        // Later in the same run the folders are written with their new ETags: the hint must hold.
        for (const QByteArray &folder : folders)
            QVERIFY(_db->setFileRecordMetadata(record(folder, ItemTypeDirectory, "e2")));
        // The file goes through the other write method and takes its new ETag even when it was the
        // hinted path: the filter holds back folders only.
        QVERIFY(_db->setFileRecord(record("a/b/f", ItemTypeFile, "e2")));
        for (const QByteArray &folder : folders)
            QCOMPARE(storedEtag(*_db, folder), invalidated.contains(folder) ? QByteArray("_invalid_") : QByteArray("e2"));
        QCOMPARE(storedEtag(*_db, "a/b/f"), QByteArray("e2"));

        // The next run starts by clearing the filter; from then on ETags are stored as given.
        _db->clearEtagStorageFilter();
        for (const QByteArray &folder : folders) {
            QVERIFY(_db->setFileRecord(record(folder, ItemTypeDirectory, "e3")));
            QCOMPARE(storedEtag(*_db, folder), QByteArray("e3"));
        }
    }

    void testForceRemoteDiscoveryNextSync()
    {
        QVERIFY(_db->setFileRecord(record("a", ItemTypeDirectory)));
        QVERIFY(_db->setFileRecord(record("a/b", ItemTypeDirectory)));
        QVERIFY(_db->setFileRecord(record("a/f", ItemTypeFile)));
        _db->forceRemoteDiscoveryNextSync();
        QCOMPARE(storedEtag(*_db, "a"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "a/b"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "a/f"), QByteArray("e1"));
        // The whole tree is marked, so any folder written with a new ETag before the filter is
        // cleared must stay invalid.
        QVERIFY(_db->setFileRecord(record("a/b", ItemTypeDirectory, "e2")));
        QCOMPARE(storedEtag(*_db, "a/b"), QByteArray("_invalid_"));
        _db->clearEtagStorageFilter();
        // The same write as above, now after the clearing, is stored as given.
        QVERIFY(_db->setFileRecord(record("a/b", ItemTypeDirectory, "e2")));
        QCOMPARE(storedEtag(*_db, "a/b"), QByteArray("e2"));
    }

    void testAvoidRenamesOnNextSync()
    {
        for (const char *path : { "d", "d/x", "d/x/y", "d-x" })
            QVERIFY(_db->setFileRecord(record(path, ItemTypeDirectory)));
        _db->avoidRenamesOnNextSync("d/x");
        QMap<QByteArray, quint64> inodes;
        _db->getAllFileRecords([&](SyncJournalFileRecord &&rec) { inodes.insert(rec.path, rec.inode); });
        // Inodes and ETags are cleared in opposite directions: the path and what lies below it
        // lose their inode, while the path and the folders above it lose their ETag. So "d" keeps
        // its inode, "d/x/y" keeps its ETag, and "d/x" loses both.
        QCOMPARE(inodes.value("d/x"), quint64(0));
        QCOMPARE(inodes.value("d/x/y"), quint64(0));
        QVERIFY(inodes.value("d") != 0);
        QVERIFY(inodes.value("d-x") != 0);
        QCOMPARE(storedEtag(*_db, "d"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "d/x"), QByteArray("_invalid_"));
        QCOMPARE(storedEtag(*_db, "d/x/y"), QByteArray("e1"));
    }

    void testDownloadInfos()
    {
        QVERIFY(!_db->getDownloadInfo(QStringLiteral("a.bin")).valid);
        SyncJournalDb::DownloadInfo info;
        info.tmpfile = QStringLiteral("sub/.a.bin.~1f2e");
        info.etag = "etag-a";
        info.valid = true;
        _db->setDownloadInfo(QStringLiteral("sub/a.bin"), info);
        info.tmpfile = QStringLiteral(".b.bin.~99");
        info.etag = "etag-b";
        info.errorCount = 2;
        _db->setDownloadInfo(QStringLiteral("b.bin"), info);
        _db->setDownloadInfo(QStringLiteral("c.bin"), info);
        QCOMPARE(_db->downloadInfoCount(), 3);

        const SyncJournalDb::DownloadInfo back = _db->getDownloadInfo(QStringLiteral("b.bin"));
        QVERIFY(back.valid);
        QCOMPARE(back.tmpfile, info.tmpfile);
        QCOMPARE(back.etag, info.etag);
        QCOMPARE(back.errorCount, 2);

        // Storing an entry that is not valid deletes the row, so two entries are left.
        _db->setDownloadInfo(QStringLiteral("c.bin"), SyncJournalDb::DownloadInfo()); // invalid clears
        QVERIFY(!_db->getDownloadInfo(QStringLiteral("c.bin")).valid);

        // The argument names the paths to keep. The entries that are removed come back to the
        // caller, here with the temporary file of "sub/a.bin".
        const auto removed = _db->getAndDeleteStaleDownloadInfos({ QStringLiteral("b.bin") });
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().tmpfile, QStringLiteral("sub/.a.bin.~1f2e"));
        QCOMPARE(removed.first().etag, QByteArray("etag-a"));
        QCOMPARE(_db->downloadInfoCount(), 1);
        // An empty set keeps nothing, so the last entry, "b.bin", is returned and removed as well.
        QCOMPARE(_db->getAndDeleteStaleDownloadInfos({}).size(), 1);
        QCOMPARE(_db->downloadInfoCount(), 0);
    }

    void testUploadInfos()
    {
        const SyncJournalDb::UploadInfo none = _db->getUploadInfo(QStringLiteral("u"));
        QVERIFY(!none.valid);
        // A missing entry must read as plain defaults, with nothing undefined in the transfer id.
        QCOMPARE(none.transferId, 0u);
        QVERIFY(none.contentChecksum.isEmpty());

        SyncJournalDb::UploadInfo info;
        info.chunk = 3;
        // The largest signed 32-bit value is 2147483647, so a detour through int would turn this
        // id negative.
        info.transferId = 4000000000u; // above the signed 32-bit range
        info.size = qint64(3) << 32;
        info.modtime = 1700000001;
        info.errorCount = 1;
        info.contentChecksum = "SHA1:abc";
        info.valid = true;
        _db->setUploadInfo(QStringLiteral("u"), info);
        info.transferId = 0; // an old-style chunked upload
        _db->setUploadInfo(QStringLiteral("v"), info);
        info.transferId = 17;
        _db->setUploadInfo(QStringLiteral("w"), info);

        const SyncJournalDb::UploadInfo back = _db->getUploadInfo(QStringLiteral("u"));
        QVERIFY(back.valid);
        QCOMPARE(back.chunk, 3);
        QCOMPARE(back.transferId, 4000000000u);
        QCOMPARE(back.size, qint64(3) << 32);
        QCOMPARE(back.modtime, qint64(1700000001));
        QCOMPARE(back.errorCount, 1);
        QCOMPARE(back.contentChecksum, QByteArray("SHA1:abc"));

        // "w" is kept; "u" and "v" are removed and their transfer ids returned. The 0 of "v" is
        // reported like any other id, so a caller has to expect it.
        QVector<uint> removed = _db->deleteStaleUploadInfos({ QStringLiteral("w") });
        std::sort(removed.begin(), removed.end());
        QCOMPARE(removed, QVector<uint>({ 0u, 4000000000u }));
        QVERIFY(_db->getUploadInfo(QStringLiteral("w")).valid);
        _db->setUploadInfo(QStringLiteral("w"), SyncJournalDb::UploadInfo());
        QVERIFY(!_db->getUploadInfo(QStringLiteral("w")).valid);
    }

    void testPollInfos()
    {
        _db->setRecordTime(1700000000);
        // Stored out of order on purpose, because the list is read back sorted by path.
        for (const char *file : { "z.txt", "a/b.txt", "m.txt" }) {
            SyncJournalDb::PollInfo info;
            info.file = QString::fromUtf8(file);
            info.url = QStringLiteral("remote.php/dav/poll/") + info.file;
            info.modtime = 42;
            // Only this entry carries the state of the uploaded file; "a/b.txt" leaves those
            // fields at their defaults, which hasUploadedState() has to tell apart from a real
            // size of 0.
            if (info.file == QLatin1String("z.txt")) {
                info.inode = 77;
                info.size = 0; // an empty file is a state too
                info.checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
            }
            _db->setPollInfo(info);
        }
        SyncJournalDb::PollInfo removal;
        removal.file = QStringLiteral("m.txt");
        _db->setPollInfo(removal); // empty URL removes

        const auto infos = _db->getPollInfos();
        QCOMPARE(infos.size(), 2);
        QCOMPARE(infos.at(0).file, QStringLiteral("a/b.txt"));
        QCOMPARE(infos.at(0).url, QStringLiteral("remote.php/dav/poll/a/b.txt"));
        QCOMPARE(infos.at(0).modtime, qint64(42));
        QVERIFY(!infos.at(0).hasUploadedState());
        QCOMPARE(infos.at(1).file, QStringLiteral("z.txt"));
        QVERIFY(infos.at(1).hasUploadedState());
        QCOMPARE(infos.at(1).inode, quint64(77));
        QCOMPARE(infos.at(1).size, qint64(0));
        QCOMPARE(infos.at(1).checksumHeader, QByteArray("SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        QCOMPARE(infos.at(1).recordedAt, qint64(1700000000)); // the record time when it was stored
    }

    void testOlderPollEntriesKeepWorking_data()
    {
        QTest::addColumn<QByteArray>("older"); // SQL run on the journal before it is opened again

        QTest::newRow("journal of the version before, taken up")
            << QByteArray("CREATE TABLE pollinfo (path BLOB PRIMARY KEY, modtime INTEGER NOT NULL, url TEXT NOT NULL)"
                          " WITHOUT ROWID;"
                          "INSERT INTO pollinfo VALUES (X'612E747874', 1500000000, 'poll/1');"
                          "PRAGMA user_version = 2;");
        // The older version names only the three columns it knows, so the newer ones take their
        // defaults. REPLACE deletes the old row first, so nothing of the entry stored before it
        // can remain in them.
        QTest::newRow("entry written into this journal by the version before")
            << QByteArray("INSERT OR REPLACE INTO pollinfo (path, modtime, url)"
                          " VALUES (X'612E747874', 1500000000, 'poll/1');");
    }

    // A poll entry that holds nothing of the file its upload read, from a journal of the version before or
    // written by that version into this one, reads as such and leaves nothing behind for the next entry.
    void testOlderPollEntriesKeepWorking()
    {
        QFETCH(QByteArray, older);

        // The row that creates its own table needs a file that does not exist yet. The other one
        // needs a journal with the present tables and an entry to replace, so _db has to write
        // that first and then let go of the file.
        if (!older.startsWith("CREATE")) {
            SyncJournalDb::PollInfo earlier { QStringLiteral("a.txt"), QStringLiteral("poll/0"), 1400000000 };
            earlier.inode = 5;
            earlier.size = 3;
            _db->setPollInfo(earlier); // replaced by the older version's entry below
            _db->close();
        }
        {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(_dbFile).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, older.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }

        // The first use opens the journal and adds what the older table lacks.
        QVector<SyncJournalDb::PollInfo> infos = _db->getPollInfos();
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.at(0).file, QStringLiteral("a.txt"));
        QCOMPARE(infos.at(0).url, QStringLiteral("poll/1"));
        QCOMPARE(infos.at(0).modtime, qint64(1500000000));
        QVERIFY(!infos.at(0).hasUploadedState());

        SyncJournalDb::PollInfo next { QStringLiteral("b.txt"), QStringLiteral("poll/2"), 1500000001 };
        next.inode = 9;
        next.size = 4;
        next.checksumHeader = "SHA1:x";
        // This entry brings its own moment, which must be stored instead of the record time or the
        // clock.
        next.recordedAt = 1600000000;
        _db->setPollInfo(next);
        infos = _db->getPollInfos();
        QCOMPARE(infos.size(), 2);
        // The older entry must still read as having no state after a complete one was stored
        // beside it.
        QVERIFY(!infos.at(0).hasUploadedState());
        QCOMPARE(infos.at(1).inode, quint64(9));
        QCOMPARE(infos.at(1).size, qint64(4));
        QCOMPARE(infos.at(1).checksumHeader, QByteArray("SHA1:x"));
        QCOMPARE(infos.at(1).recordedAt, qint64(1600000000));
        _db->close();

        // The first row starts from version 2 and is raised; in the second the journal was already
        // created at the present version.
        QCOMPARE(storedVersion(_dbFile), 3);
    }

    void testErrorBlacklist()
    {
        QVERIFY(!_db->errorBlacklistEntry(QStringLiteral("f")).isValid());

        SyncJournalErrorBlacklistRecord entry;
        entry.file = QStringLiteral("dir/f");
        entry.retryCount = 3;
        // Quotes and characters outside ASCII must come back unchanged.
        entry.errorString = QStringLiteral("Server said: \"no\" – ünïcode");
        entry.errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        entry.lastTryModtime = 1700000000;
        entry.lastTryEtag = "etag";
        entry.lastTryTime = 1700000500;
        entry.ignoreDuration = 3600;
        entry.renameTarget = QStringLiteral("dir/g");
        _db->setErrorBlacklistEntry(entry);
        QCOMPARE(_db->errorBlacklistEntry(entry.file), entry);

        SyncJournalErrorBlacklistRecord soft;
        soft.file = QStringLiteral("soft");
        soft.retryCount = 1;
        _db->setErrorBlacklistEntry(soft); // no ignore duration, still an entry
        QCOMPARE(_db->errorBlacklistEntry(soft.file), soft);
        _db->setErrorBlacklistEntry(SyncJournalErrorBlacklistRecord()); // without a file: ignored
        // Two entries, "dir/f" and "soft": the one without a file has not been stored.
        QCOMPARE(_db->errorBlackListEntryCount(), 2);

        entry.retryCount = 4;
        _db->setErrorBlacklistEntry(entry); // replaces
        QCOMPARE(_db->errorBlacklistEntry(entry.file).retryCount, 4);
        QCOMPARE(_db->errorBlackListEntryCount(), 2);

        _db->wipeErrorBlacklistEntry(QStringLiteral("soft"));
        QVERIFY(!_db->errorBlacklistEntry(QStringLiteral("soft")).isValid());

        _db->setErrorBlacklistEntry(soft);
        // The set names the files to keep, so "dir/f" goes and "soft" stays.
        _db->deleteStaleErrorBlacklistEntries({ QStringLiteral("soft") });
        QVERIFY(!_db->errorBlacklistEntry(entry.file).isValid());
        QCOMPARE(_db->errorBlackListEntryCount(), 1);

        _db->setErrorBlacklistEntry(entry);
        // The return value is the number of entries removed.
        QCOMPARE(_db->wipeErrorBlacklist(), 2);
        QCOMPARE(_db->errorBlackListEntryCount(), 0);
    }

    void testSelectiveSyncLists()
    {
        bool ok = false;
        // ok tells an empty list, which is a valid answer, from a journal that cannot be read.
        QVERIFY(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok).isEmpty());
        QVERIFY(ok);

        const QStringList black { QStringLiteral("z/"), QStringLiteral("a/b/"), QStringLiteral("z/") };
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, black);
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("big/") });
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), black); // order and repeats kept
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok), QStringList { QStringLiteral("big/") });

        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("/") }); // replaces
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { QStringLiteral("/") });
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        QVERIFY(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        QVERIFY(ok);
        // The lists are stored side by side: emptying the blacklist leaves the undecided one as it
        // was.
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok).size(), 1);
    }

    void testConflictRecords()
    {
        QVERIFY(!_db->conflictRecord("c").isValid());
        // The second record below sets the path only, so the defaults of the base fields are
        // stored as well.
        ConflictRecord withBase;
        withBase.path = "a (conflict 2024-05-06 070809).txt";
        withBase.baseFileId = "00000042kzdev";
        withBase.baseModtime = 1700000000;
        withBase.baseEtag = "etag";
        ConflictRecord withoutBase;
        withoutBase.path = "b (conflict 2024-05-06 070809).txt";
        _db->setConflictRecord(withBase);
        _db->setConflictRecord(withoutBase);
        _db->setConflictRecord(ConflictRecord()); // without a path: ignored

        QCOMPARE(_db->conflictRecord(withBase.path), withBase);
        QCOMPARE(_db->conflictRecord(withoutBase.path), withoutBase); // base time -1 survives
        // The order of the returned paths is not part of the check, so they are sorted first.
        QList<QByteArray> paths = _db->conflictRecordPaths();
        std::sort(paths.begin(), paths.end());
        QCOMPARE(paths, QList<QByteArray>({ withBase.path, withoutBase.path }));

        _db->deleteConflictRecord(withBase.path);
        QCOMPARE(_db->conflictRecordPaths(), QList<QByteArray> { withoutBase.path });
    }

    void testDataFingerprint()
    {
        QVERIFY(_db->dataFingerprint().isEmpty());
        _db->setDataFingerprint("1700000000");
        QCOMPARE(_db->dataFingerprint(), QByteArray("1700000000"));
        _db->setDataFingerprint("[empty]");
        // Closing makes the next read come from the file and not from anything kept in memory.
        _db->close();
        QCOMPARE(_db->dataFingerprint(), QByteArray("[empty]"));
        _db->setDataFingerprint(QByteArray());
        QVERIFY(_db->dataFingerprint().isEmpty());
    }

    void testTransactions()
    {
        QVERIFY(_db->setFileRecord(record("autocommitted")));
        // A second connection to the same file sees committed data only, so it shows at each step
        // whether a write has really been committed.
        SyncJournalDb other(_dbFile);
        QVERIFY(allPaths(other).contains("autocommitted")); // outside a transaction: durable at once

        _db->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));
        QVERIFY(_db->setFileRecord(record("pending")));
        QVERIFY(!allPaths(other).contains("pending"));
        // Without a second argument the commit opens a new transaction right away, which is why
        // the record written next is hidden from the other connection again.
        _db->commit(QStringLiteral("download finished"));
        QVERIFY(allPaths(other).contains("pending"));

        QVERIFY(_db->setFileRecord(record("never committed by hand")));
        QVERIFY(!allPaths(other).contains("never committed by hand"));
        _db->close(); // a failed run reaches close() without a commit
        QVERIFY(allPaths(other).contains("never committed by hand"));

        // With false no new transaction follows, so later writes commit one by one, as they did at
        // the start.
        _db->commit(QStringLiteral("All Finished."), false);
        QVERIFY(_db->setFileRecord(record("after the last commit")));
        QVERIFY(allPaths(other).contains("after the last commit"));
    }

    // Each kind of access is made on a closed journal in turn, because each has to open it by
    // itself: reading a record, writing and reading a list, and setting a hint.
    void testLazyReopenAfterClose()
    {
        QVERIFY(_db->setFileRecord(record("a", ItemTypeDirectory)));
        _db->close();
        SyncJournalFileRecord rec;
        QVERIFY(_db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(rec.isValid());
        _db->close();
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("a/") });
        _db->close();
        bool ok = false;
        QCOMPARE(_db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { QStringLiteral("a/") });
        _db->close();
        _db->avoidReadFromDbOnNextSync(QByteArray("a"));
        _db->close();
        QCOMPARE(storedEtag(*_db, "a"), QByteArray("_invalid_"));

        // A wiped folder closes the journal and deletes its files: the next use starts empty.
        _db->close();
        QVERIFY(QFile::remove(_dbFile));
        QVERIFY(!_db->exists());
        // The journal is created anew here, without the record of "a", and this read alone is
        // enough to bring the file back.
        QVERIFY(allPaths(*_db).isEmpty());
        QVERIFY(_db->exists());
    }

    void testUnusableLocation()
    {
        // SQLite creates a missing file but no missing folders, so this journal can never be
        // opened.
        SyncJournalDb db(_dir.filePath(QStringLiteral("no/such/folder/journal.db")));
        QVERIFY(!db.isConnected());
        QVERIFY(!db.exists());
        SyncJournalFileRecord rec;
        QVERIFY(!db.getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!db.setFileRecord(record("a")));
        // Starts as true, so that the false checked below can only come from the call.
        bool ok = true;
        db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(!ok);
    }

    void testMakeDbName()
    {
        const QUrl url(QStringLiteral("https://cloud.example/kz/"));
        const QString name = SyncJournalDb::makeDbName(url, QStringLiteral("/Photos"), QStringLiteral("anna"));
        // The slash at the end of the server address makes no difference; otherwise the same
        // account could end up with two journals.
        QCOMPARE(name, SyncJournalDb::makeDbName(QUrl(QStringLiteral("https://cloud.example/kz")), QStringLiteral("/Photos"), QStringLiteral("anna")));
        QVERIFY(!name.startsWith(QLatin1Char('.')));
        QVERIFY(name.endsWith(QLatin1String(".db")));
        // Each of these changes just one input: the user, the remote folder or the server. A size
        // of 3 shows that they also differ from each other.
        const QSet<QString> others {
            SyncJournalDb::makeDbName(url, QStringLiteral("/Photos"), QStringLiteral("bert")),
            SyncJournalDb::makeDbName(url, QStringLiteral("/Music"), QStringLiteral("anna")),
            SyncJournalDb::makeDbName(QUrl(QStringLiteral("https://other.example/kz/")), QStringLiteral("/Photos"), QStringLiteral("anna")),
        };
        QCOMPARE(others.size(), 3);
        QVERIFY(!others.contains(name));

        // The matcher keeps the journal and its companions out of the sync.
        ExcludedFiles excluded(QStringLiteral("/sync/"));
        for (const char *suffix : { "", "-wal", "-shm", "-journal", ".ctmp" })
            QVERIFY2(excluded.isExcluded(QStringLiteral("/sync/") + name + QLatin1String(suffix), QStringLiteral("/sync/"), false), suffix);
    }

    void testTwoThreadsAtOnce()
    {
        constexpr int count = 2000;
        _db->commit(QStringLiteral("start"), true);
        // The worker uses the same SyncJournalDb object as the loop below, not one of its own, so
        // the object itself has to keep the two threads apart.
        QFuture<bool> writer = QtConcurrent::run([this] {
            bool ok = true;
            for (int i = 0; i < count; ++i) {
                // The write stands before "&& ok", so it is still made after an earlier one has
                // failed.
                ok = _db->setFileRecord(record(QByteArray("w/") + QByteArray::number(i))) && ok;
                // Commits after i = 99, 199 and so on, 20 times in all, so that commits fall
                // between the main thread's calls.
                if (i % 100 == 99)
                    _db->commit(QStringLiteral("writer"));
            }
            return ok;
        });
        // Meanwhile the main thread reads and writes other tables, as the status tracker and the settings do.
        int reads = 0;
        // The second condition makes sure of at least one round even if the writer has finished
        // before the loop starts.
        while (!writer.isFinished() || reads == 0) {
            SyncJournalFileRecord rec;
            // Succeeds whether or not "w/0" has been written yet, since a missing record is no
            // error.
            QVERIFY(_db->getFileRecord(QByteArray("w/0"), &rec));
            bool ok = false;
            _db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
            QVERIFY(ok);
            _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QString::number(reads) + QLatin1Char('/') });
            ++reads;
        }
        QVERIFY(writer.result());
        _db->close();
        QCOMPARE(allPaths(*_db).size(), count);
        QCOMPARE(integrityCheck(_dbFile), QByteArray("ok"));
    }

    void testKilledWriter_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("killed half-way into a transaction") << QByteArray("idle");
        QTest::newRow("killed while writing") << QByteArray("busy");
    }

    void testKilledWriter()
    {
        QFETCH(QByteArray, mode);
        QProcess child;
        // The child is this same program; main() recognises the three arguments and runs the
        // writer instead of the tests.
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--crash-writer"), _dbFile, QString::fromLatin1(mode) });
        QVERIFY(child.waitForStarted());
        // Either line means that batches 0 to 5 are committed. In idle mode the child is then
        // waiting in an open transaction, while in busy mode it is somewhere in a later batch.
        const QByteArray awaited = mode == "idle" ? "half" : "5";
        QByteArray line;
        while (line != awaited) {
            // Output may arrive in pieces, so only complete lines are read. The time limit turns a
            // stuck child into a failure instead of an endless wait.
            while (!child.canReadLine())
                QVERIFY2(child.waitForReadyRead(30000), "the writer stopped reporting");
            line = child.readLine().trimmed();
        }
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished());
        // Makes sure that the child was really killed and had not ended by itself.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QCOMPARE(integrityCheck(_dbFile), QByteArray("ok"));
        const QSet<QByteArray> paths = allPaths(*_db);
        if (mode == "idle")
            QCOMPARE(paths.size(), 6 * crashBatchSize); // batches 0…5, nothing of the unfinished one
        // A busy writer may have committed further batches between its report and the kill, so
        // only the lower limit of 300 is certain.
        QVERIFY(paths.size() >= 6 * crashBatchSize);
        QCOMPARE(paths.size() % crashBatchSize, 0); // whole transactions only
        const int batches = paths.size() / crashBatchSize;
        // The count alone would not show a gap, so the surviving batches must be exactly the first
        // ones, each of them complete.
        for (int batch = 0; batch < batches; ++batch) {
            for (int i = 0; i < crashBatchSize; ++i)
                QVERIFY(paths.contains(crashRecordPath(batch, i)));
        }
        // Checked again now that _db has opened the journal and dealt with what the killed writer
        // left.
        QCOMPARE(integrityCheck(_dbFile), QByteArray("ok"));
    }

    void testCorruptJournalIsSetAside()
    {
        _db->commit(QStringLiteral("fill"), true);
        // Long paths and many records spread the table over many pages, so the damage below hits
        // pages in use.
        for (int i = 0; i < 2000; ++i)
            QVERIFY(_db->setFileRecord(record(QByteArray("some/longer/path/to/a/file/number/") + QByteArray::number(i))));
        _db->close();
        QFile file(_dbFile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 8 * 4096);
        // Overwrites bytes 12288 to 16383. The start of the file stays as it was, so it can still
        // be recognised as a SQLite database, unlike the files in testOtherFileIsLeftAlone.
        QVERIFY(file.seek(3 * 4096));
        QVERIFY(file.write(QByteArray(4096, char(0xa5))) == 4096);
        file.close();

        // Qt Test also fails the test if the announced warning does not appear, so this checks the
        // message as well.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is corrupt; it was moved to")));
        QVERIFY(_db->isConnected());
        QVERIFY(allPaths(*_db).isEmpty());
        // The new journal under the old name must be usable at once, in the same session that
        // found the damage.
        QVERIFY(_db->setFileRecord(record("fresh")));
        QCOMPARE(integrityCheck(_dbFile), QByteArray("ok"));

        // The damaged file is kept beside the new one, and the attempts above must have set it
        // aside only once.
        const QStringList aside = QDir(_dir.path()).entryList({ QFileInfo(_dbFile).fileName() + QStringLiteral(".corrupt-*") });
        QCOMPARE(aside.size(), 1);
    }

    void testOtherFileIsLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database at all") << QByteArray("this is no journal\n").repeated(500);
        QTest::newRow("zeros") << QByteArray(8192, '\0');
    }

    // A journal path may name a file that is not the folder's journal: it is neither set aside nor written, and
    // nothing beside it is removed.
    void testOtherFileIsLeftAlone()
    {
        QFETCH(QByteArray, content);
        _db->close();
        QVERIFY(Test::writeFile(_dbFile, content));
        // The companions have the names SQLite uses for its own helper files, so they would be the
        // first to go if the file were taken for a journal.
        for (const char *companion : { "-wal", "-shm" })
            QVERIFY(Test::writeFile(_dbFile + QLatin1String(companion), "precious"));
        // Hidden files are listed too, so a file added, renamed or removed anywhere in the
        // directory changes the list.
        const QStringList before = QDir(_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);

        Test::MessageCapture capture;
        QVERIFY(!_db->isConnected());
        // The refusal must last: a write after the failed opening may not create or overwrite
        // anything either.
        QVERIFY(!_db->setFileRecord(record("fresh")));

        QCOMPARE(Test::readFile(_dbFile), content);
        for (const char *companion : { "-wal", "-shm" })
            QCOMPARE(Test::readFile(_dbFile + QLatin1String(companion)), QByteArray("precious"));
        QCOMPARE(QDir(_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), before);
    }
};

int main(int argc, char *argv[])
{
    // Must come first: the child only writes its journal and needs neither the application object
    // nor the test object. This branch is also why the file has a main() of its own instead of one
    // of Qt Test's macros.
    if (argc == 4 && qstrcmp(argv[1], "--crash-writer") == 0)
        return runCrashWriter(QString::fromLocal8Bit(argv[2]), argv[3]);
    QCoreApplication app(argc, argv);
    TestSyncJournalDb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testsyncjournaldb.moc"
