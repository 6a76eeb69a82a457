#include "bandwidthmanager.h"

#include "kestrumpropagator.h"
#include "propagatedownload.h"
#include "propagateupload.h"

namespace KZM {

Q_LOGGING_CATEGORY(lcBandwidthManager, "corbelle.sync.bandwidthmanager", QtInfoMsg)

namespace {

    const int switchingIntervalMsec = 10 * 1000;
    const int absoluteIntervalMsec = 1000;
    const int measuringIntervalMsec = 2000;
    const int idleDelayMsec = 1000;
    // Taken off a relative download quota: what sits in the network buffers arrives anyway.
    const qint64 downloadBufferAllowance = 20 * 1024;

    // Halfway between what the network stack took and what the server confirmed.
    qint64 uploadProgress(const UploadDevice *device)
    {
        return (device->confirmedProgress() + device->readPosition()) / 2;
    }

    qint64 clampedPercent(qint64 limit)
    {
        return qMax<qint64>(10, qMin<qint64>(90, -limit));
    }

    // The throttled period after a measurement: the lower the share, the longer the others wait.
    qint64 delayAfterMeasuring(qint64 percent)
    {
        const qint64 wholeTimeMsec = qint64((100.0 / percent) * measuringIntervalMsec);
        const qint64 waitTimeMsec = wholeTimeMsec - measuringIntervalMsec;
        const qint64 realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
        qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << percent << "%";
        return realWaitTimeMsec;
    }

} // namespace

BandwidthManager::BandwidthManager(KestrumPropagator *propagator)
    : _switchingTimer(this)
    , _propagator(propagator)
    , _absoluteLimitTimer(this)
    , _relativeUploadMeasuringTimer(this)
    , _relativeUploadDelayTimer(this)
    , _currentUploadLimit(propagator->_uploadLimit.loadAcquire())
    , _relativeDownloadMeasuringTimer(this)
    , _relativeDownloadDelayTimer(this)
    , _currentDownloadLimit(propagator->_downloadLimit.loadAcquire())
{
    connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    _switchingTimer.setInterval(switchingIntervalMsec);
    _switchingTimer.start();
    QMetaObject::invokeMethod(this, &BandwidthManager::switchingTimerExpired, Qt::QueuedConnection);

    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _absoluteLimitTimer.setInterval(absoluteIntervalMsec);
    _absoluteLimitTimer.start();

    connect(&_relativeUploadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(measuringIntervalMsec);
    _relativeUploadMeasuringTimer.setSingleShot(true);
    _relativeUploadMeasuringTimer.start();
    connect(&_relativeUploadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadDelayTimerExpired);
    _relativeUploadDelayTimer.setSingleShot(true);

    connect(&_relativeDownloadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadMeasuringTimerExpired);
    _relativeDownloadMeasuringTimer.setInterval(measuringIntervalMsec);
    _relativeDownloadMeasuringTimer.setSingleShot(true);
    _relativeDownloadMeasuringTimer.start();
    connect(&_relativeDownloadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeDownloadDelayTimerExpired);
    _relativeDownloadDelayTimer.setSingleShot(true);
}

BandwidthManager::~BandwidthManager() = default;

void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _absoluteUploadDeviceList.append(device);
    _relativeUploadDeviceList.append(device);
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice, Qt::UniqueConnection);
    device->setBandwidthLimited(_currentUploadLimit != 0);
    device->setChoked(_currentUploadLimit < 0);
}

void BandwidthManager::unregisterUploadDevice(QObject *device)
{
    // Only the address is compared: the device may be half destroyed already.
    auto *key = static_cast<UploadDevice *>(device);
    _absoluteUploadDeviceList.removeAll(key);
    _relativeUploadDeviceList.removeAll(key);
    if (key == _relativeLimitCurrentMeasuredDevice) {
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::registerDownloadJob(GETFileJob *job)
{
    _downloadJobList.append(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob, Qt::UniqueConnection);
    job->setBandwidthLimited(_currentDownloadLimit != 0);
    job->setChoked(_currentDownloadLimit < 0);
}

void BandwidthManager::unregisterDownloadJob(QObject *job)
{
    auto *key = static_cast<GETFileJob *>(job);
    _downloadJobList.removeAll(key);
    if (key == _relativeLimitCurrentMeasuredJob) {
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit.loadAcquire();
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
            device->setBandwidthLimited(_currentUploadLimit != 0);
            device->setChoked(_currentUploadLimit < 0);
        }
    }

    const qint64 newDownloadLimit = _propagator->_downloadLimit.loadAcquire();
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        for (GETFileJob *job : qAsConst(_downloadJobList)) {
            job->setBandwidthLimited(_currentDownloadLimit != 0);
            job->setChoked(_currentDownloadLimit < 0);
        }
    }
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    if (_currentUploadLimit > 0 && !_absoluteUploadDeviceList.isEmpty()) {
        const qint64 quotaPerDevice = _currentUploadLimit / _absoluteUploadDeviceList.count();
        qCDebug(lcBandwidthManager) << quotaPerDevice << _absoluteUploadDeviceList.count() << _currentUploadLimit;
        for (UploadDevice *device : qAsConst(_absoluteUploadDeviceList)) {
            device->giveBandwidthQuota(quotaPerDevice);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerDevice / 1024.0 << " kB to" << device;
        }
    }
    if (_currentDownloadLimit > 0 && !_downloadJobList.isEmpty()) {
        const qint64 quotaPerJob = _currentDownloadLimit / _downloadJobList.count();
        qCDebug(lcBandwidthManager) << quotaPerJob << _downloadJobList.count() << _currentDownloadLimit;
        for (GETFileJob *job : qAsConst(_downloadJobList)) {
            job->giveBandwidthQuota(quotaPerJob);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerJob / 1024.0 << " kB to" << job;
        }
    }
}

