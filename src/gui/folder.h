#pragma once

#include "accountstate.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "steadyclock.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "syncresult.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class QAbstractButton;
class QMessageBox;
class QSettings;
class TestFolder;
class TestFolderMan;
class TestFolderSync;

namespace KZM {

class FolderWatcher;
class SyncRunFileLog;

/**
 * The stored description of one folder connection: which local directory syncs with which remote directory of
 * an account, where its journal lives, and its switches. A plain value.
 */
class FolderDefinition
{
public:
    /** The folder's unique key in the folder manager and its (escaped) settings group name. */
    QString alias;
    /** "/"-separated, with exactly one trailing "/" (prepareLocalPath()). */
    QString localPath;
    /** The journal file; a relative path is taken relative to localPath. */
    QString journalPath;
    /** Below the account's WebDAV root: a leading "/", no trailing one; the root is "/" (prepareTargetPath()). */
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = false;
    /** The folder's identifier in the file manager's navigation pane; null when it has none. */
    QUuid navigationPaneClsid;
    /**
     * Directories in this folder (with links resolved, ending in "/") that a folder sync connection of another
     * account syncs or synced: their files are that account's, and this folder does not sync while one is there.
     */
    QStringList otherAccountFolders;
    /**
     * The identity on the disk of each of otherAccountFolders (DirectorySearch::identityOf()), in the same order;
     * empty for one remembered without it. Renamed or moved within this folder, such a directory is found by it.
     * Stored as its numbers alone (what older versions read) and as a whole.
     */
    QStringList otherAccountFolderIds;

    /** Writes @p folder into the subgroup named by its escaped alias of the group @p settings stands in. */
    static void save(QSettings &settings, const FolderDefinition &folder);
    /** Reads the subgroup @p alias (as stored, escaped) of the group @p settings stands in. Always true. */
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);

    /** "/" separators and one trailing "/". */
    static QString prepareLocalPath(const QString &path);
    /** One trailing "/" removed, then a leading "/" added when missing. */
    static QString prepareTargetPath(const QString &path);

    /** journalPath resolved against localPath; an absolute journalPath unchanged. */
    QString absoluteJournalPath() const;
    /** The journal file name this connection gets on @p account. */
    QString defaultJournalPath(AccountPtr account);
};

/**
 * One configured sync folder: owns its journal, its sync engine, its sync-run log, its local watcher and a
 * timer with which it schedules itself. The folder manager decides when it runs and calls startSync(); the
 * folder prepares and follows the run and works out its outcome and whether it wants another. Owned by the
 * folder manager. Main thread only.
 */
class Folder : public QObject
{
    Q_OBJECT
public:
    enum class LogStatus {
        Remove = 0,
        Rename = 1,
        Move = 2,
        Download = 3,
        Error = 4,
        Conflict = 5,
        Updated = 6,
        FileLocked = 7,
    };

    using Map = QMap<QString, Folder *>;

    /** @p clock times the runs and the watcher's repeat rule. */
    Folder(const FolderDefinition &definition, AccountState *accountState, QObject *parent = nullptr,
        SteadyClock clock = systemSteadyClock());
    ~Folder() override;

    AccountState *accountState() const { return _accountState.data(); }
    QString alias() const;
    /** The local directory with links resolved, ending in "/". */
    QString path() const;
    /** path() cleaned, without the trailing "/". */
    QString cleanPath() const;
    QString remotePath() const;
    QUrl remoteUrl() const;
    QString shortGuiLocalPath() const;
    QString shortGuiRemotePathOrAppName() const;

    bool syncPaused() const;
    /** Stores the flag in the settings and tells the manager; does not stop a running run. */
    void setSyncPaused(bool paused);
    /** Not paused, not refused, not waiting for the user's answer, and the account is connected. */
    bool canSync() const;
    /**
     * A question to the user (whether to remove all files, whether to keep the local files of a server restored
     * from a backup) holds the folder: it does not sync until the answer came. Other folders sync meanwhile.
     */
    bool waitsForAnswer() const { return !_question.isNull(); }
    /** Brings the folder's open question to the front; false when it waits for no answer. */
    bool showQuestion();
    /**
     * Keeps the folder from syncing while @p reason is not empty, and shows the reason as its setup error;
     * an empty reason lets it sync again.
     */
    void setRefusal(const QString &reason);
    QString refusal() const { return _refusal; }

