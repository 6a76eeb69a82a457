#include "usernotification.h"

#include "theme.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace KZM {

namespace {
    const char notificationsService[] = "org.freedesktop.Notifications";
}

bool canSendUserNotification()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString service = QLatin1String(notificationsService);
    if (bus.interface()->isServiceRegistered(service))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

void sendUserNotification(const QString &title, const QString &message)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(notificationsService),
        QStringLiteral("/org/freedesktop/Notifications"), QLatin1String(notificationsService), QStringLiteral("Notify"));
    // Application, no notification to replace, no icon, summary, body, no actions, no hints, server's time-out.
    call << Theme::instance()->appNameGUI() << uint(0) << QString() << title << message << QStringList()
         << QVariantMap() << int(-1);
    QDBusConnection::sessionBus().asyncCall(call);
}

} // namespace KZM
