#pragma once

#include "tallowmeresynclib.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

namespace KZM {

class GETFileJob;
class KestrumPropagator;
class UploadDevice;

TALLOWMERESYNC_EXPORT const QLoggingCategory &lcBandwidthManager();

/**
 * Throttles the transfers of one run to the propagator's upload and download limits, read every 10 s:
 * 0 none; > 0 bytes per second shared by the running transfers of that direction, handed out every
 * second; < 0 relative: one transfer at a time runs at full speed for 2 s while the others wait, then all
 * share the given percentage (held to 10 … 90) of what it moved. A member of the propagator; main thread only.
 *
 * A limit bounds bytes, not transfers: what a period's share leaves (a transfer ended with quota unused, or
 * the share of transfers not there yet) goes to transfers that start or run dry within the period, so a new
 * transfer does not wait for the next tick. A measured transfer that ends hands the measurement on.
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

    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }

public Q_SLOTS:
    void registerUploadDevice(KZM::UploadDevice *device);
    void unregisterUploadDevice(QObject *device);
    void registerDownloadJob(KZM::GETFileJob *job);
    void unregisterDownloadJob(QObject *job);

    // The timers' steps; public so that they can be driven without waiting.
    void absoluteLimitTimerExpired();
    void switchingTimerExpired();
    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();
    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();

private:
    void startUploadPeriod(qint64 total);
    void startDownloadPeriod(qint64 total);
    bool usingRelativeUploadLimit() const { return _currentUploadLimit < 0; }
    bool usingRelativeDownloadLimit() const { return _currentDownloadLimit < 0; }

    QTimer _switchingTimer;
    KestrumPropagator *_propagator;
    QTimer _absoluteLimitTimer;

    QList<UploadDevice *> _absoluteUploadDeviceList;
    QList<UploadDevice *> _relativeUploadDeviceList; // rotated: each device takes its turn at full speed
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;
    bool _uploadMeasuring = false; // relative: between a measurement's start and its end
    qint64 _uploadMeasuredBefore = 0; // moved by measured devices that ended during this measurement
    qint64 _uploadPeriodTotal = 0; // what this period hands out in all
    qint64 _uploadBudget = 0; // what of it no device holds yet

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
};

} // namespace KZM
