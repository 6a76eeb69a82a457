/*
 * Talks to the desktop's notification service over the D-Bus session bus. One function tells
 * whether the service runs or can be started; the other asks for its capabilities, prepares the
 * body to match and sends the notification.
 */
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
    // Tested first because the calls below go through bus.interface(), which needs a connection.
    if (!bus.isConnected())
        return false;
    const QString service = QLatin1String(notificationsService);
    if (bus.interface()->isServiceRegistered(service))
        return true;
    // A service that is not running may still be one the bus starts on demand, so it counts as
    // available.
    const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

namespace {
    QDBusMessage notificationsCall(const QString &method)
    {
        return QDBusMessage::createMethodCall(QLatin1String(notificationsService),
            QStringLiteral("/org/freedesktop/Notifications"), QLatin1String(notificationsService), method);
    }

    // A service with body markup reads "<" and "&" in the body as markup; file names may hold both.
    bool bodyIsMarkup()
    {
        // Waits up to 2000 ms; an error or a missing answer makes the reply invalid, and the body
        // is then sent unescaped.
        const QDBusReply<QStringList> capabilities =
            QDBusConnection::sessionBus().call(notificationsCall(QStringLiteral("GetCapabilities")), QDBus::Block, 2000);
        return capabilities.isValid() && capabilities.value().contains(QLatin1String("body-markup"));
    }
}

void sendUserNotification(const QString &title, const QString &message)
{
    QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
    const QString body = bodyIsMarkup() ? message.toHtmlEscaped() : message;
    // Application, no notification to replace, no icon, summary, body, no actions, no hints, server's time-out.
    call << Theme::instance()->appNameGUI() << uint(0) << QString() << title << body << QStringList()
         << QVariantMap() << int(-1);
    QDBusConnection::sessionBus().asyncCall(call);
}

} // namespace KZM
