/*
 * Checks where log lines go, how they look and which files are kept, by logging through Qt's
 * categories and reading the results back from disk or from signals. All tests share the one
 * Logger instance, so cleanup() returns its settings to a quiet state after each. The directory
 * tests first call setLogDir(), then enterNextLogFile(), which picks the number, expires old files
 * and opens the new one. The tests of the temporary log folder build on each other's leftovers and
 * depend on their order.
 */
#include "logger.h"
#include "testhelpers.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;

// Both categories start at info level, so debug lines are dropped until a filter rule lets them
// through. The second name contains "sync." but does not begin with it, which shows whether the
// debug switch matches only from the start of a name.
Q_LOGGING_CATEGORY(lcTest, "sync.testlogger", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOther, "corbelle.sync.testlogger", QtInfoMsg)

namespace {
// One formatted line: "MM-dd hh:mm:ss [type category]\t[function]: \tmessage".
const QString linePattern = QStringLiteral(
    "^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[%1 %2\\]\\t\\[%3\\]: \\t%4$");

// Each line ends in a newline, so a plain split would give one empty string too many at the end.
// Skipping empty parts makes the size of the list the number of lines; "a\nb\n" gives 2.
QStringList readLines(const QString &path)
{
    return QString::fromUtf8(Test::readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Moves the modification time into the past, so that expiry can be tested without waiting.
// setFileTime() needs an open file, and ReadWrite opens it without emptying it, which WriteOnly
// alone would do.
void setAge(const QString &path, qint64 seconds)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
}
} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    // Set once in initTestCase(), after the environment is in place; the instance is shared and
    // not owned by the test.
    Logger *_logger = nullptr;
    int _dirCount = 0;

    // Returns a new path on each call (logs1, logs2 and so on) and creates nothing, so that no
    // test sees another's numbered files and a missing directory can be tested.
    QString freshDir() { return _tmp.filePath(QStringLiteral("logs%1").arg(++_dirCount)); }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // The home, cache and runtime locations are moved into the temporary folder before the
        // logger is first asked for, so that paths derived from them stay out of the user's own
        // folders.
        qputenv("HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("home"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(_tmp.filePath(QStringLiteral("cache"))));
        QVERIFY(QDir().mkpath(_tmp.filePath(QStringLiteral("runtime"))));
        // The XDG specification demands that the runtime directory be accessible to its owner
        // only, mode 0700.
        QVERIFY(QFile::setPermissions(_tmp.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(_tmp.filePath(QStringLiteral("runtime"))));
        _logger = Logger::instance();
        QCOMPARE(Logger::instance(), _logger);
    }

    // Runs after each test and each data row, also after a failed one. Without it an open file, a
    // log directory or an active debug rule would leak into the next test through the shared
    // logger. 168 hours is one week.
    void cleanup()
    {
        _logger->setLogFile(QString());
        _logger->setLogDir(QString());
        _logger->setLogExpire(168);
        _logger->setLogWindowActivated(false);
        _logger->setLogDebug(false);
    }

    // Numbers are compared as numbers, and a suffix behind them is allowed: of 3, 10.txt and 4 the
    // highest is 10, so 11 follows. A number that does not fit an int is taken as 0, which makes
    // the next one 1. The largest int must still be followed by 2147483648, so the addition needs
    // a wider type.
    void testNumbering_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty directory starts at 0") << QStringList() << "brannoch.log.0";
        QTest::newRow("highest plus one") << QStringList({ "brannoch.log.3", "brannoch.log.10.txt", "brannoch.log.4" }) << "brannoch.log.11";
        QTest::newRow("no number") << QStringList({ "brannoch.log.old" }) << "brannoch.log.0";
        QTest::newRow("other names") << QStringList({ "brannoch.log", "other.log.9", "Brannoch.log.9" }) << "brannoch.log.0";
        QTest::newRow("number too big counts as 0") << QStringList({ "brannoch.log.99999999999" }) << "brannoch.log.1";
        QTest::newRow("largest int") << QStringList({ "brannoch.log.2147483647" }) << "brannoch.log.2147483648";
    }

