/*
 * Holds the sync folders of all accounts, lets them run one at a time and keeps overlapping ones
 * from running. Requests go through scheduleFolder() into a queue; a single-shot timer then takes
 * out the next folder that can sync, and the end of its run frees the place and arms the timer
 * again. Two periodic timers feed this: one retries or forces runs, the other asks servers for
 * changes. The folder map, the queue, the paused set and the current folder refer to the same
 * objects, so ending a connection has to clear each of them. After folders are added, loaded or
 * removed, refuseNestedFolders() must run.
 */
#include "folderman.h"

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "configfile.h"
#include "directorysearch.h"
#include "filesystembase.h"
#include "folderwatcher.h"
#include "honeyfilehelper.h"
#include "socketapi.h"
#include "softassert.h"
#include "syncfilestatustracker.h"
#include "theme.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace KZM {

Q_LOGGING_CATEGORY(lcFolderMan, "corbelle.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

using std::chrono::milliseconds;

namespace {
    // How often the folders are looked through. Whether one of them is really asked depends on the
    // configured remote poll interval, checked against the time since its last run.
    const int etagPollIntervalMs = 60 * 1000;
    const int timeSchedulerIntervalMs = 5 * 1000;

    // Characters a settings group name cannot hold, and what stands for them.
    const std::pair<const char *, const char *> aliasEscapes[] = {
        { "/", "__SLASH__" },
        { "\\", "__BSLASH__" },
        { "?", "__QMARK__" },
        { "%", "__PERCENT__" },
        { "*", "__STAR__" },
        { ":", "__COLON__" },
        { "|", "__PIPE__" },
        { "\"", "__QUOTE__" },
        { "<", "__LESS_THAN__" },
        { ">", "__GREATER_THAN__" },
        { "[", "__PAR_OPEN__" },
        { "]", "__PAR_CLOSE__" },
    };

    // Path comparisons in this class take their case rule from here, so that two spellings of one
    // directory count as the same where the file system does not tell them apart.
    Qt::CaseSensitivity fsCaseSensitivity()
    {
        return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    }

    bool hasUnresolvedConflicts(const SyncResult &result)
    {
        return result.newConflictCount() + result.oldConflictCount() > 0;
    }

    // A stored folder without a local path would load as the file-system root: a run would upload all of
    // it, and a remote wipe would delete all of it. Such an entry is left in the file, unused.
    bool hasLocalPath(const QString &storedLocalPath, const QString &alias)
    {
        if (!storedLocalPath.isEmpty())
            return true;
        qCWarning(lcFolderMan) << "Skipping the folder" << alias << "which has no local path";
        return false;
    }

    // Looks at the raw stored value, because FolderDefinition::load() turns a missing path into
    // "/" and the gap could no longer be seen afterwards.
    bool hasStoredLocalPath(const QSettings &settings, const QString &group)
    {
        return hasLocalPath(settings.value(group + QLatin1String("/localPath")).toString(), group);
    }

    // The folder's directory with links resolved, ending in "/", for comparisons of one folder with another.
    QString directoryKey(const Folder *folder)
    {
        // The ending "/" makes prefix tests stop at whole names: "/s/a/" is no prefix of "/s/ab/".
        // The file-system root already ends in "/" and must not get a second one, or it would
        // match no directory below it.
        const QString path = folder->cleanPath();
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }

    // Removes everything in @p directory except the directories @p kept (each ending in "/") and the
    // directories that lead to them. A link is removed as itself, never followed.
    void removeAllBut(const QString &directory, const QStringList &kept, Qt::CaseSensitivity cs)
    {
        // Hidden and System are needed to list dot files and links whose target is gone; without
        // them such entries would be left behind.
        const QFileInfoList entries =
            QDir(directory).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : entries) {
            const QString path = entry.absoluteFilePath();
            // The link test comes first because isDir() follows links: a link to a directory would
            // otherwise be entered and the files behind it deleted.
            if (entry.isSymLink() || !entry.isDir()) {
                QFile::remove(path);
                continue;
            }
            const QString key = path + QLatin1Char('/');
            // The exact match has to be tested before the prefix, since a kept directory is a
            // prefix of itself and would be entered and emptied. With "/s/a/b/" kept, a call for
            // "/s" enters "/s/a", skips "/s/a/b" there and removes the rest of both levels.
            if (std::any_of(kept.cbegin(), kept.cend(), [&](const QString &k) { return k.compare(key, cs) == 0; }))
                continue;
            if (std::any_of(kept.cbegin(), kept.cend(), [&](const QString &k) { return k.startsWith(key, cs); }))
                removeAllBut(path, kept, cs);
            else
                QDir(path).removeRecursively();
        }
    }

    // True when @p file lies in @p folder or below it, links followed.
    bool isInsideFolder(const QString &file, const QString &folder)
    {
        // Compares the parent directory, because the file itself need not exist and a missing path
        // has no canonical form. If the folder or the parent is missing, the answer is false.
        const QString folderPath = QFileInfo(folder).canonicalFilePath();
        const QString parentPath = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
        return !folderPath.isEmpty() && !parentPath.isEmpty()
            && (parentPath == folderPath || parentPath.startsWith(folderPath + QLatin1Char('/')));
    }

    // True when the stored journal path is relative and yet leads out of the folder, by ".." or through a link.
    bool journalLeavesFolder(const FolderDefinition &definition)
    {
        // An absolute journal path was stored as such and is accepted, wherever it points.
        if (QDir::isAbsolutePath(definition.journalPath))
            return false;
        // Cleaning brings hidden climbs to the front: "a/../../x.db" becomes "../x.db". A path
        // through a link shows nothing in its text and is left to the canonical comparison below.
        const QString clean = QDir::cleanPath(definition.journalPath);
        if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
            return true;
        const QString journal = definition.absoluteJournalPath();
        // The parent must exist before it is compared. While the folder's disk is not mounted,
        // isInsideFolder() would answer false, and an ordinary relative journal would be taken for
        // one that leads out.
        return QFileInfo(QFileInfo(journal).absolutePath()).exists() && !isInsideFolder(journal, definition.localPath);
    }
}

FolderMan::FolderMan(QObject *parent, SteadyClock clock)
    : QObject(parent)
    , _clock(std::move(clock))
    , _lockWatcher(std::make_unique<LockWatcher>())
    , _directorySearch(new DirectorySearch(this))
    , _navigationPaneHelper(this)
{
    // There is one manager at a time, reached through instance().
    KZ_ASSERT(!_instance);
    _instance = this;
    qRegisterMetaType<Folder::Map>("Folder::Map");
    qRegisterMetaType<Folder::Map>();

    // The channel looks folders up through instance(), which is set by now.
    _socketApi = std::make_unique<SocketApi>();

    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << etagPollIntervalMs << "msec";
    _etagPollTimer.setInterval(etagPollIntervalMs);
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    // Single-shot, so each start of a run needs its own call of startScheduledSyncSoon().
    _startTimer.setSingleShot(true);
    connect(&_startTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    _timeScheduler.setInterval(timeSchedulerIntervalMs);
    _timeScheduler.setSingleShot(false);
    connect(&_timeScheduler, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _timeScheduler.start();

    connect(AccountManager::instance(), &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
    // A search for a moved directory ends later than the check that asked for it. Running the
    // check again lets it use the result.
    connect(_directorySearch, &DirectorySearch::walkEnded, this, &FolderMan::refuseNestedFolders);
}

// The folders are deleted here, not left to QObject's child cleanup, which runs after the
// manager's own members are gone. instance() still answers while they are being destroyed and
// becomes null last.
FolderMan::~FolderMan()
{
    qDeleteAll(_folderMap);
    _folderMap.clear();
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

SocketApi *FolderMan::socketApi()
{
    return _socketApi.get();
}

Folder::Map FolderMan::map() const
{
    return _folderMap;
}

// Null for an empty or unknown alias, so callers have to check the result.
Folder *FolderMan::folder(const QString &alias)
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias);
}

// ---- aliases ----------------------------------------------------------------------------------------------

QString FolderMan::escapeAlias(const QString &alias)
{
    // The replacements consist of letters and underscores, so a later pair of the table does not
    // touch what an earlier one put in. "a/b:c" becomes "a__SLASH__b__COLON__c".
    QString a = alias;
    for (const auto &escape : aliasEscapes)
        a.replace(QLatin1String(escape.first), QLatin1String(escape.second));
    return a;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    QString a = alias;
    for (const auto &escape : aliasEscapes)
        a.replace(QLatin1String(escape.second), QLatin1String(escape.first));
    return a;
}

// ---- queue and scheduling ---------------------------------------------------------------------------------

Folder *FolderMan::currentSyncFolder() const
{
    return _currentSyncFolder;
}

QList<Folder *> FolderMan::scheduleQueue() const
{
    return _syncQueue;
}

// True when the folder was queued. The signal about the changed queue is left to the caller, which
// may have more changes to make first.
bool FolderMan::removeFromQueue(Folder *folder)
{
    return _syncQueue.removeAll(folder) > 0;
}

// Appends the folder to the queue and arms the start timer. A running folder is no longer in the
// queue, so asking for it again during its run gives it another run afterwards.
void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();

    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";

    // The timer is armed here too: it may have fired while syncing was disabled, which leaves the
    // queue filled with nothing to start it.
    if (_syncQueue.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        startScheduledSyncSoon();
        return;
    }

    // Tested before prepareToSync(), which resets the result. A paused or refused folder thus
    // keeps the state it shows. The folder is prepared before it enters the queue, so listeners
    // see it waiting with a fresh result.
    if (folder->canSync()) {
        folder->prepareToSync();
        emit folderSyncStateChange(folder);
        _syncQueue.enqueue(folder);
        emit scheduleQueueChanged();
    } else {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        if (_socketApi)
            _socketApi->slotUpdateFolderView(folder);
        return;
    }
    startScheduledSyncSoon();
}

// Needs a folder that is not null. A run in progress is not interrupted; the folder comes next
// after it.
void FolderMan::scheduleFolderNext(Folder *folder)
{
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";

    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }

    // Taken out first, so that a folder queued already moves to the front and does not stand in
    // the queue twice.
    removeFromQueue(folder);
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _syncQueue.prepend(folder);
    emit scheduleQueueChanged();

    startScheduledSyncSoon();
}

