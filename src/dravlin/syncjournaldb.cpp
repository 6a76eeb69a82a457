/*
 * Keeps the state of a folder's sync in one SQLite file: file records, downloads and uploads under
 * way, polls, errors, conflicts and a few single values. Public methods go through run(), which
 * takes the mutex, opens the database on first use, fetches a cached prepared statement, binds
 * values and hands each row to a callback. Methods that need several statements hold the same
 * mutex around them and group writes in a savepoint. The connection, its statements, the
 * transaction flag and the ETag filter are shared state guarded by that mutex. Closing is not
 * final, as the next query opens the file again.
 */
#include "syncjournaldb.h"

#include "filesystembase.h"
#include "helperthreads.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcJournal, "dravlin.journal", QtInfoMsg)

namespace KZM {

namespace {
    // Written in place of a folder's ETag, so that the stored value no longer equals the one the
    // server gave.
    const QByteArray invalidEtag = QByteArrayLiteral("_invalid_");
    const QByteArray dataFingerprintKey = QByteArrayLiteral("data_fingerprint");
    // Raising this number needs a matching upgrade step in createSchema(), since the tables of an
    // existing journal are not changed by CREATE TABLE IF NOT EXISTS.
    constexpr int schemaVersion = 3;

    // @p path lies below the folder @p folder ("" holds nothing below it here).
    bool isBelow(const QByteArray &path, const QByteArray &folder)
    {
        // The size test comes first so that at() stays within the path. The '/' test keeps
        // siblings apart: "a/bc" is not below "a/b", because its byte 3 is 'c'. A folder is not
        // below itself.
        return path.size() > folder.size() && path.at(folder.size()) == '/' && path.startsWith(folder);
    }

