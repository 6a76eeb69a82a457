/*
 * Deals out byte quotas to running uploads and downloads, with separate state for each direction.
 * A slow periodic check copies the propagator's limits into the manager, and the other steps
 * branch on the sign of that copy. A positive limit is served by interval timers that renew quotas
 * against a log of recent grants. A negative one is served by two single-shot timers that start
 * each other in turn: the end of the wait begins a measurement, and the end of the measurement
 * sets quotas from it and begins the next wait. Registering or unregistering a transfer adjusts
 * the same logs and budgets between ticks.
 */
#include "bandwidthmanager.h"

#include "kestrumpropagator.h"
#include "propagatedownload.h"
#include "propagateupload.h"

namespace KZM {

using std::chrono::milliseconds;

Q_LOGGING_CATEGORY(lcBandwidthManager, "corbelle.sync.bandwidthmanager", QtInfoMsg)

namespace {

    const int switchingIntervalMsec = 10 * 1000;
    const int absoluteIntervalMsec = 1000;
    // Downloads take their absolute share a tenth at a time: a second's share read at once makes the system's
    // receive buffer grow with the burst, and the server's bytes then cross in bursts far above the limit.
    const int absoluteDownloadIntervalMsec = 100;
    // Integer division, so the interval has to divide 1000 evenly for the parts to add up to a
    // second's share; 100 ms gives 10.
    const qint64 downloadIntervalsPerSecond = 1000 / absoluteDownloadIntervalMsec;
    const int measuringIntervalMsec = 2000;
    const int idleDelayMsec = 1000;
    // Taken off a relative download quota: what sits in the network buffers arrives anyway.
    const qint64 downloadBufferAllowance = 20 * 1024;

    // Halfway between what the network stack took and what the server confirmed.
    qint64 uploadProgress(const UploadDevice *device)
    {
        // With 300 kB confirmed and 500 kB read, the progress is 400 kB. Measurements use
        // differences of this value, so their start and end must both come from here.
        return (device->confirmedProgress() + device->readPosition()) / 2;
    }

    // Turns a negative limit into a positive percentage: -50 gives 50, -5 is raised to 10 and -95
    // is lowered to 90. The lower bound also keeps the division in delayAfterMeasuring() away from
    // zero.
    qint64 clampedPercent(qint64 limit)
    {
        return qMax<qint64>(10, qMin<qint64>(90, -limit));
    }

    // The throttled period after a measurement: the lower the share, the longer the others wait.
    qint64 delayAfterMeasuring(qint64 percent)
    {
        // At 50 % the whole time is 4000 ms, the wait 2000 ms and the result 6000 ms; at 10 % they
        // are 20000, 18000 and 38000 ms.
        const qint64 wholeTimeMsec = qint64((100.0 / percent) * measuringIntervalMsec);
        const qint64 waitTimeMsec = wholeTimeMsec - measuringIntervalMsec;
        const qint64 realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
        qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << percent << "%";
        return realWaitTimeMsec;
    }

    // Hands transfers that hold no quota their share of the period's total, as far as the budget goes.
    template<typename Transfer>
    void shareBudget(const QList<Transfer *> &transfers, qint64 periodTotal, qint64 *budget)
    {
        if (transfers.isEmpty())
            return;
        // At least one byte, because the division gives zero when there are more transfers than
        // bytes. With a total of 1000, a budget of 400 and three dry transfers, the share is 333:
        // the first gets 333, the second the remaining 67, the third nothing.
        const qint64 share = qMax<qint64>(1, periodTotal / transfers.count());
        for (Transfer *transfer : transfers) {
            if (*budget <= 0)
                return;
            // A transfer that still holds quota keeps it untouched; handing it more here would
            // replace or pile onto bytes that were already taken off the budget.
            if (transfer->bandwidthQuota() > 0)
                continue;
            const qint64 quota = qMin(share, *budget);
            *budget -= quota;
            transfer->giveBandwidthQuota(quota);
            qCDebug(lcBandwidthManager) << "Gave" << quota / 1024.0 << "kB of the period's rest to" << transfer;
        }
    }