    bool ignoreHiddenFiles();
    /** Taken by the next run; neither saved nor handed to the engine now. */
    void setIgnoreHiddenFiles(bool ignore);
    QUuid navigationPaneClsid() const { return _definition.navigationPaneClsid; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }
    QStringList otherAccountFolders() const { return _definition.otherAccountFolders; }
    QStringList otherAccountFolderIds() const { return _definition.otherAccountFolderIds; }
    /** Saves the definition when @p folders or their identities @p ids differ from the ones it has. */
    void setOtherAccountFolders(const QStringList &folders, const QStringList &ids);
    /** The ransomware protection's upload-delay switch (on while it prescribes a delay); kept, not acted on. */
    bool uploadDelay() const { return _uploadDelay; }
    void setUploadDelay(bool on) { _uploadDelay = on; }

    SyncResult syncResult() const;
    void setSyncState(SyncResult::Status state);
    /** Resets the result to NotYetStarted; the manager does this when it queues the folder. */
    void prepareToSync();
    /** Rereads the exclude lists and leaves out the program's own folders; false when a list cannot be read. */
    bool reloadExcludes();
    /**
     * The program's own folders, with links resolved: its configuration, its log files and its sync-run logs.
     * They never sync, wherever they lie.
     */
    static QStringList ownFolders();
    /** The own folders below @p directory (with links resolved), relative to it. */
    static QStringList ownFoldersIn(const QString &directory);

    SyncJournalDb &journalDb() { return _journal; }
    SyncEngine &syncEngine() { return *_engine; }
    FolderWatcher *folderWatcher() const { return _folderWatcher.get(); }

    /** Writes the definition to the account's settings, in "Folders" or "Multifolders". */
    void saveToSettings() const;
    /** Removes the definition from both groups. */
    void removeFromSettings() const;
    /** Saved under "Folders" even when another folder shares the local path. */
    void setSaveBackwardsCompatible(bool save);

    /** Watches the local directory from now on, when it exists and is not watched yet (or no longer). */
    void registerFolderWatcher();
    /** Schedules the folder 2 seconds from the first call; later calls within that time change nothing. */
    void scheduleThisFolderSoon();

    /** Whether the folder leaves @p fullPath (absolute) out. */
    bool isFileExcludedAbsolute(const QString &fullPath) const;
    /** Whether the folder leaves @p relativePath out. */
    bool isFileExcludedRelative(const QString &relativePath) const;

    /** Hands the configured bandwidth limits to the engine (a running run takes them at once). */
    void setDirtyNetworkLimits();

    // What the folder manager schedules by.
    std::chrono::milliseconds msecSinceLastSync() const;
    std::chrono::milliseconds msecLastSyncDuration() const { return _lastSyncDuration; }
    int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    /** The remote change check waiting or running; null when there is none. */
    RequestEtagJob *etagJob() const { return _requestEtagJob.data(); }

    /** The engine runs a sync. */
    virtual bool isBusy() const;
    /** Deletes the journal and its companion files, and unfinished downloads; the local files stay. */
    virtual void wipe();
    /** Closes the journal and deletes its database files (the local files stay). */
    void removeJournalFiles();

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const KZM::SyncResult &result);
    void progressInfo(const KZM::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &path);
    void syncPausedChanged(KZM::Folder *folder, bool paused);
    void canSyncChanged();
    /** @p path (absolute) changed on disk and is not known that way to the journal. */
    void watchedFileChangedExternally(const QString &path);

