#include "kestrumpropagator.h"

#include "kestrumpropagator_p.h"
#include "abstractnetworkjob.h"
#include "encryptedfoldercheck.h"
#include "encryptedfolderlock.h"
#include "encryptedfoldersession.h"
#include "networkjobs.h"
#include "filesystem.h"
#include "foldersettler.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagateupload.h"
#include "propagateuploadencrypted.h"
#include "propagatorjobs.h"
#include "softassert.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPair>
#include <QStack>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagator, "corbelle.sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "corbelle.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCleanupPolls, "corbelle.sync.propagator.cleanuppolls", QtInfoMsg)

namespace {

    QString withTrailingSlash(const QString &path)
    {
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }

    bool isErrorStatus(SyncFileItem::Status status)
    {
        switch (status) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::SoftError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return true;
        default:
            return false;
        }
    }

    bool isUpload(const SyncFileItem &item) { return item.direction == SyncFileItem::Up; }

} // namespace

// ---- limits ---------------------------------------------------------------------------------------------

qint64 freeSpaceLimit()
{
    static const qint64 limit = [] {
        bool ok = false;
        const qint64 value = qgetenv("KESTRUM_FREE_SPACE_BYTES").toLongLong(&ok);
        return ok ? value : qint64(250 * 1000 * 1000);
    }();
    return limit;
}

qint64 criticalFreeSpaceLimit()
{
    static const qint64 limit = [] {
        bool ok = false;
        qint64 value = qgetenv("KESTRUM_CRITICAL_FREE_SPACE_BYTES").toLongLong(&ok);
        if (!ok)
            value = 50 * 1000 * 1000;
        return qMax<qint64>(0, qMin(value, freeSpaceLimit()));
    }();
    return limit;
}

