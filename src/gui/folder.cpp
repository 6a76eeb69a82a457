/*
 * Runs the syncs of one local folder with one remote path. Watcher reports, a changed root ETag,
 * follow-up requests and answered questions ask the folder manager to schedule the folder;
 * startSync() then prepares a run, and the engine is started from the event loop. During the run
 * the engine's signals fill _syncResult and the sets of paths to read from disk next time, and
 * slotSyncFinished() makes the final status of them. A run that needs a decision is cancelled, and
 * the open _question keeps canSync() false until it is answered.
 */
#include "folder.h"

#include "configfile.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "logger.h"
#include "socketapi.h"
#include "syncrunfilelog.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSslSocket>

namespace KZM {

// Info and above are logged by default; the qCDebug() lines appear only when a logging rule turns
// debug output on for this category.
Q_LOGGING_CATEGORY(lcFolder, "corbelle.gui.folder", QtInfoMsg)

using std::chrono::milliseconds;

namespace {
    // The environment's value of @p name as an unsigned 32-bit number (0 when it is not one), or @p fallback
    // when it is unset or empty.
    qint64 envUIntOr(const char *name, qint64 fallback)
    {
        const QByteArray value = qgetenv(name);
        if (value.isEmpty())
            return fallback;
        bool ok = false;
        // A value that is set but no number, or is above 4294967295, gives 0 and not the fallback:
        // "10MB" yields 0, "10000000" yields 10000000.
        const quint32 n = value.toUInt(&ok);
        return ok ? n : 0;
    }

    // Problem counts as good: the run went through and only left some files unsynced. Such a run
    // resets the count of failing syncs and does not bring the old discovery paths back.
    bool goodRun(SyncResult::Status status)
    {
        return status == SyncResult::Success || status == SyncResult::Problem;
    }

    // Marks a folder's question among the program's windows.
    const char folderQuestionC[] = "kz_folderQuestion";

    // Questions of several folders would open centred on one another, and the user would see one: each is moved
    // down and right until no other one opens at its place.
    void placeApart(QWidget *box)
    {
        QList<QPoint> taken;
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (const QWidget *window : windows) {
            if (window != box && window->isVisible() && window->property(folderQuestionC).toBool())
                taken.append(window->pos());
        }
        // Boxes closer than two text lines in both directions count as being at the same place.
        // With a font height of 16 the step is 32: a box at (500,300) beside one at (510,310) goes
        // to (532,332), which is still only 22 away, and then to (564,364), which is free.
        const int step = 2 * box->fontMetrics().height();
        const QRect screen = box->screen() ? box->screen()->availableGeometry() : QRect();
        QPoint pos = box->pos();
        const auto isTaken = [&] {
            return std::any_of(taken.cbegin(), taken.cend(), [&](const QPoint &p) {
                return qAbs(p.x() - pos.x()) < step && qAbs(p.y() - pos.y()) < step;
            });
        };
        // At most one move more than there are other questions, so the loop ends even when the
        // jumps back to the corner keep meeting taken places; the box then stays where the last
        // move put it.
        for (int tries = 0; tries <= taken.size() && isTaken(); ++tries) {
            pos += QPoint(step, step);
            // A box that would stick out of the screen starts again at the top left corner of the
            // usable area. Without a known screen the rectangle is invalid and the check is
            // skipped.
            if (screen.isValid() && !screen.contains(QRect(pos, box->size())))
                pos = screen.topLeft();
        }
        box->move(pos);
    }
}

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, QObject *parent, SteadyClock clock)
    : QObject(parent)
    , _accountState(accountState)
    , _definition(definition)
    , _clock(std::move(clock))
    , _journal(_definition.absoluteJournalPath())
    , _runLog(std::make_unique<SyncRunFileLog>())
{
    // These hold points in time read from _clock, not durations; elapsedSince() takes the
    // difference. Set here, they let msecSinceLastSync() count from the folder's creation until
    // its first run ends.
    _timeSinceLastSyncDone = _clock();
    _timeSinceLastSyncStart = _clock();

    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);

    // Comes after the first status, which it replaces with SetupError when the folder is missing
    // or unusable, and before the engine is made, because path() returns what this call finds out.
    checkLocalPath();

    _syncResult.setFolder(_definition.alias);

    // The engine keeps working on _journal through this pointer, so the journal has to outlive it;
    // the destructor sees to that by deleting the engine explicitly.
    _engine = std::make_unique<SyncEngine>(_accountState->account(), path(), remotePath(), &_journal);
    _engine->setSkipHidden(_definition.ignoreHiddenFiles);

    ConfigFile::setupDefaultExcludeFilePaths(_engine->exclusionList());
    // Only logged here, because startSync() reads the lists again and ends the run with an error
    // when that fails too.
    if (!reloadExcludes())
        qCWarning(lcFolder, "Could not read system exclude file");

    // One shot for a burst of changes: scheduleThisFolderSoon() leaves a running timer alone. The
    // interval is the engine's minimum file age, so that the change that started the timer is old
    // enough to be uploaded when the run comes.
    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(int(SyncEngine::minimumFileAgeForUpload));

    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    connect(_engine.get(), &SyncEngine::rootEtag, this, &Folder::etagRetreivedFromSyncEngine);
    // Queued, so that these slots run from the event loop, after the engine's own code has
    // returned. Queued calls keep their order, so a trelkUnavailable emitted before finished has
    // set its flag by the time slotSyncFinished() reads it.
    connect(_engine.get(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::trelkUnavailable, this, &Folder::slotTrelkUnavailable, Qt::QueuedConnection);
    // This connection and the next must not become queued: the slots answer through the bool
    // pointers they are given, and the engine needs the answer when its signal returns.
    connect(_engine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_engine.get(), &SyncEngine::aboutToRestoreBackup, this, &Folder::slotAboutToRestoreBackup);
    connect(_engine.get(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_engine.get(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_engine.get(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_engine.get(), &SyncEngine::newSystemShareFolder, this, &Folder::slotNewSystemShareFolderDiscovered);
    connect(_engine.get(), &SyncEngine::newExternalFolder, this, &Folder::slotNewExternalFolderDiscovered);
    if (FolderMan *man = FolderMan::instance())
        connect(_engine.get(), &SyncEngine::seenLockedFile, man, &FolderMan::slotSyncOnceFileUnlocks);
    connect(_engine.get(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_engine.get(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);
    // The dispatcher serves the whole program, so the slot gets the conflicts of other folders too
    // and picks its own by alias.
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);
}

Folder::~Folder()
{
    // An open question goes with its folder, unanswered.
    if (_question) {
        // Disconnected first, so that the box going away cannot reach the handler made in ask(),
        // which would work on a folder that is half destroyed and schedule it again.
        _question->disconnect(this);
        delete _question.data();
    }
    // Deleting the engine aborts a running run and joins its worker before anything it uses goes.
    _engine.reset();
}

// ---- accessors --------------------------------------------------------------------------------------------

QString Folder::alias() const
{
    return _definition.alias;
}

// The local path with its links resolved, as checkLocalPath() left it. Other methods append
// relative names to it directly and strip it as a prefix, so both rely on its closing "/".
QString Folder::path() const
{
    return _canonicalLocalPath;
}

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_canonicalLocalPath);
    // QDir::cleanPath() drops a closing "/" except at a root. A bare drive such as "C:/" keeps it,
    // so it is cut here to "C:".
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/")))
        cleaned.chop(1);
    return cleaned;
}

QString Folder::remotePath() const
{
    return _definition.targetPath;
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), remotePath());
}

