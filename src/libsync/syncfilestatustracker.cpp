/*
 * Turns the events of one engine's sync runs into statuses per path and emits fileStatusChanged()
 * for them. Three stores feed an answer: touched paths, counts of items in progress and remembered
 * problems, with a count hiding a problem. The start of a propagation rebuilds the problems and
 * raises the counts, completed items settle both, and the end of the run empties the counts.
 * Errors and counts spread to the parent folders, so one item can announce a whole chain of paths
 * up to the folder itself.
 */
#include "syncfilestatustracker.h"

#include "excludedfiles.h"
#include "softassert.h"
#include "syncengine.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>

#include <utility>

namespace KZM {

Q_LOGGING_CATEGORY(lcStatusTracker, "corbelle.sync.statustracker", QtInfoMsg)

namespace {

    // A blacklist entry makes an item an error whatever its status. SoftError is not in the list,
    // so it stores no error on its own.
    bool hasErrorStatus(const SyncFileItem &item)
    {
        const auto status = item.status;
        return item.instruction == TRELK_INSTRUCTION_ERROR || status == SyncFileItem::NormalError
            || status == SyncFileItem::FatalError || status == SyncFileItem::DetailError
            || status == SyncFileItem::BlacklistedError || item.hasBlacklistEntry;
    }

    // Both callers ask hasErrorStatus() first, so an item that matches both tests is stored as an
    // error.
    bool hasExcludedStatus(const SyncFileItem &item)
    {
        const auto status = item.status;
        return item.instruction == TRELK_INSTRUCTION_IGNORE || status == SyncFileItem::FileIgnored
            || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration
            || status == SyncFileItem::FileLocked;
    }

    // Decides both whether an item is counted at the start and whether it is taken off on
    // completion. The answer has to be the same both times for the count to return to zero.
    bool showsSyncProgress(const SyncFileItem &item)
    {
        const auto instruction = item.instruction;
        return instruction != TRELK_INSTRUCTION_NONE && instruction != TRELK_INSTRUCTION_IGNORE
            && instruction != TRELK_INSTRUCTION_ERROR && instruction != TRELK_INSTRUCTION_UPDATE_METADATA;
    }