SyncFileItem::Status classifyError(QNetworkReply::NetworkError nerror, int httpCode, bool *anotherSyncNeeded)
{
    if (nerror == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;
    if (nerror > QNetworkReply::NoError && nerror <= QNetworkReply::UnknownProxyError)
        return SyncFileItem::FatalError;
    if (httpCode == 503)
        return SyncFileItem::FatalError;
    if (httpCode == 423) {
        // Another client holds the file; a later run may succeed.
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    }
    if (httpCode == 412)
        return SyncFileItem::SoftError;
    return SyncFileItem::NormalError;
}

SyncFileItem::Status classifyError(const QNetworkReply *reply, int httpCode, bool *anotherSyncNeeded)
{
    // Aborted by its guard, the reply reads as cancelled: taken as a lost connection, one answer would stop
    // the whole run, and every run after it at the same item. But an answer that never went on, or a request
    // held back after one, is the connection's fault, as a time-out is: the run stops, its files are not to blame.
    const ReplyGuard *guard = reply ? ReplyGuard::of(*reply) : nullptr;
    if (guard && (guard->refusal() == ReplyGuard::Refusal::NoAnswer || guard->refusal() == ReplyGuard::Refusal::HeldBack))
        return SyncFileItem::FatalError;
    if (guard && guard->refusal() != ReplyGuard::Refusal::None)
        return SyncFileItem::NormalError;
    return classifyError(reply ? reply->error() : QNetworkReply::UnknownNetworkError, httpCode, anotherSyncNeeded);
}

QString wrongHttpCodeError(int expected, const QNetworkReply &reply)
{
    return QCoreApplication::translate("KZM::PropagateItemJob",
        "Wrong HTTP code returned by server. Expected %1, but received \"%2 %3\".")
        .arg(expected)
        .arg(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
        .arg(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

qint64 blacklistMinimumFromEnvironment(const QByteArray &value)
{
    bool ok = false;
    qint64 minimum = value.trimmed().toLongLong(&ok, 0);
    if (!ok)
        minimum = 0;
    return qMax<qint64>(25, minimum);
}

qint64 blacklistMaximumFromEnvironment(const QByteArray &value, qint64 minimum)
{
    bool ok = false;
    qint64 maximum = value.trimmed().toLongLong(&ok, 0);
    if (!ok || maximum <= 0)
        maximum = 24 * 60 * 60;
    return qMax(maximum, minimum);
}

qint64 minimumBlacklistTime()
{
    static const qint64 minimum = blacklistMinimumFromEnvironment(qgetenv("KESTRUM_BLACKLIST_TIME_MIN"));
    return minimum;
}

qint64 maximumBlacklistTime()
{
    static const qint64 maximum =
        blacklistMaximumFromEnvironment(qgetenv("KESTRUM_BLACKLIST_TIME_MAX"), minimumBlacklistTime());
    return maximum;
}

qint64 nextBlacklistDuration(qint64 previousDuration, int httpCode, qint64 minimum, qint64 maximum)
{
    qint64 duration = previousDuration * 5;
    if (httpCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << httpCode << ", blacklisting up to 1h only";
        duration = qMin<qint64>(duration, 60 * 60);
    } else if (httpCode == 413 || httpCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << httpCode << ", maximum blacklist ignore time!";
        duration = maximum;
    }
    duration = qMin(duration, maximum);
    duration = qMax(duration, minimum);
    return duration;
}

// ---- PropagatorJob --------------------------------------------------------------------------------------

PropagatorJob::PropagatorJob(KestrumPropagator *propagator)
    : QObject(propagator)
{
}

KestrumPropagator *PropagatorJob::propagator() const
{
    return qobject_cast<KestrumPropagator *>(parent());
}

void PropagatorJob::abort(PropagatorJob::AbortType abortType)
{
    if (abortType == Asynchronous)
        emit abortFinished();
}

// ---- PropagateItemJob -----------------------------------------------------------------------------------

PropagateItemJob::PropagateItemJob(KestrumPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
}

PropagateItemJob::~PropagateItemJob()
{
    // A job deleted while it still holds transfer slots must not leave dangling entries behind.
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    qCInfo(lcPropagator) << "Starting" << trelk_instruction_str(_item->instruction) << "propagation of"
                         << _item->file << "by" << this;
    _state = Running;

    const QString pathError = unsafePathError();
    if (!pathError.isEmpty()) {
        done(SyncFileItem::NormalError, pathError);
        return true;
    }
    start();
    return true;
}

QString PropagateItemJob::unsafePathError() const
{
    // Nothing is done on disk or on the server for these.
    if (_item->instruction == TRELK_INSTRUCTION_IGNORE || _item->instruction == TRELK_INSTRUCTION_ERROR)
        return QString();
    const KestrumPropagator *prop = propagator();
    // Deletes and moves on the server read nothing below the sync folder.
    const bool touchesLocalFiles = _item->direction != SyncFileItem::Up
        || (_item->instruction != TRELK_INSTRUCTION_REMOVE && _item->instruction != TRELK_INSTRUCTION_RENAME);
    QStringList paths = { _item->file };
    if (!_item->renameTarget.isEmpty())
        paths.append(_item->renameTarget);
    for (const QString &path : qAsConst(paths)) {
        if (!isSafeRelativePath(path)) {
            qCWarning(lcPropagator) << "Refusing the path" << path << "of" << _item->file;
            return tr("The file name %1 is not valid here").arg(path);
        }
        if (prop && touchesLocalFiles && !parentsAreRealFolders(prop->_localDir, path)) {
            qCWarning(lcPropagator) << "Refusing" << path << "below a link or file in" << prop->_localDir;
            return tr("The file %1 lies below a link or a file in the sync folder").arg(path);
        }
    }
    return QString();
}

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool parentsAreRealFolders(const QString &localDir, const QString &relativePath)
{
    int slash = relativePath.indexOf(QLatin1Char('/'));
    while (slash > 0) {
        const QFileInfo parent(localDir + relativePath.left(slash));
        if (parent.isSymLink() || (parent.exists() && !parent.isDir()))
            return false;
        if (!parent.exists())
            return true; // nothing deeper exists either
        slash = relativePath.indexOf(QLatin1Char('/'), slash + 1);
    }
    return true;
}

// The server answered that the entry or its folder is not there, where the journal has them: its picture of the
// folders above is stale (a run cut short can leave it so). The next run lists them again, so the rules decide from
// what the server holds, instead of trying the same at every run.
void PropagateItemJob::forgetStaleFolders()
{
    KestrumPropagator *prop = propagator();
    if (_item->httpErrorCode != 404 && _item->httpErrorCode != 409)
        return;
    prop->_journal->avoidReadFromDbOnNextSync(journalPath(*_item));
    if (!_item->renameTarget.isEmpty())
        prop->_journal->avoidReadFromDbOnNextSync(_item->renameTarget);
    prop->_journal->commit(QStringLiteral("server entry not found"));
    prop->_anotherSyncNeeded = true;
}

void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString)
{
    KestrumPropagator *prop = propagator();
    _item->status = statusArg;
    _state = Finished;

    if (_item->isRestoration) {
        if (_item->status == SyncFileItem::Success || _item->status == SyncFileItem::Conflict)
            _item->status = SyncFileItem::Restoration;
        else
            _item->errorString += tr("; Restoration Failed: %1").arg(errorString);
    } else if (_item->errorString.isEmpty()) {
        _item->errorString = errorString;
    }

    // What fails while the run is being stopped may well be the stop itself.
    if (prop && prop->isAborting()
        && (_item->status == SyncFileItem::NormalError || _item->status == SyncFileItem::FatalError)) {
        _item->status = SyncFileItem::SoftError;
    }

    if (prop) {
        switch (_item->status) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::SoftError:
        case SyncFileItem::DetailError:
            forgetStaleFolders();
            updateBlacklist();
            break;
        case SyncFileItem::Success:
            if (_item->direction == SyncFileItem::Up)
                prop->noteServerChange(*_item);
            Q_FALLTHROUGH();
        case SyncFileItem::Restoration:
        case SyncFileItem::Conflict: // the server's version arrived, the local one was set aside
            if (_item->hasBlacklistEntry) {
                prop->_journal->wipeErrorBlacklistEntry(_item->file);
                if (!_item->originalFile.isEmpty() && _item->originalFile != _item->file)
                    prop->_journal->wipeErrorBlacklistEntry(_item->originalFile);
                // Those who show the item's state (the file status tracker) must not see the old failure.
                _item->hasBlacklistEntry = false;
            }
            break;
        default:
            break;
        }
    }

    const bool hasError = _item->status == SyncFileItem::FatalError || _item->status == SyncFileItem::NormalError
        || _item->status == SyncFileItem::SoftError || !_item->errorString.isEmpty();
    if (hasError) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << _item->status << "and error:" << _item->errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->destination() << "by" << this << "with status"
                             << _item->status;
    }

    if (prop)
        emit prop->itemCompleted(_item);
    emit finished(_item->status);

    if (_item->status == SyncFileItem::FatalError && prop)
        prop->abort();
}

void PropagateItemJob::abortRequest(AbstractNetworkJob *request, AbortType abortType)
{
    if (request && request->reply())
        request->reply()->abort();
    if (abortType == Asynchronous)
        emit abortFinished();
}

void PropagateItemJob::updateBlacklist()
{
    SyncJournalDb *journal = propagator()->_journal;
    const SyncFileItem::Status status = _item->status;
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(_item->file);

    const bool mayBlacklist = _item->errorMayBeBlacklisted
        || ((status == SyncFileItem::NormalError || status == SyncFileItem::SoftError
                || status == SyncFileItem::DetailError)
            && _item->httpErrorCode != 0);
    if (!mayBlacklist) {
        if (oldEntry.isValid())
            journal->wipeErrorBlacklistEntry(_item->file);
        return;
    }

    SyncJournalErrorBlacklistRecord entry;
    entry.retryCount = oldEntry.retryCount + 1;
    entry.errorString = _item->errorString;
    entry.lastTryModtime = _item->modtime;
    entry.lastTryEtag = _item->etag;
    entry.lastTryTime = QDateTime::currentSecsSinceEpoch();
    entry.file = _item->file;
    entry.renameTarget = _item->renameTarget;
    entry.ignoreDuration = nextBlacklistDuration(
        oldEntry.ignoreDuration, _item->httpErrorCode, minimumBlacklistTime(), maximumBlacklistTime());
    // A soft error is counted but never holds the path back.
    if (status == SyncFileItem::SoftError)
        entry.ignoreDuration = 0;
    if (_item->httpErrorCode == 507)
        entry.errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
    journal->setErrorBlacklistEntry(entry);

    if (_item->hasBlacklistEntry && entry.ignoreDuration > 0) {
        _item->status = SyncFileItem::BlacklistedError;
        qCInfo(lcPropagator) << "blacklisting " << _item->file << " for " << entry.ignoreDuration
                             << ", retry count " << entry.retryCount;
        return;
    }
    if (status == SyncFileItem::SoftError && entry.retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << _item->file << " to normal error, "
                                << _item->httpErrorCode;
        _item->status = SyncFileItem::NormalError;
    }
}

// ---- PropagatorCompositeJob -----------------------------------------------------------------------------

PropagatorCompositeJob::PropagatorCompositeJob(KestrumPropagator *propagator)
    : PropagatorJob(propagator)
{
}

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->_associatedComposite = this;
    _jobsToDo.push_back(job);
}