    // Absolute limit: hands transfers that hold no quota their share of @p perInterval, as far as the last
    // second leaves.
    template<typename Transfer>
    void shareWindow(const QList<Transfer *> &transfers, qint64 limit, qint64 perInterval, GrantWindow *window,
        milliseconds now)
    {
        if (transfers.isEmpty())
            return;
        const qint64 share = qMax<qint64>(1, perInterval / transfers.count());
        for (Transfer *transfer : transfers) {
            // Asked again for each transfer, since the add() below raises what the window counts.
            // This keeps the loop from handing out more than the limit even when the shares add up
            // to more.
            const qint64 left = limit - window->granted(now);
            if (left <= 0)
                return;
            if (transfer->bandwidthQuota() > 0)
                continue;
            const qint64 quota = qMin(share, left);
            transfer->giveBandwidthQuota(quota);
            window->add(now, transfer, quota);
            qCDebug(lcBandwidthManager) << "Gave" << quota / 1024.0 << "kB of the second's rest to" << transfer;
        }
    }

    // Absolute limit: the interval's quotas (shares of @p perInterval) replace what the transfers hold, as far as
    // the last second leaves. False when that held them back.
    template<typename Transfer>
    bool renewQuotas(const QList<Transfer *> &transfers, qint64 limit, qint64 perInterval, GrantWindow *window,
        milliseconds now)
    {
        // Nothing was held back when there is nobody to serve, so the caller must not start a
        // top-up timer.
        if (transfers.isEmpty())
            return true;
        // What they did not use is replaced, so it was never handed out.
        for (const Transfer *transfer : transfers)
            window->takeBack(transfer, qMax<qint64>(0, transfer->bandwidthQuota()));
        const qint64 share = qMax<qint64>(1, perInterval / transfers.count());
        // The unused bytes have to be taken back before granted() is asked, or they would count
        // against the quotas that replace them. With a limit of 1000, two transfers and 400 still
        // counting, the share is 500 but the 600 left allow only 300 each.
        const qint64 quota = qMin(share, qMax<qint64>(0, limit - window->granted(now)) / transfers.count());
        qCDebug(lcBandwidthManager) << quota << transfers.count() << limit;
        for (Transfer *transfer : transfers) {
            transfer->giveBandwidthQuota(quota);
            window->add(now, transfer, quota);
            qCDebug(lcBandwidthManager) << "Gave " << quota / 1024.0 << " kB to" << transfer;
        }
        // With 300 given out of a share of 500 this is false, which tells the caller to try again
        // once older grants have expired.
        return quota >= share;
    }

