#pragma once

#include "tallowmeresynclib.h"

#include "syncfileitem.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace KZM {

/** Category of an error a sync run reports; the numbers travel through signals and the blacklist. */
enum class ErrorCategory {
    Normal = 0,
    InsufficientRemoteStorage = 1,
};

/**
 * Progress of one sync run: phase, file and byte totals, the items being transferred and smoothed rates
 * from which the remaining time is estimated. Owned by the sync engine; GUI thread only.
 *
 * The estimates advance once per tick of an internal 1000 ms timer (see startEstimateUpdates()); each tick
 * counts as one second.
 */
class TALLOWMERESYNC_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT
public:
    ProgressInfo();

    enum Status {
        Starting = 0,
        Discovery = 1,
        Reconcile = 2,
        Propagation = 3,
        Done = 4,
    };

    /** Bandwidth per second and remaining time in milliseconds. */
    struct Estimates
    {
        quint64 estimatedBandwidth = 0;
        quint64 estimatedEta = 0;
    };

    /** One smoothed counter of an amount (bytes or files). */
    struct TALLOWMERESYNC_EXPORT Progress
    {
        Estimates estimates() const;
        quint64 completed() const { return _completed; }
        quint64 remaining() const { return _total - _completed; }

        /** One smoothing step: the first takes the raw delta, later ones weigh history up to 0.9. */
        void update();
        /** Never above the total. */
        void setCompleted(quint64 completed);

    private:
        friend class ProgressInfo;

        double _progressPerSec = 0;
        quint64 _prevCompleted = 0;
        double _initialSmoothing = 1.0;
        int _movingUpdates = 0; ///< updates in which the amount grew
        quint64 _completed = 0;
        quint64 _total = 0;
    };

    struct ProgressItem
    {
        SyncFileItem item;
        Progress progress; ///< bytes
    };

    /** Back to the start of a run: phase Starting, nothing counted, the estimate timer stopped. */
    void reset();

    Status status() const { return _status; }

    /** Starts the 1000 ms estimate timer; it runs until the next reset(). */
    void startEstimateUpdates();
    bool isUpdatingEstimates() const;

    /** Adds an item to the totals (files, and bytes when its transfer depends on its size). */
    void adjustTotalsForFile(const SyncFileItem &item);
    /** Records @p completed bytes of a running item; capped to the item's size. */
    void setProgressItem(const SyncFileItem &item, quint64 completed);
    /** Records a finished item and makes it the last completed one. */
    void setProgressComplete(const SyncFileItem &item);

    quint64 totalFiles() const { return _fileProgress._total; }
    quint64 completedFiles() const { return _fileProgress._completed; }
    /** Completed files plus the items being transferred. */
    quint64 currentFile() const;
    quint64 totalSize() const { return _sizeProgress._total; }
    quint64 completedSize() const { return _sizeProgress._completed; }

    /** The run's bandwidth and remaining time, blending byte and file rates. */
    Estimates totalProgress() const;
    /** The estimates of the running item with @p item's path; zeros when it is not running. */
    Estimates fileProgress(const SyncFileItem &item) const;
    /** Remaining time at the best rates seen in this run, in milliseconds. */
    quint64 optimisticEta() const;
    /**
     * Whether totalProgress()'s remaining time is plausible. It never is before the amount it rests on (bytes,
     * or files without bytes) has grown in two updates, nor when it is 0 (no rate measured yet).
     */
    bool trustEta() const;

    // Written by the engine, read by the program.
    Status _status = Starting; ///< read it through status()
    QHash<QString, ProgressItem> currentItems; ///< being transferred, by path
    SyncFileItem lastCompletedItem; ///< a default item (empty path) when none
    QString discoveredRemoteFolder; ///< the remote folder discovery is visiting
    QString discoveredLocalFolder; ///< the local folder discovery is visiting

private slots:
    void updateEstimates();

private:
    void recomputeCompletedSize();

    QTimer _updateEstimatesTimer;
    Progress _sizeProgress;
    Progress _fileProgress;
    quint64 _totalSizeOfCompletedJobs = 0;
    double _maxFilesPerSecond = 10.0;
    double _maxBytesPerSecond = 2000000.0;
};

/** User-visible texts of items and status classes. */
namespace Progress {
    /** Past tense, for a completed item ("Downloaded", "Moved to %1", ...). */
    TALLOWMERESYNC_EXPORT QString asResultString(const SyncFileItem &item);
    /** Present tense, for a running item ("downloading", ...); empty when nothing is done. */
    TALLOWMERESYNC_EXPORT QString asActionString(const SyncFileItem &item);
    /** Every status except none and success. */
    TALLOWMERESYNC_EXPORT bool isWarningKind(SyncFileItem::Status status);
    TALLOWMERESYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status status);
}

/**
 * The process-wide hub through which the folders broadcast progress, completed items, errors and
 * conflicts to the GUI. GUI thread only.
 */
class TALLOWMERESYNC_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT
public:
    /** Created on first use, never destroyed. */
    static ProgressDispatcher *instance();

    /** Emits progressInfo() unless @p folder is empty. */
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

signals:
    void progressInfo(const QString &folder, const ProgressInfo &progress);
    void itemCompleted(const QString &folder, const SyncFileItemPtr &item);
    void syncError(const QString &folder, const QString &message, KZM::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

private:
    ProgressDispatcher() = default;
    Q_DISABLE_COPY(ProgressDispatcher)
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::ErrorCategory)