    // Paths are BLOBs, so keys compare byte-wise and the records below P are those from "P/" up to (not
    // including) "P0", '0' being the byte after '/'.
    const char schema[] = R"(
CREATE TABLE IF NOT EXISTS metadata (
  path BLOB PRIMARY KEY, type INTEGER NOT NULL, inode INTEGER NOT NULL, modtime INTEGER NOT NULL,
  size INTEGER NOT NULL, etag BLOB NOT NULL, fileid BLOB NOT NULL, remoteperm INTEGER NOT NULL,
  serverignored INTEGER NOT NULL, checksum BLOB NOT NULL, encname BLOB NOT NULL,
  recorded INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS downloadinfo (
  path BLOB PRIMARY KEY, tmpfile BLOB NOT NULL, etag BLOB NOT NULL, errorcount INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS uploadinfo (
  path BLOB PRIMARY KEY, chunk INTEGER NOT NULL, transferid INTEGER NOT NULL, size INTEGER NOT NULL,
  modtime INTEGER NOT NULL, errorcount INTEGER NOT NULL, contentchecksum BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pollinfo (
  path BLOB PRIMARY KEY, modtime INTEGER NOT NULL, url TEXT NOT NULL,
  inode INTEGER, size INTEGER, checksum BLOB, recorded INTEGER
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blacklist (
  path BLOB PRIMARY KEY, retrycount INTEGER NOT NULL, errorstring TEXT NOT NULL, category INTEGER NOT NULL,
  lasttrymodtime INTEGER NOT NULL, lasttryetag BLOB NOT NULL, lasttrytime INTEGER NOT NULL,
  ignoreduration INTEGER NOT NULL, renametarget BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS selectivesync (
  listtype INTEGER NOT NULL, seq INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (listtype, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS conflicts (
  path BLOB PRIMARY KEY, basefileid BLOB NOT NULL, basemodtime INTEGER NOT NULL, baseetag BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
)";

#define FILE_COLUMNS \
    "path, inode, modtime, type, etag, fileid, size, remoteperm, serverignored, checksum, encname, recorded"
// A record written anew over one of the same local state keeps the older moment: nothing read the file since.
#define KEEP_OLDER_RECORDED \
    " recorded = CASE WHEN metadata.recorded > 0 AND metadata.recorded < excluded.recorded" \
    " AND metadata.inode = excluded.inode AND metadata.modtime = excluded.modtime AND metadata.size = excluded.size" \
    " THEN metadata.recorded ELSE excluded.recorded END"

    // Every statement the journal runs; all take their values as bound parameters.
    const char *const querySql[] = {
        "SELECT " FILE_COLUMNS " FROM metadata WHERE path = ?1",
        "SELECT " FILE_COLUMNS " FROM metadata",
        "SELECT " FILE_COLUMNS " FROM metadata WHERE path >= ?1 AND (?2 IS NULL OR path < ?2)"
        " AND instr(substr(path, ?3), '/') = 0",
        "SELECT " FILE_COLUMNS " FROM metadata WHERE length(encname) > 0 AND encname != path",
        "SELECT " FILE_COLUMNS " FROM metadata WHERE path >= ?1 AND path < ?2",
        "SELECT count(*) FROM metadata",
        "INSERT INTO metadata (" FILE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT (path) DO UPDATE SET inode = excluded.inode, modtime = excluded.modtime, type = excluded.type,"
        " etag = excluded.etag, fileid = excluded.fileid, size = excluded.size, remoteperm = excluded.remoteperm,"
        " serverignored = excluded.serverignored, checksum = excluded.checksum, encname = excluded.encname,"
        KEEP_OLDER_RECORDED,
        "INSERT INTO metadata (" FILE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT (path) DO UPDATE SET inode = excluded.inode, modtime = excluded.modtime, type = excluded.type,"
        " etag = excluded.etag, fileid = excluded.fileid, size = excluded.size, remoteperm = excluded.remoteperm,"
        " serverignored = excluded.serverignored, encname = excluded.encname,"
        " checksum = CASE WHEN length(excluded.checksum) = 0 THEN metadata.checksum ELSE excluded.checksum END,"
        KEEP_OLDER_RECORDED,
        "UPDATE metadata SET modtime = ?2, size = ?3, inode = ?4, recorded = ?5 WHERE path = ?1",
        "DELETE FROM metadata WHERE path = ?1",
        "DELETE FROM metadata WHERE path >= ?1 AND path < ?2",
        "DELETE FROM metadata",
        "SELECT path FROM metadata ORDER BY path",
        "UPDATE metadata SET etag = ?2 WHERE path = ?1 AND type = 2",
        "UPDATE metadata SET etag = ?1 WHERE type = 2",
        "UPDATE metadata SET inode = 0 WHERE path = ?1 OR (path >= ?2 AND path < ?3)",
        "UPDATE metadata SET modtime = 0, checksum = X'' WHERE path = ?1 OR (path >= ?2 AND path < ?3)",

        "SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path = ?1",
        "INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) VALUES (?1, ?2, ?3, ?4)",
        "DELETE FROM downloadinfo WHERE path = ?1",
        "SELECT path, tmpfile, etag, errorcount FROM downloadinfo",
        "SELECT count(*) FROM downloadinfo",

        "SELECT chunk, transferid, size, modtime, errorcount, contentchecksum FROM uploadinfo WHERE path = ?1",
        "INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, size, modtime, errorcount, contentchecksum)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        "DELETE FROM uploadinfo WHERE path = ?1",
        "SELECT path, transferid FROM uploadinfo",
        "UPDATE OR REPLACE uploadinfo SET path = CAST(?3 || substr(path, ?4) AS BLOB) WHERE path >= ?1 AND path < ?2",

        "SELECT path, modtime, url, inode, size, checksum, recorded FROM pollinfo ORDER BY path",
        "INSERT OR REPLACE INTO pollinfo (path, modtime, url, inode, size, checksum, recorded)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        "DELETE FROM pollinfo WHERE path = ?1",

        "SELECT retrycount, errorstring, category, lasttrymodtime, lasttryetag, lasttrytime, ignoreduration,"
        " renametarget FROM blacklist WHERE path = ?1",
        "INSERT OR REPLACE INTO blacklist (path, retrycount, errorstring, category, lasttrymodtime, lasttryetag,"
        " lasttrytime, ignoreduration, renametarget) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        "DELETE FROM blacklist WHERE path = ?1",
        "SELECT path FROM blacklist",
        "SELECT count(*) FROM blacklist",
        "DELETE FROM blacklist",

        "SELECT path FROM selectivesync WHERE listtype = ?1 ORDER BY seq",
        "DELETE FROM selectivesync WHERE listtype = ?1",
        "INSERT INTO selectivesync (listtype, seq, path) VALUES (?1, ?2, ?3)",

        "SELECT path, basefileid, basemodtime, baseetag FROM conflicts WHERE path = ?1",
        "INSERT OR REPLACE INTO conflicts (path, basefileid, basemodtime, baseetag) VALUES (?1, ?2, ?3, ?4)",
        "DELETE FROM conflicts WHERE path = ?1",
        "SELECT path FROM conflicts",

        "SELECT value FROM kv WHERE key = ?1",
        "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)",
    };
#undef KEEP_OLDER_RECORDED
#undef FILE_COLUMNS

    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers pass temporaries such
    // as file.toUtf8(), which are gone before the statement is stepped.
    void bindBlob(sqlite3_stmt *st, int index, const QByteArray &value)
    {
        // constData() is never null, so an empty value is an empty BLOB, not NULL.
        sqlite3_bind_blob(st, index, value.constData(), value.size(), SQLITE_TRANSIENT);
    }

    void bindText(sqlite3_stmt *st, int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(st, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }

    // SQLite returns a null pointer for an empty BLOB as well as for NULL, so both come back as an
    // empty array and a caller that must tell them apart has to ask for the column's type, as
    // getPollInfos() does.
    QByteArray columnBlob(sqlite3_stmt *st, int column)
    {
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(st, column)), sqlite3_column_bytes(st, column));
    }

    QString columnText(sqlite3_stmt *st, int column)
    {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, column)),
            sqlite3_column_bytes(st, column));
    }

    // A path or name, every character kept.
    QString columnPath(sqlite3_stmt *st, int column)
    {
        return KZM::Utility::fromUtf8Exact(columnBlob(st, column));
    }

    // A stored type this version does not know is skipped.
    ItemType storedItemType(int type)
    {
        return type >= ItemTypeFile && type <= ItemTypeSkip ? ItemType(type) : ItemTypeSkip;
    }

    // The column numbers follow FILE_COLUMNS. A column added there must also be added to both
    // upserts, to the bindings in storeFileRecord(), here, and to RowChunk's add() and fill(),
    // which read the same rows by number.
    void readFileRecord(sqlite3_stmt *st, SyncJournalFileRecord *rec)
    {
        rec->path = columnBlob(st, 0);
        // SQLite integers are signed 64-bit. An inode with the top bit set is stored as a negative
        // number, and the cast back restores it.
        rec->inode = quint64(sqlite3_column_int64(st, 1));
        rec->modtime = sqlite3_column_int64(st, 2);
        rec->type = storedItemType(sqlite3_column_int(st, 3));
        rec->etag = columnBlob(st, 4);
        rec->fileId = columnBlob(st, 5);
        rec->size = sqlite3_column_int64(st, 6);
        rec->remotePerm = RemotePermissions::fromRawValue(quint16(sqlite3_column_int(st, 7)));
        rec->serverHasIgnoredFiles = sqlite3_column_int(st, 8) != 0;
        rec->checksumHeader = columnBlob(st, 9);
        rec->encryptedName = columnBlob(st, 10);
        rec->recordedAt = sqlite3_column_int64(st, 11);
    }

    // "a/b/c", ignoring "/" at either end.
    QByteArray trimmedPath(const QByteArray &path)
    {
        int start = 0;
        int end = path.size();
        while (start < end && path.at(start) == '/')
            ++start;
        while (end > start && path.at(end - 1) == '/')
            --end;
        return path.mid(start, end - start);
    }

    // Resets a statement when its use ends, however it ends.
    class StatementUse
    {
    public:
        explicit StatementUse(sqlite3_stmt *st)
            : _st(st)
        {
        }
        ~StatementUse()
        {
            if (_st)
                sqlite3_reset(_st);
        }
        Q_DISABLE_COPY(StatementUse)

    private:
        sqlite3_stmt *_st;
    };
    // The files this process closed cleanly, as they were right after: one of them found unchanged at its next
    // open needs no integrity check.
    struct FileStamp
    {
        // A size of -1 belongs to no real file, so a stamp that was never filled equals none read
        // from disk.
        qint64 size = -1;
        qint64 mtimeNs = 0;
        quint64 inode = 0;
        bool operator==(const FileStamp &o) const { return size == o.size && mtimeNs == o.mtimeNs && inode == o.inode; }
    };
    // The map belongs to the process and is shared by all journal objects, so it has a mutex apart
    // from the one in each journal.
    QMutex cleanlyClosedMutex;
    QHash<QString, FileStamp> cleanlyClosed;

    bool fileStamp(const QString &path, FileStamp *stamp)
    {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        stamp->size = st.st_size;
        stamp->mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp->inode = st.st_ino;
        return true;
    }

    // A write-ahead log left next to the file means an unclean close (or another open connection).
    bool closedCleanlyAndUnchanged(const QString &path)
    {
        QMutexLocker locker(&cleanlyClosedMutex);
        const auto it = cleanlyClosed.find(path);
        if (it == cleanlyClosed.end())
            return false;
        const FileStamp before = it.value();
        // The note is used up by this open. If the file is not closed cleanly afterwards, no note
        // exists and the next open in this process runs the structure check again.
        cleanlyClosed.erase(it);
        FileStamp now;
        return !QFile::exists(path + QStringLiteral("-wal")) && fileStamp(path, &now) && now == before;
    }

    // Must run after sqlite3_close(), because closing the last connection copies the log into the
    // main file and so changes its size and time. A log still there afterwards means the file is
    // in use or unfinished, and nothing is noted.
    void noteCleanClose(const QString &path)
    {
        FileStamp stamp;
        if (QFile::exists(path + QStringLiteral("-wal")) || !fileStamp(path, &stamp))
            return;
        QMutexLocker locker(&cleanlyClosedMutex);
        cleanlyClosed.insert(path, stamp);
    }

    // Every database file starts so; an empty file becomes a new database.
    bool hasDatabaseHeader(const QString &path)
    {
        // The literal holds 15 characters; the length 16 takes in its terminating zero, which is
        // part of the file format.
        static const QByteArray header("SQLite format 3", 16); // with its closing zero byte
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return true; // let the database say what is wrong
        // A file shorter than the header reads back fewer than 16 bytes, compares unequal and is
        // refused, except for the empty one.
        return file.size() == 0 || file.read(header.size()) == header;
    }
} // namespace

// Each value is the index of its SQL text in querySql, so the two lists must stay in the same
// order. The assertion in statement() catches a missing entry but not two that are swapped.
enum class SyncJournalDb::Query {
    GetFile,
    AllFiles,
    FilesInFolder,
    FilesWithServerNames,
    FilesBelow,
    CountFiles,
    SetFile,
    SetFileMetadata,
    UpdateLocalMetadata,
    DeleteFile,
    DeleteFileRange,
    ClearFiles,
    AllFilePaths,
    InvalidateFolderEtag,
    InvalidateAllFolderEtags,
    ClearInodes,
    ForgetLocalState,

    GetDownload,
    SetDownload,
    DeleteDownload,
    AllDownloads,
    CountDownloads,

    GetUpload,
    SetUpload,
    DeleteUpload,
    AllUploads,
    MoveUploadsBelow,

    AllPolls,
    SetPoll,
    DeletePoll,

    GetBlacklist,
    SetBlacklist,
    DeleteBlacklist,
    AllBlacklistPaths,
    CountBlacklist,
    ClearBlacklist,

    GetSelectiveSync,
    ClearSelectiveSync,
    AddSelectiveSync,

    GetConflict,
    SetConflict,
    DeleteConflict,
    AllConflictPaths,

    GetValue,
    SetValue,

    Count
};

SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _dbFile(dbFilePath)
{
}

SyncJournalDb::~SyncJournalDb()
{
    close();
}

// The name is derived from user, address and remote folder, so the same three find the same
// journal again. Twelve hex digits keep 48 bits of the hash. Changing how the key is put together
// gives existing setups another file name, and their journal would no longer be found.
QString SyncJournalDb::makeDbName(const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    const QString key = user + QLatin1Char('@') + remoteUrl.toString(QUrl::StripTrailingSlash) + QLatin1Char(':') + remotePath;
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return QStringLiteral("kzjournal_") + QString::fromLatin1(hash) + QStringLiteral(".db");
}

// Ignores both names, touches no file and reports success.
bool SyncJournalDb::maybeMigrateDb(const QString &, const QString &)
{
    return true;
}

// Looks at the disk only. Unlike isConnected(), it neither opens nor creates the database.
bool SyncJournalDb::exists()
{
    QMutexLocker locker(&_mutex);
    return !_dbFile.isEmpty() && QFile::exists(_dbFile);
}

// Not a plain query of state: it opens the journal when it is closed, which may create the file or
// set a corrupt one aside.
bool SyncJournalDb::isConnected()
{
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

QString SyncJournalDb::databaseFilePath() const
{
    return _dbFile;
}

void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    closeLocked();
}

// The caller holds the mutex. Work of an open transaction is committed first, then the statements
// are finalized, because sqlite3_close() refuses a connection that still has prepared statements.
// The file is stamped only after a successful close.
void SyncJournalDb::closeLocked()
{
    if (!_db)
        return;
    if (_inTransaction)
        exec("COMMIT", "close");
    _inTransaction = false;
    for (sqlite3_stmt *st : qAsConst(_statements))
        sqlite3_finalize(st);
    _statements.clear();
    if (sqlite3_close(_db) != SQLITE_OK)
        qCWarning(lcJournal) << "Closing the journal" << _dbFile << "failed:" << sqlite3_errmsg(_db);
    else
        noteCleanClose(_dbFile);
    _db = nullptr;
}

// Called under the mutex before the connection is used. It opens lazily, so constructing a journal
// object touches no file, and a failed attempt is repeated by the next query.
bool SyncJournalDb::checkConnect()
{
    if (_db)
        return true;
    if (_dbFile.isEmpty())
        return false;
    bool corrupt = false;
    if (openDatabase(&corrupt))
        return true;
    if (!corrupt)
        return false;
    // Without a journal every file on both sides is compared by content, so starting afresh loses nothing.
    setAsideCorruptDatabase();
    // One retry only: should this attempt report corruption again, the call fails instead of
    // moving files a second time.
    return openDatabase(&corrupt);
}

bool SyncJournalDb::openDatabase(bool *corrupt)
{
    *corrupt = false;
    // Asked before the open, which creates a missing file and would make every journal look like
    // an old one.
    const bool isNew = !QFile::exists(_dbFile);
    if (!isNew && !hasDatabaseHeader(_dbFile)) {
        // Some other file of this name, perhaps one of the user's: it is no journal to open, repair or set aside.
        qCWarning(lcJournal) << "The file" << _dbFile << "is not a journal; it is left as it is";
        return false;
    }
    // The structure check reads the whole file: once per process, and again only when the file was not closed
    // cleanly here or changed since.
    const bool check = !closedCleanlyAndUnchanged(_dbFile);
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection. All use of _db and its
    // statements therefore has to happen under _mutex.
    int rc = sqlite3_open_v2(QFile::encodeName(_dbFile).constData(), &_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        qCWarning(lcJournal) << "Could not open the journal" << _dbFile << ":" << (_db ? sqlite3_errmsg(_db) : "");
        // SQLite usually hands out a handle even when opening fails. It holds the error text and
        // has to be closed as well; closing a null handle does nothing.
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    // Another connection may hold a lock on the file; a statement waits up to five seconds for it
    // before it fails as busy.
    sqlite3_busy_timeout(_db, 5000);

    // A damaged file shows itself in the first statements or in the structure check.
    bool ok = exec("PRAGMA journal_mode = WAL", "open") && exec("PRAGMA synchronous = NORMAL", "open");
    if (ok && check) {
        sqlite3_stmt *st = nullptr;
        QByteArrayList problems;
        // The 3 limits the report to three problems, enough for the log. A sound database answers
        // with the single row "ok", which is what the comparison below expects.
        ok = sqlite3_prepare_v2(_db, "PRAGMA quick_check(3)", -1, &st, nullptr) == SQLITE_OK;
        int rc;
        while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
            problems.append(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        // rc is read only if the statement was prepared, since the loop above sets it only then;
        // ok stops the evaluation before it otherwise.
        ok = ok && rc == SQLITE_DONE;
        sqlite3_finalize(st);
        if (ok && problems != QByteArrayList { "ok" }) {
            qCWarning(lcJournal) << "The journal" << _dbFile << "failed its check:" << problems.join("; ");
            *corrupt = true;
            ok = false;
        }
    }
    ok = ok && createSchema();
    if (!ok) {
        // The low byte is the primary code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff gives 11,
        // SQLITE_CORRUPT. It has to be read before the close below ends the connection. Other
        // failures, such as a busy file, leave *corrupt false, so the file is not moved away for
        // them.
        const int code = sqlite3_errcode(_db) & 0xff;
        *corrupt = *corrupt || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        sqlite3_close(_db);
        _db = nullptr;
        return false;
    }
    if (isNew)
        FileSystem::setFileHidden(_dbFile, true);
    return true;
}

// Creates what is missing, then brings older tables up to date step by step. The version number is
// written last: an upgrade cut short leaves the old number, and the next open goes through the
// steps again, skipping the columns already added.
bool SyncJournalDb::createSchema()
{
    if (!exec(schema, "create tables"))
        return false;
    sqlite3_stmt *st = nullptr;
    // A new database reports version 0, so -1 can only mean that the version was not read.
    int version = -1;
    if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (version < 0)
        return false;
    // Version 1 kept no moment of a record's writing: its records read 0, "not known".
    if (version < 2 && !addMissingColumn("metadata", "recorded", "INTEGER NOT NULL DEFAULT 0"))
        return false;
    // Version 2 kept no state of the file an upload read with its poll: such entries read it as not known.
    if (version < 3) {
        const char *const added[][2] = { { "inode", "INTEGER" }, { "size", "INTEGER" }, { "checksum", "BLOB" },
            { "recorded", "INTEGER" } };
        for (const auto &column : added) {
            if (!addMissingColumn("pollinfo", column[0], column[1]))
                return false;
        }
    }
    // Reached only when the steps above succeeded. A database of a newer version keeps its number
    // and is used as it is, with a warning.
    if (version < schemaVersion
        && !exec(("PRAGMA user_version = " + QByteArray::number(schemaVersion)).constData(), "upgrade tables"))
        return false;
    if (version > schemaVersion)
        qCWarning(lcJournal) << "The journal" << _dbFile << "comes from a newer version:" << version;
    return true;
}

// Returns true when the column exists at the end, whether it was found or added. The names are
// pasted into the SQL text, as identifiers cannot be bound, so callers pass constants.
bool SyncJournalDb::addMissingColumn(const char *table, const char *column, const char *definition)
{
    // A journal made new has the column already, from the schema.
    sqlite3_stmt *st = nullptr;
    const QByteArray exists =
        QByteArray("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = '" + column + "'";
    if (sqlite3_prepare_v2(_db, exists.constData(), -1, &st, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW)
        return true;
    // Neither a row nor a regular end means the look-up itself failed. Adding the column on that
    // basis could fail on one that exists.
    if (rc != SQLITE_DONE)
        return false;
    const QByteArray add = QByteArray("ALTER TABLE ") + table + " ADD COLUMN " + column + ' ' + definition;
    return exec(add.constData(), "upgrade tables");
}

// Moves the damaged file out of the way under a time-stamped name and keeps it. The caller then
// opens the now free name as a new database. If the main file cannot be moved, nothing else is
// touched.
void SyncJournalDb::setAsideCorruptDatabase()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = _dbFile + QStringLiteral(".corrupt-") + stamp;
    // A second corrupt file within the same second gets "-2" after the stamp, the next "-3", so no
    // earlier copy is overwritten.
    for (int n = 2; QFile::exists(aside); ++n)
        aside = _dbFile + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);

    QString error;
    if (!FileSystem::rename(_dbFile, aside, &error)) {
        qCWarning(lcJournal) << "The journal" << _dbFile << "is corrupt and could not be moved aside:" << error;
        return;
    }
    // SQLite finds a log by the name of its database. It follows the moved file, whose last
    // commits it may hold, and must not stay beside the new database, where it would be taken for
    // that one's log.
    if (QFile::exists(_dbFile + QStringLiteral("-wal")))
        FileSystem::rename(_dbFile + QStringLiteral("-wal"), aside + QStringLiteral("-wal"), &error);
    // The shared-memory file is only an index of the log and can be rebuilt. A rollback journal
    // under the old name would be applied to the new database.
    for (const char *companion : { "-shm", "-journal" }) {
        if (QFile::exists(_dbFile + QLatin1String(companion)))
            FileSystem::remove(_dbFile + QLatin1String(companion), &error);
    }
    qCWarning(lcJournal) << "The journal" << _dbFile << "is corrupt; it was moved to" << aside
                         << "and a new one is created";
}

// For statements without parameters or results. The caller holds the mutex and has the connection
// open; the context appears only in the log.
bool SyncJournalDb::exec(const char *sql, const char *context)
{
    char *message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        qCWarning(lcJournal) << "Journal error in" << context << ":" << message;
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Prepares each query once per connection and keeps it until closeLocked(). A failed prepare is
// not remembered, so the next call tries again.
sqlite3_stmt *SyncJournalDb::statement(Query query)
{
    static_assert(sizeof(querySql) / sizeof(querySql[0]) == size_t(Query::Count), "one statement per query");
    const int index = int(query);
    if (sqlite3_stmt *st = _statements.value(index))
        return st;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v3(_db, querySql[index], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        qCWarning(lcJournal) << "Could not prepare" << querySql[index] << ":" << sqlite3_errmsg(_db);
        return nullptr;
    }
    _statements.insert(index, st);
    return st;
}

// The way nearly every query takes. The mutex has to be recursive, as callers hold it around
// several runs. The row callback runs under the lock with the statement standing on its row. It
// must not run the same query, because both uses share one statement and the inner one would reset
// it under this loop. No matching row still counts as success.
bool SyncJournalDb::run(Query query, const std::function<void(sqlite3_stmt *)> &bind,
    const std::function<void(sqlite3_stmt *)> &row)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    sqlite3_stmt *st = statement(query);
    if (!st)
        return false;
    StatementUse use(st);
    if (bind)
        bind(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (row)
            row(st);
    }
    // Rows seen before an error have already gone to the callback. A caller that collects them
    // must drop its partial result when false comes back.
    if (rc != SQLITE_DONE) {
        qCWarning(lcJournal) << "Journal error:" << sqlite3_errmsg(_db) << "in" << sqlite3_sql(st);
        return false;
    }
    return true;
}

// Gives 0 when the query fails, the same as for an empty table.
int SyncJournalDb::count(Query query)
{
    int n = 0;
    run(query, {}, [&](sqlite3_stmt *st) { n = sqlite3_column_int(st, 0); });
    return n;
}

// Ends the open transaction, if there is one, and starts the next when asked. Without startTrans,
// later writes are committed one statement at a time.
void SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    if (_inTransaction && !exec("COMMIT", "commit"))
        qCWarning(lcJournal) << "Commit of" << context << "failed";
    // Asks SQLite instead of assuming: a failed COMMIT can leave the transaction open or have
    // rolled it back. If it is still open, no BEGIN is sent, which would fail inside a
    // transaction.
    _inTransaction = !sqlite3_get_autocommit(_db);
    if (startTrans && !_inTransaction)
        _inTransaction = exec("BEGIN", "begin");
}

void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    commit(context, true);
}

// True means the journal could be read, not that a record was found. For an unknown path the
// record stays as freshly constructed.
bool SyncJournalDb::getFileRecord(const QByteArray &path, SyncJournalFileRecord *rec)
{
    *rec = SyncJournalFileRecord();
    if (path.isEmpty()) // the root has no record
        return isConnected();
    return run(
        Query::GetFile, [&](sqlite3_stmt *st) { bindBlob(st, 1, path); },
        [&](sqlite3_stmt *st) { readFileRecord(st, rec); });
}

bool SyncJournalDb::getFileRecord(const QString &path, SyncJournalFileRecord *rec)
{
    return getFileRecord(path.toUtf8(), rec);
}

// With the hint "a/b/c", the folders "a", "a/b" and "a/b/c" are covered, while "a/b/c/d" and
// "a/bc" are not. The caller holds the mutex.
bool SyncJournalDb::etagStorageFilterCovers(const QByteArray &folderPath) const
{
    if (_etagStorageFilterAll)
        return true;
    for (const QByteArray &hinted : _etagStorageFilter) {
        if (hinted == folderPath || isBelow(hinted, folderPath))
            return true;
    }
    return false;
}

// Shared by both upserts, which take the same twelve parameters and differ in one point: SetFile
// writes the checksum as given, SetFileMetadata keeps the stored one when the new one is empty.
bool SyncJournalDb::storeFileRecord(const SyncJournalFileRecord &rec, Query query)
{
    if (rec.path.isEmpty()) {
        qCWarning(lcJournal) << "Refusing to store a file record without a path";
        return false;
    }
    QMutexLocker locker(&_mutex);
    // A hint given during a run has to outlive the run's own writes. Without this, the folder's
    // record stored at the end would bring back the ETag that was just invalidated. The lock above
    // keeps a new hint from coming between this test and the write.
    const bool keepInvalid = rec.type == ItemTypeDirectory && etagStorageFilterCovers(rec.path);
    return run(query, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, rec.path);
        sqlite3_bind_int64(st, 2, qint64(rec.inode));
        sqlite3_bind_int64(st, 3, rec.modtime);
        sqlite3_bind_int(st, 4, rec.type);
        bindBlob(st, 5, keepInvalid ? invalidEtag : rec.etag);
        bindBlob(st, 6, rec.fileId);
        sqlite3_bind_int64(st, 7, rec.size);
        sqlite3_bind_int(st, 8, rec.remotePerm.rawValue());
        sqlite3_bind_int(st, 9, rec.serverHasIgnoredFiles ? 1 : 0);
        bindBlob(st, 10, rec.checksumHeader);
        bindBlob(st, 11, rec.encryptedName);
        // A record with no moment of its own gets the time of the run. The upsert may still keep
        // an older stored moment when inode, modtime and size are unchanged.
        sqlite3_bind_int64(st, 12, rec.recordedAt != 0 ? rec.recordedAt : recordTimeLocked());
    });
}

bool SyncJournalDb::setFileRecord(const SyncJournalFileRecord &rec)
{
    return storeFileRecord(rec, Query::SetFile);
}

bool SyncJournalDb::setFileRecordMetadata(const SyncJournalFileRecord &rec)
{
    return storeFileRecord(rec, Query::SetFileMetadata);
}

// Fixes the moment given to records written from now on; 0 returns to the clock.
void SyncJournalDb::setRecordTime(qint64 secs)
{
    QMutexLocker locker(&_mutex);
    _recordTime = secs;
}

qint64 SyncJournalDb::recordTimeLocked() const
{
    return _recordTime != 0 ? _recordTime : QDateTime::currentSecsSinceEpoch();
}

// Changes an existing record only. For a path without one the UPDATE matches nothing, and the call
// still succeeds.
bool SyncJournalDb::updateLocalMetadata(const QString &path, qint64 modtime, qint64 size, quint64 inode)
{
    return run(Query::UpdateLocalMetadata, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, path.toUtf8());
        sqlite3_bind_int64(st, 2, modtime);
        sqlite3_bind_int64(st, 3, size);
        sqlite3_bind_int64(st, 4, qint64(inode));
        // A file dated ahead of the clock keeps its time until the clock reaches it: compared now, it needs no
        // reading before then.
        sqlite3_bind_int64(st, 5, std::max(recordTimeLocked(), modtime));
    });
}