QString Folder::shortGuiLocalPath() const
{
    QString p = _definition.localPath;
    const QString home = QDir::homePath() + QLatin1Char('/');
    // For display only: with the home folder "/home/u", "/home/u/Work/Plans/" becomes
    // "Work/Plans", while a path outside the home folder stays whole. The "/" added to the home
    // path keeps "/home/u2/Work" from matching.
    if (p.startsWith(home))
        p = p.mid(home.length());
    if (p.length() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return QDir::toNativeSeparators(p);
}

QString Folder::shortGuiRemotePathOrAppName() const
{
    // "/Photos" is shown as "Photos"; the server's root, given as "/" or as an empty path, has no
    // name to show and gets the program's name instead.
    if (remotePath().length() > 0 && remotePath() != QLatin1String("/")) {
        QString a = remotePath();
        if (a.startsWith(QLatin1Char('/')))
            a.remove(0, 1);
        return a;
    }
    return Theme::instance()->appNameGUI();
}

bool Folder::syncPaused() const
{
    return _definition.paused;
}

// Four conditions, each of which can change by itself. Code that changes one has to emit
// canSyncChanged(), as setSyncPaused(), setRefusal() and ask() do; the account's
// isConnectedChanged signal is passed on by the constructor.
bool Folder::canSync() const
{
    return !syncPaused() && _refusal.isEmpty() && !_question && _accountState->isConnected();
}

void Folder::setRefusal(const QString &reason)
{
    if (reason == _refusal)
        return;
    _refusal = reason;
    // During a run the result is left alone, since it is gathering that run's counts and errors.
    // The refusal still holds at once through canSync(), and the signals below go out either way.
    if (!isBusy()) {
        _syncResult.reset();
        _syncResult.setFolder(_definition.alias);
        _syncResult.setStatus(idleStatus());
        if (!reason.isEmpty())
            _syncResult.appendErrorString(reason);
    }
    emit syncStateChange();
    emit canSyncChanged();
}

// The status of a folder that is not running, by rank: a pause hides an open question, and a
// question hides a refusal. A paused folder with an open question therefore shows Paused.
SyncResult::Status Folder::idleStatus() const
{
    if (_definition.paused)
        return SyncResult::Paused;
    if (_question)
        return SyncResult::WaitingForAnswer;
    return _refusal.isEmpty() ? SyncResult::NotYetStarted : SyncResult::SetupError;
}

bool Folder::ignoreHiddenFiles()
{
    return _definition.ignoreHiddenFiles;
}

void Folder::setIgnoreHiddenFiles(bool ignore)
{
    _definition.ignoreHiddenFiles = ignore;
}

SyncResult Folder::syncResult() const
{
    return _syncResult;
}

void Folder::setSyncState(SyncResult::Status state)
{
    _syncResult.setStatus(state);
}

void Folder::prepareToSync()
{
    // startSync() does not reset the result itself, and slotSyncFinished() takes any error string
    // in it for a failed run. The last run's result therefore has to be cleared here before the
    // next run starts.
    _syncResult.reset();
    _syncResult.setStatus(SyncResult::NotYetStarted);
}

bool Folder::reloadExcludes()
{
    // Else a folder around them would upload the settings and the logs, and each run's log lines would start
    // the next run.
    _engine->exclusionList().setOwnFolders(ownFoldersIn(path()));
    return _engine->exclusionList().reloadExcludeFiles();
}

QStringList Folder::ownFolders()
{
    QStringList folders;
    // The log files lie in the configuration folder unless the temporary log folder is chosen.
    const ConfigFile config;
    const QString candidates[] = { config.configPath(),
        config.automaticLogDir() ? Logger::temporaryFolderLogDirPath() : QString(), SyncRunFileLog::directory() };
    for (const QString &candidate : candidates) {
        if (candidate.isEmpty())
            continue;
        // canonicalFilePath() is empty for a folder that does not exist yet. Its absolute path is
        // used then, so that it is already excluded when it is created later.
        const QString resolved = QFileInfo(candidate).canonicalFilePath();
        const QString folder = QDir::cleanPath(resolved.isEmpty() ? QDir(candidate).absolutePath() : resolved);
        if (!folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

QStringList Folder::ownFoldersIn(const QString &directory)
{
    const Qt::CaseSensitivity cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString resolved = QFileInfo(directory).canonicalFilePath();
    // Both sides are compared with their links resolved, or a sync folder reached through a link
    // would not be seen to contain the program's folders. The closing "/" added below keeps
    // "/data/sync2" from counting as lying in "/data/sync".
    QString base = QDir::cleanPath(resolved.isEmpty() ? directory : resolved);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QStringList inside;
    for (const QString &folder : ownFolders()) {
        // With the base "/home/u/", the folder "/home/u/.config/app" gives ".config/app". The size
        // check drops a folder equal to the base, possible when both are "/", which would leave an
        // empty relative path.
        if (folder.startsWith(base, cs) && folder.size() > base.size())
            inside.append(folder.mid(base.size()));
    }
    return inside;
}

bool Folder::isBusy() const
{
    return _engine->isRunning();
}

milliseconds Folder::elapsedSince(const std::optional<milliseconds> &start) const
{
    // An unset start gives 0, not a large value. Code that must tell "never" from "just now" has
    // to look at the optional itself, as startSync() does for the full local discovery.
    return start ? _clock() - *start : milliseconds(0);
}

milliseconds Folder::msecSinceLastSync() const
{
    return elapsedSince(_timeSinceLastSyncDone);
}

void Folder::checkLocalPath()
{
    // Linux names are byte strings: the path is kept as the file system has it, never recomposed, or it could
    // name another directory or none.
    const QFileInfo fi(_definition.localPath);
    // Resolves the links in the path, and is empty when the path does not lead to anything that
    // exists. The configured path then stands in, since an empty path() would turn the names
    // appended to it into other places.
    _canonicalLocalPath = fi.canonicalFilePath();
    if (_canonicalLocalPath.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        _canonicalLocalPath = _definition.localPath;
    } else if (!_canonicalLocalPath.endsWith(QLatin1Char('/'))) {
        _canonicalLocalPath.append(QLatin1Char('/'));
    }

    if (fi.isDir() && fi.isReadable()) {
        qCDebug(lcFolder) << "Checked local path ok";
        return;
    }
    // Without the trailing "/", so that a file in the folder's place is named as what it is.
    const QString bare = _definition.localPath.endsWith(QLatin1Char('/')) && _definition.localPath.size() > 1
        ? _definition.localPath.chopped(1)
        : _definition.localPath;
    // A missing path is not a directory either, so it has to be told apart before isDir() is
    // asked; otherwise a missing folder would be reported as something that should be a folder but
    // is not.
    if (!FileSystem::fileExists(bare, fi)) {
        _syncResult.appendErrorString(tr("Local folder %1 does not exist.").arg(_definition.localPath));
    } else if (!fi.isDir()) {
        _syncResult.appendErrorString(tr("%1 should be a folder but is not.").arg(_definition.localPath));
    } else if (QFileInfo(_definition.localPath).isReadable()) {
        // Asked again with a new QFileInfo, because fi keeps what it read first. A folder that
        // proves readable now leaves the status as it was.
        return;
    } else {
        _syncResult.appendErrorString(tr("%1 is not readable.").arg(_definition.localPath));
    }
    // Reached only after one of the three errors above was recorded. It replaces whatever status
    // the folder had, Paused included.
    _syncResult.setStatus(SyncResult::SetupError);
}

// ---- settings ---------------------------------------------------------------------------------------------

void Folder::setSaveBackwardsCompatible(bool save)
{
    _saveBackwardsCompatible = save;
}

// Both groups are cleared, because saveToSettings() may have written the folder to either,
// depending on what else shared its path at the time. QSettings::remove() takes the keys below the
// given one along, so the folder's whole entry goes.
void Folder::removeFromSettings() const
{
    std::unique_ptr<QSettings> settings = _accountState->settings();
    settings->beginGroup(QStringLiteral("Folders"));
    settings->remove(FolderMan::escapeAlias(_definition.alias));
    settings->endGroup();
    settings->beginGroup(QStringLiteral("Multifolders"));
    settings->remove(FolderMan::escapeAlias(_definition.alias));
}

void Folder::saveToSettings() const
{
    // Remove first: the folder must never stand in both groups.
    removeFromSettings();

    std::unique_ptr<QSettings> settings = _accountState->settings();

    // Only a folder that is alone on its local path goes where older versions look for it.
    bool aloneOnPath = true;
    if (FolderMan *man = FolderMan::instance()) {
        const Folder::Map folders = man->map();
        for (Folder *other : folders) {
            // Compared by resolved path, so that two folders that reach the same directory through
            // different links still count as sharing it.
            if (other != this && other->cleanPath() == cleanPath()) {
                aloneOnPath = false;
                break;
            }
        }
    }

    // A folder once marked with setSaveBackwardsCompatible() stays in "Folders" even when another
    // folder shares its path.
    const bool compatible = _saveBackwardsCompatible || aloneOnPath;
    settings->beginGroup(compatible ? QStringLiteral("Folders") : QStringLiteral("Multifolders"));
    FolderDefinition::save(*settings, _definition);

    // Writes now and not when the object goes, so that the status logged below is that of the
    // actual write.
    settings->sync();
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings, status" << settings->status();
}

void Folder::setOtherAccountFolders(const QStringList &folders, const QStringList &ids)
{
    // Unchanged lists return early, which spares the settings file a removal and a rewrite each
    // time the same values are handed in.
    if (folders == _definition.otherAccountFolders && ids == _definition.otherAccountFolderIds)
        return;
    _definition.otherAccountFolders = folders;
    _definition.otherAccountFolderIds = ids;
    saveToSettings();
}

// ---- a run ------------------------------------------------------------------------------------------------

void Folder::setSyncPaused(bool paused)
{
    if (paused == _definition.paused)
        return;

    _definition.paused = paused;
    saveToSettings();

    // A run in progress is not aborted here. The pause shows at once and keeps canSync() false,
    // while the run goes on to its end, where slotSyncFinished() sets the status again.
    setSyncState(idleStatus());
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

QPair<int, int> Folder::configuredNetworkLimits()
{
    const ConfigFile cfg;
    // At least 1: a fixed limit in KB/s; 0: none; below 0: automatic.
    const auto limit = [](int use, int kbytes) { return use >= 1 ? kbytes * 1000 : (use < 0 ? -75 : 0); };
    // Examples: 1 with 500 KB/s gives 500000, 0 gives 0 and -1 gives -75; in the last two cases
    // the configured rate is not used.
    return { limit(cfg.useUploadLimit(), cfg.uploadLimit()), limit(cfg.useDownloadLimit(), cfg.downloadLimit()) };
}

void Folder::setDirtyNetworkLimits()
{
    const QPair<int, int> limits = configuredNetworkLimits();
    // Called by startSync() for each run, so changed limits reach the engine with the next run at
    // the latest.
    _engine->setNetworkLimits(limits.first, limits.second);
}

void Folder::setSyncOptions()
{
    SyncOptions opt;
    ConfigFile cfg;

    const QPair<bool, qint64> newFolderLimit = cfg.newBigFolderSizeLimit();
    // The setting is in megabytes and the engine takes bytes: 500 becomes 500000000. A limit that
    // is switched off is passed as -1, because 0 would be a limit of its own.
    opt.newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    opt.confirmExternalStorage = cfg.confirmExternalStorage();
    opt.moveToTrash = cfg.moveToTrash();

    // Each variable, when set, wins over the configuration. One that holds no number counts as 0;
    // for the initial size this pulls the minimum down to 0 as well, through the check below.
    opt.initialChunkSize = envUIntOr("KESTRUM_CHUNK_SIZE", cfg.chunkSize());
    opt.minChunkSize = envUIntOr("KESTRUM_MIN_CHUNK_SIZE", cfg.minChunkSize());
    opt.maxChunkSize = envUIntOr("KESTRUM_MAX_CHUNK_SIZE", cfg.maxChunkSize());
    opt.targetChunkUploadDuration =
        envUIntOr("KESTRUM_TARGET_CHUNK_UPLOAD_DURATION", cfg.targetChunkUploadDuration().count());

    // The bounds never leave the initial size outside them.
    if (opt.minChunkSize > opt.initialChunkSize)
        opt.minChunkSize = opt.initialChunkSize;
    // The initial size wins over both bounds: with 10000000 as the initial size, a minimum of
    // 20000000 is lowered to it and a maximum of 5000000 is raised to it.
    if (opt.maxChunkSize < opt.initialChunkSize)
        opt.maxChunkSize = opt.initialChunkSize;

    opt.parallelNetworkJobs = true;

    _engine->setSyncOptions(opt);
}

std::optional<milliseconds> Folder::s_fullLocalDiscoveryInterval;

// Read once and then kept for all folders, as the value is static: a later change of the
// environment or the configuration has no effect while it is set.
milliseconds Folder::fullLocalDiscoveryInterval()
{
    if (!s_fullLocalDiscoveryInterval) {
        const QByteArray env = qgetenv("KESTRUM_FULL_LOCAL_DISCOVERY_INTERVAL");
        // In milliseconds. A variable that holds no number gives 0, which makes a full discovery
        // due as soon as a millisecond has passed since the last; a negative one turns the
        // periodic discovery off, as startSync() tests for it.
        s_fullLocalDiscoveryInterval = env.isEmpty() ? ConfigFile().fullLocalDiscoveryInterval() : milliseconds(env.toLongLong());
    }
    return *s_fullLocalDiscoveryInterval;
}

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList)

    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR trelk is still running and new sync requested.";
        return;
    }

    // Left from the last run, this flag would make slotSyncFinished() report an error for a run in
    // which the core was available.
    _coreUnavailable = false;
    _timeSinceLastSyncStart = _clock();
    _syncResult.setStatus(SyncResult::SyncPrepare);
    emit syncStateChange();

    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " - client version"
                     << qPrintable(Theme::instance()->version());

    _runLog->start(path());

    if (!reloadExcludes()) {
        slotSyncError(tr("Could not read system exclude file"));
        // The end is queued, so that the caller gets back from startSync() first, as it does with
        // a real run. The error string just recorded makes slotSyncFinished() set the status
        // Error.
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    setDirtyNetworkLimits();
    setSyncOptions();

    const milliseconds fullInterval = fullLocalDiscoveryInterval();
    const bool hasDoneFullLocalDiscovery = _timeSinceLastFullLocalDiscovery.has_value();
    // With an interval of 7200000 ms, a full discovery 3600000 ms ago is not due again, and one
    // 7200001 ms ago is. Where none was done yet the elapsed time is 0 and this stays false, so
    // the condition below asks for that case separately.
    const bool periodicFullLocalDiscoveryNow = fullInterval.count() >= 0
        && elapsedSince(_timeSinceLastFullLocalDiscovery) > fullInterval;
    // The database may stand in for the disk only when nothing can have been missed: the watcher
    // is reliable, a full discovery has set the baseline since the folder was created or changes
    // were last lost, and the periodic one is not due. Otherwise the whole folder is read.
    if (_folderWatcher && _folderWatcher->isReliable() && hasDoneFullLocalDiscovery && !periodicFullLocalDiscoveryNow) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(DatabaseAndFilesystem, _localDiscoveryPaths);
        if (lcFolder().isDebugEnabled()) {
            QByteArrayList paths;
            for (const QByteArray &p : _localDiscoveryPaths)
                paths.append(p);
            qCDebug(lcFolder) << "local discovery paths: " << paths;
        }
        // Kept until the run ends: slotItemCompleted() strikes off the paths that were synced, and
        // after a failed run slotSyncFinished() puts the others back.
        _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(FilesystemOnly);
        _previousLocalDiscoveryPaths.clear();
    }
    // The content of a set that was moved from is unspecified, so it is emptied explicitly. From
    // here on it collects what the watcher and failing items report for the next run.
    _localDiscoveryPaths.clear();

    // setIgnoreHiddenFiles() changes only the definition; the engine learns of it here, with the
    // next run.
    _engine->setSkipHidden(_definition.ignoreHiddenFiles);

    // Until slotStartEngine() runs there is no engine run that could be aborted. This flag tells
    // slotTerminateSync() to leave a note in _terminatedBeforeStart instead, which is cleared here
    // so that an old note cannot end the new run.
    _engineStartPending = true;
    _terminatedBeforeStart = false;
    QMetaObject::invokeMethod(this, "slotStartEngine", Qt::QueuedConnection);

    emit syncStarted();
}

void Folder::slotStartEngine()
{
    _engineStartPending = false;
    if (_terminatedBeforeStart) {
        // Removed, wiped or disconnected meanwhile: the run ends without having touched anything.
        _terminatedBeforeStart = false;
        qCInfo(lcFolder) << "folder " << alias() << " terminated before its run began";
        // Called directly, because an engine that was not started sends no finished signal, and
        // without this the syncStarted() already emitted would have no syncFinished() to match it.
        slotSyncFinished(false);
        return;
    }
    _engine->startSync();
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _syncResult.setStatus(SyncResult::SyncRunning);
    emit syncStateChange();
}

void Folder::slotTrelkUnavailable()
{
    _coreUnavailable = true;
}

// Settles a run, whether the engine finished it, the exclude lists could not be read or it was
// terminated before the engine began. The status comes from what the run's signals gathered; @p
// success only decides about the selective sync list and the discovery paths.
void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << qPrintable(Theme::instance()->version())
                     << " Qt" << qVersion() << " SSL " << QSslSocket::sslLibraryVersionString().toUtf8().data();

    const bool hadErrors = !_syncResult.errorStrings().isEmpty();
    if (hadErrors)
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    else
        qCInfo(lcFolder) << "SyncEngine finished without problem.";

    _runLog->finish();
    showSyncResultPopup();

    const SyncEngine::FollowUp anotherSyncNeeded = _engine->followUpRequest();

    // The first match wins, so the order is the ranking: an open question shows even when the
    // cancelled run left error strings, errors hide unsynced files, and a pause shows only where
    // none of these is found.
    if (_question) {
        // The run stopped to ask the user; the folder waits for the answer.
        _syncResult.setStatus(SyncResult::WaitingForAnswer);
    } else if (hadErrors) {
        _syncResult.setStatus(SyncResult::Error);
    } else if (_coreUnavailable) {
        _syncResult.setStatus(SyncResult::Error);
        qCWarning(lcFolder) << "trelk not available.";
    } else if (_syncResult.unsyncedFilesFound()) {
        _syncResult.setStatus(SyncResult::Problem);
    } else if (_definition.paused) {
        // The user paused the folder while the run went on.
        _syncResult.setStatus(SyncResult::Paused);
    } else {
        _syncResult.setStatus(SyncResult::Success);
    }

    // A run that stopped for a question neither clears nor raises the count: it did not fail, but
    // it did not get through either.
    if (goodRun(_syncResult.status())) {
        _consecutiveFailingSyncs = 0;
    } else if (_syncResult.status() != SyncResult::WaitingForAnswer) {
        _consecutiveFailingSyncs++;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }
    // The server may be gone: an earlier good answer must not keep the account "connected" for minutes.
    if (_syncResult.status() == SyncResult::Error)
        _accountState->forgetLastSuccessfulETagRequest();

    // Stricter than goodRun(): after a Problem some files of the chosen folders may still be
    // missing, so the list is kept for another run.
    if (_syncResult.status() == SyncResult::Success && success) {
        // The folders the user chose after they had been held back are synced now.
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, QStringList());
    }

    // After a bad run the paths it did not complete go back to the set for the next one. Say it
    // was handed a, b and c and synced a: b and c are added to what the watcher reported
    // meanwhile, and nothing is lost.
    if (goodRun(_syncResult.status()) && success) {
        // Only a run that read the whole folder from disk moves this time on. If runs that used
        // the database did so too, a busy folder would put off its periodic full discovery for
        // ever.
        if (_engine->previousDiscoveryStyle() == FilesystemOnly)
            _timeSinceLastFullLocalDiscovery = _clock();
        qCDebug(lcFolder) << "Sync success, forgetting last sync's local discovery path list";
    } else {
        // Whatever this run was to look at is looked at again next time.
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());
        qCDebug(lcFolder) << "Sync failed, keeping last sync's local discovery path list";
    }
    // Emptied only after the paths were put back above; the next run fills it afresh.
    _previousLocalDiscoveryPaths.clear();
    // What the run left for the next one may lie where neither the watcher nor this run's items point.
    if (_engine->followUpNeedsFullLocalDiscovery())
        slotNextSyncFullLocalDiscovery();

    emit syncStateChange();

    // The manager learns of the end a little later, so that the file manager has seen the last statuses. It hears
    // this run's result even when the folder was queued again meanwhile.
    QTimer::singleShot(200, this, [this, result = _syncResult] { emitFinished(result); });

    _lastSyncDuration = elapsedSince(_timeSinceLastSyncStart);
    _timeSinceLastSyncDone = _clock();

    if (anotherSyncNeeded == SyncEngine::FollowUpNow) {
        _consecutiveFollowUpSyncs++;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        // The first three follow-ups in a row start the timer, a fourth does not, so that a run
        // that keeps asking for another cannot go round without end. The count starts again after
        // a run that asks for no immediate follow-up.
        if (_consecutiveFollowUpSyncs <= 3 && !_scheduleSelfTimer.isActive())
            _scheduleSelfTimer.start();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
}

