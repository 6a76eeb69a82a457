#pragma once

#include "activitydata.h"

#include <QIcon>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QPointer>

namespace KZM {

class AccountState;
class JsonApiJob;

/**
 * One fetch of an account's server notifications: asks the server (with the ETag of the last answer),
 * turns the answer into notification entries with their actions and a "Dismiss" action, starts the icon
 * downloads, reports the list with newNotificationList() and then deletes itself, on every outcome. Nothing is
 * reported when there is nothing new or the fetch fails. Main thread only.
 */
class ServerNotificationHandler : public QObject
{
    Q_OBJECT
public:
    /** @p accountState is not owned; a fetch stops when it goes away. */
    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);

    /** newNotificationList() holds at most this many, the first ones in the server's order. */
    static constexpr int maxNotifications = 200;
    /**
     * Largest answer a fetch takes: what the list keeps, with long texts and many actions, takes far less. The
     * answer is parsed whole on the main thread, so that it must stay small.
     */
    static constexpr qint64 maxReplyBytes = qint64(2) << 20;
    /** Of a notification's actions only the first this many (server's order) are offered, then its "Dismiss". */
    static constexpr int maxActions = 20;

    /** Notification icons by notification id, for every account and the whole process. */
    static QMap<qlonglong, QIcon> iconCache;

public Q_SLOTS:
    void slotFetchNotifications();

Q_SIGNALS:
    void newNotificationList(const KZM::ActivityList &list);

private Q_SLOTS:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotIconDownloaded(const QByteArray &iconData);

private:
    static void storeIcon(qlonglong id, const QByteArray &iconData);
    Activity notificationFromJson(const QJsonObject &json, const AccountState &accountState) const;

    QPointer<AccountState> _accountState;
    QPointer<JsonApiJob> _notificationJob;
};

} // namespace KZM
