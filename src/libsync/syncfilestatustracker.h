#pragma once

#include "tallowmeresynclib.h"

#include "syncfileitem.h"
#include "syncfilestatus.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

class ExcludedFiles;

namespace KZM {

class SyncEngine;
class SyncJournalDb;

/**
 * The file-manager status of every path of one sync folder: in sync, syncing, warning, error or unknown.
 * It follows the runs of the folder's sync engine and announces each change with fileStatusChanged().
 * GUI thread only.
 */
class TALLOWMERESYNC_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    /** Follows the runs of @p engine, which owns the tracker. */
    explicit SyncFileStatusTracker(SyncEngine *engine);

    /**
     * The status of @p relativePath (no trailing "/"; empty for the folder itself). Asks the exclusion
     * matcher and the journal.
     */
    SyncFileStatus fileStatus(const QString &relativePath);

    /** Orders paths ignoring case, so problem paths that differ only in case are one entry. */
    struct TALLOWMERESYNC_EXPORT PathComparator
    {
        bool operator()(const QString &lhs, const QString &rhs) const;
    };
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

public slots:
    /** @p fileName: the absolute path of a file the folder's watcher saw change; it shows SYNC until the next propagation. */
    void slotPathTouched(const QString &fileName);

signals:
    /** @p systemFileName: absolute local path without a trailing "/". */
    void fileStatusChanged(const QString &systemFileName, KZM::SyncFileStatus fileStatus);

private slots:
    void slotAboutToPropagate(KZM::SyncFileItemVector &items);
    void slotItemCompleted(const KZM::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    enum SharedFlag { UnknownShared = 0, NotShared = 1, Shared = 2 };
    enum PathKnownFlag { PathUnknown = 0, PathKnown = 1 };

    static SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap);
    static SharedFlag sharedFlagOf(const SyncFileItem &item);
    QString getSystemDestination(const QString &relativePath) const;
    SyncFileStatus resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedFlag,
        PathKnownFlag isPathKnown = PathKnown);
    void emitStatus(const QString &relativePath, const SyncFileStatus &status);
    void emitCountedStatus(const QString &relativePath, SharedFlag sharedFlag);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag);
    void invalidateParentPaths(const QString &path);

    SyncEngine *_syncEngine;
    ProblemsMap _syncProblems; ///< paths whose last sync ended in an error or a warning
    QSet<QString> _touchedPaths; ///< changed on disk since the last propagation started
    QHash<QString, int> _syncCount; ///< items at or below a path being propagated now
};

} // namespace KZM