void Folder::emitFinished(const SyncResult &result)
{
    emit syncFinished(result);

    // Something changed: look at once whether the server changed again meanwhile.
    if (goodRun(result.status())
        && (result.firstNew() || result.firstRemoved() || result.firstRenamed() || result.firstUpdated()
            || result.firstNewConflict())) {
        // The checks in slotRunEtagJob() hold here too: a folder that was paused during the short
        // delay, or has a job under way, starts none.
        slotRunEtagJob();
    }
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";

    // A run between startSync() and slotStartEngine() is only marked, one that the engine has
    // begun is aborted, and without a run not even the status changes. In both active cases the
    // end still comes through slotSyncFinished().
    if (_engineStartPending) {
        _terminatedBeforeStart = true;
        setSyncState(SyncResult::SyncAbortRequested);
    } else if (_engine->isRunning() || _engine->isStarting()) {
        _engine->abort();
        setSyncState(SyncResult::SyncAbortRequested);
    }
}

// ---- reactions to the engine ------------------------------------------------------------------------------

void Folder::slotItemCompleted(const SyncFileItemPtr &item)
{
    // Such items changed no content, so they count neither in the result nor in the run's log.
    // Their paths stay in _previousLocalDiscoveryPaths and are read again if the run fails.
    if (item->instruction == TRELK_INSTRUCTION_NONE || item->instruction == TRELK_INSTRUCTION_UPDATE_METADATA)
        return;

    // The run itself makes, moves and removes folders, and the watcher has to follow so that later
    // changes are reported under the right names. Renaming A to B drops the path of A and adds
    // that of B.
    if (_folderWatcher && item->isDirectory()) {
        switch (item->instruction) {
        case TRELK_INSTRUCTION_REMOVE:
            _folderWatcher->removePath(path() + item->file);
            break;
        case TRELK_INSTRUCTION_RENAME:
            _folderWatcher->removePath(path() + item->file);
            _folderWatcher->addPath(path() + item->destination());
            break;
        case TRELK_INSTRUCTION_NEW:
            _folderWatcher->addPath(path() + item->file);
            break;
        default:
            break;
        }
    }

    // The same relative UTF-8 form that slotWatchedPathChanged() inserts, or the erase below would
    // not find the watcher's entry.
    const QByteArray file = item->file.toUtf8();
    switch (item->status) {
    case SyncFileItem::Success:
    case SyncFileItem::Conflict:
    case SyncFileItem::FileIgnored:
    case SyncFileItem::Restoration:
        // This path is done and need not be read again, even if the run as a whole fails later.
        if (_previousLocalDiscoveryPaths.erase(file))
            qCDebug(lcFolder) << "local discovery: wiped" << file;
        break;
    default:
        // Goes straight into the set for the next run, so that the failed item is looked at again
        // even when the run ends as Problem, which counts as good and puts nothing back.
        _localDiscoveryPaths.insert(file);
        qCDebug(lcFolder) << "local discovery: inserted" << file << "due to sync failure";
        // A failed move leaves both of its places to look at again.
        if (!item->renameTarget.isEmpty())
            _localDiscoveryPaths.insert(item->renameTarget.toUtf8());
        break;
    }
    // Whatever stood in the way of a conflict or type change was moved aside, and what lay below it was left
    // for later: the next run reads the parent from disk so that it finds them.
    if (item->instruction == TRELK_INSTRUCTION_CONFLICT || item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE)
        _localDiscoveryPaths.insert(file);
    // What was set aside may have been moved to that name from elsewhere: the sync core leaves the old place to the
    // next run, which reads everything this run was handed once more, so that it finds that place gone.
    if (item->instruction == TRELK_INSTRUCTION_CONFLICT)
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());

    // Fills the counts and first items from which slotSyncFinished() takes the status and
    // showSyncResultPopup() its messages.
    _syncResult.processCompletedItem(item);
    _runLog->logItem(*item);
    emit ProgressDispatcher::instance()->itemCompleted(alias(), item);
}