void PropagatorCompositeJob::queueItem(const SyncFileItemPtr &item)
{
    _tasksToDo.push_back(item);
}

bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    // Running sub jobs (folders among them) get the first chance to start something.
    for (int i = 0; i < _runningJobs.size(); ++i) {
        PropagatorJob *running = _runningJobs.at(i);
        KZ_ASSERT(_runningJobs.at(i)->_state == Running);
        if (possiblyRunNextJob(running))
            return true;
        if (running->parallelism() == WaitForFinished)
            return false;
    }

    while (_jobsToDo.empty() && !_tasksToDo.empty()) {
        const SyncFileItemPtr nextTask = _tasksToDo.front();
        _tasksToDo.pop_front();
        PropagateItemJob *job = propagator()->createJob(nextTask);
        if (!job) {
            qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                                   << nextTask->instruction;
            continue;
        }
        appendJob(job);
        break;
    }

    if (!_jobsToDo.empty()) {
        PropagatorJob *nextJob = _jobsToDo.front();
        _jobsToDo.pop_front();
        _runningJobs.append(nextJob);
        return possiblyRunNextJob(nextJob);
    }

    if (isEmpty())
        QMetaObject::invokeMethod(this, &PropagatorCompositeJob::finalize, Qt::QueuedConnection);
    return false;
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    if (next->_state == NotYetStarted)
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished,
            Qt::UniqueConnection);
    return next->scheduleSelfOrChild();
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = qobject_cast<PropagatorJob *>(sender());
    KZ_ASSERT(subJob);
    if (subJob)
        subJob->deleteLater();

    const int i = _runningJobs.indexOf(subJob);
    KZ_ASSERT(i >= 0);
    if (i >= 0)
        _runningJobs.remove(i);

    if (isErrorStatus(status))
        _hasError = status;
    // An encrypted folder that no job of the run may still change goes back to the server.
    if (auto p = propagator())
        EncryptedFolderSession::workEnded(p);

    if (!isEmpty()) {
        if (auto p = propagator())
            p->scheduleNextJob();
    } else {
        finalize();
    }
}

void PropagatorCompositeJob::finalize()
{
    if (_state == Finished)
        return;
    _state = Finished;
    emit finished(_hasError == SyncFileItem::NoStatus ? SyncFileItem::Success : _hasError);
}

PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism()
{
    for (PropagatorJob *job : qAsConst(_runningJobs)) {
        if (job->parallelism() != FullParallelism)
            return job->parallelism();
    }
    return FullParallelism;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 needed = 0;
    for (PropagatorJob *job : _runningJobs)
        needed += job->committedDiskSpace();
    return needed;
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (_runningJobs.isEmpty()) {
        if (abortType == Asynchronous)
            emit abortFinished();
        return;
    }
    _abortsCount = _runningJobs.size();
    // A sub job may finish while it is told to abort, which changes the list.
    const QVector<PropagatorJob *> running = _runningJobs;
    for (PropagatorJob *job : running) {
        if (abortType == Asynchronous)
            connect(job, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished,
                Qt::UniqueConnection);
        job->abort(abortType);
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    if (--_abortsCount == 0)
        emit abortFinished();
}

// ---- PropagateDirectory ---------------------------------------------------------------------------------

PropagateDirectory::PropagateDirectory(KestrumPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator)
{
    if (_firstJob) {
        connect(_firstJob.data(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->_associatedComposite = &_subJobs;
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    if (_firstJob && _firstJob->_state == NotYetStarted)
        return _firstJob->scheduleSelfOrChild();
    // The content waits until the folder itself exists (or is gone, or renamed).
    if (_firstJob && _firstJob->_state == Running)
        return false;
    return _subJobs.scheduleSelfOrChild();
}

PropagatorJob::JobParallelism PropagateDirectory::parallelism()
{
    if (_firstJob && _firstJob->parallelism() != FullParallelism)
        return WaitForFinished;
    if (_subJobs.parallelism() != FullParallelism)
        return WaitForFinished;
    return FullParallelism;
}

qint64 PropagateDirectory::committedDiskSpace() const
{
    return _subJobs.committedDiskSpace();
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(Synchronous);
    if (_settler)
        _settler->abort();
    if (abortType == Asynchronous)
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished,
            Qt::UniqueConnection);
    _subJobs.abort(abortType);
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    if (PropagateItemJob *firstJob = _firstJob.take())
        firstJob->deleteLater();

    if (status != SyncFileItem::Success && status != SyncFileItem::Conflict && status != SyncFileItem::Restoration) {
        if (_state != Finished) {
            abort(Synchronous);
            _state = Finished;
            emit finished(status);
        }
        return;
    }
    if (auto p = propagator())
        p->scheduleNextJob();
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    KestrumPropagator *prop = propagator();
    _subJobsStatus = status;
    // The whole run is done: the folders it changed on the server are listed once, here rather than by the
    // next run, and the uploads' missing permissions come with them.
    if (_item->destination().isEmpty() && prop && !prop->isAborting()
        && (!prop->_changedOnServer.isEmpty() || !prop->_permissionsToFill.isEmpty())) {
        QSet<QString> folders = prop->_changedOnServer;
        for (auto it = prop->_permissionsToFill.cbegin(); it != prop->_permissionsToFill.cend(); ++it)
            folders.insert(it.key());
        _settler = new FolderSettler(prop, folders, std::exchange(prop->_permissionsToFill, {}), this);
        connect(_settler.data(), &FolderSettler::finished, this, [this] {
            if (_state != Finished)
                finishDirectory(_subJobsStatus);
        });
        _settler->start();
        return;
    }
    finishDirectory(status);
}

void PropagateDirectory::finishDirectory(SyncFileItem::Status status)
{
    KestrumPropagator *prop = propagator();
    if (status == SyncFileItem::Success && prop && !_item->file.isEmpty()) {
        // A rename's own job took the records away from the old place already; another entry may stand
        // there by now.
        if (!_item->renameTarget.isEmpty())
            _item->file = _item->renameTarget;

        if (_item->instruction == TRELK_INSTRUCTION_RENAME || _item->instruction == TRELK_INSTRUCTION_NEW
            || _item->instruction == TRELK_INSTRUCTION_UPDATE_METADATA) {
            SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(prop->_localDir + _item->file);
            // Its ETag would say the records below are current while some still wait: for the deferred jobs, or
            // to be taken out by a move still to come. Should the run end before those, the next one lists the
            // folder instead of believing them.
            if (_hasDeferredContent || prop->awaitsMoveOut(_item->file))
                record.etag.clear();
            if (!prop->_journal->setFileRecordMetadata(record)) {
                _item->status = SyncFileItem::FatalError;
                _item->errorString = tr("Error writing metadata to the database");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->file;
                status = SyncFileItem::FatalError;
            }
        }
    }
    _state = Finished;
    emit finished(status);
}

// ---- PropagateIgnoreJob ---------------------------------------------------------------------------------

void PropagateIgnoreJob::start()
{
    const SyncFileItem::Status status = _item->status;
    done(status == SyncFileItem::NoStatus ? SyncFileItem::FileIgnored : status, _item->errorString);
}

// ---- KestrumPropagator ----------------------------------------------------------------------------------

std::function<void(const SyncFileItem &)> KestrumPropagator::beforeTransferRecorded;

KestrumPropagator::KestrumPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *journal)
    : _localDir(withTrailingSlash(localDir))
    , _remoteFolder(withTrailingSlash(remoteFolder))
    , _journal(journal)
    , _bandwidthManager(this)
    , _account(account)
{
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
}

KestrumPropagator::~KestrumPropagator()
{
    // The tree goes first, while its jobs can still reach this propagator; the rest go with the QObject.
    _rootJob.reset();
}

void KestrumPropagator::setSyncOptions(const SyncOptions &options)
{
    _syncOptions = options;
    _chunkSize = options.initialChunkSize;
}

void KestrumPropagator::start(const SyncFileItemVector &items, const bool &, const int &, const bool &,
    const int &)
{
    start(items);
}

void KestrumPropagator::start(const SyncFileItemVector &items)
{
    _rootJob.reset(new PropagateDirectory(this, SyncFileItemPtr::create()));
    // The local folders the journal knows as encrypted, and their inodes.
    QHash<QString, quint64> knownEncryptedHere;
    QSet<quint64> knownEncryptedInodes;
    if (_journal) {
        knownEncryptedHere = EncryptedFolderCheck::knownEncryptedLocalFolders(_journal);
        for (const quint64 inode : qAsConst(knownEncryptedHere)) {
            if (inode != 0)
                knownEncryptedInodes.insert(inode);
        }
        for (const QString &folder : EncryptedFolderCheck::knownEncryptedFolders(_journal))
            _knownEncryptedFolders.insert(EncryptedFolder::remoteFolderOf(this, folder));
    }

    QStack<QPair<QString, PropagateDirectory *>> directories;
    directories.push(qMakePair(QString(), _rootJob.data()));
    QVector<PropagatorJob *> deferredJobs; // removals, run after everything else in the root
    QString removedDirectory;
    PropagateDirectory *removedDirectoryJob = nullptr; // the removal of removedDirectory, when it is a folder's
    QString maybeConflictDirectory;
    const auto defer = [&](PropagatorJob *job) {
        deferredJobs.prepend(job);
        for (auto &entry : directories)
            entry.second->_hasDeferredContent = true;
    };
    // What an upload of an earlier run that was cut short left in encrypted folders (paths on the server,
    // relative to the sync folder): cleared away before this run's jobs start, never downloaded.
    QSet<QString> leftovers;
    for (const EncryptedFolderSession::Replacement &replacement : EncryptedFolderSession::replacements(_journal)) {
        leftovers.insert(EncryptedFolder::join(replacement.serverFolder, replacement.oldName));
        leftovers.insert(EncryptedFolder::join(replacement.serverFolder, replacement.newName));
    }

    _movesOutPending.clear();
    for (const SyncFileItemPtr &item : items) {
        if (item->instruction == TRELK_INSTRUCTION_RENAME)
            _movesOutPending.insert(item);
        if (!leftovers.isEmpty() && item->instruction == TRELK_INSTRUCTION_NEW && item->direction == SyncFileItem::Down
            && leftovers.contains(item->encryptedFileName.isEmpty() ? item->file : item->encryptedFileName)) {
            qCInfo(lcPropagator) << "Not downloading" << item->file << ": an earlier upload left it";
            item->instruction = TRELK_INSTRUCTION_NONE;
            continue;
        }
        // A folder the journal knows as encrypted stays so wherever it is now, whatever the server says of
        // that place: it is made there encrypted, and nothing goes into it in plain.
        if (item->isDirectory()
            && ((item->inode != 0 && knownEncryptedInodes.contains(item->inode))
                || (item->instruction == TRELK_INSTRUCTION_RENAME && knownEncryptedHere.contains(item->file)))) {
            _knownEncryptedFolders.insert(
                EncryptedFolder::remoteFolderOf(this, EncryptedFolder::serverPathOf(this, item->destination())));
        }
        // Its content finds the folder's name on the server here; a folder this device moves learns its new
        // one only when moved.
        if (item->isDirectory() && !item->encryptedFileName.isEmpty() && item->encryptedFileName != item->destination()
            && !(item->instruction == TRELK_INSTRUCTION_RENAME && item->direction == SyncFileItem::Up)) {
            _serverNames.insert(item->destination(), item->encryptedFileName);
        }
        bool movesOutOfRemovedFolder = false;
        if (!removedDirectory.isEmpty() && item->file.startsWith(removedDirectory)) {
            const bool newFolder = item->isDirectory()
                && (item->instruction == TRELK_INSTRUCTION_NEW || item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE);
            if (item->instruction == TRELK_INSTRUCTION_REMOVE || newFolder) {
                // The removal of the folder covers it.
                if (removedDirectoryJob)
                    removedDirectoryJob->_item->affectedItems++;
                continue;
            }
            if (item->instruction == TRELK_INSTRUCTION_IGNORE)
                continue;
            if (item->instruction == TRELK_INSTRUCTION_RENAME) {
                movesOutOfRemovedFolder = true;
            } else {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->file << item->instruction;
            }
        }

        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->file << item->instruction;
                item->instruction = TRELK_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.top().first))
            directories.pop();

        if (item->isDirectory()) {
            auto *dir = new PropagateDirectory(this, item);

            if (item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE && isUpload(*item)) {
                // A local folder replaces a remote file: its content goes up in the next run, once the
                // folder exists on the server.
                const QString prefix = item->destination() + QLatin1Char('/');
                for (const SyncFileItemPtr &other : items) {
                    if (other->destination().startsWith(prefix)) {
                        other->instruction = TRELK_INSTRUCTION_NONE;
                        _anotherSyncNeeded = true;
                    }
                }
            }

            if (item->instruction == TRELK_INSTRUCTION_REMOVE) {
                // Inside a folder renamed in this run the removal is part of that folder's job: it compares the
                // disk with the records, which the folder's rename takes to the new place.
                const bool inRenamedFolder = std::any_of(directories.cbegin(), directories.cend(),
                    [](const QPair<QString, PropagateDirectory *> &entry) {
                        return entry.second->_item->instruction == TRELK_INSTRUCTION_RENAME;
                    });
                if (inRenamedFolder)
                    directories.top().second->appendJob(dir);
                else
                    defer(dir);
                removedDirectory = item->file + QLatin1Char('/');
                removedDirectoryJob = dir;
                // The parents change again once the removal ran; their records wait for the next run.
                for (auto &entry : directories) {
                    if (entry.second->_item->instruction == TRELK_INSTRUCTION_UPDATE_METADATA)
                        entry.second->_item->instruction = TRELK_INSTRUCTION_NONE;
                }
            } else {
                directories.top().second->appendJob(dir);
            }
            directories.push(qMakePair(item->destination() + QLatin1Char('/'), dir));
        } else {
            if (item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE) {
                if (PropagateItemJob *job = createJob(item))
                    defer(job);
                removedDirectory = item->file + QLatin1Char('/');
                removedDirectoryJob = nullptr;
            } else if (movesOutOfRemovedFolder) {
                // As a job it starts before the removal, which would otherwise take the file with it.
                if (PropagateItemJob *job = createJob(item))
                    directories.top().second->appendJob(job);
            } else {
                directories.top().second->queueItem(item);
            }
            if (item->instruction == TRELK_INSTRUCTION_CONFLICT)
                maybeConflictDirectory = item->file + QLatin1Char('/');
        }
    }

    for (PropagatorJob *job : qAsConst(deferredJobs))
        _rootJob->appendJob(job);

    connect(_rootJob.data(), &PropagatorJob::finished, this, &KestrumPropagator::emitFinished);
    // Locks of encrypted folders that an earlier run kept (it crashed, or the server refused the unlock) go
    // back before anything else: this run's own changes of those folders would wait for them. Then what its
    // cut-short uploads left there is cleared away.
    const auto settleLeftovers = [this] {
        if (isAborting())
            return;
        if (!EncryptedFolderSession::settleLeftovers(this, [this] {
                if (!isAborting())
                    scheduleNextJob();
            })) {
            scheduleNextJob();
        }
    };
    if (!EncryptedFolderLock::giveBackLeftovers(_account, _journal, this, settleLeftovers))
        settleLeftovers();
}

