/*
 * Answers desktop notification calls on the session bus and records them in two parallel lists,
 * where the same index belongs to the same notification. registerService() has to succeed before
 * the tested program sends anything.
 */
#include "fakenotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace KZM {
namespace Test {

    bool FakeNotifications::registerService()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The object is exported before the name is claimed, so a caller that sees the name finds
        // the object behind it.
        return bus.isConnected()
            && bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots)
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    void FakeNotifications::unregisterService()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    uint FakeNotifications::Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        // The test programs share one session bus: while this one owns the name, the others' notifications
        // arrive here too.
        if (calledFromDBus() && message().service() != connection().baseService())
            return 0;
        summaries.append(summary);
        bodies.append(body);
        // Ids follow the list size: the first recorded notification gets 1, the second 2, while a
        // foreign one got 0.
        return uint(summaries.size());
    }

} // namespace Test
} // namespace KZM