void Folder::blackListNewFolder(const QString &newFolder)
{
    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    // Both lists must have been read: writing back a list that could not be read would wipe its
    // entries. A folder on the white list was chosen by the user and is not held back again.
    if (ok1 && ok2 && !blackList.contains(newFolder) && !whiteList.contains(newFolder)) {
        blackList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }
}

void Folder::slotNewBigFolderDiscovered(const QString &path, bool isExternal)
{
    QString newFolder = path;
    // The entries of these lists end in "/", and lookups compare the whole string: "Photos" is
    // stored as "Photos/", the form that warnOnNewExcludedItem() asks for.
    if (!newFolder.endsWith(QLatin1Char('/')))
        newFolder += QLatin1Char('/');

    // Held back first, so that the folder is not downloaded while the user has yet to decide; the
    // undecided list below only records that the decision is open.
    blackListNewFolder(newFolder);

    bool ok = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
    if (!ok)
        return;
    // The signal goes out once per folder, when it joins the undecided list. The message further
    // down is not bound to this check.
    if (!undecided.contains(newFolder)) {
        undecided.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit newBigFolderDiscovered(newFolder);
    }

    QString message = !isExternal
        ? tr("A new folder larger than %1 MB has been added: %2.\n").arg(ConfigFile().newBigFolderSizeLimit().second).arg(path)
        : tr("A folder from an external storage has been added.\n");
    message += tr("Please go in the settings to select it if you wish to download it.");
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

// Only put on the black list: unlike a big folder it gets no entry among the undecided ones, no
// signal and no message.
void Folder::slotNewSystemShareFolderDiscovered(const QString &path)
{
    QString newFolder = path;
    if (!newFolder.endsWith(QLatin1Char('/')))
        newFolder += QLatin1Char('/');
    blackListNewFolder(newFolder);
}

void Folder::slotNewExternalFolderDiscovered(const QString &path)
{
    slotNewSystemShareFolderDiscovered(path);
}

QString Folder::removeAllQuestionText(SyncFileItem::Direction direction, int up, int down) const
{
    // Deletes on both sides get a text that names the larger share. With 2 up and 5 down and the
    // direction Down it reads "Most of them (5 of 7) were deleted on the server"; with 3 and 3 it
    // reads "3 each", whatever the direction.
    if (up > 0 && down > 0) {
        QString most;
        if (up == down)
            most = tr("As many were deleted on either side (%1 each).").arg(up);
        else if (direction == SyncFileItem::Down)
            most = tr("Most of them (%1 of %2) were deleted on the server.").arg(down).arg(up + down);
        else
            most = tr("Most of them (%1 of %2) were deleted in your local sync folder.").arg(up).arg(up + down);
        // Both values go into one arg() call, which replaces them in a single pass. In two calls,
        // a "%2" in the folder's name would be taken for the second placeholder.
        return tr("All files in the sync folder '%1' were deleted: some on the server, the others in your local "
                  "sync folder. %2\n"
                  "These deletes will be synchronized both ways: the files deleted on the server will be deleted "
                  "in your local sync folder, and those deleted in your local sync folder will be deleted from the "
                  "server and will not be available on your other devices.\n"
                  "If this action was unintended you can restore the deleted files now: they are re-synced from "
                  "the side that still has them.")
            .arg(shortGuiLocalPath(), most);
    }
    const QString msg = direction == SyncFileItem::Down
        ? tr("All files in the sync folder '%1' were deleted on the server.\n"
             "These deletes will be synchronized to your local sync folder, making such files "
             "unavailable unless you have a right to restore. \n"
             "If you decide to restore the files, they will be re-synced with the server if you have rights to do so.\n"
             "If you decide to delete the files, they will be unavailable to you, unless you are the owner.")
        : tr("All files got deleted from your local sync folder '%1'.\n"
             "These files will be deleted from the server and will not be available on your other devices if they "
             "will not be restored.\n"
             "If this action was unintended you can restore the lost data now.");
    return msg.arg(shortGuiLocalPath());
}

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, bool *cancel, int up, int down)
{
    ConfigFile cfg;
    // With the prompt switched off, *cancel is left as the engine set it, and the run goes on
    // without a question.
    if (!cfg.promptDeleteFiles())
        return;

    // A confirmation holds for removals on the sides it was given for.
    const int sides = (up > 0 ? SyncFileItem::Up : 0) | (down > 0 ? SyncFileItem::Down : 0);
    // An unset confirmation equals no value, so the first run asks. One given for removals on the
    // server does not match a run that also removes local files: it is dropped, and the user is
    // asked about the new case.
    if (_removeAllConfirmed == sides) {
        qCInfo(lcFolder) << "The user confirmed the removal of all files of" << alias();
        return;
    }
    _removeAllConfirmed.reset();
    *cancel = true;
    // The run is cancelled all the same, but a second box would replace the open one in _question,
    // so the first stays the only one.
    if (_question)
        return;

    auto *box = new QMessageBox(QMessageBox::Warning, tr("Delete all files?"), removeAllQuestionText(direction, up, down));
    box->addButton(tr("Delete all files"), QMessageBox::DestructiveRole);
    QPushButton *keepButton = box->addButton(tr("Restore deleted files"), QMessageBox::AcceptRole);
    ask(box, [this, keepButton, sides](QAbstractButton *clicked) {
        // Closed without a choice: nothing is decided, and the folder's next run asks again.
        if (!clicked)
            return;
        // With an empty file table the next run knows no earlier state, so a file found on one
        // side only looks new there and is copied back. The cleared ETag makes the next check
        // count as a change as well.
        if (clicked == keepButton) {
            FileSystem::setFolderMinimumPermissions(path());
            _journal.clearFileTable();
            _lastEtag.clear();
        } else {
            // Nothing is deleted here: the next run meets the same removals, finds this value and
            // goes ahead. slotLogPropagationStart() then forgets it.
            _removeAllConfirmed = sides;
        }
        if (FolderMan *man = FolderMan::instance())
            man->scheduleFolder(this);
    });
}

