/*
 * Counts a sync run's files and bytes, derives smoothed rates and remaining times from them, words
 * item states for display and broadcasts progress through one process-wide object. Totals have to
 * be built through adjustTotalsForFile() before amounts are reported, because a completed amount
 * is capped to the total known at that moment. Reports through setProgressItem() and
 * setProgressComplete() change the amounts, and the timer's updateEstimates() turns their growth
 * into rates. totalProgress() and trustEta() only read that state, so a remaining time moves with
 * the reports while the rates move once per tick.
 */
#include "progressdispatcher.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace KZM {

namespace {

    // Truncates toward zero. A rate that decayed towards zero while a transfer stalls can make a quotient
    // exceed the 64-bit range; that saturates instead of being undefined.
    quint64 truncateToUInt64(double value)
    {
        // Negated so that NaN, which fails every comparison, also ends up as 0.
        if (!(value > 0.0))
            return 0;
        if (value >= 18446744073709551616.0) // 2^64
            return std::numeric_limits<quint64>::max();
        return static_cast<quint64>(value);
    }

    // Gates the totals as well as the running and finished reports: an instruction counted in one
    // but not the others would keep the run from reaching its total.
    bool shouldCountProgress(const SyncFileItem &item)
    {
        const auto instruction = item.instruction;
        return instruction != TRELK_INSTRUCTION_NONE && instruction != TRELK_INSTRUCTION_IGNORE
            && instruction != TRELK_INSTRUCTION_ERROR && instruction != TRELK_INSTRUCTION_UPDATE_METADATA;
    }

    // Decides whether an item's bytes count. The total, the finished sum and the running sum must
    // all use it, or completed and total bytes drift apart.
    bool isSizeDependent(const SyncFileItem &item)
    {
        if (item.isDirectory())
            return false;
        const auto instruction = item.instruction;
        return instruction == TRELK_INSTRUCTION_NEW || instruction == TRELK_INSTRUCTION_CONFLICT
            || instruction == TRELK_INSTRUCTION_SYNC || instruction == TRELK_INSTRUCTION_TYPE_CHANGE;
    }

} // namespace

ProgressInfo::ProgressInfo()
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

void ProgressInfo::reset()
{
    _status = Starting;
    currentItems.clear();
    discoveredRemoteFolder.clear();
    discoveredLocalFolder.clear();
    _sizeProgress = Progress();
    _fileProgress = Progress();
    _totalSizeOfCompletedJobs = 0;
    // Starting values for the best rates. updateEstimates() only raises them, so the divisions by
    // them never meet zero.
    _maxFilesPerSecond = 10.0;
    _maxBytesPerSecond = 2000000.0;
    _updateEstimatesTimer.stop();
    lastCompletedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    // Progress::update() takes the growth per tick as a rate per second without dividing by the
    // interval; another interval would skew every rate and remaining time.
    _updateEstimatesTimer.start(1000);
}

bool ProgressInfo::isUpdatingEstimates() const
{
    return _updateEstimatesTimer.isActive();
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    _fileProgress._total += item.affectedItems;
    if (isSizeDependent(item))
        _sizeProgress._total += item.size;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, quint64 completed)
{
    if (!shouldCountProgress(item))
        return;
    // Inserts an entry at the first report; later ones find it again and keep its rate history. A
    // report arriving after setProgressComplete() would make the item current again.
    ProgressItem &entry = currentItems[item.file];
    entry.item = item;
    // Set before setCompleted(), which caps to it: in a new entry the total is still 0 and would
    // swallow the amount.
    entry.progress._total = item.size;
    entry.progress.setCompleted(completed);
    recomputeCompletedSize();

    // A running transfer takes over the display from the item finished before it.
    lastCompletedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    // Removed before the recount below, or the item's bytes would count twice, as running and as
    // finished.
    currentItems.remove(item.file);
    _fileProgress.setCompleted(_fileProgress._completed + item.affectedItems);
    if (isSizeDependent(item))
        _totalSizeOfCompletedJobs += item.size;
    recomputeCompletedSize();
    lastCompletedItem = item;
}

