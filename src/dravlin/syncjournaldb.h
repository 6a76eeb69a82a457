#pragma once

#include "dravlinlib.h"
#include "pathset.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace KZM {

/**
 * The journal of one sync folder: an SQLite database that records the synced state of every file and
 * folder, plus partial downloads, resumable uploads, upload polls, the error blacklist, the selective-sync
 * lists, conflict copies and the server's data fingerprint.
 *
 * Every public operation may be called from any thread (one connection, guarded by a recursive mutex)
 * and on a closed journal, which it opens (and creates) first. Paths are relative to the sync folder,
 * UTF-8, without a leading "/". Writes outside a transaction are durable at once; commit() and
 * commitIfNeededAndStartNewTransaction() open a transaction that lasts until the next commit or close().
 * A database that SQLite finds corrupt when opening is moved aside and a fresh one is created.
 */
class DRAVLIN_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT

public:
    /** An unfinished download: the temporary file (relative to the folder) and the version it holds. */
    struct DownloadInfo
    {
        QString tmpfile;
        QByteArray etag;
        int errorCount = 0;
        bool valid = false;
    };

    /** A chunked upload to resume. */
    struct UploadInfo
    {
        int chunk = 0;
        uint transferId = 0;
        qint64 size = 0;
        qint64 modtime = 0;
        int errorCount = 0;
        bool valid = false;
        QByteArray contentChecksum;
    };

    /** An upload the server finishes asynchronously, to be polled at @c url. */
    struct PollInfo
    {
        QString file;
        QString url;
        qint64 modtime = 0;
        /**
         * The file the upload read, which its record names once the server has finished, whatever stands at
         * the path by then: inode, size (with the time above) and content checksum, and the moment before which
         * none of it was read (0 when stored: the record time). Entries of older versions lack it: size -1.
         */
        quint64 inode = 0;
        qint64 size = -1;
        QByteArray checksumHeader = QByteArray();
        qint64 recordedAt = 0;

        bool hasUploadedState() const { return size >= 0; }
    };

    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1, ///< folders not synchronised; "/" alone: the whole folder
        SelectiveSyncWhiteList = 2, ///< folders the user confirmed; "/" alone: hold no big folder back
        SelectiveSyncUndecidedList = 3, ///< new big or external folders waiting for the user
    };

    /** Does not open or create anything. */
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    /**
     * The journal's file name for one folder connection: deterministic, distinct per server URL, remote
     * path and user, visible (no leading ".").
     */
    static QString makeDbName(const QUrl &remoteUrl, const QString &remotePath, const QString &user);

    /** Takes over a journal kept under an older name. There were none, so this only returns true. */
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);

    /** True when the database file exists; creates nothing. */
    bool exists();
    /** Opens the database, creating it if need be; false when that fails. */
    bool isConnected();
    /** Commits an open transaction and releases the database file. The next operation reopens it. */
    void close();
    QString databaseFilePath() const;

    /** Commits what is pending (the label is only logged) and, with @p startTrans, opens a new transaction. */
    void commit(const QString &context, bool startTrans = true);
    void commitIfNeededAndStartNewTransaction(const QString &context);

    // File records.

    /**
     * Reads the record of @p path into @p rec. False only on a database error; without a record it returns
     * true and leaves @p rec default (invalid).
     */
    bool getFileRecord(const QByteArray &path, SyncJournalFileRecord *rec);
    bool getFileRecord(const QString &path, SyncJournalFileRecord *rec);
    /**
     * Stores the whole record, replacing an older one. A folder record that is, or lies above, a path
     * named by avoidReadFromDbOnNextSync() since the last clearEtagStorageFilter() keeps "_invalid_" as ETag.
     */
    bool setFileRecord(const SyncJournalFileRecord &rec);
    /** As setFileRecord(), but an empty checksum header keeps the stored one. */
    bool setFileRecordMetadata(const SyncJournalFileRecord &rec);
    /**
     * Updates only modification time, size and inode of an existing record: a local state just compared with
     * the record's content. Its moment of writing becomes the record time, or @p modtime where that is later.
     */
    bool updateLocalMetadata(const QString &path, qint64 modtime, qint64 size, quint64 inode);
    /**
     * The moment (seconds since the epoch) that records stored from now on without one of their own
     * (SyncJournalFileRecord::recordedAt 0) count as written at; 0, the default, is the moment of each write.
     * The engine sets the start of each run: the local state a run records was read after it. A record stored
     * over one of the same local state keeps the older moment.
     */
    void setRecordTime(qint64 secs);
    /** Deletes the record of @p path and, with @p recursively, every record below "path/". */
    bool deleteFileRecord(const QString &path, bool recursively = false);
    /**
     * Moves the records below the folder @p from (not its own) to the same places below @p to, replacing what
     * is there, all or nothing. An encrypted name below the folder's name on the server, @p fromOnServer (empty:
     * @p from), moves below @p toOnServer (empty: @p to). False on a database error, with nothing moved.
     */
    bool moveRecordsBelow(const QByteArray &from, const QByteArray &to, const QByteArray &fromOnServer = QByteArray(),
        const QByteArray &toOnServer = QByteArray());
    /** Deletes every file record. */
    bool clearFileTable();
    /**
     * After a run: deletes every record whose path is neither in @p filepathsToKeep nor equal to or below
     * one of @p prefixesToKeep.
     */
    bool postSyncCleanup(const QSet<QString> &filepathsToKeep, const QSet<QString> &prefixesToKeep);
    /**
     * The same with the paths to keep in UTF-8, as the records are keyed. Below the folders @p movedFolders,
     * where this run's folder moves took the records along, a record the run did not see is of an entry it left
     * alone for the next run: it stays, and the next run lists the folders above it on the server again.
     */
    bool postSyncCleanup(const PathSet &filepathsToKeep, const QSet<QString> &prefixesToKeep,
        const QSet<QByteArray> &movedFolders = {});
    /** The number of file records; 0 when the journal cannot be read. */
    int fileRecordCount();
    /**
     * Hands each record directly in the folder @p folder ("" for the sync folder itself) to @p sink, not those
     * further below; @p sink must not call the journal. False on a database error.
     */
    bool getFileRecordsInFolder(const QByteArray &folder, const std::function<void(SyncJournalFileRecord &&)> &sink);
    /**
     * Hands each record whose encrypted name is not its path to @p sink: the entries the server knows under
     * names of its own, which only end-to-end-encrypted folders hold. @p sink must not call the journal. False
     * on a database error.
     */
    bool getFileRecordsWithServerNames(const std::function<void(SyncJournalFileRecord &&)> &sink);
    /**
     * Hands every file record to @p sink in one pass, for the sync core's start; @p sink must not call the
     * journal. False on a database error.
     */
    bool getAllFileRecords(const std::function<void(SyncJournalFileRecord &&)> &sink);
    /**
     * Every file record into @p records (replacing what it held), in the order the one-pass variant hands
     * them out; the rows are made into records on helper threads while this one reads on. False on a
     * database error.
     */
    bool getAllFileRecords(std::vector<SyncJournalFileRecord> *records);

    // Re-discovery hints.

    /**
     * The next run lists @p path (a file or a folder, "/" at either end ignored) and the folders above it
     * on the server again instead of taking them from the journal; this holds even against folder records
     * written later in a running sync, until clearEtagStorageFilter().
     */
    void avoidReadFromDbOnNextSync(const QByteArray &path);
    void avoidReadFromDbOnNextSync(const QString &path);
    /**
     * A record left @p folder in this run: the next run lists it on the server again, and the folders above it,
     * unless a later write of its record in this run gives it an ETag (unlike avoidReadFromDbOnNextSync()).
     */
    void invalidateFolderEtag(const QByteArray &folder);
    /** The next run lists every remote folder again. */
    void forceRemoteDiscoveryNextSync();
    /** The next run takes a rename of @p path (or of anything below it) for a removal plus a new item. */
    void avoidRenamesOnNextSync(const QByteArray &path);
    /**
     * The records of @p path and below keep what the server had, but not the time and checksum of the local
     * entries they were compared with: a local file found there next time counts as changed. The inodes stay:
     * they still tell which local folders were encrypted ones.
     */
    bool forgetLocalState(const QByteArray &path);
    /** Called at the start of each run: earlier hints no longer need protecting. */
    void clearEtagStorageFilter();

    // Partial downloads, keyed by the item's path.

    /** Invalid when none is stored. */
    DownloadInfo getDownloadInfo(const QString &file);
    /** Stores @p info; an invalid one clears the entry. */
    void setDownloadInfo(const QString &file, const DownloadInfo &info);
    /** Removes every entry whose path is not in @p keep and returns the removed ones. */
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();

    // Resumable uploads, keyed by the item's path.

    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &info);
    /** Removes every entry whose path is not in @p keep and returns their transfer ids. */
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);
    /** The files with an upload begun and not recorded yet. */
    QSet<QByteArray> uploadsBegun();

    // Upload polls.

    /** Every entry, ordered by path. */
    QVector<PollInfo> getPollInfos();
    /** Stores @p info; an empty URL removes the entry of that file. */
    void setPollInfo(const PollInfo &info);

    // Error blacklist, keyed by the record's file.

    /** Invalid when none is stored. */
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &record);
    void wipeErrorBlacklistEntry(const QString &file);
    void deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);
    int errorBlackListEntryCount();
    /** Removes every entry and returns how many there were (-1 on a database error). */
    int wipeErrorBlacklist();

    // Selective sync: folder paths ending in "/", kept in the order and with the repeats given.

    /** The stored list; @p ok (if given) false on a database error. */
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    /** Replaces the whole list of @p type. */
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);

    // Conflict copies.

    /** Invalid when none is stored. */
    ConflictRecord conflictRecord(const QByteArray &path);
    void setConflictRecord(const ConflictRecord &record);
    void deleteConflictRecord(const QByteArray &path);
    QList<QByteArray> conflictRecordPaths();

    /** The server's data fingerprint stored after the last successful run; empty when none. */
    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &fingerprint);

    /** A value a user of the journal keeps under its own @p key; empty when none is stored. */
    QByteArray keyValue(const QByteArray &key);
    void setKeyValue(const QByteArray &key, const QByteArray &value);

