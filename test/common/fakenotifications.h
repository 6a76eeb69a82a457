#pragma once

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace KZM {
namespace Test {

    /**
     * A desktop notification service ("org.freedesktop.Notifications") that the test registers on the session
     * bus: it keeps the summary and body of every notification its own program sends, in order. Only one test
     * program can hold the name at a time (CTest's lock "desktop-notifications").
     */
    class FakeNotifications : public QObject, protected QDBusContext
    {
        Q_OBJECT
        Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

    public:
        /** Registers the service on the session bus; false when the bus or the name is not to be had. */
        bool registerService();
        /** Gives the name up again, so that other programs on the bus go without the service. */
        void unregisterService();

        QStringList capabilities;
        QStringList summaries;
        QStringList bodies;

    public Q_SLOTS:
        QStringList GetCapabilities() { return capabilities; }
        uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
            const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout);
    };

} // namespace Test
} // namespace KZM
