/*
 * Runs a log object through whole sync runs and compares the files it leaves on disk with the
 * expected names, heads and lines. initTestCase points the application data directory into a
 * temporary directory, and cleanup empties it, so no test meets the logs of another. A run goes
 * start, then logItem or logLap, then finish, and the file is read back after that. The
 * table-driven tests keep their expected names and lines in the _data methods.
 */
#include "syncrunfilelog.h"
#include "testhelpers.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace KZM;

// The per-folder sync-run log: which file a folder gets, rotation, and the lines it writes.
class TestSyncRunFileLog : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;

    // Asked again on each call, so it follows the XDG_DATA_HOME value set in initTestCase. A
    // member filled at construction would still hold the user's real directory.
    QString logDir() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

    QStringList lines(const QString &file) const
    {
        // SkipEmptyParts drops the empty piece behind the last newline, so the size of the list is
        // the number of lines written.
        return QString::fromUtf8(Test::readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static SyncFileItem item(const QString &file, trelk_instructions_e instruction, SyncFileItem::Direction dir)
    {
        // Fields that are not set here keep the defaults of SyncFileItem, which the expected lines
        // show as 0 or as an empty field.
        SyncFileItem i;
        i.file = file;
        i.instruction = instruction;
        i.direction = dir;
        return i;
    }

    // Runs one sync-run log over @p items for @p folder and returns the lines of the item entries.
    QStringList itemLines(const QString &folder, const QVector<SyncFileItem> &items)
    {
        SyncRunFileLog log;
        log.start(folder);
        for (const SyncFileItem &i : items)
            log.logItem(i);
        log.finish();
        QStringList out;
        for (const QString &line : lines(log.fileName())) {
            // Leaves out the head and the run marks, which start with '#', and the folder path on
            // the first line. Item lines start with the response time or with '|', so none of them
            // is lost here.
            if (!line.startsWith(QLatin1Char('#')) && line != folder)
                out << line;
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // The data directory's parents do not exist yet: the log must create them.
        qputenv("XDG_DATA_HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("data/share"))));
    }

    void cleanup()
    {
        // Runs after each data row too, so a row of testFileChoice finds just the files that it
        // wrote itself.
        QDir(logDir()).removeRecursively();
    }

    void testFileChoice_data()
    {
        QTest::addColumn<QStringList>("existing"); // log files of other folders that exist already
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");

        const QString work = QStringLiteral("/Users/me/Work/");
        // The candidates in the order they are tried: the folder's own name, then one more parent
        // in front each time, then the leading slash as an underscore, then "_1" added again and
        // again.
        const QStringList chain = { "Work_sync.log", "me_Work_sync.log", "Users_me_Work_sync.log",
            "_Users_me_Work_sync.log", "_Users_me_Work_1_sync.log", "_Users_me_Work_1_1_sync.log" };
        // With taken = 2 the first two names exist and the third, "Users_me_Work_sync.log", is
        // expected. The loop stops before the whole chain is taken, so chain.at(taken) is in
        // range.
        for (int taken = 0; taken < chain.size(); ++taken) {
            QTest::addRow("%d names taken", taken) << QStringList(chain.mid(0, taken)) << work << chain.at(taken);
        }
        QTest::newRow("non-ASCII folder") << QStringList() << "/home/me/Bücher/" << "Bücher_sync.log";
        // The root has no last path component, so nothing but the suffix is left of the name.
        QTest::newRow("root folder") << QStringList() << "/" << "_sync.log";
    }

    void testFileChoice()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, folder);
        QFETCH(QString, expected);

        // The first line of a log names its folder. "/elsewhere/" marks these files as another
        // folder's, so the log has to pass over them.
        for (const QString &name : existing)
            QVERIFY(Test::writeFile(logDir() + QLatin1Char('/') + name, "/elsewhere/\n"));

        SyncRunFileLog log;
        log.start(folder);
        log.finish();
        QCOMPARE(QFileInfo(log.fileName()).fileName(), expected);
        QCOMPARE(lines(log.fileName()).value(0), folder);

        // The same folder finds its own file again, whatever the locale.
        SyncRunFileLog again;
        // A second object knows nothing of the first one, so it can find the file only by what is
        // on disk.
        again.start(folder);
        again.finish();
        QCOMPARE(again.fileName(), log.fileName());
        QCOMPARE(lines(log.fileName()).size(), 6); // one head, two runs
    }

    void testTwoFoldersOfTheSameName()
    {
        SyncRunFileLog first;
        first.start(QStringLiteral("/srv/Work/"));
        first.finish();
        SyncRunFileLog second;
        second.start(QStringLiteral("/home/me/Work/"));
        second.finish();
        // Whoever comes first gets the short name. The second folder finds "/srv/Work/" in that
        // file and moves on to the name with one parent.
        QCOMPARE(QFileInfo(first.fileName()).fileName(), QStringLiteral("Work_sync.log"));
        QCOMPARE(QFileInfo(second.fileName()).fileName(), QStringLiteral("me_Work_sync.log"));
        QCOMPARE(lines(first.fileName()).value(0), QStringLiteral("/srv/Work/"));
        QCOMPARE(lines(second.fileName()).value(0), QStringLiteral("/home/me/Work/"));
    }

    void testRotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The limit itself is still allowed: a file of exactly maxLogSize bytes is appended to,
        // and one byte more moves it away.
        QTest::newRow("at the limit") << SyncRunFileLog::maxLogSize << false;
        QTest::newRow("one byte more") << SyncRunFileLog::maxLogSize + 1 << true;
    }

    void testRotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        const QString folder = QStringLiteral("/home/me/Sync/");

        SyncRunFileLog log;
        log.start(folder);
        log.finish();
        const QString file = log.fileName();
        // A known older backup tells the two outcomes apart: rotation replaces it, and without
        // rotation it keeps the text "older".
        QVERIFY(Test::writeFile(file + QLatin1String(".1"), "older"));
        {
            // Fills the log up to exactly the wanted size, counting what the first run wrote. The
            // block closes the file, which flushes it; without that the size check below could
            // read too small a value.
            QFile f(file);
            QVERIFY(f.open(QIODevice::Append));
            QVERIFY(f.write(QByteArray(int(size - f.size()), 'x')) > 0);
        }
        QCOMPARE(QFileInfo(file).size(), size);

        log.start(folder);
        log.finish();
        QCOMPARE(log.fileName(), file);
        if (rotated) {
            // The backup has exactly the padded size, so the file was moved before the second run
            // wrote anything to it.
            QCOMPARE(QFileInfo(file + QLatin1String(".1")).size(), size);
            const QStringList fresh = lines(file);
            QCOMPARE(fresh.size(), 4); // path, header, start, finish
            QCOMPARE(fresh.at(0), folder);
            QVERIFY(fresh.at(1).startsWith(QLatin1String("# timestamp | duration | file")));
        } else {
            QCOMPARE(Test::readFile(file + QLatin1String(".1")), QByteArray("older"));
            QVERIFY(QFileInfo(file).size() > size);
        }
    }

    void testRunLines()
    {
        const QString folder = QStringLiteral("/home/me/Sync/");
        SyncRunFileLog log;
        log.start(folder);
        log.logLap(QStringLiteral("Propagation starts"));
        log.finish();
        // As an older version left it: readable by all.
        QVERIFY(QFile::setPermissions(log.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        // This run meets a file that others can read. The mode check at the end therefore shows
        // that an existing log gets narrow rights too, not just a new one.
        log.start(folder);
        log.finish();

        const QStringList l = lines(log.fileName());
        // Two head lines, three lines of the first run with its lap, and two of the second run: 2
        // + 3 + 2 = 7.
        QCOMPARE(l.size(), 7);
        QCOMPARE(l.at(0), folder);
        QCOMPARE(l.at(1),
            QStringLiteral("# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | "
                           "status | errorString | http result code | other size | other modtime | other etag | "
                           "other fileId | other instruction"));
        const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
        QVERIFY(QRegularExpression(QStringLiteral("^#=#=#=# Syncrun started %1$").arg(time)).match(l.at(2)).hasMatch());
        QVERIFY2(QRegularExpression(QStringLiteral("^#=#=#=#=# Propagation starts %1 \\(last step: \\d+ msec, total: \\d+ msec\\)$").arg(time))
                     .match(l.at(3)).hasMatch(),
            qPrintable(l.at(3)));
        QVERIFY(QRegularExpression(QStringLiteral("^#=#=#=# Syncrun finished %1 \\(last step: \\d+ msec, total: \\d+ msec\\)$").arg(time))
                    .match(l.at(4)).hasMatch());
        // The second run of the same folder appends without a second head.
        QVERIFY(l.at(5).startsWith(QLatin1String("#=#=#=# Syncrun started ")));
        QVERIFY(l.at(6).startsWith(QLatin1String("#=#=#=# Syncrun finished ")));
        // It names every synced file: the user's alone, and so is its folder.
        QCOMPARE(Test::modeOf(log.fileName()), 0600);
        QCOMPARE(Test::modeOf(logDir()), 0700);
    }

    void testItemLine_data()
    {
        QTest::addColumn<SyncFileItem>("item");
        QTest::addColumn<QString>("line"); // empty: no line

        SyncFileItem full = item(QStringLiteral("dir/a.txt"), TRELK_INSTRUCTION_NEW, SyncFileItem::Down);
        // Of this date the line keeps just the clock time, "10:00:03".
        full.responseTimestamp = "Wed, 01 May 2024 10:00:03 GMT";
        full.modtime = -5;
        full.etag = "abc";
        full.size = 1234;
        full.fileId = "00000042kzdev";
        full.status = SyncFileItem::NormalError;
        full.errorString = QStringLiteral("Server replied: boom");
        full.httpErrorCode = 507;
        full.otherSize = 99;
        full.otherModtime = 1700000000;
        // The duration is empty even here, and so are the last three columns (other etag, other
        // fileId, other instruction); one more bar closes the line. The status is written as its
        // number.
        QTest::newRow("every field") << full
                                     << "10:00:03||dir/a.txt|INST_NEW|Down|-5|abc|1234|00000042kzdev|2|Server replied: "
                                        "boom|507|99|1700000000||||";

        SyncFileItem rename = item(QStringLiteral("a"), TRELK_INSTRUCTION_RENAME, SyncFileItem::Up);
        rename.renameTarget = QStringLiteral("b/a");
        QTest::newRow("rename") << rename << "||a -> b/a|INST_RENAME|Up|0||0||0||0|0|0||||";

        // Six characters cannot hold a time of the form hh:mm:ss, so the stamp is written uncut.
        SyncFileItem shortStamp = item(QStringLiteral("x"), TRELK_INSTRUCTION_SYNC, SyncFileItem::Up);
        shortStamp.responseTimestamp = "123456";
        QTest::newRow("short stamp whole") << shortStamp << "123456||x|INST_SYNC|Up|0||0||0||0|0|0||||";

        SyncFileItem noTime = item(QStringLiteral("x"), TRELK_INSTRUCTION_SYNC, SyncFileItem::Up);
        noTime.responseTimestamp = "no time here";
        QTest::newRow("stamp without time whole") << noTime << "no time here||x|INST_SYNC|Up|0||0||0||0|0|0||||";

        // A value without a name leaves the instruction field empty, but the line is still
        // written.
        QTest::newRow("unknown instruction")
            << item(QStringLiteral("x"), trelk_instructions_e(3), SyncFileItem::Down) << "||x||Down|0||0||0||0|0|0||||";
        QTest::newRow("metadata") << item(QStringLiteral("x"), TRELK_INSTRUCTION_UPDATE_METADATA, SyncFileItem::Down)
                                  << "||x|INST_METADATA|Down|0||0||0||0|0|0||||";
        // An ignored item and, in the next row, one without a direction leave no line, which the
        // empty string stands for.
        QTest::newRow("ignored") << item(QStringLiteral("x"), TRELK_INSTRUCTION_IGNORE, SyncFileItem::Up) << "";
        QTest::newRow("no direction") << item(QStringLiteral("x"), TRELK_INSTRUCTION_REMOVE, SyncFileItem::None) << "";
    }

    void testItemLine()
    {
        QFETCH(SyncFileItem, item);
        QFETCH(QString, line);
        // The whole list is compared, so a second line for the same item would fail as well.
        const QStringList got = itemLines(QStringLiteral("/home/me/Items/"), { item });
        QCOMPARE(got, line.isEmpty() ? QStringList() : QStringList { line });
    }

    void testUnwritableDirectory()
    {
        // A file where the data directory should be: nothing is written and nothing breaks.
        QDir().mkpath(QFileInfo(logDir()).path());
        QVERIFY(Test::writeFile(logDir(), "not a directory"));
        SyncRunFileLog log;
        log.start(QStringLiteral("/home/me/Sync/"));
        log.logItem(item(QStringLiteral("x"), TRELK_INSTRUCTION_NEW, SyncFileItem::Up));
        log.logLap(QStringLiteral("Propagation starts"));
        log.finish();
        QCOMPARE(Test::readFile(logDir()), QByteArray("not a directory"));
        // cleanup removes a directory, not a plain file, so this one has to go here or later tests
        // could not create their logs.
        QFile::remove(logDir());
    }
};

QTEST_GUILESS_MAIN(TestSyncRunFileLog)
#include "testsyncrunfilelog.moc"