void FolderMan::scheduleAllFolders()
{
    // The loop runs over a copy, as others in this class do. QMap shares its data until it is
    // changed, so the copy costs little, and a slot that alters the folder map during the loop
    // does not invalidate the iterators.
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        if (f && f->canSync())
            scheduleFolder(f);
    }
}

// Arms the start timer if there is something to start and nothing runs. It may be called at any
// time and as often as wanted; slotFolderSyncFinished() calls it again for requests that came
// during a run.
void FolderMan::startScheduledSyncSoon()
{
    // A timer that is running keeps its time. Restarting it would let a steady flow of requests
    // push the next run back again and again.
    if (_startTimer.isActive())
        return;
    if (_syncQueue.empty())
        return;
    if (_currentSyncFolder)
        return;

    qint64 pause = 100;
    qint64 sinceLastRun = 0;

    // The longer the last run took, the longer the pause before the next: a quick follow-up for short runs,
    // and breathing room after long ones.
    if (_lastSyncFolder) {
        sinceLastRun = _lastSyncFolder->msecSinceLastSync().count();
        // The pause grows with the square root of the run's length. A run of 10000 ms gives 100 /
        // 20 * 1000, a pause of 5000 ms. The lower bound of 100 ms is met at a run of 4 ms, the
        // upper one of 60 seconds at 1440000 ms, which is 24 minutes.
        const double scaled = std::sqrt(double(_lastSyncFolder->msecLastSyncDuration().count())) / 20.0 * 1000.0;
        pause = qBound<qint64>(100, qint64(scaled), 60 * 1000);
    }
    // Time that has passed since the last run counts towards the pause: of 5000 ms with 3000 ms
    // gone, 2000 ms remain. When the pause is over already, the timer gets 1 ms, so the run still
    // starts from the event loop and not inside the caller.
    qint64 delay = pause - sinceLastRun;
    if (delay < 2)
        delay = 1;

    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (delay / 1000) << "seconds";
    _startTimer.start(int(delay));
}

// Takes folders from the queue until one can sync and starts it. It looks at the conditions again,
// because a good while may lie between arming the timer and its firing.
void FolderMan::slotStartScheduledFolderSync()
{
    if (_currentSyncFolder) {
        qCInfo(lcFolderMan) << "Currently folder " << _currentSyncFolder->remoteUrl().toString()
                            << " is running, wait for finish!";
        return;
    }

    // The queue stays as it is; setSyncEnabled() arms the timer when syncing is allowed again.
    if (!_syncEnabled) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }

    qCDebug(lcFolderMan) << "folderQueue size: " << _syncQueue.count();
    if (_syncQueue.isEmpty())
        return;

    // Folders that cannot sync any more are dropped.
    Folder *next = nullptr;
    // Whether a folder can sync was checked when it was queued, but it may have been paused,
    // refused or disconnected since. A dropped one needs a new scheduleFolder() call to come back.
    while (!_syncQueue.isEmpty()) {
        Folder *f = _syncQueue.dequeue();
        if (f->canSync()) {
            next = f;
            break;
        }
    }
    // Sent even when no folder is left to start, since the loop has shortened the queue in that
    // case as well.
    emit scheduleQueueChanged();
    if (!next)
        return;

    // A local directory that did not exist before may exist now.
    next->registerFolderWatcher();
    // Repeated at each start for the same reason: registration is skipped while the directory does
    // not exist.
    registerFolderWithSocketApi(next);

    // Set before startSync(), so that signals sent from within that call already find the current
    // folder, and a run that ends at once clears the right one.
    _currentSyncFolder = next;
    next->startSync(QStringList());
}

void FolderMan::slotFolderSyncStarted()
{
    // The current folder goes first; the sender is the fallback for a folder that was started
    // without the queue.
    const Folder *f = _currentSyncFolder ? _currentSyncFolder : qobject_cast<Folder *>(sender());
    if (!f)
        return;
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(f->shortGuiLocalPath()), qPrintable(f->accountState()->account()->displayName()),
        qPrintable(f->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    if (_currentSyncFolder) {
        qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
            qPrintable(_currentSyncFolder->shortGuiLocalPath()),
            qPrintable(_currentSyncFolder->accountState()->account()->displayName()),
            qPrintable(_currentSyncFolder->remoteUrl().toString()));
    }

    // The finished folder is kept for the length of the next pause. The current one must be
    // cleared before the call below, which does nothing while a folder is set.
    _lastSyncFolder = _currentSyncFolder;
    _currentSyncFolder = nullptr;

    startScheduledSyncSoon();
}

// The folder's signal carries no argument, so sender() tells whose state changed. It has to be
// connected directly from a Folder.
void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *f = qobject_cast<Folder *>(sender()))
        emit folderSyncStateChange(f);
}

// Keeps the paused set in step with the folder's switch; the remote poll leaves out what is in it.
// Resuming schedules the folder at once. Pausing does not touch the queue, because
// slotStartScheduledFolderSync() drops a folder that cannot sync.
void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }

    if (paused) {
        _pausedFolders.insert(folder);
    } else {
        _pausedFolders.remove(folder);
        scheduleFolder(folder);
    }
}

// Lets the socket channel serve a folder's path for as long as the folder can sync. The folder is
// taken from sender().
void FolderMan::slotFolderCanSyncChanged()
{
    auto *f = qobject_cast<Folder *>(sender());
    KZ_ASSERT(f);
    if (!f || !_socketApi)
        return;
    if (f->canSync())
        _socketApi->slotRegisterPath(f->alias());
    else
        _socketApi->slotUnregisterPath(f->alias());
}