void Folder::slotAboutToRestoreBackup(bool *restore, bool *cancel)
{
    // An answer given earlier lets this run pass without cancelling. It is kept until propagation
    // starts, so a run that ends before that point does not make the user answer twice.
    if (_keepLocalFiles) {
        *restore = *_keepLocalFiles;
        return;
    }
    *cancel = true;
    if (_question)
        return;

    const QString msg =
        tr("This sync would reset the files to an earlier time in the sync folder '%1'.\n"
           "This might be because a backup was restored on the server.\n"
           "Continuing the sync as normal will cause all your files to be overwritten by an older "
           "file in an earlier state. "
           "Do you want to keep your local most recent files as conflict files?");
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Backup detected"), msg.arg(shortGuiLocalPath()));
    box->addButton(tr("Normal Synchronisation"), QMessageBox::DestructiveRole);
    QPushButton *keepButton = box->addButton(tr("Keep Local Files as Conflict"), QMessageBox::AcceptRole);
    ask(box, [this, keepButton](QAbstractButton *clicked) {
        // Closed without a choice: the local files are kept.
        _keepLocalFiles = !clicked || clicked == keepButton;
        if (FolderMan *man = FolderMan::instance())
            man->scheduleFolder(this);
    });
}

void Folder::ask(QMessageBox *box, const std::function<void(QAbstractButton *)> &onAnswer)
{
    // The box runs no event loop of its own: the run that asks ends, the folder waits, and every other folder
    // syncs while the user decides. Stays on top: a click in the settings window must not bury it. (A message
    // box resets its window flags when its modality is set, so the hint comes second.)
    box->setWindowModality(Qt::NonModal);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    // Set before the box is shown, so that placeApart() for another folder's question finds this
    // one among the top-level windows.
    box->setProperty(folderQuestionC, true);
    // The box has no parent. It is deleted by the handler below once it is answered, or by the
    // destructor if the folder goes first.
    _question = box;
    connect(box, &QDialog::finished, this, [this, box, onAnswer] {
        QAbstractButton *clicked = box->clickedButton();
        qCInfo(lcFolder) << "Folder" << alias() << "has the user's answer to" << box->windowTitle() << ":"
                         << (clicked ? clicked->text() : QStringLiteral("none"));
        // Cleared before onAnswer(), which may schedule the folder: while a question stands,
        // canSync() is false. The box is deleted later and not at once, because its own signal is
        // still being delivered.
        _question = nullptr;
        box->deleteLater();
        // A status set while the box was open, such as Paused, is left as it is.
        if (_syncResult.status() == SyncResult::WaitingForAnswer)
            setSyncState(idleStatus());
        onAnswer(clicked);
        emit syncStateChange();
        emit canSyncChanged();
    });

    qCInfo(lcFolder) << "Folder" << alias() << "waits for the user's answer to" << box->windowTitle();
    setSyncState(SyncResult::WaitingForAnswer);
    emit syncStateChange();
    emit canSyncChanged();
    Logger::instance()->postGuiLog(box->windowTitle(),
        tr("The folder %1 does not sync until you answer its question.").arg(shortGuiLocalPath()));
    box->show();
    // Comes after show(), since the box gets its final size and position only then.
    placeApart(box);
}

