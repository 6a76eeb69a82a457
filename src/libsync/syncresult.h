#pragma once

#include "tallowmeresynclib.h"

#include "syncfileitem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace KZM {

/**
 * The outcome of one folder's current or last sync run: its status, the errors collected, and per-kind
 * counters of the completed items with the first item of each kind. A plain value, owned by the folder.
 */
class TALLOWMERESYNC_EXPORT SyncResult
{
    Q_DECLARE_TR_FUNCTIONS(SyncResult)
public:
    // The numbers are stored and compared by callers; keep them.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
        WaitingForAnswer = 10, ///< the run stopped to ask the user; the folder waits for the answer
    };

    SyncResult() = default;

    /** Back to a fresh value: status Undefined, no time, no folder, nothing counted. */
    void reset();

    Status status() const { return _status; }
    /** Also stamps the sync time with the current UTC time. */
    void setStatus(Status status);
    /** When the status was last set; invalid before the first setStatus(). */
    QDateTime syncTime() const { return _syncTime; }
    /** The status in plain English, for log lines; empty for an unknown value. */
    QString statusString() const;

    void setFolder(const QString &folder) { _folder = folder; }
    QString folder() const { return _folder; }

    void appendErrorString(const QString &error) { _errors.append(error); }
    QStringList errorStrings() const { return _errors; }
    /** The first error, empty when there is none. */
    QString errorString() const { return _errors.value(0); }
    void clearErrors() { _errors.clear(); }

    /** Counts one item the propagation finished. */
    void processCompletedItem(const SyncFileItemPtr &item);

    bool unsyncedFilesFound() const { return _unsyncedFilesFound; }
    /**
     * Items the run was to sync failed and were left out: a soft error, or held back by the error blacklist
     * after an earlier failure. Items left out on purpose (ignore list, hidden names, decoys) do not count.
     */
    bool itemsLeftOut() const { return _itemsLeftOut; }
    bool structureChanged() const { return _structureChanged; }

    int newCount() const { return _newCount; }
    int removedCount() const { return _removedCount; }
    int updatedCount() const { return _updatedCount; }
    int renamedCount() const { return _renamedCount; }
    int newConflictCount() const { return _newConflictCount; }
    int oldConflictCount() const { return _oldConflictCount; }
    /** The folder raises it when it finds more conflict files than the run counted. */
    void setOldConflictCount(int count) { _oldConflictCount = count; }
    int errorCount() const { return _errorCount; }
    int lockedCount() const { return _lockedCount; }

    SyncFileItemPtr firstNew() const { return _firstNew; }
    SyncFileItemPtr firstRemoved() const { return _firstRemoved; }
    SyncFileItemPtr firstUpdated() const { return _firstUpdated; }
    SyncFileItemPtr firstRenamed() const { return _firstRenamed; }
    SyncFileItemPtr firstNewConflict() const { return _firstNewConflict; }
    SyncFileItemPtr firstError() const { return _firstError; }
    SyncFileItemPtr firstLocked() const { return _firstLocked; }

private:
    void countDownloaded(const SyncFileItemPtr &item);

    Status _status = Undefined;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
    bool _unsyncedFilesFound = false; ///< some items were not synchronised
    bool _itemsLeftOut = false;
    bool _structureChanged = false; ///< a folder was created, removed, renamed or changed type

    // The first four count downloads only: local changes are not counted.
    int _newCount = 0;
    int _removedCount = 0;
    int _updatedCount = 0;
    int _renamedCount = 0;
    int _newConflictCount = 0;
    int _oldConflictCount = 0;
    int _errorCount = 0;
    int _lockedCount = 0;

    // The first item of each count; kept until reset().
    SyncFileItemPtr _firstNew;
    SyncFileItemPtr _firstRemoved;
    SyncFileItemPtr _firstUpdated;
    SyncFileItemPtr _firstRenamed;
    SyncFileItemPtr _firstNewConflict;
    SyncFileItemPtr _firstError;
    SyncFileItemPtr _firstLocked;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::SyncResult)
