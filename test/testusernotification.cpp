#include "usernotification.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QVariantMap>
#include <QtTest>

using namespace KZM;

// A desktop notification service registered by the test itself on its private session bus.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList capabilities;
    QStringList summaries;
    QStringList bodies;

public slots:
    QStringList GetCapabilities() { return capabilities; }

    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        summaries.append(summary);
        bodies.append(body);
        return uint(summaries.size());
    }
};

class TestUserNotification : public QObject
{
    Q_OBJECT

    FakeNotifications _service;

private slots:
    void initTestCase()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY2(bus.isConnected(), "the tests run in a private session bus");
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &_service,
            QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(canSendUserNotification());
    }

    // The body is escaped exactly when the service reads markup in it; the summary is plain text either way.
    void testBodyFollowsTheServiceMarkup_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        const QString name = QStringLiteral("<b>Tom & Jerry</b>.txt");
        QTest::newRow("markup") << QStringList { "body", "body-markup" } << name.toHtmlEscaped();
        QTest::newRow("plain") << QStringList { "body" } << name;
        QTest::newRow("no capabilities") << QStringList() << name;
    }

    void testBodyFollowsTheServiceMarkup()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        _service.capabilities = capabilities;
        _service.summaries.clear();
        _service.bodies.clear();

        sendUserNotification(QStringLiteral("A & B"), QStringLiteral("<b>Tom & Jerry</b>.txt"));
        QTRY_COMPARE(_service.bodies, QStringList { body });
        QCOMPARE(_service.summaries, QStringList { "A & B" });
    }
};

QTEST_GUILESS_MAIN(TestUserNotification)
#include "testusernotification.moc"