bool SyncJournalDb::deleteFileRecord(const QString &path, bool recursively)
{
    const QByteArray utf8 = path.toUtf8();
    QMutexLocker locker(&_mutex);
    return run(Query::DeleteFile, [&](sqlite3_stmt *st) { bindBlob(st, 1, utf8); })
        && (!recursively || run(Query::DeleteFileRange, [&](sqlite3_stmt *st) {
               // For "a" the range runs from "a/" to "a0". It takes in "a/x" but neither "a.txt",
               // as '.' sorts before '/', nor "ab", as 'b' sorts after '0'.
               bindBlob(st, 1, utf8 + '/');
               bindBlob(st, 2, utf8 + '0');
           }));
}

// Rewrites the records below a renamed folder; the folder's own record is not touched. The rows
// are read into memory first, then deleted and stored under their new paths in one savepoint, so a
// failure leaves the old ones in place. The server-side names default to the local ones when not
// given.
bool SyncJournalDb::moveRecordsBelow(const QByteArray &from, const QByteArray &to, const QByteArray &fromOnServer,
    const QByteArray &toOnServer)
{
    if (from.isEmpty() || to.isEmpty())
        return false;
    QMutexLocker locker(&_mutex);
    std::vector<SyncJournalFileRecord> below;
    const bool read = run(
        Query::FilesBelow,
        [&](sqlite3_stmt *st) {
            bindBlob(st, 1, from + '/');
            bindBlob(st, 2, from + '0');
        },
        [&](sqlite3_stmt *st) {
            below.emplace_back();
            readFileRecord(st, &below.back());
        });
    if (!read)
        return false;
    if (below.empty())
        return true;

    const QByteArray serverFrom = (fromOnServer.isEmpty() ? from : fromOnServer) + '/';
    const QByteArray serverTo = (toOnServer.isEmpty() ? to : toOnServer) + '/';
    return allOrNothing("move records", [&] {
        if (!run(Query::DeleteFileRange, [&](sqlite3_stmt *st) {
                bindBlob(st, 1, from + '/');
                bindBlob(st, 2, from + '0');
            }))
            return false;
        for (SyncJournalFileRecord &rec : below) {
            // mid() starts at the slash: from "a" to "b", "a/x" becomes "b" + "/x".
            rec.path = to + rec.path.mid(from.size());
            // A server name that does not start with the old folder is kept as it is.
            if (rec.encryptedName.startsWith(serverFrom))
                rec.encryptedName = serverTo + rec.encryptedName.mid(serverFrom.size());
            if (!storeFileRecord(rec, Query::SetFile))
                return false;
        }
        // The mark of an upload begun and never recorded goes with its file: left behind, the next run would take
        // what the server holds of that upload for a change of the server's own.
        return run(Query::MoveUploadsBelow, [&](sqlite3_stmt *st) {
            bindBlob(st, 1, from + '/');
            bindBlob(st, 2, from + '0');
            bindBlob(st, 3, to + '/');
            // substr() counts bytes of a BLOB from 1. With from "a", position 3 of "a/x" is "x",
            // and putting "b/" before it gives "b/x". Joining yields text in SQLite, so the
            // statement casts it back to a BLOB; otherwise the key would not compare equal to
            // bound paths.
            sqlite3_bind_int(st, 4, from.size() + 2);
        });
    });
}

