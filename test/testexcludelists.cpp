/*
 * Checks which exclude list ConfigFile picks for each scope, and what
 * setupDefaultExcludeFilePaths() does when the user has no list yet. The location tests put files
 * in a settings directory and compare the path that comes back. The seeding test goes further: it
 * hands an ExcludedFiles matcher to the set-up, then compares the log lines, the patterns in force
 * and the files left on disk. The settings directory is set through a static call and so is shared
 * by the whole process, which is why each data row first switches to a new one with
 * freshConfDir().
 */
#include "configfile.h"
#include "excludedfiles.h"
#include "messagecapture.h"
#include "testhelpers.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace KZM;

// Runs from the program's own directory of the build tree, so that it finds the system list there.
class TestExcludeLists : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    int _count = 0;

    // A new, empty settings directory for one case.
    QString freshConfDir()
    {
        // The counter goes up before use, so the calls give conf1, conf2 and so on, and no row
        // sees files of an earlier one.
        const QString dir = _tmp.filePath(QStringLiteral("conf%1").arg(++_count));
        if (!ConfigFile::setConfDir(dir))
            return QString();
        // Callers append bare file names, so the result ends in a slash; an empty result means the
        // directory was refused.
        return dir + QLatin1Char('/');
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Both variables point into the temporary directory, so that settings looked up through
        // them are not those of the person running the test.
        qputenv("HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("home"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("xdg"))));
    }

    void testSystemListIsFoundBesideTheProgram()
    {
        const QString system = ConfigFile::excludeFileFromSystem();
        QCOMPARE(system, Test::buildDataDir() + QStringLiteral("/sync-exclude.lst"));
        QVERIFY(QFileInfo(system).isReadable());
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::ScopeSystem), system);
        // Compares contents too: a copy in the build tree that no longer matches the source list
        // fails here.
        QCOMPARE(Test::readFile(system), Test::readFile(Test::sourceDir() + QStringLiteral("/resources/sync-exclude.lst")));
    }

    void testSystemListPathIsRelativeToTheProgram()
    {
        // The comparison is by text, so the ".." must be folded first: /b/bin/../share becomes
        // /b/share.
        const QString expected = QDir::cleanPath(QCoreApplication::applicationDirPath()
            + QStringLiteral("/../share/tallowmere/sync-exclude.lst"));
        QCOMPARE(ConfigFile::excludeFileFromSystem(), expected);
    }

    void testListLocation_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("unreadable");
        QTest::addColumn<QString>("expected");
        // Held as int because the column is int and QTestData checks the type of each value;
        // testListLocation() casts it back.
        const int user = ConfigFile::ScopeUser;
        const int honey = ConfigFile::ScopeHoneyFiles;
        QTest::newRow("user: neither file") << user << QStringList() << QStringList() << "sync-exclude.lst";
        QTest::newRow("user: only the older name") << user << QStringList({ "exclude.lst" }) << QStringList() << "exclude.lst";
        QTest::newRow("user: both") << user << QStringList({ "exclude.lst", "sync-exclude.lst" }) << QStringList() << "sync-exclude.lst";
        // With the next row this fixes the fallback rule: an unreadable list gives way only when
        // the older name is there to take over.
        QTest::newRow("user: unreadable, no older") << user << QStringList({ "sync-exclude.lst" }) << QStringList({ "sync-exclude.lst" }) << "sync-exclude.lst";
        QTest::newRow("user: unreadable, older readable") << user << QStringList({ "sync-exclude.lst", "exclude.lst" }) << QStringList({ "sync-exclude.lst" }) << "exclude.lst";
        QTest::newRow("honey: neither file") << honey << QStringList() << QStringList() << "sync-h-exclude.lst";
        QTest::newRow("honey: only the older name") << honey << QStringList({ "h-exclude.lst" }) << QStringList() << "h-exclude.lst";
        QTest::newRow("honey: both") << honey << QStringList({ "h-exclude.lst", "sync-h-exclude.lst" }) << QStringList() << "sync-h-exclude.lst";
    }

    void testListLocation()
    {
        QFETCH(int, scope);
        QFETCH(QStringList, present);
        QFETCH(QStringList, unreadable);
        QFETCH(QString, expected);
        // Permission bits do not stop root, so the rows that depend on an unreadable file would
        // fail for the wrong reason.
        if (!unreadable.isEmpty() && ::geteuid() == 0)
            QSKIP("every file is readable to root");
        const QString dir = freshConfDir();
        QVERIFY(!dir.isEmpty());
        for (const QString &name : present)
            QVERIFY(Test::writeFile(dir + name, "x\n"));
        // An empty permission set is mode 0000: the file still exists but cannot be opened.
        for (const QString &name : unreadable)
            QVERIFY(QFile::setPermissions(dir + name, QFileDevice::Permissions()));
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::Scope(scope)), dir + expected);
    }

    void testUnknownScope()
    {
        Test::MessageCapture capture;
        // 3 stands for a scope outside the known ones; the call must return an empty path and log,
        // not end the program.
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::Scope(3)), QString());
        const auto messages = capture.messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].type, QtCriticalMsg);
        // Directory and line number are left open, so that edits to configfile.cpp do not break
        // the match.
        QVERIFY2(QRegularExpression(QStringLiteral("^ASSERT: \"false\" in file .*configfile\\.cpp, line \\d+$")).match(messages[0].text).hasMatch(),
            qPrintable(messages[0].text));
    }

    void testSeeding_data()
    {
        QTest::addColumn<QStringList>("present"); // files in the settings directory before
        QTest::addColumn<bool>("removeConfDir");
        QTest::addColumn<QString>("addedName"); // "" for the system list
        QTest::addColumn<QStringList>("logLines");
        QTest::newRow("user list seeded from the system list")
            << QStringList() << false << "sync-exclude.lst"
            << QStringList({ "User defined ignore list does not exist: \"%user\"", "Adding user defined ignore list to trelk: \"%user\"" });
        QTest::newRow("existing user list kept")
            << QStringList({ "sync-exclude.lst" }) << false << "sync-exclude.lst"
            << QStringList({ "Adding user defined ignore list to trelk: \"%user\"" });
        // No "does not exist" line is expected here: the older list counts as the user's, so no
        // seeding is tried.
        QTest::newRow("older user list honoured")
            << QStringList({ "exclude.lst" }) << false << "exclude.lst"
            << QStringList({ "Adding user defined ignore list to trelk: \"%dir/exclude.lst\"" });
        QTest::newRow("no settings directory: system list")
            << QStringList() << true << ""
            << QStringList({ "User defined ignore list does not exist: \"%user\"", "Could not copy over default list to: \"%user\"",
                   "Adding system ignore list to trelk: \"%system\"" });
    }

    void testSeeding()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, removeConfDir);
        QFETCH(QString, addedName);
        QFETCH(QStringList, logLines);
        const QString dir = freshConfDir();
        for (const QString &name : present)
            QVERIFY(Test::writeFile(dir + name, "own-pattern\n"));
        // Removed only after freshConfDir() has set it, so ConfigFile still points there and the
        // copy has nowhere to land.
        if (removeConfDir)
            QVERIFY(QDir(dir).removeRecursively());
        const QString user = dir + QStringLiteral("sync-exclude.lst");
        const QString system = ConfigFile::excludeFileFromSystem();

        ExcludedFiles matcher(QStringLiteral("/base/"));
        {
            // The inner block ends the capture before the lists are read, so only the set-up's
            // messages are compared.
            Test::MessageCapture capture;
            ConfigFile::setupDefaultExcludeFilePaths(matcher);
            QStringList expected;
            // The loop takes each line by value because replace() changes it in place. "%dir/" is
            // replaced with its slash, since dir already ends in one.
            for (QString line : logLines)
                expected.append(line.replace(QLatin1String("%user"), user).replace(QLatin1String("%dir/"), dir).replace(QLatin1String("%system"), system));
            QCOMPARE(capture.texts(QtInfoMsg, QStringLiteral("sync.configfile")), expected);
        }
        QVERIFY(matcher.reloadExcludeFiles());

        // Files from the "present" column hold only own-pattern, while notes.txt~ is matched by
        // the system list or its copy. The two checks expect opposite results, so they show which
        // list was loaded and that the other was not added to it.
        const bool ownList = !present.isEmpty();
        QCOMPARE(matcher.isExcluded(QStringLiteral("/base/own-pattern"), QStringLiteral("/base/"), false), ownList);
        QCOMPARE(matcher.isExcluded(QStringLiteral("/base/notes.txt~"), QStringLiteral("/base/"), false), !ownList);
        if (addedName == QLatin1String("sync-exclude.lst") && present.isEmpty()) {
            QCOMPARE(Test::readFile(user), Test::readFile(system)); // the seed is a copy of the system list
            QCOMPARE(Test::modeOf(user), 0600); // but the user's alone, like the rest of the settings
        }
        if (addedName == QLatin1String("exclude.lst"))
            QVERIFY(!QFileInfo::exists(user)); // nothing copied beside the older list
        if (addedName.isEmpty())
            QVERIFY(!QFileInfo::exists(dir));
    }
};

// The guiless main still creates a QCoreApplication, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(TestExcludeLists)
#include "testexcludelists.moc"