// Runs on each tick of the time scheduler and queues folders whose last run is too long ago or
// needs a retry. The overlap check comes first, so a folder released by it is judged in the same
// tick.
void FolderMan::slotScheduleFolderByTime()
{
    // A folder held back for another account's files syncs again once the user moved them away.
    refuseNestedFolders();

    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        // Never when the folder cannot sync or still waits for its remote check.
        if (!f->canSync() || f->etagJob())
            continue;

        const milliseconds sinceLastRun = f->msecSinceLastSync();

        // Read anew for each folder, so a changed setting counts from the next tick without a
        // restart.
        const milliseconds forceSyncInterval = ConfigFile().forceSyncInterval();
        if (sinceLastRun > forceSyncInterval) {
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << "because it has been" << sinceLastRun.count()
                                << "ms "
                                << "since the last sync";
            scheduleFolder(f);
            continue;
        }

        // Retries after one or two failures, and runs the engine put off
        const int fails = f->consecutiveFailingSyncs();
        const SyncEngine::FollowUp followUp = f->syncEngine().followUpRequest();
        // After one failure, or when the engine asked for a later run without a failure, the
        // folder waits 10 seconds; after two it waits 60. From the third failure on this branch
        // needs the engine's request, and without it the folder waits for the forced interval
        // above.
        if ((fails == 1 || fails == 2 || followUp == SyncEngine::FollowUpLater)
            && sinceLastRun > milliseconds(fails <= 1 ? 10 * 1000 : 60 * 1000)) {
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << ", the last" << fails << "syncs failed"
                                << ", anotherSyncNeeded" << int(followUp) << ", last status:"
                                << f->syncResult().statusString() << ", time since last sync:" << sinceLastRun.count();
            scheduleFolder(f);
            continue;
        }
    }
}

// Connecting an account queues its folders that can sync. Any other state stops its current run
// and empties the queue of its folders, while folders of other accounts stay queued.
void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    if (!accountState)
        return;
    const QString accountName = accountState->account()->displayName();

    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << accountName << "connected, scheduling its folders";

        const Folder::Map folders = _folderMap;
        for (Folder *f : folders) {
            if (f && f->canSync() && f->accountState() == accountState)
                scheduleFolder(f);
        }
    } else {
        qCInfo(lcFolderMan) << "Account" << accountName << "disconnected or paused, "
                                                          "terminating or descheduling sync folders";

        // The run still ends through syncFinished, and the queue then goes on with the next
        // folder.
        if (_currentSyncFolder && _currentSyncFolder->accountState() == accountState)
            _currentSyncFolder->slotTerminateSync();

        // The mutable iterator removes the entry it has just passed, so the loop can shorten the
        // queue while walking through it.
        QMutableListIterator<Folder *> it(_syncQueue);
        while (it.hasNext()) {
            if (it.next()->accountState() == accountState)
                it.remove();
        }
        emit scheduleQueueChanged();
    }
}

// Pausing goes through setSyncPaused(), which stores the flag: the folders stay paused after a
// restart too, and this method does not resume them when the version is supported again.
void FolderMan::slotServerVersionChanged(Account *account)
{
    if (!account || !account->serverVersionUnsupported())
        return;

    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";

    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        if (f->accountState()->account().data() == account)
            f->setSyncPaused(true);
    }
}

void FolderMan::setSyncEnabled(bool enabled)
{
    // The timer may be armed before the flag is set, because it fires from the event loop, after
    // this method has returned. Without this call a queue filled while syncing was off would wait
    // for the next request.
    if (!_syncEnabled && enabled && !_syncQueue.isEmpty()) {
        // Syncing was disabled while folders were queued: get going again.
        startScheduledSyncSoon();
    }
    _syncEnabled = enabled;
    // Lets the tray and the settings window show the folders as they are now.
    emit folderSyncStateChange(nullptr);
}

// Stops the current run and leaves the queue alone, so the next queued folder starts once this run
// has ended.
void FolderMan::terminateSyncProcess()
{
    if (Folder *f = _currentSyncFolder)
        f->slotTerminateSync();
}

void FolderMan::setDirtyProxy()
{
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        if (!f || !f->accountState())
            continue;
        const AccountPtr account = f->accountState()->account();
        if (account && account->networkAccessManager()) {
            // The application-wide proxy applies to new requests again.
            account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        }
    }
}

void FolderMan::setDirtyNetworkLimits()
{
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        // Idle folders take the limits at their next run.
        if (f && f->isBusy())
            f->setDirtyNetworkLimits();
    }
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

// The folder may have been removed while the file was locked; the unlock is then ignored.
// Otherwise the folder waits its short delay, so several files unlocked together lead to one
// request.
void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    if (Folder *f = folderForPath(path))
        f->scheduleThisFolderSoon();
}

// Merely notes the wish. slotRunOneEtagJob() acts on it when no remote check waits and no folder
// syncs.
void FolderMan::slotScheduleAppRestart()
{
    _restartRequested = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplication()
{
    qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

// ---- remote ETag polling ----------------------------------------------------------------------------------

void FolderMan::slotEtagPollTimerTimeout()
{
    // Read at each tick, so a new interval needs no restart.
    const milliseconds pollInterval = ConfigFile().remotePollInterval();

    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        // A queued or running folder is about to deal with the server anyway, and a paused one has
        // no use for the answer.
        if (!f || _currentSyncFolder == f || _syncQueue.contains(f) || _pausedFolders.contains(f))
            continue;
        if (f->etagJob() || f->isBusy() || !f->canSync())
            continue;
        // Measured from the last run, not from the last check. Once the interval has passed, an
        // idle folder is asked again at each tick until it syncs.
        if (f->msecSinceLastSync() < pollInterval)
            continue;
        // Queued, so that the checks are set up from the event loop, after the loop over the
        // folders is done.
        QMetaObject::invokeMethod(f, "slotRunEtagJob", Qt::QueuedConnection);
    }
}

// Keeps no list of its own: a waiting check is found through its folder's etagJob(). The alias is
// not needed for that.
void FolderMan::slotScheduleETagJob(const QString &, RequestEtagJob *job)
{
    // The end of a check is recognised by the deletion of its job, whatever its outcome, so a
    // failed one does not block those behind it.
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *)
{
    // The guarded pointers are null by now, so the next waiting job starts.
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

// Starts the next waiting remote check, one at a time, so that many folders do not ask their
// servers at once. It is called when a check is added and when one is gone; with one under way it
// returns.
void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob)
        return;

    Folder *folder = nullptr;
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        // The first match in the map is taken, so waiting checks run in the order of their
        // folders' aliases, not of their requests.
        if (f->etagJob()) {
            _currentEtagJob = f->etagJob();
            folder = f;
            break;
        }
    }
    if (!_currentEtagJob) {
        // No check is waiting; when no folder syncs either, a requested restart has its moment.
        if (!_currentSyncFolder && _restartRequested)
            restartApplication();
        return;
    }
    qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
    _currentEtagJob->start();
}

// ---- overall status ---------------------------------------------------------------------------------------

SyncResult::Status FolderMan::shownStatus(const SyncResult &result)
{
    // Success and Problem are told apart anew by whether items were left out. A Problem without
    // any is shown as Success, and a Success with some as Problem; other states pass unchanged.
    const SyncResult::Status status = result.status();
    if (status != SyncResult::Success && status != SyncResult::Problem)
        return status;
    return result.itemsLeftOut() ? SyncResult::Problem : SyncResult::Success;
}

// Combines the states of several folders into one for the tray. An empty list leaves it Undefined
// with no conflicts.
void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    // A single folder shows its own state, including ones such as SetupError or SyncPrepare that
    // the counting below merges into others.
    if (folders.count() == 1) {
        Folder *folder = folders.at(0);
        if (!folder)
            return;
        const SyncResult result = folder->syncResult();
        if (folder->syncPaused()) {
            *status = SyncResult::Paused;
        } else {
            // A lone folder with an undefined state is shown as an error, whereas among several it
            // is simply not counted.
            const SyncResult::Status syncStatus = shownStatus(result);
            *status = syncStatus == SyncResult::Undefined ? SyncResult::Error : syncStatus;
        }
        *unresolvedConflicts = hasUnresolvedConflicts(result);
        return;
    }

    int errorsSeen = 0;
    int goodSeen = 0;
    int leftOutSeen = 0;
    int abortOrPausedSeen = 0;
    int runSeen = 0;
    int waitingSeen = 0;
    for (Folder *folder : folders) {
        const SyncResult result = folder->syncResult();
        if (folder->syncPaused()) {
            abortOrPausedSeen++;
        } else {
            switch (shownStatus(result)) {
            case SyncResult::Undefined:
            case SyncResult::NotYetStarted:
                break;
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                runSeen++;
                break;
            case SyncResult::Problem:
                // Counted as good as well, so that the last branch below is reached; the first
                // counter then picks Problem there.
                leftOutSeen++;
                goodSeen++;
                break;
            case SyncResult::Success:
                goodSeen++;
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                errorsSeen++;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                abortOrPausedSeen++;
                break;
            case SyncResult::WaitingForAnswer:
                waitingSeen++;
                break;
            }
        }
        // Looked at for paused folders too, as their conflicts are still there for the user to
        // solve.
        if (hasUnresolvedConflicts(result))
            *unresolvedConflicts = true;
    }
    // The order is the priority: an error hides everything else, then comes a question, then a
    // pause. The pause shows when it holds for the whole list. Two paused folders and one good one
    // give Success; one paused and one that has not started leave the state Undefined.
    if (errorsSeen > 0)
        *status = SyncResult::Error;
    else if (waitingSeen > 0)
        *status = SyncResult::WaitingForAnswer;
    else if (abortOrPausedSeen > 0 && abortOrPausedSeen == folders.count())
        *status = SyncResult::Paused;
    else if (runSeen > 0)
        *status = SyncResult::SyncRunning;
    else if (goodSeen > 0)
        *status = leftOutSeen > 0 ? SyncResult::Problem : SyncResult::Success;
}

