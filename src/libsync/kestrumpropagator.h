#pragma once

#include "tallowmeresynclib.h"

#include "account.h"
#include "bandwidthmanager.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"

#include <QAtomicInt>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>

namespace KZM {

class AbstractNetworkJob;
class EncryptedFolderSession;
class FolderSettler;
class KestrumPropagator;
class PropagatorCompositeJob;

/** Free bytes a download must leave on the local volume: KESTRUM_FREE_SPACE_BYTES or 250,000,000. */
TALLOWMERESYNC_EXPORT qint64 freeSpaceLimit();

/**
 * Free bytes below which no run starts: KESTRUM_CRITICAL_FREE_SPACE_BYTES or 50,000,000, held to
 * 0 … freeSpaceLimit().
 */
TALLOWMERESYNC_EXPORT qint64 criticalFreeSpaceLimit();

/**
 * One unit of propagation work in the propagator's job tree. Its QObject parent is always the propagator,
 * which owns it; a composite deletes a sub job (deleteLater) once it reported finished(). Main thread only.
 */
class TALLOWMERESYNC_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT
public:
    enum JobState {
        NotYetStarted = 0,
        Running = 1,
        Finished = 2,
    };

    enum JobParallelism {
        FullParallelism = 0, ///< later jobs may start while this one runs
        WaitForFinished = 1, ///< nothing after this job in its composite starts before it finished
    };

    enum AbortType {
        Synchronous = 0, ///< stop at once; no abortFinished()
        Asynchronous = 1, ///< stop, let pending network work end, then emit abortFinished()
    };
    Q_ENUM(AbortType)

    explicit PropagatorJob(KestrumPropagator *propagator);

    virtual JobParallelism parallelism() { return FullParallelism; }
    /** True lets the scheduler start it beside the normal transfer limit. */
    virtual bool isLikelyFinishedQuickly() { return false; }
    /** Bytes this job still has to write to the local disk. */
    virtual qint64 committedDiskSpace() const { return 0; }

    /** The owning propagator; null while the propagator is being destroyed. */
    KestrumPropagator *propagator() const;

    JobState _state = NotYetStarted;
    /** The composite that runs this job; item jobs queue conflict-copy uploads there. May be null. */
    PropagatorCompositeJob *_associatedComposite = nullptr;

public Q_SLOTS:
    /** With Asynchronous the job reports abortFinished() once its pending work ended. */
    virtual void abort(KZM::PropagatorJob::AbortType abortType);

    /** Starts this job or one job below it; true when something was started. */
    virtual bool scheduleSelfOrChild() = 0;

Q_SIGNALS:
    /** Emitted exactly once when the job ends. */
    void finished(KZM::SyncFileItem::Status status);
    void abortFinished(KZM::SyncFileItem::Status status = SyncFileItem::NormalError);

private:
    Q_DISABLE_COPY(PropagatorJob)
};

/**
 * The job of one sync item. Subclasses implement start() and end, exactly once, in done(); a job that is
 * aborted before it ends may stay unreported. Deleting the job removes it from the propagator's active jobs.
 */
class TALLOWMERESYNC_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateItemJob(KestrumPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    bool scheduleSelfOrChild() override;

    SyncFileItemPtr item() const { return _item; }

public Q_SLOTS:
    /** Begins the job's work; called once by scheduleSelfOrChild(). */
    virtual void start() = 0;

protected:
    /**
     * Ends the job: fixes the item's status, keeps the error blacklist up to date, emits the propagator's
     * itemCompleted() and then finished(); a fatal status aborts the run. The item's own error string wins
     * over @p errorString when it is set already.
     */
    virtual void done(SyncFileItem::Status status, const QString &errorString = QString());

    /** Aborts the reply of @p request (may be null) and, with Asynchronous, reports abortFinished() at once. */
    void abortRequest(AbstractNetworkJob *request, AbortType abortType);

    SyncFileItemPtr _item;

private:
    void forgetStaleFolders();
    void updateBlacklist();
    // Why the item's paths must not be touched (leaving the sync folder, below a link); empty when fine.
    QString unsafePathError() const;
};

/**
 * Runs a list of jobs and of items whose jobs are made only when they are reached. Finishes with Success,
 * or with the last error status a sub job reported, once every job ended.
 */