bool Folder::showQuestion()
{
    if (!_question)
        return false;
    // A plain show() leaves a minimized window minimized, so that case needs showNormal().
    if (_question->isMinimized())
        _question->showNormal();
    else
        _question->show();
    _question->raise();
    _question->activateWindow();
    return true;
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    // One such string is enough for slotSyncFinished() to end the run as Error, whatever was
    // synced otherwise.
    _syncResult.appendErrorString(message);
    emit ProgressDispatcher::instance()->syncError(alias(), message, category);
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(alias(), progress);
}

void Folder::slotLogPropagationStart()
{
    // The run got past its questions: the answers kept for it are used, or of no more use.
    _removeAllConfirmed.reset();
    _keepLocalFiles.reset();
    _runLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != alias())
        return;
    // The conflict files found count as old ones as far as the run did not count them.
    const int known = _syncResult.newConflictCount() + _syncResult.oldConflictCount();
    // With 3 conflict files found, 1 new conflict and no old one counted in the run, the old count
    // becomes 2. When no more were found than are already counted, nothing changes, so none is
    // counted twice.
    if (conflictPaths.size() > known)
        _syncResult.setOldConflictCount(conflictPaths.size() - _syncResult.newConflictCount());
}

// Hands over the first item and the count of each kind of change. createGuiLog() has texts for
// errors and conflicts only, so the other kinds pass through without a message.
void Folder::showSyncResultPopup()
{
    const SyncResult &r = _syncResult;
    if (r.firstNew())
        createGuiLog(r.firstNew()->file, LogStatus::Download, r.newCount());
    if (r.firstRemoved())
        createGuiLog(r.firstRemoved()->file, LogStatus::Remove, r.removedCount());
    if (r.firstUpdated())
        createGuiLog(r.firstUpdated()->file, LogStatus::Updated, r.updatedCount());
    if (r.firstRenamed()) {
        const SyncFileItemPtr renamed = r.firstRenamed();
        // Told apart by the parent folder: "a/x.txt" to "b/x.txt" is a move, "a/x.txt" to
        // "a/y.txt" a rename.
        const LogStatus status = QFileInfo(renamed->file).path() != QFileInfo(renamed->renameTarget).path()
            ? LogStatus::Move
            : LogStatus::Rename;
        createGuiLog(renamed->file, status, r.renamedCount(), renamed->renameTarget);
    }
    if (r.firstNewConflict())
        createGuiLog(r.firstNewConflict()->file, LogStatus::Conflict, r.newConflictCount());
    if (r.errorCount() > 0 && r.firstError())
        createGuiLog(r.firstError()->file, LogStatus::Error, r.errorCount());
    if (r.lockedCount() > 0 && r.firstLocked())
        createGuiLog(r.firstLocked()->file, LogStatus::FileLocked, r.lockedCount());

    qCInfo(lcFolder) << "Folder sync result: " << int(r.status());
}

