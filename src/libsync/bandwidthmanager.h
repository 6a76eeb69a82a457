#pragma once

#include "tallowmeresynclib.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace KZM {

class GETFileJob;
class KestrumPropagator;
class UploadDevice;

TALLOWMERESYNC_EXPORT const QLoggingCategory &lcBandwidthManager();

/**
 * What one direction handed out under an absolute limit within the last second, grant by grant. A grant stops
 * counting a second after it was made; what a transfer gives back unused comes off its own latest grants.
 */
class GrantWindow
{
public:
    static constexpr std::chrono::milliseconds span { 1000 };

    /** Bytes handed out after @p now - span. */
    qint64 granted(std::chrono::milliseconds now);
    void add(std::chrono::milliseconds now, const void *transfer, qint64 bytes);
    /** @p transfer gives back @p bytes it did not use of what it was handed last. */
    void takeBack(const void *transfer, qint64 bytes);
    /** @p transfer is gone: its grants count on, as nobody's. */
    void forget(const void *transfer);
    /** How long until what counts now begins to stop counting; zero when nothing counts. */
    std::chrono::milliseconds untilOldestExpires(std::chrono::milliseconds now);

private:
    struct Grant
    {
        std::chrono::milliseconds at;
        const void *transfer;
        qint64 bytes;
    };
    void dropExpired(std::chrono::milliseconds now);

    QList<Grant> _grants; // oldest first
};

/**
 * Throttles the transfers of one run to the propagator's upload and download limits, read every 10 s:
 * 0 none; > 0 bytes per second shared by the running transfers of that direction, handed out every
 * second (to downloads a tenth every tenth of a second, so that they read evenly); < 0 relative: one transfer at a time runs at full speed for 2 s while the others wait, then all
 * share the given percentage (held to 10 … 90) of what it moved. A member of the propagator; main thread only.
 *
 * A limit bounds bytes, not transfers: what a period's share leaves (a transfer ended with quota unused, or
 * the share of transfers not there yet) goes to transfers that start or run dry within the period, so a new
 * transfer does not wait for the next tick. Under an absolute limit no second hands out more than the limit:
 * what was handed out less than a second ago counts against every later share, and an interval held back by
 * it tops up once that ages out. A measured transfer that ends hands the measurement on.
 *
 * Whoever starts a transfer registers it; a transfer is dropped when it is destroyed or unregistered.
 * The timers are the manager's QObject children.
 */
class TALLOWMERESYNC_EXPORT BandwidthManager : public QObject
{
    Q_OBJECT
public:
    explicit BandwidthManager(KestrumPropagator *propagator);
    ~BandwidthManager() override;

    /** A source of milliseconds that never jumps. */
    using Clock = std::function<std::chrono::milliseconds()>;
    /** Times what is handed out under an absolute limit; the steady clock unless a test sets another. */
    void setClock(Clock clock) { _clock = std::move(clock); }

    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }

public Q_SLOTS:
    void registerUploadDevice(KZM::UploadDevice *device);
    void unregisterUploadDevice(QObject *device);
    void registerDownloadJob(KZM::GETFileJob *job);
    void unregisterDownloadJob(QObject *job);

    // The timers' steps; public so that they can be driven without waiting.
    /** The next absolute upload interval. */
    void absoluteLimitTimerExpired();
    /** The next absolute download interval, a tenth of a second. */
    void absoluteDownloadTimerExpired();
    void switchingTimerExpired();
    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();
    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();
    /** A held back absolute interval gets what has aged out since. */
    void uploadTopUpTimerExpired();
    void downloadTopUpTimerExpired();

private:
    /** A new absolute interval of that direction, or a top-up of one held back. */
    void renewUploadQuotas();
    void renewDownloadQuotas();
    void startUploadPeriod(qint64 total);
    void startDownloadPeriod(qint64 total);
    bool usingRelativeUploadLimit() const { return _currentUploadLimit < 0; }
    bool usingRelativeDownloadLimit() const { return _currentDownloadLimit < 0; }
    /** What one absolute download interval hands out, all downloads together. */
    qint64 absoluteDownloadShare() const;

    Clock _clock;
    QTimer _switchingTimer;
    KestrumPropagator *_propagator;
    QTimer _absoluteLimitTimer;
    QTimer _absoluteDownloadTimer;

    QList<UploadDevice *> _absoluteUploadDeviceList;
    QList<UploadDevice *> _relativeUploadDeviceList; // rotated: each device takes its turn at full speed
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;
    bool _uploadMeasuring = false; // relative: between a measurement's start and its end
    qint64 _uploadMeasuredBefore = 0; // moved by measured devices that ended during this measurement
    qint64 _uploadPeriodTotal = 0; // relative: what this period hands out in all
    qint64 _uploadBudget = 0; // relative: what of it no device holds yet
    GrantWindow _uploadGrants; // absolute
    QTimer _uploadTopUpTimer;

    QList<GETFileJob *> _downloadJobList;
    QTimer _relativeDownloadMeasuringTimer;
    QTimer _relativeDownloadDelayTimer;
    GETFileJob *_relativeLimitCurrentMeasuredJob = nullptr;
    qint64 _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentDownloadLimit = 0;
    bool _downloadMeasuring = false;
    qint64 _downloadMeasuredBefore = 0;
    qint64 _downloadPeriodTotal = 0;
    qint64 _downloadBudget = 0;
    GrantWindow _downloadGrants;
    QTimer _downloadTopUpTimer;
};

} // namespace KZM
