#pragma once

#include "tallowmeresynclib.h"

#include "kestrumpropagator.h"

#include <QByteArray>
#include <QString>

namespace KZM {

/** The local part of a full server file id: its first 8 bytes (all of it when shorter). */
TALLOWMERESYNC_EXPORT QByteArray localFileIdFromFullId(const QByteArray &id);

/**
 * True when the local file at @p absolutePath is not the one the file record @p record describes: it cannot be
 * read, its size differs, or its checksum differs (or the record has none) where its time or inode differ
 * from the record's or the record is as new as the file (SyncJournalFileRecord::fileAsNewAsRecord()). A
 * record without an inode compares none.
 */
TALLOWMERESYNC_EXPORT bool fileDiffersFromRecord(const QString &absolutePath, const SyncJournalFileRecord &record);

/**
 * True when the local entry at @p absolutePath is not what the journal holds under @p journalPath: no
 * record, another kind, or a file that differs from its record (fileDiffersFromRecord()). Links and the
 * partial files of cut downloads (isDownloadTmpFileName()) count as unchanged. Local deletions keep what
 * changed after discovery.
 */
TALLOWMERESYNC_EXPORT bool changedSinceRecorded(SyncJournalDb *journal, const QString &absolutePath,
    const QString &journalPath);

/**
 * Deletes a local file or folder (or moves it to the trash) and then its journal records. Runs at once
 * inside start().
 */
class TALLOWMERESYNC_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;

private:
    /**
     * Empties and removes the folder at the item's path + @p path (empty or starting with "/"). Entries
     * that could be removed lose their journal records at once when something else failed. True when the
     * folder itself is gone.
     */
    bool removeRecursively(const QString &path);
    /** The error text for an entry kept because it changed after discovery. */
    QString keptText(const QString &absolutePath) const;

    QString _error;
    bool _moveToTrash = false;
    bool _removalFailed = false; ///< something that was to go could not be removed
};

/** Creates a local folder and gives it a placeholder journal record until its content is done. */
class TALLOWMERESYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;

    /** A file standing where the folder goes is deleted first (a file became a folder on the server). */
    void setDeleteExistingFile(bool enabled) { _deleteExistingFile = enabled; }

private:
    bool _deleteExistingFile = false;
};

/** Renames or moves a local file or folder and moves its journal record along. */
class TALLOWMERESYNC_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
    /** A folder rename runs alone: what lies inside it is addressed under the new name. */
    JobParallelism parallelism() override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }
};

} // namespace KZM