// Builds the tooltip text for a state. Conflicts change the text of Success alone, and an error
// has no text here. With paused set, the note is put behind whatever text was chosen.
QString FolderMan::trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused)
{
    QString folderMessage;
    switch (syncStatus) {
    case SyncResult::Undefined:
        folderMessage = tr("Undefined State.");
        break;
    case SyncResult::NotYetStarted:
        folderMessage = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        folderMessage = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        folderMessage = tr("Sync is running.");
        break;
    case SyncResult::Success:
        if (hasUnresolvedConflicts)
            folderMessage = tr("Sync was successful, unresolved conflicts.");
        else
            folderMessage = tr("Last Sync was successful.");
        break;
    case SyncResult::Problem:
        folderMessage = tr("Some items were not synchronized.");
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        folderMessage = tr("Setup Error.");
        break;
    case SyncResult::SyncAbortRequested:
        folderMessage = tr("User Abort.");
        break;
    case SyncResult::Paused:
        folderMessage = tr("Sync is paused.");
        break;
    case SyncResult::WaitingForAnswer:
        folderMessage = tr("Waiting for your answer.");
        break;
    }
    if (paused)
        folderMessage = tr("%1 (Sync is paused)").arg(folderMessage);
    return folderMessage;
}

// ---- adding, removing, unloading ---------------------------------------------------------------------------

void FolderMan::registerFolderWithSocketApi(Folder *folder)
{
    if (!folder || !_socketApi)
        return;
    // A missing directory is not registered. The next start of a run tries again, so one that
    // appears later is picked up.
    if (!QDir(folder->path()).exists())
        return;

    // The channel looks the alias up in the folder map: the folder must be in it already.
    if (folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
}

// Creates the folder, enters it in the map and connects it. The caller still has to save it and to
// run refuseNestedFolders(); loading code does the latter once, after the last folder.
Folder *FolderMan::addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState)
{
    const QString alias = folderDefinition.alias;
    int count = 0;
    // The number is put behind the original alias, not behind the last attempt: with "Docs" and
    // "Docs1" taken the result is "Docs2". An empty alias becomes "1" when that is free.
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias)) {
        folderDefinition.alias = alias + QString::number(++count);
    }

    auto *folder = new Folder(folderDefinition, accountState, this, _clock);

    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    _folderMap[folder->alias()] = folder;
    // The set is filled here because a flag loaded from the settings is no change, so
    // slotFolderSyncPaused() does not hear of it.
    if (folder->syncPaused())
        _pausedFolders.insert(folder);

    connect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    if (_socketApi) {
        connect(&folder->syncEngine().statusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
            &SocketApi::broadcastStatusPushMessage);
    }
    connect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().statusTracker(),
        &SyncFileStatusTracker::slotPathTouched);

    // Watching begins after the connections are made, so the first reported change already has its
    // receivers.
    folder->registerFolderWatcher();
    registerFolderWithSocketApi(folder);
    return folder;
}

// Repeats until the file is gone or the user gives up. True means that no journal stands at this
// path any more, also when there was none.
bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        const int ret = QMessageBox::warning(nullptr, tr("Could not reset folder state"),
            tr("An old sync journal '%1' was found, "
               "but could not be removed. Please make sure "
               "that no application is currently using it.")
                .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))),
            QMessageBox::Retry | QMessageBox::Abort, QMessageBox::NoButton);
        if (ret == QMessageBox::Abort)
            return false;
    }
    return true;
}

// Adds a new connection, with its journal, its place in the settings and the signals to the
// outside. Returns null when an old journal could not be removed.
Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    // A new folder always starts on the default journal.
    FolderDefinition definition = folderDefinition;
    definition.journalPath = definition.defaultJournalPath(accountState->account());

    // Checked before the folder exists, so giving up leaves nothing to undo.
    if (!ensureJournalGone(definition.absoluteJournalPath()))
        return nullptr;

    Folder *folder = addFolderInternal(definition, accountState);
    refuseNestedFolders();

    // Only a folder alone on its local path is saved where older versions look for it.
    bool aloneOnPath = true;
    const Folder::Map folders = _folderMap;
    for (Folder *other : folders) {
        if (other != folder && other->cleanPath() == folder->cleanPath()) {
            aloneOnPath = false;
            break;
        }
    }
    // Must precede saveToSettings(), which chooses the settings group by this flag.
    folder->setSaveBackwardsCompatible(aloneOnPath);

    folder->saveToSettings();
    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);

    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    return folder;
}

// Deletes a folder that unloadFolder() has already taken out of the map and disconnected. An idle
// one goes at once. One whose run was stopped stays alive until that run reports its end, and
// remains the current folder meanwhile, so no other run starts beside it.
void FolderMan::releaseFolder(Folder *folder, bool wasCurrent)
{
    if (wasCurrent) {
        // The terminated run still ends; the manager then goes on with the queue.
        connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
        // Until its end the run may have written its journal again: that goes too, unless a folder added
        // meanwhile uses the same journal.
        connect(folder, &Folder::syncFinished, this, [this, folder] {
            // The folder itself is no longer in the map, so a match can come only from another
            // connection, for instance the same one set up again in the meantime.
            const QString journal = folder->journalDb().databaseFilePath();
            for (Folder *other : qAsConst(_folderMap)) {
                if (other->journalDb().databaseFilePath() == journal)
                    return;
            }
            folder->removeJournalFiles();
        });
        // Connected last, as slots run in the order of their connection. deleteLater() is needed
        // because the folder is still sending its signal at this point.
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else {
        delete folder;
    }
}

// Ends one connection for good: run, queue, journal, settings and the object itself, with the
// local files if asked. The result is true when the local directory was to be removed and is gone;
// without that request it is false. The order of the steps matters.
bool FolderMan::endFolderConnection(Folder *f, bool removeLocalFiles)
{
    qCInfo(lcFolderMan) << "Removing " << f->alias();

    // Noted before the run is stopped, because the end of a run clears the current folder.
    const bool wasCurrent = _currentSyncFolder == f;
    if (wasCurrent)
        f->slotTerminateSync();

    if (removeFromQueue(f))
        emit scheduleQueueChanged();

    // Comes before the directory is removed, so the journal is closed by the time its files are
    // deleted with the rest.
    f->wipe();

    const bool removed = removeLocalFiles && removeLocalDirectory(f);

    // Pausing writes the flag to the settings, so it has to come before the entry is removed;
    // afterwards it would bring a part of it back. It also puts the folder into the paused set,
    // which unloadFolder() clears.
    f->setSyncPaused(true);
    f->removeFromSettings();

    unloadFolder(f);
    releaseFolder(f, wasCurrent);
    // A folder that was refused for lying inside or around this one may sync now.
    refuseNestedFolders();
    return removed;
}

// Deletes the folder's local directory as far as no folder of another account is touched. True
// means that nothing of it is left.
bool FolderMan::removeLocalDirectory(Folder *f)
{
    const QString path = f->path();
    const Qt::CaseSensitivity cs = fsCaseSensitivity();
    const QString directory = directoryKey(f);

    // The directories of another account's folders are that account's: deleting one would make its folder
    // delete its own server's files. What lies around or in them stays, and the wipe counts as not done.
    QStringList kept;
    for (Folder *other : qAsConst(_folderMap)) {
        if (other == f || other->accountState() == f->accountState())
            continue;
        const QString otherDirectory = directoryKey(other);
        // This also matches when both folders share one directory. Then everything in it belongs
        // to the other account too, and nothing is removed.
        if (directory.startsWith(otherDirectory, cs)) {
            qCWarning(lcFolderMan) << "Not removing" << path << "which the folder" << other->alias()
                                   << "of another account syncs too";
            return false;
        }
        // Wiping "/d/a/" while another account syncs "/d/a/b/" keeps the latter and the way to it.
        if (otherDirectory.startsWith(directory, cs))
            kept.append(otherDirectory);
    }

    // A directory that is missing already counts as removed, so it does not keep a remote wipe
    // unconfirmed.
    if (!QDir(path).exists()) {
        qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        return true;
    }
    if (!kept.isEmpty()) {
        qCWarning(lcFolderMan) << "Removing" << path << "except the folders of other accounts in it:" << kept;
        removeAllBut(path, kept, cs);
        return false;
    }
    const bool removed = QDir(path).removeRecursively();
    if (removed)
        qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
    else
        qCWarning(lcFolderMan) << "Failed to remove existing folder " << path;
    return removed;
}

void FolderMan::removeFolder(Folder *f)
{
    if (!f) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }

    endFolderConnection(f, false);

    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    emit folderListChanged(_folderMap);
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    // Collected first, so the removals, which change the folder map, work on a fixed list.
    QList<Folder *> accountFolders;
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        if (f->accountState() == accountState)
            accountFolders.append(f);
    }
    for (Folder *f : qAsConst(accountFolders))
        removeFolder(f);
    emit folderListChanged(_folderMap);
}