private:
    enum class Query;

    bool checkConnect();
    bool openDatabase(bool *corrupt);
    bool createSchema();
    // Adds @p column to @p table unless it has it already.
    bool addMissingColumn(const char *table, const char *column, const char *definition);
    void setAsideCorruptDatabase();
    void closeLocked();
    bool exec(const char *sql, const char *context);
    sqlite3_stmt *statement(Query query);
    // Runs @p query (opening the journal first) with the values @p bind sets, handing each result row to
    // @p row. False on any failure.
    bool run(Query query, const std::function<void(sqlite3_stmt *)> &bind = {},
        const std::function<void(sqlite3_stmt *)> &row = {});
    int count(Query query);
    bool storeFileRecord(const SyncJournalFileRecord &rec, Query query);
    qint64 recordTimeLocked() const;
    bool etagStorageFilterCovers(const QByteArray &folderPath) const;
    // Runs @p work inside a savepoint: what it wrote stays only when it returns true.
    bool allOrNothing(const char *context, const std::function<bool()> &work);
    // Deletes the rows of @p selectAll (path first) that @p keep refuses, all or none; @p onRemoved sees each.
    bool deleteStale(Query selectAll, Query deleteOne, const std::function<bool(const QByteArray &)> &keep,
        const std::function<void(sqlite3_stmt *row)> &onRemoved = {});

    QRecursiveMutex _mutex; // guards everything below
    const QString _dbFile;
    sqlite3 *_db = nullptr;
    QHash<int, sqlite3_stmt *> _statements;
    bool _inTransaction = false;
    QSet<QByteArray> _etagStorageFilter;
    bool _etagStorageFilterAll = false;
    qint64 _recordTime = 0;
};

} // namespace KZM
