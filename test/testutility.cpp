/*
 * Pins down the exact results of the Utility helpers, from URLs, sizes and durations to conflict
 * file names and desktop settings. Most tests are tables whose rows give an input and the full
 * expected text. initTestCase() fixes the locale first, because digit grouping and decimal points
 * follow it. Tests that change the environment or the palette collect their results, restore the
 * old state and check afterwards, since a failed check leaves the slot at once.
 */
#include "testhelpers.h"
#include "utility.h"

#include <QGuiApplication>
#include <QPalette>
#include <QtTest>

#include <climits>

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

        // Base and path are joined by exactly one slash, however many of the two bring one.
        QTest::newRow("slash on both sides") << "https://h/c/" << "/remote.php/webdav" << "" << "https://h/c/remote.php/webdav";
        QTest::newRow("slash on neither side") << "https://h/c" << "ocs/v1.php/cloud/user" << "" << "https://h/c/ocs/v1.php/cloud/user";
        QTest::newRow("trailing slash of the path kept") << "https://h" << "remote.php/dav/" << "" << "https://h/remote.php/dav/";
        // Nothing is appended for an empty path, so the base keeps its trailing slash.
        QTest::newRow("empty path keeps the url") << "https://h/c/" << "" << "" << "https://h/c/";
        // The path is taken as plain text, not as already encoded, so a percent sign in a file
        // name becomes %25.
        QTest::newRow("percent is encoded") << "https://h/" << "a/100%.txt" << "" << "https://h/a/100%25.txt";
        // Left as it is, the hash would start the fragment and cut the name short on the way to
        // the server. The question mark in the next row would start a query in the same way.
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
        // Splits at the first equals sign: section 0 is the key, and everything from section 1 on
        // is the value, further equals signs included.
        if (!queryItem.isEmpty())
            query.addQueryItem(queryItem.section(QLatin1Char('='), 0, 0), queryItem.section(QLatin1Char('='), 1));
        QCOMPARE(Utility::concatUrlPath(QUrl(base), path, query).toString(QUrl::FullyEncoded), expected);
        // The overload for a string base must give the same result as the one for a QUrl.
        QCOMPARE(Utility::concatUrlPath(base, path, query).toString(QUrl::FullyEncoded), expected);
    }

    // Units grow by a factor of 1024. Plain bytes are whole, larger units show one decimal below
    // ten and none from ten on.
    void testOctetsToString_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");

        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a kilobyte") << qint64(1023) << "1,023 B";
        QTest::newRow("one kilobyte has one decimal") << qint64(1024) << "1.0 KB";
        // 1536 / 1024 = 1.5.
        QTest::newRow("small values round to one decimal") << qint64(1536) << "1.5 KB";
        QTest::newRow("ten and above are whole") << qint64(10 * 1024) << "10 KB";
        QTest::newRow("megabytes") << qint64(5) * 1024 * 1024 << "5.0 MB";
        QTest::newRow("gigabytes") << qint64(123) * 1024 * 1024 * 1024 << "123 GB";
        // TB is the last unit, so the number grows instead: 2048 * 1024^4 bytes stay 2,048 TB.
        QTest::newRow("terabytes do not grow further") << qint64(2048) * 1024 * 1024 * 1024 * 1024 << "2,048 TB";
    }

    void testOctetsToString()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(Utility::octetsToString(bytes), expected);
    }

    // Etags are compared as text, so the forms in which a server may send the same one have to end
    // up equal.
    void testNormalizeEtag_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("quoted") << QByteArray("\"5f3a\"") << QByteArray("5f3a");
        QTest::newRow("weak") << QByteArray("W/\"5f3a\"") << QByteArray("5f3a");
        // A web server that compresses an answer may add this suffix, although the file behind it
        // is the same.
        QTest::newRow("gzip suffix") << QByteArray("\"5f3a-gzip\"") << QByteArray("5f3a");
        QTest::newRow("plain") << QByteArray("5f3a") << QByteArray("5f3a");
        // Quotes go only as a pair. A single one is taken as part of the value.
        QTest::newRow("one quote is kept") << QByteArray("\"5f3a") << QByteArray("\"5f3a");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void testNormalizeEtag()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, expected);
        QCOMPARE(Utility::normalizeEtag(etag), expected);
    }

    // The first text uses one rounded unit, the second up to two units.
    void testDurations_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");

        QTest::newRow("zero") << quint64(0) << "0 seconds" << "0 seconds";
        QTest::newRow("one second") << quint64(1000) << "1 second" << "1 second";
        QTest::newRow("seconds round") << quint64(42600) << "43 seconds" << "43 seconds";
        // 90 seconds are 1.5 minutes, which round to 2 in the short text, while the long one
        // splits them into 60 + 30.
        QTest::newRow("a minute and a half") << quint64(90000) << "2 minutes" << "1 minute 30 seconds";
        QTest::newRow("hour and five minutes") << quint64(3900000) << "1 hour" << "1 hour 5 minutes";
        // 3599 seconds are 59.98 minutes. Rounded that makes 60, which has to be shown as 1 hour
        // and not as 60 minutes.
        QTest::newRow("just below an hour") << quint64(3599000) << "1 hour" << "59 minutes 59 seconds";
        // 3599.7 seconds round to 3600 before the split into units. Rounding after it would give
        // "59 minutes 60 seconds".
        QTest::newRow("rounds up to an hour") << quint64(3599700) << "1 hour" << "1 hour";
        // 51 hours are 2.125 days, so the short text drops the 3 hours.
        QTest::newRow("days") << quint64(2 * 86400000ULL + 3 * 3600000ULL) << "2 days" << "2 days 3 hours";
    }

    void testDurations()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void testCompactFormatDouble_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("expected");

        // 42.25 is exact in binary, so this is a true tie, and it must round up to 42.3.
        QTest::newRow("quota percentage") << 42.25 << 1 << "%" << "42.3 %";
        QTest::newRow("trailing zero dropped") << 12.5 << 2 << "" << "12.5";
        // When only zeros follow the decimal point, the point goes too. An empty unit adds no
        // trailing blank.
        QTest::newRow("whole number") << 12.0 << 1 << "" << "12";
        QTest::newRow("no decimals asked") << 1234.0 << 0 << "MB" << "1,234 MB";
    }

    void testCompactFormatDouble()
    {
        QFETCH(double, value);
        QFETCH(int, precision);
        QFETCH(QString, unit);
        QFETCH(QString, expected);
        QCOMPARE(Utility::compactFormatDouble(value, precision, unit), expected);
    }

    void testTimeConversions()
    {
        // An invalid time maps to 0 and not to some arbitrary number.
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime()), qint64(0));
        const QDateTime t(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
        // Two seconds before 1709251200, the start of 1 March 2024 in UTC. The date is a leap day
        // on purpose.
        QCOMPARE(Utility::qDateTimeToTime_t(t), qint64(1709251198));
        // QDateTime compares the moment and not the zone, so it does not matter whether the helper
        // returns local time or UTC.
        QCOMPARE(Utility::qDateTimeFromTime_t(1709251198), t);
    }

    void testConvertSizeToInt_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("expected");
        QTest::newRow("small") << qint64(4096) << 4096;
        QTest::newRow("largest int") << qint64(INT_MAX) << INT_MAX;
        // One more than INT_MAX is 2147483648, which a plain cast would usually turn into a
        // negative size.
        QTest::newRow("too large is clamped") << qint64(INT_MAX) + 1 << INT_MAX;
        // The brackets make this a shift, 2^40. Without them the 40 would be passed to the row as
        // a value of its own.
        QTest::newRow("far too large") << (qint64(1) << 40) << INT_MAX;
    }

    void testConvertSizeToInt()
    {
        QFETCH(qint64, size);
        QFETCH(int, expected);
        QCOMPARE(Utility::convertSizeToInt(size), expected);
    }

    void testEscapeAndFingerprint()
    {
        // The single quote stays as it is; the other four special characters are replaced.
        QCOMPARE(Utility::escape(QStringLiteral("<b>\"Tom\" & 'Jerry'</b>")),
            QStringLiteral("&lt;b&gt;&quot;Tom&quot; &amp; 'Jerry'&lt;/b&gt;"));
        // The flag chooses between a colon and a blank after each pair of digits, with none at the
        // end.
        QCOMPARE(Utility::formatFingerprint("0a1b2c3d", true), QStringLiteral("0a:1b:2c:3d"));
        QCOMPARE(Utility::formatFingerprint("0a1b2c3d", false), QStringLiteral("0a 1b 2c 3d"));
        QCOMPARE(Utility::formatFingerprint("", true), QString());
    }

    void testSortFilenames()
    {
        QStringList names { QStringLiteral("file10.txt"), QStringLiteral("File2.txt"), QStringLiteral("file1.txt"),
            QStringLiteral("alpha") };
        // Numbers are compared by value and case is ignored, so 2 comes before 10. Plain character
        // order would put File2.txt first of all, because capitals sort before small letters.
        Utility::sortFilenames(names);
        QCOMPARE(names, QStringList({ QStringLiteral("alpha"), QStringLiteral("file1.txt"), QStringLiteral("File2.txt"),
                            QStringLiteral("file10.txt") }));
    }

    void testConflictNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");

        // The tag goes before the last dot of the file name, so the copy keeps its type and opens
        // in the same program.
        QTest::newRow("extension") << "a/b/report.txt" << "" << "a/b/report (conflict 2024-05-06 070809).txt";
        QTest::newRow("no extension") << "Makefile" << "" << "Makefile (conflict 2024-05-06 070809)";
        // If a leading dot counted as the start of an extension, the copy would have an empty base
        // name.
        QTest::newRow("leading dot is no extension") << "d/.bashrc" << "" << "d/.bashrc (conflict 2024-05-06 070809)";
        QTest::newRow("last dot wins") << "archive.tar.gz" << "" << "archive.tar (conflict 2024-05-06 070809).gz";
        // Only the part after the last slash is searched for a dot; otherwise the tag would land
        // inside the folder name.
        QTest::newRow("dot in a folder name") << "v1.0/notes" << "" << "v1.0/notes (conflict 2024-05-06 070809)";
        QTest::newRow("user with blanks and dots") << "a.txt" << "J. R. Smith" << "a (conflict J. R. Smith 2024-05-06 070809).txt";
        // Brackets in the user name must not confuse the search for the tag when the copy is
        // recognised again.
        QTest::newRow("user with brackets") << "a.txt" << "Bob (work) [x]" << "a (conflict Bob (work) [x] 2024-05-06 070809).txt";
        // A slash would place the copy in another folder, so it becomes an underscore.
        QTest::newRow("user with a slash stays in the folder") << "d/a.txt" << "ops/team" << "d/a (conflict ops_team 2024-05-06 070809).txt";
        // A second tag is added after the first. Going back to the base name removes just the last
        // one, which gives the first copy again.
        QTest::newRow("copy of a copy") << "a (conflict 2023-01-01 000000).txt" << ""
                                        << "a (conflict 2023-01-01 000000) (conflict 2024-05-06 070809).txt";
        QTest::newRow("unicode") << "Ünïcödé/日本.md" << "Zoë" << "Ünïcödé/日本 (conflict Zoë 2024-05-06 070809).md";
    }

    void testConflictNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(QString, expected);

        // The local time zone must not matter: the name carries UTC.
        const QDateTime mtime = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC).toOffsetFromUtc(3600 * 5);
        // The time handed over reads 12:08:09 at +05:00, which is 07:08:09 in UTC. Two computers
        // in different zones so give the same name.
        const QString name = Utility::makeConflictFileName(path, mtime, user);
        QCOMPARE(name, expected);
        QVERIFY(Utility::isConflictFile(name));
        // The overloads for QString, QByteArray and a plain C string have to agree.
        QVERIFY(Utility::isConflictFile(name.toUtf8()));
        QVERIFY(Utility::isConflictFile(name.toUtf8().constData()));
        // The way back: taking the tag out must give the original path exactly, folder included.
        QCOMPARE(Utility::conflictFileBaseName(name.toUtf8()), path.toUtf8());
    }

    // A file name may take 255 bytes on common file systems, counted in UTF-8 and not in letters.
    // The base name is cut to make room, never the time or a normal extension.
    void testLongConflictNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");

        const QString tag = QStringLiteral(" (conflict 2024-05-06 070809)"); // 29 bytes
        const QString n = QStringLiteral("n");
        const QString e = QString(QChar(0xe9)); // two bytes
        const QString kanji = QString(QChar(0x65e5)); // three bytes
        const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80"); // four bytes, two UTF-16 units
        const QString user = QString(300, QLatin1Char('u'));
        // 222 + 29 + 4 = 255, so nothing needs cutting.
        QTest::newRow("a copy of exactly 255 bytes is left whole") << n.repeated(222) + ".txt" << "" << n.repeated(222) + tag + ".txt";
        // The tag and ".txt" take 33 bytes and leave 222 of the 251 letters.
        QTest::newRow("255 bytes of a plain name") << n.repeated(251) + ".txt" << "" << n.repeated(222) + tag + ".txt";
        QTest::newRow("the folder does not count") << "d/e/" + n.repeated(251) + ".txt" << ""
                                                   << "d/e/" + n.repeated(222) + tag + ".txt";
        // The same 222 bytes hold 111 letters of two bytes each.
        QTest::newRow("two-byte letters") << e.repeated(125) + ".txt" << "" << e.repeated(111) + tag + ".txt";
        // 255 - 29 leaves 226 bytes. 75 letters take 225 of them, and a 76th would not fit.
        QTest::newRow("three-byte letters, no extension") << kanji.repeated(85) << "" << kanji.repeated(75) + tag;
        // 1 + 56 * 4 = 225 bytes fit into the 226. The cut must also not fall between the two
        // UTF-16 units of one letter, which would leave an invalid name.
        QTest::newRow("a four-byte letter is never split") << "a" + smile.repeated(63) << "" << "a" + smile.repeated(56) + tag;
        // Keeping such an extension whole would leave no room for the tag. The name is cut as one
        // piece, 2 + 224 = 226 bytes, and the tag goes to the very end.
        QTest::newRow("an extension of more than half the room is part of the base name")
            << "x." + QString(253, QLatin1Char('e')) << "" << "x." + QString(224, QLatin1Char('e')) + tag;
        QTest::newRow("a long user name is cut to 64 bytes")
            << "a.txt" << user << "a (conflict " + user.left(64) + " 2024-05-06 070809).txt";
        // The user name adds 64 bytes and a blank, so the tag grows to 94. 255 - 94 - 4 leaves 157
        // for the base name.
        QTest::newRow("a long user name and a long base name")
            << n.repeated(251) + ".txt" << user << n.repeated(157) + " (conflict " + user.left(64) + " 2024-05-06 070809).txt";
    }

    void testLongConflictNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(QString, expected);

        const QString name = Utility::makeConflictFileName(path, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC), user);
        QCOMPARE(name, expected);
        // Measures the file name alone, in the bytes that the file system counts.
        QVERIFY(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8().size() <= 255);
        QVERIFY(Utility::isConflictFile(name.toUtf8()));
    }

    // A further copy of the same second: numbered inside the bracket, still known as a copy of the same file.
    void testNumberedConflictNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("base");

        const QString n = QStringLiteral("n");
        QTest::newRow("the first copy has no number") << "a/b.txt" << "" << 1 << "a/b (conflict 2024-05-06 070809).txt" << "a/b.txt";
        QTest::newRow("second copy") << "a/b.txt" << "" << 2 << "a/b (conflict 2024-05-06 070809 2).txt" << "a/b.txt";
        // The user name itself ends in a number. The 2 stands before the time and belongs to the
        // name; the 12 after the time is the copy's number.
        QTest::newRow("with a user, no extension")
            << "Makefile" << "Ann 2" << 12 << "Makefile (conflict Ann 2 2024-05-06 070809 12)" << "Makefile";
        QTest::newRow("copy of a numbered copy")
            << "a (conflict 2023-01-01 000000 2).txt" << "" << 3
            << "a (conflict 2023-01-01 000000 2) (conflict 2024-05-06 070809 3).txt" << "a (conflict 2023-01-01 000000 2).txt";
        // The number lengthens the tag to 31 bytes, so 255 - 31 - 4 = 220 letters remain. The base
        // name found later is the shortened one, because the letters cut off cannot be recovered
        // from the copy.
        QTest::newRow("a long name makes room for the number")
            << n.repeated(251) + ".txt" << "" << 2 << n.repeated(220) + " (conflict 2024-05-06 070809 2).txt"
            << n.repeated(220) + ".txt";
    }

    void testNumberedConflictNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(int, number);
        QFETCH(QString, expected);
        QFETCH(QString, base);

        const QString name =
            Utility::makeConflictFileName(path, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC), user, number);
        QCOMPARE(name, expected);
        QVERIFY(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).toUtf8().size() <= 255);
        QVERIFY(Utility::isConflictFile(name));
        QVERIFY(Utility::isConflictFile(name.toUtf8()));
        QCOMPARE(Utility::conflictFileBaseName(name.toUtf8()), base.toUtf8());
    }

    // Names that come close to the pattern. Taking one for a conflict copy would treat a user's
    // own file as a duplicate.
    void testNotConflictNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "a/report.txt";
        QTest::newRow("the word alone") << "conflict.txt";
        QTest::newRow("bracket without time") << "a (conflict).txt";
        QTest::newRow("time of the wrong form") << "a (conflict 2024-05-06 07:08:09).txt";
        // Just the last part of the path counts, so a file inside such a folder is an ordinary
        // file.
        QTest::newRow("conflict folder, plain file") << "a (conflict 2024-05-06 070809)/b.txt";
        // After the closing bracket the name must end or go on with the dot of an extension.
        QTest::newRow("text after the bracket without a dot") << "a (conflict 2024-05-06 070809) b";
        QTest::newRow("a word after the time") << "a (conflict 2024-05-06 070809 b).txt";
        QTest::newRow("a blank without a number after the time") << "a (conflict 2024-05-06 070809 ).txt";
    }

    void testNotConflictNames()
    {
        QFETCH(QString, path);
        QVERIFY(!Utility::isConflictFile(path));
        // An empty result is how the caller learns that there is no base name.
        QVERIFY(Utility::conflictFileBaseName(path.toUtf8()).isEmpty());
    }

    void testLaunchOnStartup()
    {
        QTemporaryDir config;
        const QByteArray old = qgetenv("XDG_CONFIG_HOME");
        // Points the helpers at an empty folder, so the test neither sees nor changes the real
        // autostart entries of whoever runs it.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

        const bool before = Utility::hasLaunchOnStartup(QStringLiteral("Tallowmere"));
        Utility::setLaunchOnStartup(QStringLiteral("Tallowmere"), QStringLiteral("Tallowmere Sync"), true);
        const bool enabled = Utility::hasLaunchOnStartup(QStringLiteral("Tallowmere"));
        // Read now, because the next call switches the autostart off again.
        const QByteArray entry = KZM::Test::readFile(config.filePath(QStringLiteral("autostart/Tallowmere.desktop")));
        Utility::setLaunchOnStartup(QStringLiteral("Tallowmere"), QStringLiteral("Tallowmere Sync"), false);
        const bool after = Utility::hasLaunchOnStartup(QStringLiteral("Tallowmere"));
        // The file exists but is marked Hidden, which the desktop entry format treats as deleted.
        // Looking for the file alone would wrongly report autostart as enabled.
        QVERIFY(KZM::Test::writeFile(config.filePath(QStringLiteral("autostart/Tallowmere.desktop")),
            "[Desktop Entry]\nExec=x\nHidden=true\n"));
        const bool hidden = Utility::hasLaunchOnStartup(QStringLiteral("Tallowmere"));
        qputenv("XDG_CONFIG_HOME", old);

        QVERIFY(!before);
        QVERIFY(enabled);
        QVERIFY(entry.contains("Name=Tallowmere Sync\n"));
        // The program's path is quoted, so that blanks in it do not split the command.
        QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
        QVERIFY(!after);
        QVERIFY(!hidden);
    }

    void testSetupFavLink()
    {
        QTemporaryDir config;
        const QByteArray old = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString bookmarks = config.filePath(QStringLiteral("gtk-3.0/bookmarks"));
        QVERIFY(KZM::Test::writeFile(bookmarks, "file:///home/u/Music Music")); // no final line break

        // The folder is added twice, once with a trailing slash. The result may list it only once.
        Utility::setupFavLink(QStringLiteral("/home/u/My Sync"));
        Utility::setupFavLink(QStringLiteral("/home/u/My Sync/"));
        qputenv("XDG_CONFIG_HOME", old);

        // The old line gets its missing line break first, or both entries would run together. Its
        // label stays untouched, and the blank in the new path is encoded because a blank
        // separates address and label.
        QCOMPARE(KZM::Test::readFile(bookmarks), QByteArray("file:///home/u/Music Music\nfile:///home/u/My%20Sync\n"));
    }

    void testSystemQueries()
    {
        QTemporaryDir dir;
        QVERIFY(Utility::freeDiskSpace(dir.path()) > 0);
        // A path that does not exist gives a negative number, which keeps it apart from a full
        // disk with 0 bytes free.
        QVERIFY(Utility::freeDiskSpace(dir.filePath(QStringLiteral("missing/deeper"))) < 0);
        QVERIFY(!Utility::fsCasePreserving());
        QVERIFY(!Utility::platformName().isEmpty());
        QVERIFY(Utility::userAgentString().contains(QCoreApplication::applicationName().toUtf8()));
    }

    void testDarkSystray()
    {
        const QPalette original = QGuiApplication::palette();
        QPalette dark;
        // 30 and 240 lie far from the middle grey of 128, so the test does not depend on where
        // exactly the helper draws the line.
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        QGuiApplication::setPalette(dark);
        const bool isDark = Utility::hasDarkSystray();
        QPalette light;
        light.setColor(QPalette::Window, QColor(240, 240, 240));
        QGuiApplication::setPalette(light);
        const bool isLight = !Utility::hasDarkSystray();
        QGuiApplication::setPalette(original);
        QVERIFY(isDark);
        QVERIFY(isLight);
    }

    void testStopWatch()
    {
        Utility::StopWatch watch;
        watch.start();
        const quint64 first = watch.addLapTime(QStringLiteral("Discovery Finished"));
        const quint64 second = watch.addLapTime(QStringLiteral("Sync Finished"));
        // Consistent with laps counted from start() and not from the lap before, so a later one
        // cannot be shorter.
        QVERIFY(second >= first);
        QCOMPARE(watch.durationOfLap(QStringLiteral("Discovery Finished")), first);
        // An unknown lap gives 0. After reset() the earlier laps are unknown as well, which the
        // last check relies on.
        QCOMPARE(watch.durationOfLap(QStringLiteral("unknown")), quint64(0));
        watch.stop();
        const quint64 stopped = watch.addLapTime(QStringLiteral("after stop"));
        QCOMPARE(watch.addLapTime(QStringLiteral("after stop")), stopped); // time stands still once stopped
        watch.reset();
        QCOMPARE(watch.durationOfLap(QStringLiteral("Sync Finished")), quint64(0));
    }
};

// testDarkSystray() sets a palette, which needs a GUI application object and not just an event
// loop.
QTEST_MAIN(TestUtility)
#include "testutility.moc"