// Runs work so that its writes take effect together or not at all. The connection must be open
// already: callers run a query under the same lock first. Without an open transaction, the
// savepoint begins one and its release commits it.
bool SyncJournalDb::allOrNothing(const char *context, const std::function<bool()> &work)
{
    // A savepoint nests inside the open transaction.
    QMutexLocker locker(&_mutex);
    if (!exec("SAVEPOINT allornothing", context))
        return false;
    if (!work()) {
        exec("ROLLBACK TO allornothing", context);
        // ROLLBACK TO undoes the changes but leaves the savepoint open; it has to be released too,
        // or later writes would go on inside it.
        exec("RELEASE allornothing", context);
        return false;
    }
    return exec("RELEASE allornothing", context);
}

bool SyncJournalDb::clearFileTable()
{
    return run(Query::ClearFiles);
}

// Reads all keys, then deletes those that keep() turns down, in one savepoint. The deletes wait
// until the read has ended, so the table does not change under the running SELECT. onRemoved sees
// a row before it is deleted, so its caller must discard what it collected when this returns
// false.
bool SyncJournalDb::deleteStale(Query selectAll, Query deleteOne, const std::function<bool(const QByteArray &)> &keep,
    const std::function<void(sqlite3_stmt *)> &onRemoved)
{
    QMutexLocker locker(&_mutex);
    QVector<QByteArray> stale;
    const bool read = run(selectAll, {}, [&](sqlite3_stmt *row) {
        // Most rows are kept: look at the row's own bytes and copy only the stale keys.
        const char *data = static_cast<const char *>(sqlite3_column_blob(row, 0));
        const int size = sqlite3_column_bytes(row, 0);
        // The array only refers to SQLite's memory, which is valid until the next step. A keep()
        // that wants to hold on to the path must make a real copy.
        if (keep(QByteArray::fromRawData(data, size)))
            return;
        stale.append(QByteArray(data, size));
        if (onRemoved)
            onRemoved(row);
    });
    if (!read)
        return false;
    if (stale.isEmpty())
        return true;

    return allOrNothing("delete stale entries", [&] {
        for (const QByteArray &key : qAsConst(stale)) {
            if (!run(deleteOne, [&](sqlite3_stmt *st) { bindBlob(st, 1, key); }))
                return false;
        }
        return true;
    });
}