    // What a limited transfer that ends did not use goes back to the period's budget.
    template<typename Transfer>
    void takeBackQuota(const Transfer *transfer, qint64 *budget)
    {
        // An unlimited transfer does not run on quota, so nothing is returned for it. The lower
        // bound of zero keeps a negative quota from shrinking the budget.
        if (transfer->isBandwidthLimited())
            *budget += qMax<qint64>(0, transfer->bandwidthQuota());
    }

} // namespace

// ---- GrantWindow ------------------------------------------------------------------------------------------

void GrantWindow::dropExpired(milliseconds now)
{
    // Grants lie in order of time, so the loop can stop at the first one that still counts. One
    // made at 5000 ms counts at 5999 ms and is dropped at 6000 ms.
    while (!_grants.isEmpty() && _grants.first().at <= now - span)
        _grants.removeFirst();
}

// Prunes before it sums, which is why it is not const. Times passed in must not run backwards:
// what one call has dropped does not come back for an earlier time.
qint64 GrantWindow::granted(milliseconds now)
{
    dropExpired(now);
    qint64 total = 0;
    for (const Grant &grant : qAsConst(_grants))
        total += grant.bytes;
    return total;
}

// Appending keeps the list oldest first as long as callers pass times that do not decrease;
// dropExpired() and untilOldestExpires() depend on that order.
void GrantWindow::add(milliseconds now, const void *transfer, qint64 bytes)
{
    // An empty grant would add nothing to the sum, yet it could become the oldest entry and make
    // untilOldestExpires() name a moment at which no bytes come free.
    if (bytes > 0)
        _grants.append({ now, transfer, bytes });
}

void GrantWindow::takeBack(const void *transfer, qint64 bytes)
{
    // Runs from newest to oldest, since unused bytes belong to the latest quota. For a transfer
    // with grants of 100 and then 200, giving back 250 removes the 200 and leaves 50 of the 100.
    // Bytes beyond what is still listed are ignored.
    for (int i = _grants.size() - 1; i >= 0 && bytes > 0; --i) {
        Grant &grant = _grants[i];
        if (grant.transfer != transfer)
            continue;
        const qint64 back = qMin(bytes, grant.bytes);
        grant.bytes -= back;
        bytes -= back;
        // Removing an entry while walking backwards leaves the lower indices unchanged, so no
        // grant is skipped. The reference into the list must not be used after this.
        if (grant.bytes == 0)
            _grants.removeAt(i);
    }
}

void GrantWindow::forget(const void *transfer)
{
    // Another transfer may come to have its address.
    for (Grant &grant : _grants) {
        if (grant.transfer == transfer)
            grant.transfer = nullptr;
    }
}

milliseconds GrantWindow::untilOldestExpires(milliseconds now)
{
    dropExpired(now);
    // For an oldest grant at 5000 ms and a now of 5300 ms this is 700 ms. After the pruning above,
    // the result is above zero whenever a grant is left.
    return _grants.isEmpty() ? milliseconds(0) : _grants.first().at + span - now;
}

// ---- BandwidthManager -------------------------------------------------------------------------------------

BandwidthManager::BandwidthManager(KestrumPropagator *propagator)
    : _clock([] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()); })
    , _switchingTimer(this)
    , _propagator(propagator)
    , _absoluteLimitTimer(this)
    , _absoluteDownloadTimer(this)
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
    // Checks the limits again as soon as the event loop runs, so a limit changed after the
    // constructor read it does not wait for the first ten-second tick.
    QMetaObject::invokeMethod(this, &BandwidthManager::switchingTimerExpired, Qt::QueuedConnection);

    // Never early: a second counts from the last interval's quotas.
    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _absoluteLimitTimer.setTimerType(Qt::PreciseTimer);
    _absoluteLimitTimer.setInterval(absoluteIntervalMsec);
    _absoluteLimitTimer.start();
    connect(&_absoluteDownloadTimer, &QTimer::timeout, this, &BandwidthManager::absoluteDownloadTimerExpired);
    _absoluteDownloadTimer.setTimerType(Qt::PreciseTimer);
    _absoluteDownloadTimer.setInterval(absoluteDownloadIntervalMsec);
    _absoluteDownloadTimer.start();
    for (QTimer *topUp : { &_uploadTopUpTimer, &_downloadTopUpTimer }) {
        // These two are default-constructed without a parent, unlike the timers in the initializer
        // list. As members they are destroyed before the QObject base deletes its children, and so
        // are not deleted twice.
        topUp->setParent(this);
        topUp->setSingleShot(true);
        topUp->setTimerType(Qt::PreciseTimer);
    }
    connect(&_uploadTopUpTimer, &QTimer::timeout, this, &BandwidthManager::uploadTopUpTimerExpired);
    connect(&_downloadTopUpTimer, &QTimer::timeout, this, &BandwidthManager::downloadTopUpTimerExpired);

    connect(&_relativeUploadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(measuringIntervalMsec);
    _relativeUploadMeasuringTimer.setSingleShot(true);
    // Starts the cycle although nothing is being measured yet. Unless a measurement has begun by
    // then, the expiry takes the idle path and starts the delay timer, which in turn starts a
    // measurement if the limit is relative.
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

// A total of zero also means that nothing has been measured for this period;
// registerUploadDevice() tests for it to decide whether to begin a measurement at once.
void BandwidthManager::startUploadPeriod(qint64 total)
{
    _uploadPeriodTotal = total;
    _uploadBudget = total;
}

void BandwidthManager::startDownloadPeriod(qint64 total)
{
    _downloadPeriodTotal = total;
    _downloadBudget = total;
}

void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _absoluteUploadDeviceList.append(device);
    _relativeUploadDeviceList.append(device);
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice, Qt::UniqueConnection);
    device->setBandwidthLimited(_currentUploadLimit != 0);
    device->setChoked(_currentUploadLimit < 0);
    // With an empty quota the sharing helpers below see the newcomer as dry and may serve it.
    device->giveBandwidthQuota(0);

    if (_currentUploadLimit > 0) {
        // The newcomer gets only what the last second leaves. If one device was handed all 1000 of
        // a limit of 1000, a second one joining 300 ms later gets nothing here, and both get 500
        // at the next tick.
        shareWindow(_absoluteUploadDeviceList, _currentUploadLimit, _currentUploadLimit, &_uploadGrants, _clock());
    } else if (usingRelativeUploadLimit()) {
        // If another device is being measured, none of these branches applies: the newcomer stays
        // choked and takes part when the measurement ends.
        if (_uploadMeasuring && !_relativeLimitCurrentMeasuredDevice) {
            // The measurement goes on with this one.
            _relativeLimitCurrentMeasuredDevice = device;
            // The baseline is taken as the device starts, so bytes it had already moved do not
            // count as speed.
            _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(device);
            device->setBandwidthLimited(false);
            device->setChoked(false);
        } else if (!_uploadMeasuring && _uploadPeriodTotal == 0) {
            // Nothing measured yet: measure now rather than after the idle wait.
            _relativeUploadDelayTimer.stop();
            // Called directly, this does what the timer's expiry would do, including restarting
            // the measuring timer, so the measurement gets its full interval. The device measured
            // is the head of the list, which need not be the newcomer.
            relativeUploadDelayTimerExpired();
        } else if (!_uploadMeasuring) {
            // A throttled period is under way, so the newcomer may draw on its budget. If that is
            // used up it gets nothing until another device ends and returns quota, or the next
            // measurement comes round.
            device->setChoked(false);
            shareBudget(_relativeUploadDeviceList, _uploadPeriodTotal, &_uploadBudget);
        }
    }
}

