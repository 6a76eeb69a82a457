#pragma once

#include "folder.h"
#include "lockwatcher.h"
#include "navigationpanehelper.h"
#include "steadyclock.h"
#include "syncresult.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <memory>

class QSettings;
class TestApplication;
class TestFolder;
class TestFolderMan;
class TestFolderSync;

namespace KZM {

class Account;
class DirectorySearch;
class RequestEtagJob;
class SocketApi;

/**
 * The process's folder manager: owns every configured sync folder, loads and saves them, and decides when each
 * runs. Folders wait in one queue and only one runs at a time; three timers drive it: the remote ETag poll
 * (every 60 s), the time scheduler (every 5 s: periodic runs and retries) and the pause before the next
 * queued run. Made once by the application and reached through instance(). Main thread only.
 */
class FolderMan : public QObject
{
    Q_OBJECT
public:
    /** @p clock times the pause between runs and the retries. */
    explicit FolderMan(QObject *parent = nullptr, SteadyClock clock = systemSteadyClock());
    ~FolderMan() override;
    /** The folder manager; null before it is made and after it is gone. */
    static FolderMan *instance();

    /** Rebuilds every folder from the settings (or migrates old per-folder files); returns how many there are. */
    int setupFolders();
    /** The stored folders of the account with id "0", as maps with the definition's keys. */
    QList<QVariant> syncFolderList() const;

    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    /** A copy of the map of all folders, by alias. */
    Folder::Map map() const;

    /**
     * A new folder connection from @p folderDefinition on the default journal path: created, wired, saved;
     * not queued. Null when an old journal at that place cannot be removed and the user gives up.
     */
    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    /** Ends a folder connection for good: journal and settings go, the local files stay. */
    void removeFolder(Folder *folder);
    /** The folder with that alias; null when there is none. */
    Folder *folder(const QString &alias);
    /** The folder that contains @p path (or is it), compared without regard to letter case; null when none. */
    Folder *folderForPath(const QString &path) const;
    /** The existing local files of the folders of @p account (all accounts when null) for a server path. */
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account);

    /**
     * The status a finished run shows the user, in the folder row and in the tray alike: Problem when the run
     * left items out that it was to sync, Success when it synced all it was to sync (items left out on purpose
     * do not count); any other status as it is.
     */
    static SyncResult::Status shownStatus(const SyncResult &result);
    /** The overall status of @p folders for the tray, and whether any has unresolved conflicts. */
    static void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    /** The tray's line for a folder whose shown status (see shownStatus()) is @p syncStatus. */
    static QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused);

    /** Removes the file @p journalDbFile, asking the user to retry while it cannot; false when they give up. */
    static bool ensureJournalGone(const QString &journalDbFile);

    /** The file-manager channel, made with the folder manager and gone with it. */
    SocketApi *socketApi();
    NavigationPaneHelper &navigationPaneHelper() { return _navigationPaneHelper; }

    /** Empty when @p path may become a new sync folder of the account at @p serverUrl, else the reason. */
    QString checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl = QUrl()) const;
    /** Empty unless the program keeps its own folders in @p path, which a new folder there leaves out: then says so. */
    static QString ownFoldersNote(const QString &path);
    /** A free local path for a new sync folder near @p basePath; @p basePath itself when none is found. */
    QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl) const;
    /** A name beside @p fullPathName that does not exist yet, for a backup of it. */
    QString getBackupName(QString fullPathName) const;
    /** Moves an existing non-empty @p localFolder aside and makes it anew, empty; false on failure. */
    bool startFromScratch(const QString &localFolder);

    /** Unloads and deletes every folder object, keeping their settings; returns how many there were. */
    int unloadAndDeleteAllFolders();

    void setDirtyProxy();
    void setDirtyNetworkLimits();

    /** The hidden-files option of the first folder; false without folders. */
    bool ignoreHiddenFiles() const;
    /** Sets the option on every folder and saves them. */
    void setIgnoreHiddenFiles(bool ignore);

    Folder *currentSyncFolder() const;
    QList<Folder *> scheduleQueue() const;

    /** Queues @p folder at the back, when it can sync. */
    void scheduleFolder(Folder *folder);
    /** Queues @p folder at the front, when it can sync. */
    void scheduleFolderNext(Folder *folder);
    void scheduleAllFolders();

    /** Allows or stops the start of queued runs; a running run goes on. */
    void setSyncEnabled(bool enabled);
    /** Hands the ransomware protection's upload delay to every folder: none while its monitoring is off. */
    void updateDelaySyncInterval();
    void terminateSyncProcess();

    /** On this platform the program does not restart itself; only logs. */
    static void restartApplication();

