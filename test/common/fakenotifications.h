#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace KZM {
namespace Test {

    /**
     * A desktop notification service ("org.freedesktop.Notifications") that the test registers on its own
     * session bus: it keeps the summary and body of every notification it is sent, in order.
     */
    class FakeNotifications : public QObject
    {
        Q_OBJECT
        Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

    public:
        /** Registers the service on the session bus; false when the bus or the name is not to be had. */
        bool registerService();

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
