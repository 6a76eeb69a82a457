/*
 * Plays the desktop's notification service on the session bus and checks what
 * sendUserNotification() hands to it. initTestCase() registers the fake first; each row then sets
 * its capabilities, clears what it recorded and sends one message.
 */
#include "fakenotifications.h"
#include "usernotification.h"

#include <QDBusConnection>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

class TestUserNotification : public QObject
{
    Q_OBJECT

    FakeNotifications _service;

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the tests run in a private session bus");
        QVERIFY(_service.registerService());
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
        // Changes from row to row within one process, so an answer remembered from an earlier row
        // would give the wrong body.
        _service.capabilities = capabilities;
        _service.summaries.clear();
        _service.bodies.clear();

        sendUserNotification(QStringLiteral("A & B"), QStringLiteral("<b>Tom & Jerry</b>.txt"));
        // The message travels over D-Bus and arrives only while the event loop runs, hence the
        // retrying comparison.
        QTRY_COMPARE(_service.bodies, QStringList { body });
        QCOMPARE(_service.summaries, QStringList { "A & B" });
    }
};

QTEST_GUILESS_MAIN(TestUserNotification)
#include "testusernotification.moc"
