#pragma once

#include "steadyclock.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <optional>

namespace KZM {

class AccountState;
class PropfindJob;

/**
 * Polls the storage quota of one account every 30 s while it is active and the account is connected with
 * ready credentials, and reports each answer with quotaUpdated(). A failed query is retried after 5 s. Main
 * thread only.
 */
class QuotaInfo : public QObject
{
    Q_OBJECT
public:
    /** Sends nothing until setActive(true). @p clock times the pause between answers. */
    explicit QuotaInfo(AccountState *accountState, QObject *parent = nullptr, SteadyClock clock = systemSteadyClock());

    /** Switches polling on or off; on: queries now unless the last answer is younger than 30 s. */
    void setActive(bool active);

    qint64 lastQuotaTotalBytes() const { return _lastQuotaTotalBytes; }
    qint64 lastQuotaUsedBytes() const { return _lastQuotaUsedBytes; }

    /** The server path whose quota is asked for. */
    QString quotaBaseFolder() const;

public Q_SLOTS:
    void slotCheckQuota();

Q_SIGNALS:
    /** After every answer: @p total is used + available, or the server's negative code for available. */
    void quotaUpdated(qint64 total, qint64 used);

private Q_SLOTS:
    void slotUpdateLastQuota(const QVariantMap &result);
    void slotAccountStateChanged();
    void slotRequestFailed();

private:
    Q_DISABLE_COPY(QuotaInfo)

    bool canGetQuota() const;

    QPointer<AccountState> _accountState;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    std::optional<std::chrono::milliseconds> _lastQuotaRecieved;
    bool _active = false;
    QPointer<PropfindJob> _job;
    SteadyClock _clock;
};

} // namespace KZM
