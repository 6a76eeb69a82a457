#include "syncengine.h"

#include "configfile.h"
#include "discoveryphase.h"
#include "encryptedfoldercheck.h"
#include "encryptedfolderlock.h"
#include "excludedfiles.h"
#include "filesystembase.h"
#include "helperthreads.h"
#include "kestrumpropagator.h"
#include "kestrumpropagator_p.h"
#include "propagateremotedelete.h"
#include "propagateuploadencrypted.h"
#include "softassert.h"
#include "syncfilestatus.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSslSocket>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

namespace KZM {

Q_LOGGING_CATEGORY(lcEngine, "corbelle.sync.engine", QtInfoMsg)

bool SyncEngine::s_anySyncRunning = false;
qint64 SyncEngine::minimumFileAgeForUpload = 2000;

namespace {

    // The journal's key of the exclusion settings the last run started with.
    const QByteArray exclusionFingerprintKey = QByteArrayLiteral("exclusion_fingerprint");

    bool isAscii(const QByteArray &bytes)
    {
        return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x80; });
    }

    bool isFileChangingInstruction(trelk_instructions_e instruction)
    {
        switch (instruction) {
        case TRELK_INSTRUCTION_REMOVE:
        case TRELK_INSTRUCTION_RENAME:
        case TRELK_INSTRUCTION_NEW:
        case TRELK_INSTRUCTION_CONFLICT:
        case TRELK_INSTRUCTION_SYNC:
        case TRELK_INSTRUCTION_TYPE_CHANGE:
            return true;
        default:
            return false;
        }
    }

    // A transfer of this run, or one the blacklist holds back until its next try: either may resume what an
    // earlier try left.
    bool isTransferOrHeldBack(const SyncFileItem &item)
    {
        switch (item.instruction) {
        case TRELK_INSTRUCTION_NEW:
        case TRELK_INSTRUCTION_CONFLICT:
        case TRELK_INSTRUCTION_SYNC:
        case TRELK_INSTRUCTION_TYPE_CHANGE:
            return true;
        case TRELK_INSTRUCTION_IGNORE:
            return item.status == SyncFileItem::BlacklistedError;
        default:
            return false;
        }
    }

    // The item order of the hand-over, applied to shared pointers.
    void sortItems(SyncFileItemVector::iterator begin, SyncFileItemVector::iterator end)
    {
        std::sort(begin, end, [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });
    }

    // A selective-sync list of the journal with every entry ending in "/", as the checks expect: an entry
    // without it (an old configuration's) would also match every folder whose name it begins.
    QStringList selectiveSyncList(SyncJournalDb *journal, SyncJournalDb::SelectiveSyncListType type, bool *ok)
    {
        QStringList list = journal->getSelectiveSyncList(type, ok);
        QStringList normalized;
        normalized.reserve(list.size());
        for (QString &entry : list) {
            if (entry.isEmpty())
                continue;
            if (!entry.endsWith(QLatin1Char('/')))
                entry += QLatin1Char('/');
            normalized.append(entry);
        }
        return normalized;
    }

    // The folder part of @p path; "" when it has none.
    QString parentOf(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash <= 0 ? QString() : path.left(slash);
    }

    // @p path with the longest of its parent folders that @p folders holds replaced by the folder it maps to;
    // @p path itself when none is there.
    QString replaceFolder(const QHash<QString, QString> &folders, const QString &path)
    {
        if (folders.isEmpty())
            return path;
        int slashPos = path.size();
        while ((slashPos = path.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
            const auto it = folders.constFind(path.left(slashPos));
            if (it != folders.constEnd())
                return *it + path.mid(slashPos);
        }
        return path;
    }

    // @p path as it was before the folder renames of @p folders (old name -> new name): the longest folder
    // whose new name holds it gets its old name back.
    QString beforeFolderRenames(const QHash<QString, QString> &folders, const QString &path)
    {
        QString before = path;
        int longest = 0;
        for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
            if (it.value().size() > longest && path.startsWith(it.value() + QLatin1Char('/'))) {
                before = it.key() + path.mid(it.value().size());
                longest = it.value().size();
            }
        }
        return before;
    }

} // namespace

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal)
    : _account(std::move(account))
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _progressInfo(std::make_unique<ProgressInfo>())
    , _checksumHook(std::make_unique<TrelkChecksumHook>())
{
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");
    qRegisterMetaType<ErrorCategory>("KZM::ErrorCategory");

    KZ_ASSERT(localPath.endsWith(QLatin1Char('/')));

    coreContext = std::make_unique<trelk_s>(localPath.toUtf8().constData(), journal);

    _excludedFiles = std::make_unique<ExcludedFiles>(localPath);
    coreContext->hooks.exclude = _excludedFiles->trelkTraversalMatchFun();

    _syncFileStatusTracker = std::make_unique<SyncFileStatusTracker>(this);


    _thread.setObjectName(QStringLiteral("SyncEngine_Thread"));
}

SyncEngine::~SyncEngine()
{
    // Nobody waits for a run that never began any more.
    delete _cleanupPollsJob.data();
    abort();
    _thread.quit();
    _thread.wait();
    if (running) {
        // The run never reaches its end now: it ends here, without a word, so that other runs can start.
        propagator.clear();
        coreContext->reinitialize();
        _journal->close();
        running = false;
        s_anySyncRunning = false;
    }
    // The core's exclusion hook refers to the matcher: drop both before anything else.
    coreContext->hooks.exclude = nullptr;
    _excludedFiles.reset();
}

AccountPtr SyncEngine::account() const
{
    return _account;
}

void SyncEngine::setSkipHidden(bool skip)
{
    coreContext->ignoreHiddenFiles = skip;
}

bool SyncEngine::ignoreHiddenFiles() const
{
    return coreContext->ignoreHiddenFiles;
}

QString SyncEngine::trelkErrorToString(trelk_status_codes_e err)
{
    switch (err) {
    case TRELK_STATUS_OK:
        return tr("Success.");
    case TRELK_STATUS_UNSPECIFIED:
        return tr("Trelk unspecified error.");
    case TRELK_STATUS_JOURNAL_ERROR:
        return tr("Failed to load or create the journal file. Make sure you have read and write permissions in the local sync folder.");
    case TRELK_STATUS_DISCOVERY_ERROR:
        return tr("Discovery step failed.");
    case TRELK_STATUS_TIMEOUT:
        return tr("A network connection timeout happened.");
    case TRELK_STATUS_HTTP_ERROR:
        return tr("A HTTP transmission error happened.");
    case TRELK_STATUS_PERMISSION_DENIED:
        return tr("Permission denied.");
    case TRELK_STATUS_NOT_FOUND:
        return tr("File or directory not found:") + QLatin1Char(' ');
    case TRELK_STATUS_EXISTS:
        return tr("Tried to create a folder that already exists.");
    case TRELK_STATUS_NO_SERVER_SPACE:
        return tr("No space on %1 server available.").arg(QCoreApplication::applicationName());
    case TRELK_STATUS_SERVICE_UNAVAILABLE:
        return tr("The service is temporarily unavailable");
    case TRELK_STATUS_STORAGE_UNAVAILABLE:
        return tr("The mounted folder is temporarily not available on the server");
    case TRELK_STATUS_OPENDIR_ERROR:
        return tr("An error occurred while opening a folder");
    case TRELK_STATUS_READDIR_ERROR:
        return tr("Error while reading folder.");
    case TRELK_STATUS_ABORTED:
        return tr("Aborted by the user");
    case TRELK_STATUS_FORBIDDEN:
        return tr("Access is forbidden");
    default:
        return tr("An internal error number %1 occurred.").arg(int(err));
    }
}

void SyncEngine::trelkError(const QString &message)
{
    emit syncError(message, ErrorCategory::Normal);
}

// ---- the start of a run -----------------------------------------------------------------------------------