PropagateItemJob *KestrumPropagator::createJob(const SyncFileItemPtr &item)
{
    const bool deleteExisting = item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE;
    switch (item->instruction) {
    case TRELK_INSTRUCTION_REMOVE:
        if (item->direction == SyncFileItem::Down)
            return new PropagateLocalRemove(this, item);
        return new PropagateRemoteDelete(this, item);
    case TRELK_INSTRUCTION_RENAME:
        if (item->direction == SyncFileItem::Up)
            return new PropagateRemoteMove(this, item);
        return new PropagateLocalRename(this, item);
    case TRELK_INSTRUCTION_NEW:
    case TRELK_INSTRUCTION_CONFLICT:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
    case TRELK_INSTRUCTION_SYNC:
        if (item->isDirectory() && item->instruction != TRELK_INSTRUCTION_SYNC) {
            if (item->direction == SyncFileItem::Up) {
                auto *job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto *job = new PropagateLocalMkdir(this, item);
            job->setDeleteExistingFile(deleteExisting);
            return job;
        }
        if (item->direction != SyncFileItem::Up) {
            auto *job = new PropagateDownloadFile(this, item);
            job->setDeleteExistingFolder(deleteExisting);
            return job;
        }
        if (item->size > _syncOptions.initialChunkSize && account()->capabilities().chunkingNg()) {
            auto *job = new PropagateUploadFileNG(this, item);
            job->setDeleteExisting(deleteExisting);
            return job;
        } else {
            auto *job = new PropagateUploadFileV1(this, item);
            job->setDeleteExisting(deleteExisting);
            return job;
        }
    case TRELK_INSTRUCTION_IGNORE:
    case TRELK_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    default:
        return nullptr;
    }
}

namespace {

    // Every item of @p job and below it (the item, or the folder's item and its content), and whether its own
    // work is still to do (not started, or running).
    void forEachItem(PropagatorJob *job, const std::function<void(SyncFileItem &, bool toDo)> &visit)
    {
        if (auto *itemJob = qobject_cast<PropagateItemJob *>(job)) {
            visit(*itemJob->item(), itemJob->_state != PropagatorJob::Finished);
        } else if (auto *dir = qobject_cast<PropagateDirectory *>(job)) {
            // The folder's own job is gone once it ended.
            visit(*dir->_item, !dir->_firstJob.isNull());
            if (dir->_firstJob && dir->_firstJob->item() != dir->_item)
                visit(*dir->_firstJob->item(), true);
            forEachItem(&dir->_subJobs, visit);
        } else if (auto *composite = qobject_cast<PropagatorCompositeJob *>(job)) {
            for (PropagatorJob *sub : composite->_runningJobs)
                forEachItem(sub, visit);
            for (PropagatorJob *sub : composite->_jobsToDo)
                forEachItem(sub, visit);
            for (const SyncFileItemPtr &item : composite->_tasksToDo)
                visit(*item, true);
        }
    }

} // namespace

bool KestrumPropagator::moveRecordsBelow(const QString &from, const QString &to, const QString &fromOnServer,
    const QString &toOnServer)
{
    if (!_journal->moveRecordsBelow(from.toUtf8(), to.toUtf8(), fromOnServer.toUtf8(), toOnServer.toUtf8()))
        return false;
    _recordsMovedTo.insert(to.toUtf8());
    const QString oldPlace = from + QLatin1Char('/');
    const QString newPlace = to + QLatin1Char('/');
    QStringList toDo;
    if (_rootJob) {
        forEachItem(_rootJob.data(), [&](SyncFileItem &item, bool itemToDo) {
            if (item.originalFile.startsWith(oldPlace)) {
                item.originalFile.replace(0, oldPlace.size(), newPlace);
                if (itemToDo)
                    toDo << item.originalFile;
            }
        });
    }
    if (!toDo.isEmpty())
        emit recordsMovedForItemsToDo(toDo);
    return true;
}

bool KestrumPropagator::awaitsMoveOut(const QString &folder) const
{
    const QString prefix = folder + QLatin1Char('/');
    return std::any_of(_movesOutPending.cbegin(), _movesOutPending.cend(), [&](const SyncFileItemPtr &item) {
        return journalPath(*item).startsWith(prefix) && !item->renameTarget.startsWith(prefix);
    });
}

void KestrumPropagator::noteServerChange(const SyncFileItem &item)
{
    // Inside an end-to-end-encrypted folder the names on the server are not the journal's.
    if (!item.encryptedFileName.isEmpty())
        return;
    for (const QString &path : { item.file, item.renameTarget }) {
        QString folder = path;
        while (!path.isEmpty()) {
            folder.truncate(qMax(0, folder.lastIndexOf(QLatin1Char('/'))));
            if (_changedOnServer.contains(folder))
                break; // and so are the folders above it
            _changedOnServer.insert(folder);
            if (folder.isEmpty())
                break;
        }
    }
}

void KestrumPropagator::scheduleNextJob()
{
    QTimer::singleShot(0, this, &KestrumPropagator::scheduleNextJobImpl);
}

void KestrumPropagator::scheduleNextJobImpl()
{
    // Nothing new starts once the run is being stopped.
    if (!_rootJob || isAborting())
        return;

    const int active = _activeJobList.count();
    const int transfers = maximumActiveTransferJob();
    if (active < transfers) {
        if (_rootJob->scheduleSelfOrChild())
            scheduleNextJob();
        return;
    }
    if (active >= hardMaximumActiveJob())
        return;

    // Quick jobs at the head of the list free their slot soon: let small files pass the big ones.
    int likelyFinishedQuickly = 0;
    const int looked = qMin(transfers, active);
    for (int i = 0; i < looked; ++i) {
        if (_activeJobList.at(i)->isLikelyFinishedQuickly())
            ++likelyFinishedQuickly;
    }
    if (active < transfers + likelyFinishedQuickly) {
        qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << active;
        if (_rootJob->scheduleSelfOrChild())
            scheduleNextJob();
    }
}

int KestrumPropagator::maximumActiveTransferJob()
{
    if (_downloadLimit.loadAcquire() != 0 || _uploadLimit.loadAcquire() != 0 || !_syncOptions.parallelNetworkJobs) {
        // Under a bandwidth limit one transfer at a time gets the whole budget.
        return 1;
    }
    return qMin(3, int(std::ceil(hardMaximumActiveJob() / 2.0)));
}

int KestrumPropagator::hardMaximumActiveJob()
{
    if (!_syncOptions.parallelNetworkJobs)
        return 1;
    static const int fromEnvironment = [] {
        bool ok = false;
        const uint value = qgetenv("KESTRUM_MAX_PARALLEL").toUInt(&ok);
        return ok ? int(qMin<uint>(value, INT_MAX)) : 0;
    }();
    if (fromEnvironment > 0)
        return fromEnvironment;
    return _account && _account->isHttp2Supported() ? 20 : 6;
}

KestrumPropagator::DiskSpaceResult KestrumPropagator::diskSpaceCheck() const
{
    const qint64 freeBytes = Utility::freeDiskSpace(_localDir);
    if (freeBytes < 0)
        return DiskSpaceOk;
    if (freeBytes < criticalFreeSpaceLimit())
        return DiskSpaceCritical;
    const qint64 committed = _rootJob ? _rootJob->committedDiskSpace() : 0;
    if (freeBytes - committed < freeSpaceLimit())
        return DiskSpaceFailure;
    return DiskSpaceOk;
}

void KestrumPropagator::reportProgress(const SyncFileItem &item, quint64 bytes)
{
    emit progress(item, bytes);
}

void KestrumPropagator::abort()
{
    if (_abortRequested.fetchAndStoreOrdered(1) != 0)
        return;

    if (_rootJob) {
        PropagateDirectory *root = _rootJob.data();
        connect(root, &PropagatorJob::abortFinished, this, &KestrumPropagator::emitFinished);
        QMetaObject::invokeMethod(root, [root] { root->abort(PropagatorJob::Asynchronous); }, Qt::QueuedConnection);
        // Jobs that do not report their abort in time are stopped hard.
        QTimer::singleShot(5000, this, &KestrumPropagator::abortTimeout);
    } else {
        if (!_finishedEmitted)
            emit finished(false);
        _finishedEmitted = true;
    }
}

void KestrumPropagator::abortTimeout()
{
    _abortTimedOut = true;
    if (_rootJob)
        _rootJob->abort(PropagatorJob::Synchronous);
    emitFinished(SyncFileItem::NormalError);
}

void KestrumPropagator::emitFinished(SyncFileItem::Status status)
{
    if (_finishedEmitted)
        return;
    // The run leaves no encrypted folder locked: it is over once the server has their locks back (or once an
    // abort ran out of time).
    if (_lockState == FoldersHeld) {
        _lockState = FoldersGoingBack;
        if (EncryptedFolderSession::releaseAll(this, [this, status] {
                _lockState = FoldersBack;
                emitFinished(status);
            })) {
            return;
        }
        _lockState = FoldersBack;
    }
    if (_lockState == FoldersGoingBack && !_abortTimedOut)
        return;
    _finishedEmitted = true;
    emit finished(status == SyncFileItem::Success);
}

bool KestrumPropagator::localFileNameClash(const QString &relativePath) const
{
    if (relativePath.isEmpty() || !Utility::fsCasePreserving())
        return false;
    return localCaseClashOnDisk(_localDir, relativePath);
}

bool localCaseClashOnDisk(const QString &localDir, const QString &relativePath)
{
    const QString file = localDir + relativePath;
    const QFileInfo fileInfo(file);
    if (!fileInfo.exists()) {
        qCWarning(lcPropagator) << "No valid fileinfo" << file;
        return false;
    }
    // The disk's own spelling of the path; a sync folder below a link still ends in the relative path.
    const QString canonical = fileInfo.canonicalFilePath().normalized(QString::NormalizationForm_C);
    return canonical != file && !canonical.endsWith(relativePath, Qt::CaseSensitive);
}

bool KestrumPropagator::hasCaseClashAccessibilityProblem(const QString &) const
{
    return false;
}

bool KestrumPropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
    QString *conflictName)
{
    const QString fn = getFilePath(item->file);
    const time_t conflictModTime = FileSystem::getModTime(fn);

    const bool uploadConflictFiles = _account && _account->capabilities().uploadConflictFiles();
    const QString conflictUserName = uploadConflictFiles ? _account->davDisplayName() : QString();
    const QDateTime conflictTime = Utility::qDateTimeFromTime_t(conflictModTime);

    emit touchedFile(fn);

    // The name holds the time to the second only: a copy of the same second (another conflict, or one an
    // interrupted run made) may hold it already. The rename never replaces, so the copy takes the next
    // number instead, also when another program takes a name between two tries.
    const int maxNumber = 1000;
    QString conflictFileName;
    QString conflictFilePath;
    for (int number = 1;; ++number) {
        conflictFileName = Utility::makeConflictFileName(item->file, conflictTime, conflictUserName, number);
        conflictFilePath = getFilePath(conflictFileName);
        emit touchedFile(conflictFilePath);
        QString renameError;
        if (FileSystem::rename(fn, conflictFilePath, &renameError))
            break;
        if (number < maxNumber && FileSystem::fileExists(fn) && FileSystem::fileExists(conflictFilePath))
            continue;
        if (FileSystem::isFileLocked(fn))
            emit seenLockedFile(fn);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;
    if (conflictName)
        *conflictName = conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->otherModtime;
    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(journalPath(*item), &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord.etag;
        conflictRecord.baseFileId = baseRecord.fileId;
    }
    _journal->setConflictRecord(conflictRecord);

    if (uploadConflictFiles) {
        if (composite && !QFileInfo(conflictFilePath).isDir()) {
            auto conflictItem = SyncFileItemPtr::create();
            conflictItem->file = conflictFileName;
            conflictItem->type = ItemTypeFile;
            conflictItem->direction = SyncFileItem::Up;
            conflictItem->instruction = TRELK_INSTRUCTION_NEW;
            conflictItem->modtime = conflictModTime;
            conflictItem->size = item->otherSize;
            emit newItem(conflictItem);
            composite->queueItem(conflictItem);
        } else {
            // Folders (and copies made outside the tree) are uploaded by the next run.
            _anotherSyncNeeded = true;
        }
    }
    return true;
}

// ---- CleanupPollsJob ------------------------------------------------------------------------------------

CleanupPollsJob::CleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account,
    SyncJournalDb *journal, const QString &localPath, QObject *parent)
    : QObject(parent)
    , _pollInfos(pollInfos)
    , _account(account)
    , _journal(journal)
    , _localPath(withTrailingSlash(localPath))
{
}

