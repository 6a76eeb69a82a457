/*
 * Runs a single fetch from request to finished list, as a chain of slots around one JSON job.
 * slotFetchNotifications() checks the account state and starts the job; the job's header signal
 * stores the new ETag on the account state, and its JSON signal builds the entries, emits them and
 * schedules the handler's deletion. Once the job is started, only the JSON signal ends the
 * handler's life, so each branch of that slot has to call deleteLater(). Icon downloads are
 * detached from the handler and fill the static cache later, keyed by notification id.
 */
#include "servernotificationhandler.h"

#include "abstractcredentials.h"
#include "accountstate.h"
#include "capabilities.h"
#include "guiutility.h"
#include "jsonapijob.h"
#include "notificationconfirmjob.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPixmap>
#include <QUrlQuery>

#include <algorithm>

namespace KZM {

Q_LOGGING_CATEGORY(lcServerNotification, "corbelle.gui.servernotification", QtInfoMsg)

namespace {
    // Used both for the listing request and, with "/" and the id appended, as the target of the
    // "Dismiss" action, so a change here moves both.
    const char notificationsPathC[] = "ocs/v2.php/apps/notifications/api/v2/notifications";
    const char propertyAccountStateC[] = "kz_account_state";
    const char propertyActivityIdC[] = "activityId";
}

QMap<qlonglong, QIcon> ServerNotificationHandler::iconCache;

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
    Activity::registerMetaTypes();
}