void SyncEngine::startSync()
{
    // Another engine on this journal, here or in a second program on the same folder, would take this run's
    // work for its own and redo or undo it.
    if (!lockJournal()) {
        if (s_anySyncRunning || running) {
            KZ_ASSERT(false);
            return;
        }
        s_anySyncRunning = true;
        running = true;
        followUp = FollowUpLater;
        emit syncError(tr("Another program is syncing this folder with the same sync journal. This folder waits "
                          "until it has ended."),
            ErrorCategory::Normal);
        finalize(false);
        return;
    }

    if (_journal->exists()) {
        const QVector<SyncJournalDb::PollInfo> pollInfos = _journal->getPollInfos();
        if (!pollInfos.isEmpty()) {
            qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
            auto *job = new CleanupPollsJob(pollInfos, _account, _journal, _localPath, this);
            _cleanupPollsJob = job;
            connect(job, &CleanupPollsJob::finished, this, &SyncEngine::startSync);
            connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
            job->start();
            return;
        }
    }

    if (s_anySyncRunning || running) {
        KZ_ASSERT(false);
        return;
    }

    s_anySyncRunning = true;
    running = true;
    followUp = FollowUpNone;
    _planWaitsForFollowUp = false;
    remoteRootEtag.clear();
    slotClearTouchedFiles();
    _progressInfo->reset();

    if (!QDir(_localPath).exists()) {
        followUp = FollowUpLater;
        // No translation: the text is shown as it is.
        emit syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::Normal);
        finalize(false);
        return;
    }

    const qint64 minFree = criticalFreeSpaceLimit();
    qint64 freeBytes = Utility::freeDiskSpace(_localPath);
    if (freeBytes >= 0 && freeBytes < minFree && _journal->downloadInfoCount() > 0) {
        // Partial downloads only hold space, and one of them may be what filled the disk: they go before the
        // run is refused, or no later run would start to remove them.
        qCWarning(lcEngine) << "Too little space at" << _localPath << ": dropping the partial downloads";
        deleteStaleDownloadInfos({});
        freeBytes = Utility::freeDiskSpace(_localPath);
    }
    if (freeBytes >= 0) {
        if (freeBytes < minFree) {
            qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                << "bytes and require at least" << minFree << "bytes";
            followUp = FollowUpLater;
            emit syncError(tr("Only %1 are available, need at least %2 to start")
                               .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)),
                ErrorCategory::Normal);
            finalize(false);
            return;
        }
        qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
    } else {
        qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
    }

    itemMap.clear();
    needsUpdate = false;
    trelk_resume(coreContext.get());

    qCInfo(lcEngine) << (_journal->exists() ? "Sync with existing sync journal" : "New sync (no sync journal exists)");
    qCInfo(lcEngine).noquote() << "Using Qt " + QString::fromLatin1(qVersion()) + " SSL library "
            + QSslSocket::sslLibraryVersionString() + " on " + Utility::platformName();

    if (!_journal->isConnected()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        emit syncError(tr("Unable to open or create the local sync database. Make sure you have write access in the sync folder."),
            ErrorCategory::Normal);
        finalize(false);
        return;
    }

    const bool uploadConflictFiles = _account->capabilities().uploadConflictFiles();
    coreContext->uploadConflictFiles = uploadConflictFiles;
    coreContext->uploadsBegun = _journal->uploadsBegun();
    _excludedFiles->setExcludeConflictFiles(!uploadConflictFiles);
    listAgainWhenExclusionsChanged();
    _journal->clearEtagStorageFilter();
    // Whatever local state this run records is read from now on: a file whose time is not older than this
    // moment may yet change within that second, unseen by time and size.
    _journal->setRecordTime(QDateTime::currentSecsSinceEpoch());
    coreContext->readRemoteFromJournal = true;
    _previousDiscoveryStyle = discoveryStyle;
    coreContext->hooks.shouldDiscoverLocally = [this](const QByteArray &path) { return shouldDiscoverLocally(path); };

    bool ok = false;
    const QStringList selectiveSyncBlackList = selectiveSyncList(_journal, SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        emit syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::Normal);
        finalize(false);
        return;
    }
    qCInfo(lcEngine) << (selectiveSyncBlackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");

    trelk_set_userdata(coreContext.get(), this);
    coreContext->hooks.checksum = TrelkChecksumHook::hook;
    coreContext->hooks.checksumData = _checksumHook.get();

    _stopWatch.start();
    _progressInfo->_status = ProgressInfo::Starting;
    emit transmissionProgress(*_progressInfo);
    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    _progressInfo->_status = ProgressInfo::Discovery;
    emit transmissionProgress(*_progressInfo);

    _thread.start(QThread::LowPriority);

    mainThreadDiscovery = new DiscoveryMainThread(_account, this);
    connect(this, &SyncEngine::finished, mainThreadDiscovery.data(), &QObject::deleteLater);
    qCInfo(lcEngine) << "Server" << _account->serverVersion()
                     << (_account->isHttp2Supported() ? "Using HTTP/2" : "");
    if (_account->rootEtagChangesNotOnlySubFolderEtags())
        connect(mainThreadDiscovery.data(), &DiscoveryMainThread::etag, this, &SyncEngine::slotRootEtagReceived);
    else
        connect(mainThreadDiscovery.data(), &DiscoveryMainThread::etagConcatenation, this, &SyncEngine::slotRootEtagReceived);

    auto *discoveryJob = new DiscoveryJob(coreContext.get());
    discoveryJob->blackList = selectiveSyncBlackList;
    discoveryJob->whiteList = selectiveSyncList(_journal, SyncJournalDb::SelectiveSyncWhiteList, &ok);
    if (!ok) {
        delete discoveryJob;
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::Normal);
        finalize(false);
        return;
    }

    discoveryJob->options = _syncOptions;
    discoveryJob->moveToThread(&_thread);
    connect(discoveryJob, &DiscoveryJob::finished, this, &SyncEngine::slotDiscoveryJobFinished);
    connect(discoveryJob, &DiscoveryJob::folderDiscovered, this, &SyncEngine::slotFolderDiscovered);
    connect(discoveryJob, &DiscoveryJob::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(discoveryJob, &DiscoveryJob::newSystemShareFolder, this, &SyncEngine::newSystemShareFolder);
    connect(discoveryJob, &DiscoveryJob::newExternalFolder, this, &SyncEngine::newExternalFolder);

    mainThreadDiscovery->setupHooks(discoveryJob, _remotePath);
    // The root's listing travels while the worker loads the journal; on a distant server that is a round trip.
    mainThreadDiscovery->listRootAhead();
    QMetaObject::invokeMethod(discoveryJob, "start", Qt::QueuedConnection);
}

// A name left out on purpose counts as matching when a folder takes the server's ETag (the sync core's rule), so
// that no-change runs list nothing below the root. Whatever the server changed under such names is then in no
// record: once the settings that leave names out change, every server folder is listed again, once.
void SyncEngine::listAgainWhenExclusionsChanged()
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(_excludedFiles->fingerprint());
    hash.addData(coreContext->ignoreHiddenFiles ? "hidden out" : "hidden in");
    const QByteArray fingerprint = hash.result().toHex();
    if (_journal->keyValue(exclusionFingerprintKey) == fingerprint)
        return;
    qCInfo(lcEngine) << "The exclusion settings are new to this folder's journal: every server folder is listed";
    _journal->forceRemoteDiscoveryNextSync();
    _journal->setKeyValue(exclusionFingerprintKey, fingerprint);
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error)
{
    emit syncError(error, ErrorCategory::Normal);
    finalize(false);
}

bool SyncEngine::isStarting() const
{
    return !running && _cleanupPollsJob;
}

void SyncEngine::abort()
{
    if (isStarting()) {
        // The run has not begun: it ends before it reads or changes anything.
        qCInfo(lcEngine) << "Aborting sync while the polls of the last one are being finished";
        CleanupPollsJob *job = _cleanupPollsJob;
        _cleanupPollsJob.clear();
        job->disconnect(this);
        job->deleteLater();
        _journal->close();
        emit finished(false);
        return;
    }

    if (propagator)
        qCInfo(lcEngine) << "Aborting sync";

    trelk_request_abort(coreContext.get());
    if (mainThreadDiscovery)
        mainThreadDiscovery->abort();
    if (propagator)
        propagator->abort();
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!propagator)
        return;

    propagator->_uploadLimit.storeRelease(upload);
    propagator->_downloadLimit.storeRelease(download);
    if (upload != 0 || download != 0)
        qCInfo(lcEngine) << "Network Limits (down/up) " << download << upload;
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QByteArray> paths)
{
    discoveryStyle = style;
    discoveryPaths = std::move(paths);
}

bool SyncEngine::shouldDiscoverLocally(const QByteArray &path) const
{
    if (discoveryStyle == FilesystemOnly)
        return true;

    auto it = discoveryPaths.lower_bound(path);
    if (it == discoveryPaths.end() || !it->startsWith(path))
        return false;
    if (it->size() == path.size() || path.isEmpty())
        return true;
    for (; it != discoveryPaths.end() && it->startsWith(path); ++it) {
        if (it->size() > path.size() && it->at(path.size()) == '/')
            return true;
    }
    return false;
}

// ---- discovery to propagation -----------------------------------------------------------------------------

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    if (local) {
        _progressInfo->discoveredLocalFolder = folder;
        _progressInfo->discoveredRemoteFolder.clear();
    } else {
        _progressInfo->discoveredRemoteFolder = folder;
        _progressInfo->discoveredLocalFolder.clear();
    }
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotRootEtagReceived(const QString &e)
{
    if (!remoteRootEtag.isEmpty())
        return;
    qCDebug(lcEngine) << "Root etag:" << e;
    remoteRootEtag = e;
    emit rootEtag(remoteRootEtag);
}