CleanupPollsJob::~CleanupPollsJob() = default;

void CleanupPollsJob::start()
{
    if (_pollInfos.isEmpty()) {
        emit finished();
        deleteLater();
        return;
    }

    const SyncJournalDb::PollInfo info = _pollInfos.takeFirst();
    SyncJournalFileRecord record;
    SyncFileItemPtr item;
    _currentHasRecord = _journal->getFileRecord(info.file, &record) && record.isValid();
    _currentRecordedAt = 0;
    if (_currentHasRecord) {
        item = SyncFileItem::fromSyncJournalFileRecord(record);
        if (info.hasUploadedState()) {
            // The record will name the file the upload read: another one at the path is compared next run.
            item->inode = info.inode;
            item->size = info.size;
            item->modtime = info.modtime;
            item->checksumHeader = info.checksumHeader;
            _currentRecordedAt = info.recordedAt;
        } else {
            // An entry of an older version knows nothing of the uploaded file. The record keeps the local state
            // of before the upload, not the path's inode, and drops the checksum of that older content: whatever
            // stands at the path is then no longer taken for the upload, nor for the older content.
            item->checksumHeader.clear();
        }
    } else {
        // A new file whose upload was still being polled: nothing to record, but the entry must be asked
        // once more, so that it leaves the journal when the server has finished with it.
        qCInfo(lcCleanupPolls) << "No journal record for the poll of" << info.file;
        item = SyncFileItemPtr::create();
        item->file = info.file;
        item->modtime = info.modtime;
        item->type = ItemTypeFile;
    }
    auto *job = new PollJob(_account, info.url, item, _journal, _localPath, this);
    connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
    job->start();
}

