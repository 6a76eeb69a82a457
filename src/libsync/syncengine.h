#pragma once

#include "tallowmeresynclib.h"

#include "account.h"
#include "checksums.h"
#include "filelock.h"
#include "pathset.h"
#include "progressdispatcher.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "trelk.h"
#include "utility.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QThread>

#include <memory>
#include <set>

class ExcludedFiles;

namespace KZM {

class DiscoveryMainThread;
class CleanupPollsJob;
class KestrumPropagator;
class SyncFileStatusTracker;
class SyncJournalDb;

/** How the sync core reads the local tree. */
enum LocalDiscoveryStyle {
    FilesystemOnly = 0, ///< every local folder from the disk
    DatabaseAndFilesystem = 1, ///< from the disk only where shouldDiscoverLocally() says so, the rest from the journal
};

/**
 * Runs the sync runs of one sync folder: discovery on a worker thread (remote folders listed through the main
 * thread), reconcile, the walk into sync items, the checks, propagation and the journal's upkeep. Only one run
 * is active in the whole process at a time. Main thread only, except the update step.
 */
class TALLOWMERESYNC_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    enum FollowUp {
        FollowUpNone = 0,
        FollowUpNow = 1, ///< another run should start at once
        FollowUpLater = 2, ///< the run could not start (no local folder, disk full)
    };

    /** @p localPath is absolute and ends in "/"; @p journal is the folder's and outlives the engine. */
    SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal);
    ~SyncEngine() override;

    /**
     * Starts a run; it goes on through the event loop and ends with finished(). The first run takes the
     * journal's lock (a "-lock" file beside it) and the engine keeps it: while another engine, in this program
     * or another, holds it, a run ends at once with an error and a later run is asked for.
     */
    Q_INVOKABLE void startSync();

    /** Asks the current run to stop; it still ends with finished(false). */
    void abort();

    /** 0 none, positive bytes per second, negative a percentage; upload first. */
    void setNetworkLimits(int upload, int download);

    /** For the next run: the style and, in style 1, the relative paths to read from the disk. */
    void setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QByteArray> paths = {});
    /** Whether the local folder @p path (relative, "" for the root) is read from the disk in this run. */
    bool shouldDiscoverLocally(const QByteArray &path) const;

    /**
     * Whether the propagator changed the local path @p fn (compared as given) since the current or last run
     * started. What it left there is in the journal; a change since is the user's all the same.
     */
    bool wasFileTouched(const QString &fn) const;

    AccountPtr account() const;
    bool isRunning() const { return running; }
    /** Whether a run was asked for and waits for the upload polls of the previous one; abort() ends it. */
    bool isStarting() const;
    FollowUp followUpRequest() const { return followUp; }
    /** The last run left part of its plan to the follow-up run, which must then read the whole local tree. */
    bool followUpNeedsFullLocalDiscovery() const { return _planWaitsForFollowUp; }
    LocalDiscoveryStyle previousDiscoveryStyle() const { return _previousDiscoveryStyle; }
    ExcludedFiles &exclusionList() { return *_excludedFiles; }
    SyncFileStatusTracker &statusTracker() { return *_syncFileStatusTracker; }
    SyncJournalDb *journalDb() const { return _journal; }
    QString localPath() const { return _localPath; }
    void setSyncOptions(const SyncOptions &options) { _syncOptions = options; }
    SyncOptions syncOptions() const { return _syncOptions; }
    /** Hidden files are left out of the sync on both sides. */
    void setSkipHidden(bool skip);
    bool ignoreHiddenFiles() const;

    static QString trelkErrorToString(trelk_status_codes_e err);
    /** Reports @p message as a normal sync error. */
    void trelkError(const QString &message);

    // The checks and the journal upkeep of a run; each run calls them itself.

    /** Holds @p item back when it failed recently and has not changed since. True when it was held back. */
    bool checkErrorBlacklisting(SyncFileItem &item);
    void deleteStaleDownloadInfos(const SyncFileItemVector &items);
    void deleteStaleUploadInfos(const SyncFileItemVector &items);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items);
    /** Keeps the journal's conflict records in step with the conflict copies on disk. */
    void conflictRecordMaintenance();
    /** Refuses, undoes or ignores upload-side changes the server would not accept; @p items is sorted. */
    void checkForPermission(SyncFileItemVector &items);
    /** The server's permissions of @p file (relative; "" for the folder's root) as discovery saw them. */
    RemotePermissions getPermissions(const QString &file) const;

    /** True while any engine of the process has a run going. */
    static bool s_anySyncRunning;
    /** Files changed more recently than this (ms) are not uploaded yet. */
    static qint64 minimumFileAgeForUpload;

