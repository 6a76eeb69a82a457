#include "abstractcredentials.h"
#include "commandline.h"
#include "devserver.h"
#include "testhelpers.h"
#include "theme.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qt5keychain/keychain.h>

#include <memory>

#include <sys/stat.h>

using namespace KZM;
using namespace KZM::Test;

// The program itself, started as a process: its command line, a start with an account that syncs, the messages
// a second start sends to the running one, and the quit on SIGTERM. The processes get this test's own runtime
// and home directories, so neither their single-instance registry nor their sync-run logs meet another
// program's of the same user.
class TestProgram : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    DevServer _server;

    QString program() const { return QCoreApplication::applicationDirPath() + QLatin1String("/../Tallowmere"); }

    // @p runtime names the private runtime directory below the test's folder; empty: the start has none, as a
    // start from a shell without one (it then makes its own below TMPDIR).
    void prepare(QProcess &process, const QStringList &arguments, const QString &runtime = QStringLiteral("run")) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), _tmp.filePath(QStringLiteral("tmp")));
        if (runtime.isEmpty())
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        else
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _tmp.filePath(runtime));
        env.insert(QStringLiteral("HOME"), _tmp.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), _tmp.filePath(QStringLiteral("home/.local/share")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProgram(program());
        process.setArguments(arguments);
    }

    // Runs a start to its end; false when it did not end within 30 s.
    bool run(const QStringList &arguments, int *exitCode, QByteArray *out = nullptr, QByteArray *err = nullptr,
        const QString &runtime = QStringLiteral("run"))
    {
        QProcess process;
        prepare(process, arguments, runtime);
        process.start();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1000;
        if (out)
            *out = process.readAllStandardOutput();
        if (err)
            *err = process.readAllStandardError();
        return true;
    }

    // Everything logged into the numbered files of @p confDir's log folder, and how many files there are.
    static QString logText(const QString &confDir, int *files = nullptr)
    {
        QString text;
        int count = 0;
        QDirIterator it(confDir + QLatin1String("/log"), QDir::Files);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly)) {
                text += QString::fromUtf8(f.readAll());
                ++count;
            }
        }
        if (files)
            *files = count;
        return text;
    }

    // Starts @p process on the empty configuration folder @p confDir; true once its first connection check
    // asked for the setup (within 20 s).
    bool startWithoutAccount(QProcess &process, const QString &confDir) const
    {
        prepare(process, { "--confdir", confDir, "--background" });
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        return process.waitForStarted()
            && QTest::qWaitFor([&] { return logText(confDir).contains(QLatin1String("No configured folders yet, starting setup wizard")); },
                20000);
    }

    // The configuration an account of the development server and one sync folder need, and its password in
    // the keychain under the key the credentials read.
    bool writeAccount(const QString &confDir, const QString &syncDir)
    {
        const QString url = _server.url().toString(QUrl::StripTrailingSlash);
        QSettings settings(confDir + QLatin1String("/Tallowmere.cfg"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        settings.setValue(QStringLiteral("version"), 2);
        settings.beginGroup(QStringLiteral("0"));
        settings.setValue(QStringLiteral("url"), url);
        settings.setValue(QStringLiteral("authType"), QStringLiteral("http"));
        settings.setValue(QStringLiteral("http_user"), _server.user());
        settings.setValue(QStringLiteral("user"), _server.user());
        settings.beginGroup(QStringLiteral("Folders/demo"));
        settings.setValue(QStringLiteral("localPath"), syncDir + QLatin1Char('/'));
        settings.setValue(QStringLiteral("targetPath"), QStringLiteral("/"));
        settings.setValue(QStringLiteral("paused"), false);
        settings.endGroup();
        settings.endGroup();
        settings.endGroup();
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;

        auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(AbstractCredentials::keychainKey(url, _server.user(), QStringLiteral("0")));
        job->setTextData(_server.password());
        QSignalSpy finished(job, &QKeychain::Job::finished);
        job->start();
        return finished.wait(10000) && job->error() == QKeychain::NoError;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        QVERIFY(QDir().mkpath(_tmp.filePath(QStringLiteral("tmp"))));
        QVERIFY(QDir().mkpath(_tmp.filePath(QStringLiteral("home"))));
        QVERIFY(QDir().mkpath(_tmp.filePath(QStringLiteral("run"))));
        QVERIFY(QFile::setPermissions(_tmp.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        QVERIFY(QFile::exists(program()));
    }

    void testCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        const QString hintEnd = QStringLiteral("Try 'Tallowmere --help' for more information\n");
        QTest::newRow("help") << QStringList { "--help" } << 0 << commandLineHelp() << "";
        QTest::newRow("help before a wrong option") << QStringList { "-h", "--bogus" } << 0 << commandLineHelp() << "";
        QTest::newRow("version") << QStringList { "--version" } << 0 << Theme::instance()->versionSwitchOutput() << "";
        QTest::newRow("wrong option") << QStringList { "--bogus" } << 1 << "" << QLatin1String("Unrecognized option '--bogus'\n") + hintEnd;
        QTest::newRow("missing value") << QStringList { "--logfile" } << 1 << "" << QLatin1String("Log file not specified\n") + hintEnd;
    }

    // Help, version and wrong options print and end at once: no log, no settings.
    void testCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);

        const QString confDir = _tmp.filePath(QStringLiteral("cl-%1").arg(QTest::currentDataTag()));
        int code = 0;
        QByteArray stdOut, stdErr;
        QVERIFY(run(QStringList { "--confdir", confDir } + arguments, &code, &stdOut, &stdErr));
        QCOMPARE(code, exitCode);
        QCOMPARE(QString::fromUtf8(stdOut), out);
        // Qt may warn on its own (offscreen, fonts); the hint is what matters.
        if (!err.isEmpty())
            QVERIFY2(QString::fromUtf8(stdErr).endsWith(err), stdErr.constData());
        QVERIFY(!QFileInfo::exists(confDir + QLatin1String("/log")));
        QVERIFY(!QFileInfo::exists(confDir + QLatin1String("/Tallowmere.cfg")));
    }

    // A configured start syncs its folder; later starts hand their options and the settings request to it and
    // end; SIGTERM quits it as its Quit entry does, keeping the accounts and folders in the settings.
    void testRunSecondStartAndQuit()
    {
        const QString confDir = _tmp.filePath(QStringLiteral("run-conf"));
        const QString syncDir = _tmp.filePath(QStringLiteral("run-sync"));
        QVERIFY(QDir().mkpath(confDir));
        QVERIFY(QDir().mkpath(syncDir));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("/from-server.txt"), "hello"));
        QVERIFY(writeAccount(confDir, syncDir));
        // Things of the user's beside the program's in the folder named with --confdir.
        QVERIFY(writeFile(confDir + QLatin1String("/notes.txt"), "mine"));
        QVERIFY(::chmod(QFile::encodeName(confDir + QLatin1String("/notes.txt")).constData(), 0644) == 0);
        QVERIFY(QDir().mkpath(confDir + QLatin1String("/shared/web")));
        QVERIFY(::chmod(QFile::encodeName(confDir + QLatin1String("/shared")).constData(), 02775) == 0);
        QVERIFY(writeFile(confDir + QLatin1String("/shared/web/index.html"), "<p>"));
        const QStringList usersOwn = { "notes.txt", "shared", "shared/web", "shared/web/index.html" };
        QMap<QString, int> modesBefore;
        for (const QString &entry : usersOwn)
            modesBefore.insert(entry, modeOf(confDir + QLatin1Char('/') + entry));
        const int confDirMode = modeOf(confDir);
        QVERIFY(confDirMode != 0700);

        QProcess first;
        prepare(first, { "--confdir", confDir });
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start();
        QVERIFY(first.waitForStarted());

        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(syncDir + QLatin1String("/from-server.txt")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).contains(QLatin1String("Sync state changed for folder")), 30000);
        int filesBefore = 0;
        const int bannersBefore = logText(confDir, &filesBefore).count(QLatin1String("##################"));
        QVERIFY(bannersBefore >= 1);

        // Options only: the running program starts its next log file with a new banner.
        int code = -1;
        QVERIFY(run({ "--confdir", confDir, "--background" }, &code));
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).count(QLatin1String("##################")) > bannersBefore, 10000);
        QVERIFY(!logText(confDir).contains(QLatin1String("Running for")));

        // Without --background it also asks for the settings window.
        QVERIFY(run({ "--confdir", confDir }, &code));
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).contains(QLatin1String("Running for")), 10000);

        // A wrong option from another start does not end the running program.
        QVERIFY(run({ "--confdir", confDir, "--background", "--bogus" }, &code));
        QCOMPARE(code, 1);
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);

        QSettings settings(confDir + QLatin1String("/Tallowmere.cfg"), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/url")).toString(), _server.url().toString(QUrl::StripTrailingSlash));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/demo/localPath")).toString(), syncDir + QLatin1Char('/'));
        // The honey-file exclude list is written at every start.
        QFile honeyList(confDir + QLatin1String("/sync-h-exclude.lst"));
        QVERIFY(honeyList.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = honeyList.readAll().split('\n');
        QVERIFY(lines.size() > 1);
        QVERIFY(lines.first().startsWith(']'));

        // The instance left the registry and its name behind it.
        const QStringList leftovers = QDir(_tmp.filePath(QStringLiteral("run"))).entryList({ "qtsingleapplication-*" },
            QDir::Files | QDir::System);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));

        // What the program keeps, its settings and logs and the sync-run logs, is the user's alone: folders 0700,
        // files 0600, also the settings the test wrote before the start. The user's own things in the folder,
        // and the folder the test made and named, keep their modes.
        QCOMPARE(modeOf(confDir), confDirMode);
        for (const QString &entry : usersOwn)
            QCOMPARE(modeOf(confDir + QLatin1Char('/') + entry), modesBefore.value(entry));
        QDirIterator kept(confDir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (kept.hasNext()) {
            const QString path = kept.next();
            if (usersOwn.contains(QDir(confDir).relativeFilePath(path)))
                continue;
            QVERIFY2(modeOf(path) == (kept.fileInfo().isDir() ? 0700 : 0600), qPrintable(path));
        }
        QDirIterator runLogs(_tmp.filePath(QStringLiteral("home")), { "*_sync.log" }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY(runLogs.hasNext());
        while (runLogs.hasNext()) {
            const QString path = runLogs.next();
            QCOMPARE(modeOf(path), 0600);
            QCOMPARE(modeOf(runLogs.fileInfo().absolutePath()), 0700);
        }

        // After it ended, the next start is a first instance again.
        const QString before = logText(confDir);
        const int banners = before.count(QLatin1String("##################"));
        const int runs = before.count(QLatin1String("Sync state changed for folder"));
        QProcess again;
        prepare(again, { "--confdir", confDir, "--background" });
        again.start();
        QVERIFY(again.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).count(QLatin1String("##################")) > banners, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).count(QLatin1String("Sync state changed for folder")) > runs, 30000);
        again.terminate();
        QVERIFY(again.waitForFinished(30000));
        QCOMPARE(again.exitCode(), 0);
    }

    // A second start that names another configuration folder leaves the running program on its own: its log
    // and settings stay where they are, nothing is written to the other folder, and the log says why. A start
    // that names the running program's folder (here relative to another working folder) is handed over.
    void testSecondStartWithAnotherFolder()
    {
        const QString confDir = _tmp.filePath(QStringLiteral("keep-conf"));
        const QString otherDir = _tmp.filePath(QStringLiteral("other-conf"));
        QProcess first;
        QVERIFY(startWithoutAccount(first, confDir));

        int code = -1;
        QVERIFY(run({ "--confdir", otherDir, "--background" }, &code));
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).contains(QLatin1String("Another start asked for the configuration folder")), 10000);
        QVERIFY(logText(confDir).contains(otherDir));
        QVERIFY(!QFileInfo::exists(otherDir + QLatin1String("/log")));

        const int banners = logText(confDir).count(QLatin1String("##################"));
        QProcess same;
        prepare(same, { "--confdir", QStringLiteral("keep-conf"), "--background" });
        same.setWorkingDirectory(_tmp.path());
        same.start();
        QVERIFY(same.waitForFinished(30000));
        QCOMPARE(same.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).count(QLatin1String("##################")) > banners, 10000);
        QCOMPARE(logText(confDir).count(QLatin1String("Another start asked for the configuration folder")), 1);
        QVERIFY(!QFileInfo::exists(otherDir + QLatin1String("/log")));
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(otherDir + QLatin1String("/Tallowmere.cfg")));
    }

    void testSecondProgramOnTheSameConfiguration_data()
    {
        QTest::addColumn<QString>("runtime"); // of the second start

        QTest::newRow("second start without a runtime directory") << "";
        QTest::newRow("second start in another session") << "run-other";
    }

    // A second start that cannot reach the running program (another runtime directory, so another registry of
    // instances) must not run a second program on the same configuration: it says so and ends at once, without
    // a log line or a sync run of its own.
    void testSecondProgramOnTheSameConfiguration()
    {
        QFETCH(QString, runtime);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString confDir = _tmp.filePath(QStringLiteral("twice-conf-") + tag);
        const QString syncDir = _tmp.filePath(QStringLiteral("twice-sync-") + tag);
        QVERIFY(QDir().mkpath(confDir));
        QVERIFY(QDir().mkpath(syncDir));
        if (!runtime.isEmpty()) {
            QVERIFY(QDir().mkpath(_tmp.filePath(runtime)));
            QVERIFY(QFile::setPermissions(_tmp.filePath(runtime), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QVERIFY(writeAccount(confDir, syncDir));

        QProcess first;
        prepare(first, { "--confdir", confDir, "--background" });
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start();
        QVERIFY(first.waitForStarted());
        // Every finished run goes on in a new log file: the first run has to be over before the files are
        // counted, or its end can pass for a file the second start made.
        int logFiles = 0;
        QTRY_VERIFY_WITH_TIMEOUT((logText(confDir, &logFiles), logFiles >= 2), 60000);
        const QString logBefore = logText(confDir, &logFiles);

        int code = -1;
        QByteArray err;
        QVERIFY2(run({ "--confdir", confDir, "--background" }, &code, nullptr, &err, runtime), "the second start kept running");
        QCOMPARE(code, 1);
        QVERIFY2(err.contains("is already running with the configuration folder"), err.constData());
        int logFilesAfter = 0;
        const QString logAfter = logText(confDir, &logFilesAfter);
        QCOMPARE(logFilesAfter, logFiles);
        QCOMPARE(logAfter.count(QLatin1String("##################")), logBefore.count(QLatin1String("##################")));
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitCode(), 0);

        // Once the first has ended, a start from there is a program of its own.
        QProcess later;
        prepare(later, { "--confdir", confDir, "--background" }, runtime);
        later.start();
        QVERIFY(later.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).count(QLatin1String("##################")) > logAfter.count(QLatin1String("##################")), 30000);
        later.terminate();
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitCode(), 0);
    }

    // Two programs on two configurations that sync the same folder of the same account: they share the
    // folder's journal, and only one of them syncs it; the other says why its folder waits.
    void testSecondProgramOnTheSameFolder()
    {
        const QString syncDir = _tmp.filePath(QStringLiteral("shared-sync"));
        const QString firstConf = _tmp.filePath(QStringLiteral("shared-conf-1"));
        const QString secondConf = _tmp.filePath(QStringLiteral("shared-conf-2"));
        for (const QString &dir : { syncDir, firstConf, secondConf })
            QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeAccount(firstConf, syncDir));
        QVERIFY(writeAccount(secondConf, syncDir));
        QVERIFY(QDir().mkpath(_tmp.filePath(QStringLiteral("run-shared"))));
        QVERIFY(QFile::setPermissions(_tmp.filePath(QStringLiteral("run-shared")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcess first;
        prepare(first, { "--confdir", firstConf, "--background" });
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start();
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(logText(firstConf).contains(QLatin1String("Sync state changed for folder")), 60000);

        QProcess second;
        prepare(second, { "--confdir", secondConf, "--background" }, QStringLiteral("run-shared"));
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start();
        QVERIFY(second.waitForStarted());
        const QString refusal = QStringLiteral("is in use by another engine; not syncing");
        QTRY_VERIFY_WITH_TIMEOUT(logText(secondConf).contains(refusal), 60000);
        QVERIFY(!logText(secondConf).contains(QLatin1String("#### Discovery start")));
        QCOMPARE(first.state(), QProcess::Running);

        for (QProcess *process : { &second, &first }) {
            process->terminate();
            QVERIFY(process->waitForFinished(30000));
            QCOMPARE(process->exitCode(), 0);
        }
        // The lock beside the journal is the program's own and never synced.
        const QString journal = QDir(syncDir).entryList({ "kzjournal_*.db" }).value(0);
        QVERIFY(!journal.isEmpty());
        QVERIFY(QFileInfo::exists(syncDir + QLatin1Char('/') + journal + QLatin1String("-lock")));
        QVERIFY(!QFileInfo::exists(_server.userFilePath(_server.user(), journal + QLatin1String("-lock"))));
    }

    // Without an account the first connection check asks for the setup; the program keeps running until told
    // to quit.
    void testStartWithoutAccount()
    {
        const QString confDir = _tmp.filePath(QStringLiteral("empty-conf"));
        QProcess process;
        QVERIFY(startWithoutAccount(process, confDir));
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // A line of thousands of "*" in the user's exclude list holds neither the run's discovery nor the quit.
    void testQuitWithAHostileExcludeList()
    {
        const QString confDir = _tmp.filePath(QStringLiteral("stars-conf"));
        const QString syncDir = _tmp.filePath(QStringLiteral("stars-sync"));
        QVERIFY(QDir().mkpath(confDir));
        QVERIFY(QDir().mkpath(syncDir));
        QFile list(confDir + QLatin1String("/sync-exclude.lst"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        QVERIFY(list.write(QByteArray(5000, '*') + "x\n") > 0);
        list.close();
        QFile local(syncDir + QLatin1Char('/') + QString(100, QLatin1Char('x')) + QLatin1Char('y'));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.close();
        QVERIFY(writeAccount(confDir, syncDir));

        QProcess process;
        prepare(process, { "--confdir", confDir, "--background" });
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).contains(QLatin1String("#### Discovery start")), 30000);
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // A capabilities answer of 16 MB of valid JSON made of small values (each one far larger as a map than as
    // text) is refused for its size: the program's memory hardly moves, and SIGTERM quits it as always.
    void testQuitAfterALargeCapabilitiesAnswer()
    {
        const QString confDir = _tmp.filePath(QStringLiteral("caps-conf"));
        const QString syncDir = _tmp.filePath(QStringLiteral("caps-sync"));
        QVERIFY(QDir().mkpath(confDir));
        QVERIFY(QDir().mkpath(syncDir));
        QVERIFY(writeAccount(confDir, syncDir));
        const int rule = _server.addFault({ { "path", "/ocs/v1.php/cloud/capabilities" }, { "status", 200 },
            { "headers", QJsonObject{ { "Content-Type", "application/json" } } },
            { "body", "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"capabilities\":{\"junk\":[{{0,}}0]}}}}" },
            { "repeat", 8 << 20 } });
        QVERIFY(rule > 0);

        QProcess process;
        prepare(process, { "--confdir", confDir, "--background" });
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(logText(confDir).contains(QLatin1String("Server capabilities")), 60000);
        qint64 peak = -1;
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        QVERIFY(!_server.control("DELETE", QStringLiteral("faults/%1").arg(rule)).isNull());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(peak > 0 && peak <= (300 << 20), qPrintable(QStringLiteral("a peak of %1 bytes").arg(peak)));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "testprogram.moc"