void BandwidthManager::unregisterUploadDevice(QObject *device)
{
    // Only the address is compared: the device may be half destroyed already. The first call comes from
    // the device itself, whole, while it is still listed.
    auto *key = static_cast<UploadDevice *>(device);
    // A later call for the same device, such as the one from destroyed after an explicit
    // unregistering, ends here before the pointer is followed. The steps below do read the
    // device's progress and quota.
    if (_absoluteUploadDeviceList.removeAll(key) == 0)
        return;
    _relativeUploadDeviceList.removeAll(key);

    if (key == _relativeLimitCurrentMeasuredDevice) {
        // All of a device that was read to its end is on its way.
        const qint64 progress = key->atEnd() ? key->readPosition() : uploadProgress(key);
        // Keeps the bytes of a device that ended for the final sum. If it went from 100 to 700 and
        // its successor goes from 50 to 250, the measurement comes to 600 + 200 = 800.
        _uploadMeasuredBefore += progress - _relativeUploadLimitProgressAtMeasuringRestart;
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
        if (!_relativeUploadDeviceList.isEmpty()) {
            // Starting a measurement moves the measured device to the end of the list, so the
            // first one is next in turn. It gets a baseline of its own, as positions of different
            // devices cannot be subtracted from each other.
            UploadDevice *next = _relativeUploadDeviceList.first();
            _relativeLimitCurrentMeasuredDevice = next;
            _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(next);
            next->setBandwidthLimited(false);
            next->setChoked(false);
        }
        return;
    }
    if (_currentUploadLimit > 0) {
        // The order matters: takeBack() finds the grants by address, which forget() wipes, and
        // both must precede shareWindow() so that the returned bytes can go to the remaining
        // devices.
        _uploadGrants.takeBack(key, qMax<qint64>(0, key->bandwidthQuota()));
        _uploadGrants.forget(key);
        shareWindow(_absoluteUploadDeviceList, _currentUploadLimit, _currentUploadLimit, &_uploadGrants, _clock());
        return;
    }
    // Without a limit there are no quotas to pass on. A choked device is waiting for a measurement
    // or sitting one out, when the budget is zero; quota it may still hold is from an earlier
    // period and must not enter the new budget.
    if (_currentUploadLimit == 0 || key->isChoked())
        return;
    // Return first, then share: with a period total of 1000, an empty budget and 300 returned, a
    // dry device among two remaining ones has a share of 500 and gets the 300.
    takeBackQuota(key, &_uploadBudget);
    shareBudget(_relativeUploadDeviceList, _uploadPeriodTotal, &_uploadBudget);
}

