// Permission letters from the server and the 16 bits the journal stores.

#include "remotepermissions.h"

#include <QtTest>

using KZM::RemotePermissions;

// Bit 0x1 says that the server reported permissions at all, and the letters take the bits above
// it. The rows keep unknown (0) apart from known but nothing allowed (1).
class TestRemotePermissions : public QObject
{
    Q_OBJECT

private slots:
    void testParseAndPrint_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("printed");

        QTest::newRow("absent property is null") << QString() << 0 << "";
        QTest::newRow("empty text is known, nothing allowed") << "" << 0x1 << "";
        QTest::newRow("write") << "W" << (0x1 | 0x2) << "W";
        // Nine letters fill the bits 0x2 to 0x200, and the known bit 0x1 completes 0x3ff.
        QTest::newRow("every letter") << "WDNVCKRSM" << 0x3ff << "WDNVCKRSM";
        QTest::newRow("printed in table order") << "MSRKCVNDW" << 0x3ff << "WDNVCKRSM";
        QTest::newRow("mounted") << "M" << (0x1 | 0x200) << "M";
        QTest::newRow("shared and reshare") << "SR" << (0x1 | 0x80 | 0x100) << "RS";
        QTest::newRow("unknown letters ignored") << "XW?z" << (0x1 | 0x2) << "W";
        QTest::newRow("lower case is not a letter") << "w" << 0x1 << "";
    }

    void testParseAndPrint()
    {
        QFETCH(QString, text);
        QFETCH(int, raw);
        QFETCH(QString, printed);

        const RemotePermissions perms = RemotePermissions::fromServerString(text);
        QCOMPARE(int(perms.rawValue()), raw);
        QCOMPARE(perms.toString(), printed);
        // QString compares null and empty as equal, so the printed text can't separate the first
        // two rows; the raw value and isNull() do.
        QCOMPARE(perms.isNull(), text.isNull());

        const QByteArray latin1 = text.toLatin1();
        // toLatin1() of a null string still gives a valid pointer to an empty text, so null has to
        // be passed as nullptr by hand.
        QCOMPARE(RemotePermissions(text.isNull() ? nullptr : latin1.constData()), perms);
        QCOMPARE(RemotePermissions::fromRawValue(perms.rawValue()), perms);
    }

    void testBits()
    {
        RemotePermissions perms;
        QVERIFY(perms.isNull());
        QVERIFY(!perms.hasPermission(RemotePermissions::CanWrite));

        // What the listing does for a share: set "shared" and mark the value as reported.
        perms.setPermission(RemotePermissions::IsShared);
        QVERIFY(!perms.isNull());
        QVERIFY(perms.hasPermission(RemotePermissions::IsShared));
        // IsShared is 0x100; setPermission() adds the known bit 0x1 by itself, which is why a
        // fresh value stops being null.
        QCOMPARE(int(perms.rawValue()), 0x101);

        // Inside mounted storage: the mount bit goes, the "below a mount" bit comes.
        perms = RemotePermissions::fromServerString(QStringLiteral("WM"));
        perms.unsetPermission(RemotePermissions::IsMounted);
        perms.setPermission(RemotePermissions::IsMountedSub);
        // No letter stands for 0x400, so the text shows only W, and a value rebuilt from that text
        // would lose the bit.
        QCOMPARE(int(perms.rawValue()), 0x1 | 0x2 | 0x400);
        QCOMPARE(perms.toString(), QStringLiteral("W"));
        QVERIFY(perms != RemotePermissions::fromServerString(QStringLiteral("W")));
    }

    void testTravelsInVariants()
    {
        const RemotePermissions perms = RemotePermissions::fromServerString(QStringLiteral("DR"));
        QMap<QString, RemotePermissions> map { { QStringLiteral("a/"), perms } };
        const QVariant v = QVariant::fromValue(map);
        // value() returns a default map when the stored type differs, and the lookup would then
        // give a null value unlike perms.
        QCOMPARE(v.value<decltype(map)>().value(QStringLiteral("a/")), perms);
        QCOMPARE(sizeof(RemotePermissions), sizeof(quint16));
    }
};

QTEST_GUILESS_MAIN(TestRemotePermissions)
#include "testremotepermissions.moc"