void Folder::createGuiLog(const QString &filename, LogStatus status, int count, const QString &renameTarget)
{
    Q_UNUSED(renameTarget)
    if (count < 1)
        return;

    const QString file = QDir::toNativeSeparators(filename);
    // The number of files besides the one named: a count of 1 gives the text for a single file, a
    // count of 4 gives "and 3 other".
    const int n = count - 1;
    QString text;
    switch (status) {
    case LogStatus::Error:
        text = n == 0 ? tr("%1 could not be synced due to an error. See the log for details.")
                      : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", n);
        break;
    case LogStatus::Conflict:
        text = n == 0 ? tr("%1 has a sync conflict. Please check the conflict file!")
                      : tr("%1 has and %n other file(s) have sync conflicts.", "", n);
        break;
    default:
        break;
    }

    // tr() has filled in %n already; %1 is still open and takes the file name here.
    if (!text.isEmpty())
        Logger::instance()->postOptionalGuiLog(tr("Sync Activity"), text.arg(file));
}

int Folder::slotDiscardDownloadProgress()
{
    const QDir folderPath(_definition.localPath);
    const QVector<SyncJournalDb::DownloadInfo> deleted = _journal.getAndDeleteStaleDownloadInfos(QSet<QString>());
    for (const SyncJournalDb::DownloadInfo &info : deleted) {
        const QString tmpPath = folderPath.filePath(info.tmpfile);
        // The names go back to the server's: one that leads out of the folder names nothing of ours.
        if (!isInsideFolder(tmpPath)) {
            qCWarning(lcFolder) << "Not deleting a temporary file outside the folder:" << tmpPath;
            continue;
        }
        qCInfo(lcFolder) << "Deleting temporary file: " << tmpPath;
        FileSystem::remove(tmpPath);
    }
    // Counts the journal entries, including those whose file was skipped because it lay outside
    // the folder.
    return deleted.size();
}

bool Folder::isInsideFolder(const QString &filePath) const
{
    // The directory as the file system resolves it, links included.
    const QString dir = QFileInfo(QFileInfo(filePath).absolutePath()).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(path()).canonicalFilePath();
    const QString root = canonicalRoot.isEmpty() ? QDir::cleanPath(path()) : canonicalRoot;
    return !dir.isEmpty() && (dir == root || dir.startsWith(root + QLatin1Char('/')));
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

// ---- change intake ----------------------------------------------------------------------------------------

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString() << "for changes via ETag check. (time since last sync:"
                     << (msecSinceLastSync().count() / 1000) << "s)";

    // One check at a time: the answer to the one under way will show the same change.
    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }

    if (!canSync()) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }

    _requestEtagJob = new RequestEtagJob(_accountState->account(), remotePath(), this);
    _requestEtagJob->setTimeout(60 * 1000);
    connect(_requestEtagJob.data(), &RequestEtagJob::etagRetreived, this, &Folder::etagRetreived);
    // The job is only made and connected here; the folder manager decides when it runs.
    FolderMan::instance()->slotScheduleETagJob(alias(), _requestEtagJob);
}

void Folder::etagRetreived(const QString &etag)
{
    // A server that answers is worth trying to sync with again.
    FolderMan::instance()->setSyncEnabled(true);

    // An empty _lastEtag, as after the user chose to restore deleted files, differs from any real
    // ETag, so the next answer schedules a run.
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag
                         << "-> CHANGED";
        _lastEtag = etag;
        FolderMan::instance()->scheduleFolder(this);
    }

    _accountState->tagLastSuccessfullETagRequest();
}

void Folder::etagRetreivedFromSyncEngine(const QString &etag)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->tagLastSuccessfullETagRequest();
    // Remembered so that the next ETag check does not start another run for the state that this
    // one is already syncing.
    _lastEtag = etag;
}