void BandwidthManager::registerDownloadJob(GETFileJob *job)
{
    _downloadJobList.append(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob, Qt::UniqueConnection);
    job->setBandwidthLimited(_currentDownloadLimit != 0);
    job->setChoked(_currentDownloadLimit < 0);
    job->giveBandwidthQuota(0);

    if (_currentDownloadLimit > 0) {
        // The limit bounds the whole second, while the interval's share caps what a job gets at
        // once: with a limit of 1000 and two jobs, that is 50 bytes each.
        shareWindow(_downloadJobList, _currentDownloadLimit, absoluteDownloadShare(),
            &_downloadGrants, _clock());
    } else if (usingRelativeDownloadLimit()) {
        if (_downloadMeasuring && !_relativeLimitCurrentMeasuredJob) {
            _relativeLimitCurrentMeasuredJob = job;
            _relativeDownloadLimitProgressAtMeasuringRestart = job->currentDownloadPosition();
            job->setBandwidthLimited(false);
            job->setChoked(false);
        } else if (!_downloadMeasuring && _downloadPeriodTotal == 0) {
            _relativeDownloadDelayTimer.stop();
            relativeDownloadDelayTimerExpired();
        } else if (!_downloadMeasuring) {
            job->setChoked(false);
            shareBudget(_downloadJobList, _downloadPeriodTotal, &_downloadBudget);
        }
    }
}

void BandwidthManager::unregisterDownloadJob(QObject *job)
{
    auto *key = static_cast<GETFileJob *>(job);
    if (_downloadJobList.removeAll(key) == 0)
        return;

    if (key == _relativeLimitCurrentMeasuredJob) {
        // The position alone serves as progress here; a download has no gap between bytes sent and
        // bytes confirmed to average out.
        _downloadMeasuredBefore += key->currentDownloadPosition() - _relativeDownloadLimitProgressAtMeasuringRestart;
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
        if (!_downloadJobList.isEmpty()) {
            GETFileJob *next = _downloadJobList.first();
            _relativeLimitCurrentMeasuredJob = next;
            _relativeDownloadLimitProgressAtMeasuringRestart = next->currentDownloadPosition();
            next->setBandwidthLimited(false);
            next->setChoked(false);
        }
        return;
    }
    if (_currentDownloadLimit > 0) {
        _downloadGrants.takeBack(key, qMax<qint64>(0, key->bandwidthQuota()));
        _downloadGrants.forget(key);
        shareWindow(_downloadJobList, _currentDownloadLimit, absoluteDownloadShare(),
            &_downloadGrants, _clock());
        return;
    }
    if (_currentDownloadLimit == 0 || key->isChoked())
        return;
    takeBackQuota(key, &_downloadBudget);
    shareBudget(_downloadJobList, _downloadPeriodTotal, &_downloadBudget);
}

void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit.loadAcquire();
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        // The old total and budget were worked out for the previous limit. Clearing them keeps
        // later registrations from sharing them out, and under a relative limit lets the next one
        // start a measurement.
        startUploadPeriod(0);
        // Every device is in both upload lists, so walking one reaches them all. Only the flags
        // change here; quotas follow from the next absolute tick or from the relative cycle, and
        // under a relative limit the devices stay choked until that cycle reaches them.
        for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
            device->setBandwidthLimited(_currentUploadLimit != 0);
            device->setChoked(_currentUploadLimit < 0);
        }
    }

    const qint64 newDownloadLimit = _propagator->_downloadLimit.loadAcquire();
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        startDownloadPeriod(0);
        for (GETFileJob *job : qAsConst(_downloadJobList)) {
            job->setBandwidthLimited(_currentDownloadLimit != 0);
            job->setChoked(_currentDownloadLimit < 0);
        }
    }
}

qint64 BandwidthManager::absoluteDownloadShare() const
{
    // A limit of 1000 gives 100 per interval. A limit of 5 would give 0 and is raised to 1; the
    // grant window still holds the second's total to 5.
    return qMax<qint64>(1, _currentDownloadLimit / downloadIntervalsPerSecond);
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    renewUploadQuotas();
}

void BandwidthManager::absoluteDownloadTimerExpired()
{
    renewDownloadQuotas();
}