quint64 ProgressInfo::currentFile() const
{
    // A running item counts as one here, whatever its affectedItems, which are added only when it
    // completes.
    return completedFiles() + currentItems.size();
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    // Without bytes to transfer the file counter answers alone, and estimatedBandwidth then means
    // files per second.
    const Estimates file = _fileProgress.estimates();
    if (_sizeProgress._total == 0)
        return file;

    // Many small files moving near the best file rate while few bytes flow: the byte rate says little,
    // so lean on the optimistic estimate.
    const double nearMaxFps = qBound(0.0,
        (_fileProgress._progressPerSec - 0.5 * _maxFilesPerSecond) / ((0.8 - 0.5) * _maxFilesPerSecond), 1.0);

    // 1 at or below 1% of the best byte rate, 0 from 10% on. With the best rate at 2000000, a rate
    // of 110000 gives (110000 - 20000) / 180000 = 0.5.
    const double slowQuotient =
        (_sizeProgress._progressPerSec - 0.01 * _maxBytesPerSecond) / ((0.1 - 0.01) * _maxBytesPerSecond);
    const double slowTransfer = std::isnan(slowQuotient) ? 1.0 : 1.0 - qBound(0.0, slowQuotient, 1.0);

    const double beOptimistic = nearMaxFps * slowTransfer;
    const quint64 sizeEta = _sizeProgress.estimates().estimatedEta;
    const quint64 optimistic = optimisticEta();

    Estimates result;
    result.estimatedBandwidth = truncateToUInt64(_sizeProgress._progressPerSec);
    // At 6.5 files/s with a best of 10, nearMaxFps is (6.5 - 5) / 3 = 0.5; with slowTransfer 0.5
    // the optimistic time weighs 0.25 and the byte-based one 0.75.
    result.estimatedEta = truncateToUInt64((1.0 - beOptimistic) * double(sizeEta) + beOptimistic * double(optimistic));
    return result;
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    const auto it = currentItems.constFind(item.file);
    if (it == currentItems.constEnd())
        return Estimates();
    return it->progress.estimates();
}

quint64 ProgressInfo::optimisticEta() const
{
    // File and byte time are added: 50 files at 10/s and 20000000 bytes at 2000000/s give 5000 +
    // 10000 = 15000 ms.
    return truncateToUInt64(double(_fileProgress.remaining()) / _maxFilesPerSecond * 1000.0
        + double(_sizeProgress.remaining()) / _maxBytesPerSecond * 1000.0);
}

bool ProgressInfo::trustEta() const
{
    // The first second in which a transfer moves holds its start as well (request, connection): a rate from
    // it alone can be a hundred times too low.
    const Progress &basis = _sizeProgress._total > 0 ? _sizeProgress : _fileProgress;
    // The two updates need not follow each other: a stall neither adds to the count nor clears it.
    if (basis._movingUpdates < 2)
        return false;
    // Before a rate is measured the estimate is 0, which would read as "no time left".
    const quint64 eta = totalProgress().estimatedEta;
    // With an optimistic time of 15000 ms, anything from 1500000 ms on is refused.
    return eta > 0 && eta < 100 * optimisticEta();
}

void ProgressInfo::updateEstimates()
{
    _sizeProgress.update();
    _fileProgress.update();
    for (auto &entry : currentItems)
        entry.progress.update();

    // Taken after the updates, so the best rates are never below the current ones.
    _maxFilesPerSecond = qMax(_fileProgress._progressPerSec, _maxFilesPerSecond);
    _maxBytesPerSecond = qMax(_sizeProgress._progressPerSec, _maxBytesPerSecond);
}

void ProgressInfo::recomputeCompletedSize()
{
    // Summed afresh rather than by differences, so a running item whose amount falls back, as when
    // its download restarts, is counted correctly.
    quint64 sum = _totalSizeOfCompletedJobs;
    for (const auto &entry : qAsConst(currentItems)) {
        if (isSizeDependent(entry.item))
            sum += entry.progress._completed;
    }
    _sizeProgress.setCompleted(sum);
}

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates est;
    est.estimatedBandwidth = truncateToUInt64(_progressPerSec);
    // Without a rate the remaining time stays 0, which stands for unknown; trustEta() rejects it.
    if (_progressPerSec != 0)
        est.estimatedEta = truncateToUInt64(double(remaining()) / _progressPerSec * 1000.0);
    return est;
}