bool SyncEngine::endIfAborted()
{
    if (!coreContext->abortRequested)
        return false;
    // The abort came after the update step had returned: nothing stopped it, so the run ends here.
    coreContext->statusCode = TRELK_STATUS_ABORTED;
    coreContext->errorString.clear();
    handleSyncError(coreContext.get(), "trelk_update");
    return true;
}

void SyncEngine::slotDiscoveryJobFinished(int updateResult)
{
    if (updateResult < 0) {
        handleSyncError(coreContext.get(), "trelk_update");
        return;
    }
    if (endIfAborted())
        return;

    qCInfo(lcEngine) << "#### Discovery end #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";

    if (!_journal->isConnected()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        emit syncError(tr("Cannot open the sync journal"), ErrorCategory::Normal);
        finalize(false);
        return;
    }

    // Known from now on as encrypted, should the server stop flagging them.
    if (mainThreadDiscovery) {
        EncryptedFolderCheck::rememberEncryptedFolders(_journal, mainThreadDiscovery->encryptedFolders);
        // Taken out of the sync folder while the server made it plain: the server's folder comes down as it is.
        if (_account->capabilities().clientSideEncryptionAvaliable()) {
            EncryptedFolderCheck::forgetFoldersTakenOut(_journal, mainThreadDiscovery->plainFolders, coreContext->local,
                coreContext->remote);
        }
    }
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));

    _progressInfo->discoveredRemoteFolder.clear();
    _progressInfo->discoveredLocalFolder.clear();
    _progressInfo->_status = ProgressInfo::Reconcile;
    emit transmissionProgress(*_progressInfo);

    if (trelk_reconcile(coreContext.get()) < 0) {
        handleSyncError(coreContext.get(), "trelk_reconcile");
        return;
    }

    qCInfo(lcEngine) << "#### Reconcile end #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Reconcile Finished")) << "ms";
    _planWaitsForFollowUp = coreContext->anotherRunNeeded;
    // A recorded folder the server no longer holds at its place keeps its ETag wherever it went, and shows it there
    // again when moved back (folders swapped and swapped back). This run's jobs change the records below that place
    // before its own record is written, last: should the run end before that, the recorded ETag would stand for
    // contents the journal no longer holds, and the next run would take the folder from the journal unlisted.
    for (const QByteArray &folder : coreContext->foldersReplacedOnServer)
        _journal->invalidateFolderEtag(folder);
    if (_planWaitsForFollowUp && followUp == FollowUpNone)
        followUp = FollowUpNow;

    hasNoneFiles = false;
    hasRemoveFile = false;
    hasForwardInTimeFiles = false;
    backInTimeFiles = 0;
    seenFiles.clear();
    seenFiles.reserve(int(qMax(coreContext->local.size(), coreContext->remote.size())));
    unavailablePaths.clear();
    renamedFolders.clear();
    foldersRenamedDone.clear();
    treeWalkFailed = false;

    const auto localVisitor = [this](trelk_file_stat_s *cur, trelk_file_stat_s *other) { return treewalkFile(cur, other, false); };
    const auto remoteVisitor = [this](trelk_file_stat_s *cur, trelk_file_stat_s *other) { return treewalkFile(cur, other, true); };
    if (trelk_walk_local_tree(coreContext.get(), localVisitor) < 0) {
        qCWarning(lcEngine) << "Error in local treewalk.";
        treeWalkFailed = true;
    } else if (trelk_walk_remote_tree(coreContext.get(), remoteVisitor) < 0) {
        qCWarning(lcEngine) << "Error in remote treewalk.";
        treeWalkFailed = true;
    }
    if (treeWalkFailed) {
        // The run goes on with the items it has; the rest waits, and the run does not count as a success.
        emit syncError(tr("Some files were left out of this sync run: their local and server entries could not be matched."),
            ErrorCategory::Normal);
    }

    qCInfo(lcEngine) << "Permissions of the root folder: " << coreContext->remoteRootPerms.toString();

    SyncFileItemVector items;
    items.reserve(itemMap.size());
    for (const SyncFileItemPtr &item : qAsConst(itemMap))
        items.append(item);
    itemMap.clear();

    // New name -> old name of each folder renamed in this run.
    QHash<QString, QString> renamedFrom;
    for (auto it = renamedFolders.constBegin(); it != renamedFolders.constEnd(); ++it)
        renamedFrom.insert(it.value(), it.key());
    for (const SyncFileItemPtr &item : qAsConst(items)) {
        // Found below a folder's new name, on the side that renamed it: the journal knows it under the old one.
        const QString recordedAt = replaceFolder(renamedFrom, item->file);
        SyncJournalFileRecord record;
        if (recordedAt != item->file && _journal->getFileRecord(recordedAt, &record) && record.isValid())
            item->originalFile = recordedAt;
        item->file = item->instruction == TRELK_INSTRUCTION_RENAME ? adjustRenamedSource(item->file, item->renameTarget)
                                                                  : adjustRenamedPath(item->file);
        // The propagator writes the records under the adjusted paths: the clean-up must keep them.
        seenFiles.insert(item->file.toUtf8());
        seenFiles.insert(item->destination().toUtf8());
    }

    checkInvalidFileNames(items);

    // Removing everything: let the user confirm.
    if (!hasNoneFiles && hasRemoveFile && !items.isEmpty() && ConfigFile().promptDeleteFiles()) {
        qCInfo(lcEngine) << "All the files are going to be changed, asking the user";
        // The side that holds the removals, counted: what sorts first may be the other side's one removal.
        int up = 0;
        int down = 0;
        for (const SyncFileItemPtr &item : qAsConst(items)) {
            if (item->instruction == TRELK_INSTRUCTION_REMOVE)
                ++(item->direction == SyncFileItem::Down ? down : up);
        }
        qCInfo(lcEngine) << "Removals to make here:" << down << "on the server:" << up;
        bool cancel = false;
        emit aboutToRemoveAllFiles(down > up ? SyncFileItem::Down : SyncFileItem::Up, &cancel, up, down);
        if (cancel) {
            qCInfo(lcEngine) << "The removal of all files is not confirmed: the run ends here";
            finalize(false);
            return;
        }
        // A receiver may have aborted the run.
        if (endIfAborted())
            return;
    }

    // A server restored from a backup: keep the local files.
    const QByteArray storedFingerprint = _journal->dataFingerprint();
    const QByteArray serverFingerprint = mainThreadDiscovery ? mainThreadDiscovery->dataFingerprint : QByteArray();
    if (!storedFingerprint.isEmpty() && storedFingerprint != serverFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << storedFingerprint << serverFingerprint;
        // Applied once, whatever becomes of this run: later runs take the server's changes again. What this
        // run does not get through stays new on both sides, so it is not taken for a change of the server's.
        for (const SyncFileItemPtr &item : restoreOldFiles(items))
            _journal->deleteFileRecord(item->originalFile, item->isDirectory());
        _journal->setDataFingerprint(serverFingerprint);
    } else if (!hasForwardInTimeFiles && backInTimeFiles >= 2
        && _account->serverVersionInt() < Account::makeServerVersion(9, 1, 0)) {
        qCInfo(lcEngine) << "All the changes are bringing files in the past, asking the user";
        bool restore = false;
        bool cancel = false;
        emit aboutToRestoreBackup(&restore, &cancel);
        if (cancel) {
            qCInfo(lcEngine) << "No answer yet whether to keep the local files: the run ends here";
            finalize(false);
            return;
        }
        if (endIfAborted())
            return;
        if (restore)
            restoreOldFiles(items);
    }

    // Type changes first, then the removals when they follow, then the rest; each group in item order.
    bool typeChangeFirst = false;
    int typeChangeCount = 0;
    bool removeFirst = false;
    int removeEnd = 0;
    if (!items.isEmpty()) {
        // A type change or a removal inside a folder renamed in this run waits for the rename, which runs as its
        // folder's first job; ahead of it, it would look for the entry under the new name before it is there.
        const auto isTypeChange = [&renamedFrom](const SyncFileItemPtr &i) {
            return i->instruction == TRELK_INSTRUCTION_TYPE_CHANGE && replaceFolder(renamedFrom, i->file) == i->file;
        };
        const auto isRemove = [&renamedFrom](const SyncFileItemPtr &i) {
            return i->instruction == TRELK_INSTRUCTION_REMOVE && replaceFolder(renamedFrom, i->file) == i->file;
        };
        std::stable_partition(items.begin(), items.end(), isTypeChange);
        if (isTypeChange(items.first())) {
            typeChangeFirst = true;
            typeChangeCount = int(std::find_if_not(items.begin(), items.end(), isTypeChange) - items.begin());
            sortItems(items.begin(), items.begin() + typeChangeCount);
            if (typeChangeCount < items.size()) {
                std::stable_partition(items.begin() + typeChangeCount, items.end(), isRemove);
                if (isRemove(items.at(typeChangeCount))) {
                    removeFirst = true;
                    removeEnd = int(std::find_if_not(items.begin() + typeChangeCount, items.end(), isRemove) - items.begin());
                    sortItems(items.begin() + typeChangeCount, items.begin() + removeEnd);
                    sortItems(items.begin() + removeEnd, items.end());
                } else {
                    sortItems(items.begin() + typeChangeCount, items.end());
                }
            }
        } else if (isRemove(items.first())) {
            removeFirst = true;
            removeEnd = int(std::find_if_not(items.begin(), items.end(), isRemove) - items.begin());
            sortItems(items.begin(), items.begin() + removeEnd);
            sortItems(items.begin() + removeEnd, items.end());
        } else {
            sortItems(items.begin(), items.end());
        }
    }

    checkForPermission(items);

    // The trees are of no further use: a helper thread frees them while propagation starts.
    HelperThreads::release([run = coreContext->takeRunAndReinitialize()]() mutable { run.reset(); });
    discoveryPaths.clear();

    emit aboutToPropagate(items);

    _progressInfo->_status = ProgressInfo::Propagation;
    emit transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    if (!qEnvironmentVariableIsEmpty("KESTRUM_POST_UPDATE_SCRIPT"))
        qCWarning(lcEngine) << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled with NDEBUG";

    _journal->commit(QStringLiteral("post treewalk"));

    startPropagation(items, typeChangeFirst, typeChangeCount, removeFirst, removeEnd);

    qCInfo(lcEngine) << "#### Post-Reconcile end #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