// Detaches a folder from the manager without deleting it. Queue, settings and the current folder
// are left to the caller.
void FolderMan::unloadFolder(Folder *f)
{
    if (!f)
        return;

    // Done while the folder is still in the map, since the channel looks its alias up there.
    if (_socketApi)
        _socketApi->slotUnregisterPath(f->alias());

    _folderMap.remove(f->alias());
    // A folder that is gone is no longer paused either: its address may come back as a new folder.
    _pausedFolders.remove(f);

    // A stopped folder lives on until its run has ended, and its late signals must not reach the
    // manager's state. releaseFolder() connects syncFinished anew for that case.
    disconnect(f, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    disconnect(f, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    disconnect(f, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    disconnect(f, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    if (_socketApi) {
        disconnect(&f->syncEngine().statusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
            &SocketApi::broadcastStatusPushMessage);
    }
    disconnect(f, &Folder::watchedFileChangedExternally, &f->syncEngine().statusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
}

// Unloads and deletes each folder without ending its connection: settings, journals and local
// files stay, so setupFolders() can load them again. Returns how many there were.
int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;

    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        unloadFolder(f);
        delete f;
        count++;
    }
    KZ_ASSERT(_folderMap.isEmpty());

    // The pointers and the queue still name deleted folders here and have to be cleared before the
    // signals below let others look at them.
    _lastSyncFolder = nullptr;
    _currentSyncFolder = nullptr;
    _syncQueue.clear();
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();

    return count;
}

// The switch is set for all folders together, so the first one answers for them. Without a folder
// the answer is false.
bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.empty())
        return false;
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::updateDelaySyncInterval()
{
    // The configured delay counts while the monitor is on; otherwise it is taken as 0 and the
    // folders' switch goes off.
    const int delay = HoneyFileHelper::instance()->isMonitorEnabled() ? ConfigFile().delaySyncInterval() : 0;
    qCInfo(lcFolderMan) << "Upload delay of the ransomware protection:" << delay << "seconds";
    for (Folder *folder : qAsConst(_folderMap))
        folder->setUploadDelay(delay != 0);
}

// Saved for each folder as well, because the folder's own setter changes just its value in memory.
void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    const Folder::Map folders = _folderMap;
    for (Folder *folder : folders) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

// ---- wiping -----------------------------------------------------------------------------------------------

void FolderMan::wipeAccountFolders(AccountState *accountState, bool removeLocalFiles)
{
    // Shared by both kinds of wipe. The folders are collected first, since ending a connection
    // takes it out of the map.
    QList<Folder *> accountFolders;
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        if (f->accountState() == accountState)
            accountFolders.append(f);
    }

    // The server is told that the data is gone only when every folder's directory is: a directory that
    // could not be removed keeps the wipe unconfirmed, whichever folder it was.
    bool allRemoved = true;
    for (Folder *f : qAsConst(accountFolders)) {
        // The call stands on the left of && on purpose: on the right it would be skipped after the
        // first failure, and the remaining folders would stay connected.
        allRemoved = endFolderConnection(f, removeLocalFiles) && allRemoved;
        _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    }

    emit folderListChanged(_folderMap);
    // Success needs three things: local files were to be removed, the account had a folder, and
    // each directory is gone. A wipe of the databases alone therefore reports false.
    emit wipeDone(accountState, removeLocalFiles && !accountFolders.isEmpty() && allRemoved);
}

void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    wipeAccountFolders(accountState, true);
}

void FolderMan::slotWipeDatabaseForAccount(AccountState *accountState)
{
    wipeAccountFolders(accountState, false);
}

// ---- path rules -------------------------------------------------------------------------------------------

static QString checkPathValidityRecursive(const QString &path)
{
    if (path.isEmpty())
        return FolderMan::tr("No valid folder selected!");

    // Climbs to the nearest entry that exists and judges that one, since the new folder would be
    // created below it. For "/home/u/new/sub" with neither of the last two present, "/home/u" has
    // to be a writable directory.
    const QFileInfo info(path);
    if (!info.exists()) {
        const QString parentPath = info.dir().path();
        // At the top the parent equals the path itself; without this test the recursion would not
        // end.
        if (parentPath != path)
            return checkPathValidityRecursive(parentPath);
        return FolderMan::tr("The selected path is not a folder!");
    }

    if (!info.isDir())
        return FolderMan::tr("The selected path is not a folder!");

    if (!info.isWritable())
        return FolderMan::tr("You have no permission to write to the selected folder!");

    return QString();
}

// The canonical path of a file that might not exist yet.
static QString canonicalPath(const QString &path)
{
    // Resolves the links in the part that exists and appends the missing names. If "/link" leads
    // to "/data", "/link/new" becomes "/data/new", which can then be compared with the paths of
    // existing folders.
    const QFileInfo info(path);
    if (!info.exists()) {
        const QString parentPath = info.dir().path();
        if (parentPath != path)
            return canonicalPath(parentPath) + QLatin1Char('/') + info.fileName();
        return path;
    }
    return info.canonicalFilePath();
}

// Returns the reason why a path cannot become a sync folder, or an empty string when it can. The
// tests go from the path itself over the program's own folders to the existing connections.
QString FolderMan::checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl) const
{
    const QString problem = checkPathValidityRecursive(path);
    if (!problem.isEmpty()) {
        qCDebug(lcFolderMan) << path << problem;
        return problem;
    }

    const Qt::CaseSensitivity cs = fsCaseSensitivity();

    const QString newDirectory = QDir::cleanPath(canonicalPath(path)) + QLatin1Char('/');
    for (const QString &own : Folder::ownFolders()) {
        // The program's own folder is refused when it is picked itself. A directory around it is
        // allowed, because own folders are left out of the sync; ownFoldersNote() tells the user.
        if (QString::compare(newDirectory, own + QLatin1Char('/'), cs) == 0) {
            return tr("The local folder %1 holds the configuration or the logs of %2. Please pick another one!")
                .arg(QDir::toNativeSeparators(path), Theme::instance()->appNameGUI());
        }
    }
    for (Folder *f : _folderMap) {
        const QString folderDirectory = QDir::cleanPath(canonicalPath(f->path())) + QLatin1Char('/');

        // Nesting in either direction is refused, whichever accounts are involved. The same
        // directory goes on to the account test below, which is skipped when no valid server
        // address was given.
        const bool differentPaths = QString::compare(folderDirectory, newDirectory, cs) != 0;
        if (differentPaths && folderDirectory.startsWith(newDirectory, cs)) {
            return tr("The local folder %1 already contains a folder used in a folder sync connection. "
                      "Please pick another one!")
                .arg(QDir::toNativeSeparators(path));
        }

        if (differentPaths && newDirectory.startsWith(folderDirectory, cs)) {
            return tr("The local folder %1 is already contained in a folder used in a folder sync connection. "
                      "Please pick another one!")
                .arg(QDir::toNativeSeparators(path));
        }

        // One local folder may serve several accounts, but one account only once.
        if (!differentPaths && serverUrl.isValid()) {
            const AccountPtr account = f->accountState()->account();
            QUrl folderUrl = account->url();
            const QString user = account->credentials() ? account->credentials()->user() : QString();
            // The user is added so that two accounts on one server differ, which means serverUrl
            // has to carry its user name too. Decoded mode takes a "%" in the name literally.
            folderUrl.setUserName(user, QUrl::DecodedMode);

            if (serverUrl == folderUrl)
                return tr("There is already a sync from the server to this local folder. Please pick another local folder!");
        }
    }

    return QString();
}