    // The folder itself ("") has no parent.
    QString parentPath(const QString &path)
    {
        // "a/b/c" gives "a/b"; "a" has no slash and gives "", the folder itself.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

} // namespace

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *engine)
    : _syncEngine(engine)
{
    // At the end of a run the counts are cleared before the folder's own status is sent.
    connect(engine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(engine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    connect(engine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(engine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    // Qt calls the slots of one signal in the order they were connected, so this line has to stay
    // below the one for slotSyncFinished.
    connect(engine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

// Applies to the problem map only: the touched set and the counts compare paths with case. Storing
// under another spelling replaces the value but keeps the key as first written.
bool SyncFileStatusTracker::PathComparator::operator()(const QString &lhs, const QString &rhs) const
{
    return QString::compare(lhs, rhs, Qt::CaseInsensitive) < 0;
}

// Paths that start with the same text lie next to each other in the map, the exact path first, so
// one scan from lower_bound() finds the path and all below it. With errors at "a b/x" and "a/x", a
// lookup of "a" passes over the first, since a space follows the "a", and gets a warning from the
// second.
SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(
    const QString &pathToMatch, const ProblemsMap &problemMap)
{
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        if (QString::compare(problemPath, pathToMatch, Qt::CaseInsensitive) == 0)
            return it->second;
        if (!problemPath.startsWith(pathToMatch, Qt::CaseInsensitive))
            break;
        // An error below the path; "ab/x" is not below "a".
        if (it->second == SyncFileStatus::StatusError
            && (pathToMatch.isEmpty() || problemPath.at(pathToMatch.size()) == QLatin1Char('/'))) {
            // Only errors reach the folders above; a warning stays with its own path. The at()
            // above is in range because a path that starts with the wanted one and is not equal to
            // it must be longer.
            return SyncFileStatus::StatusWarning;
        }
    }
    return SyncFileStatus::StatusNone;
}

SyncFileStatusTracker::SharedFlag SyncFileStatusTracker::sharedFlagOf(const SyncFileItem &item)
{
    return item.remotePermissions.hasPermission(RemotePermissions::IsShared) ? Shared : NotShared;
}

// The order of the checks is the order of precedence: exclusion, then a touch, then counts and
// problems. The first two return without the shared mark.
SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    KZ_ASSERT(!relativePath.endsWith(QLatin1Char('/')));

    if (relativePath.isEmpty())
        return resolveSyncAndErrorStatus(QString(), NotShared, PathKnown);

    const QString folderPath = _syncEngine->localPath();
    if (_syncEngine->exclusionList().isExcluded(folderPath + relativePath, folderPath, _syncEngine->ignoreHiddenFiles()))
        return SyncFileStatus(SyncFileStatus::StatusWarning);

    if (_touchedPaths.contains(relativePath))
        return SyncFileStatus(SyncFileStatus::StatusSync);

    SyncJournalFileRecord rec;
    // A call that succeeds is not enough; without a valid record the path counts as unknown and
    // starts from StatusNone instead of StatusUpToDate.
    if (_syncEngine->journalDb()->getFileRecord(relativePath.toUtf8(), &rec) && rec.isValid()) {
        const SharedFlag shared = rec.remotePerm.hasPermission(RemotePermissions::IsShared) ? Shared : NotShared;
        return resolveSyncAndErrorStatus(relativePath, shared, PathKnown);
    }

    return resolveSyncAndErrorStatus(relativePath, NotShared, PathUnknown);
}

void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString folderPath = _syncEngine->localPath();
    KZ_ASSERT(fileName.startsWith(folderPath));

    // With the local path "/sync/", "/sync/a/b.txt" is stored as "a/b.txt", the form fileStatus()
    // looks up.
    _touchedPaths.insert(fileName.mid(folderPath.size()));
    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::StatusSync));
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    KZ_ASSERT(_syncCount.isEmpty());

    // The old problems are set aside so that the map holds this run's items only and the last loop
    // can tell which paths have recovered.
    ProblemsMap oldProblems;
    std::swap(_syncProblems, oldProblems);

    for (const SyncFileItemPtr &item : qAsConst(items)) {
        const QString destination = item->destination();
        qCDebug(lcStatusTracker) << "Investigating" << destination << item->status << item->instruction;
        // From here on the item decides the status; left in the set, the path would be announced a
        // second time by the loop over touched paths.
        _touchedPaths.remove(destination);

        // Problems are keyed by the path before a rename; counts go to the destination.
        if (hasErrorStatus(*item)) {
            _syncProblems[item->file] = SyncFileStatus::StatusError;
            // Comes after the error is stored, because the parents' new status is read from the
            // map. The warning branch needs no such call, as warnings do not spread upwards.
            invalidateParentPaths(destination);
        } else if (hasExcludedStatus(*item)) {
            _syncProblems[item->file] = SyncFileStatus::StatusWarning;
        }

        const SharedFlag shared = sharedFlagOf(*item);
        if (showsSyncProgress(*item))
            incSyncCountAndEmitStatusChanged(destination, shared);
        else
            emitStatus(destination, resolveSyncAndErrorStatus(destination, shared, PathKnown));
    }

    // Touched paths that produced no item settle now.
    QSet<QString> oldTouchedPaths;
    // The set has to be empty before the loop, or fileStatus() would find each path still touched
    // and answer SYNC again.
    std::swap(_touchedPaths, oldTouchedPaths);
    for (const QString &path : qAsConst(oldTouchedPaths))
        emitStatus(path, fileStatus(path));

    // Paths that were in trouble and are no longer get their new status.
    for (const auto &problem : oldProblems) {
        const QString &path = problem.first;
        if (_syncProblems.count(path))
            continue;
        // Only an error had marked the parents. They drop back now unless another error remains
        // below them.
        if (problem.second == SyncFileStatus::StatusError)
            invalidateParentPaths(path);
        emitStatus(path, fileStatus(path));
    }
}

// The problem map is settled before the count goes down, because the status emitted at zero is
// read from that map.
void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << destination << item->status << item->instruction;

    if (hasErrorStatus(*item)) {
        _syncProblems[item->file] = SyncFileStatus::StatusError;
        invalidateParentPaths(destination);
    } else if (hasExcludedStatus(*item)) {
        _syncProblems[item->file] = SyncFileStatus::StatusWarning;
    } else {
        _syncProblems.erase(item->file);
    }

    const SharedFlag shared = sharedFlagOf(*item);
    if (showsSyncProgress(*item))
        decSyncCountAndEmitStatusChanged(destination, shared);
    else
        emitStatus(destination, resolveSyncAndErrorStatus(destination, shared, PathKnown));
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Counts left by an aborted run must not outlive it.
    QHash<QString, int> oldSyncCount;
    // Emptied first, so that fileStatus() no longer sees a count and falls back on problems and
    // the journal.
    std::swap(_syncCount, oldSyncCount);
    for (auto it = oldSyncCount.cbegin(); it != oldSyncCount.cend(); ++it)
        emitStatus(it.key(), fileStatus(it.key()));
}

void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emitStatus(QString(), resolveSyncAndErrorStatus(QString(), NotShared, PathKnown));
}

QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath) const
{
    // Joined without a separator, so localPath() has to end in "/". For the empty path that slash
    // is left at the end and is cut off.
    QString systemPath = _syncEngine->localPath() + relativePath;
    if (systemPath.endsWith(QLatin1Char('/')))
        systemPath.chop(1);
    return systemPath;
}

SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(
    const QString &relativePath, SharedFlag sharedFlag, PathKnownFlag isPathKnown)
{
    SyncFileStatus status(isPathKnown == PathKnown ? SyncFileStatus::StatusUpToDate : SyncFileStatus::StatusNone);
    // value() adds no entry for a path that is not counted, which keeps the table empty between
    // runs as slotAboutToPropagate() expects.
    if (_syncCount.value(relativePath)) {
        status.set(SyncFileStatus::StatusSync);
    } else {
        const SyncFileStatus::SyncFileStatusTag problem = lookupProblem(relativePath, _syncProblems);
        if (problem != SyncFileStatus::StatusNone)
            status.set(problem);
    }

    // Logs and carries on; the status then goes out without the shared mark.
    if (sharedFlag == UnknownShared) {
        qCritical("ASSERT: \"%s\" in file %s, line %d",
            "The shared status needs to have been fetched from a SyncFileItem or the DB at this point.", __FILE__,
            __LINE__);
    }
    if (sharedFlag == Shared)
        status.setShared(true);
    return status;
}

void SyncFileStatusTracker::emitStatus(const QString &relativePath, const SyncFileStatus &status)
{
    emit fileStatusChanged(getSystemDestination(relativePath), status);
}

// An item's own path is passed as known, since a new file may have no journal record yet.
void SyncFileStatusTracker::emitCountedStatus(const QString &relativePath, SharedFlag sharedFlag)
{
    // Parents come without a flag of their own and are looked up.
    emitStatus(relativePath,
        sharedFlag == UnknownShared ? fileStatus(relativePath)
                                    : resolveSyncAndErrorStatus(relativePath, sharedFlag, PathKnown));
}

// A parent is raised once for each child that becomes active, not for each item below it. Starting
// "a/b.txt" sets "a/b.txt", "a" and "" to 1; starting "a/c.txt" then raises "a" to 2 and stops,
// leaving "" at 1.
void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    // Only the first item at or below a path changes what the path shows.
    if (++_syncCount[relativePath] != 1)
        return;
    emitCountedStatus(relativePath, sharedFlag);

    KZ_ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty())
        incSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

// Mirrors the way up: when "a/c.txt" completes, "a" falls from 2 to 1 and the walk stops; when
// "a/b.txt" follows, "a" and "" reach zero too and are announced.
void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    // A path that was never counted goes to -1 and reads as syncing until the run's end clears it.
    if (--_syncCount[relativePath] != 0)
        return;
    // Zero entries are dropped so that slotSyncFinished() finds only paths that are still open.
    _syncCount.remove(relativePath);
    emitCountedStatus(relativePath, sharedFlag);

    KZ_ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty())
        decSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

// Goes from the top down and leaves out the path itself: "a/b/c.txt" announces "", "a" and "a/b".
// An empty path has no parts and announces nothing.
void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        const QString parent = parts.mid(0, i).join(QLatin1Char('/'));
        emitStatus(parent, fileStatus(parent));
    }
}

} // namespace KZM