class TALLOWMERESYNC_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT
public:
    explicit PropagatorCompositeJob(KestrumPropagator *propagator);

    /** Appends @p job (owned by the propagator) and makes this composite its associated composite. */
    void appendJob(PropagatorJob *job);
    /** Appends an item whose job the propagator's factory makes when the composite reaches it. */
    void queueItem(const SyncFileItemPtr &item);

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() override;
    qint64 committedDiskSpace() const override;

    /** No job or task left to start and none running. */
    bool isEmpty() const { return _jobsToDo.empty() && _tasksToDo.empty() && _runningJobs.isEmpty(); }

    std::deque<PropagatorJob *> _jobsToDo;
    std::deque<SyncFileItemPtr> _tasksToDo; ///< items whose jobs are not made yet
    QVector<PropagatorJob *> _runningJobs;
    SyncFileItem::Status _hasError = SyncFileItem::NoStatus;
    qint64 _abortsCount = 0;

public Q_SLOTS:
    void abort(KZM::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(KZM::PropagatorJob *next);
    void slotSubJobFinished(KZM::SyncFileItem::Status status);
    void finalize();
};

/**
 * One folder: its own job (mkdir, remove or rename of the folder, may be absent) runs first, then its
 * content. The folder's journal record is written once all of its content succeeded. The sync folder's own
 * job ends the run: it lists what the run changed on the server (FolderSettler) before it reports.
 */
class TALLOWMERESYNC_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateDirectory(KestrumPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    void appendJob(PropagatorJob *job) { _subJobs.appendJob(job); }
    void queueItem(const SyncFileItemPtr &item) { _subJobs.queueItem(item); }

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() override;
    qint64 committedDiskSpace() const override;

    SyncFileItemPtr _item;
    /** The folder's own job; released when it finished. */
    QScopedPointer<PropagateItemJob> _firstJob;
    PropagatorCompositeJob _subJobs;
    /** Jobs below the folder run after it (removals, type changes): its record waits for them with no ETag. */
    bool _hasDeferredContent = false;

public Q_SLOTS:
    void abort(KZM::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotFirstJobFinished(KZM::SyncFileItem::Status status);
    void slotSubJobsFinished(KZM::SyncFileItem::Status status);

private:
    void finishDirectory(KZM::SyncFileItem::Status status);

    QPointer<FolderSettler> _settler;
    KZM::SyncFileItem::Status _subJobsStatus = SyncFileItem::NoStatus;
};

/** Only reports its item: ignored entries and entries the sync core already marked as errors. */
class TALLOWMERESYNC_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
};

/**
 * Carries out one sync run's items: builds the job tree, runs it with bounded parallelism on the main
 * thread, and reports every finished item and, once, the end of the run. It is also the context every job
 * shares. The engine makes a new one for each run and holds it in a shared pointer; it has no parent.
 *
 * The members below the public operations are the shared context: jobs read and write them directly.
 * Only the two limits and the abort flag may be touched from another thread.
 */
class TALLOWMERESYNC_EXPORT KestrumPropagator : public QObject
{
    Q_OBJECT
public:
    enum DiskSpaceResult {
        DiskSpaceOk = 0,
        DiskSpaceFailure = 1, ///< a download would leave less than freeSpaceLimit()
        DiskSpaceCritical = 2, ///< less than criticalFreeSpaceLimit() is free already
    };