void SyncEngine::startPropagation(SyncFileItemVector &items, bool typeChangeFirst, int typeChangeCount, bool removeFirst,
    int removeEnd)
{
    propagator = QSharedPointer<KestrumPropagator>::create(_account, _localPath, _remotePath, _journal);
    propagator->setSyncOptions(_syncOptions);
    propagator->_excludedNameReason = [this](const QString &path) { return excludedNameReason(path); };
    // Read when the first listing asks: a new folder held back in this run is on the list by then.
    auto blackList = std::make_shared<std::optional<QStringList>>();
    propagator->_leftOutOnPurpose = [this, blackList](const QByteArray &path, bool folder) {
        if (leftOutByName(path, folder))
            return true;
        if (!folder)
            return false;
        if (!*blackList) {
            bool ok = false;
            *blackList = selectiveSyncList(_journal, SyncJournalDb::SelectiveSyncBlackList, &ok);
        }
        const QString pathSlash = Utility::fromUtf8Exact(path) + QLatin1Char('/');
        return std::any_of((*blackList)->cbegin(), (*blackList)->cend(),
            [&](const QString &entry) { return entry == QLatin1String("/") || pathSlash.startsWith(entry); });
    };
    connect(propagator.data(), &KestrumPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(propagator.data(), &KestrumPropagator::progress, this, &SyncEngine::slotProgress);
    connect(propagator.data(), &KestrumPropagator::finished, this, &SyncEngine::slotFinished, Qt::QueuedConnection);
    connect(propagator.data(), &KestrumPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(propagator.data(), &KestrumPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(propagator.data(), &KestrumPropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(propagator.data(), &KestrumPropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(propagator.data(), &KestrumPropagator::newItem, this, &SyncEngine::slotNewItem);
    // Where the run stops before an item's job, its record stays where a folder's move took it (a folder renamed
    // inside a renamed one: at the path between the two): the clean-up must keep it there.
    connect(propagator.data(), &KestrumPropagator::recordsMovedForItemsToDo, this, [this](const QStringList &paths) {
        for (const QString &path : paths)
            seenFiles.insert(path.toUtf8());
    });

    setNetworkLimits(_uploadLimit, _downloadLimit);

    // After a failed tree walk the items do not name everything that is still there.
    if (!treeWalkFailed) {
        deleteStaleDownloadInfos(items);
        deleteStaleUploadInfos(items);
        deleteStaleErrorBlacklistEntries(items);
        _journal->commit(QStringLiteral("post stale entry removal"));
    }

    if (needsUpdate)
        emit started();

    propagator->start(items, typeChangeFirst, typeChangeCount, removeFirst, removeEnd);
}

bool SyncEngine::leftOutByName(const QByteArray &path, bool folder) const
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    return _excludedFiles->traversalMatch(path, folder ? ItemTypeDirectory : ItemTypeFile) != ExcludeKind::NotExcluded
        || (coreContext->ignoreHiddenFiles && name.startsWith('.')) || (!isAscii(name) && !Utility::decodeUtf8(name));
}

QString SyncEngine::excludedNameReason(const QString &relativePath) const
{
    const QString name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    switch (_excludedFiles->traversalMatch(relativePath.toUtf8(), ItemTypeFile)) {
    case ExcludeKind::NotExcluded:
        break;
    case ExcludeKind::Internal:
        return tr("The name is reserved for the sync client's own files.");
    case ExcludeKind::NameTooLong:
        return tr("Filename is too long.");
    case ExcludeKind::ConflictFile:
        return tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
    default:
        return tr("File is listed on the ignore list.");
    }
    if (coreContext->ignoreHiddenFiles && name.startsWith(QLatin1Char('.')))
        return tr("File/Folder is ignored because it's hidden.");
    return QString();
}

void SyncEngine::checkInvalidFileNames(SyncFileItemVector &items)
{
    QString pattern = _account->capabilities().invalidFilenameRegex();
    if (pattern.isNull() && _account->serverVersionInt() < Account::makeServerVersion(8, 1, 0))
        pattern = QStringLiteral("[\\\\:?*\"<>|]");
    if (pattern.isEmpty())
        return;

    const QRegularExpression invalidFilenameRx(pattern);
    if (!invalidFilenameRx.isValid()) {
        qCWarning(lcEngine) << "Invalid file name pattern from the server:" << pattern << invalidFilenameRx.errorString();
        return;
    }
    for (const SyncFileItemPtr &item : qAsConst(items)) {
        if (item->direction == SyncFileItem::Up && isFileChangingInstruction(item->instruction)
            && invalidFilenameRx.match(item->destination()).hasMatch()) {
            item->errorString = tr("File name contains at least one invalid character");
            item->instruction = TRELK_INSTRUCTION_IGNORE;
        }
    }
}

QString SyncEngine::adjustRenamedPath(const QString &original) const
{
    return replaceFolder(renamedFolders, original);
}

QString SyncEngine::adjustRenamedSource(const QString &original, const QString &target) const
{
    // Only a folder whose new name holds the target is renamed before this move (its job holds the move's). One
    // that the move leaves is renamed after it, inside the moved entry's new place (the sync core allows no
    // other order), so the source is still below that folder's old name.
    for (int slash = original.lastIndexOf(QLatin1Char('/')); slash > 0; slash = original.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        const auto it = renamedFolders.constFind(original.left(slash));
        if (it != renamedFolders.constEnd() && target.startsWith(*it + QLatin1Char('/')))
            return *it + original.mid(slash);
    }
    return original;
}

SyncFileItemVector SyncEngine::restoreOldFiles(SyncFileItemVector &items)
{
    SyncFileItemVector restored;
    for (const SyncFileItemPtr &item : qAsConst(items)) {
        if (item->direction != SyncFileItem::Down)
            continue;
        if (item->instruction == TRELK_INSTRUCTION_SYNC) {
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->file;
            item->instruction = TRELK_INSTRUCTION_CONFLICT;
            restored.append(item);
        } else if (item->instruction == TRELK_INSTRUCTION_REMOVE) {
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->file;
            item->instruction = TRELK_INSTRUCTION_NEW;
            item->direction = SyncFileItem::Up;
            restored.append(item);
        }
    }
    return restored;
}

// ---- the tree walk ----------------------------------------------------------------------------------------

int SyncEngine::treewalkFile(trelk_file_stat_s *file, trelk_file_stat_s *other, bool remote)
{
    if (!file)
        return -1;

    trelk_instructions_e instruction = file->instruction;
    const auto otherIsUnchanged = [other] {
        return !other || other->instruction == TRELK_INSTRUCTION_NONE || other->instruction == TRELK_INSTRUCTION_UPDATE_METADATA;
    };

    // Most entries of a run need nothing: only their path is noted, no item is built for them. Plain ASCII,
    // the usual case, is its own UTF-8 and needs no decoding.
    QString fileUtf8;
    const bool ascii = isAscii(file->path);
    const bool pathOk = ascii || Utility::decodeUtf8(file->path, &fileUtf8);
    if (pathOk && instruction == TRELK_INSTRUCTION_NONE && file->errorStatus == TRELK_STATUS_OK && file->renamePath.isEmpty()) {
        const QString path = ascii ? QString::fromLatin1(file->path) : fileUtf8;
        bool noItem = itemMap.isEmpty() || !itemMap.contains(path);
        if (noItem && remote && !renamedFolders.isEmpty()) {
            // Moved on here inside a folder the server renamed: the local move's item meets this entry under the
            // folder's new name, and the record takes the server's ETag and file id from it.
            const SyncFileItemPtr moved = itemMap.value(adjustRenamedPath(path));
            noItem = !moved || moved->instruction != TRELK_INSTRUCTION_RENAME;
        }
        if (noItem) {
            // In the remote walk an entry with a local counterpart was noted by the local walk already.
            if (!remote || !other)
                seenFiles.insert(ascii ? file->path : fileUtf8.toUtf8());
            if (file->type != ItemTypeDirectory && otherIsUnchanged())
                hasNoneFiles = true;
            return 0;
        }
    }
    if (ascii)
        fileUtf8 = QString::fromLatin1(file->path);
    if (!pathOk) {
        qCWarning(lcEngine) << "File ignored because of invalid utf-8 sequence: " << file->path;
        instruction = TRELK_INSTRUCTION_IGNORE;
    }
    QString renameTarget;
    const bool renameOk = Utility::decodeUtf8(file->renamePath, &renameTarget);
    if (!renameOk) {
        qCWarning(lcEngine) << "File ignored because of invalid utf-8 sequence in the rename_path: " << file->path
                            << file->renamePath;
        instruction = TRELK_INSTRUCTION_IGNORE;
    }
    const bool encodingError = !pathOk || !renameOk;

    // Below a folder renamed in this run both sides' entries of one place meet under its new path. A name that
    // is not UTF-8 gets an item of its own, under a key no decoded path has: decoded, it may well equal
    // another entry's name.
    const QString key = !pathOk ? QChar(0) + QString::fromLatin1(file->path)
        : instruction == TRELK_INSTRUCTION_RENAME ? renameTarget
                                                 : adjustRenamedPath(fileUtf8);
    SyncFileItemPtr item = itemMap.value(key);
    if (!item)
        item = SyncFileItemPtr::create();

    if (item->file.isEmpty() || instruction == TRELK_INSTRUCTION_RENAME)
        item->file = fileUtf8;
    item->originalFile = item->file;
    item->encryptedFileName = file->encryptedName.isNull() ? QString() : QString::fromUtf8(file->encryptedName);

    if (item->instruction == TRELK_INSTRUCTION_NONE
        || (item->instruction == TRELK_INSTRUCTION_IGNORE && instruction != TRELK_INSTRUCTION_NONE)) {
        item->instruction = instruction;
        item->modtime = file->modtime;
        item->size = file->size;
        item->checksumHeader = file->checksumHeader;
        item->type = ItemType(file->type & 7);
    } else if (instruction != TRELK_INSTRUCTION_NONE) {
        qCWarning(lcEngine) << "ERROR: Instruction" << item->instruction << "vs" << instruction << "for" << fileUtf8;
        KZ_ASSERT(false);
        item->instruction = TRELK_INSTRUCTION_NONE;
        file->instruction = TRELK_INSTRUCTION_NONE;
        return -1;
    }

    if (!file->fileId.isEmpty())
        item->fileId = file->fileId;
    if (!file->directDownloadUrl.isEmpty())
        item->directDownloadUrl = QString::fromUtf8(file->directDownloadUrl);
    if (!file->directDownloadCookies.isEmpty())
        item->directDownloadCookies = QString::fromUtf8(file->directDownloadCookies);
    if (!file->remotePerm.isNull())
        item->remotePermissions = file->remotePerm;
    if (remote)
        item->serverHasIgnoredFiles = file->hasIgnoredFiles;

    seenFiles.insert(item->file.toUtf8());
    if (!renameTarget.isEmpty())
        seenFiles.insert(renameTarget.toUtf8());

    switch (file->errorStatus) {
    case TRELK_STATUS_OK:
        break;
    case TRELK_STATUS_PERMISSION_DENIED:
        item->errorString = QStringLiteral("Directory not accessible on client, permission denied.");
        item->status = SyncFileItem::SoftError;
        break;
    case TRELK_STATUS_SERVICE_UNAVAILABLE:
        item->errorString = QStringLiteral("Server temporarily unavailable.");
        break;
    case TRELK_STATUS_STORAGE_UNAVAILABLE:
        item->errorString = QStringLiteral("Directory temporarily not available on server.");
        item->status = SyncFileItem::SoftError;
        unavailablePaths.insert(item->file);
        break;
    case TRELK_STATUS_ENTRY_SYMLINK:
        item->errorString = tr("Symbolic links are not supported in syncing.");
        break;
    case TRELK_STATUS_ENTRY_EXCLUDED:
        item->errorString = tr("File is listed on the ignore list.");
        break;
    case TRELK_STATUS_ENTRY_INVALID_NAME:
        if (item->file.endsWith(QLatin1Char('.'))) {
            item->errorString = tr("File names ending with a period are not supported on this file system.");
        } else {
            QChar invalid;
            for (const QChar c : QStringLiteral("\\:?*\"<>|")) {
                if (item->file.contains(c)) {
                    invalid = c;
                    break;
                }
            }
            if (!invalid.isNull())
                item->errorString = tr("File names containing the character '%1' are not supported on this file system.").arg(invalid);
            else
                item->errorString = tr("The file name is a reserved name on this file system.");
        }
        break;
    case TRELK_STATUS_ENTRY_TRAILING_SPACE:
        item->errorString = tr("Filename contains trailing spaces.");
        break;
    case TRELK_STATUS_ENTRY_NAME_TOO_LONG:
        item->errorString = tr("Filename is too long.");
        break;
    case TRELK_STATUS_ENTRY_HIDDEN:
        item->errorString = tr("File/Folder is ignored because it's hidden.");
        break;
    case TRELK_STATUS_ENTRY_STAT_FAILED:
        item->errorString = tr("Stat failed.");
        break;
    case TRELK_STATUS_FORBIDDEN:
        item->errorString = mainThreadDiscovery
            ? mainThreadDiscovery->folderError(item->encryptedFileName.isEmpty() ? item->file : item->encryptedFileName)
            : QString();
        if (item->errorString.isEmpty())
            item->errorString = QStringLiteral("Access forbidden.");
        item->status = SyncFileItem::SoftError;
        unavailablePaths.insert(item->file);
        break;
    case TRELK_STATUS_ENTRY_TOO_DEEP:
        item->errorString = tr("Folder hierarchy is too deep");
        break;
    case TRELK_STATUS_ENTRY_CONFLICT_FILE:
        if (!_account->capabilities().uploadConflictFiles()) {
            item->errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
        } else if (remote && item->instruction == TRELK_INSTRUCTION_NONE) {
            item->errorString = tr("Unresolved conflict.");
            item->instruction = TRELK_INSTRUCTION_IGNORE;
        }
        item->status = SyncFileItem::Conflict;
        break;
    case TRELK_STATUS_ENTRY_UNENCODABLE:
        item->errorString = tr("The filename cannot be encoded on your file system.");
        break;
    case TRELK_STATUS_ENTRY_ENCRYPTED_OUTSIDE:
        item->errorString = remote
            ? tr("Another client put this encrypted file here, out of its encrypted folder: it cannot be read here "
                 "and is not downloaded.")
            : tr("Kept: another client moved the encrypted copy of this file on the server out of its encrypted "
                 "folder, where it cannot be read.");
        break;
    default:
        qCritical("ASSERT: \"%s\" in file %s, line %d", "Non handled error-status", __FILE__, __LINE__);
        break;
    }

    if (item->instruction == TRELK_INSTRUCTION_IGNORE && encodingError) {
        item->status = SyncFileItem::NormalError;
        item->errorString = tr("Filename encoding is not valid");
    }

    if (!file->etag.isEmpty())
        item->etag = file->etag;
    if (item->inode == 0)
        item->inode = file->inode;

    SyncFileItem::Direction dir = SyncFileItem::None;

    switch (file->instruction) {
    case TRELK_INSTRUCTION_NONE:
        if (file->type != ItemTypeDirectory && otherIsUnchanged())
            hasNoneFiles = true;
        // An unresolved conflict copy is still shown to the user.
        if (!(_account->capabilities().uploadConflictFiles() && file->errorStatus == TRELK_STATUS_ENTRY_CONFLICT_FILE
                && item->instruction == TRELK_INSTRUCTION_IGNORE)) {
            return 0;
        }
        break;
    case TRELK_INSTRUCTION_UPDATE_METADATA:
        dir = SyncFileItem::None;
        if (item->type != ItemTypeDirectory) {
            if (!remote) {
                _journal->updateLocalMetadata(item->file, item->modtime, item->size, item->inode);
            } else {
                const QString filePath = _localPath + item->file;
                if (other) {
                    item->modtime = other->modtime;
                    item->size = other->size;
                    item->inode = other->inode;
                }
                SyncJournalFileRecord prev;
                if (_journal->getFileRecord(item->file, &prev) && prev.isValid()
                    && prev.remotePerm.hasPermission(RemotePermissions::CanWrite)
                        != item->remotePermissions.hasPermission(RemotePermissions::CanWrite)) {
                    const bool isReadOnly = !item->remotePermissions.isNull()
                        && !item->remotePermissions.hasPermission(RemotePermissions::CanWrite);
                    FileSystem::setFileReadOnlyWeak(filePath, isReadOnly);
                }
                _journal->setFileRecordMetadata(
                    other ? item->toSyncJournalFileRecord() : item->toSyncJournalFileRecordWithInode(filePath));
                emit itemCompleted(item);
            }
            if (otherIsUnchanged())
                hasNoneFiles = true;
            return 0;
        }
        break;
    case TRELK_INSTRUCTION_RENAME:
        dir = !remote ? SyncFileItem::Down : SyncFileItem::Up;
        item->renameTarget = renameTarget;
        if (remote) {
            // Moved here: the record takes the inode of the local entry that was compared, not of whatever
            // stands at the new path when the move is done.
            const trelk_file_stat_s *moved = coreContext->local.findFile(file->renamePath);
            if (!moved && !renamedFolders.isEmpty()) {
                // Moved on inside a folder renamed here in this run: discovery saw it under the folder's old name.
                moved = coreContext->local.findFile(beforeFolderRenames(renamedFolders, renameTarget).toUtf8());
            }
            if (moved)
                item->inode = moved->inode;
        }
        if (item->isDirectory())
            renamedFolders.insert(item->file, item->renameTarget);
        break;
    case TRELK_INSTRUCTION_REMOVE:
        hasRemoveFile = true;
        dir = !remote ? SyncFileItem::Down : SyncFileItem::Up;
        break;
    case TRELK_INSTRUCTION_CONFLICT:
    case TRELK_INSTRUCTION_ERROR:
        dir = SyncFileItem::None;
        break;
    case TRELK_INSTRUCTION_SYNC:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        if (!remote) {
            hasNoneFiles = true;
        } else if (file->type != ItemTypeDirectory) {
            const double diff = std::difftime(time_t(file->modtime), other ? time_t(other->modtime) : 0);
            if (diff < -7200.0) {
                ++backInTimeFiles;
                qCWarning(lcEngine) << file->path << "has a timestamp earlier than the local file";
            } else if (diff > 0) {
                hasForwardInTimeFiles = true;
            }
        }
        dir = !remote ? SyncFileItem::Up : SyncFileItem::Down;
        break;
    default:
        dir = !remote ? SyncFileItem::Up : SyncFileItem::Down;
        break;
    }

    item->direction = dir;
    if (instruction != TRELK_INSTRUCTION_NONE)
        checkErrorBlacklisting(*item);

    needsUpdate = true;

    if (other) {
        item->otherModtime = other->modtime;
        item->otherSize = other->size;
    }

    _progressInfo->adjustTotalsForFile(*item);
    itemMap.insert(key, item);
    return 0;
}

// ---- the end of a run -------------------------------------------------------------------------------------

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item)
{
    // A download from an encrypted folder ends under the file's plain name: its record is current too.
    seenFiles.insert(item->file.toUtf8());
    if (item->isDirectory() && item->instruction == TRELK_INSTRUCTION_RENAME && item->status == SyncFileItem::Success)
        foldersRenamedDone.insert(item->originalFile);
    if (!renamedFolders.isEmpty())
        moveRecordAlong(*item);
    _progressInfo->setProgressComplete(*item);
    if (item->status == SyncFileItem::FatalError)
        emit syncError(item->errorString, ErrorCategory::Normal);
    emit transmissionProgress(*_progressInfo);
    emit itemCompleted(item);
}

// A file below a folder renamed in this run whose own job did not go through, where the folder's rename did:
// the file's record follows it to the new place. Left under the old name it would be dropped, and the next run
// would take both sides' copies for new and make a conflict of them. Where a rename above it did not go through
// (the run was aborted first, or the rename failed), the record stays where the file still is: moved along, it
// named a place that never came, and was dropped with it, and the file's removal here was never sent.
void SyncEngine::moveRecordAlong(const SyncFileItem &item)
{
    switch (item.status) {
    case SyncFileItem::Success:
    case SyncFileItem::Conflict:
    case SyncFileItem::Restoration:
        return;
    default:
        break;
    }
    if (item.isDirectory() || item.originalFile == item.file || adjustRenamedPath(item.originalFile) != item.file)
        return;
    for (int slash = item.originalFile.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = item.originalFile.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        const QString folder = item.originalFile.left(slash);
        if (renamedFolders.contains(folder) && !foldersRenamedDone.contains(folder))
            return;
    }
    SyncJournalFileRecord record;
    SyncJournalFileRecord atNewPlace;
    if (!_journal->getFileRecord(item.originalFile, &record) || !record.isValid()
        || !_journal->getFileRecord(item.file, &atNewPlace) || atNewPlace.isValid())
        return;
    if (!record.encryptedName.isEmpty() && record.encryptedName != record.path) {
        // Its name on the server follows the folder too: as listed when the server moved it, else in the
        // new place of the folder on the server.
        const QByteArray name = record.encryptedName.mid(record.encryptedName.lastIndexOf('/') + 1);
        record.encryptedName = item.direction == SyncFileItem::Down && !item.encryptedFileName.isEmpty()
            ? item.encryptedFileName.toUtf8()
            : EncryptedFolder::join(EncryptedFolder::serverPathOf(_journal, EncryptedFolder::parentOf(item.file)),
                QString::fromUtf8(name)).toUtf8();
    }
    record.path = item.file.toUtf8();
    if (_journal->setFileRecord(record))
        _journal->deleteFileRecord(item.originalFile);
}

void SyncEngine::slotProgress(const SyncFileItem &item, qulonglong current)
{
    _progressInfo->setProgressItem(item, current);
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
    // An item made during propagation (a conflict copy to upload): its record must outlive the clean-up.
    seenFiles.insert(item->file.toUtf8());
}

void SyncEngine::slotFinished(bool success)
{
    if (propagator && propagator->_anotherSyncNeeded && followUp == FollowUpNone)
        followUp = FollowUpNow;

    if (success && mainThreadDiscovery)
        _journal->setDataFingerprint(mainThreadDiscovery->dataFingerprint);

    // Without the ETag after the run's own changes the folder keeps the one discovery saw, and its check
    // after the run finds the server changed.
    if (propagator && !propagator->_settledRootEtag.isEmpty()) {
        emit rootEtag(_account->rootEtagChangesNotOnlySubFolderEtags() ? propagator->_settledRootEtag
                                                                       : propagator->_settledRootEtagConcatenation);
    }

    // Records of paths a failed tree walk never reached are not stale: dropping them would make the next run
    // take a removal on one side for a new file on the other. Nor are those below a folder whose rename did not
    // go through (the run was aborted first, or the rename failed): the walk saw their entries at the new name,
    // but they are still at the old one, and a file removed there since would never go on the other side.
    // A folder's move takes along the records of entries this run left alone below it (held for the next one):
    // the next run needs them to tell what happened to those entries.
    QSet<QString> keptPrefixes = unavailablePaths;
    for (auto it = renamedFolders.constBegin(); it != renamedFolders.constEnd(); ++it) {
        if (!foldersRenamedDone.contains(it.key()))
            keptPrefixes.insert(it.key());
    }
    if (!treeWalkFailed
        && !_journal->postSyncCleanup(seenFiles, keptPrefixes, propagator ? propagator->_recordsMovedTo : QSet<QByteArray>()))
        qCDebug(lcEngine) << "Cleaning of synced ";

    conflictRecordMaintenance();

    // A lock the server did not take back keeps every other device out of the folder: the run is no success.
    const QStringList lockedFolders = EncryptedFolderLock::leftoverFolders(_journal);
    for (const QString &folder : lockedFolders) {
        emit syncError(tr("The encrypted folder %1 stays locked on the server: the lock could not be given back. "
                          "The next sync run tries again.")
                           .arg(folder),
            ErrorCategory::Normal);
    }

    _journal->commit(QStringLiteral("All Finished."), false);

    _progressInfo->lastCompletedItem = SyncFileItem();
    _progressInfo->_status = ProgressInfo::Done;
    emit transmissionProgress(*_progressInfo);

    finalize(success && !treeWalkFailed && lockedFolders.isEmpty());
}

bool SyncEngine::lockJournal()
{
    const QString journalPath = _journal->databaseFilePath();
    if (journalPath.isEmpty())
        return true; // no journal to share; the run fails on it by itself
    switch (_journalLock.lock(journalPath + QLatin1String("-lock"))) {
    case FileLock::Locked:
        return true;
    case FileLock::Busy:
        qCWarning(lcEngine) << "The journal" << journalPath << "is in use by another engine; not syncing";
        return false;
    case FileLock::Failed:
        break;
    }
    // A folder that takes no locks, or a lock file that is not the user's: the lock only keeps the user's own
    // programs apart, so the run goes on without it.
    qCWarning(lcEngine) << "Cannot lock the journal" << journalPath << ":" << _journalLock.errorString();
    return true;
}

void SyncEngine::finalize(bool success)
{
    _thread.quit();
    _thread.wait();

    // Freeing a large folder's trees, records and seen paths takes tens of milliseconds: a helper thread does
    // it, so the run ends without waiting for it.
    HelperThreads::release([run = coreContext->takeRunAndReinitialize(), seen = std::move(seenFiles)]() mutable {
        run.reset();
        seen.clear();
    });
    seenFiles.clear();
    _journal->close();

    qCInfo(lcEngine) << "Trelk run took " << _stopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
    _stopWatch.stop();

    s_anySyncRunning = false;
    running = false;
    emit finished(success);

    propagator.clear();
    seenFiles.clear();
    unavailablePaths.clear();
    treeWalkFailed = false;
    renamedFolders.clear();
    foldersRenamedDone.clear();
    uniqueErrors.clear();
    discoveryPaths.clear();
    discoveryStyle = FilesystemOnly;
}

void SyncEngine::handleSyncError(trelk_s *context, const char *state)
{
    const trelk_status_codes_e err = trelk_get_status(context);
    const char *statusText = trelk_get_status_string(context);

    QString errStr = trelkErrorToString(err);
    if (statusText) {
        if (!errStr.endsWith(QLatin1Char(' ')))
            errStr.append(QLatin1Char(' '));
        errStr += QString::fromUtf8(statusText);
    }
    if (err == TRELK_STATUS_INVALID_CHARACTERS)
        errStr = tr("Invalid characters, please rename \"%1\"").arg(QString::fromUtf8(statusText));

    errStr.replace(QLatin1String("kestrums://"), QLatin1String("https://"));
    errStr.replace(QLatin1String("kestrum://"), QLatin1String("http://"));

    qCWarning(lcEngine) << "ERROR during " << state << ": " << errStr;

    if (err == TRELK_STATUS_SERVICE_UNAVAILABLE) {
        emit trelkUnavailable();
    } else if (err == TRELK_STATUS_ABORTED) {
        qCInfo(lcEngine) << "Update phase was aborted by user!";
    } else {
        emit syncError(errStr, ErrorCategory::Normal);
    }
    finalize(false);
}

// ---- summary errors and touched files ---------------------------------------------------------------------

void SyncEngine::slotSummaryError(const QString &message)
{
    if (uniqueErrors.contains(message))
        return;
    uniqueErrors.insert(message);
    emit syncError(message, ErrorCategory::Normal);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(freeSpaceLimit())));
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    const QString msg = tr("There is insufficient space available on the server for some uploads.");
    if (uniqueErrors.contains(msg))
        return;
    uniqueErrors.insert(msg);
    emit syncError(msg, ErrorCategory::InsufficientRemoteStorage);
}

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    touchedFiles.insert(QDir::cleanPath(fn));
}