public slots:
    /** Starts a run (the list is not used); the manager calls it when the folder's turn comes. */
    void startSync(const QStringList &pathList = QStringList());
    /** Aborts a running run; it still ends through the engine's finished(). */
    void slotTerminateSync();

    /** Asks the server for the remote root's ETag through the manager's queue. */
    void slotRunEtagJob();
    void etagRetreived(const QString &etag);
    void etagRetreivedFromSyncEngine(const QString &etag);

    /** @p path (absolute) changed on disk. */
    void slotWatchedPathChanged(const QString &path);
    /** The watcher lost changes: the next run reads the whole tree. */
    void slotNextSyncFullLocalDiscovery();
    void slotWatcherUnreliable(const QString &message);
    /** The folder itself went away: the user is told, and that syncing resumes with it. */
    void slotFolderMissing();

    int slotDiscardDownloadProgress();
    int downloadInfoCount();
    int errorBlackListEntryCount();
    int slotWipeErrorBlacklist();

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotTrelkUnavailable();
    void slotStartEngine();

    void slotItemCompleted(const KZM::SyncFileItemPtr &item);
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotNewSystemShareFolderDiscovered(const QString &path);
    void slotNewExternalFolderDiscovered(const QString &path);
    void slotAboutToRemoveAllFiles(KZM::SyncFileItem::Direction direction, bool *cancel, int up, int down);
    void slotAboutToRestoreBackup(bool *restore, bool *cancel);
    void slotSyncError(const QString &message, KZM::ErrorCategory category = KZM::ErrorCategory::Normal);
    void slotTransmissionProgress(const KZM::ProgressInfo &progress);
    void slotLogPropagationStart();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void slotScheduleThisFolder();

private:
    void checkLocalPath();
    SyncResult::Status idleStatus() const;
    void setSyncOptions();
    void showSyncResultPopup();
    void emitFinished(const SyncResult &result);
    void createGuiLog(const QString &filename, LogStatus status, int count, const QString &renameTarget = QString());
    /**
     * Whether @p path still holds what @p record describes: the file of its size, time and inode, or a folder
     * of its inode. False without a record.
     */
    static bool holdsRecordedEntry(const QString &path, const SyncJournalFileRecord &record);
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QString &relativePath);
    void blackListNewFolder(const QString &path);
    /** The remove-all question's text: names the side that holds the removals, and both when both remove. */
    QString removeAllQuestionText(SyncFileItem::Direction direction, int up, int down) const;
    /**
     * Shows @p box (taking it) as the folder's question, without waiting: the folder waits, and its state and a
     * notification say so. Once the box is done, the folder may sync again and @p onAnswer gets the clicked
     * button, null when it was closed without a choice.
     */
    void ask(QMessageBox *box, const std::function<void(QAbstractButton *)> &onAnswer);
    /** Whether @p filePath lies in this folder's directory or below it, links resolved. */
    bool isInsideFolder(const QString &filePath) const;
    std::chrono::milliseconds elapsedSince(const std::optional<std::chrono::milliseconds> &start) const;
    static std::chrono::milliseconds fullLocalDiscoveryInterval();
    /** The configured bandwidth limits for the engine: upload, download. */
    static QPair<int, int> configuredNetworkLimits();

    /** Read once per process, on first use. */
    static std::optional<std::chrono::milliseconds> s_fullLocalDiscoveryInterval;

    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    SyncResult _syncResult;
    std::unique_ptr<SyncEngine> _engine;
    bool _coreUnavailable = false;
    // From startSync until the engine was told to start; a termination meanwhile keeps it from starting.
    bool _engineStartPending = false;
    bool _terminatedBeforeStart = false;
    bool _uploadDelay = false;
    QString _refusal;
    QPointer<QMessageBox> _question;
    // Answers that wait for the run that asks again; a run that gets past its questions forgets them.
    std::optional<int> _removeAllConfirmed; // the sides (SyncFileItem::Direction bits) the removals were on
    std::optional<bool> _keepLocalFiles;
    QPointer<RequestEtagJob> _requestEtagJob;
    QString _lastEtag;
    SteadyClock _clock;
    std::optional<std::chrono::milliseconds> _timeSinceLastSyncDone;
    std::optional<std::chrono::milliseconds> _timeSinceLastSyncStart;
    std::optional<std::chrono::milliseconds> _timeSinceLastFullLocalDiscovery;
    std::chrono::milliseconds _lastSyncDuration { 0 };
    int _consecutiveFailingSyncs = 0;
    int _consecutiveFollowUpSyncs = 0;
    SyncJournalDb _journal;
    std::unique_ptr<SyncRunFileLog> _runLog;
    QTimer _scheduleSelfTimer;
    bool _saveBackwardsCompatible = false;
    std::unique_ptr<FolderWatcher> _folderWatcher;
    std::set<QByteArray> _localDiscoveryPaths;
    std::set<QByteArray> _previousLocalDiscoveryPaths;

    friend class ::TestFolder;
    friend class ::TestFolderMan;
    friend class ::TestFolderSync;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::Folder::Map)