void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // Runs in every mode, so that a switch to relative limiting is served soon.
    _relativeUploadMeasuringTimer.start();

    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty())
        return;

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting measuring";

    _relativeLimitCurrentMeasuredDevice = _relativeUploadDeviceList.takeFirst();
    _relativeUploadDeviceList.append(_relativeLimitCurrentMeasuredDevice);
    _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(_relativeLimitCurrentMeasuredDevice);

    _relativeLimitCurrentMeasuredDevice->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredDevice->setChoked(false);
    for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
        if (device != _relativeLimitCurrentMeasuredDevice) {
            device->setBandwidthLimited(true);
            device->setChoked(true);
        }
    }
}

void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty()) {
        _relativeUploadDelayTimer.setInterval(idleDelayMsec);
        _relativeUploadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(idleDelayMsec);
        _relativeUploadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting Delay";

    const UploadDevice *measured = _relativeLimitCurrentMeasuredDevice;
    const qint64 progressNow = uploadProgress(measured);
    const qint64 difference = progressNow - _relativeUploadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeUploadLimitProgressAtMeasuringRestart << progressNow << difference;
    qCDebug(lcBandwidthManager) << difference / 1024 << "kB =>"
                                << qint64(difference / measuringIntervalMsec * 1000.0 / 1024)
                                << "kB/sec on full speed (" << measured->confirmedProgress()
                                << measured->readPosition()
                                << qAbs(measured->confirmedProgress() - measured->readPosition()) << ")";

    const qint64 percent = clampedPercent(_currentUploadLimit);
    _relativeUploadDelayTimer.setInterval(int(delayAfterMeasuring(percent)));
    _relativeUploadDelayTimer.start();

    const qint64 quotaPerDevice =
        qint64((percent / 100.0) * difference / _relativeUploadDeviceList.count() + 1.0);
    for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
        device->setBandwidthLimited(true);
        device->setChoked(false);
        device->giveBandwidthQuota(quotaPerDevice);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << device;
    }
    _relativeLimitCurrentMeasuredDevice = nullptr;
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    _relativeDownloadMeasuringTimer.start();

    if (!usingRelativeDownloadLimit())
        return;
    if (_downloadJobList.isEmpty()) {
        qCDebug(lcBandwidthManager) << _downloadJobList.count() << "No jobs?";
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting measuring";

    _relativeLimitCurrentMeasuredJob = _downloadJobList.takeFirst();
    _downloadJobList.append(_relativeLimitCurrentMeasuredJob);
    _relativeDownloadLimitProgressAtMeasuringRestart = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();

    _relativeLimitCurrentMeasuredJob->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredJob->setChoked(false);
    for (GETFileJob *job : qAsConst(_downloadJobList)) {
        if (job != _relativeLimitCurrentMeasuredJob) {
            job->setBandwidthLimited(true);
            job->setChoked(true);
        }
    }
}

void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (!usingRelativeDownloadLimit() || _downloadJobList.isEmpty()) {
        _relativeDownloadDelayTimer.setInterval(idleDelayMsec);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(idleDelayMsec);
        _relativeDownloadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting Delay";

    const qint64 positionNow = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    const qint64 difference = positionNow - _relativeDownloadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeDownloadLimitProgressAtMeasuringRestart << positionNow << difference;
    qCDebug(lcBandwidthManager) << difference / 1024 << "kB =>"
                                << qint64(difference / measuringIntervalMsec * 1000.0 / 1024)
                                << "kB/sec on full speed (" << positionNow;

    const qint64 percent = clampedPercent(_currentDownloadLimit);
    _relativeDownloadDelayTimer.setInterval(int(delayAfterMeasuring(percent)));
    _relativeDownloadDelayTimer.start();

    qint64 quota = qint64((percent / 100.0) * difference);
    if (quota > downloadBufferAllowance) {
        qCInfo(lcBandwidthManager) << "ADJUSTING QUOTA FROM " << quota << " TO " << quota - downloadBufferAllowance;
        quota -= downloadBufferAllowance;
    }
    const qint64 quotaPerJob = quota / _downloadJobList.count() + 1;
    for (GETFileJob *job : qAsConst(_downloadJobList)) {
        job->setBandwidthLimited(true);
        job->setChoked(false);
        job->giveBandwidthQuota(quotaPerJob);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << job;
    }
    _relativeLimitCurrentMeasuredJob = nullptr;
}

} // namespace KZM