signals:
    void trelkUnavailable();
    /**
     * The remote root's ETag, as the folder's ETag check reads it: in every run the one discovery saw, and at
     * the end of a run that changed the server the one after those changes, when they were all there was.
     */
    void rootEtag(const QString &);
    /** The final item list, just before propagation. */
    void aboutToPropagate(KZM::SyncFileItemVector &);
    void itemCompleted(const KZM::SyncFileItemPtr &);
    void transmissionProgress(const KZM::ProgressInfo &progress);
    void syncError(const QString &message, KZM::ErrorCategory category = KZM::ErrorCategory::Normal);
    void finished(bool success);
    void started();
    /**
     * The run would remove files and keeps none unchanged. @p up counts the removals that go to the server (the
     * entries were removed here), @p down those that come from it; @p direction is the side that holds all or
     * most of them (Up when there are as many of each). Set @p *cancel to end the run here, before anything is
     * changed: a receiver that has to ask the user does so, and gives the answer to a later run (no event loop
     * may run in the receiver: it would hold every folder's runs).
     */
    void aboutToRemoveAllFiles(KZM::SyncFileItem::Direction direction, bool *cancel, int up, int down);
    /**
     * The server sends many changes back in time; set @p *restore to keep the local files, or @p *cancel to end
     * the run here as aboutToRemoveAllFiles() does.
     */
    void aboutToRestoreBackup(bool *restore, bool *cancel);
    void newBigFolder(const QString &folder, bool isExternal);
    void newSystemShareFolder(const QString &folder);
    void newExternalFolder(const QString &folder);
    void seenLockedFile(const QString &fileName);

private slots:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QString &);
    void slotNewItem(const KZM::SyncFileItemPtr &item);
    void slotItemCompleted(const KZM::SyncFileItemPtr &item);
    void slotFinished(bool success);
    void slotProgress(const KZM::SyncFileItem &item, qulonglong current);
    void slotDiscoveryJobFinished(int updateResult);
    void slotCleanPollsJobAborted(const QString &error);
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();

private:
    int treewalkFile(trelk_file_stat_s *file, trelk_file_stat_s *other, bool remote);
    void handleSyncError(trelk_s *context, const char *state);
    /** Invalidates every folder's ETag in the journal when the exclusion settings differ from the last run's. */
    void listAgainWhenExclusionsChanged();
    /** Ends the run as aborted when an abort came after the update step had returned; true then. */
    bool endIfAborted();
    void finalize(bool success);
    /** Takes or keeps the journal's lock; false while another engine holds it. */
    bool lockJournal();
    QString adjustRenamedPath(const QString &original) const;
    /**
     * Where the source @p original of a move to @p target is when its job runs: below the new name of the folders
     * renamed in this run that hold @p target (their jobs hold the move's and run first), not of any other.
     */
    QString adjustRenamedSource(const QString &original, const QString &target) const;
    /** Keeps the local side of what the server's changes would undo; returns the items it changed. */
    SyncFileItemVector restoreOldFiles(SyncFileItemVector &items);
    void moveRecordAlong(const SyncFileItem &item);
    void checkInvalidFileNames(SyncFileItemVector &items);
    /** Whether discovery leaves the entry @p path (UTF-8, relative) out for its name: excluded, hidden, not UTF-8. */
    bool leftOutByName(const QByteArray &path, bool folder) const;
    /** Why the file @p relativePath is left out of this folder, as discovery tells it; empty when it is not. */
    QString excludedNameReason(const QString &relativePath) const;
    void startPropagation(SyncFileItemVector &items, bool typeChangeFirst, int typeChangeCount, bool removeFirst,
        int removeEnd);

    QMap<QString, SyncFileItemPtr> itemMap;
    AccountPtr _account;
    std::unique_ptr<trelk_s> coreContext;
    bool needsUpdate = false;
    bool running = false;
    QString _localPath;
    QString _remotePath;
    QString remoteRootEtag; ///< the first one this run's discovery saw
    SyncJournalDb *_journal;
    FileLock _journalLock;
    QPointer<DiscoveryMainThread> mainThreadDiscovery;
    QPointer<CleanupPollsJob> _cleanupPollsJob;
    QSharedPointer<KestrumPropagator> propagator;
    PathSet seenFiles; ///< UTF-8, as the journal keys its records
    QSet<QString> unavailablePaths;
    /// A tree walk of this run stopped early: seenFiles misses what it never reached.
    bool treeWalkFailed = false;
    QThread _thread;
    std::unique_ptr<ProgressInfo> _progressInfo;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    std::unique_ptr<SyncFileStatusTracker> _syncFileStatusTracker;
    Utility::StopWatch _stopWatch;
    QHash<QString, QString> renamedFolders;
    QSet<QString> foldersRenamedDone; // the old names of the folders whose rename went through in this run
    bool hasNoneFiles = false;
    bool hasRemoveFile = false;
    bool hasForwardInTimeFiles = false;
    int backInTimeFiles = 0;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    std::unique_ptr<TrelkChecksumHook> _checksumHook;
    FollowUp followUp = FollowUpNone;
    bool _planWaitsForFollowUp = false;
    // Local paths the propagator changed since the current or last run started.
    QSet<QString> touchedFiles;
    QSet<QString> uniqueErrors;
    LocalDiscoveryStyle _previousDiscoveryStyle = FilesystemOnly;
    LocalDiscoveryStyle discoveryStyle = FilesystemOnly;
    std::set<QByteArray> discoveryPaths;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::SyncFileItem::Direction)
Q_DECLARE_METATYPE(KZM::SyncFileItem::Status)