signals:
    /** A folder's state or the queue changed; null: everything may have. */
    void folderSyncStateChange(KZM::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const KZM::Folder::Map &folders);
    /** An account's folders were wiped; @p success tells whether the last local directory went. */
    void wipeDone(KZM::AccountState *account, bool success);

public slots:
    void slotAccountStateChanged();
    void slotServerVersionChanged(KZM::Account *account);
    void slotScheduleAppRestart();
    void slotSyncOnceFileUnlocks(const QString &path);
    /** A folder offers its ETag job; the jobs run one at a time. */
    void slotScheduleETagJob(const QString &alias, KZM::RequestEtagJob *job);
    /** Removes the account's folders with their local directories (ordered by the server). */
    void slotWipeFolderForAccount(KZM::AccountState *accountState);
    /** Removes the account's folders with their journals and settings; the local files stay. */
    void slotWipeDatabaseForAccount(KZM::AccountState *accountState);

private slots:
    void slotFolderSyncPaused(KZM::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const KZM::SyncResult &result);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *object);
    void slotStartScheduledFolderSync();
    void slotEtagPollTimerTimeout();
    void slotRemoveFoldersForAccount(KZM::AccountState *accountState);
    void slotForwardFolderSyncStateChange();
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderByTime();

private:
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState);
    void unloadFolder(Folder *folder);
    void registerFolderWithSocketApi(Folder *folder);
    void startScheduledSyncSoon();
    /** Removes @p folder from the queue; true when it stood there. */
    bool removeFromQueue(Folder *folder);
    /** Drops a folder that leaves for good; deletion waits for the end of its run when it is running. */
    void releaseFolder(Folder *folder, bool wasCurrent);
    /**
     * Ends @p folder's connection: its run, its place in the queue, its journal, its settings and the object;
     * with @p removeLocalFiles its local directory too. Returns whether that directory is gone.
     */
    bool endFolderConnection(Folder *folder, bool removeLocalFiles);
    void wipeAccountFolders(AccountState *accountState, bool removeLocalFiles);
    /** Deletes @p folder's local directory, but never what folders of other accounts sync; true when it is gone. */
    bool removeLocalDirectory(Folder *folder);

    /**
     * Keeps every folder that lies inside, or around, another folder from syncing, with the reason as its
     * setup error, and lets a folder sync again once it no longer does. A folder that holds, or held, the folder
     * of another account stays refused while that directory is in it, whatever became of the other connection.
     */
    void refuseNestedFolders();
    /**
     * The directories in @p folder that hold another account's files: those of the other accounts' folders in it
     * now (@p configured) and those remembered that are still there. Saves the folder when the list changed.
     */
    QStringList heldOtherAccountFolders(Folder *folder, const QStringList &configured);
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, bool backwardsCompatible);
    bool takeFreeAlias(FolderDefinition *definition, AccountState *accountState) const;
    int setupFoldersMigration();
    Folder *setupFolderFromOldConfigFile(const QString &file, AccountState *accountState);

    QSet<Folder *> _pausedFolders;
    Folder::Map _folderMap;
    QString _oldConfigPath;
    Folder *_currentSyncFolder = nullptr;
    QPointer<Folder> _lastSyncFolder;
    bool _syncEnabled = true;
    SteadyClock _clock;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    std::unique_ptr<LockWatcher> _lockWatcher;
    /** Finds another account's directories that were renamed or moved within a folder. */
    DirectorySearch *_directorySearch;
    QTimer _timeScheduler;
    QQueue<Folder *> _syncQueue;
    QTimer _startTimer;
    std::unique_ptr<SocketApi> _socketApi;
    NavigationPaneHelper _navigationPaneHelper;
    bool _restartRequested = false;

    static FolderMan *_instance;

    friend class ::TestApplication;
    friend class ::TestFolderMan;
    friend class ::TestFolder;
    friend class ::TestFolderSync;
};

} // namespace KZM