void FolderMan::refuseNestedFolders()
{
    // Files in a folder inside another would sync with both folders' servers, and a remote wipe of the outer
    // one would delete the inner one's: neither of the two syncs. One local folder may serve several accounts.
    const Qt::CaseSensitivity cs = fsCaseSensitivity();
    // Compares each folder with each other one and gives it the resulting reason, or takes an old
    // one away. Of a nested pair both get a reason, each from its own point of view: for "/s/" and
    // "/s/b/" the first contains and the second lies inside. Running again with nothing changed
    // has no visible effect, which allows the call on every tick.
    const Folder::Map folders = _folderMap;
    for (Folder *f : folders) {
        const QString directory = directoryKey(f);
        QString reason;
        QStringList otherAccounts;
        for (const Folder *other : folders) {
            const QString otherDirectory = directoryKey(other);
            if (other == f || QString::compare(directory, otherDirectory, cs) == 0)
                continue;
            const QString paths[] = { QDir::toNativeSeparators(f->cleanPath()), QDir::toNativeSeparators(other->cleanPath()) };
            if (directory.startsWith(otherDirectory, cs)) {
                // The first reason found is kept, but the loop goes on, because the other
                // accounts' directories in this folder must be gathered completely.
                if (reason.isEmpty()) {
                    reason = tr("The local folder %1 lies inside the local folder %2 of another folder sync connection. "
                                "Neither is synced until one of the two connections is removed.")
                                 .arg(paths[0], paths[1]);
                }
            } else if (otherDirectory.startsWith(directory, cs)) {
                const bool otherAccount = other->accountState() != f->accountState();
                if (otherAccount)
                    otherAccounts.append(otherDirectory);
                if (!reason.isEmpty())
                    continue;
                reason = otherAccount
                    ? tr("The local folder %1 contains the local folder %2, which another account syncs. Neither is "
                         "synced until one of the two connections is removed. The files in %2 stay the other "
                         "account's: this folder is not synced either while %2 is in it.")
                          .arg(paths[0], paths[1])
                    : tr("The local folder %1 contains the local folder %2 of another folder sync connection. "
                         "Neither is synced until one of the two connections is removed.")
                          .arg(paths[0], paths[1]);
            }
        }

        // Called for folders without any overlap as well: it also updates what the folder
        // remembers and drops directories that have left it. An overlap that exists now takes
        // precedence over the remembered files as the reason shown.
        const QStringList held = heldOtherAccountFolders(f, otherAccounts);
        if (reason.isEmpty() && !held.isEmpty()) {
            QStringList shown;
            for (const QString &dir : held)
                shown.append(QDir::toNativeSeparators(QDir::cleanPath(dir)));
            reason = tr("The local folder %1 holds files of another account in %2, left there when that account's "
                        "folder sync connection was removed. So that they do not go to this account's server, the "
                        "folder is not synced until %2 is moved out of it.")
                         .arg(QDir::toNativeSeparators(f->cleanPath()), shown.join(QLatin1String(", ")));
        }

        const bool wasRefused = !f->refusal().isEmpty();
        // An unchanged reason ends the work for this folder here, so the regular ticks neither
        // stop runs nor send signals.
        if (reason == f->refusal())
            continue;
        f->setRefusal(reason);
        if (!reason.isEmpty()) {
            // The refusal is set by now, so the folder cannot be queued again while its run is
            // stopped and its place in the queue removed.
            qCWarning(lcFolderMan) << "Not syncing the folder" << f->alias() << ":" << reason;
            if (_currentSyncFolder == f)
                f->slotTerminateSync();
            if (removeFromQueue(f))
                emit scheduleQueueChanged();
        } else if (wasRefused) {
            qCInfo(lcFolderMan) << "The folder" << f->alias() << "no longer overlaps another one";
            scheduleFolder(f);
        }
        emit folderSyncStateChange(f);
    }
}

// Returns the directories in this folder that hold another account's files, and stores them with
// their identities. The input is what is configured now; the rest comes from memory. For example
// "/s/b/" is remembered, its connection is removed and the user renames it to "/s/c/": the old
// place is empty, the search finds the identity at the new one, and the folder stays held for
// "/s/c/".
QStringList FolderMan::heldOtherAccountFolders(Folder *folder, const QStringList &configured)
{
    // Remembered from the moment they are seen, so that no way of ending the other connection (a wipe, its
    // removal or its account's, a start without it) hands its files to this folder's server. A remembered
    // directory is known by its identity on the disk: renamed or moved anywhere in the folder it still holds the
    // other account's files, and it is looked for there (the folder stays held meanwhile). A directory that still
    // stands at the remembered place holds them too, whatever its identity says now (a copy put in its place, a
    // disk attached again under another device number). Only one that left the folder, or was deleted, holds
    // nothing any more. While the folder itself is missing (an unmounted disk) nothing can be told.
    const Qt::CaseSensitivity cs = fsCaseSensitivity();
    const QString directory = directoryKey(folder);
    const bool folderThere = QFileInfo(folder->path()).isDir();
    const auto listed = [cs](const QStringList &list, const QString &dir) {
        return std::any_of(list.cbegin(), list.cend(), [&](const QString &d) { return d.compare(dir, cs) == 0; });
    };

    // The two lists belong together by position, so entries are added through hold() alone.
    QStringList held;
    QStringList heldIds;
    const auto hold = [&](const QString &dir, const QString &id) {
        held.append(dir);
        heldIds.append(id);
    };
    const QStringList remembered = folder->otherAccountFolders();
    const QStringList rememberedIds = folder->otherAccountFolderIds();
    for (int i = 0; i < remembered.size(); ++i) {
        const QString &dir = remembered.at(i);
        // value() gives an empty string where the list of identities is shorter.
        const QString id = rememberedIds.value(i);
        // Entries that do not lie below this folder are dropped, as is the folder itself, and a
        // directory that is held already is not listed twice.
        if (!dir.startsWith(directory, cs) || dir.compare(directory, cs) == 0 || listed(held, dir))
            continue;
        if (!folderThere) {
            hold(dir, id);
            continue;
        }
        const QString idNow = DirectorySearch::identityOf(dir);
        if (id.isEmpty() || DirectorySearch::sameDirectory(id, idNow)) {
            // Without an identity (remembered by an earlier version) the path is all there is to go by.
            if (idNow.isEmpty() && !listed(configured, dir)) {
                qCInfo(lcFolderMan) << "The folder" << folder->alias()
                                    << "no longer holds the files of another account in" << dir;
                continue;
            }
            // Stores the present identity, so an entry remembered by its path alone can be
            // followed from now on if it is moved.
            hold(dir, idNow);
            continue;
        }
        QString movedTo;
        // Reached when the remembered place is empty or shows another identity. Until the search
        // has an answer the old entry is held unchanged; the end of the walk triggers the next
        // check.
        switch (_directorySearch->lookUp(directory, id, &movedTo)) {
        case DirectorySearch::Outcome::Searching:
        case DirectorySearch::Outcome::Unknown:
            hold(dir, id);
            continue;
        case DirectorySearch::Outcome::Found:
            qCInfo(lcFolderMan) << "The files of another account in" << dir << "were moved to" << movedTo;
            // Two remembered entries can lead to the same directory, which is listed once.
            if (!listed(held, movedTo))
                hold(movedTo, id);
            continue;
        case DirectorySearch::Outcome::Nowhere:
            break;
        }
        if (!idNow.isEmpty()) {
            qCInfo(lcFolderMan) << "The directory" << dir << "of another account's files has another identity now,"
                                << "it still holds the folder" << folder->alias();
            hold(dir, idNow);
            continue;
        }
        qCInfo(lcFolderMan) << "The folder" << folder->alias() << "no longer holds the files of another account"
                            << "that were in" << dir;
    }
    // Directories that are configured now and not yet remembered are added, so they are known
    // before their connection can end.
    for (const QString &dir : configured) {
        if (!listed(held, dir))
            hold(dir, DirectorySearch::identityOf(dir));
    }
    // The folder saves itself when something differs, so calling this on every tick does not write
    // the settings each time.
    folder->setOtherAccountFolders(held, heldIds);
    return held;
}