void ProgressInfo::Progress::update()
{
    // The weight of history starts at 0 and approaches 0.9 as the initial smoothing decays.
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    // Decays after its use above, so history weighs 0, 0.27, then 0.459: growth of 1000 and then 0
    // gives rates of 1000 and 270.
    _initialSmoothing *= 0.7;
    _progressPerSec = smoothing * _progressPerSec + (1.0 - smoothing) * double(_completed - _prevCompleted);
    if (_completed > _prevCompleted)
        ++_movingUpdates;
    _prevCompleted = _completed;
}

void ProgressInfo::Progress::setCompleted(quint64 completed)
{
    _completed = qMin(completed, _total);
    // Follows a falling amount down. Otherwise the unsigned difference in update() would wrap to a
    // huge rate; falling from 500 to 0 and rising to 300 now counts as 300.
    _prevCompleted = qMin(_prevCompleted, _completed);
}

QString Progress::asResultString(const SyncFileItem &item)
{
    switch (item.instruction) {
    case TRELK_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "Deleted");
    case TRELK_INSTRUCTION_RENAME:
    case TRELK_INSTRUCTION_EVAL_RENAME:
        return QCoreApplication::translate("progress", "Moved to %1").arg(item.renameTarget);
    case TRELK_INSTRUCTION_NEW:
    case TRELK_INSTRUCTION_SYNC:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        if (item.direction == SyncFileItem::Up)
            return QCoreApplication::translate("progress", "Uploaded");
        return QCoreApplication::translate("progress", "Downloaded");
    // Worded without regard to direction, unlike asActionString(), which treats a conflict as a
    // plain upload or download.
    case TRELK_INSTRUCTION_CONFLICT:
        return QCoreApplication::translate(
            "progress", "Server version downloaded, copied changed local file into conflict file");
    case TRELK_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "Ignored");
    case TRELK_INSTRUCTION_STAT_ERROR:
        return QCoreApplication::translate("progress", "Filesystem access error");
    case TRELK_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "Error");
    case TRELK_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "Updated local metadata");
    case TRELK_INSTRUCTION_NONE:
    case TRELK_INSTRUCTION_EVAL:
        break;
    }
    return QCoreApplication::translate("progress", "Unknown");
}

QString Progress::asActionString(const SyncFileItem &item)
{
    switch (item.instruction) {
    case TRELK_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "deleting");
    case TRELK_INSTRUCTION_RENAME:
    case TRELK_INSTRUCTION_EVAL_RENAME:
        return QCoreApplication::translate("progress", "moving");
    case TRELK_INSTRUCTION_NEW:
    case TRELK_INSTRUCTION_CONFLICT:
    case TRELK_INSTRUCTION_SYNC:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        if (item.direction == SyncFileItem::Up)
            return QCoreApplication::translate("progress", "uploading");
        return QCoreApplication::translate("progress", "downloading");
    case TRELK_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "ignoring");
    case TRELK_INSTRUCTION_STAT_ERROR:
    case TRELK_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "error");
    case TRELK_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "updating local metadata");
    case TRELK_INSTRUCTION_NONE:
    case TRELK_INSTRUCTION_EVAL:
        break;
    }
    return QString();
}

bool Progress::isWarningKind(SyncFileItem::Status status)
{
    const int value = status;
    // Compares enum numbers: a status inserted between these two bounds becomes a warning kind
    // unless excluded here.
    return value >= SyncFileItem::FatalError && value <= SyncFileItem::BlacklistedError
        && value != SyncFileItem::Success;
}

bool Progress::isIgnoredKind(SyncFileItem::Status status)
{
    return status == SyncFileItem::FileIgnored;
}

ProgressDispatcher *ProgressDispatcher::instance()
{
    // Never deleted, so the pointer stays valid even while static objects are destroyed at exit.
    static ProgressDispatcher *dispatcher = new ProgressDispatcher;
    return dispatcher;
}

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    // Receivers get a reference to the live object: a QObject cannot be copied, so a queued
    // connection cannot carry it.
    emit progressInfo(folder, progress);
}

} // namespace KZM