SyncJournalFileRecord CleanupPollsJob::completedRecord(const SyncFileItem &item) const
{
    SyncJournalFileRecord rec = item.toSyncJournalFileRecord();
    // The upload read the file after its run began, maybe long before this one.
    rec.recordedAt = _currentRecordedAt;
    return rec;
}

void CleanupPollsJob::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    KZ_ASSERT(job);
    if (!job)
        return;

    const SyncFileItemPtr item = job->item();
    if (item->status == SyncFileItem::FatalError) {
        emit aborted(item->errorString);
        deleteLater();
        return;
    }
    if (item->status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item->file << item->errorString;
        // The engine cleans up again for as long as entries stay: one that keeps failing would never let the
        // run start. Without it the run compares both sides of the file as for any unfinished upload.
        SyncJournalDb::PollInfo passedOver;
        passedOver.file = item->file;
        _journal->setPollInfo(passedOver);
        _journal->commit(QStringLiteral("remove poll info"));
    } else if (_currentHasRecord && !_journal->setFileRecord(completedRecord(*item))) {
        qCWarning(lcCleanupPolls) << "database error";
        item->status = SyncFileItem::FatalError;
        item->errorString = tr("Error writing metadata to the database");
        emit aborted(item->errorString);
        deleteLater();
        return;
    }
    start();
}

} // namespace KZM