void Folder::registerFolderWatcher()
{
    // One that lost its folder (moved away, its drive unmounted) is replaced once the folder is there again.
    if (_folderWatcher && _folderWatcher->isWatching())
        return;
    if (!QDir(path()).exists())
        return;

    // Replacing the pointer destroys a watcher that lost its folder, and its connections go with
    // it.
    _folderWatcher = std::make_unique<FolderWatcher>(this, _clock);
    connect(_folderWatcher.get(), &FolderWatcher::pathChanged, this, &Folder::slotWatchedPathChanged);
    connect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    connect(_folderWatcher.get(), &FolderWatcher::folderMissing, this, &Folder::slotFolderMissing);
    // Comes after the connections, so that a signal sent while the watcher sets itself up, such as
    // becameUnreliable, is not missed.
    _folderWatcher->init(path());
}

void Folder::slotWatchedPathChanged(const QString &path)
{
    if (!path.startsWith(this->path())) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }

    // path() ends in "/", so "/home/u/Work/a/b.txt" in "/home/u/Work/" gives "a/b.txt", the form
    // the journal and the discovery paths use.
    const QString relativePath = path.mid(this->path().size());
    const QByteArray relativePathBytes = relativePath.toUtf8();
    // Inserted before the checks below: a report that is ignored starts no run, but the path is
    // still read from disk in the next one, should the check have taken a change for the program's
    // own.
    _localDiscoveryPaths.insert(relativePathBytes);
    qCDebug(lcFolder) << "local discovery: inserted" << relativePath << "due to file watcher";

    // inotify reports this process's own changes too. What the propagator wrote is what the journal records
    // now, so its writes are told from the user's by what stands at the path, whenever the report comes.
    SyncJournalFileRecord record;
    _journal.getFileRecord(relativePathBytes, &record);
    if (holdsRecordedEntry(path, record)) {
        qCInfo(lcFolder) << "Ignoring spurious notification for file" << relativePath;
        return;
    }
    // A removal made by the run itself: the engine touched the path, the journal no longer knows
    // it and nothing stands there. A file that the user has put there since fails the last test
    // and is scheduled.
    if (_engine->wasFileTouched(path) && !record.isValid() && !FileSystem::fileExists(path)) {
        qCDebug(lcFolder) << "Changed path was removed by SyncEngine, ignoring:" << path;
        return;
    }

    warnOnNewExcludedItem(record, relativePath);

    emit watchedFileChangedExternally(path);

    scheduleThisFolderSoon();
}

// True when what stands at @p path is what the journal recorded: for a file the same size,
// modification time and inode, for a folder only its kind and inode. A recorded inode of 0 is not
// compared for folders.
bool Folder::holdsRecordedEntry(const QString &path, const SyncJournalFileRecord &record)
{
    if (!record.isValid())
        return false;
    if (!record.isDirectory())
        return !FileSystem::fileChanged(path, record.size, record.modtime, record.inode);
    // A folder's own reports change nothing to sync; what changes inside it is reported by name.
    trelk_file_stat_s st;
    return trelk_vio_local_stat(path.toUtf8().constData(), &st) == 0 && st.type == ItemTypeDirectory
        && (record.inode == 0 || st.inode == record.inode);
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QString &relativePath)
{
    // Known items were synced before; the warning is for items newly made in an excluded place.
    if (record.isValid())
        return;

    const QFileInfo fi(path() + relativePath);
    if (!fi.exists())
        return;

    bool ok = false;
    const QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // Matches only the listed folder's own name: "Photos" finds the entry "Photos/", while
    // "Photos/a.jpg" looks for "Photos/a.jpg/" and stays silent. A file made under an excluded
    // folder's name matches as well, hence the second text below.
    if (!ok || !blackList.contains(relativePath + QLatin1Char('/')))
        return;

    const QString message = fi.isDir()
        ? tr("The folder %1 was created but was excluded from "
             "synchronization previously. Data inside it will not be synchronized.")
              .arg(fi.filePath())
        : tr("The file %1 was created but was excluded from "
             "synchronization previously. It will not be synchronized.")
              .arg(fi.filePath());
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    // Without a time startSync() takes no full discovery as done, and the next run reads the whole
    // folder from disk instead of trusting the database.
    _timeSinceLastFullLocalDiscovery.reset();
    // Nothing else may come to trigger a run: the lost changes are looked for soon.
    scheduleThisFolderSoon();
}

// Only informs the user. Syncing adapts elsewhere: startSync() asks isReliable() and reads the
// whole folder from disk in each run while it is false.
void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n"
           "\n"
           "This means that the synchronization client might not upload local changes "
           "immediately and will instead only scan for local changes and upload them "
           "occasionally (every two hours by default).\n"
           "\n"
           "%1")
            .arg(message));
}

void Folder::slotFolderMissing()
{
    // Not a watcher that fails: the watcher comes back with the folder, and so does syncing.
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("The synchronized folder %1 is missing: it was moved, renamed or removed, or its drive is not mounted.\n"
           "\n"
           "Syncing of this folder resumes once it is back in its place.")
            .arg(QDir::toNativeSeparators(cleanPath())));
}

void Folder::scheduleThisFolderSoon()
{
    // A running timer is not started again, or steady writing in the folder would push the next
    // run back for ever.
    if (!_scheduleSelfTimer.isActive())
        _scheduleSelfTimer.start();
}

void Folder::slotScheduleThisFolder()
{
    FolderMan::instance()->scheduleFolder(this);
}

bool Folder::isFileExcludedAbsolute(const QString &fullPath) const
{
    return _engine->exclusionList().isExcluded(fullPath, path(), _definition.ignoreHiddenFiles);
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return isFileExcludedAbsolute(path() + relativePath);
}

// ---- wipe -------------------------------------------------------------------------------------------------

void Folder::removeJournalFiles()
{
    const QString stateDbFile = _engine->journalDb()->databaseFilePath();
    // Closed before the file is removed: Windows refuses to delete an open file, and elsewhere
    // SQLite would go on working on the removed one.
    _journal.close();

    QFile file(stateDbFile);
    if (file.exists()) {
        if (!file.remove())
            qCWarning(lcFolder) << "Failed to remove existing trelk StateDB " << stateDbFile;
        else
            qCInfo(lcFolder) << "wipe: Removed trelk StateDB " << stateDbFile;
    } else {
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    }

    // SQLite's side files and the program's own go too: left beside a new database of the same
    // name, they could be taken for part of it.
    for (const char *suffix : { ".ctmp", "-shm", "-wal", "-journal", "-lock" })
        QFile::remove(stateDbFile + QLatin1String(suffix));
}

void Folder::wipe()
{
    // Has to come first, because the names of the temporary files stand only in the journal that
    // is deleted below. The user's synced files are not touched by a wipe.
    slotDiscardDownloadProgress();

    SocketApi *socketApi = FolderMan::instance() ? FolderMan::instance()->socketApi() : nullptr;
    if (socketApi)
        socketApi->slotUnregisterPath(alias());

    removeJournalFiles();

    // Registered again only if the folder can sync; a paused, refused or disconnected one stays
    // unregistered.
    if (socketApi && canSync())
        socketApi->slotRegisterPath(alias());
}

} // namespace KZM
