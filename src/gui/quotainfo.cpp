/*
 * Polls the server for used and available bytes while it is active and the account is connected
 * with ready credentials. State changes and setActive() lead to slotAccountStateChanged(), which
 * queries at once or waits out the rest of the interval. slotCheckQuota() sends the query, and its
 * answer or failure restarts the single-shot timer, so the next round is scheduled only after the
 * last one has ended.
 */
#include "quotainfo.h"

#include "abstractcredentials.h"
#include "accountstate.h"
#include "networkjobs.h"
#include "theme.h"

#include <cmath>
#include <limits>

namespace KZM {

using namespace std::chrono_literals;

namespace {
    constexpr std::chrono::milliseconds defaultIntervalT = 30000ms;
    constexpr std::chrono::milliseconds failIntervalT = 5000ms;

    qint64 bytesOf(const QVariant &value)
    {
        // Servers may send fractions; what is no number counts as nothing, what is out of range as its end.
        const double bytes = std::trunc(value.toDouble());
        if (!std::isfinite(bytes))
            return 0;
        // As a double the maximum rounds up to 2^63, which qint64 cannot hold, hence ">=";
        // converting a value out of range would be undefined.
        if (bytes >= static_cast<double>(std::numeric_limits<qint64>::max()))
            return std::numeric_limits<qint64>::max();
        if (bytes <= static_cast<double>(std::numeric_limits<qint64>::min()))
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(bytes);
    }

    // @p available is not negative; only a sum above the range can overflow.
    qint64 saturatedSum(qint64 used, qint64 available)
    {
        // Compared by subtraction, so the test itself cannot overflow: with 10 below the maximum
        // used and 20 available, the result is the maximum.
        if (used > 0 && used > std::numeric_limits<qint64>::max() - available)
            return std::numeric_limits<qint64>::max();
        return used + available;
    }
}

QuotaInfo::QuotaInfo(AccountState *accountState, QObject *parent, SteadyClock clock)
    : QObject(parent)
    , _accountState(accountState)
    , _jobRestartTimer(this)
    , _clock(std::move(clock))
{
    connect(accountState, &AccountState::stateChanged, this, &QuotaInfo::slotAccountStateChanged);
    connect(&_jobRestartTimer, &QTimer::timeout, this, &QuotaInfo::slotCheckQuota);
    _jobRestartTimer.setObjectName(QStringLiteral("quotaRestartTimer"));
    _jobRestartTimer.setSingleShot(true);
}

void QuotaInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

void QuotaInfo::slotAccountStateChanged()
{
    if (!canGetQuota()) {
        _jobRestartTimer.stop();
        return;
    }

    // With the last answer 10 s old the timer gets the remaining 20 s; from 30 s on, or without an
    // answer so far, the query goes out now. Quick reconnects thus do not flood the server.
    if (!_lastQuotaRecieved || _clock() - *_lastQuotaRecieved >= defaultIntervalT) {
        slotCheckQuota();
        return;
    }
    _jobRestartTimer.start(defaultIntervalT - (_clock() - *_lastQuotaRecieved));
}

void QuotaInfo::slotRequestFailed()
{
    // Both values are reset without quotaUpdated(), and the time of the last answer stays, so a
    // state change may query before the 5 s are over.
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(failIntervalT);
}

bool QuotaInfo::canGetQuota() const
{
    if (!_accountState || !_active)
        return false;
    const AccountPtr account = _accountState->account();
    return _accountState->isConnected() && account->credentials() && account->credentials()->ready();
}

QString QuotaInfo::quotaBaseFolder() const
{
    return Theme::instance()->quotaBaseFolder();
}

void QuotaInfo::slotCheckQuota()
{
    // The timer is not restarted here; the next state change or setActive() resumes polling.
    if (!canGetQuota())
        return;

    if (_job) {
        // The old query's answer would be stale by now.
        _job->deleteLater();
    }

    AccountPtr account = _accountState->account();
    _job = new PropfindJob(account, quotaBaseFolder(), this);
    _job->setProperties(QList<QByteArray>() << "quota-available-bytes" << "quota-used-bytes");
    connect(_job.data(), &PropfindJob::result, this, &QuotaInfo::slotUpdateLastQuota);
    connect(_job.data(), &AbstractNetworkJob::networkError, this, &QuotaInfo::slotRequestFailed);
    _job->start();
}

void QuotaInfo::slotUpdateLastQuota(const QVariantMap &result)
{
    // The total is derived: 2000 used and 3000 available give 5000, while an available value of -3
    // becomes the total itself.
    const qint64 avail = bytesOf(result.value(QStringLiteral("quota-available-bytes")));
    _lastQuotaUsedBytes = bytesOf(result.value(QStringLiteral("quota-used-bytes")));
    // Negative available bytes are the server's codes for a quota it cannot tell; passed on as they are.
    if (avail < 0)
        _lastQuotaTotalBytes = avail;
    else
        _lastQuotaTotalBytes = saturatedSum(_lastQuotaUsedBytes, avail);
    emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    _jobRestartTimer.start(defaultIntervalT);
    // Only an answer sets this time, which slotAccountStateChanged() measures the interval from.
    _lastQuotaRecieved = _clock();
}

} // namespace KZM