void BandwidthManager::uploadTopUpTimerExpired()
{
    renewUploadQuotas();
}

void BandwidthManager::downloadTopUpTimerExpired()
{
    renewDownloadQuotas();
}

void BandwidthManager::renewUploadQuotas()
{
    const milliseconds now = _clock();
    if (_currentUploadLimit > 0
        && !renewQuotas(_absoluteUploadDeviceList, _currentUploadLimit, _currentUploadLimit, &_uploadGrants, now))
        _uploadTopUpTimer.start(int(qMax<qint64>(1, _uploadGrants.untilOldestExpires(now).count())));
}

void BandwidthManager::renewDownloadQuotas()
{
    const milliseconds now = _clock();
    // Compares a tenth's share with what the full second's limit leaves, so a download tick is
    // held back only when the last second's grants nearly reach the limit.
    if (_currentDownloadLimit > 0
        && !renewQuotas(_downloadJobList, _currentDownloadLimit, absoluteDownloadShare(),
            &_downloadGrants, now))
        _downloadTopUpTimer.start(int(qMax<qint64>(1, _downloadGrants.untilOldestExpires(now).count())));
}

void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // Runs in every mode, so that a switch to relative limiting is served soon.
    _relativeUploadMeasuringTimer.start();

    if (!usingRelativeUploadLimit())
        return;
    // A device that starts while none is measured is measured at once.
    _uploadMeasuring = true;
    _uploadMeasuredBefore = 0;
    startUploadPeriod(0);
    if (_relativeUploadDeviceList.isEmpty())
        return;

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting measuring";

    // Moving the head to the end makes the list a round robin, so that one slow or stalled device
    // does not set the measured speed every time.
    _relativeLimitCurrentMeasuredDevice = _relativeUploadDeviceList.takeFirst();
    _relativeUploadDeviceList.append(_relativeLimitCurrentMeasuredDevice);
    _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(_relativeLimitCurrentMeasuredDevice);

    _relativeLimitCurrentMeasuredDevice->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredDevice->setChoked(false);
    // With the others choked, the measured device does not compete with them for the line, and its
    // progress reflects what the line can carry.
    for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
        if (device != _relativeLimitCurrentMeasuredDevice) {
            device->setBandwidthLimited(true);
            device->setChoked(true);
        }
    }
}