// An empty text when none of the program's own folders lies in the path, so a caller can show the
// result as it is.
QString FolderMan::ownFoldersNote(const QString &path)
{
    QStringList inside = Folder::ownFoldersIn(canonicalPath(path));
    if (inside.isEmpty())
        return QString();
    for (QString &folder : inside)
        folder = QDir::toNativeSeparators(folder);
    return tr("%1 keeps its configuration or logs in this folder (%2): they are not synced.")
        .arg(Theme::instance()->appNameGUI(), inside.join(QLatin1String(", ")));
}

// Proposes a local path that does not exist yet and passes the validity check. From ".../Sync" it
// goes on to ".../Sync2", up to ".../Sync100". If none fits, the base path is returned, so the
// result still has to be checked.
QString FolderMan::findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl) const
{
    QString folder = basePath;

    // Nothing inside a sync folder can become one: let the caller's own check say why.
    const QString parentFolder = QFileInfo(folder).dir().canonicalPath();
    if (folderForPath(parentFolder))
        return folder;

    for (int attempt = 1; attempt <= 100; ++attempt) {
        if (attempt > 1)
            folder = basePath + QString::number(attempt);
        if (!QFileInfo::exists(folder) && checkPathValidityForNewFolder(folder, serverUrl).isEmpty())
            return folder;
    }
    return basePath;
}

// Both sides get an ending "/", so the folder's own path matches and "/s/ab" is not found in
// "/s/a". The folder paths have their links resolved while the argument is compared as text. When
// folders share a directory, the first by alias is returned.
Folder *FolderMan::folderForPath(const QString &path) const
{
    const QString absolutePath = QDir::cleanPath(path) + QLatin1Char('/');
    const Qt::CaseSensitivity cs = fsCaseSensitivity();

    for (Folder *folder : _folderMap) {
        const QString folderPath = folder->cleanPath() + QLatin1Char('/');
        if (absolutePath.startsWith(folderPath, cs))
            return folder;
    }
    return nullptr;
}

// Lists the existing local counterparts of a server path. A null account means the folders of all
// accounts, and a path may be found in several of them.
QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &account)
{
    QStringList found;

    for (Folder *folder : qAsConst(_folderMap)) {
        if (account && folder->accountState()->account() != account)
            continue;

        // Only a folder whose remote path holds the server path has the file, and never outside itself.
        QString remotePath = folder->remotePath();
        if (!remotePath.endsWith(QLatin1Char('/')))
            remotePath += QLatin1Char('/');
        QString serverPath = relPath;
        if (!serverPath.startsWith(QLatin1Char('/')))
            serverPath.prepend(QLatin1Char('/'));
        // The added "/" lets the folder's own remote path match too. For the remote path "/Docs",
        // "/Docs/a.txt" passes and leaves "a.txt", while "/Docs2/a.txt" is skipped.
        if (!(serverPath + QLatin1Char('/')).startsWith(remotePath))
            continue;

        const QString folderPath = folder->cleanPath() + QLatin1Char('/');
        const QString path = QDir::cleanPath(folderPath + serverPath.mid(remotePath.length()));
        // A server path with ".." could lead out of the folder once it is cleaned; such a result
        // is skipped. The first half lets the folder itself through, whose cleaned path has no
        // ending "/".
        if (path + QLatin1Char('/') != folderPath && !path.startsWith(folderPath))
            continue;
        if (QFile::exists(path))
            found.append(path);
    }
    return found;
}

QString FolderMan::getBackupName(QString fullPathName) const
{
    if (fullPathName.endsWith(QLatin1Char('/')))
        fullPathName.chop(1);

    if (fullPathName.isEmpty())
        return QString();

    QString newName = fullPathName + tr(" (backup)");
    QFileInfo fi(newName);
    int count = 2;
    // Counts from 2 until a name is free: "Sync (backup)", then "Sync (backup 2)", "Sync (backup
    // 3)". An empty path, or "/" alone, gave an empty result above.
    while (fi.exists()) {
        newName = fullPathName + tr(" (backup %1)").arg(count++);
        fi.setFile(newName);
    }

    return newName;
}

// Leaves an empty directory at the given path and moves what was there aside under a backup name;
// nothing is deleted. On false the caller must not set up a sync there.
bool FolderMan::startFromScratch(const QString &localFolder)
{
    if (localFolder.isEmpty())
        return false;

    // The argument ends with "/": the folder is its last component.
    const QFileInfo fi(QDir::cleanPath(localFolder));
    QDir parentDir(fi.dir());
    const QString folderName = fi.fileName();

    if (fi.exists()) {
        // Hidden and system entries count as content, so a directory that holds just dot files is
        // moved aside and not taken for empty.
        if (fi.isDir() && QDir(fi.absoluteFilePath()).entryList(
                              QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty()) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }
        // Nothing may hold the journal open while the folder is moved aside.
        Folder *f = folderForPath(localFolder);
        if (f) {
            if (localFolder.startsWith(f->path()) && _socketApi)
                _socketApi->slotUnregisterPath(f->alias());
            f->journalDb().close();
            f->slotTerminateSync();
        }

        // The backup gets its name in the same parent directory, so this is a plain rename and not
        // a copy.
        const QString newName = getBackupName(parentDir.absoluteFilePath(folderName));
        QString renameError;
        if (!FileSystem::rename(fi.absoluteFilePath(), newName, &renameError)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << fi.absoluteFilePath() << "to"
                                   << newName << "error:" << renameError;
            return false;
        }
    }

    // mkdir() creates a single level: it fails when the parent is missing, and then the result is
    // false.
    if (!parentDir.mkdir(fi.absoluteFilePath())) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << fi.absoluteFilePath();
        return false;
    }

    return true;
}

// ---- loading ----------------------------------------------------------------------------------------------

int FolderMan::setupFolders()
{
    // Starts from an empty map, so loading again does not double the folders.
    unloadAndDeleteAllFolders();

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    const QStringList accountIds = settings->childGroups();
    // Without any stored account the folders can only come from the older form, one file per
    // folder.
    if (accountIds.isEmpty()) {
        const int r = setupFoldersMigration();
        if (r > 0)
            AccountManager::instance()->save(false); // the secrets were never read from the keychain
        return r;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    for (const AccountStatePtr &account : AccountManager::instance()->accounts()) {
        const QString id = account->account()->id();
        // An account that has no group in the file has no folders to load.
        if (!accountIds.contains(id))
            continue;
        settings->beginGroup(id);

        settings->beginGroup(QStringLiteral("Folders"));
        setupFoldersHelper(*settings, account, true);
        settings->endGroup();

        settings->beginGroup(QStringLiteral("Multifolders"));
        setupFoldersHelper(*settings, account, false);
        settings->endGroup();

        settings->endGroup();
    }
    // Runs when all folders of all accounts are loaded, because an overlap shows only between two
    // of them. Those queued while loading have not started yet, as the timer fires from the event
    // loop, so a refused one is taken out of the queue in time.
    refuseNestedFolders();

    emit folderListChanged(_folderMap);

    return _folderMap.size();
}

// Loads the folders of one settings group. The settings must stand in that group, and each step
// leaves them there. The flag tells whether the group is the one older versions read.
void FolderMan::setupFoldersHelper(QSettings &settings, AccountStatePtr account, bool backwardsCompatible)
{
    const QStringList aliases = settings.childGroups();
    for (const QString &folderAlias : aliases) {
        if (!hasStoredLocalPath(settings, folderAlias))
            continue;
        FolderDefinition folderDefinition;
        if (!FolderDefinition::load(settings, folderAlias, &folderDefinition))
            continue;
        // A replaced alias means that the old entry goes now and the folder is saved under its new
        // name further down, in either branch.
        const bool renamed = takeFreeAlias(&folderDefinition, account.data());
        if (renamed)
            settings.remove(folderAlias);

        const QString defaultJournalPath = folderDefinition.defaultJournalPath(account->account());

        // Entries of older versions may have no journal path.
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        // Older versions kept the journal under a hidden name: start afresh on the default one. So does a stored
        // path that leads out of the folder, where a file of its name is not the folder's journal.
        if (folderDefinition.journalPath.startsWith(QLatin1Char('.')) || journalLeavesFolder(folderDefinition)) {
            const QDir localDir(folderDefinition.localPath);
            const QString oldJournal = localDir.filePath(folderDefinition.journalPath);
            // SQLite keeps these two companion files next to a database in write-ahead mode; they
            // belong to the old journal and go with it.
            const QStringList oldJournalFiles = { oldJournal, oldJournal + QLatin1String("-shm"),
                oldJournal + QLatin1String("-wal") };
            // Set before the folder is created, so it opens the new journal and the old files are
            // no longer in use when they are removed.
            folderDefinition.journalPath = defaultJournalPath;

            if (_socketApi)
                _socketApi->slotUnregisterPath(folderAlias);
            Folder *f = addFolderInternal(folderDefinition, account.data());
            // Saved at once, so the next start finds the default path and does not come through
            // here again.
            f->saveToSettings();

            // Only files of the folder itself: a stored path may lead anywhere.
            if (isInsideFolder(oldJournal, folderDefinition.localPath)) {
                for (const QString &file : oldJournalFiles)
                    QFile::remove(file);
            } else {
                qCWarning(lcFolderMan) << "Leaving the old journal" << oldJournal << "alone: it lies outside the folder"
                                       << folderDefinition.localPath;
            }
            // The group's other folders are loaded as well.
            continue;
        }

        if (backwardsCompatible)
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.absoluteJournalPath());

        Folder *f = addFolderInternal(std::move(folderDefinition), account.data());
        if (backwardsCompatible)
            f->setSaveBackwardsCompatible(true);
        // Follows setSaveBackwardsCompatible(), so the entry returns to the group it was loaded
        // from.
        if (renamed)
            f->saveToSettings();
        scheduleFolder(f);
        emit folderSyncStateChange(f);
    }
}