bool SyncJournalDb::postSyncCleanup(const QSet<QString> &filepathsToKeep, const QSet<QString> &prefixesToKeep)
{
    PathSet paths;
    // The set yields its paths in no particular order. PathSet takes them in any order; those that
    // arrive below the last ordered one go to its hash.
    for (const QString &path : filepathsToKeep)
        paths.insert(path.toUtf8());
    return postSyncCleanup(paths, prefixesToKeep);
}

// Drops the records of files that the run did not see. A record stays if it was seen, equals or
// lies below a prefix, or lies below a moved folder.
bool SyncJournalDb::postSyncCleanup(const PathSet &filepathsToKeep, const QSet<QString> &prefixesToKeep,
    const QSet<QByteArray> &movedFolders)
{
    QVector<QByteArray> prefixes;
    for (const QString &prefix : prefixesToKeep)
        prefixes.append(trimmedPath(prefix.toUtf8()));
    // Held for the next run below a moved folder: the ETags above it were recorded without a look at it.
    QVector<QByteArray> held;
    // The records come in path order: the look-ups walk the seen paths' sorted list along.
    PathSet::Cursor seen(filepathsToKeep);
    const auto keep = [&](const QByteArray &path) {
        if (seen.contains(path))
            return true;
        for (const QByteArray &prefix : qAsConst(prefixes)) {
            // A prefix of "/" or "" is trimmed to nothing and keeps every record.
            if (prefix.isEmpty() || path == prefix || isBelow(path, prefix))
                return true;
        }
        for (const QByteArray &folder : movedFolders) {
            if (isBelow(path, folder)) {
                held.append(QByteArray(path.constData(), path.size())); // the row's bytes go with the next row
                return true;
            }
        }
        return false;
    };
    QMutexLocker locker(&_mutex);
    if (!deleteStale(Query::AllFilePaths, Query::DeleteFile, keep))
        return false;
    // Done after the clean-up because it writes to the table that keep() is called from reading.
    // It invalidates the ETags of the folders above each held path, so that the next run looks
    // there.
    for (const QByteArray &path : qAsConst(held))
        avoidReadFromDbOnNextSync(path);
    return true;
}

