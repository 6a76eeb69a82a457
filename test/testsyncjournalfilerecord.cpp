// The plain records of the journal: defaults, validity and the numeric file id.

#include "syncjournalfilerecord.h"

#include <QtTest>

using namespace KZM;

// Works on records built in memory, so neither a journal database nor a server is involved.
class TestSyncJournalFileRecord : public QObject
{
    Q_OBJECT

private slots:
    void testDefaults()
    {
        const SyncJournalFileRecord rec;
        QVERIFY(!rec.isValid());
        QVERIFY(rec.path.isNull());
        // Cast to int so that a failed comparison prints the numbers.
        QCOMPARE(int(rec.type), int(ItemTypeSkip));
        QVERIFY(rec.remotePerm.isNull());
        QCOMPARE(rec.inode, quint64(0));
        QCOMPARE(rec.size, qint64(0));

        const SyncJournalErrorBlacklistRecord blacklist;
        QVERIFY(!blacklist.isValid());
        QCOMPARE(blacklist.retryCount, 0);
        QCOMPARE(blacklist.ignoreDuration, qint64(0));

        SyncJournalErrorBlacklistRecord soft;
        soft.file = QStringLiteral("a.txt"); // a soft error: no ignore duration, still an entry
        QVERIFY(soft.isValid());

        const ConflictRecord conflict;
        QVERIFY(!conflict.isValid());
        // The default is -1 rather than 0, because 0 is a real modification time, the epoch.
        QCOMPARE(conflict.baseModtime, qint64(-1));
    }

    void testNumericFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("numeric");

        // The leading digits are taken up to the first other character, then their leading zeros
        // go: 00000042kzdev gives 00000042, then 42.
        QTest::newRow("server form") << QByteArray("00000042kzdev") << QByteArray("42");
        QTest::newRow("no leading zeros") << QByteArray("12345678abc") << QByteArray("12345678");
        // One zero has to stay, or this id would look like one without a number.
        QTest::newRow("all zeros") << QByteArray("00000000kzdev") << QByteArray("0");
        QTest::newRow("digits only") << QByteArray("0000000123") << QByteArray("123");
        QTest::newRow("starts with a letter") << QByteArray("kz00000042") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void testNumericFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, numeric);
        SyncJournalFileRecord rec;
        rec.fileId = fileId;
        // QByteArray treats null and empty as equal, so the last two rows accept either.
        QCOMPARE(rec.numericFileId(), numeric);
    }
};

QTEST_GUILESS_MAIN(TestSyncJournalFileRecord)
#include "testsyncjournalfilerecord.moc"