    /** Both paths get a trailing "/" when they have none. The journal is not owned. */
    KestrumPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
        SyncJournalDb *journal);
    ~KestrumPropagator() override;

    /** Copies @p options and restarts the dynamic chunk size at their initial chunk size. */
    void setSyncOptions(const SyncOptions &options);
    const SyncOptions &syncOptions() const { return _syncOptions; }
    AccountPtr account() const { return _account; }

    /**
     * Builds the job tree from @p items (each folder before what lies inside it) and schedules the first
     * job. Call once; the end is reported through finished().
     */
    void start(const SyncFileItemVector &items);
    /** The engine's form: the four values after the list are accepted and not read. */
    void start(const SyncFileItemVector &items, const bool &typeChangeFirst, const int &typeChangeCount,
        const bool &removeFirst, const int &removeEnd);

    /** A new job for @p item (parent: this propagator), or null when the item needs none. */
    PropagateItemJob *createJob(const SyncFileItemPtr &item);

    /** Posts one scheduling pass to the event loop. */
    void scheduleNextJob();

    int maximumActiveTransferJob();
    int hardMaximumActiveJob();
    /** Transfers smaller than this count as likely to finish quickly. */
    static qint64 smallFileSize() { return 100 * 1024; }

    DiskSpaceResult diskSpaceCheck() const;

    /** The local folder path followed by @p relativePath, unchanged otherwise. */
    QString getFilePath(const QString &relativePath) const { return _localDir + relativePath; }

    void reportProgress(const SyncFileItem &item, quint64 bytes);

    /**
     * A folder's move in the journal: the records below @p from go below @p to in the run's open transaction
     * (SyncJournalDb::moveRecordsBelow(), with the folder's names on the server), so that they commit with the
     * folder's own record. The items of this run that the journal knew below @p from find their records at
     * the new place from then on. False on a database error, with nothing moved.
     */
    bool moveRecordsBelow(const QString &from, const QString &to, const QString &fromOnServer, const QString &toOnServer);

    /** Stops the run once; finished(false) follows within 5,000 ms. */
    void abort();
    bool isAborting() const { return _abortRequested.loadAcquire() != 0; }

    /**
     * True when @p relativePath exists on disk under another letter case. Always false on case-sensitive
     * file systems.
     */
    bool localFileNameClash(const QString &relativePath) const;
    /** True when an upload of @p relativePath could not be told apart from another file; false here. */
    bool hasCaseClashAccessibilityProblem(const QString &relativePath) const;

    /**
     * Moves the local file of @p item aside under a conflict-copy name and records the conflict. When the
     * server takes conflict copies, their upload is queued in @p composite (may be null). On failure the
     * rename's error text goes to @p error (may be null). True when the file was renamed; the copy's path
     * relative to the sync folder then goes to @p conflictName (may be null).
     */
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error = nullptr,
        QString *conflictName = nullptr);

    const QString _localDir; ///< ends in "/"
    const QString _remoteFolder; ///< relative to the WebDAV root, ends in "/"
    SyncJournalDb *const _journal;

    /** 0 none, > 0 bytes per second, < 0 a percentage of the measured rate. */
    QAtomicInt _downloadLimit = 0;
    QAtomicInt _uploadLimit = 0;

    /** Throttles the transfers to the two limits; transfer jobs register with it. */
    BandwidthManager _bandwidthManager;

    /** 1 once abort() ran. */
    QAtomicInt _abortRequested = 0;

    /** Jobs holding a transfer slot, one entry per slot; the scheduler counts them. */
    QList<PropagateItemJob *> _activeJobList;

    /** This run knows that another run is needed. */
    bool _anotherSyncNeeded = false;

    /**
     * Tests only: called on the main thread with a transferred file's item just before its record is written
     * (a download after its final rename, an upload after the server's answer).
     */
    static std::function<void(const SyncFileItem &item)> beforeTransferRecorded;

    /** Guessed free bytes per remote folder; uploads read and lower them. */
    QHash<QString, quint64> _folderQuota;

    /**
     * New uploads whose permissions the upload answer did not carry, by the local folder they are in: the
     * folder's listing at the end of the run stores them with the records.
     */
    struct PermissionsToFill
    {
        QString remoteFolder; ///< relative to _remoteFolder, no trailing "/"
        QHash<QString, SyncFileItemPtr> uploads; ///< by the name on the server
    };
    QHash<QString, PermissionsToFill> _permissionsToFill;

    /**
     * The folders (local paths, "" the sync folder) whose content on the server a job of this run changed,
     * each with every folder above it; they are listed at the end of the run.
     */
    QSet<QString> _changedOnServer;
    /** Notes the folders that a successful upload, removal, move or new folder of @p item changed. */
    void noteServerChange(const SyncFileItem &item);

    /**
     * This run's renames, here of what the server moved and on the server of what moved here, until each is
     * done: the folders they leave keep no ETag from the run while the records are still in them.
     */
    QSet<SyncFileItemPtr> _movesOutPending;
    /** Where this run's folder moves took the records below them (moveRecordsBelow()), in UTF-8. */
    QSet<QByteArray> _recordsMovedTo;
    /** Whether a record below @p folder (local path) waits for a move out of it, by a job outside its own. */
    bool awaitsMoveOut(const QString &folder) const;

    /**
     * The sync folder's ETag as it was listed at the end of the run, when that listing showed what the
     * journal holds: alone and concatenated with its entries' ETags, as the server sent them. Empty otherwise.
     */
    QString _settledRootEtag;
    QString _settledRootEtagConcatenation;

    /**
     * The end-to-end encryption flags of server folders (relative to the WebDAV root) learnt in this run;
     * EncryptedFolderCheck fills it, a new encrypted folder enters it.
     */
    QHash<QString, bool> _encryptedFolders;
    /**
     * The folders (relative to the WebDAV root) that the journal knew as end-to-end encrypted when the run
     * started, also where this run's items have them now, whatever the server says of them; read by start(),
     * before any job changes a record.
     */
    QSet<QString> _knownEncryptedFolders;
    /**
     * The names on the server of this run's folders inside encrypted folders whose records the journal may not
     * hold yet (a folder's record is written once its content is done): plain path -> path on the server, both
     * relative to the sync folder.
     */
    QHash<QString, QString> _serverNames;
    /**
     * The encrypted folders (relative to the WebDAV root) whose lock and metadata this run's steps share
     * (EncryptedFolderSession::of()); children of this propagator.
     */
    QHash<QString, EncryptedFolderSession *> _encryptedSessions;

    /** Current chunk size of dynamic-chunk uploads. */
    qint64 _chunkSize = 10 * 1000 * 1000;

    /**
     * Why a name learnt only during propagation (the plain name of a file in an encrypted folder) must not
     * become the local path @p relativePath: the folder's exclusion rules, as discovery applies them to every
     * listed name. Empty when the name may be used; unset lets every name through.
     */
    std::function<QString(const QString &relativePath)> _excludedNameReason;

    /**
     * Whether discovery leaves the server entry @p path (relative to the sync folder, UTF-8; @p folder: it is a
     * folder) out of the sync on purpose: by the folder's exclusion rules, for its name, or as a folder not
     * chosen for syncing. The listings at the end of a run count such entries as matching. Unset: none is.
     */
    std::function<bool(const QByteArray &path, bool folder)> _leftOutOnPurpose;

