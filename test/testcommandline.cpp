/*
 * Checks parseCommandLine() by feeding it argument lists and comparing three results: the returned
 * hint, the CommandLineOptions it fills, and how often it calls the callback it is given. A table
 * drives most cases, one row per list. Separate tests cover "--confdir", whose effect shows in
 * ConfigFile and not in the options, parsing twice into one options object, and the exact help
 * text. Most results are independent, but the settings directory chosen through "--confdir" lasts
 * beyond the parse that set it.
 */
#include "commandline.h"
#include "configfile.h"
#include "theme.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace KZM;

// The program's command line: every option, the values some of them take, the hints for wrong input, and the
// help text.
class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;

private slots:
    // A row lists its values in the order of the addColumn() calls. An empty hint means the list
    // was accepted. 168 is the log expiry left in place when no "--logexpire" value is read, and
    // with the help text's unit of hours it makes 7 days.
    void testParse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("hint");
        // help, version, logwindow, flush, logdebug, debug, background as one word of 0/1
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QString>("logFile");
        QTest::addColumn<QString>("logDir");
        QTest::addColumn<int>("logExpire");
        QTest::addColumn<int>("beforeEndCalls");

        const QString none;
        // The parser has to cope with a list that lacks even the program path, which is otherwise
        // skipped as the first element.
        QTest::newRow("nothing") << QStringList() << none << "0000000" << none << none << 168 << 0;
        QTest::newRow("program path only") << QStringList { "prog" } << none << "0000000" << none << none << 168 << 0;
        QTest::newRow("help") << QStringList { "prog", "--help" } << none << "1000000" << none << none << 168 << 0;
        QTest::newRow("-h stops before a wrong option") << QStringList { "prog", "-h", "--nonsense" } << none << "1000000" << none << none << 168 << 0;
        // Arguments are handled strictly left to right. Here the error comes first, so the help
        // flag stays 0, while in the row above "-h" ends parsing before the wrong option is seen.
        QTest::newRow("wrong option before -h") << QStringList { "prog", "--nonsense", "-h" } << "Unrecognized option '--nonsense'"
                                                << "0000000" << none << none << 168 << 0;
        QTest::newRow("version") << QStringList { "prog", "--version" } << none << "0100000" << none << none << 168 << 0;
        QTest::newRow("log window, long and short") << QStringList { "prog", "-l" } << none << "0010000" << none << none << 168 << 0;
        QTest::newRow("--logwindow") << QStringList { "prog", "--logwindow" } << none << "0010000" << none << none << 168 << 0;
        QTest::newRow("log file and dir") << QStringList { "prog", "--logfile", "f.log", "--logdir", "/tmp/l" } << none << "0000000"
                                          << "f.log" << "/tmp/l" << 168 << 0;
        // Only a following word that starts with two dashes counts as a missing value, so "-x" is
        // taken as a file name and "--logdir" two rows below is not.
        QTest::newRow("value with a single dash") << QStringList { "prog", "--logfile", "-x" } << none << "0000000" << "-x" << none << 168 << 0;
        QTest::newRow("log file last") << QStringList { "prog", "--logfile" } << "Log file not specified" << "0000000" << none << none << 168 << 0;
        QTest::newRow("log file before an option") << QStringList { "prog", "--logfile", "--logdir", "d" } << "Log file not specified"
                                                   << "0000000" << none << none << 168 << 0;
        QTest::newRow("log dir last") << QStringList { "prog", "--logdir" } << "Log dir not specified" << "0000000" << none << none << 168 << 0;
        QTest::newRow("log expire") << QStringList { "prog", "--logexpire", "1" } << none << "0000000" << none << none << 1 << 0;
        // Text that is no number gives 0 without a hint, replacing the 168. A missing value, as in
        // the next row, gives a hint and leaves 168 alone.
        QTest::newRow("log expire, not a number") << QStringList { "prog", "--logexpire", "soon" } << none << "0000000" << none << none << 0 << 0;
        QTest::newRow("log expire last") << QStringList { "prog", "--logexpire" } << "Log expiration not specified" << "0000000" << none << none
                                         << 168 << 0;
        QTest::newRow("confdir last") << QStringList { "prog", "--confdir" } << "Path for confdir not specified" << "0000000" << none << none
                                      << 168 << 0;
        QTest::newRow("flush and log debug") << QStringList { "prog", "--logflush", "--logdebug" } << none << "0001100" << none << none << 168 << 0;
        QTest::newRow("debug means log debug too") << QStringList { "prog", "--debug" } << none << "0000110" << none << none << 168 << 0;
        QTest::newRow("background") << QStringList { "prog", "--background" } << none << "0000001" << none << none << 168 << 0;
        QTest::newRow("before end, twice") << QStringList { "prog", "--beforeend", "--beforeend" } << none << "0000000" << none << none << 168 << 2;
        QTest::newRow("options are case-sensitive") << QStringList { "prog", "--Background" } << "Unrecognized option '--Background'"
                                                    << "0000000" << none << none << 168 << 0;
        QTest::newRow("empty argument") << QStringList { "prog", "" } << "Unrecognized option ''" << "0000000" << none << none << 168 << 0;
        // What was parsed before the error stays set: "--background" gives the last 1, and
        // "--debug" is never reached.
        QTest::newRow("first error stops") << QStringList { "prog", "--background", "--what", "--debug" } << "Unrecognized option '--what'"
                                           << "0000001" << none << none << 168 << 0;
    }

    void testParse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, hint);
        QFETCH(QString, flags);
        QFETCH(QString, logFile);
        QFETCH(QString, logDir);
        QFETCH(int, logExpire);
        QFETCH(int, beforeEndCalls);

        // A fresh object for each row, so that values not named in the arguments show their
        // defaults.
        CommandLineOptions options;
        int calls = 0;
        QCOMPARE(parseCommandLine(arguments, &options, [&calls] { ++calls; }), hint);

        // The order must match the digits of the "flags" column. For "--debug" the fifth and sixth
        // entries are true, which gives "0000110".
        const bool got[] = { options.helpOnly, options.versionOnly, options.showLogWindow, options.logFlush,
            options.logDebug, options.debugMode, options.backgroundMode };
        QString gotFlags;
        for (bool flag : got)
            gotFlags += flag ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(gotFlags, flags);
        QCOMPARE(options.logFile, logFile);
        QCOMPARE(options.logDir, logDir);
        QCOMPARE(options.logExpire, logExpire);
        QCOMPARE(calls, beforeEndCalls);
    }

    // "--confdir" takes effect while parsing; a path that cannot be a folder is refused.
    void testConfDir()
    {
        QVERIFY(_tmp.isValid());
        CommandLineOptions options;
        const QString dir = _tmp.filePath(QStringLiteral("conf"));
        // The empty braces pass an empty callback, which is fine as long as "--beforeend" is not
        // among the arguments.
        QCOMPARE(parseCommandLine({ "prog", "--confdir", dir }, &options, {}), QString());
        QCOMPARE(ConfigFile().configPath(), dir + QLatin1Char('/'));

        const QString file = _tmp.filePath(QStringLiteral("plain-file"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(parseCommandLine({ "prog", "--confdir", file }, &options, {}), QStringLiteral("Invalid path passed to --confdir"));
        // The refused path must leave the directory from the first parse in force.
        QCOMPARE(ConfigFile().configPath(), dir + QLatin1Char('/'));
    }

    // Options parsed later add to the earlier ones; nothing is cleared.
    void testOptionsAccumulate()
    {
        // One object goes through both calls, so the second parse would reveal any reset of
        // debugMode.
        CommandLineOptions options;
        QCOMPARE(parseCommandLine({ "prog", "--debug" }, &options, {}), QString());
        QCOMPARE(parseCommandLine({ "prog", "--background" }, &options, {}), QString());
        QVERIFY(options.debugMode);
        QVERIFY(options.backgroundMode);
    }

    void testHelp()
    {
        // Splitting keeps empty parts, so the empty string that ends the expected list stands for
        // the newline after the last option.
        const QStringList lines = commandLineHelp().split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), Theme::instance()->appName() + QLatin1String(" version ") + Theme::instance()->version());
        const QStringList expected = {
            "File synchronisation desktop utility.",
            "",
            "Options:",
            "  -h --help            : show this help screen.",
            "  --logwindow          : open a window to show log output.",
            "  --logfile <filename> : write log output to file <filename>.",
            "  --logdir <name>      : write each sync log output in a new file",
            "                         in folder <name>.",
            "  --logexpire <hours>  : removes logs older than <hours> hours.",
            "                         (to be used with --logdir)",
            "  --logflush           : flush the log file after every write.",
            "  --logdebug           : also output debug-level messages in the log.",
            "  --confdir <dirname>  : Use the given configuration folder.",
            "  --background         : launch the application in the background.",
            "",
        };
        // The whole remainder is compared, so an added, dropped or reordered line fails. Options
        // such as "--version", "--debug" and "--beforeend" are parsed but must not be listed.
        QCOMPARE(lines.mid(1), expected);
    }
};

// Needs only a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "testcommandline.moc"