// Each early return schedules the handler's deletion, because without a job no later signal would
// do it. A caller therefore needs a new handler for the next fetch.
void ServerNotificationHandler::slotFetchNotifications()
{
    if (!_accountState || !_accountState->isConnected()) {
        deleteLater();
        return;
    }
    const AccountPtr account = _accountState->account();
    if (!account->credentials() || !account->credentials()->ready()) {
        deleteLater();
        return;
    }
    const Capabilities capabilities = account->capabilities();
    // Only valid capabilities can rule the fetch out: while they are not valid, the request is
    // made anyway and the server's answer decides.
    if (capabilities.isValid() && !capabilities.notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return;
    }

    _notificationJob = new JsonApiJob(account, QLatin1String(notificationsPathC), this);
    _notificationJob->setMaxReplySize(maxReplyBytes);
    connect(_notificationJob.data(), &JsonApiJob::jsonReceived, this, &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob.data(), &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    _notificationJob->setProperty(propertyAccountStateC, QVariant::fromValue<QObject *>(_accountState.data()));
    // Sends back the ETag kept from an earlier 200 answer. A server whose list is unchanged can
    // then reply 304 without a body, which slotNotificationsReceived() ends without a list.
    _notificationJob->addRawHeader("If-None-Match", _accountState->notificationsEtagResponseHeader());
    _notificationJob->start();
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Other answers leave the stored ETag alone: after a 304 it still describes the current list,
    // and an error page's value would not belong to a list at all.
    if (statusCode != 200)
        return;
    qCWarning(lcServerNotification) << "New Notification ETag Response Header received " << value;
    // The state the fetch was made for; gone when the account was removed meanwhile.
    if (_accountState)
        _accountState->setNotificationsEtagResponseHeader(value);
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    // An answer stopped on its way (too large, cut off) keeps the status of its head, and brings no list.
    if (statusCode == 200 && json.isNull()) {
        qCWarning(lcServerNotification) << "Notifications failed:"
                                        << (_notificationJob ? _notificationJob->errorString() : QString());
        deleteLater();
        return;
    }
    // 304 is the ordinary result of a poll with nothing new. It ends like a failure, without
    // newNotificationList(), so receivers keep what they already show.
    if (statusCode != 200) {
        if (statusCode == 304)
            qCWarning(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        else
            qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        deleteLater();
        return;
    }
    if (!_accountState) {
        deleteLater();
        return;
    }

    // A missing or mistyped "ocs" or "data" turns into an empty array here, so a 200 answer with
    // other JSON still emits a list, an empty one.
    const QJsonArray notifications = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    // Every entry becomes a row, a log line, perhaps a message and an icon download, and every action a menu
    // entry: lists of any length would hold the main thread for as long as the server likes.
    ActivityList list;
    for (const QJsonValue &element : notifications) {
        // Tested before appending, so the list stops at exactly maxNotifications. With 250
        // objects, 200 are taken and the 201st pass logs and leaves the loop. Elements that are
        // not objects are skipped and do not count.
        if (list.size() == maxNotifications) {
            qCWarning(lcServerNotification) << "The server listed" << notifications.size()
                                            << "notifications; taking the first" << maxNotifications;
            break;
        }
        if (element.isObject())
            list.append(notificationFromJson(element.toObject(), *_accountState));
    }
    emit newNotificationList(list);
    // Deletion waits for the event loop, so slots connected directly to the signal have finished
    // with the list by then.
    deleteLater();
}

// Builds one entry from its JSON. Absent text fields become empty strings instead of rejecting the
// entry, and the account supplies the name, the base for bare links and the server that actions
// are checked against.
Activity ServerNotificationHandler::notificationFromJson(const QJsonObject &json, const AccountState &accountState) const
{
    const AccountPtr account = accountState.account();
    Activity a;
    a._type = Activity::ServerNotificationType;
    a._accountName = account->displayName();
    a._id = Activity::idFromJson(json.value(QStringLiteral("notification_id")));
    a._objectType = json.value(QStringLiteral("object_type")).toString();
    a._subject = json.value(QStringLiteral("subject")).toString();
    a._message = json.value(QStringLiteral("message")).toString();
    a._status = 0;

    const QString icon = json.value(QStringLiteral("icon")).toString();
    if (!icon.isEmpty()) {
        auto *iconJob = new IconJob(QUrl(icon));
        iconJob->setProperty(propertyActivityIdC, a._id);
        // The icon usually arrives after this handler is gone; the cache takes it all the same.
        const qlonglong id = a._id;
        // The job itself is the context object and the lambda captures just the id, not the
        // handler, so the connection outlives the handler's deletion.
        connect(iconJob, &IconJob::jobFinished, iconJob, [id](const QByteArray &iconData) { storeIcon(id, iconData); });
    }

    QUrl link(json.value(QStringLiteral("link")).toString());
    // A bare path is on the account's server; a link with a host of its own keeps its own port.
    if (!link.isEmpty() && link.host().isEmpty()) {
        link.setScheme(account->url().scheme());
        link.setHost(account->url().host());
        link.setPort(account->url().port());
    }
    a._link = link;
    a._dateTime = Activity::timeFromJson(json.value(QStringLiteral("datetime")));

    const QJsonArray actions = json.value(QStringLiteral("actions")).toArray();
    if (actions.size() > maxActions) {
        qCWarning(lcServerNotification) << "Notification" << a._id << "has" << actions.size()
                                        << "actions; taking the first" << maxActions;
    }
    // The limit counts actions looked at, not actions kept. Of 25 actions, the first 20 are
    // examined; if 3 of those are not on the account's server, 17 remain and none of the last five
    // moves up.
    for (int i = 0; i < std::min(int(actions.size()), maxActions); ++i) {
        const QJsonObject actionJson = actions.at(i).toObject();
        ActivityLink al;
        // Labels arrive percent-encoded: "Accept%20all" is shown as "Accept all".
        al._label = QUrl::fromPercentEncoding(actionJson.value(QStringLiteral("label")).toString().toUtf8());
        al._link = actionJson.value(QStringLiteral("link")).toString();
        // An action is a request with the account's login: only to the account's own server.
        if (!Utility::isOnServer(QUrl(al._link), account->url())) {
            qCWarning(lcServerNotification) << "Not offering the action" << al._label << "of notification" << a._id
                                            << ": its link" << al._link << "is not on the account's server";
            continue;
        }
        al._verb = actionJson.value(QStringLiteral("type")).toString().toUtf8();
        al._primary = actionJson.value(QStringLiteral("primary")).toBool();
        a._actionLinks.append(al);
    }

    // Built from the id alone: notification 42 gets a DELETE request to the listing path followed
    // by "/42".
    ActivityLink dismiss;
    dismiss._label = tr("Dismiss");
    dismiss._link = Utility::concatUrlPath(account->url(),
        QLatin1String(notificationsPathC) + QLatin1Char('/') + QString::number(a._id))
                        .toString();
    dismiss._verb = "DELETE";
    dismiss._primary = false;
    // The server may offer a dismissal of its own: one is enough.
    const bool offered = std::any_of(a._actionLinks.cbegin(), a._actionLinks.cend(), [&dismiss](const ActivityLink &l) {
        // The label is compared with the translated "Dismiss", so a server answering in another
        // language would not match. The second test catches that case by the verb, which must be
        // exactly "DELETE", and the same URL.
        return l._label.compare(dismiss._label, Qt::CaseInsensitive) == 0
            || (l._verb == dismiss._verb && QUrl(l._link) == QUrl(dismiss._link));
    });
    if (!offered)
        a._actionLinks.append(dismiss);
    return a;
}

void ServerNotificationHandler::slotIconDownloaded(const QByteArray &iconData)
{
    // sender() is set only while a signal is being delivered; without it there is no id to store
    // the icon under.
    if (sender())
        storeIcon(sender()->property(propertyActivityIdC).toLongLong(), iconData);
}

// Static, so that it needs no living handler. An icon already stored for the id is replaced, and
// data that cannot be decoded leaves a null pixmap, hence an icon without a picture.
void ServerNotificationHandler::storeIcon(qlonglong id, const QByteArray &iconData)
{
    QPixmap pixmap;
    pixmap.loadFromData(iconData);
    iconCache.insert(id, QIcon(pixmap));
}

} // namespace KZM