void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    // The state is copied and cleared before the early returns, so that no exit leaves a finished
    // measurement marked as running or its bytes to be counted again.
    const bool measuring = _uploadMeasuring;
    const qint64 measuredBefore = _uploadMeasuredBefore;
    _uploadMeasuring = false;
    _uploadMeasuredBefore = 0;
    if (!usingRelativeUploadLimit() || (_relativeUploadDeviceList.isEmpty() && measuredBefore == 0)) {
        _relativeUploadDelayTimer.setInterval(idleDelayMsec);
        _relativeUploadDelayTimer.start();
        return;
    }
    // Reached when the timer ran without a measurement, for instance because the limit became
    // relative meanwhile. Bytes from devices that ended during a real measurement are enough to go
    // on, even with no device left.
    if (!_relativeLimitCurrentMeasuredDevice && (!measuring || measuredBefore == 0)) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(idleDelayMsec);
        _relativeUploadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting Delay";

    qint64 difference = measuredBefore;
    if (const UploadDevice *measured = _relativeLimitCurrentMeasuredDevice) {
        const qint64 progressNow = uploadProgress(measured);
        difference += progressNow - _relativeUploadLimitProgressAtMeasuringRestart;
        qCDebug(lcBandwidthManager) << _relativeUploadLimitProgressAtMeasuringRestart << progressNow << difference;
        qCDebug(lcBandwidthManager) << difference / 1024 << "kB =>"
                                    << qint64(difference / measuringIntervalMsec * 1000.0 / 1024)
                                    << "kB/sec on full speed (" << measured->confirmedProgress()
                                    << measured->readPosition()
                                    << qAbs(measured->confirmedProgress() - measured->readPosition()) << ")";
    }

    const qint64 percent = clampedPercent(_currentUploadLimit);
    _relativeUploadDelayTimer.setInterval(int(delayAfterMeasuring(percent)));
    _relativeUploadDelayTimer.start();

    // Devices that start in the throttled period share what those there now leave.
    const qint64 quotaPerDevice =
        qint64((percent / 100.0) * difference / qMax(1, _relativeUploadDeviceList.count()) + 1.0);
    startUploadPeriod(qint64((percent / 100.0) * difference));
    // Because of the rounding up, devices that are present take the whole total and the budget
    // ends at zero: 1,000,000 - 1,000,004 is cut to 0. Later arrivals then live on returned quota.
    // With no device present the full 1,000,000 stays available.
    _uploadBudget = qMax<qint64>(0, _uploadBudget - quotaPerDevice * _relativeUploadDeviceList.count());
    for (UploadDevice *device : qAsConst(_relativeUploadDeviceList)) {
        device->setBandwidthLimited(true);
        device->setChoked(false);
        device->giveBandwidthQuota(quotaPerDevice);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << device;
    }
    // From here on the device counts as an ordinary one, so if it ends, unregisterUploadDevice()
    // returns its quota instead of handing on a measurement.
    _relativeLimitCurrentMeasuredDevice = nullptr;
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    _relativeDownloadMeasuringTimer.start();

    if (!usingRelativeDownloadLimit())
        return;
    _downloadMeasuring = true;
    _downloadMeasuredBefore = 0;
    startDownloadPeriod(0);
    if (_downloadJobList.isEmpty()) {
        qCDebug(lcBandwidthManager) << _downloadJobList.count() << "No jobs?";
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting measuring";

    // Turn-taking works as for uploads, but on the one list that the absolute mode also uses.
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
    const bool measuring = _downloadMeasuring;
    const qint64 measuredBefore = _downloadMeasuredBefore;
    _downloadMeasuring = false;
    _downloadMeasuredBefore = 0;
    if (!usingRelativeDownloadLimit() || (_downloadJobList.isEmpty() && measuredBefore == 0)) {
        _relativeDownloadDelayTimer.setInterval(idleDelayMsec);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob && (!measuring || measuredBefore == 0)) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(idleDelayMsec);
        _relativeDownloadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting Delay";

    qint64 difference = measuredBefore;
    if (const GETFileJob *measured = _relativeLimitCurrentMeasuredJob) {
        const qint64 positionNow = measured->currentDownloadPosition();
        difference += positionNow - _relativeDownloadLimitProgressAtMeasuringRestart;
        qCDebug(lcBandwidthManager) << _relativeDownloadLimitProgressAtMeasuringRestart << positionNow << difference;
        qCDebug(lcBandwidthManager) << difference / 1024 << "kB =>"
                                    << qint64(difference / measuringIntervalMsec * 1000.0 / 1024)
                                    << "kB/sec on full speed (" << positionNow;
    }

    const qint64 percent = clampedPercent(_currentDownloadLimit);
    _relativeDownloadDelayTimer.setInterval(int(delayAfterMeasuring(percent)));
    _relativeDownloadDelayTimer.start();

    qint64 quota = qint64((percent / 100.0) * difference);
    // Taken off only when more than the allowance is there, so the quota cannot fall to zero or
    // below: 100,000 becomes 79,520, while 15,000 stays as it is.
    if (quota > downloadBufferAllowance) {
        qCInfo(lcBandwidthManager) << "ADJUSTING QUOTA FROM " << quota << " TO " << quota - downloadBufferAllowance;
        quota -= downloadBufferAllowance;
    }
    // Three jobs sharing 79,520 get 26,507 each. That is 79,521 together, so the budget below is
    // cut to zero.
    const qint64 quotaPerJob = quota / qMax(1, _downloadJobList.count()) + 1;
    // The total is set after the allowance came off, so jobs that register later also share the
    // reduced amount.
    startDownloadPeriod(quota);
    _downloadBudget = qMax<qint64>(0, _downloadBudget - quotaPerJob * _downloadJobList.count());
    for (GETFileJob *job : qAsConst(_downloadJobList)) {
        job->setBandwidthLimited(true);
        job->setChoked(false);
        job->giveBandwidthQuota(quotaPerJob);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << job;
    }
    _relativeLimitCurrentMeasuredJob = nullptr;
}

} // namespace KZM
