/*
 * Builds the summary of a sync run from its items as they complete. Each item first sets the flags
 * that apply to it, then one switch on its status files it as an error, a conflict or a download
 * of some kind. Counters and first items only accumulate here, so reset() has to separate one run
 * from the next.
 */
#include "syncresult.h"

#include "progressdispatcher.h"

namespace KZM {

namespace {
    // Results travel through queued folder signals under this name.
    void registerSyncResultMetaType()
    {
        qRegisterMetaType<SyncResult>("SyncResult");
    }

    // The first item is held once and later ones only raise the counter: after three calls the
    // counter is 3 and first is still the item of call one.
    void countItem(int &counter, SyncFileItemPtr &first, const SyncFileItemPtr &item)
    {
        ++counter;
        if (!first)
            first = item;
    }
}
// Runs while the library is loaded, so no caller has to register the type before its first queued
// signal.
Q_CONSTRUCTOR_FUNCTION(registerSyncResultMetaType)

void SyncResult::reset()
{
    *this = SyncResult();
}

void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet Started");
    case SyncPrepare:
        return QStringLiteral("SyncPrepare");
    case SyncRunning:
        return QStringLiteral("Sync Running");
    case SyncAbortRequested:
        return QStringLiteral("Sync Request aborted by user");
    case Success:
        return QStringLiteral("Success");
    case Problem:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("SetupError");
    case Paused:
        return QStringLiteral("Sync Paused");
    case WaitingForAnswer:
        return QStringLiteral("Waiting for the user's answer");
    }
    // Reached only by a value outside the enum.
    return QString();
}

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (Progress::isWarningKind(item->status))
        _unsyncedFilesFound = true;
    // These three statuses set this flag but add nothing to the error count or the error texts,
    // which the switch below reserves for FatalError and NormalError.
    if (item->status == SyncFileItem::SoftError || item->status == SyncFileItem::DetailError
        || item->status == SyncFileItem::BlacklistedError) {
        _itemsLeftOut = true;
    }

    // The direction is not asked, so local and remote folder changes both count; new content in an
    // existing folder does not.
    if (item->isDirectory()
        && (item->instruction == TRELK_INSTRUCTION_REMOVE || item->instruction == TRELK_INSTRUCTION_RENAME
            || item->instruction == TRELK_INSTRUCTION_NEW || item->instruction == TRELK_INSTRUCTION_TYPE_CHANGE)) {
        _structureChanged = true;
    }

    if (item->status == SyncFileItem::FileLocked) {
        countItem(_lockedCount, _firstLocked, item);
    }

    switch (item->status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        _errors.append(tr("%1: %2").arg(item->file, item->errorString));
        countItem(_errorCount, _firstError, item);
        break;
    case SyncFileItem::Conflict:
        // The instruction tells a conflict made in this run from one that was there before; an old
        // one is counted without keeping its item.
        if (item->instruction == TRELK_INSTRUCTION_CONFLICT) {
            countItem(_newConflictCount, _firstNewConflict, item);
        } else {
            ++_oldConflictCount;
        }
        break;
    default:
        // Only a download without an error text is counted by kind. An item that fails this test
        // can still mark the run as incomplete if it was ignored.
        if (item->status != SyncFileItem::SoftError && item->status != SyncFileItem::FileIgnored
            && item->errorString.isEmpty() && item->direction == SyncFileItem::Down) {
            countDownloaded(item);
        } else if (item->instruction == TRELK_INSTRUCTION_IGNORE) {
            _unsyncedFilesFound = true;
        }
        break;
    }
}

// A type change counts as new. Instructions not listed, such as a metadata update, are not
// counted.
void SyncResult::countDownloaded(const SyncFileItemPtr &item)
{
    switch (item->instruction) {
    case TRELK_INSTRUCTION_NEW:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        countItem(_newCount, _firstNew, item);
        break;
    case TRELK_INSTRUCTION_REMOVE:
        countItem(_removedCount, _firstRemoved, item);
        break;
    case TRELK_INSTRUCTION_RENAME:
        countItem(_renamedCount, _firstRenamed, item);
        break;
    case TRELK_INSTRUCTION_SYNC:
        countItem(_updatedCount, _firstUpdated, item);
        break;
    default:
        break;
    }
}

} // namespace KZM