int SyncJournalDb::fileRecordCount()
{
    return count(Query::CountFiles);
}

bool SyncJournalDb::getAllFileRecords(const std::function<void(SyncJournalFileRecord &&)> &sink)
{
    return run(Query::AllFiles, {}, [&](sqlite3_stmt *st) {
        SyncJournalFileRecord rec;
        readFileRecord(st, &rec);
        sink(std::move(rec));
    });
}

bool SyncJournalDb::getFileRecordsWithServerNames(const std::function<void(SyncJournalFileRecord &&)> &sink)
{
    return run(Query::FilesWithServerNames, {}, [&](sqlite3_stmt *st) {
        SyncJournalFileRecord rec;
        readFileRecord(st, &rec);
        sink(std::move(rec));
    });
}

bool SyncJournalDb::getFileRecordsInFolder(const QByteArray &folder, const std::function<void(SyncJournalFileRecord &&)> &sink)
{
    // For "a" the range is "a/" up to "a0", and the name is looked at from byte 3 on: "a/x" is
    // taken, while "a/x/y" still has a slash there and is not. For the root the range starts at
    // the empty key and has no end, which the NULL stands for.
    const QByteArray from = folder.isEmpty() ? QByteArray("") : folder + '/';
    return run(
        Query::FilesInFolder,
        [&](sqlite3_stmt *st) {
            bindBlob(st, 1, from);
            if (folder.isEmpty())
                sqlite3_bind_null(st, 2);
            else
                bindBlob(st, 2, folder + '0');
            sqlite3_bind_int(st, 3, from.size() + 1);
        },
        [&](sqlite3_stmt *st) {
            SyncJournalFileRecord rec;
            readFileRecord(st, &rec);
            // The sink runs with the journal locked and this query's statement in use, so it must
            // not ask for the records of a folder itself.
            sink(std::move(rec));
        });
}

namespace {

// Journal rows copied out of SQLite as they are, to be made into records on another thread.
struct RowChunk
{
    static constexpr int textColumns[] = { 0, 4, 5, 9, 10 }; // path, etag, file id, checksum, encrypted name
    static constexpr size_t capacity = 1024;

    struct Row
    {
        quint64 inode;
        qint64 modtime;
        qint64 size;
        qint64 recordedAt;
        int type;
        int permissions;
        bool serverHasIgnoredFiles;
        // The five entries follow textColumns. Offsets are kept instead of pointers because the
        // shared buffer moves when it grows.
        int text[5][2]; // offset and size in bytes; size -1: NULL
    };

    std::string bytes;
    std::vector<Row> rows;
    size_t first = 0; // the index of the first row's record

    void add(sqlite3_stmt *st)
    {
        Row row;
        row.inode = quint64(sqlite3_column_int64(st, 1));
        row.modtime = sqlite3_column_int64(st, 2);
        row.type = sqlite3_column_int(st, 3);
        row.size = sqlite3_column_int64(st, 6);
        row.permissions = sqlite3_column_int(st, 7);
        row.serverHasIgnoredFiles = sqlite3_column_int(st, 8) != 0;
        row.recordedAt = sqlite3_column_int64(st, 11);
        for (int i = 0; i < 5; ++i) {
            const char *data = static_cast<const char *>(sqlite3_column_blob(st, textColumns[i]));
            const int size = sqlite3_column_bytes(st, textColumns[i]);
            row.text[i][0] = int(bytes.size());
            // An empty BLOB also comes as a null pointer and is marked -1. fill() then makes the
            // empty array that columnBlob() would have made.
            row.text[i][1] = data ? size : -1;
            if (data)
                bytes.append(data, size);
        }
        rows.push_back(row);
    }

    // The same record readFileRecord() makes of the row.
    void fill(SyncJournalFileRecord *records) const
    {
        for (const Row &row : rows) {
            const auto text = [&](int i) {
                return row.text[i][1] < 0 ? QByteArray() : QByteArray(bytes.data() + row.text[i][0], row.text[i][1]);
            };
            // The caller provides room for rows.size() records from this place on.
            SyncJournalFileRecord &rec = *records++;
            rec.path = text(0);
            rec.inode = row.inode;
            rec.modtime = row.modtime;
            rec.type = storedItemType(row.type);
            rec.etag = text(1);
            rec.fileId = text(2);
            rec.size = row.size;
            rec.remotePerm = RemotePermissions::fromRawValue(quint16(row.permissions));
            rec.serverHasIgnoredFiles = row.serverHasIgnoredFiles;
            rec.checksumHeader = text(3);
            rec.encryptedName = text(4);
            rec.recordedAt = row.recordedAt;
        }
    }
};

} // namespace

bool SyncJournalDb::getAllFileRecords(std::vector<SyncJournalFileRecord> *records)
{
    // Making a record allocates a block for each text: two helper threads do that, a chunk of rows at a
    // time, each into its own place, while this thread steps through the table. Rows beyond the count taken
    // first (written meanwhile) are made here; a small journal is read in one pass.
    records->clear();
    // A failed count gives 0 and leads to the one-pass branch, where the read itself reports the
    // error.
    const size_t count = size_t(std::max(0, fileRecordCount()));
    if (count <= RowChunk::capacity) {
        const bool ok = getAllFileRecords([records](SyncJournalFileRecord &&rec) { records->push_back(std::move(rec)); });
        if (!ok)
            records->clear();
        return ok;
    }
    // The vector gets its full size before the helpers start. They write through a bare pointer,
    // so nothing may resize it until both have ended.
    records->resize(count);
    SyncJournalFileRecord *const places = records->data();
    QMutex mutex;
    QWaitCondition changed;
    std::vector<std::unique_ptr<RowChunk>> chunks;
    std::deque<RowChunk *> ready;
    std::vector<RowChunk *> spare;
    bool reading = true;
    KZM::HelperThreads::Work helpers[2];
    const KZM::HelperThreads::Role roles[2] = { KZM::HelperThreads::RecordMaker, KZM::HelperThreads::RecordMaker2 };
    for (int i = 0; i < 2; ++i) {
        // The work refers to local variables of this function. Both helpers must therefore have
        // ended before it returns, which the wait() calls below see to.
        helpers[i] = KZM::HelperThreads::start(roles[i], [&] {
            QMutexLocker locker(&mutex);
            for (;;) {
                while (ready.empty() && reading)
                    changed.wait(&mutex);
                // An empty queue here means that reading has ended as well. Chunks still queued at
                // the end are thus worked off before a helper leaves.
                if (ready.empty())
                    return;
                RowChunk *chunk = ready.front();
                ready.pop_front();
                // Filling needs no lock: a chunk taken from the queue belongs to one helper, and
                // its rows go to a range of places no other chunk has.
                locker.unlock();
                chunk->fill(places + chunk->first);
                locker.relock();
                spare.push_back(chunk);
                changed.wakeAll();
            }
        });
    }

    size_t n = 0;
    std::vector<SyncJournalFileRecord> extra; // appended once the helpers are done with the places
    RowChunk *chunk = nullptr;
    const auto publish = [&] {
        QMutexLocker locker(&mutex);
        ready.push_back(chunk);
        chunk = nullptr;
        // The reader and the helpers wait on the same condition. Waking a single thread could
        // reach one that has nothing to do and leave the right one asleep.
        changed.wakeAll();
    };
    const bool ok = run(Query::AllFiles, {}, [&](sqlite3_stmt *st) {
        if (n >= count) {
            SyncJournalFileRecord rec;
            readFileRecord(st, &rec);
            extra.push_back(std::move(rec));
            ++n;
            return;
        }
        if (!chunk) {
            QMutexLocker locker(&mutex);
            // At most eight chunks exist, that is 8192 rows in flight. If the helpers fall behind,
            // the reader waits here with the journal locked; they take only the local mutex, so
            // they can still finish and hand a chunk back.
            while (spare.empty() && chunks.size() >= 8)
                changed.wait(&mutex);
            if (spare.empty()) {
                chunks.push_back(std::make_unique<RowChunk>());
                chunks.back()->rows.reserve(RowChunk::capacity);
                spare.push_back(chunks.back().get());
            }
            chunk = spare.back();
            spare.pop_back();
            chunk->bytes.clear();
            chunk->rows.clear();
            // The row number is also the index of its record, so the order of the table is kept
            // whichever helper finishes first.
            chunk->first = n;
        }
        chunk->add(st);
        ++n;
        // The second condition sends off the last, partly filled chunk. With 2500 records the
        // chunks start at 0, 1024 and 2048 and hold 1024, 1024 and 452 rows.
        if (chunk->rows.size() == RowChunk::capacity || n == count)
            publish();
    });
    // A chunk is left over when the table ended before the count was reached or the read broke
    // off.
    if (chunk)
        publish();
    {
        QMutexLocker locker(&mutex);
        // Set even when the read failed; otherwise the helpers would wait for more rows and the
        // wait below would not end.
        reading = false;
        changed.wakeAll();
    }
    for (KZM::HelperThreads::Work &helper : helpers)
        helper.wait();
    // Records were deleted since the count, so the places from n on were not filled and are cut
    // off.
    if (n < count)
        records->resize(n);
    std::move(extra.begin(), extra.end(), std::back_inserter(*records));
    if (!ok)
        records->clear();
    return ok;
}