void SyncEngine::slotClearTouchedFiles()
{
    touchedFiles.clear();
}

bool SyncEngine::wasFileTouched(const QString &fn) const
{
    return touchedFiles.contains(fn);
}

// ---- error blacklist and journal upkeep -------------------------------------------------------------------

bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }

    const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item.file);
    item.hasBlacklistEntry = false;
    if (!entry.isValid())
        return false;

    item.hasBlacklistEntry = true;
    const qint64 now = QDateTime::currentDateTimeUtc().toSecsSinceEpoch();

    if (now >= entry.lastTryTime + entry.ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item.file << " has expired!";
        return false;
    }

    if (item.direction == SyncFileItem::Down) {
        if (item.etag.isEmpty() || entry.lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item.file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item.etag != entry.lastTryEtag) {
            qCInfo(lcEngine) << item.file << " is blacklisted, but has changed etag!";
            return false;
        }
    } else if (item.direction == SyncFileItem::Up) {
        if (item.modtime == 0 || entry.lastTryModtime == 0)
            return false;
        if (item.modtime != entry.lastTryModtime) {
            qCInfo(lcEngine) << item.file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item.renameTarget != entry.renameTarget) {
            qCInfo(lcEngine) << item.file << " is blacklisted, but rename target changed from" << entry.renameTarget;
            return false;
        }
    }

    const qint64 waitSeconds = entry.lastTryTime + entry.ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << item.file << "retries:" << entry.retryCount << "for another"
                     << waitSeconds << "s";
    item.instruction = TRELK_INSTRUCTION_IGNORE;
    item.status = SyncFileItem::BlacklistedError;
    // The wait is shorter than the ignore duration, which the propagation layer keeps to a day or so.
    item.errorString = tr("%1 (skipped due to earlier error, trying again in %2)")
                           .arg(entry.errorString, Utility::durationToDescriptiveString1(quint64(waitSeconds) * 1000));

    if (entry.errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage)
        slotInsufficientRemoteStorage();

    return true;
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &items)
{
    QSet<QString> downloadFilePaths;
    for (const SyncFileItemPtr &item : items) {
        // A conflict has no direction, and downloads the server's version all the same.
        if (item->type == ItemTypeFile && item->direction != SyncFileItem::Up && isTransferOrHeldBack(*item))
            downloadFilePaths.insert(item->file);
    }

    const QVector<SyncJournalDb::DownloadInfo> deleted = _journal->getAndDeleteStaleDownloadInfos(downloadFilePaths);
    for (const SyncJournalDb::DownloadInfo &info : deleted) {
        const QString tmppath = _localPath + info.tmpfile;
        qCInfo(lcEngine) << "Deleting stale temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &items)
{
    QSet<QString> uploadFilePaths;
    for (const SyncFileItemPtr &item : items) {
        // Not only uploads: the server may hold an upload begun and never recorded (see the core's uploadsBegun),
        // which the run compares as a conflict. The mark stays until that is settled, or a run cut short or held
        // back meanwhile would take the server's side. Below a folder moved in this run the mark lies where the
        // record does, at the old place, until the folder's move takes both along.
        if (item->type == ItemTypeFile && isTransferOrHeldBack(*item)) {
            uploadFilePaths.insert(item->file);
            uploadFilePaths.insert(journalPath(*item));
        }
    }

    const QVector<uint> ids = _journal->deleteStaleUploadInfos(uploadFilePaths);
    if (!_account->capabilities().chunkingNg())
        return;
    for (uint transferId : ids) {
        if (transferId == 0)
            continue;
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QLatin1String("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/') + QString::number(transferId));
        (new DeleteJob(_account, url, this))->start();
    }
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items)
{
    QSet<QString> blacklistFilePaths;
    for (const SyncFileItemPtr &item : items) {
        if (item->hasBlacklistEntry)
            blacklistFilePaths.insert(item->file);
    }
    _journal->deleteStaleErrorBlacklistEntries(blacklistFilePaths);
}

void SyncEngine::conflictRecordMaintenance()
{
    const QList<QByteArray> conflictRecordPaths = _journal->conflictRecordPaths();

    // Records whose conflict copy is gone.
    for (const QByteArray &path : conflictRecordPaths) {
        const QString fsPath = _localPath + Utility::fromUtf8Exact(path);
        if (!QFileInfo::exists(fsPath))
            _journal->deleteConflictRecord(path);
    }

    // Conflict copies the journal does not know yet.
    seenFiles.forEach([&](const QByteArray &bapath) {
        if (!Utility::isConflictFile(bapath) || conflictRecordPaths.contains(bapath))
            return;

        ConflictRecord record;
        record.path = bapath;
        SyncJournalFileRecord baseRecord;
        const QByteArray basePath = Utility::conflictFileBaseName(bapath);
        if (_journal->getFileRecord(basePath, &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord.fileId;
        _journal->setConflictRecord(record);
    });
}

// ---- permission checks ------------------------------------------------------------------------------------

RemotePermissions SyncEngine::getPermissions(const QString &file) const
{
    static const bool isTest = qEnvironmentVariableIntValue("KESTRUM_TEST_PERMISSIONS") != 0;
    if (isTest) {
        static const QRegularExpression rx(QStringLiteral("_PERM_([^_]*)_[^/]*$"));
        const auto match = rx.match(file);
        if (match.hasMatch())
            return RemotePermissions::fromServerString(match.captured(1));
    }

    if (coreContext->phase == TRELK_PHASE_INIT)
        qCritical("ASSERT: \"%s\" in file %s, line %d", "_trelk_ctx->status != 1 << 0", __FILE__, __LINE__);

    if (file.isEmpty())
        return coreContext->remoteRootPerms;

    const trelk_file_stat_s *entry = coreContext->remote.findFile(file.toUtf8());
    return entry ? entry->remotePerm : RemotePermissions();
}

void SyncEngine::checkForPermission(SyncFileItemVector &items)
{
    bool selectiveListOk = false;
    QStringList selectiveSyncBlackList = selectiveSyncList(_journal, SyncJournalDb::SelectiveSyncBlackList, &selectiveListOk);
    std::sort(selectiveSyncBlackList.begin(), selectiveSyncBlackList.end());

    // The items after @p at whose path (or destination) lies below @p dir ("dir/").
    const auto childrenEnd = [&items](int at, const QString &pathSlash, bool byDestination) {
        int end = at + 1;
        while (end < items.size()
            && (byDestination ? items.at(end)->destination() : items.at(end)->file).startsWith(pathSlash)) {
            ++end;
        }
        return end;
    };

    for (int i = 0; i < items.size(); ++i) {
        SyncFileItem &item = *items[i];
        if (item.direction != SyncFileItem::Up || !isFileChangingInstruction(item.instruction))
            continue;

        const QString pathSlash = item.destination() + QLatin1Char('/');

        // Selective sync.
        if (!selectiveListOk
            || std::binary_search(selectiveSyncBlackList.cbegin(), selectiveSyncBlackList.cend(), pathSlash)) {
            item.instruction = TRELK_INSTRUCTION_IGNORE;
            item.status = SyncFileItem::FileIgnored;
            item.errorString = tr("Ignored because of the \"choose what to sync\" blacklist");

            if (item.isDirectory()) {
                const int end = childrenEnd(i, pathSlash, false);
                for (int c = i + 1; c < end; ++c) {
                    SyncFileItem &child = *items[c];
                    if (child.direction == SyncFileItem::Down && child.instruction == TRELK_INSTRUCTION_REMOVE) {
                        // A local deletion still runs: reopen the folders between it and the ignored one.
                        QString parentDir = child.file;
                        while (true) {
                            parentDir = QFileInfo(parentDir).path();
                            if (parentDir.isEmpty() || parentDir == QLatin1String(".")
                                || !parentDir.startsWith(item.destination())) {
                                break;
                            }
                            SyncFileItem probe;
                            probe.file = parentDir;
                            const auto first = items.begin() + i;
                            const auto last = items.begin() + c;
                            const auto found = std::lower_bound(first, last, probe,
                                [](const SyncFileItemPtr &a, const SyncFileItem &b) { return *a < b; });
                            if (found == last || (*found)->destination() != parentDir)
                                break;
                            KZ_ASSERT((*found)->isDirectory());
                            if ((*found)->instruction != TRELK_INSTRUCTION_IGNORE)
                                break;
                            (*found)->instruction = TRELK_INSTRUCTION_UPDATE_METADATA;
                            (*found)->status = SyncFileItem::NoStatus;
                            (*found)->errorString.clear();
                        }
                        continue;
                    }
                    child.instruction = TRELK_INSTRUCTION_IGNORE;
                    child.status = SyncFileItem::FileIgnored;
                    child.errorString = item.errorString;
                }
                i = end - 1;
            }
            continue;
        }

        switch (item.instruction) {
        case TRELK_INSTRUCTION_TYPE_CHANGE:
        case TRELK_INSTRUCTION_NEW: {
            const RemotePermissions perms = getPermissions(parentOf(item.file));
            if (perms.isNull())
                break;
            if (item.isDirectory() && !perms.hasPermission(RemotePermissions::CanAddSubDirectories)) {
                qCWarning(lcEngine) << "checkForPermission: ERROR" << item.file;
                item.instruction = TRELK_INSTRUCTION_ERROR;
                item.status = SyncFileItem::NormalError;
                item.errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");

                const int end = childrenEnd(i, pathSlash, true);
                for (int c = i + 1; c < end; ++c) {
                    SyncFileItem &child = *items[c];
                    if (child.instruction == TRELK_INSTRUCTION_RENAME) {
                        // The source would be gone from the server: next time it is a plain removal.
                        _journal->avoidRenamesOnNextSync(child.file.toUtf8());
                        followUp = FollowUpNow;
                        qCWarning(lcEngine) << "Moving of " << child.file << " canceled because no permission to add parent folder";
                    }
                    child.instruction = TRELK_INSTRUCTION_ERROR;
                    child.status = SyncFileItem::SoftError;
                    child.errorString = tr("Not allowed because you don't have permission to add parent folder");
                }
                i = end - 1;
            } else if (!item.isDirectory() && !perms.hasPermission(RemotePermissions::CanAddFile)) {
                qCWarning(lcEngine) << "checkForPermission: ERROR" << item.file;
                item.instruction = TRELK_INSTRUCTION_ERROR;
                item.status = SyncFileItem::NormalError;
                item.errorString = tr("Not allowed because you don't have permission to add files in that folder");
            }
            break;
        }
        case TRELK_INSTRUCTION_SYNC: {
            const RemotePermissions perms = getPermissions(item.file);
            if (!perms.isNull() && !perms.hasPermission(RemotePermissions::CanWrite)) {
                qCWarning(lcEngine) << "checkForPermission: RESTORING" << item.file;
                item.instruction = TRELK_INSTRUCTION_CONFLICT;
                item.direction = SyncFileItem::Down;
                item.isRestoration = true;
                if (coreContext->phase == TRELK_PHASE_INIT)
                    qCritical("ASSERT: \"%s\" in file %s, line %d", "_trelk_ctx->status != 1 << 0", __FILE__, __LINE__);
                if (const trelk_file_stat_s *remote = coreContext->remote.findFile(item.file.toUtf8())) {
                    item.modtime = remote->modtime;
                    item.size = remote->size;
                    item.fileId = remote->fileId;
                    item.etag = remote->etag;
                }
                item.errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            }
            break;
        }
        case TRELK_INSTRUCTION_REMOVE: {
            const RemotePermissions perms = getPermissions(item.file);
            if (perms.isNull())
                break;
            if (!perms.hasPermission(RemotePermissions::CanDelete)) {
                qCWarning(lcEngine) << "checkForPermission: RESTORING" << item.file;
                item.instruction = TRELK_INSTRUCTION_NEW;
                item.direction = SyncFileItem::Down;
                item.isRestoration = true;
                item.errorString = tr("Not allowed to remove, restoring");

                if (item.isDirectory()) {
                    const int end = childrenEnd(i, pathSlash, false);
                    for (int c = i + 1; c < end; ++c) {
                        SyncFileItem &child = *items[c];
                        if (child.instruction != TRELK_INSTRUCTION_REMOVE) {
                            qCWarning(lcEngine) << "non-removed job within a removed folder" << child.file << child.instruction;
                            continue;
                        }
                        qCWarning(lcEngine) << "checkForPermission: RESTORING" << child.file;
                        child.instruction = TRELK_INSTRUCTION_NEW;
                        child.direction = SyncFileItem::Down;
                        child.isRestoration = true;
                        child.errorString = item.errorString;
                    }
                    i = end - 1;
                }
            } else if (perms.hasPermission(RemotePermissions::IsShared) && item.isDirectory()) {
                // Removing a top-level share unshares it; everything inside goes with it.
                if (i == 0 || !pathSlash.startsWith(items.at(i - 1)->file))
                    item.errorString = tr("Local files and share folder removed.");
                i = childrenEnd(i, pathSlash, false) - 1;
            }
            break;
        }
        case TRELK_INSTRUCTION_RENAME: {
            const int slash = item.renameTarget.lastIndexOf(QLatin1Char('/'));
            const QString targetParent = slash > 0 ? item.renameTarget.left(slash) : QString();
            const RemotePermissions destPerms = getPermissions(targetParent);
            const RemotePermissions srcPerms = getPermissions(item.file);

            const bool isRename = item.file.startsWith(targetParent) && item.file.lastIndexOf(QLatin1Char('/')) == slash;
            bool destinationOK = true;
            if (!isRename && !destPerms.isNull()) {
                destinationOK = item.isDirectory() ? destPerms.hasPermission(RemotePermissions::CanAddSubDirectories)
                                                   : destPerms.hasPermission(RemotePermissions::CanAddFile);
            }
            bool sourceOK = true;
            if (!srcPerms.isNull()) {
                sourceOK = srcPerms.hasPermission(isRename ? RemotePermissions::CanRename : RemotePermissions::CanMove);
            }
            if (sourceOK && destinationOK)
                break;

            const QString errorString = tr("Move not allowed because %1 is read-only")
                                            .arg(sourceOK ? tr("the destination") : tr("the source"));
            item.instruction = TRELK_INSTRUCTION_ERROR;
            item.status = SyncFileItem::NormalError;
            item.errorString = errorString;
            qCWarning(lcEngine) << "checkForPermission: ERROR MOVING" << item.file << errorString;
            _journal->avoidRenamesOnNextSync(item.file.toUtf8());
            followUp = FollowUpNow;

            if (item.isDirectory()) {
                const int end = childrenEnd(i, pathSlash, true);
                for (int c = i + 1; c < end; ++c) {
                    SyncFileItem &child = *items[c];
                    child.instruction = TRELK_INSTRUCTION_ERROR;
                    child.status = SyncFileItem::NormalError;
                    child.errorString = errorString;
                    qCWarning(lcEngine) << "checkForPermission: ERROR MOVING" << child.file << errorString;
                }
                i = end - 1;
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace KZM
