#include "utility.h"

#include <QtTest>

using namespace KZM;

class TestUtility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void testConcatUrlPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("queryItem");
        QTest::addColumn<QString>("expected");

        QTest::newRow("slash on both sides") << "https://h/c/" << "/remote.php/webdav" << "" << "https://h/c/remote.php/webdav";
        QTest::newRow("slash on neither side") << "https://h/c" << "ocs/v1.php/cloud/user" << "" << "https://h/c/ocs/v1.php/cloud/user";
        QTest::newRow("trailing slash of the path kept") << "https://h" << "remote.php/dav/" << "" << "https://h/remote.php/dav/";
        QTest::newRow("empty path keeps the url") << "https://h/c/" << "" << "" << "https://h/c/";
        QTest::newRow("percent is encoded") << "https://h/" << "a/100%.txt" << "" << "https://h/a/100%25.txt";
        QTest::newRow("hash is encoded") << "https://h/" << "a/#1.txt" << "" << "https://h/a/%231.txt";
        QTest::newRow("question mark is encoded") << "https://h/" << "what?.txt" << "" << "https://h/what%3F.txt";
        QTest::newRow("blank is encoded") << "https://h/" << "my file.txt" << "" << "https://h/my%20file.txt";
        QTest::newRow("query is set") << "https://h/" << "ocs/v2.php/cloud/capabilities" << "format=json" << "https://h/ocs/v2.php/cloud/capabilities?format=json";
    }

    void testConcatUrlPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, queryItem);
        QFETCH(QString, expected);

        QUrlQuery query;
        if (!queryItem.isEmpty())
            query.addQueryItem(queryItem.section(QLatin1Char('='), 0, 0), queryItem.section(QLatin1Char('='), 1));
        QCOMPARE(Utility::concatUrlPath(QUrl(base), path, query).toString(QUrl::FullyEncoded), expected);
        QCOMPARE(Utility::concatUrlPath(base, path, query).toString(QUrl::FullyEncoded), expected);
    }

    void testOctetsToString_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");

        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a kilobyte") << qint64(1023) << "1,023 B";
        QTest::newRow("one kilobyte has one decimal") << qint64(1024) << "1.0 KB";
        QTest::newRow("small values round to one decimal") << qint64(1536) << "1.5 KB";
        QTest::newRow("ten and above are whole") << qint64(10 * 1024) << "10 KB";
        QTest::newRow("megabytes") << qint64(5) * 1024 * 1024 << "5.0 MB";
        QTest::newRow("gigabytes") << qint64(123) * 1024 * 1024 * 1024 << "123 GB";
        QTest::newRow("terabytes do not grow further") << qint64(2048) * 1024 * 1024 * 1024 * 1024 << "2,048 TB";
    }

    void testOctetsToString()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(Utility::octetsToString(bytes), expected);
    }
};

QTEST_GUILESS_MAIN(TestUtility)
#include "testutility.moc"