// Makes the next run ask the server about this path. The ETags of the path and of the folders
// above it are spoiled in the table, and the filter keeps later stores from putting good ones back
// until clearEtagStorageFilter().
void SyncJournalDb::avoidReadFromDbOnNextSync(const QByteArray &path)
{
    const QByteArray hinted = trimmedPath(path);
    if (hinted.isEmpty())
        return; // the root is listed in every run
    QMutexLocker locker(&_mutex);
    // Entered before the database is tried, so the hint also covers records stored later if the
    // journal cannot be opened now.
    _etagStorageFilter.insert(hinted);
    if (!checkConnect() || !exec("SAVEPOINT hint", "avoid reading from the journal"))
        return;
    // The entry itself when it is a folder, and every folder above it.
    for (QByteArray folder = hinted; !folder.isEmpty(); folder.truncate(qMax(folder.lastIndexOf('/'), 0))) {
        run(Query::InvalidateFolderEtag, [&](sqlite3_stmt *st) {
            bindBlob(st, 1, folder);
            bindBlob(st, 2, invalidEtag);
        });
    }
    exec("RELEASE hint", "avoid reading from the journal");
}

void SyncJournalDb::avoidReadFromDbOnNextSync(const QString &path)
{
    avoidReadFromDbOnNextSync(path.toUtf8());
}

// Spoils the ETag of this one folder and adds no hint, so the next record stored for the folder
// may replace it.
void SyncJournalDb::invalidateFolderEtag(const QByteArray &folder)
{
    run(Query::InvalidateFolderEtag, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, trimmedPath(folder));
        bindBlob(st, 2, invalidEtag);
    });
}

// The flag does for records stored from now on what the statement does for those already in the
// table. Both are needed, as the running sync may still write folder records.
void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    _etagStorageFilterAll = true;
    run(Query::InvalidateAllFolderEtags, [&](sqlite3_stmt *st) { bindBlob(st, 1, invalidEtag); });
}

// Clears the inodes of the entry and of everything below it, then has the path looked up on the
// server again. An empty path or "/" does nothing.
void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    const QByteArray trimmed = trimmedPath(path);
    if (trimmed.isEmpty())
        return;
    QMutexLocker locker(&_mutex);
    // Local rename detection needs the old inode.
    run(Query::ClearInodes, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, trimmed);
        bindBlob(st, 2, trimmed + '/');
        bindBlob(st, 3, trimmed + '0');
    });
    avoidReadFromDbOnNextSync(trimmed);
}

// Sets modtime to 0 and empties the checksum of the entry and everything below it. Inode, size and
// ETag stay as they are.
bool SyncJournalDb::forgetLocalState(const QByteArray &path)
{
    const QByteArray trimmed = trimmedPath(path);
    if (trimmed.isEmpty())
        return true; // the root has no record
    QMutexLocker locker(&_mutex);
    return run(Query::ForgetLocalState, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, trimmed);
        bindBlob(st, 2, trimmed + '/');
        bindBlob(st, 3, trimmed + '0');
    });
}

// Ends the effect of the hints on later stores. Folder records already written with the invalid
// ETag keep it until they are stored anew.
void SyncJournalDb::clearEtagStorageFilter()
{
    QMutexLocker locker(&_mutex);
    _etagStorageFilter.clear();
    _etagStorageFilterAll = false;
}

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    DownloadInfo info;
    run(
        Query::GetDownload, [&](sqlite3_stmt *st) { bindBlob(st, 1, file.toUtf8()); },
        [&](sqlite3_stmt *st) {
            info.tmpfile = columnPath(st, 0);
            info.etag = columnBlob(st, 1);
            info.errorCount = sqlite3_column_int(st, 2);
            // Set only when a row was found; without one, or when the query fails, the caller gets
            // the info as constructed.
            info.valid = true;
        });
    return info;
}

// An info that is not valid deletes the entry. The delete statement has only the path as a
// parameter, so the other values are bound for the insert alone.
void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &info)
{
    run(info.valid ? Query::SetDownload : Query::DeleteDownload, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, file.toUtf8());
        if (info.valid) {
            bindBlob(st, 2, info.tmpfile.toUtf8());
            bindBlob(st, 3, info.etag);
            sqlite3_bind_int(st, 4, info.errorCount);
        }
    });
}

// Removes the entries whose file is not in keep and returns what they held. If the deletion fails
// it is rolled back, and the list comes back empty, since the entries are still in the journal.
QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QVector<DownloadInfo> removed;
    const bool ok = deleteStale(
        Query::AllDownloads, Query::DeleteDownload,
        [&](const QByteArray &path) { return keep.contains(Utility::fromUtf8Exact(path)); },
        [&](sqlite3_stmt *row) {
            DownloadInfo info;
            info.tmpfile = columnPath(row, 1);
            info.etag = columnBlob(row, 2);
            info.errorCount = sqlite3_column_int(row, 3);
            info.valid = true;
            removed.append(info);
        });
    return ok ? removed : QVector<DownloadInfo>();
}

QSet<QByteArray> SyncJournalDb::uploadsBegun()
{
    QSet<QByteArray> paths;
    run(Query::AllUploads, {}, [&](sqlite3_stmt *st) { paths.insert(columnBlob(st, 0)); });
    return paths;
}

int SyncJournalDb::downloadInfoCount()
{
    return count(Query::CountDownloads);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    UploadInfo info;
    run(
        Query::GetUpload, [&](sqlite3_stmt *st) { bindBlob(st, 1, file.toUtf8()); },
        [&](sqlite3_stmt *st) {
            info.chunk = sqlite3_column_int(st, 0);
            // Read and written as 64 bits, so that identifiers above the range of a signed int
            // pass through unchanged.
            info.transferId = uint(sqlite3_column_int64(st, 1));
            info.size = sqlite3_column_int64(st, 2);
            info.modtime = sqlite3_column_int64(st, 3);
            info.errorCount = sqlite3_column_int(st, 4);
            info.contentChecksum = columnBlob(st, 5);
            info.valid = true;
        });
    return info;
}

void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &info)
{
    run(info.valid ? Query::SetUpload : Query::DeleteUpload, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, file.toUtf8());
        if (info.valid) {
            sqlite3_bind_int(st, 2, info.chunk);
            sqlite3_bind_int64(st, 3, qint64(info.transferId));
            sqlite3_bind_int64(st, 4, info.size);
            sqlite3_bind_int64(st, 5, info.modtime);
            sqlite3_bind_int(st, 6, info.errorCount);
            bindBlob(st, 7, info.contentChecksum);
        }
    });
}

QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QVector<uint> removed;
    const bool ok = deleteStale(
        Query::AllUploads, Query::DeleteUpload,
        [&](const QByteArray &path) { return keep.contains(Utility::fromUtf8Exact(path)); },
        [&](sqlite3_stmt *row) { removed.append(uint(sqlite3_column_int64(row, 1))); });
    // On failure the deletion was undone, so no identifier is reported as removed.
    return ok ? removed : QVector<uint>();
}

QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QVector<PollInfo> infos;
    run(Query::AllPolls, {}, [&](sqlite3_stmt *st) {
        PollInfo info;
        info.file = columnPath(st, 0);
        info.modtime = sqlite3_column_int64(st, 1);
        info.url = columnText(st, 2);
        // Entries of older versions, or written by one, hold no state of the uploaded file.
        if (sqlite3_column_type(st, 4) != SQLITE_NULL) {
            info.inode = quint64(sqlite3_column_int64(st, 3));
            info.size = sqlite3_column_int64(st, 4);
            info.checksumHeader = columnBlob(st, 5);
            info.recordedAt = sqlite3_column_int64(st, 6);
        }
        infos.append(info);
    });
    return infos;
}

// An entry without a URL is deleted. Otherwise the row is replaced whole, so an uploaded state
// stored earlier does not survive a store without one.
void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    const bool remove = info.url.isEmpty();
    run(remove ? Query::DeletePoll : Query::SetPoll, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, info.file.toUtf8());
        if (remove)
            return;
        sqlite3_bind_int64(st, 2, info.modtime);
        bindText(st, 3, info.url);
        if (info.hasUploadedState()) {
            sqlite3_bind_int64(st, 4, qint64(info.inode));
            sqlite3_bind_int64(st, 5, info.size);
            bindBlob(st, 6, info.checksumHeader);
            sqlite3_bind_int64(st, 7, info.recordedAt != 0 ? info.recordedAt : recordTimeLocked());
        } else {
            // The statement is used again: it keeps what the last entry bound.
            for (int column = 4; column <= 7; ++column)
                sqlite3_bind_null(st, column);
        }
    });
}

SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    SyncJournalErrorBlacklistRecord record;
    if (file.isEmpty())
        return record;
    run(
        Query::GetBlacklist, [&](sqlite3_stmt *st) { bindBlob(st, 1, file.toUtf8()); },
        [&](sqlite3_stmt *st) {
            record.retryCount = sqlite3_column_int(st, 0);
            record.errorString = columnText(st, 1);
            // A stored category other than this one is read as Normal, so an unknown number cannot
            // reach the enum.
            record.errorCategory = sqlite3_column_int(st, 2) == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
                ? SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
                : SyncJournalErrorBlacklistRecord::Normal;
            record.lastTryModtime = sqlite3_column_int64(st, 3);
            record.lastTryEtag = columnBlob(st, 4);
            record.lastTryTime = sqlite3_column_int64(st, 5);
            record.ignoreDuration = sqlite3_column_int64(st, 6);
            record.renameTarget = columnPath(st, 7);
            // Set only with a row, so a record that comes back without a file means there is no
            // entry.
            record.file = file;
        });
    return record;
}

// Replaces the whole entry. An invalid record is ignored and does not delete; that is what
// wipeErrorBlacklistEntry() is for.
void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &record)
{
    if (!record.isValid())
        return;
    run(Query::SetBlacklist, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, record.file.toUtf8());
        sqlite3_bind_int(st, 2, record.retryCount);
        bindText(st, 3, record.errorString);
        sqlite3_bind_int(st, 4, record.errorCategory);
        sqlite3_bind_int64(st, 5, record.lastTryModtime);
        bindBlob(st, 6, record.lastTryEtag);
        sqlite3_bind_int64(st, 7, record.lastTryTime);
        sqlite3_bind_int64(st, 8, record.ignoreDuration);
        bindBlob(st, 9, record.renameTarget.toUtf8());
    });
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    if (!file.isEmpty())
        run(Query::DeleteBlacklist, [&](sqlite3_stmt *st) { bindBlob(st, 1, file.toUtf8()); });
}

void SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    deleteStale(Query::AllBlacklistPaths, Query::DeleteBlacklist,
        [&](const QByteArray &path) { return keep.contains(Utility::fromUtf8Exact(path)); });
}

int SyncJournalDb::errorBlackListEntryCount()
{
    return count(Query::CountBlacklist);
}

// Returns the number of entries removed, or -1 on failure. The lock spans both calls because
// sqlite3_changes() reports on the connection's last change, which could otherwise be another
// thread's.
int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    return run(Query::ClearBlacklist) ? sqlite3_changes(_db) : -1;
}

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList list;
    const bool read = run(
        Query::GetSelectiveSync, [&](sqlite3_stmt *st) { sqlite3_bind_int(st, 1, type); },
        [&](sqlite3_stmt *st) { list.append(columnPath(st, 0)); });
    // The flag lets the caller tell an empty list from one that could not be read; both come back
    // empty.
    if (ok)
        *ok = read;
    return read ? list : QStringList();
}

// Replaces the list of one type inside a savepoint. If any insert fails, the old list is back in
// place, and the caller learns of it only through the log.
void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect() || !exec("SAVEPOINT selective", "set selective sync list"))
        return;
    bool ok = run(Query::ClearSelectiveSync, [&](sqlite3_stmt *st) { sqlite3_bind_int(st, 1, type); });
    for (int i = 0; ok && i < list.size(); ++i) {
        ok = run(Query::AddSelectiveSync, [&](sqlite3_stmt *st) {
            sqlite3_bind_int(st, 1, type);
            // The position is stored as seq, and getSelectiveSyncList() sorts by it, so the list
            // comes back in the order given.
            sqlite3_bind_int(st, 2, i);
            bindText(st, 3, list.at(i));
        });
    }
    if (!ok)
        exec("ROLLBACK TO selective", "set selective sync list");
    // Runs after a rollback as well, since rolling back leaves the savepoint open.
    exec("RELEASE selective", "set selective sync list");
}

// The record's path is filled from the row, so it stays empty when the file has no conflict entry
// or the read fails.
ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord record;
    if (path.isEmpty())
        return record;
    run(
        Query::GetConflict, [&](sqlite3_stmt *st) { bindBlob(st, 1, path); },
        [&](sqlite3_stmt *st) {
            record.path = columnBlob(st, 0);
            record.baseFileId = columnBlob(st, 1);
            record.baseModtime = sqlite3_column_int64(st, 2);
            record.baseEtag = columnBlob(st, 3);
        });
    return record;
}

// A record that is not valid is ignored; an existing entry for the same path is replaced.
void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    if (!record.isValid())
        return;
    run(Query::SetConflict, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, record.path);
        bindBlob(st, 2, record.baseFileId);
        sqlite3_bind_int64(st, 3, record.baseModtime);
        bindBlob(st, 4, record.baseEtag);
    });
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    run(Query::DeleteConflict, [&](sqlite3_stmt *st) { bindBlob(st, 1, path); });
}

QList<QByteArray> SyncJournalDb::conflictRecordPaths()
{
    QList<QByteArray> paths;
    run(Query::AllConflictPaths, {}, [&](sqlite3_stmt *st) { paths.append(columnBlob(st, 0)); });
    return paths;
}

QByteArray SyncJournalDb::dataFingerprint()
{
    return keyValue(dataFingerprintKey);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &fingerprint)
{
    setKeyValue(dataFingerprintKey, fingerprint);
}

// A missing key, an empty value and a failed read all give an empty array.
QByteArray SyncJournalDb::keyValue(const QByteArray &key)
{
    QByteArray value;
    run(
        Query::GetValue, [&](sqlite3_stmt *st) { bindBlob(st, 1, key); },
        [&](sqlite3_stmt *st) { value = columnBlob(st, 0); });
    return value;
}

// Overwrites an earlier value of the same key. A failure shows only in the log.
void SyncJournalDb::setKeyValue(const QByteArray &key, const QByteArray &value)
{
    run(Query::SetValue, [&](sqlite3_stmt *st) {
        bindBlob(st, 1, key);
        bindBlob(st, 2, value);
    });
}

} // namespace KZM