    void testNumbering()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        const QString dir = freshDir();
        QVERIFY(QDir().mkpath(dir));
        for (const QString &name : files)
            QVERIFY(Test::writeFile(dir + QLatin1Char('/') + name, "old\n"));
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        QVERIFY(_logger->isLoggingToFile());
        QVERIFY(QFileInfo::exists(dir + QLatin1Char('/') + expected));
        // Choosing a number must not cost any existing file: these were written just now, far
        // within the expiry time.
        for (const QString &name : files)
            QVERIFY(QFileInfo::exists(dir + QLatin1Char('/') + name));
    }

    // Logs name servers and synced files: the folder made for them and each file are the user's alone.
    void testMissingDirectoryIsCreated()
    {
        // Neither the numbered folder nor "deeper" exists yet, so the logger has to make more than
        // one level.
        const QString dir = freshDir() + QStringLiteral("/deeper");
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/brannoch.log.0")));
        QCOMPARE(Test::modeOf(dir), 0700);
        QCOMPARE(Test::modeOf(dir + QStringLiteral("/brannoch.log.0")), 0600);
    }

    // A directory may bear a log file's name. It must not raise the number, so the next file is 0
    // and not 8, and it must still be there afterwards.
    void testSubdirectoryIsNotCounted()
    {
        const QString dir = freshDir();
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/brannoch.log.7")));
        _logger->setLogDir(dir);
        _logger->setLogExpire(1);
        _logger->enterNextLogFile();
        QVERIFY(QFileInfo(dir + QStringLiteral("/brannoch.log.7")).isDir());
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/brannoch.log.0")));
    }

    // The limit is in hours and the age in seconds: one hour is 3600, so 7200 is past it and 1800
    // is not. The age of 100000000 seconds is more than three years, which shows that 0 and
    // negative values switch expiry off. Eight days are 192 hours, past the 168 of the last row.
    void testExpiry_data()
    {
        QTest::addColumn<int>("expireHours");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("two hours old, one hour expiry") << 1 << 7200 << true;
        QTest::newRow("half an hour old, one hour expiry") << 1 << 1800 << false;
        QTest::newRow("expiry 0 keeps everything") << 0 << 100000000 << false;
        QTest::newRow("negative expiry keeps everything") << -3 << 100000000 << false;
        QTest::newRow("a week old, default expiry") << 168 << 8 * 24 * 3600 << true;
    }

    void testExpiry()
    {
        QFETCH(int, expireHours);
        QFETCH(int, ageSeconds);
        QFETCH(bool, deleted);
        const QString dir = freshDir();
        const QString old = dir + QStringLiteral("/brannoch.log.5");
        const QString other = dir + QStringLiteral("/notes.txt");
        QVERIFY(Test::writeFile(old, "old\n"));
        QVERIFY(Test::writeFile(other, "keep\n"));
        // Both files get the same age, so only the name can explain why notes.txt survives. The
        // ages must be set before enterNextLogFile(), which does the deleting.
        setAge(old, ageSeconds);
        setAge(other, ageSeconds);
        _logger->setLogDir(dir);
        _logger->setLogExpire(expireHours);
        _logger->enterNextLogFile();
        QCOMPARE(QFileInfo::exists(old), !deleted);
        QVERIFY(QFileInfo::exists(other));
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/brannoch.log.6"))); // a deleted number still counts
    }

    void testEveryRunGetsTheNextFile()
    {
        const QString dir = freshDir();
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        qCInfo(lcTest) << "first";
        // Entering the next file leaves the first one complete with its single line. The second is
        // read further down while it is still open, so its line must already have reached the
        // disk.
        _logger->enterNextLogFile();
        qCInfo(lcTest) << "second";
        QCOMPARE(readLines(dir + QStringLiteral("/brannoch.log.0")).size(), 1);
        QVERIFY(readLines(dir + QStringLiteral("/brannoch.log.0")).first().endsWith(QLatin1String("\tfirst")));
        QVERIFY(readLines(dir + QStringLiteral("/brannoch.log.1")).first().endsWith(QLatin1String("\tsecond")));
    }

    // However much is logged, the log directory keeps at most maxLogFiles files of about maxLogFileBytes each.
    void testLogDirectoryStaysBounded()
    {
        const QString dir = freshDir();
        QVERIFY(QDir().mkpath(dir));
        // Earlier runs took all places but one.
        for (int i = 0; i < Logger::maxLogFiles - 1; ++i)
            QVERIFY(Test::writeFile(dir + QStringLiteral("/brannoch.log.%1").arg(i), "old\n"));
        // With N for maxLogFiles, numbers 0 to N-2 exist now. The next file gets N-1 and fills the
        // directory exactly, so every later change of file has to remove one.
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/brannoch.log.%1").arg(Logger::maxLogFiles - 1)));

        const QString line(1000, QLatin1Char('x'));
        // Only the 1000 characters of text are counted, not the prefix, so slightly more than
        // three files' worth is written. That forces three changes of file, to N, N+1 and N+2,
        // while 0, 1 and 2 go. Without noquote() the text would end in a quotation mark and the
        // last check would fail.
        for (qint64 logged = 0; logged < 3 * Logger::maxLogFileBytes; logged += line.size())
            qCInfo(lcTest).noquote() << line;

        const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
        QCOMPARE(files.size(), Logger::maxLogFiles);
        // A file may pass the limit by the line that fills it; two line lengths leave room for
        // that line and its prefix.
        for (const QFileInfo &file : files)
            QVERIFY2(file.size() <= Logger::maxLogFileBytes + 2 * line.size(), qPrintable(file.fileName()));
        // Three full files and the one being written replaced the three oldest.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/brannoch.log.%1").arg(i)));
        const QString newest = dir + QStringLiteral("/brannoch.log.%1").arg(Logger::maxLogFiles + 2);
        QVERIFY(readLines(newest).last().endsWith(line));
    }

    // One line of any size stays within a file's bound: its head is kept, with its length.
    void testOverlongLineIsCut()
    {
        const QString dir = freshDir();
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        const QString file = dir + QStringLiteral("/brannoch.log.0");
        // The text alone is one character longer than a whole file may be.
        qCInfo(lcTest).noquote() << QString(int(Logger::maxLogFileBytes) + 1, QLatin1Char('z'));
        qCInfo(lcTest).noquote() << "after";

        // Both lines are in file 0: the cut line leaves enough room that "after" does not need a
        // new file.
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.first().size() <= 128 * 1024, qPrintable(QString::number(lines.first().size())));
        QVERIFY(lines.first().contains(QStringLiteral("zzz... (line of ")));
        QVERIFY(lines.last().endsWith(QLatin1String("after")));
    }

    // Threads that log at once move on to the next file together: no line is cut or lost.
    void testFullFilesAreLeftFromAnyThread()
    {
        const QString dir = freshDir();
        _logger->setLogDir(dir);
        _logger->enterNextLogFile();
        const int threads = 8;
        const int perThread = 3000;
        QList<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // Each text carries its thread and line number, so that every line can be recognised
            // later whatever order the threads write in. Eight threads with 3000 lines of over
            // 1000 bytes make more than 24 million bytes.
            workers.append(QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    qCInfo(lcTest, "thread %d line %d %s", t, i, QByteArray(1000, 'y').constData());
            }));
        }
        for (QThread *w : workers)
            w->start();
        for (QThread *w : workers) {
            // The thread objects belong to the test, and a QThread may only be deleted once it has
            // finished, hence the wait first.
            QVERIFY(w->wait(120000));
            delete w;
        }
        // Closes the last file before the directory is listed and read.
        _logger->setLogFile(QString());

        // The pattern is anchored at both ends and demands all 1000 letters, so a cut line or two
        // mixed lines do not match. The function name is left open because the calls come from a
        // lambda.
        const QRegularExpression whole(linePattern.arg(QStringLiteral("info"), QStringLiteral("sync\\.testlogger"),
            QStringLiteral("[^\\]]*"), QStringLiteral("thread (\\d) line (\\d+) y{1000}")));
        const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
        // Three files mean that the threads really crossed at least two changes of file while
        // logging.
        QVERIFY(files.size() >= 3);
        QSet<QString> seen;
        for (const QFileInfo &file : files) {
            QVERIFY2(file.size() <= Logger::maxLogFileBytes + 2000, qPrintable(file.fileName()));
            for (const QString &line : readLines(file.filePath())) {
                const QRegularExpressionMatch m = whole.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line.left(200)));
                seen.insert(m.captured(1) + QLatin1Char('/') + m.captured(2));
            }
        }
        // The set holds each thread and line pair once, such as "3/17". Only if all 24000 arrived
        // does it reach this size; a repeated line cannot stand in for a lost one.
        QCOMPARE(seen.size(), threads * perThread);
    }

    // enterNextLogFile() needs a log directory to choose from. With none set, a file given by
    // setLogFile() must stay open and keep receiving lines.
    void testWithoutLogDirTheOutputStays()
    {
        const QString file = _tmp.filePath(QStringLiteral("fixed.log"));
        _logger->setLogFile(file);
        _logger->enterNextLogFile();
        qCInfo(lcTest) << "still here";
        QCOMPARE(readLines(file).size(), 1);
    }

    void testMessagePattern()
    {
        const QString file = _tmp.filePath(QStringLiteral("pattern.log"));
        _logger->setLogFile(file);
        qCInfo(lcTest) << "hello there";
        qCWarning(lcOther, "second %d", 2);
        // This category is at info level, so the debug line is filtered out and two lines remain.
        // The other two use the stream and the printf style, which must come out in the same
        // format.
        qCDebug(lcOther) << "never written";
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 2);
        const QString function = QRegularExpression::escape(QStringLiteral("TestLogger::testMessagePattern"));
        QVERIFY2(QRegularExpression(linePattern.arg(QStringLiteral("info"), QStringLiteral("sync\\.testlogger"), function, QStringLiteral("hello there")))
                     .match(lines[0])
                     .hasMatch(),
            qPrintable(lines[0]));
        QVERIFY2(QRegularExpression(linePattern.arg(QStringLiteral("warning"), QStringLiteral("corbelle\\.sync\\.testlogger"), function, QStringLiteral("second 2")))
                     .match(lines[1])
                     .hasMatch(),
            qPrintable(lines[1]));
    }

    // Descriptor 1 is pointed at a file for a short while, because the name "-" makes the logger
    // write to standard output. The logger counts that as logging to a file.
    void testStandardOutput()
    {
        const QString captured = _tmp.filePath(QStringLiteral("stdout.txt"));
        // Text still buffered from earlier output would otherwise end up in the captured file.
        fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(saved >= 0 && fd >= 0);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);

        _logger->setLogFile(QStringLiteral("-"));
        // The results are only stored here and checked after standard output is restored. A check
        // that failed in between would leave the function with the output still diverted, and its
        // report would go to the captured file.
        const bool toFile = _logger->isLoggingToFile();
        qCInfo(lcTest) << "to standard output";
        _logger->setLogFile(QString());
        const bool afterClose = _logger->isLoggingToFile();

        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        QVERIFY(toFile);
        QVERIFY(!afterClose);
        const QStringList lines = readLines(captured);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(QLatin1String("\tto standard output")));
        QVERIFY(::fcntl(STDOUT_FILENO, F_GETFD) != -1); // still open
    }

    // With neither an output file nor the log window active the logger is idle: a message is not
    // written and not even signalled.
    void testNoOutputDropsMessages()
    {
        QSignalSpy window(_logger, &Logger::logWindowLog);
        QVERIFY(_logger->isNoop());
        qCInfo(lcTest) << "dropped";
        QCOMPARE(window.count(), 0);
    }

    // The active log window alone is enough to have lines formatted and signalled, although no
    // file is open.
    void testLogWindowGetsLinesWithoutOutput()
    {
        _logger->setLogWindowActivated(true);
        QVERIFY(!_logger->isNoop());
        QVERIFY(!_logger->isLoggingToFile());
        QSignalSpy window(_logger, &Logger::logWindowLog);
        qCInfo(lcTest) << "only shown";
        QCOMPARE(window.count(), 1);
        QVERIFY(window.at(0).at(0).toString().endsWith(QLatin1String("\tonly shown")));
    }

    // The window was not activated here, yet an open file is enough for the signal. Its text must
    // equal the line in the file, so both come from one formatting.
    void testLogWindowGetsTheWrittenLine()
    {
        const QString file = _tmp.filePath(QStringLiteral("window.log"));
        _logger->setLogFile(file);
        QSignalSpy window(_logger, &Logger::logWindowLog);
        qCInfo(lcTest) << "both";
        QCOMPARE(window.count(), 1);
        QCOMPARE(window.at(0).at(0).toString(), readLines(file).value(0));
    }

    // A record handed to log() keeps its own time stamp, here 14 March, 09:26:53 and 589
    // milliseconds, and is followed by the address of the calling thread's object. pelorinLog()
    // gives the same layout with the text alone. This layout differs from the one for category
    // messages: it has milliseconds but no type, category or function.
    void testRecordLine()
    {
        const QString file = _tmp.filePath(QStringLiteral("record.log"));
        _logger->setLogFile(file);
        // The file is read while it is still open, so flushing is on for both records. It is
        // turned off before the checks, because cleanup() does not reset it.
        _logger->setLogFlush(true);
        _logger->log(Log { QDateTime(QDate(2024, 3, 14), QTime(9, 26, 53, 589)), QStringLiteral("the message") });
        Logger::pelorinLog(QStringLiteral("now"));
        _logger->setLogFlush(false);
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 2);
        const QString thread = QString::asprintf("%p", static_cast<void *>(QThread::currentThread()));
        QCOMPARE(lines[0], QStringLiteral("03-14 09:26:53:589 %1 the message").arg(thread));
        QVERIFY(lines[1].endsWith(thread + QStringLiteral(" now")));
    }

    // The same proof as with changing files, but for one fixed file and short lines: 16000 lines,
    // each whole and each pair of thread and line number different.
    void testEightThreadsWriteWholeLines()
    {
        const QString file = _tmp.filePath(QStringLiteral("threads.log"));
        _logger->setLogFile(file);
        const int threads = 8;
        const int perThread = 2000;
        QList<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            workers.append(QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    qCInfo(lcTest, "thread %d line %d %s", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
            }));
        }
        for (QThread *w : workers)
            w->start();
        for (QThread *w : workers) {
            QVERIFY(w->wait(120000));
            delete w;
        }
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), threads * perThread);
        // Exactly 48 letters up to the end of the line: a line broken into by another thread would
        // fail here.
        const QRegularExpression whole(linePattern.arg(QStringLiteral("info"), QStringLiteral("sync\\.testlogger"), QStringLiteral("[^\\]]*"),
            QStringLiteral("thread (\\d) line (\\d+) x{48}")));
        QSet<QString> seen;
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = whole.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            seen.insert(m.captured(1) + QLatin1Char('/') + m.captured(2));
        }
        QCOMPARE(seen.size(), threads * perThread);
    }

    void testLoggingWhileHoldingTheLockDoesNotDeadlock()
    {
        const QString file = _tmp.filePath(QStringLiteral("reentry.log"));
        _logger->setLogFile(file);
        {
            // The warning is logged by the thread that already holds the lock. If the logger
            // simply waited for the lock again, the thread would wait for itself for ever; instead
            // the line must come out once and whole. The inner block releases the lock before the
            // file is read.
            Logger::StreamLock lock(_logger);
            qCWarning(lcTest) << "raised while the lock is held";
        }
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(QLatin1String("\traised while the lock is held")));
    }

    // Unlike a log directory, the folder of a single log file is not created. A symbolic link is
    // refused even though its target exists and could be written.
    void testUnopenableFileIsReported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing directory") << "missing/dir/x.log";
        QTest::newRow("symbolic link") << "link.log";
    }

    void testUnopenableFileIsReported()
    {
        QFETCH(QString, name);
        const QString victim = _tmp.filePath(QStringLiteral("victim.txt"));
        QVERIFY(Test::writeFile(victim, "precious\n"));
        // The rows share one temporary folder, and QFile::link() fails if the name is taken, so
        // the link of the first row has to go before the second makes its own.
        QFile::remove(_tmp.filePath(QStringLiteral("link.log")));
        QVERIFY(QFile::link(victim, _tmp.filePath(QStringLiteral("link.log"))));
        const QString path = _tmp.filePath(name);

        QSignalSpy message(_logger, &Logger::guiMessage);
        _logger->setLogFile(path);
        QVERIFY(!_logger->isLoggingToFile());
        QCOMPARE(message.count(), 1);
        QCOMPARE(message.at(0).at(0).toString(), QStringLiteral("Error"));
        QCOMPARE(message.at(0).at(1).toString(),
            QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log output can <b>not</b> be saved!</nobr>").arg(path));
        // Opening for writing through the link could have emptied the target; it must still hold
        // its text.
        QCOMPARE(Test::readFile(victim), QByteArray("precious\n"));
    }

    void testGuiSignals()
    {
        QSignalSpy gui(_logger, &Logger::guiLog);
        QSignalSpy optional(_logger, &Logger::optionalGuiLog);
        QSignalSpy box(_logger, &Logger::guiMessage);
        _logger->postGuiLog(QStringLiteral("t1"), QStringLiteral("m1"));
        _logger->postOptionalGuiLog(QStringLiteral("t2"), QStringLiteral("m2"));
        _logger->postGuiMessage(QStringLiteral("t3"), QStringLiteral("m3"));
        // Each post call must reach its own signal with title and text in that order. value(0)
        // gives an empty list if nothing was emitted, so the comparison fails rather than reading
        // past the end.
        QCOMPARE(gui.value(0), QVariantList({ "t1", "m1" }));
        QCOMPARE(optional.value(0), QVariantList({ "t2", "m2" }));
        QCOMPARE(box.value(0), QVariantList({ "t3", "m3" }));
    }

    // Switching debug on must reach a category that already exists, and switching it off must undo
    // that. The name starting with "corbelle." stays at info level throughout.
    void testDebugSwitch()
    {
        QVERIFY(!lcTest().isDebugEnabled());
        _logger->setLogDebug(true);
        QVERIFY(_logger->logDebug());
        QVERIFY(lcTest().isDebugEnabled());
        QVERIFY(QLoggingCategory("gui.anything").isDebugEnabled());
        QVERIFY(!lcOther().isDebugEnabled());
        _logger->setLogDebug(false);
        QVERIFY(!_logger->logDebug());
        QVERIFY(!lcTest().isDebugEnabled());
    }

    void testTemporaryFolderIsPrivate()
    {
        const QString path = _logger->temporaryFolderLogDirPath();
        // Asking for the path must give the same answer each time and must not create the folder;
        // only the setup does.
        QCOMPARE(path, _tmp.filePath(QStringLiteral("runtime/Brannoch-logdir")));
        QCOMPARE(_logger->temporaryFolderLogDirPath(), path);
        QVERIFY(!QFileInfo::exists(path));

        _logger->setupTemporaryFolderLogDir();
        QVERIFY(QFileInfo(path).isDir());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask keeps the permission bits together with set-user-id, set-group-id and sticky,
        // so a stray special bit fails the check too.
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QVERIFY(_logger->logDebug());
        QVERIFY(lcTest().isDebugEnabled());
        QVERIFY(!_logger->isLoggingToFile()); // no file until the next one is entered

        QVERIFY(Test::writeFile(path + QStringLiteral("/brannoch.log.3"), "old\n"));
        // The setup brings its own expiry, between three and five hours: the file aged five hours
        // goes, the one aged three stays. The deleted number 3 still counts, so the new file is 4.
        setAge(path + QStringLiteral("/brannoch.log.3"), 5 * 3600);
        QVERIFY(Test::writeFile(path + QStringLiteral("/brannoch.log.2"), "recent\n"));
        setAge(path + QStringLiteral("/brannoch.log.2"), 3 * 3600);
        _logger->enterNextLogFile();
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("/brannoch.log.3")));
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/brannoch.log.2")));
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/brannoch.log.4")));

        // Disabling moves on to one more file, number 5, before it stops, then drops the directory
        // and the debug rules. That is why entering the next file afterwards opens nothing.
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/brannoch.log.5")));
        QVERIFY(!_logger->isLoggingToFile());
        QVERIFY(!_logger->logDebug());
        QVERIFY(!lcTest().isDebugEnabled());
        _logger->enterNextLogFile(); // no log directory any more
        QVERIFY(!_logger->isLoggingToFile());
    }

    void testExistingTemporaryFolderIsNarrowed()
    {
        const QString path = _logger->temporaryFolderLogDirPath();
        // Needs the folder left by the test before. The bits set here make mode 0705, open to
        // others for reading and entering, and the setup has to bring it back to 0700.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther));
        _logger->setupTemporaryFolderLogDir();
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        _logger->disableTemporaryFolderLogDir();
    }

    void testLinkedTemporaryFolderIsRefused()
    {
        const QString path = _logger->temporaryFolderLogDirPath();
        // The real folder from the earlier tests must be gone first, or the link could not be made
        // under its name.
        QVERIFY(QDir(path).removeRecursively());
        const QString elsewhere = _tmp.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, path));
        // A link in the folder's place makes the setup give up as a whole: no debug output, no log
        // directory to enter, and nothing written where the link leads.
        _logger->setupTemporaryFolderLogDir();
        QVERIFY(!_logger->logDebug());
        _logger->enterNextLogFile();
        QVERIFY(!_logger->isLoggingToFile());
        QVERIFY(QDir(elsewhere).isEmpty());
        // Removes the link itself, not the folder it points to.
        QVERIFY(QFile::remove(path));
    }

    void testTemporaryFolderWithoutRuntimeDirectory()
    {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString path = _logger->temporaryFolderLogDirPath();
        // Restored before the check, so that a failure cannot leave the variable unset for later
        // tests. Without it the path falls back to the cache folder named in initTestCase().
        qputenv("XDG_RUNTIME_DIR", runtime);
        QCOMPARE(path, _tmp.filePath(QStringLiteral("cache/Brannoch-logdir")));
    }

    // The file and the debug switch were set by hand, not by the temporary folder's setup.
    // Disabling must therefore leave both alone instead of resetting what it did not turn on.
    void testDisableWithoutSetupChangesNothing()
    {
        const QString file = _tmp.filePath(QStringLiteral("kept.log"));
        _logger->setLogFile(file);
        _logger->setLogDebug(true);
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(_logger->isLoggingToFile());
        QVERIFY(_logger->logDebug());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLogger)
#include "testlogger.moc"