// Aliases are unique among the folders of all accounts, stored ones only within their account. A stored alias
// that a folder of another account holds already is replaced by one free in both places, so that no later
// save of this folder overwrites or doubles another entry of its account. True when it was replaced.
bool FolderMan::takeFreeAlias(FolderDefinition *definition, AccountState *accountState) const
{
    if (!_folderMap.contains(definition->alias))
        return false;

    // Names from both groups count as taken, also those not loaded yet, since a later entry of
    // this account may carry the very name that is free in the map.
    QStringList stored;
    std::unique_ptr<QSettings> settings = accountState->settings();
    for (const QString &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders") }) {
        settings->beginGroup(group);
        // Group names are stored escaped while the map holds plain aliases, so they are brought
        // into the plain form for the comparison.
        for (const QString &name : settings->childGroups())
            stored.append(unescapeAlias(name));
        settings->endGroup();
    }

    const QString base = definition->alias;
    int count = 0;
    do {
        // With "Docs" held by another account and "Docs1" stored in this one, the result is
        // "Docs2". addFolderInternal() then finds it free and keeps it.
        definition->alias = base + QString::number(++count);
    } while (_folderMap.contains(definition->alias) || stored.contains(definition->alias));
    qCInfo(lcFolderMan) << "The folder" << base << "of account" << accountState->account()->id() << "is stored as"
                        << definition->alias << "from now on: a folder of another account has its alias";
    return true;
}

// Reads folder definitions from the old directory, where each file describes one folder, and
// enters them under the first account. Returns how many folders there are afterwards; a file that
// cannot be used is skipped.
int FolderMan::setupFoldersMigration()
{
    ConfigFile cfg;
    // Kept in a member because setupFolderFromOldConfigFile() builds its file paths from it.
    _oldConfigPath = cfg.configPath() + QLatin1String("folders");

    qCInfo(lcFolderMan) << "Setup folders from " << _oldConfigPath << "(migration)";

    QDir dir(_oldConfigPath);
    // An alias may begin with ".".
    dir.setFilter(QDir::Files | QDir::Hidden);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    const QStringList list = dir.entryList();

    // Installations of that age had one account.
    const AccountStatePtr accountState = AccountManager::instance()->accounts().value(0);
    for (const QString &alias : list) {
        if (Folder *f = setupFolderFromOldConfigFile(alias, accountState.data())) {
            scheduleFolder(f);
            emit folderSyncStateChange(f);
        }
    }
    refuseNestedFolders();

    emit folderListChanged(_folderMap);

    return _folderMap.size();
}

// Turns one old file into a folder and saves it in the present form. Null when the file is
// unreadable, of another type or without a local path, or when there is no account.
Folder *FolderMan::setupFolderFromOldConfigFile(const QString &file, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << file;
    QString groupName(file);
    QFileInfo oldFile(_oldConfigPath, file);

    // The file may have been stored under the escaped alias; that name is tried when the given one
    // does not exist.
    if (!oldFile.exists()) {
        groupName = escapeAlias(file);
        oldFile.setFile(_oldConfigPath, groupName);
    }
    if (!oldFile.isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << oldFile.filePath();
        return nullptr;
    }

    QSettings settings(_oldConfigPath + QLatin1Char('/') + groupName, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();

    // A file whose group is named otherwise is read all the same.
    const QStringList groups = settings.childGroups();
    if (!groups.contains(groupName) && groups.count() > 0)
        groupName = groups.first();

    settings.beginGroup(groupName);

    const QString path = settings.value(QStringLiteral("localPath")).toString();
    const QString backend = settings.value(QStringLiteral("backend")).toString();
    const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
    const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
    const QString alias = unescapeAlias(groupName);

    if (backend.isEmpty() || backend != QLatin1String("kestrum")) {
        qCWarning(lcFolderMan) << "obsolete configuration of type" << backend;
        return nullptr;
    }
    // Tested on the raw value, before a folder is created from it.
    if (!hasLocalPath(path, groupName))
        return nullptr;

    QString remotePath = targetPath;
    if (remotePath.startsWith(QLatin1Char('/')))
        remotePath.remove(0, 1);

    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return nullptr;
    }

    FolderDefinition folderDefinition;
    folderDefinition.alias = alias;
    folderDefinition.localPath = path;
    folderDefinition.targetPath = remotePath;
    folderDefinition.paused = paused;
    // Taken from the folders loaded so far, thus false for the first one.
    folderDefinition.ignoreHiddenFiles = ignoreHiddenFiles();
    // Without a journal path the journal would be opened on the local folder itself, and the black list
    // below would go nowhere.
    folderDefinition.journalPath = folderDefinition.defaultJournalPath(accountState->account());

    Folder *folder = addFolderInternal(folderDefinition, accountState);
    if (folder) {
        const QStringList blackList = settings.value(QStringLiteral("blackList")).toStringList();
        if (!blackList.empty()) {
            // The list of deselected remote folders now lives in the journal, so it needs the
            // folder and its open journal. It is then removed from the old file, which otherwise
            // stays.
            folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            settings.remove(QStringLiteral("blackList"));
        }

        folder->saveToSettings();
    }
    qCInfo(lcFolderMan) << "Migrated!" << folder;
    settings.sync();
    return folder;
}

// Describes the stored folders as plain maps, read from the settings file and not from the loaded
// folders. Entries under "Multifolders" are not included.
QList<QVariant> FolderMan::syncFolderList() const
{
    QList<QVariant> list;

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    const QStringList accountIds = settings->childGroups();
    if (accountIds.isEmpty())
        return list;

    // The first account's id is "0": the list covers a single-account installation.
    if (!accountIds.contains(QLatin1String("0")))
        return list;
    settings->beginGroup(QStringLiteral("0"));
    settings->beginGroup(QStringLiteral("Folders"));
    const QStringList aliases = settings->childGroups();
    for (const QString &alias : aliases) {
        if (!hasStoredLocalPath(*settings, alias))
            continue;
        FolderDefinition def;
        // load() leaves the group it enters, so the settings stand in "Folders" again for the next
        // alias.
        FolderDefinition::load(*settings, alias, &def);
        QMap<QString, QVariant> folder;
        folder.insert(QStringLiteral("alias"), def.alias);
        folder.insert(QStringLiteral("localPath"), def.localPath);
        folder.insert(QStringLiteral("targetPath"), def.targetPath);
        folder.insert(QStringLiteral("paused"), def.paused);
        folder.insert(QStringLiteral("ignoreHiddenFiles"), def.ignoreHiddenFiles);
        list.append(folder);
    }
    return list;
}

} // namespace KZM