Q_SIGNALS:
    void newItem(const KZM::SyncFileItemPtr &item);
    /** A folder's move took the records of items whose jobs are still to do to @p paths (moveRecordsBelow()). */
    void recordsMovedForItemsToDo(const QStringList &paths);
    void itemCompleted(const KZM::SyncFileItemPtr &item);
    void progress(const KZM::SyncFileItem &item, qulonglong bytes);
    /** Once per propagator; true only when every job succeeded. */
    void finished(bool success);
    void seenLockedFile(const QString &fileName);
    /** A local path the propagator is about to change. */
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();

private Q_SLOTS:
    void abortTimeout();
    void emitFinished(KZM::SyncFileItem::Status status);
    void scheduleNextJobImpl();

private:
    Q_DISABLE_COPY(KestrumPropagator)

    AccountPtr _account;
    QScopedPointer<PropagateDirectory> _rootJob;
    SyncOptions _syncOptions;
    bool _finishedEmitted = false;
    enum { FoldersHeld, FoldersGoingBack, FoldersBack } _lockState = FoldersHeld; // of the run's encrypted folders
    bool _abortTimedOut = false;
};

/**
 * Before a run: polls the uploads an earlier run left waiting for the server's asynchronous result, one
 * after the other, and records those the server completed as the file their upload read (an entry of an older
 * version: as the local state of before the upload, without its checksum). Ends with exactly one of finished()
 * or aborted(error), then deletes itself. Main thread only.
 */
class TALLOWMERESYNC_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    /** @p localPath is the sync folder's local path, the prefix of every local file path. */
    CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    /** Polls the next entry, or ends the job when none is left. */
    void start();

Q_SIGNALS:
    void finished();
    void aborted(const QString &error);

private Q_SLOTS:
    void slotPollFinished();

private:
    // The record of the entry polled now, with the server's answer in @p item.
    SyncJournalFileRecord completedRecord(const SyncFileItem &item) const;

    QVector<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    bool _currentHasRecord = false; // whether the entry being polled is known to the journal
    qint64 _currentRecordedAt = 0; // the moment its upload's state was read from, 0 when not known
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::PropagatorJob::AbortType)
