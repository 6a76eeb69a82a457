#include "childprocess.h"
#include "configfile.h"
#include "devproxy.h"
#include "discoveryphase.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagateupload.h"
#include "simplenetworkjob.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QNetworkProxy>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The sync engine's runs against the development server with a real journal and a real local folder: the
// phases of a run, its failures, and the checks and journal upkeep before the items are handed over.
namespace {

quint64 localInode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Counts how often the file at a path (the inode there when made) is opened, by anyone.
class OpenCounter
{
public:
    explicit OpenCounter(const QString &path)
        : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (_fd >= 0 && ::inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN) < 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~OpenCounter()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Q_DISABLE_COPY(OpenCounter)

    bool isValid() const { return _fd >= 0; }

    // The opens since the last call.
    int take()
    {
        int opens = 0;
        alignas(struct inotify_event) char buffer[4096];
        ssize_t len;
        while ((len = ::read(_fd, buffer, sizeof(buffer))) > 0) {
            for (ssize_t offset = 0; offset < len;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
                if (event->mask & IN_OPEN)
                    ++opens;
                offset += ssize_t(sizeof(struct inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int _fd;
};

bool setServerModtime(DevServer &server, const QString &path, qint64 modtime)
{
    const QByteArray file = server.userFilePath(server.user(), path).toUtf8();
    struct utimbuf times { time_t(modtime), time_t(modtime) };
    return ::utime(file.constData(), &times) == 0 && server.rescan();
}

QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

bool setLocalModtime(const QString &path, qint64 modtime)
{
    struct utimbuf times { time_t(modtime), time_t(modtime) };
    return ::utime(path.toUtf8().constData(), &times) == 0;
}

} // namespace

class TestSyncEngine : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;
    AccountPtr _account;
    QTemporaryDir _config;
    int _folders = 0;

    QString newRemoteFolder() { return QStringLiteral("f%1").arg(++_folders); }

    bool serverWrite(const QString &folder, const QString &path, const QByteArray &data)
    {
        return _server->writeUserFile(_server->user(), folder + QLatin1Char('/') + path, data);
    }

    // @p data as the server's file @p path in @p folder; with @p checksum uploaded as another client does, with
    // the checksum the server then lists, and with @p modtime (when not 0) as the file's time.
    bool serverPut(SyncFolder &folder, const QString &path, const QByteArray &data, bool checksum, qint64 modtime = 0)
    {
        if (!checksum && modtime == 0)
            return serverWrite(folder.remote, path, data);
        QMap<QByteArray, QByteArray> headers;
        if (checksum)
            headers.insert("KZ-Checksum", sha1Header(data));
        if (modtime != 0)
            headers.insert("X-KZ-Mtime", QByteArray::number(modtime));
        const int status = davRequest(_account, "PUT", folder.remote + QLatin1Char('/') + path, headers, data);
        return status == 201 || status == 204;
    }

    // One run of @p folder in a child process (see syncUntilDone()) that stops for good once the propagator
    // reported @p path done, and a kill -9 of it there. Empty when it went so, else what went wrong.
    QString killAfterItemDone(SyncFolder &folder, const QString &path)
    {
        folder.engine.reset(); // its lock on the journal would keep the child out
        folder.journal.close();
        ChildProcess child;
        child.useOwnTemporaryDirectory();
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--sync-until-done"), _server->url().toString(), _server->user(), _server->password(),
                folder.localPath, folder.journal.databaseFilePath(), folder.remote, path });
        if (!child.waitForStarted(30000))
            return QStringLiteral("the child did not start");
        QByteArray said;
        while (!said.contains('\n') && child.waitForReadyRead(120000))
            said += child.readAllStandardOutput();
        child.kill(); // SIGKILL; unlike ::kill() on its pid, nothing once it ended (a pid of 0 is the whole group)
        child.waitForFinished(30000);
        folder.engine = std::make_unique<SyncEngine>(_account, folder.localPath,
            QLatin1Char('/') + folder.remote + QLatin1Char('/'), &folder.journal);
        if (said != "done " + path.toUtf8() + '\n')
            return QStringLiteral("the child said: ") + QString::fromUtf8(said);
        if (child.exitStatus() != QProcess::CrashExit)
            return QStringLiteral("the child was not killed");
        return QString();
    }

    // An editor's save of @p data into @p file by rename: another inode, with @p modtime as its time.
    static bool saveByRename(const QString &file, const QByteArray &data, qint64 modtime)
    {
        const QString saving = file + QStringLiteral(".saving");
        return writeFile(saving, data) && FileSystem::setModTime(saving, modtime)
            && ::rename(QFile::encodeName(saving).constData(), QFile::encodeName(file).constData()) == 0;
    }

    // How many requests the holding fault rule @p rule keeps now.
    int heldRequests(int rule)
    {
        for (const QJsonValue &r : _server->control("GET", QStringLiteral("faults")).array()) {
            if (r.toObject().value(QLatin1String("id")).toInt() == rule)
                return r.toObject().value(QLatin1String("holding")).toInt();
        }
        return 0;
    }

    // Lets go of the requests that the holding fault rule @p rule keeps, and of every other rule, and waits until
    // the server has answered the held ones: answered later, they would land in the request log of a later test.
    bool releaseHeldRequests(int rule)
    {
        const int held = heldRequests(rule);
        const auto answered = [this, rule] {
            int n = 0;
            for (const QJsonValue &entry : _server->requestLog())
                n += entry.toObject().value(QLatin1String("fault")).toInt() == rule;
            return n;
        };
        const int before = answered();
        if (!_server->clearFaults())
            return false;
        QElapsedTimer waited;
        waited.start();
        while (answered() < before + held) {
            if (waited.hasExpired(30000))
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // The requests the server got since its log was cleared, listings left out: "METHOD name" each.
    QStringList requestsBesideListings()
    {
        QStringList requests;
        for (const QJsonValue &entry : _server->requestLog()) {
            if (loggedMethod(entry) != QLatin1String("PROPFIND"))
                requests << loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry).section(QLatin1Char('/'), -1);
        }
        return requests;
    }

    // The contents of every file of @p tree.
    static QStringList contentsOf(const Tree &tree)
    {
        QStringList contents;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            contents << QString::fromUtf8(it.value().content);
        return contents;
    }

    // The uploads and downloads the server was asked for since its request log was cleared.
    QStringList transfers()
    {
        return requestsBesideListings().filter(QRegularExpression(QStringLiteral("^(GET|PUT) ")));
    }

    // Runs @p folder until a run has nothing to do, at most @p runs runs with work; then both sides and the
    // journal must agree, but for the local entries @p localOnly names. What went wrong, or nothing.
    QString settle(SyncFolder &folder, int runs, const std::function<bool(const QString &)> &localOnly = {})
    {
        for (SyncRun run = folder.run(true); !run.idle(); run = folder.run(true)) {
            if (!run.success)
                return run.describe() + run.errors.join('\n');
            if (--runs < 0)
                return QStringLiteral("still work to do: ") + run.describe();
        }
        QStringList problems = treeProblems(folder, _server->userFilePath(_server->user(), folder.remote), localOnly);
        RemoteListing remote;
        if (!listRemote(_account, folder.remote, &remote))
            problems << QStringLiteral("the server's folder could not be listed");
        problems += journalMismatches(folder, remote, false, localOnly);
        return problems.join('\n');
    }

    // A folder whose local side, server side and journal agree on @p files (paths with their contents).
    std::unique_ptr<SyncFolder> syncedFolder(const QMap<QString, QByteArray> &files, const AccountPtr &account = {})
    {
        auto folder = std::make_unique<SyncFolder>(account ? account : _account, newRemoteFolder());
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (!serverWrite(folder->remote, it.key(), it.value()) || !folder->write(it.key(), it.value()))
                return nullptr;
        }
        const SyncRun first = folder->run();
        if (!first.handedOver)
            return nullptr;
        folder->recordAsSynced(first);
        return folder;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _account = serverAccount(*_server, QStringLiteral("10.0.0"));
    }

    void init()
    {
        QVERIFY(_server->clearFaults());
        ConfigFile().setPromptDeleteFiles(false);
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    void testErrorTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");

        QTest::newRow("0") << 0 << "Success.";
        QTest::newRow("1031") << 1031 << "File or directory not found: ";
        QTest::newRow("1034") << 1034 << "The service is temporarily unavailable";
        QTest::newRow("1040") << 1040 << "Aborted by the user";
        QTest::newRow("1049") << 1049 << "Access is forbidden";
        QTest::newRow("1024") << 1024 << "An internal error number 1024 occurred.";
        QTest::newRow("1046") << 1046 << "An internal error number 1046 occurred.";
    }

    void testErrorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(SyncEngine::trelkErrorToString(trelk_status_codes_e(code)), text);
    }

    void testShouldDiscoverLocally_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("expected");

        for (const char *path : { "", "A", "A/b", "A/b/c" })
            QTest::addRow("style 1: %s", path) << 1 << QByteArray(path) << true;
        QTest::newRow("style 1: A/bc") << 1 << QByteArray("A/bc") << false;
        QTest::newRow("style 1: B") << 1 << QByteArray("B") << false;
        QTest::newRow("style 1: A/b/c/d") << 1 << QByteArray("A/b/c/d") << false;
        QTest::newRow("style 0: B") << 0 << QByteArray("B") << true;
    }

    void testShouldDiscoverLocally()
    {
        QFETCH(int, style);
        QFETCH(QByteArray, path);
        QFETCH(bool, expected);

        SyncFolder folder(_account, QStringLiteral("unused"));
        folder.engine->setLocalDiscoveryOptions(LocalDiscoveryStyle(style), { QByteArray("A/b/c"), QByteArray("Z") });
        QCOMPARE(folder.engine->shouldDiscoverLocally(path), expected);
    }

    void testWasFileTouched()
    {
        SyncFolder folder(_account, QStringLiteral("unused"));
        QMetaObject::invokeMethod(folder.engine.get(), "slotAddTouchedFile", Q_ARG(QString, folder.local("a//b.txt")));
        QVERIFY(folder.engine->wasFileTouched(folder.local("a/b.txt")));
        QVERIFY(!folder.engine->wasFileTouched(folder.local("a//b.txt")));
        QVERIFY(!folder.engine->wasFileTouched(folder.local("c.txt")));
    }

    void testRunPhasesAndHandOver()
    {
        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "down.txt", "from the server"));
        QVERIFY(serverWrite(folder.remote, "dir/inner.txt", "inner"));
        QVERIFY(folder.write("up.txt", "from here"));

        const SyncRun run = folder.run();
        QVERIFY(run.handedOver);
        QCOMPARE(run.finishedCount, 1);
        QCOMPARE(run.started, 1);
        QCOMPARE(run.phases,
            (QList<ProgressInfo::Status> { ProgressInfo::Starting, ProgressInfo::Discovery, ProgressInfo::Reconcile,
                ProgressInfo::Propagation, ProgressInfo::Done }));
        QCOMPARE(run.rootEtags.size(), 1);

        const SyncFileItemPtr up = run.item("up.txt");
        QVERIFY(up);
        QCOMPARE(up->direction, SyncFileItem::Up);
        QCOMPARE(up->instruction, TRELK_INSTRUCTION_NEW);
        const SyncFileItemPtr down = run.item("down.txt");
        QVERIFY(down);
        QCOMPARE(down->direction, SyncFileItem::Down);
        QCOMPARE(down->instruction, TRELK_INSTRUCTION_NEW);
        QVERIFY(!down->etag.isEmpty());
        QVERIFY(!down->fileId.isEmpty());
        QVERIFY(!down->remotePermissions.isNull());
        // A folder comes before what it holds.
        QStringList order;
        for (const SyncFileItemPtr &item : run.items)
            order << item->file;
        QCOMPARE(order, (QStringList { "dir", "dir/inner.txt", "down.txt", "up.txt" }));

        QVERIFY(!folder.engine->isRunning());
        QVERIFY(!SyncEngine::s_anySyncRunning);

        // A second run of the same engine reports the root ETag it saw as well.
        const SyncRun again = folder.run();
        QVERIFY(again.finished);
        QCOMPARE(again.rootEtags, run.rootEtags);
    }

    void testOneRunPerProcess()
    {
        QVERIFY(_server->addFault({ { "path", "/remote.php/webdav/*" }, { "delay_ms", 300 }, { "times", 1 } }) > 0);
        SyncFolder first(_account, newRemoteFolder());
        SyncFolder second(_account, newRemoteFolder());
        QSignalSpy secondFinished(second.engine.get(), &SyncEngine::finished);
        QSignalSpy firstFinished(first.engine.get(), &SyncEngine::finished);

        first.engine->startSync();
        QVERIFY(SyncEngine::s_anySyncRunning);
        {
            MessageCapture capture;
            second.engine->startSync();
            first.engine->startSync();
            int asserts = 0;
            for (const auto &m : capture.messages())
                asserts += m.text.startsWith(QLatin1String("ASSERT:"));
            QCOMPARE(asserts, 2);
        }
        QVERIFY(!second.engine->isRunning());
        QVERIFY(firstFinished.wait(30000));
        QCOMPARE(firstFinished.count(), 1);
        QCOMPARE(secondFinished.count(), 0);
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    // Two engines on one journal, as two programs on one folder would be: the one that ran first keeps it, and
    // the other's runs end at once with a text that says why, until the first is gone.
    void testOneEnginePerJournal()
    {
        auto first = syncedFolder({ { "a.txt", "a" } });
        QVERIFY(first);

        SyncJournalDb journal(first->journal.databaseFilePath());
        SyncEngine second(_account, first->localPath, QLatin1Char('/') + first->remote + QLatin1Char('/'), &journal);
        QSignalSpy finished(&second, &SyncEngine::finished);
        QSignalSpy errors(&second, &SyncEngine::syncError);
        QSignalSpy started(&second, &SyncEngine::started);
        QVERIFY(_server->clearRequestLog());
        second.startSync();
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Another program is syncing this folder with the same "
                                                                    "sync journal. This folder waits until it has ended."));
        QCOMPARE(second.followUpRequest(), SyncEngine::FollowUpLater);
        QCOMPARE(started.size(), 0);
        QCOMPARE(_server->requestLog().size(), 0);
        QVERIFY(!SyncEngine::s_anySyncRunning);

        // The first one still runs as before.
        QVERIFY(first->run(true).success);

        first->engine.reset();
        finished.clear();
        second.startSync();
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(errors.size(), 1);
    }

    void testMissingLocalFolder()
    {
        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(QDir(folder.localPath).removeRecursively());
        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QCOMPARE(run.errors, QStringList { "Unable to find local sync folder." });
        QCOMPARE(folder.engine->followUpRequest(), SyncEngine::FollowUpLater);
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    void testDiscoveryFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("unavailable");

        QTest::newRow("503: temporarily unavailable, no error") << 503 << QString() << 1;
        QTest::newRow("404") << 404 << "File or directory not found: " << 0;
        QTest::newRow("403") << 403 << "Access is forbidden " << 0;
        QTest::newRow("500") << 500 << "A HTTP transmission error happened. " << 0;
    }

    void testDiscoveryFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(int, unavailable);

        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "a.txt", "a"));
        QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/webdav/") + folder.remote, status)) > 0);
        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QVERIFY(!run.handedOver);
        QCOMPARE(run.unavailable, unavailable);
        if (error.isEmpty()) {
            QVERIFY(run.errors.isEmpty());
        } else {
            QCOMPARE(run.errors.size(), 1);
            QVERIFY2(run.errors.first().startsWith(error), qPrintable(run.errors.first()));
        }
        QCOMPARE(folder.engine->followUpRequest(), SyncEngine::FollowUpNone);
    }

    // A run through a proxy that refuses it says which proxy, and whether it was given a login.
    void testProxyRefusalNamesTheProxy_data()
    {
        QTest::addColumn<QString>("user"); // empty: no login given
        QTest::addColumn<QString>("refusal"); // after "Permission denied. The proxy server <host:port>"
        QTest::newRow("wrong password") << "pat" << " did not accept the user name and password given for it";
        QTest::newRow("no login") << "" << " asks for a user name and password";
    }

    void testProxyRefusalNamesTheProxy()
    {
        QFETCH(QString, user);
        QFETCH(QString, refusal);

        const QString alias = QStringLiteral("kz-dev.test");
        DevProxy proxy({ QStringLiteral("pat:pr0xy") }, { alias });
        QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));
        QNetworkProxy::setApplicationProxy(proxy.proxy(user, user.isEmpty() ? QString() : QStringLiteral("wrong")));
        const auto noProxy = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });
        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QUrl url = _server->url();
        url.setHost(alias); // loopback addresses go past a proxy
        account->setUrl(url);

        SyncFolder folder(account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "a.txt", "a"));
        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QVERIFY(!run.success);
        QCOMPARE(run.errors,
            QStringList { QStringLiteral("Permission denied. The proxy server 127.0.0.1:%1").arg(proxy.port()) + refusal });
    }

    void testAbortDuringBlockedListing()
    {
        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "a.txt", "a"));
        const int held = _server->addFault({ { "path", QStringLiteral("/remote.php/webdav/") + folder.remote }, { "hold", true } });
        QVERIFY(held > 0);

        QSignalSpy finished(folder.engine.get(), &SyncEngine::finished);
        QSignalSpy errors(folder.engine.get(), &SyncEngine::syncError);
        folder.engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(folder.engine->findChild<DiscoverySingleDirectoryJob *>(), 30000);
        folder.engine->abort();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(errors.count(), 0);
        QVERIFY(!SyncEngine::s_anySyncRunning);

        // The next run is not stopped by the old abort request.
        QVERIFY(releaseHeldRequests(held));
        const SyncRun next = folder.run();
        QVERIFY(next.handedOver);
    }

    void testSecondRunHasNothingToDo()
    {
        auto folder = syncedFolder({ { "a.txt", "a" }, { "d/b.txt", "bb" } });
        QVERIFY(folder);
        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        QVERIFY2(run.items.isEmpty(), qPrintable(run.items.value(0) ? run.items.first()->file : QString()));
        QCOMPARE(run.started, 0);
    }

    void testNothingToDoAfterAnUpload_data()
    {
        QTest::addColumn<QString>("change");

        QTest::newRow("new files") << "new";
        QTest::newRow("a changed file") << "edit";
    }

    // What an upload recorded is what the server lists afterwards: the next run finds nothing to do.
    void testNothingToDoAfterAnUpload()
    {
        QFETCH(QString, change);

        auto folder = syncedFolder({ { "a.txt", "a" } });
        QVERIFY(folder);
        const QStringList files = change == "new" ? QStringList { "up.txt", "two.txt", "d/in.txt", "d/more.txt" } : QStringList { "a.txt" };
        for (const QString &file : files) {
            QVERIFY(folder->write(file, "uploaded " + file.toUtf8()));
            QVERIFY(setLocalModtime(folder->local(file), QDateTime::currentSecsSinceEpoch() - 3600));
        }
        QVERIFY(_server->clearRequestLog());
        SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        // New files' permissions come from one listing of their folder, not from a request per file.
        const QJsonArray log = _server->requestLog();
        for (const QJsonValue &entry : log) {
            if (loggedMethod(entry) == QLatin1String("PROPFIND"))
                QVERIFY2(!loggedPath(entry).endsWith(QLatin1String(".txt")), qPrintable(loggedPath(entry)));
        }
        for (const QString &file : files)
            QVERIFY(!_server->userFile(_server->user(), folder->remote + QLatin1Char('/') + file).isNull());
        QMap<QString, SyncJournalFileRecord> before;
        for (const QString &file : files)
            QVERIFY(folder->journal.getFileRecord(file, &before[file]));

        run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QVERIFY2(run.work().isEmpty(), qPrintable(run.describe()));
        QStringList completed;
        for (const SyncFileItemPtr &item : qAsConst(run.completed)) {
            if (!item->isDirectory())
                completed << item->file;
        }
        QVERIFY2(completed.isEmpty(), qPrintable(completed.join(", ")));
        for (const QString &file : files) {
            SyncJournalFileRecord after;
            QVERIFY(folder->journal.getFileRecord(file, &after));
            QVERIFY2(after == before[file], qPrintable(file));
            QVERIFY(after.remotePerm.hasPermission(RemotePermissions::CanWrite));
        }
    }

    // The root's listing is asked for as the run starts, so that its round trip overlaps the loading of the
    // journal; the server still sees one listing of the root, and the run takes what it listed.
    void testRootListedAsTheRunStarts()
    {
        auto folder = syncedFolder({ { "a.txt", "a" }, { "d/b.txt", "b" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(folder->remote, "new.txt", "new on the server"));
        QVERIFY(_server->clearRequestLog());
        const QString rootPath = _account->davUrl().path() + folder->remote;
        const auto rootListing = [&rootPath](const QString &method, QString path) {
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            return method == QLatin1String("PROPFIND") && path == rootPath;
        };

        QSignalSpy finished(folder->engine.get(), &SyncEngine::finished);
        QStringList handedOver;
        connect(folder->engine.get(), &SyncEngine::aboutToPropagate, this, [&handedOver](SyncFileItemVector &items) {
            for (const SyncFileItemPtr &item : items)
                handedOver << item->file;
        });
        folder->engine->startSync();
        // Before the event loop ran, so before the worker could have asked for anything.
        QStringList asked;
        for (QNetworkReply *reply : _account->networkAccessManager()->findChildren<QNetworkReply *>()) {
            if (!reply->isFinished())
                asked << reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toString() + ' '
                        + reply->request().url().path();
        }
        QCOMPARE(asked.size(), 1);
        QVERIFY2(rootListing(asked.first().section(' ', 0, 0), asked.first().section(' ', 1)), qPrintable(asked.first()));

        QVERIFY(finished.wait(60000));
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(handedOver, QStringList { "new.txt" });
        int rootListings = 0;
        for (const QJsonValue &entry : _server->requestLog())
            rootListings += rootListing(loggedMethod(entry), loggedPath(entry));
        QCOMPARE(rootListings, 1);
    }

    void testPermissionChecks_data()
    {
        QTest::addColumn<QString>("perms"); // "path=letters;..."
        QTest::addColumn<QString>("change"); // what happens locally
        QTest::addColumn<QString>("expected"); // "path:instruction:direction:status;..."
        QTest::addColumn<QString>("text");

        // Instructions: 2 remove, 4 rename, 8 new, 16 conflict, 32 ignore, 256 error. Directions: 1 up, 2 down.
        QTest::newRow("remove without D is restored") << "ro/f.txt=WNV" << "rm ro/f.txt" << "ro/f.txt:8:2:0"
                                                      << "Not allowed to remove, restoring";
        QTest::newRow("remove with D") << "" << "rm ro/f.txt" << "ro/f.txt:2:1:0" << "";
        QTest::newRow("removed folder without D brings back its children") << "ro=WNVCK"
                                                                           << "rmdir ro" << "ro:8:2:0;ro/f.txt:8:2:0"
                                                                           << "Not allowed to remove, restoring";
        QTest::newRow("shared top-level folder removed") << "ro=WDNVCKS" << "rmdir ro" << "ro:2:1:0;ro/f.txt:2:1:0"
                                                         << "Local files and share folder removed.";
        QTest::newRow("new file without C") << "ro=WDNVK" << "new ro/n.txt" << "ro/n.txt:256:1:2"
                                            << "Not allowed because you don't have permission to add files in that folder";
        QTest::newRow("new folder without K") << "ro=WDNVC" << "new ro/nd/x.txt"
                                              << "ro/nd:256:1:2;ro/nd/x.txt:256:1:3"
                                              << "Not allowed because you don't have permission to add subfolders to that folder";
        QTest::newRow("new file in the root without C") << "=WDNVK" << "new n.txt" << "n.txt:256:1:2"
                                                        << "Not allowed because you don't have permission to add files in that folder";
        QTest::newRow("changed file without W is restored") << "ro/f.txt=DNV" << "edit ro/f.txt" << "ro/f.txt:16:2:0"
                                                            << "Not allowed to upload this file because it is read-only on the server, restoring";
        QTest::newRow("rename within a folder without N") << "ro/f.txt=WDV" << "mv ro/f.txt ro/g.txt"
                                                          << "ro/f.txt:256:1:2"
                                                          << "Move not allowed because the source is read-only";
        QTest::newRow("rename within a folder with N only") << "ro/f.txt=N" << "mv ro/f.txt ro/g.txt"
                                                            << "ro/f.txt:4:1:0" << "";
        QTest::newRow("move out without V") << "ro/f.txt=WDN" << "mv ro/f.txt other/f.txt" << "ro/f.txt:256:1:2"
                                            << "Move not allowed because the source is read-only";
        QTest::newRow("move into a folder without C") << "other=WDNVK" << "mv ro/f.txt other/f.txt"
                                                      << "ro/f.txt:256:1:2"
                                                      << "Move not allowed because the destination is read-only";
    }

    void testPermissionChecks()
    {
        QFETCH(QString, perms);
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QFETCH(QString, text);

        auto folder = syncedFolder({ { "ro/f.txt", "f" }, { "other/o.txt", "o" } });
        QVERIFY(folder);
        for (const QString &rule : perms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList parts = rule.split(QLatin1Char('='));
            const QString path = parts.first().isEmpty() ? folder->remote : folder->remote + QLatin1Char('/') + parts.first();
            QVERIFY(_server->setPermissions(_server->user(), path, parts.last()));
        }
        const QStringList op = change.split(QLatin1Char(' '));
        if (op.first() == "rm") {
            QVERIFY(QFile::remove(folder->local(op.at(1))));
        } else if (op.first() == "rmdir") {
            QVERIFY(QDir(folder->local(op.at(1))).removeRecursively());
        } else if (op.first() == "new") {
            QVERIFY(folder->write(op.at(1), "new"));
        } else if (op.first() == "edit") {
            QVERIFY(folder->write(op.at(1), "changed content"));
        } else if (op.first() == "mv") {
            QVERIFY(QFile::rename(folder->local(op.at(1)), folder->local(op.at(2))));
        }

        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        for (const QString &want : expected.split(QLatin1Char(';'))) {
            const QStringList f = want.split(QLatin1Char(':'));
            const SyncFileItemPtr item = run.item(f.at(0));
            QVERIFY2(item, qPrintable(f.at(0)));
            QCOMPARE(int(item->instruction), f.at(1).toInt());
            QCOMPARE(int(item->direction), f.at(2).toInt());
            QCOMPARE(int(item->status), f.at(3).toInt());
        }
        const SyncFileItemPtr first = run.item(expected.section(QLatin1Char(':'), 0, 0));
        QCOMPARE(first->errorString, text);
        if (text.startsWith(QLatin1String("Not allowed to upload"))) {
            QVERIFY(first->isRestoration);
            QCOMPARE(first->size, qint64(1)); // the server's size
        }
        if (text.startsWith(QLatin1String("Move not allowed")))
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
    }

    void testRestorations_data()
    {
        QTest::addColumn<QString>("perms"); // "path=letters"
        QTest::addColumn<QString>("change"); // what happens locally

        QTest::newRow("edited without W") << "ro/f.txt=DNV" << "edit";
        QTest::newRow("removed without D") << "ro/f.txt=WNV" << "rm";
        QTest::newRow("folder removed without D") << "ro=WNVCK" << "rmdir";
    }

    // What the server refuses is undone locally without losing what the user did: a refused edit stays in a
    // conflict copy, a refused removal brings the server's file back.
    void testRestorations()
    {
        QFETCH(QString, perms);
        QFETCH(QString, change);

        auto folder = syncedFolder({ { "ro/f.txt", "f" } });
        QVERIFY(folder);
        const QStringList rule = perms.split(QLatin1Char('='));
        QVERIFY(_server->setPermissions(_server->user(), folder->remote + QLatin1Char('/') + rule.first(), rule.last()));
        if (change == "edit")
            QVERIFY(folder->write("ro/f.txt", "changed content"));
        else if (change == "rm")
            QVERIFY(QFile::remove(folder->local("ro/f.txt")));
        else
            QVERIFY(QDir(folder->local("ro")).removeRecursively());

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QCOMPARE(readFile(folder->local("ro/f.txt")), QByteArray("f"));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/ro/f.txt"), QByteArray("f"));
        const QStringList copies = QDir(folder->local("ro")).entryList({ "*conflict*" }, QDir::Files);
        if (change == "edit") {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(folder->local("ro/" + copies.first())), QByteArray("changed content"));
        } else {
            QVERIFY(copies.isEmpty());
        }

        // Settled: the next run has nothing to do.
        const SyncRun next = folder->run(true);
        QVERIFY2(next.idle(), qPrintable(next.describe()));
    }

    void testSelectiveSyncBlackListedUpload()
    {
        auto folder = syncedFolder({ { "keep/a.txt", "a" }, { "skip/b.txt", "b" } });
        QVERIFY(folder);
        folder->journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "skip/" });
        QVERIFY(folder->write("skip/new.txt", "new"));
        QVERIFY(folder->write("keep/new.txt", "new"));
        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        QVERIFY(run.item("keep/new.txt"));
        QCOMPARE(run.item("keep/new.txt")->instruction, TRELK_INSTRUCTION_NEW);
        const SyncFileItemPtr skipped = run.item("skip/new.txt");
        QVERIFY(!skipped || skipped->instruction == TRELK_INSTRUCTION_IGNORE);
    }

    // A list entry written without its closing "/" (an old configuration's list) names that folder only, not
    // every folder whose name starts the same: those stay synchronised, and nothing of them is removed.
    void testSelectiveSyncEntryWithoutSlash()
    {
        auto folder = syncedFolder({ { "ab/keep.txt", "k" }, { "a/x.txt", "x" } });
        QVERIFY(folder);
        folder->journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "a" });
        QVERIFY(folder->write("ab/new.txt", "new"));
        QVERIFY(folder->write("a/new.txt", "new"));

        const SyncRun run = folder->run(true);
        QVERIFY(run.finished);
        QCOMPARE(readFile(folder->local("ab/keep.txt")), QByteArray("k"));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/ab/keep.txt"), QByteArray("k"));
        QVERIFY(run.item("ab/new.txt"));
        QCOMPARE(run.item("ab/new.txt")->instruction, TRELK_INSTRUCTION_NEW);
        QCOMPARE(run.item("ab/new.txt")->direction, SyncFileItem::Up);
        QVERIFY(run.item("a/new.txt"));
        QCOMPARE(run.item("a/new.txt")->instruction, TRELK_INSTRUCTION_IGNORE);
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/a/new.txt").isNull());
    }

    void testBlacklist_data()
    {
        QTest::addColumn<QString>("side"); // "local" or "server" change
        QTest::addColumn<QString>("entry"); // "fresh", "expired", "stale-etag", "stale-mtime"
        QTest::addColumn<bool>("heldBack");

        QTest::newRow("upload held back") << "local" << "fresh" << true;
        QTest::newRow("upload with changed mtime") << "local" << "stale-mtime" << false;
        QTest::newRow("download held back") << "server" << "fresh" << true;
        QTest::newRow("download with changed etag") << "server" << "stale-etag" << false;
        QTest::newRow("expired entry") << "server" << "expired" << false;
    }

    void testBlacklist()
    {
        QFETCH(QString, side);
        QFETCH(QString, entry);
        QFETCH(bool, heldBack);

        auto folder = syncedFolder({ { "f.txt", "f" } });
        QVERIFY(folder);
        if (side == "local") {
            QVERIFY(folder->write("f.txt", "local change"));
            QVERIFY(setLocalModtime(folder->local("f.txt"), 1600000000));
        } else {
            QVERIFY(serverWrite(folder->remote, "f.txt", "server change"));
        }
        // What the server holds now, for the entry's ETag.
        const SyncRun probe = folder->run();
        const SyncFileItemPtr changed = probe.item("f.txt");
        QVERIFY(changed);
        QCOMPARE(changed->status, SyncFileItem::NoStatus);

        SyncJournalErrorBlacklistRecord record;
        record.file = QStringLiteral("f.txt");
        record.errorString = QStringLiteral("It broke");
        record.retryCount = 2;
        record.lastTryTime = QDateTime::currentSecsSinceEpoch() - 10;
        record.ignoreDuration = entry == "expired" ? 5 : 3600;
        record.lastTryEtag = entry == "stale-etag" ? QByteArray("old") : changed->etag;
        record.lastTryModtime = entry == "stale-mtime" ? 1500000000 : 1600000000;
        folder->journal.setErrorBlacklistEntry(record);

        const SyncRun run = folder->run();
        const SyncFileItemPtr item = run.item("f.txt");
        QVERIFY(item);
        QVERIFY(item->hasBlacklistEntry);
        if (heldBack) {
            QCOMPARE(item->instruction, TRELK_INSTRUCTION_IGNORE);
            QCOMPARE(item->status, SyncFileItem::BlacklistedError);
            QVERIFY2(item->errorString.startsWith(QLatin1String("It broke (skipped due to earlier error, trying again in ")),
                qPrintable(item->errorString));
        } else {
            QVERIFY(item->instruction != TRELK_INSTRUCTION_IGNORE);
            QCOMPARE(item->status, SyncFileItem::NoStatus);
        }
    }

    void testBlacklistedItemShowsOkOnceSynced_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("method"); // fails in the first run

        QTest::newRow("download") << "d/new.txt" << "GET";
        QTest::newRow("new folder") << "d/sub" << "MKCOL";
    }

    void testBlacklistedItemShowsOkOnceSynced()
    {
        QFETCH(QString, path);
        QFETCH(QString, method);

        auto folder = syncedFolder({ { "d/keep.txt", "k" } });
        QVERIFY(folder);
        if (method == "GET")
            QVERIFY(serverWrite(folder->remote, path, "new"));
        else
            QVERIFY(QDir().mkpath(folder->local(path)));
        QJsonObject fault = faultRule(QStringLiteral("*/") + folder->remote + QLatin1Char('/') + path, 500);
        fault.insert(QStringLiteral("method"), method);
        QVERIFY(_server->addFault(fault) >= 0);
        SyncFileStatusTracker &tracker = folder->engine->statusTracker();

        const SyncRun failed = folder->run(true);
        QVERIFY2(failed.completedItem(path), qPrintable(failed.describe()));
        QCOMPARE(failed.completedItem(path)->status, SyncFileItem::NormalError);
        QCOMPARE(tracker.fileStatus(path).tag(), SyncFileStatus::StatusError);
        QCOMPARE(tracker.fileStatus(QStringLiteral("d")).tag(), SyncFileStatus::StatusWarning);

        // Its ignore time is over and the server answers again.
        SyncJournalErrorBlacklistRecord entry = folder->journal.errorBlacklistEntry(path);
        QVERIFY(entry.isValid());
        entry.lastTryTime -= entry.ignoreDuration + 1;
        folder->journal.setErrorBlacklistEntry(entry);
        QVERIFY(_server->clearFaults());

        const SyncRun synced = folder->run(true);
        QVERIFY2(synced.completedItem(path), qPrintable(synced.describe()));
        QCOMPARE(synced.completedItem(path)->status, SyncFileItem::Success);
        QVERIFY(!folder->journal.errorBlacklistEntry(path).isValid());
        for (const QString &p : { path, QStringLiteral("d"), QString() })
            QVERIFY2(tracker.fileStatus(p).tag() == SyncFileStatus::StatusUpToDate, qPrintable(p));
    }

    void testBlacklistStorageShortageReportedOnce()
    {
        SyncFolder folder(_account, QStringLiteral("unused"));
        QSignalSpy errors(folder.engine.get(), &SyncEngine::syncError);
        SyncJournalErrorBlacklistRecord record;
        record.errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        record.lastTryTime = QDateTime::currentSecsSinceEpoch();
        record.ignoreDuration = 3600;
        for (const char *path : { "a", "b" }) {
            record.file = QString::fromLatin1(path);
            folder.journal.setErrorBlacklistEntry(record);
        }
        for (const char *path : { "a", "b" }) {
            SyncFileItem item;
            item.file = QString::fromLatin1(path);
            QVERIFY(folder.engine->checkErrorBlacklisting(item));
        }
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(1).value<ErrorCategory>(), ErrorCategory::InsufficientRemoteStorage);
    }

    void testStaleDownloadAndBlacklistEntries()
    {
        SyncFolder folder(_account, QStringLiteral("unused"));
        for (const char *name : { "resume.txt", "gone.txt", "held.txt" }) {
            SyncJournalDb::DownloadInfo info;
            info.tmpfile = QStringLiteral(".%1.~tmp").arg(QLatin1String(name));
            info.etag = "e";
            info.valid = true;
            folder.journal.setDownloadInfo(QString::fromLatin1(name), info);
            QVERIFY(folder.write(info.tmpfile, "partial"));
        }
        SyncJournalErrorBlacklistRecord record;
        record.lastTryTime = 1;
        for (const char *name : { "kept.txt", "dropped.txt" }) {
            record.file = QString::fromLatin1(name);
            folder.journal.setErrorBlacklistEntry(record);
        }

        auto download = SyncFileItemPtr::create();
        download->file = QStringLiteral("resume.txt");
        download->type = ItemTypeFile;
        download->direction = SyncFileItem::Down;
        download->instruction = TRELK_INSTRUCTION_SYNC;
        auto blacklisted = SyncFileItemPtr::create();
        blacklisted->file = QStringLiteral("kept.txt");
        blacklisted->hasBlacklistEntry = true;
        // Held back by the blacklist: its partial file waits for the next try.
        auto held = SyncFileItemPtr::create(*download);
        held->file = QStringLiteral("held.txt");
        held->instruction = TRELK_INSTRUCTION_IGNORE;
        held->status = SyncFileItem::BlacklistedError;
        const SyncFileItemVector items { download, blacklisted, held };

        folder.engine->deleteStaleDownloadInfos(items);
        folder.engine->deleteStaleErrorBlacklistEntries(items);

        QVERIFY(folder.journal.getDownloadInfo(QStringLiteral("resume.txt")).valid);
        QVERIFY(QFile::exists(folder.local(".resume.txt.~tmp")));
        QVERIFY(folder.journal.getDownloadInfo(QStringLiteral("held.txt")).valid);
        QVERIFY(QFile::exists(folder.local(".held.txt.~tmp")));
        QVERIFY(!folder.journal.getDownloadInfo(QStringLiteral("gone.txt")).valid);
        QVERIFY(!QFile::exists(folder.local(".gone.txt.~tmp")));
        QVERIFY(folder.journal.errorBlacklistEntry(QStringLiteral("kept.txt")).isValid());
        QVERIFY(!folder.journal.errorBlacklistEntry(QStringLiteral("dropped.txt")).isValid());
    }

    void testStaleUploadInfos_data()
    {
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<int>("deletes");

        QTest::newRow("new chunking: abandoned transfers are deleted") << true << 1;
        QTest::newRow("old chunking: nothing is sent") << false << 0;
    }

    void testStaleUploadInfos()
    {
        QFETCH(bool, chunkingNg);
        QFETCH(int, deletes);

        AccountPtr account = serverAccount(*_server, QStringLiteral("10.0.0"));
        QVariantMap dav { { "chunking", chunkingNg ? "1.0" : "" } };
        account->setCapabilities(QVariantMap { { "dav", dav } });
        QCOMPARE(account->capabilities().chunkingNg(), chunkingNg);

        SyncFolder folder(account, QStringLiteral("unused"));
        SyncJournalDb::UploadInfo info;
        info.valid = true;
        info.transferId = 4711;
        folder.journal.setUploadInfo(QStringLiteral("abandoned.bin"), info);
        info.transferId = 0;
        folder.journal.setUploadInfo(QStringLiteral("no-id.bin"), info);
        info.transferId = 99;
        folder.journal.setUploadInfo(QStringLiteral("resumed.bin"), info);

        auto upload = SyncFileItemPtr::create();
        upload->file = QStringLiteral("resumed.bin");
        upload->type = ItemTypeFile;
        upload->direction = SyncFileItem::Up;
        upload->instruction = TRELK_INSTRUCTION_NEW;

        QVERIFY(_server->clearRequestLog());
        folder.engine->deleteStaleUploadInfos({ upload });
        QVERIFY(folder.journal.getUploadInfo(QStringLiteral("resumed.bin")).valid);
        QVERIFY(!folder.journal.getUploadInfo(QStringLiteral("abandoned.bin")).valid);

        // Wait until the requests are answered (the jobs belong to the engine).
        QTRY_VERIFY_WITH_TIMEOUT(folder.engine->findChildren<AbstractNetworkJob *>().isEmpty(), 10000);
        QStringList sent;
        const QJsonArray log = _server->requestLog();
        for (const QJsonValue &entry : log)
            sent << loggedMethod(entry) + QLatin1Char(' ') + loggedPath(entry);
        QCOMPARE(sent.size(), deletes);
        if (deletes)
            QCOMPARE(sent.first(), QStringLiteral("DELETE /remote.php/dav/uploads/%1/4711").arg(_server->user()));
    }

    void testConflictRecords()
    {
        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "x.txt", "x"));
        const QString conflict = Utility::makeConflictFileName(QStringLiteral("doc.txt"), QDateTime::currentDateTimeUtc());
        QVERIFY(folder.write(conflict, "mine"));
        QVERIFY(folder.write("doc.txt", "base"));
        SyncJournalFileRecord base;
        base.path = "doc.txt";
        base.type = ItemTypeFile;
        base.fileId = "00000777kzdev";
        base.etag = "e";
        QVERIFY(folder.journal.setFileRecord(base));
        ConflictRecord stale;
        stale.path = "old (conflict 2020-01-01 000000).txt";
        folder.journal.setConflictRecord(stale);

        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QVERIFY(!folder.journal.conflictRecord(stale.path).isValid());
        const ConflictRecord fresh = folder.journal.conflictRecord(conflict.toUtf8());
        QVERIFY(fresh.isValid());
        QCOMPARE(fresh.baseFileId, QByteArray("00000777kzdev"));
        QCOMPARE(fresh.baseModtime, qint64(-1));
    }

    void testDataFingerprintChanged()
    {
        auto folder = syncedFolder({ { "changed.txt", "c" }, { "deleted.txt", "d" }, { "same.txt", "s" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(folder->remote, "changed.txt", "server side"));
        QVERIFY(QFile::remove(_server->userFilePath(_server->user(), folder->remote + "/deleted.txt")));
        QVERIFY(_server->rescan());
        folder->journal.setDataFingerprint("before-restore");
        QSignalSpy asked(folder->engine.get(), &SyncEngine::aboutToRestoreBackup);

        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        QCOMPARE(asked.count(), 0);
        QCOMPARE(run.item("changed.txt")->instruction, TRELK_INSTRUCTION_CONFLICT);
        QCOMPARE(run.item("deleted.txt")->instruction, TRELK_INSTRUCTION_NEW);
        QCOMPARE(run.item("deleted.txt")->direction, SyncFileItem::Up);
        QVERIFY(!run.item("same.txt"));
        // The run succeeded: from now on the server's fingerprint is the known one.
        QVERIFY(run.success);
        QCOMPARE(folder->journal.dataFingerprint(), QByteArray("[empty]"));
    }

    void testDataFingerprintTakenByAFailingRun_data()
    {
        QTest::addColumn<QString>("failure");

        QTest::newRow("a subfolder the server refuses") << "403 Closed";
        QTest::newRow("a new file where none may be added") << "no C Closed";
    }

    // A run that fails for one item still applies the restore handling; later runs take the server's changes.
    void testDataFingerprintTakenByAFailingRun()
    {
        QFETCH(QString, failure);

        auto folder = syncedFolder({ { "Docs/a.txt", "a" }, { "Docs/b.txt", "b" }, { "Closed/c.txt", "c" } });
        QVERIFY(folder);
        const QString davFolder = QStringLiteral("/remote.php/webdav/") + folder->remote;
        if (failure.startsWith(QLatin1String("403"))) {
            // Something new there makes the client list the folder.
            QVERIFY(serverWrite(folder->remote, "Closed/new.txt", "new"));
            QVERIFY(_server->rescan());
            QVERIFY(_server->addFault(faultRule(davFolder + QStringLiteral("/Closed"), 403)) > 0);
        } else {
            QVERIFY(_server->setPermissions(_server->user(), folder->remote + QStringLiteral("/Closed"), QStringLiteral("WDNVK")));
            QVERIFY(folder->write("Closed/new.txt", "new"));
        }
        folder->journal.setDataFingerprint("fp1");
        QVERIFY(_server->setProperties(_server->user(), folder->remote, { { "data-fingerprint", "fp2" } }));

        SyncRun run = folder->run(true);
        QVERIFY2(!run.success, qPrintable(run.describe()));
        QCOMPARE(folder->journal.dataFingerprint(), QByteArray("fp2"));

        // Another client deletes a file and edits one: both reach this folder, run after run.
        QCOMPARE(davRequest(_account, "DELETE", folder->remote + QStringLiteral("/Docs/a.txt")), 204);
        QVERIFY(serverWrite(folder->remote, "Docs/b.txt", "edited elsewhere"));
        QVERIFY(_server->rescan());
        for (int i = 0; i < 2; ++i) {
            run = folder->run(true);
            QVERIFY2(run.finished, qPrintable(run.describe()));
            QVERIFY2(!QFile::exists(folder->local("Docs/a.txt")), qPrintable(run.describe()));
            QVERIFY2(_server->userFile(_server->user(), folder->remote + QStringLiteral("/Docs/a.txt")).isNull(),
                qPrintable(run.describe()));
            QCOMPARE(readFile(folder->local("Docs/b.txt")), QByteArray("edited elsewhere"));
            QCOMPARE(QDir(folder->local("Docs")).entryList(QDir::Files), QStringList { "b.txt" });
        }
        QVERIFY(_server->setProperties(_server->user(), folder->remote, { { "data-fingerprint", QJsonValue() } }));
    }

    // The restore handling keeps a file through a failing run, on the next one too: what a run could not
    // restore is still taken for new, not for the server's change.
    void testRestoreSurvivesAFailedRun()
    {
        auto folder = syncedFolder({ { "Docs/a.txt", "a" }, { "Docs/b.txt", "b" } });
        QVERIFY(folder);
        for (const QString &file : QStringList { "Docs/a.txt", "Docs/b.txt" }) {
            const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
            QVERIFY(setLocalModtime(folder->local(file), old));
            SyncJournalFileRecord record;
            QVERIFY(folder->journal.getFileRecord(file, &record));
            record.modtime = old;
            QVERIFY(folder->journal.setFileRecord(record));
        }
        QVERIFY(QFile::remove(_server->userFilePath(_server->user(), folder->remote + "/Docs/a.txt")));
        QVERIFY(serverWrite(folder->remote, "Docs/b.txt", "older on the server"));
        QVERIFY(_server->rescan());
        folder->journal.setDataFingerprint("fp1");
        QVERIFY(_server->setProperties(_server->user(), folder->remote, { { "data-fingerprint", "fp2" } }));
        // Nothing goes through in the first run.
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "status", 500 } }) > 0);
        QVERIFY(_server->addFault({ { "method", "GET" }, { "status", 500 } }) > 0);
        SyncRun run = folder->run(true);
        QVERIFY2(!run.success, qPrintable(run.describe()));

        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklist();
        run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/Docs/a.txt"), QByteArray("a"));
        QCOMPARE(readFile(folder->local("Docs/a.txt")), QByteArray("a"));
        QCOMPARE(readFile(folder->local("Docs/b.txt")), QByteArray("older on the server"));
        const QStringList copies = QDir(folder->local("Docs")).entryList({ "b (conflict*" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(folder->local("Docs/" + copies.first())), QByteArray("b"));
        QVERIFY(_server->setProperties(_server->user(), folder->remote, { { "data-fingerprint", QJsonValue() } }));
    }

    void testBackInTime_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("asked");

        QTest::newRow("old server, two files back in time") << "9.0.0" << 2 << true;
        QTest::newRow("old server, one file") << "9.0.0" << 1 << false;
        QTest::newRow("9.1.0") << "9.1.0" << 2 << false;
    }

    void testBackInTime()
    {
        QFETCH(QString, version);
        QFETCH(int, files);
        QFETCH(bool, asked);

        AccountPtr account = serverAccount(*_server, version);
        auto folder = syncedFolder({ { "a.txt", "a" }, { "b.txt", "b" } }, account);
        QVERIFY(folder);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QStringList names { "a.txt", "b.txt" };
        for (int i = 0; i < files; ++i) {
            QVERIFY(serverWrite(folder->remote, names.at(i), "older content"));
            // The local files were written a moment ago.
            QVERIFY(setServerModtime(*_server, folder->remote + QLatin1Char('/') + names.at(i), now - 7201 - 60));
        }
        int questions = 0;
        connect(folder->engine.get(), &SyncEngine::aboutToRestoreBackup, this, [&](bool *restore) {
            ++questions;
            *restore = true;
        });
        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        QCOMPARE(questions, asked ? 1 : 0);
        QCOMPARE(run.item("a.txt")->instruction, asked ? TRELK_INSTRUCTION_CONFLICT : TRELK_INSTRUCTION_SYNC);
    }

    void testRemoveAllQuestion_data()
    {
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QStringList>("removedHere");
        QTest::addColumn<QStringList>("removedThere"); // on the server
        QTest::addColumn<QString>("newHere"); // a file made here
        QTest::addColumn<int>("questions");
        QTest::addColumn<SyncFileItem::Direction>("direction"); // the side the question names
        QTest::addColumn<int>("up"); // removals that go to the server
        QTest::addColumn<int>("down"); // removals that come from it

        const QStringList all { "0-dir", "a.txt", "b.txt", "c.txt", "d.txt" };
        const QStringList files { "a.txt", "b.txt", "c.txt", "d.txt" };
        QTest::newRow("setting off") << false << true << all << QStringList() << QString() << 0 << SyncFileItem::Up << 0 << 0;
        QTest::newRow("cancelled") << true << true << all << QStringList() << QString() << 1 << SyncFileItem::Up << 6 << 0;
        QTest::newRow("accepted") << true << false << all << QStringList() << QString() << 1 << SyncFileItem::Up << 6 << 0;
        QTest::newRow("a file stays") << true << true << QStringList(all.mid(0, 4)) << QStringList() << QString() << 0
                                      << SyncFileItem::Up << 0 << 0;
        QTest::newRow("gone on the server, a new file here first")
            << true << true << QStringList() << all << QStringLiteral("0-new.txt") << 1 << SyncFileItem::Down << 0 << 6;
        // Emptied here while another client removed a folder that sorts first.
        QTest::newRow("emptied here, a folder gone on the server first")
            << true << true << files << QStringList { "0-dir" } << QString() << 1 << SyncFileItem::Up << 4 << 2;
        QTest::newRow("emptied on the server, a folder gone here first")
            << true << true << QStringList { "0-dir" } << files << QString() << 1 << SyncFileItem::Down << 2 << 4;
        QTest::newRow("as many on each side")
            << true << true << QStringList { "0-dir", "a.txt" } << QStringList { "b.txt", "c.txt", "d.txt" } << QString()
            << 1 << SyncFileItem::Up << 3 << 3;
    }

    void testRemoveAllQuestion()
    {
        QFETCH(bool, prompt);
        QFETCH(bool, cancel);
        QFETCH(QStringList, removedHere);
        QFETCH(QStringList, removedThere);
        QFETCH(QString, newHere);
        QFETCH(int, questions);
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(int, up);
        QFETCH(int, down);

        auto folder = syncedFolder(
            { { "0-dir/x.txt", "x" }, { "a.txt", "a" }, { "b.txt", "b" }, { "c.txt", "c" }, { "d.txt", "d" } });
        QVERIFY(folder);
        ConfigFile().setPromptDeleteFiles(prompt);
        for (const QString &name : qAsConst(removedHere)) {
            const QString path = folder->local(name);
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        }
        for (const QString &name : qAsConst(removedThere)) {
            const QString path = _server->userFilePath(_server->user(), folder->remote + QLatin1Char('/') + name);
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        }
        QVERIFY(_server->rescan());
        if (!newHere.isEmpty())
            QVERIFY(folder->write(newHere, "new here"));
        int asked = 0;
        connect(folder->engine.get(), &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction side, bool *answer, int removedUp, int removedDown) {
                ++asked;
                *answer = cancel;
                QCOMPARE(side, direction);
                QCOMPARE(removedUp, up);
                QCOMPARE(removedDown, down);
            });
        const SyncRun run = folder->run();
        QVERIFY(run.finished);
        QCOMPARE(asked, questions);
        QCOMPARE(run.handedOver, !(questions && cancel));
        QVERIFY(run.errors.isEmpty());
    }

    void testAbortWhileAsked_data()
    {
        QTest::addColumn<bool>("removeAll"); // else the back-in-time question
        QTest::addColumn<bool>("later"); // the receiver ends the run to answer a later one, else it aborts

        QTest::newRow("remove-all question") << true << false;
        QTest::newRow("back-in-time question") << false << false;
        QTest::newRow("remove-all question, answered later") << true << true;
        QTest::newRow("back-in-time question, answered later") << false << true;
    }

    // A receiver of a question may abort the run, or end it to ask the user and give the answer to a later
    // run: either way the run ends there, and nothing is carried out.
    void testAbortWhileAsked()
    {
        QFETCH(bool, removeAll);
        QFETCH(bool, later);

        AccountPtr account = serverAccount(*_server, QStringLiteral("9.0.0"));
        auto folder = syncedFolder({ { "a.txt", "a" }, { "b.txt", "b" } }, account);
        QVERIFY(folder);
        if (removeAll) {
            ConfigFile().setPromptDeleteFiles(true);
            QVERIFY(QFile::remove(folder->local("a.txt")));
            QVERIFY(QFile::remove(folder->local("b.txt")));
        } else {
            const qint64 old = QDateTime::currentSecsSinceEpoch() - 7201 - 60;
            for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("b.txt") }) {
                QVERIFY(serverWrite(folder->remote, name, "older content"));
                QVERIFY(setServerModtime(*_server, folder->remote + QLatin1Char('/') + name, old));
            }
        }
        int asked = 0;
        SyncEngine *engine = folder->engine.get();
        connect(engine, &SyncEngine::aboutToRemoveAllFiles, this, [&](SyncFileItem::Direction, bool *cancel) {
            ++asked;
            if (!later)
                engine->abort();
            *cancel = later;
        });
        connect(engine, &SyncEngine::aboutToRestoreBackup, this, [&](bool *restore, bool *cancel) {
            ++asked;
            if (!later)
                engine->abort();
            *restore = false;
            *cancel = later;
        });

        const SyncRun run = folder->run();
        QCOMPARE(asked, 1);
        QVERIFY(run.finished);
        QCOMPARE(run.finishedCount, 1);
        QVERIFY(!run.success);
        QVERIFY2(!run.handedOver, qPrintable(run.describe()));
        QVERIFY(run.errors.isEmpty());
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // Nothing was carried out: the server keeps its files, the local side its own.
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/a.txt").isNull(), false);
        QCOMPARE(QFile::exists(folder->local("a.txt")), !removeAll);
        if (!removeAll)
            QCOMPARE(readFile(folder->local("a.txt")), QByteArray("a"));
    }

    // An abort that reaches the engine with the worker's report of the finished update step (or just before
    // it) ends the run there: nothing is propagated.
    void testAbortAfterTheUpdateStep()
    {
        auto folder = syncedFolder({ { "a.txt", "a" } });
        QVERIFY(folder);
        QVERIFY(serverWrite(folder->remote, "a.txt", "a, changed on the server"));
        SyncEngine *engine = folder->engine.get();

        // The worker's reports arrive as queued calls; the first one comes after the server was listed.
        struct AbortOnQueuedCall : QObject
        {
            int aborts = 0;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() == QEvent::MetaCall && aborts++ == 0)
                    static_cast<SyncEngine *>(watched)->abort();
                return false;
            }
        } filter;
        engine->installEventFilter(&filter);

        const SyncRun run = folder->run();
        engine->removeEventFilter(&filter);
        QVERIFY(filter.aborts > 0);
        QVERIFY(run.finished);
        QCOMPARE(run.finishedCount, 1);
        QVERIFY(!run.success);
        QVERIFY2(!run.handedOver, qPrintable(run.describe()));
        QVERIFY(run.errors.isEmpty());
        QCOMPARE(readFile(folder->local("a.txt")), QByteArray("a"));
    }

    void testInvalidFileNames_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("ignored");

        QTest::newRow("8.0.0 without the capability") << "8.0.0" << true;
        QTest::newRow("8.1.0 without the capability") << "8.1.0" << false;
    }

    void testInvalidFileNames()
    {
        QFETCH(QString, version);
        QFETCH(bool, ignored);

        SyncFolder folder(serverAccount(*_server, version), newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "x.txt", "x"));
        QVERIFY(folder.write("a:b.txt", "a"));
        const SyncRun run = folder.run();
        const SyncFileItemPtr item = run.item("a:b.txt");
        QVERIFY(item);
        QCOMPARE(item->instruction, ignored ? TRELK_INSTRUCTION_IGNORE : TRELK_INSTRUCTION_NEW);
        QCOMPARE(item->errorString, ignored ? QStringLiteral("File name contains at least one invalid character") : QString());
    }

    void testHandOverOrder()
    {
        // Type changes first, then the removals, then the rest; each group in item order.
        auto folder = syncedFolder({ { "c.txt", "c" }, { "m.txt", "m" }, { "z-tc", "file" } });
        QVERIFY(folder);
        QVERIFY(QFile::remove(folder->local("c.txt")));
        QVERIFY(QFile::remove(folder->local("z-tc")));
        QVERIFY(QDir().mkpath(folder->local("z-tc")));
        QVERIFY(folder->write("a.txt", "new"));

        const SyncRun run = folder->run();
        QVERIFY(run.handedOver);
        QStringList order;
        for (const SyncFileItemPtr &item : run.items)
            order << QStringLiteral("%1:%2").arg(item->file).arg(int(item->instruction));
        QCOMPARE(order, (QStringList { "z-tc:512", "c.txt:2", "a.txt:8" }));
    }

    void testPendingPollsFirst_data()
    {
        QTest::addColumn<bool>("pollFails");
        QTest::newRow("polls finish, then the run") << false;
        QTest::newRow("a failing poll ends the run") << true;
    }

    void testPendingPollsFirst()
    {
        QFETCH(bool, pollFails);

        SyncFolder folder(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder.remote, "x.txt", "x"));
        QVERIFY(_server->setSettings({ { "async_uploads", true }, { "async_hold", false } }));
        QVERIFY(folder.write("up.txt", "async"));
        auto body = std::make_unique<QBuffer>();
        body->setData("async");
        body->open(QIODevice::ReadOnly);
        auto *put = new PUTFileJob(_account, folder.remote + "/up.txt", std::move(body), { { "KZ-Async", "1" } }, 0);
        QString pollUrl;
        connect(put, &PUTFileJob::finishedSignal, this, [&pollUrl, put] {
            pollUrl = QString::fromUtf8(put->reply()->rawHeader("KZ-Finish-Poll"));
        });
        QVERIFY(runToEnd(put));
        QVERIFY(_server->setSettings({ { "async_uploads", false } }));
        QVERIFY(!pollUrl.isEmpty());
        folder.journal.setPollInfo({ QStringLiteral("up.txt"), pollUrl, 1500000000 });
        if (pollFails)
            QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/poll/*"), 503)) > 0);

        const SyncRun run = folder.run();
        QVERIFY(run.finished);
        QCOMPARE(run.finishedCount, 1);
        if (pollFails) {
            QVERIFY(!run.success);
            QVERIFY(!run.handedOver);
            QCOMPARE(run.errors.size(), 1);
            QCOMPARE(folder.journal.getPollInfos().size(), 1);
        } else {
            QVERIFY(run.handedOver);
            QVERIFY(folder.journal.getPollInfos().isEmpty());
        }
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    // ---- whole runs, propagation included ----

    void testDeleteBothWays()
    {
        auto folder = syncedFolder({ { "local-gone.txt", "l" }, { "server-gone.txt", "s" }, { "dir/keep.txt", "k" } });
        QVERIFY(folder);
        QVERIFY(QFile::remove(folder->local("local-gone.txt")));
        QVERIFY(QFile::remove(_server->userFilePath(_server->user(), folder->remote + "/server-gone.txt")));
        QVERIFY(_server->rescan());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/local-gone.txt").isNull());
        QVERIFY(!QFile::exists(folder->local("server-gone.txt")));
        QVERIFY(QFile::exists(folder->local("dir/keep.txt")));
        SyncJournalFileRecord rec;
        QVERIFY(folder->journal.getFileRecord(QByteArray("local-gone.txt"), &rec));
        QVERIFY(!rec.isValid());

        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        QVERIFY(second.items.isEmpty());
    }

    void testRenameBothWays()
    {
        auto folder = syncedFolder({ { "a.txt", "a" }, { "b.txt", "b" }, { "d/c.txt", "c" } });
        QVERIFY(folder);
        QVERIFY(QFile::rename(folder->local("a.txt"), folder->local("a2.txt")));
        QVERIFY(davMove(_account, folder->remote + "/b.txt", folder->remote + "/b2.txt"));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(run.item("a.txt")->instruction, TRELK_INSTRUCTION_RENAME);
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/a2.txt"), QByteArray("a"));
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/a.txt").isNull());
        QCOMPARE(readFile(folder->local("b2.txt")), QByteArray("b"));
        QVERIFY(!QFile::exists(folder->local("b.txt")));

        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        QVERIFY(second.items.isEmpty());
    }

    // The journal keeps the local file's time after a local rename, also when the server's time differs: the
    // next run must not take the renamed file for an edited one and upload it again.
    void testLocalRenameKeepsTheLocalTime()
    {
        auto folder = std::make_unique<SyncFolder>(_account, newRemoteFolder());
        QVERIFY(serverWrite(folder->remote, QStringLiteral("a.txt"), "a"));
        QVERIFY(folder->write(QStringLiteral("a.txt"), "a"));
        QVERIFY(FileSystem::setModTime(folder->local(QStringLiteral("a.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        const SyncRun first = folder->run();
        QVERIFY(first.handedOver);
        folder->recordAsSynced(first);

        QVERIFY(QFile::rename(folder->local(QStringLiteral("a.txt")), folder->local(QStringLiteral("a2.txt"))));
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(run.item("a.txt")->instruction, TRELK_INSTRUCTION_RENAME);

        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        QVERIFY2(second.items.isEmpty(), qPrintable(second.items.value(0) ? second.items.first()->file : QString()));
    }

    void testFileSavedBeforeTheTransferIsRecorded_data()
    {
        QTest::addColumn<bool>("download"); // else an upload

        QTest::newRow("download") << true;
        QTest::newRow("upload") << false;
    }

    // An editor's save by rename that lands between a transfer and its record (another inode, the same size and
    // time) is not taken for the transfer: the next run compares it and uploads it.
    void testFileSavedBeforeTheTransferIsRecorded()
    {
        QFETCH(bool, download);

        const QByteArray transferred = "transferred content";
        QByteArray saved = transferred;
        saved[0] = 'T';
        const qint64 mtime = QDateTime::currentSecsSinceEpoch() - 3600;
        SyncFolder folder(_account, newRemoteFolder());
        QCOMPARE(davRequest(_account, "MKCOL", folder.remote), 201);
        const QString file = folder.local(QStringLiteral("a.txt"));
        if (download) {
            QVERIFY(serverPut(folder, QStringLiteral("a.txt"), transferred, true, mtime));
        } else {
            QVERIFY(folder.write(QStringLiteral("a.txt"), transferred));
            QVERIFY(FileSystem::setModTime(file, mtime));
        }
        QString hookProblem;
        KestrumPropagator::beforeTransferRecorded = [&](const SyncFileItem &item) {
            if (item.file == QLatin1String("a.txt") && !saveByRename(file, saved, mtime))
                hookProblem = QStringLiteral("the save could not be put in place");
        };
        auto resetHook = qScopeGuard([] { KestrumPropagator::beforeTransferRecorded = nullptr; });

        const SyncRun run = folder.run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QVERIFY2(hookProblem.isEmpty(), qPrintable(hookProblem));
        QVERIFY(run.completedItem(QStringLiteral("a.txt")));
        KestrumPropagator::beforeTransferRecorded = nullptr;
        QCOMPARE(_server->userFile(_server->user(), folder.remote + QStringLiteral("/a.txt")), transferred);

        const SyncRun next = folder.run(true);
        QVERIFY2(next.success, qPrintable(next.errors.join("; ")));
        QVERIFY2(next.item(QStringLiteral("a.txt")), qPrintable(next.describe()));
        QCOMPARE(next.item(QStringLiteral("a.txt"))->direction, SyncFileItem::Up);
        QCOMPARE(_server->userFile(_server->user(), folder.remote + QStringLiteral("/a.txt")), saved);
        QCOMPARE(readFile(file), saved);
    }

    void testSaveWhileTheUploadIsPolled_data()
    {
        QTest::addColumn<bool>("laterRun"); // the server's answer is polled by a later run, else by the upload's
        QTest::addColumn<bool>("inPlace"); // the edit uploaded is written in place with a new time, else saved by
                                           // rename with the size and time the file had
        QTest::addColumn<bool>("saved"); // saved anew (another inode, the same size and time) while polled

        QTest::newRow("polled in its run, saved anew before the record: uploaded next") << false << false << true;
        QTest::newRow("polled by a later run, saved anew meanwhile: uploaded by that run") << true << false << true;
        QTest::newRow("edited in place, polled by a later run, saved anew meanwhile: uploaded by that run")
            << true << true << true;
        QTest::newRow("edited in place, polled by a later run, untouched: not sent again") << true << true << false;
    }

    // An upload the server finishes asynchronously is recorded as the file it read, also when a later run's
    // clean-up sees the server's answer: a save that landed while it was polled is compared and goes up, and the
    // uploaded file itself is not sent again.
    void testSaveWhileTheUploadIsPolled()
    {
        QFETCH(bool, laterRun);
        QFETCH(bool, inPlace);
        QFETCH(bool, saved);

        const QByteArray before = "content before the edit";
        QByteArray uploaded = before;
        uploaded[0] = 'U';
        QByteArray save = before;
        save[0] = 'S';
        const qint64 mtime = QDateTime::currentSecsSinceEpoch() - 3600;
        const qint64 uploadedMtime = inPlace ? mtime + 60 : mtime;
        SyncFolder folder(_account, newRemoteFolder());
        QCOMPARE(davRequest(_account, "MKCOL", folder.remote), 201);
        const QString file = folder.local(QStringLiteral("a.txt"));
        const QString onServer = folder.remote + QStringLiteral("/a.txt");
        QVERIFY(folder.write(QStringLiteral("a.txt"), before));
        QVERIFY(FileSystem::setModTime(file, mtime));
        const SyncRun first = folder.run(true);
        QVERIFY2(first.success, qPrintable(first.errors.join("; ")));
        QCOMPARE(_server->userFile(_server->user(), onServer), before);

        if (inPlace) {
            QVERIFY(writeFile(file, uploaded));
            QVERIFY(FileSystem::setModTime(file, uploadedMtime));
        } else {
            QVERIFY(saveByRename(file, uploaded, mtime));
        }
        QVERIFY(_server->setSettings({ { "async_uploads", true }, { "async_hold", false } }));
        const auto syncUploads = qScopeGuard([this] { _server->setSettings({ { "async_uploads", false } }); });
        QString hookProblem;
        if (laterRun) {
            // The run ends while the server still finishes the upload; its entry stays for the next run.
            QVERIFY(_server->addFault(faultRule(QStringLiteral("/remote.php/poll/*"), 503)) > 0);
        } else {
            KestrumPropagator::beforeTransferRecorded = [&](const SyncFileItem &item) {
                if (item.file == QLatin1String("a.txt") && saved && !saveByRename(file, save, uploadedMtime))
                    hookProblem = QStringLiteral("the save could not be put in place");
            };
        }
        const auto resetHook = qScopeGuard([] { KestrumPropagator::beforeTransferRecorded = nullptr; });
        const SyncRun upload = folder.run(true);
        QVERIFY2(hookProblem.isEmpty(), qPrintable(hookProblem));
        QVERIFY2(upload.item(QStringLiteral("a.txt")), qPrintable(upload.describe()));
        QCOMPARE(upload.item(QStringLiteral("a.txt"))->direction, SyncFileItem::Up);
        QCOMPARE(upload.success, !laterRun);
        QCOMPARE(folder.journal.getPollInfos().size(), laterRun ? 1 : 0);
        KestrumPropagator::beforeTransferRecorded = nullptr;
        if (laterRun) {
            QVERIFY(_server->clearFaults());
            if (saved)
                QVERIFY(saveByRename(file, save, uploadedMtime));
        }

        const SyncRun next = folder.run(true);
        QVERIFY2(next.success, qPrintable(next.errors.join("; ")));
        QVERIFY(folder.journal.getPollInfos().isEmpty());
        if (saved) {
            QVERIFY2(next.item(QStringLiteral("a.txt")), qPrintable(next.describe()));
            QCOMPARE(next.item(QStringLiteral("a.txt"))->direction, SyncFileItem::Up);
        } else {
            QVERIFY2(next.work().isEmpty(), qPrintable(next.describe()));
        }
        QCOMPARE(_server->userFile(_server->user(), onServer), saved ? save : uploaded);
        QCOMPARE(readFile(file), saved ? save : uploaded);
    }

    void testFileInsideARenamedFolder_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("uploaded");

        QTest::newRow("saved within the record's second, same size and time: uploaded") << "same second" << true;
        QTest::newRow("saved anew in place, same size and time: uploaded") << "other inode" << true;
        QTest::newRow("only touched: not uploaded") << "touch" << false;
    }

    // A file that kept its name in a folder renamed here is read by the rules of one that stayed: an edit that
    // keeps size and time goes up with the folder's move, a file only touched does not.
    void testFileInsideARenamedFolder()
    {
        QFETCH(QString, change);
        QFETCH(bool, uploaded);

        const QByteArray original = "original content";
        QByteArray saved = original;
        saved[0] = 'O';
        auto folder = syncedFolder({ { "d/c.txt", original } });
        QVERIFY(folder);
        // A synced state of an hour ago, recorded within its second where the row says so.
        const QString file = folder->local(QStringLiteral("d/c.txt"));
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(FileSystem::setModTime(file, synced));
        SyncJournalFileRecord rec;
        QVERIFY(folder->journal.getFileRecord(QByteArray("d/c.txt"), &rec));
        QVERIFY(rec.isValid());
        rec.modtime = synced;
        rec.recordedAt = change == QLatin1String("same second") ? synced : synced + 100;
        QVERIFY(folder->journal.setFileRecord(rec));

        if (change == QLatin1String("touch")) {
            QVERIFY(FileSystem::setModTime(file, synced + 10));
        } else {
            const QString written = change == QLatin1String("other inode") ? file + QStringLiteral(".saving") : file;
            QVERIFY(writeFile(written, saved));
            QVERIFY(FileSystem::setModTime(written, synced));
            if (written != file)
                QVERIFY(::rename(QFile::encodeName(written).constData(), QFile::encodeName(file).constData()) == 0);
        }
        QVERIFY(QFile::rename(folder->local(QStringLiteral("d")), folder->local(QStringLiteral("e"))));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(run.item(QStringLiteral("d"))->instruction, TRELK_INSTRUCTION_RENAME);
        QCOMPARE(_server->userFile(_server->user(), folder->remote + QStringLiteral("/e/c.txt")), uploaded ? saved : original);
        QCOMPARE(requestsBesideListings().contains(QStringLiteral("PUT c.txt")), uploaded);

        QVERIFY(_server->clearRequestLog());
        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        QVERIFY2(requestsBesideListings().isEmpty(), qPrintable(requestsBesideListings().join(QStringLiteral(", "))));
        QCOMPARE(readFile(folder->local(QStringLiteral("e/c.txt"))), uploaded ? saved : original);
    }

    // FAT keeps even seconds, rounded down: an edit made in place within the odd second its record was written
    // in keeps size and inode and reads a second older than the record. It goes up all the same.
    void testEditInTheRecordsOddSecondOnFat()
    {
        const QByteArray original = "original content";
        QByteArray saved = original;
        saved[0] = 'O';
        auto folder = syncedFolder({ { "f.txt", original } });
        QVERIFY(folder);
        const QString file = folder->local(QStringLiteral("f.txt"));
        const qint64 even = (QDateTime::currentSecsSinceEpoch() - 3600) & ~qint64(1);
        QVERIFY(writeFile(file, saved));
        QVERIFY(FileSystem::setModTime(file, even));
        SyncJournalFileRecord rec;
        QVERIFY(folder->journal.getFileRecord(QByteArray("f.txt"), &rec));
        QCOMPARE(rec.inode, localInode(file)); // saved in place: the recorded file
        rec.modtime = even;
        rec.recordedAt = even + 1;
        QVERIFY(folder->journal.setFileRecord(rec));
        QVERIFY(_server->clearRequestLog());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(requestsBesideListings(), QStringList { QStringLiteral("PUT f.txt") });
        QCOMPARE(_server->userFile(_server->user(), folder->remote + QStringLiteral("/f.txt")), saved);
    }

    // A file dated ahead of the clock (another device's clock, an archive) is read once to compare it, then not
    // again while it stays as it is; an edit is found all the same, by its time or its inode.
    void testFileDatedInTheFuture()
    {
        const QByteArray original = "dated ahead";
        auto folder = syncedFolder({ { "f.txt", original } });
        QVERIFY(folder);
        const QString file = folder->local(QStringLiteral("f.txt"));
        const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 30 * 86400;
        QVERIFY(FileSystem::setModTime(file, ahead));
        OpenCounter opens(file);
        QVERIFY(opens.isValid());

        const auto quietRun = [&]() {
            QVERIFY(_server->clearRequestLog());
            const SyncRun run = folder->run(true);
            QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
            QVERIFY2(requestsBesideListings().isEmpty(), qPrintable(requestsBesideListings().join(", ")));
        };
        quietRun(); // only touched: compared
        QCOMPARE(opens.take(), 1);
        for (int i = 0; i < 2; ++i) {
            quietRun();
            QCOMPARE(opens.take(), 0);
        }

        // Saved by an editor, keeping size and time: another inode.
        QByteArray saved = original;
        saved[0] = 'D';
        const QString saving = file + QStringLiteral(".saving");
        QVERIFY(writeFile(saving, saved));
        QVERIFY(FileSystem::setModTime(saving, ahead));
        QVERIFY(::rename(QFile::encodeName(saving).constData(), QFile::encodeName(file).constData()) == 0);
        OpenCounter savedOpens(file);
        QVERIFY(_server->clearRequestLog());
        SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QVERIFY(requestsBesideListings().contains(QStringLiteral("PUT f.txt")));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + QStringLiteral("/f.txt")), saved);
        quietRun(); // the upload's record: compared once more
        savedOpens.take();
        quietRun();
        QCOMPARE(savedOpens.take(), 0);

        // Edited in place with as many bytes a minute ago: a time of then.
        saved[1] = 'A';
        QVERIFY(writeFile(file, saved));
        QVERIFY(FileSystem::setModTime(file, QDateTime::currentSecsSinceEpoch() - 60));
        QVERIFY(_server->clearRequestLog());
        run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(requestsBesideListings(), QStringList { QStringLiteral("PUT f.txt") });
        QCOMPARE(_server->userFile(_server->user(), folder->remote + QStringLiteral("/f.txt")), saved);
    }

    void testServerAddsInsideAFolderMovedHere()
    {
        // The new server file is carried out under the folder's new name; its record must survive the run's
        // clean-up, or the next run would take it for new again.
        auto folder = syncedFolder({ { "d/c.txt", "c" } });
        QVERIFY(folder);
        QVERIFY(QFile::rename(folder->local("d"), folder->local("e")));
        QVERIFY(serverWrite(folder->remote, "d/new.txt", "new"));
        QVERIFY(_server->rescan());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QCOMPARE(run.item("d")->instruction, TRELK_INSTRUCTION_RENAME);
        QCOMPARE(readFile(folder->local("e/new.txt")), QByteArray("new"));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/e/c.txt"), QByteArray("c"));
        SyncJournalFileRecord rec;
        QVERIFY(folder->journal.getFileRecord(QByteArray("e/new.txt"), &rec));
        QVERIFY(rec.isValid());

        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        QVERIFY(second.items.isEmpty());
    }

    void testFailureInsideAFolderMovedThereIsRetried()
    {
        auto folder = syncedFolder({ { "d/c.txt", "c" } });
        QVERIFY(folder);
        QVERIFY(QFile::rename(folder->local("d"), folder->local("e")));
        QVERIFY(folder->write("e/new.txt", "new"));
        QVERIFY(setLocalModtime(folder->local("e/new.txt"), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "*/new.txt" }, { "status", 500 }, { "times", 1 } }) > 0);

        const SyncRun run = folder->run(true);
        QVERIFY(!run.errors.isEmpty() || !run.success || run.item("e/new.txt")->status != SyncFileItem::Success);
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/e/c.txt"), QByteArray("c"));
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/e/new.txt").isNull());

        // The moved folder is listed again and the file goes up.
        folder->journal.wipeErrorBlacklist();
        const SyncRun second = folder->run(true);
        QVERIFY2(second.success, qPrintable(second.errors.join("; ")));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/e/new.txt"), QByteArray("new"));
        // The upload changed the folder's ETag on the server: one metadata update, then nothing.
        const SyncRun third = folder->run(true);
        QVERIFY(third.success);
        for (const SyncFileItemPtr &item : third.items)
            QCOMPARE(item->instruction, TRELK_INSTRUCTION_UPDATE_METADATA);
        const SyncRun fourth = folder->run(true);
        QVERIFY(fourth.success);
        QVERIFY(fourth.items.isEmpty());
    }

    void testNewFoldersBothWays()
    {
        auto folder = syncedFolder({ { "a.txt", "a" } });
        QVERIFY(folder);
        QVERIFY(QDir().mkpath(folder->local("made-here")));
        QVERIFY(QDir().mkpath(_server->userFilePath(_server->user(), folder->remote + "/made-there")));
        QVERIFY(_server->rescan());

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.errors.join("; ")));
        QVERIFY(QFileInfo(_server->userFilePath(_server->user(), folder->remote + "/made-here")).isDir());
        QVERIFY(QFileInfo(folder->local("made-there")).isDir());
        const SyncRun second = folder->run(true);
        QVERIFY(second.success);
        // At most the new server folder's record takes its ETag; nothing is transferred any more.
        for (const SyncFileItemPtr &item : second.items)
            QCOMPARE(item->instruction, TRELK_INSTRUCTION_UPDATE_METADATA);
        const SyncRun third = folder->run(true);
        QVERIFY(third.success);
        QVERIFY(third.items.isEmpty());
    }

    // Two local names that differ only in a leading byte-order mark are two files. Decoded without the mark
    // they once met at one item, which stopped the tree walk half-way: the run then kept the records of what
    // the walk never reached (here a removal) and ended as failed. Now both go up and the removal goes through.
    void testNamesDifferingInALeadingMarkAreTwoFiles()
    {
        auto folder = syncedFolder({ { "a.txt", "a" }, { "z.txt", "z" } });
        QVERIFY(folder);
        QVERIFY(QFile::remove(folder->local("z.txt")));
        const QString valid = QStringLiteral("b.txt");
        QVERIFY(folder->write(valid, "valid"));
        QVERIFY(setLocalModtime(folder->local(valid), QDateTime::currentSecsSinceEpoch() - 3600));
        const QByteArray withMark = folder->localPath.toUtf8() + "\xEF\xBB\xBF" "b.txt";
        const int fd = ::open(withMark.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "marked", 6), ssize_t(6));
        ::close(fd);
        QVERIFY(setLocalModtime(folder->local(QChar(0xfeff) + valid), QDateTime::currentSecsSinceEpoch() - 3600));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join("; ")));
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join("; ")));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/b.txt"), QByteArray("valid"));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/" + QChar(0xfeff) + "b.txt"), QByteArray("marked"));
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/z.txt").isNull());
        SyncJournalFileRecord rec;
        QVERIFY(folder->journal.getFileRecord(QByteArray("z.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    void testAbortWhilePropagating()
    {
        auto folder = syncedFolder({ { "a.txt", "a" }, { "b.txt", "b" } });
        QVERIFY(folder);
        QVERIFY(QFile::remove(folder->local("a.txt")));
        QVERIFY(QFile::remove(folder->local("b.txt")));
        const int held = _server->addFault({ { "method", "DELETE" }, { "hold", true } });
        QVERIFY(held > 0);

        QSignalSpy finished(folder->engine.get(), &SyncEngine::finished);
        QSignalSpy started(folder->engine.get(), &SyncEngine::started);
        folder->engine->startSync();
        QVERIFY(started.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requestLog().isEmpty() || folder->engine->findChild<AbstractNetworkJob *>(), 30000);
        folder->engine->abort();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!SyncEngine::s_anySyncRunning);

        QVERIFY(releaseHeldRequests(held));
        const SyncRun next = folder->run(true);
        QVERIFY2(next.success, qPrintable(next.errors.join("; ")));
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/a.txt").isNull());
        QVERIFY(_server->userFile(_server->user(), folder->remote + "/b.txt").isNull());
    }

    void testDeletedWhileRunning_data()
    {
        QTest::addColumn<QString>("phase");

        QTest::newRow("listing the server") << "discovery";
        QTest::newRow("propagating") << "propagation";
    }

    // An engine destroyed in the middle of a run ends it: other engines, and a new one on the same folder, run.
    void testDeletedWhileRunning()
    {
        QFETCH(QString, phase);

        auto folder = syncedFolder({ { "a.txt", "a" } });
        QVERIFY(folder);
        QVERIFY(folder->write("new.txt", "new"));
        QVERIFY(setLocalModtime(folder->local("new.txt"), QDateTime::currentSecsSinceEpoch() - 3600));
        const int held = phase == "discovery"
            ? _server->addFault({ { "method", "PROPFIND" }, { "path", QStringLiteral("/remote.php/webdav/") + folder->remote }, { "hold", true } })
            : _server->addFault({ { "method", "PUT" }, { "hold", true } });
        QVERIFY(held > 0);
        QSignalSpy started(folder->engine.get(), &SyncEngine::started);
        folder->engine->startSync();
        if (phase == "discovery")
            QTRY_VERIFY_WITH_TIMEOUT(folder->engine->findChild<DiscoverySingleDirectoryJob *>(), 30000);
        else
            QVERIFY(started.wait(30000));
        QVERIFY(SyncEngine::s_anySyncRunning);
        folder->engine.reset();
        QVERIFY(!SyncEngine::s_anySyncRunning);

        QVERIFY(releaseHeldRequests(held));
        SyncFolder other(_account, newRemoteFolder());
        QVERIFY(serverWrite(other.remote, "o.txt", "o"));
        const SyncRun otherRun = other.run(true);
        QVERIFY2(otherRun.success, qPrintable(otherRun.describe()));
        QCOMPARE(readFile(other.local("o.txt")), QByteArray("o"));

        folder->engine = std::make_unique<SyncEngine>(_account, folder->localPath, QLatin1Char('/') + folder->remote + QLatin1Char('/'), &folder->journal);
        const SyncRun again = folder->run(true);
        QVERIFY2(again.success, qPrintable(again.describe()));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/new.txt"), QByteArray("new"));
    }

    void testChangeAfterKill_data()
    {
        QTest::addColumn<QString>("item"); // what the killed run did: "file", "file over synced", "folder" (all
                                            // downloaded), "uploaded folder" (an empty local folder made there)
        QTest::addColumn<bool>("serverChecksum");
        QTest::addColumn<QString>("change"); // made before the next run
        QTest::addColumn<QStringList>("expected"); // the tree on both sides after the next run

        const QStringList file { QStringLiteral("a.txt: theirs") };
        QTest::newRow("a download, nothing changed") << "file" << false << "none" << file;
        QTest::newRow("a download over a synced file, nothing changed") << "file over synced" << false << "none" << file;
        QTest::newRow("a download the server lists a checksum for, nothing changed") << "file over synced" << true << "none" << file;
        QTest::newRow("a download, deleted on the server") << "file" << false << "server delete" << QStringList();
        QTest::newRow("a download, edited on the server") << "file" << false << "server edit"
                                                          << QStringList { "a.txt: their next words" };
        QTest::newRow("a download over a synced file, edited on the server")
            << "file over synced" << false << "server edit" << QStringList { "a.txt: their next words" };
        QTest::newRow("a download, renamed on the server") << "file" << false << "server rename"
                                                           << QStringList { "b.txt: theirs" };
        QTest::newRow("a download, edited here") << "file" << false << "local edit"
                                                 << QStringList { "a.txt: my words after the crash" };
        QTest::newRow("a download over a synced file, edited here")
            << "file over synced" << false << "local edit" << QStringList { "a.txt: my words after the crash" };
        QTest::newRow("a download, deleted here") << "file" << false << "local delete" << QStringList();
        QTest::newRow("a download, renamed here") << "file" << false << "local rename" << QStringList { "b.txt: theirs" };
        QTest::newRow("a new folder, nothing changed") << "folder" << false << "none"
                                                       << QStringList { "d/", "d/x.txt: inside" };
        QTest::newRow("a new folder, deleted on the server") << "folder" << false << "server delete" << QStringList();
        QTest::newRow("a new folder, renamed on the server") << "folder" << false << "server rename"
                                                             << QStringList { "e/", "e/x.txt: inside" };
        QTest::newRow("a folder made on the server, nothing changed") << "uploaded folder" << false << "none"
                                                                      << QStringList { "d/" };
        QTest::newRow("a folder made on the server, deleted there") << "uploaded folder" << false << "server delete"
                                                                    << QStringList();
        QTest::newRow("a folder made on the server, renamed there") << "uploaded folder" << false << "server rename"
                                                                    << QStringList { "e/" };
        QTest::newRow("a folder made on the server, deleted here") << "uploaded folder" << false << "local delete"
                                                                   << QStringList();
        QTest::newRow("a folder made on the server, renamed here") << "uploaded folder" << false << "local rename"
                                                                   << QStringList { "e/" };
    }

    // kill -9 of a run right after it reported a download or a new folder done (here or on the server), then a
    // change on either side:
    // the next run ends as if the killed run had ended normally before the change.
    void testChangeAfterKill()
    {
        QFETCH(QString, item);
        QFETCH(bool, serverChecksum);
        QFETCH(QString, change);
        QFETCH(QStringList, expected);

        const bool uploaded = item == QLatin1String("uploaded folder");
        const bool isFolder = uploaded || item == QLatin1String("folder");
        auto folder = item == QLatin1String("file over synced") ? syncedFolder({ { "a.txt", "synced before" } })
                                                                : std::make_unique<SyncFolder>(_account, newRemoteFolder());
        QVERIFY(folder);
        const QString name = isFolder ? QStringLiteral("d") : QStringLiteral("a.txt");
        const QString renamed = isFolder ? QStringLiteral("e") : QStringLiteral("b.txt");
        if (uploaded) {
            QCOMPARE(davRequest(_account, "MKCOL", folder->remote), 201);
            QVERIFY(QDir(folder->localPath).mkdir(name));
        } else if (isFolder) {
            QVERIFY(serverWrite(folder->remote, "d/x.txt", "inside"));
        } else {
            QVERIFY(serverPut(*folder, "a.txt", "theirs", serverChecksum));
        }

        const QString killed = killAfterItemDone(*folder, name);
        QVERIFY2(killed.isEmpty(), qPrintable(killed));

        const QString remotePath = folder->remote + QLatin1Char('/') + name;
        if (change == QLatin1String("server delete")) {
            QCOMPARE(davRequest(_account, "DELETE", remotePath), 204);
        } else if (change == QLatin1String("server edit")) {
            QVERIFY(serverWrite(folder->remote, name, "their next words"));
        } else if (change == QLatin1String("server rename")) {
            QVERIFY(davMove(_account, remotePath, folder->remote + QLatin1Char('/') + renamed));
        } else if (change == QLatin1String("local edit")) {
            QVERIFY(folder->write(name, "my words after the crash"));
            QVERIFY(setLocalModtime(folder->local(name), QDateTime::currentSecsSinceEpoch() - 3600));
        } else if (change == QLatin1String("local delete")) {
            QVERIFY(isFolder ? QDir(folder->localPath).rmdir(name) : QFile::remove(folder->local(name)));
        } else if (change == QLatin1String("local rename")) {
            QVERIFY(isFolder ? QDir(folder->localPath).rename(name, renamed)
                             : QFile::rename(folder->local(name), folder->local(renamed)));
        }

        QVERIFY(_server->clearRequestLog());
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join('\n')));
        const QStringList requests = requestsBesideListings();
        // What the change itself asks for, nothing of what the killed run did.
        QStringList expectedRequests;
        if (change == QLatin1String("server edit"))
            expectedRequests << QStringLiteral("GET a.txt");
        else if (change == QLatin1String("local edit"))
            expectedRequests << QStringLiteral("PUT a.txt");
        else if (change == QLatin1String("local delete"))
            expectedRequests << QStringLiteral("DELETE ") + name;
        else if (change == QLatin1String("local rename"))
            expectedRequests << QStringLiteral("MOVE ") + name;
        else if (isFolder && !uploaded && change != QLatin1String("server delete"))
            expectedRequests << QStringLiteral("GET x.txt");
        QVERIFY2(requests == expectedRequests, qPrintable(requests.join(QStringLiteral(", "))));

        const auto describe = [](const Tree &tree) {
            QStringList lines;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                lines << (it.value().kind == TreeEntry::Folder ? it.key() + QLatin1Char('/')
                                                               : it.key() + QStringLiteral(": ") + QString::fromUtf8(it.value().content));
            }
            return lines;
        };
        QCOMPARE(describe(readTree(folder->localPath)), expected);
        QCOMPARE(describe(readTree(_server->userFilePath(_server->user(), folder->remote))), expected);
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
        QVERIFY2(folder->run(true).idle(), "a third run still had work");
    }

    void testCutOffBetweenRenameAndRecord_data()
    {
        QTest::addColumn<bool>("serverChecksum");
        QTest::addColumn<bool>("sameBytes"); // the file in place holds the server's bytes, else others of that size
        QTest::addColumn<int>("gets");

        QTest::newRow("in place, the server lists a checksum") << true << true << 0;
        QTest::newRow("in place, no checksum listed: compared after a download") << false << true << 1;
        QTest::newRow("other bytes of the server's size and time, the server lists a checksum") << true << false << 1;
        QTest::newRow("other bytes of the server's size and time, no checksum listed") << false << false << 1;
    }

    // What a run cut off between a download's final rename and the journal's commit leaves: the record of the
    // version before, the partial-download entry of the new one without its temporary file, and a file with the
    // server's size and time. The same is left by a failed download that removed its temporary file, when the
    // user then puts a file of that size and time in place (cp -p). Only a checksum tells the two apart: the
    // local bytes are the download's result only when they have the server's; otherwise both versions stay.
    void testCutOffBetweenRenameAndRecord()
    {
        QFETCH(bool, serverChecksum);
        QFETCH(bool, sameBytes);
        QFETCH(int, gets);

        auto folder = syncedFolder({ { "a.txt", "synced before" } });
        QVERIFY(folder);
        const QByteArray theirs = "the server's version, longer than the one synced before";
        const qint64 serverTime = QDateTime::currentSecsSinceEpoch() - 7200;
        QVERIFY(serverPut(*folder, "a.txt", theirs, serverChecksum, serverTime));
        RemoteListing listing;
        QVERIFY(listRemote(_account, folder->remote, &listing));
        const QByteArray mine = sameBytes ? theirs : QByteArray(theirs.size(), 'x');
        QVERIFY(folder->write("a.txt", mine));
        QVERIFY(setLocalModtime(folder->local("a.txt"), serverTime));
        SyncJournalDb::DownloadInfo entry;
        entry.tmpfile = QStringLiteral(".a.txt.~5e1f");
        entry.etag = listing.value(QStringLiteral("a.txt")).etag;
        entry.valid = true;
        folder->journal.setDownloadInfo(QStringLiteral("a.txt"), entry);
        folder->journal.commit(QStringLiteral("test"));

        QVERIFY(_server->clearRequestLog());
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join('\n')));
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("a.txt")).content, theirs);
        QStringList copies;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (Utility::isConflictFile(it.key()))
                copies << QString::fromUtf8(it.value().content);
        }
        QCOMPARE(copies, sameBytes ? QStringList() : QStringList { QString::fromUtf8(mine) });
        int got = 0;
        for (const QJsonValue &entry : _server->requestLog())
            got += loggedMethod(entry) == QLatin1String("GET") ? 1 : 0;
        QCOMPARE(got, gets);
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false,
            [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    }

    void testFolderMovedOntoARemovedName_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("killed");

        QTest::newRow("moved here, a file added inside on the server") << false << false;
        QTest::newRow("moved on the server, a file added inside here") << true << false;
        QTest::newRow("moved here, a file added inside on the server, killed once the name was freed") << false << true;
        QTest::newRow("moved on the server, a file added inside here, killed once the name was freed") << true << true;
    }

    // A folder moved onto the name of a folder the same side removed, which the other side left alone: the first run
    // removes that folder on the other side and leaves the moved one where it is on both sides, transferring nothing
    // of it, and asks for another run; that one follows the move, with what the other side added inside, and a
    // third finds nothing to do. A run killed once the name was freed leaves the next one to follow the move.
    void testFolderMovedOntoARemovedName()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, killed);

        auto folder = syncedFolder({ { "B/b.txt", "b" }, { "B/sub/c.txt", "c" }, { "X/x.txt", "x" } });
        QVERIFY(folder);
        if (onServer) {
            QCOMPARE(davRequest(_account, "DELETE", folder->remote + QStringLiteral("/X")), 204);
            QVERIFY(davMove(_account, folder->remote + QStringLiteral("/B"), folder->remote + QStringLiteral("/X")));
            QVERIFY(folder->write(QStringLiteral("B/added.txt"), "added"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("B/added.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(QDir(folder->local(QStringLiteral("X"))).removeRecursively());
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("B"), QStringLiteral("X")));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("B/added.txt"), "added"));
        }
        QVERIFY(_server->rescan());
        const auto serverFile = [&](const char *path) {
            return _server->userFile(_server->user(), folder->remote + QLatin1Char('/') + QLatin1String(path));
        };

        QVERIFY(_server->clearRequestLog());
        if (killed) {
            const QString k = killAfterItemDone(*folder, QStringLiteral("X"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        } else {
            const SyncRun first = folder->run(true);
            QVERIFY2(first.success, qPrintable(first.describe() + first.errors.join('\n')));
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
            QVERIFY(folder->engine->followUpNeedsFullLocalDiscovery());
            QCOMPARE(requestsBesideListings(), onServer ? QStringList() : QStringList { QStringLiteral("DELETE X") });
            QVERIFY(serverFile("X/x.txt").isNull());
            QVERIFY(!QFile::exists(folder->local(QStringLiteral("X/x.txt"))));
            QCOMPARE(readFile(folder->local(onServer ? QStringLiteral("B/b.txt") : QStringLiteral("X/b.txt"))), QByteArray("b"));
            QCOMPARE(serverFile(onServer ? "X/b.txt" : "B/b.txt"), QByteArray("b"));
            QVERIFY(serverFile(onServer ? "X/added.txt" : "B/added.txt").isNull() == onServer);
        }

        QVERIFY(_server->clearRequestLog());
        const SyncRun second = folder->run(true);
        QVERIFY2(second.success, qPrintable(second.describe() + second.errors.join('\n')));
        QVERIFY2(second.item(QStringLiteral("B")) && second.item(QStringLiteral("B"))->instruction == TRELK_INSTRUCTION_RENAME,
            qPrintable(second.describe()));
        for (const QString &request : requestsBesideListings())
            QVERIFY2(!request.endsWith(QLatin1String("b.txt")) && !request.endsWith(QLatin1String("c.txt")), qPrintable(request));
        const QStringList problems = treeProblems(*folder, _server->userFilePath(_server->user(), folder->remote));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("X/b.txt")).content, QByteArray("b"));
        QCOMPARE(local.value(QStringLiteral("X/sub/c.txt")).content, QByteArray("c"));
        QCOMPARE(local.value(QStringLiteral("X/added.txt")).content, QByteArray("added"));
        QVERIFY(!local.contains(QStringLiteral("X/x.txt")));
        QVERIFY(!local.contains(QStringLiteral("B")));
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
        const SyncRun third = folder->run(true);
        QVERIFY2(third.idle(), qPrintable(third.describe()));
    }

    // An upload that reached the server while its answer was lost leaves no record; the file here, put back as
    // recorded before the next run (two files traded names and back), must not be overwritten by what the server
    // holds of that upload: both contents stay, one of them as a conflict copy.
    void testUploadReachedTheServerUnrecorded_data()
    {
        QTest::addColumn<QString>("dir"); // where the files lie
        QTest::addColumn<QString>("movedTo"); // where that folder is moved here before the last runs; empty: nowhere
        QTest::addColumn<bool>("killedAfterMove"); // the first of those runs is killed once the folder moved on the server

        QTest::newRow("at the top") << QString() << QString() << false;
        QTest::newRow("in a folder moved here meanwhile") << QStringLiteral("D") << QStringLiteral("E") << false;
        QTest::newRow("in a folder moved here meanwhile, killed once it moved on the server")
            << QStringLiteral("D") << QStringLiteral("E") << true;
    }

    void testUploadReachedTheServerUnrecorded()
    {
        QFETCH(QString, dir);
        QFETCH(QString, movedTo);
        QFETCH(bool, killedAfterMove);
        const QString prefix = dir.isEmpty() ? QString() : dir + QLatin1Char('/');
        const QString a = prefix + QStringLiteral("a.txt");
        const QString b = prefix + QStringLiteral("b.txt");
        auto folder = syncedFolder({ { a, "first" }, { b, "second" } });
        QVERIFY(folder);
        // Old enough to be uploaded at once; recorded so.
        for (const QString &name : { a, b })
            QVERIFY(setLocalModtime(folder->local(name), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY2(folder->run(true).success, "recording the times");
        const auto trade = [&] {
            QDir root(folder->localPath);
            return root.rename(a, QStringLiteral("t")) && root.rename(b, a) && root.rename(QStringLiteral("t"), b);
        };
        QVERIFY(trade());

        // The server stores a.txt, but its answer lacks what would let the client record it.
        const QJsonObject cut { { "method", "PUT" }, { "path", QStringLiteral("*/") + folder->remote + QLatin1Char('/') + a },
            { "omit_headers", QJsonArray { "ETag", "KZ-ETag" } } };
        QVERIFY(_server->addFault(cut) > 0);
        const SyncRun cutShort = folder->run(true);
        QVERIFY2(!cutShort.success, qPrintable(cutShort.describe()));
        QVERIFY(_server->clearFaults());
        QCOMPARE(_server->userFile(_server->user(), folder->remote + QLatin1Char('/') + a), QByteArray("second"));

        QVERIFY(trade());
        // Held back for a while after its error, a.txt keeps what it holds here meanwhile.
        const SyncRun heldBack = folder->run(true);
        QCOMPARE(readFile(folder->local(a)), QByteArray("first"));
        QVERIFY2(heldBack.item(a) && heldBack.item(a)->instruction == TRELK_INSTRUCTION_IGNORE, qPrintable(heldBack.describe()));
        folder->journal.wipeErrorBlacklistEntry(a); // as once its time is up
        // Moved with its folder, the file is no longer where the upload began: the server's copy at the old place
        // is still not to overwrite it.
        if (!movedTo.isEmpty())
            QVERIFY(QDir(folder->localPath).rename(dir, movedTo));
        if (killedAfterMove) {
            const QString killed = killAfterItemDone(*folder, dir);
            QVERIFY2(killed.isEmpty(), qPrintable(killed));
        }
        const QString unsettled = settle(*folder, 3, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const QStringList contents = contentsOf(readTree(folder->localPath));
        QVERIFY2(contents.contains(QStringLiteral("first")) && contents.contains(QStringLiteral("second")), qPrintable(contents.join(", ")));
    }

    void testSyncedContentPutBackAfterAnUnrecordedUpload_data()
    {
        QTest::addColumn<bool>("byMove"); // the server's copy of the synced content comes from elsewhere, with a checksum

        QTest::newRow("written back") << false;
        QTest::newRow("moved there from elsewhere") << true;
    }

    // An upload reached the server unrecorded, and someone there put the synced content back since. The server's
    // file holds what the journal records: no sign, this once, that the server left it alone. The edit here must
    // not go up over it unseen; both contents stay.
    void testSyncedContentPutBackAfterAnUnrecordedUpload()
    {
        QFETCH(bool, byMove);
        auto folder = syncedFolder({ { "a.txt", "first" } });
        QVERIFY(folder);
        QVERIFY(folder->write(QStringLiteral("a.txt"), "second"));
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("a.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        // The server stores the upload, but its answer lacks what would let the client record it.
        const QString remoteFile = folder->remote + QStringLiteral("/a.txt");
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", QStringLiteral("*/") + remoteFile },
                    { "omit_headers", QJsonArray { "ETag", "KZ-ETag" } } })
            > 0);
        QVERIFY(!folder->run(true).success);
        QVERIFY(_server->clearFaults());
        QCOMPARE(_server->userFile(_server->user(), remoteFile), QByteArray("second"));

        if (byMove) {
            const QString copy = folder->remote + QStringLiteral("/copy.txt");
            QCOMPARE(davRequest(_account, "PUT", copy, { { "KZ-Checksum", sha1Header("first") } }, "first"), 201);
            QVERIFY(davMove(_account, copy, remoteFile));
        } else {
            QVERIFY(serverWrite(folder->remote, QStringLiteral("a.txt"), "first"));
            QVERIFY(_server->rescan());
        }
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("a.txt")); // as once its time is up
        const QString unsettled = settle(*folder, 3, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const QStringList contents = contentsOf(readTree(folder->localPath));
        QVERIFY2(contents.contains(QStringLiteral("first")) && contents.contains(QStringLiteral("second")), qPrintable(contents.join(", ")));
    }

    void testFolderAndFileTradeNames_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<int>("killedInRun"); // 0: none

        QTest::newRow("traded here") << false << 0;
        QTest::newRow("traded on the server") << true << 0;
        QTest::newRow("traded here, killed once the file's old name was freed") << false << 1;
        QTest::newRow("traded on the server, killed once the file's old name was freed") << true << 1;
        QTest::newRow("traded here, killed once the folder was moved") << false << 2;
        QTest::newRow("traded on the server, killed once the folder was moved") << true << 2;
    }

    // A folder and a file trade names on one side. Neither side can rename onto a name in use: the runs free the
    // folder's new name on the other side, follow the folder's move there, then transfer the file to its new
    // name. Nothing of the folder is transferred, and the runs settle.
    void testFolderAndFileTradeNames()
    {
        QFETCH(bool, onServer);
        QFETCH(int, killedInRun);

        auto folder = syncedFolder({ { "D/x.txt", "x" }, { "D/sub/y.txt", "y" }, { "f", "file" } });
        QVERIFY(folder);
        if (onServer) {
            const QString root = folder->remote + QLatin1Char('/');
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("tmp")));
            QVERIFY(davMove(_account, root + QStringLiteral("f"), root + QStringLiteral("D")));
            QVERIFY(davMove(_account, root + QStringLiteral("tmp"), root + QStringLiteral("f")));
        } else {
            QDir dir(folder->localPath);
            QVERIFY(dir.rename(QStringLiteral("D"), QStringLiteral("tmp")));
            QVERIFY(dir.rename(QStringLiteral("f"), QStringLiteral("D")));
            QVERIFY(dir.rename(QStringLiteral("tmp"), QStringLiteral("f")));
            // Old enough to be uploaded at once.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("D")), QDateTime::currentSecsSinceEpoch() - 3600));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedInRun == 1) {
            const QString k = killAfterItemDone(*folder, QStringLiteral("f"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        } else {
            const SyncRun first = folder->run(true);
            QVERIFY2(first.success, qPrintable(first.describe() + first.errors.join('\n')));
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
            QCOMPARE(requestsBesideListings(), onServer ? QStringList() : QStringList { QStringLiteral("DELETE f") });
        }
        if (killedInRun == 2) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, onServer ? QStringLiteral("f") : QStringLiteral("D"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList { onServer ? QStringLiteral("GET D") : QStringLiteral("PUT D") });
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("D")).content, QByteArray("file"));
        QCOMPARE(local.value(QStringLiteral("f/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("f/sub/y.txt")).content, QByteArray("y"));
    }

    void testSwapWithAnEntryFromOutsideAMovedFolder_data()
    {
        QTest::addColumn<bool>("swappedOnServer"); // the other side renamed the folder
        QTest::addColumn<bool>("killedAfterTheRename");

        QTest::newRow("renamed here, swapped on the server") << true << false;
        QTest::newRow("renamed on the server, swapped here") << false << false;
        QTest::newRow("renamed here, swapped on the server, killed after the rename") << true << true;
        QTest::newRow("renamed on the server, swapped here, killed after the rename") << false << true;
    }

    // One side renamed the folder a/a to a/D; the other swapped the folder a/a/D with the file a/y.txt. The rename
    // goes first, with both swapped entries along; the next run, which follows at once, takes the swap apart inside
    // the new place. Only the swapped file goes over again, as with a swap on its own.
    void testSwapWithAnEntryFromOutsideAMovedFolder()
    {
        QFETCH(bool, swappedOnServer);
        QFETCH(bool, killedAfterTheRename);

        auto folder = syncedFolder({ { "a/a/D/x.txt", "x" }, { "a/a/keep.txt", "k" }, { "a/y.txt", "file" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        auto serverSwap = [&] {
            return davMove(_account, root + QStringLiteral("a/a/D"), root + QStringLiteral("a/tmp"))
                && davMove(_account, root + QStringLiteral("a/y.txt"), root + QStringLiteral("a/a/D"))
                && davMove(_account, root + QStringLiteral("a/tmp"), root + QStringLiteral("a/y.txt"));
        };
        QDir dir(folder->localPath);
        if (swappedOnServer) {
            QVERIFY(dir.rename(QStringLiteral("a/a"), QStringLiteral("a/D")));
            QVERIFY(serverSwap());
        } else {
            QVERIFY(davMove(_account, root + QStringLiteral("a/a"), root + QStringLiteral("a/D")));
            QVERIFY(dir.rename(QStringLiteral("a/a/D"), QStringLiteral("a/tmp")));
            QVERIFY(dir.rename(QStringLiteral("a/y.txt"), QStringLiteral("a/a/D")));
            QVERIFY(dir.rename(QStringLiteral("a/tmp"), QStringLiteral("a/y.txt")));
            // Old enough to be uploaded at once.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("a/a/D")), QDateTime::currentSecsSinceEpoch() - 3600));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedAfterTheRename) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, swappedOnServer ? QStringLiteral("a/a") : QStringLiteral("a/D"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        } else {
            const SyncRun first = folder->run(true);
            QVERIFY2(first.success, qPrintable(first.describe() + first.errors.join('\n')));
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
            QCOMPARE(requestsBesideListings(), swappedOnServer ? QStringList { QStringLiteral("MOVE a") } : QStringList());
        }
        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList { swappedOnServer ? QStringLiteral("GET D") : QStringLiteral("PUT D") });
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("a/a")));
        QCOMPARE(local.value(QStringLiteral("a/D/D")).content, QByteArray("file"));
        QCOMPARE(local.value(QStringLiteral("a/D/keep.txt")).content, QByteArray("k"));
        QCOMPARE(local.value(QStringLiteral("a/y.txt/x.txt")).content, QByteArray("x"));
    }

    // A folder moved here, a file inside it edited on both sides, and the server's MOVE fails. The folder the move
    // leaves must not record the server's new ETag meanwhile, or the next run would take what is below it from the
    // journal, miss the server's edit and upload this side's over it: both versions are kept.
    void testFailedMoveOutKeepsTheServersEdit()
    {
        auto folder = syncedFolder({ { "A/B/f.txt", "base" }, { "A/g.txt", "g" } });
        QVERIFY(folder);
        QVERIFY(QDir(folder->localPath).rename(QStringLiteral("A/B"), QStringLiteral("C")));
        QVERIFY(serverWrite(folder->remote, QStringLiteral("A/B/f.txt"), "server edit"));
        QVERIFY(folder->write(QStringLiteral("C/f.txt"), "local edit"));
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("C/f.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(_server->rescan());

        QVERIFY(_server->addFault({ { "method", "MOVE" }, { "status", 503 } }) > 0);
        const SyncRun failed = folder->run(true);
        QVERIFY2(!failed.success, qPrintable(failed.describe()));
        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("A/B"));
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("C"));

        const QString unsettled = settle(*folder, 3, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        const QStringList contents = contentsOf(local);
        QVERIFY2(contents.contains(QStringLiteral("server edit")) && contents.contains(QStringLiteral("local edit")),
            qPrintable(contents.join(", ")));
        QVERIFY(!local.contains(QStringLiteral("A/B")));
    }

    // Both sides moved D/C to C (here through other names, there by trading it with C), and this side renamed D to
    // Dy and put the old C in it. The run recorded C/h.txt at its new place and stopped at the failed MOVE of D,
    // leaving the record of D/C/h.txt: two records of one file. The server then traded the two folders back. Taken
    // for unchanged at C/h.txt the file there was overwritten, and taken for removed here at D/C/h.txt the server's
    // copy went: the content was on neither side. Neither record is believed now, and every content stays.
    void testTwoRecordsOfOneFileLeftByAStoppedRun()
    {
        auto folder = syncedFolder({ { "C/h.txt", "c" }, { "D/C/h.txt", "dc" } });
        QVERIFY(folder);
        QDir dir(folder->localPath);
        for (const auto &[from, to] : { std::pair { "D/C", "Cy" }, { "D", "Cy/D" }, { "Cy/D", "Dy" }, { "Cy", "Dy/Cy" },
                 { "Dy/Cy", "t" }, { "C", "Dy/Cy" }, { "t", "C" } })
            QVERIFY(dir.rename(QLatin1String(from), QLatin1String(to)));
        for (const QString &file : { QStringLiteral("C/h.txt"), QStringLiteral("Dy/Cy/h.txt") }) // old enough to go up
            QVERIFY(setLocalModtime(folder->local(file), QDateTime::currentSecsSinceEpoch() - 3600));
        const QString root = folder->remote + QLatin1Char('/');
        const auto serverTrade = [&] {
            return davMove(_account, root + QStringLiteral("D/C"), root + QStringLiteral("t"))
                && davMove(_account, root + QStringLiteral("C"), root + QStringLiteral("D/C"))
                && davMove(_account, root + QStringLiteral("t"), root + QStringLiteral("C"));
        };
        QVERIFY(serverTrade());

        QVERIFY(_server->addFault({ { "method", "MOVE" }, { "status", 503 } }) > 0);
        const SyncRun failed = folder->run(true);
        QVERIFY2(!failed.success, qPrintable(failed.describe()));
        QVERIFY(_server->clearFaults());
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("D"));
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("Dy"));
        QVERIFY(serverTrade());

        const QString unsettled = settle(*folder, 3, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const QStringList contents = contentsOf(readTree(folder->localPath));
        QVERIFY2(contents.contains(QStringLiteral("c")) && contents.contains(QStringLiteral("dc")), qPrintable(contents.join(", ")));
    }

    // A folder renamed inside a renamed folder, a file inside removed, and the run stopped once the outer rename
    // went through: the records below it moved to its new place and must stay there, though the inner rename
    // that would have taken them further never ran. Dropped, the next run took the inner folder's listing from
    // the journal, missed the removed file for good and transferred the unchanged one anew.
    void testRunStoppedBetweenNestedFolderRenames()
    {
        auto folder = syncedFolder({ { "Cx/A/f.txt", "f" }, { "Cx/A/k.txt", "k" } });
        QVERIFY(folder);
        QDir dir(folder->localPath);
        QVERIFY(dir.rename(QStringLiteral("Cx"), QStringLiteral("Cxy")));
        QVERIFY(dir.rename(QStringLiteral("Cxy/A"), QStringLiteral("Cxy/Ay")));
        QVERIFY(dir.remove(QStringLiteral("Cxy/Ay/f.txt")));

        QObject context;
        SyncEngine *engine = folder->engine.get();
        // Stopped right away: the propagator may have its next start queued already, and on a busy machine a
        // stop that waited for the event loop found the next rename under way.
        connect(engine, &SyncEngine::itemCompleted, &context, [engine](const SyncFileItemPtr &) {
            if (engine->isRunning())
                engine->abort();
        });
        const SyncRun stopped = folder->run(true);
        QCOMPARE(stopped.completed.size(), 1);
        QCOMPARE(stopped.completed.first()->renameTarget, QStringLiteral("Cxy"));
        SyncJournalFileRecord kept;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("Cxy/A/k.txt"), &kept) && kept.isValid());
        disconnect(engine, nullptr, &context, nullptr);

        const SyncRun next = folder->run(true);
        QVERIFY2(next.success, qPrintable(next.describe()));
        const SyncFileItemPtr k = next.completedItem(QStringLiteral("Cxy/Ay/k.txt"));
        QVERIFY2(!k || k->instruction == TRELK_INSTRUCTION_RENAME, qPrintable(next.describe()));
        QVERIFY2(next.completedItem(QStringLiteral("Cxy/Ay/f.txt")), qPrintable(next.describe()));
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QVERIFY(!QFileInfo::exists(_server->userFilePath(_server->user(), folder->remote) + QStringLiteral("/Cxy/Ay/f.txt")));
    }

    void testFolderTakingTheNameOfOneMovedAwayKeepsItsRecords_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::newRow("on the server") << true;
        QTest::newRow("here") << false;
    }

    // A folder moved out of its parent, the parent moved into it, and a sibling moved onto the first one's old
    // name: once the moved-out folder's content was done, the records at its old name, by then the sibling's,
    // were dropped, and the next run transferred the sibling's files, already on both sides, anew.
    void testFolderTakingTheNameOfOneMovedAwayKeepsItsRecords()
    {
        QFETCH(bool, onServer);

        auto folder = syncedFolder({ { "A/B/h.txt", "h" }, { "A/C/f.txt", "f" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        for (const auto &[from, to] : { std::pair { "A/B", "D" }, { "A", "D/A" }, { "D/A/C", "D/A/B" } })
            QVERIFY(onServer ? davMove(_account, root + from, root + to) : QDir(folder->localPath).rename(from, to));
        QVERIFY(_server->rescan());

        const SyncRun first = folder->run(true);
        QVERIFY2(first.success, qPrintable(first.describe()));
        const SyncRun next = folder->run(true);
        QVERIFY2(next.idle(), qPrintable(next.describe()));
        const QString unsettled = settle(*folder, 0);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
    }

    // The server moved a folder into its former child and a folder inside onto the name of a file it moved away:
    // the folder inside waits here for the next run, its record carried along by the folder's move, while the
    // server's folder it was in records the ETag of a listing without it. Keeping that record made the runs quiet
    // with the folder here only; the runs must end with both sides alike and the moved file's content at its place.
    void testFolderHeldBelowAMovedFolderSettles()
    {
        auto folder = syncedFolder({ { "D/B/b.txt", "b" }, { "D/D/d.txt", "d" }, { "x", "x" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        for (const auto &[from, to] : { std::pair { "D/B", "B" }, { "D", "B/D" }, { "x", "B/D/d" }, { "B/D/D", "x" } })
            QVERIFY(davMove(_account, root + from, root + to));
        QVERIFY(_server->rescan());

        // The files were written just now: old enough for an upload all the same.
        const qint64 minimumAge = SyncEngine::minimumFileAgeForUpload;
        SyncEngine::minimumFileAgeForUpload = 0;
        const auto restoreAge = qScopeGuard([minimumAge] { SyncEngine::minimumFileAgeForUpload = minimumAge; });
        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(readTree(folder->localPath).value(QStringLiteral("x/d.txt")).content, QByteArray("d"));
        QCOMPARE(readTree(folder->localPath).value(QStringLiteral("B/D/d")).content, QByteArray("x"));
    }

    // The server removed a file, moved its folder out of the folder above (B/A to Ay) and that folder on twice
    // (into Ay, then to Dx/Bx): the move out goes first and B waits for the next run with what it held, the file
    // included, which the move out takes along. A run killed after that move had recorded Ay with the server's
    // ETag, and the runs after it took Ay from the journal and kept the file here for good.
    void testServersRemovalInAFolderMovedOutOfAHeldOne_data()
    {
        QTest::addColumn<bool>("killed");

        QTest::newRow("killed after the move") << true;
        // Unkilled, the clean-up dropped the file's record, and the next run took the file here for new.
        QTest::newRow("not killed") << false;
    }

    void testServersRemovalInAFolderMovedOutOfAHeldOne()
    {
        QFETCH(bool, killed);
        auto folder = syncedFolder({ { "B/A/f2.txt", "f" }, { "Dx/g.dat", "g" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QVERIFY(davRequest(_account, "DELETE", root + QStringLiteral("B/A/f2.txt")) == 204);
        for (const auto &[from, to] : { std::pair { "B/A", "Ay" }, { "B", "Ay/B" }, { "Ay/B", "Dx/Bx" } })
            QVERIFY(davMove(_account, root + from, root + to));
        QVERIFY(_server->rescan());

        QVERIFY(folder->write(QStringLiteral("z.txt"), "z"));
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("z.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        // Killed after the folder's job and a later one, before the run's clean-up.
        if (killed) {
            const QString k = killAfterItemDone(*folder, QStringLiteral("z.txt"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QVERIFY(QFileInfo(folder->local(QStringLiteral("Dx/Bx"))).isDir());
        QVERIFY(!QFileInfo::exists(folder->local(QStringLiteral("Ay/f2.txt"))));
    }

    // Here a file is removed, its folder moved out of the folder above (Cyy/Bx to B/Ax) and that folder into
    // another one moved out of it (Cyy/Dy to Dyy, Cyy to Dyy/Cyy): the moves out go first and Cyy waits for the next
    // run with what it held, the removal included, whose record the move out takes along. The run's clean-up
    // dropped that record while B/Ax recorded the ETag of a listing with the file, and the runs after it took
    // B/Ax from the journal, quiet with the file on the server only. The record stays for the next run, which
    // lists B/Ax again and carries the removal out.
    void testRemovalInAFolderMovedOutOfAHeldOne()
    {
        auto folder = syncedFolder({ { "B/k.txt", "k" }, { "Cyy/Bx/f2.txt", "f" }, { "Cyy/Bx/h.txt", "h" },
            { "Cyy/Dy/g.dat", "g" }, { "Cyy/f1.txt", "1" } });
        QVERIFY(folder);
        QDir root(folder->localPath);
        QVERIFY(root.remove(QStringLiteral("Cyy/Bx/f2.txt")));
        for (const auto &[from, to] : { std::pair { "Cyy/Bx", "B/Ax" }, { "Cyy/Dy", "Dyy" }, { "Cyy", "Dyy/Cyy" } })
            QVERIFY(root.rename(QLatin1String(from), QLatin1String(to)));

        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QVERIFY(QFileInfo(folder->local(QStringLiteral("Dyy/Cyy/f1.txt"))).isFile());
        QCOMPARE(readFile(folder->local(QStringLiteral("B/Ax/h.txt"))), QByteArray("h"));
        QVERIFY(!QFileInfo::exists(folder->local(QStringLiteral("B/Ax/f2.txt")))); // removed, not brought back
    }

    void testFolderMovedOntoTheNameOfAFileMovedAway_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("killed");

        QTest::newRow("moved here") << false << false;
        QTest::newRow("moved on the server") << true << false;
        QTest::newRow("moved here, killed once the file was moved") << false << true;
        QTest::newRow("moved on the server, killed once the file was moved") << true << true;
    }

    // A file renamed, then a folder renamed onto the file's old name, while the other side added a file to the
    // folder: the first run follows the file's move and leaves the folder where it is on both sides; the next one
    // follows the folder's move. Nothing is transferred but the added file, and the runs settle.
    void testFolderMovedOntoTheNameOfAFileMovedAway()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, killed);

        auto folder = syncedFolder({ { "D/x.txt", "x" }, { "z", "file" } });
        QVERIFY(folder);
        if (onServer) {
            const QString root = folder->remote + QLatin1Char('/');
            QVERIFY(davMove(_account, root + QStringLiteral("z"), root + QStringLiteral("X")));
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("z")));
            QVERIFY(folder->write(QStringLiteral("D/added.txt"), "added"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("D/added.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QDir dir(folder->localPath);
            QVERIFY(dir.rename(QStringLiteral("z"), QStringLiteral("X")));
            QVERIFY(dir.rename(QStringLiteral("D"), QStringLiteral("z")));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("D/added.txt"), "added"));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killed) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, onServer ? QStringLiteral("X") : QStringLiteral("z"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        } else {
            const SyncRun first = folder->run(true);
            QVERIFY2(first.success, qPrintable(first.describe() + first.errors.join('\n')));
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
            QCOMPARE(requestsBesideListings(), onServer ? QStringList() : QStringList { QStringLiteral("MOVE z") });
        }
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList { onServer ? QStringLiteral("PUT added.txt") : QStringLiteral("GET added.txt") });
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("X")).content, QByteArray("file"));
        QCOMPARE(local.value(QStringLiteral("z/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("z/added.txt")).content, QByteArray("added"));
        QVERIFY(!local.contains(QStringLiteral("D")));
    }

    void testFolderMovedOntoANameRemovedOnBothSides_data()
    {
        QTest::addColumn<bool>("onServer");

        QTest::newRow("moved on the server, edited here") << true;
        QTest::newRow("moved here, edited on the server") << false;
    }

    // Both sides removed D, one side then moved B there and the other edited a file in B. The records of what D
    // held are in the journal still; they stood in the way of the move, which was carried out as B's removal and a
    // new D: B came back on the side that moved it, and the whole folder went over the wire.
    void testFolderMovedOntoANameRemovedOnBothSides()
    {
        QFETCH(bool, onServer);
        auto folder = syncedFolder({ { "B/x.txt", "x" }, { "B/y.txt", "y" }, { "D/z.txt", "z" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QVERIFY(QDir(folder->local(QStringLiteral("D"))).removeRecursively());
        QVERIFY(davRequest(_account, "DELETE", root + QStringLiteral("D")) == 204);
        if (onServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("B"), root + QStringLiteral("D")));
            QVERIFY(folder->write(QStringLiteral("B/x.txt"), "edited"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("B/x.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("B"), QStringLiteral("D")));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("B/x.txt"), "edited"));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList { onServer ? QStringLiteral("PUT x.txt") : QStringLiteral("GET x.txt") });
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("B")));
        QCOMPARE(local.value(QStringLiteral("D/x.txt")).content, QByteArray("edited"));
        QCOMPARE(local.value(QStringLiteral("D/y.txt")).content, QByteArray("y"));
    }

    void testFileMovedOnInsideAFolderMovedElsewhere_data()
    {
        QTest::addColumn<bool>("folderOnServer"); // the side that moves D to E
        QTest::addColumn<bool>("fileOnServer"); // the side that moves D/f.txt on inside D
        QTest::addColumn<QString>("fileTo"); // its new place inside the folder

        QTest::newRow("folder moved on the server, file renamed here") << true << false << "g.txt";
        QTest::newRow("folder moved here, file renamed on the server") << false << true << "g.txt";
        QTest::newRow("folder moved on the server, file moved here into a subfolder") << true << false << "B/g.txt";
        QTest::newRow("folder moved here, file moved on the server into a subfolder") << false << true << "B/g.txt";
        QTest::newRow("both moved on the server") << true << true << "g.txt";
        QTest::newRow("both moved here") << false << false << "B/g.txt";
    }

    // One side moved the folder D to E, one side moved a file of D on inside it. The file follows as a move, once:
    // carried out as a removal and a new file it went over the wire again, and a run stopped between the two left
    // its record believed at the old name. No record is left at the file's old name either.
    void testFileMovedOnInsideAFolderMovedElsewhere()
    {
        QFETCH(bool, folderOnServer);
        QFETCH(bool, fileOnServer);
        QFETCH(QString, fileTo);
        auto folder = syncedFolder({ { "D/f.txt", "content" }, { "D/B/h.txt", "h" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        const QString fileFrom = QStringLiteral("D/f.txt");
        const QString fileAt = QStringLiteral("D/") + fileTo;
        // One side does both in the order a user would: the folder first, then the file at its new place.
        const bool fileFirst = folderOnServer != fileOnServer;
        auto moveFile = [&](const QString &from, const QString &to) {
            return fileOnServer ? davMove(_account, root + from, root + to) : QDir(folder->localPath).rename(from, to);
        };
        if (fileFirst)
            QVERIFY(moveFile(fileFrom, fileAt));
        if (folderOnServer)
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("E")));
        else
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("D"), QStringLiteral("E")));
        if (!fileFirst)
            QVERIFY(moveFile(QStringLiteral("E/f.txt"), QStringLiteral("E/") + fileTo));
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 1);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList());
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("D")));
        QVERIFY(!local.contains(QStringLiteral("E/f.txt")));
        QCOMPARE(local.value(QStringLiteral("E/") + fileTo).content, QByteArray("content"));
        SyncJournalFileRecord stale;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("E/f.txt"), &stale));
        QVERIFY2(!stale.isValid(), "a record is left at the file's old name");
    }

    void testFolderMovedOnInsideAFolderMovedElsewhere_data()
    {
        QTest::addColumn<bool>("folderOnServer"); // the side that moves D to E; the other moves D/S on inside D
        QTest::addColumn<QString>("subTo"); // the subfolder's new place inside the folder
        QTest::addColumn<bool>("killedAfterTheFolder");

        QTest::newRow("folder moved on the server, subfolder renamed here") << true << "R" << false;
        QTest::newRow("folder moved here, subfolder renamed on the server") << false << "R" << false;
        QTest::newRow("folder moved on the server, subfolder moved here into another") << true << "B/S" << false;
        QTest::newRow("folder moved here, subfolder moved on the server into another") << false << "B/S" << false;
        QTest::newRow("folder moved on the server, subfolder renamed here, killed after the folder") << true << "R" << true;
        QTest::newRow("folder moved here, subfolder renamed on the server, killed after the folder") << false << "R" << true;
    }

    // One side moved the folder D to E, the other moved its subfolder S on inside it. The subfolder follows as a move
    // with all it holds: nothing goes over the wire again, and no record is left at the subfolder's old places.
    void testFolderMovedOnInsideAFolderMovedElsewhere()
    {
        QFETCH(bool, folderOnServer);
        QFETCH(QString, subTo);
        QFETCH(bool, killedAfterTheFolder);
        auto folder = syncedFolder({ { "D/S/x.txt", "x" }, { "D/S/T/y.txt", "y" }, { "D/B/h.txt", "h" }, { "D/f.txt", "f" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        if (folderOnServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("E")));
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("D/S"), QStringLiteral("D/") + subTo));
        } else {
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("D"), QStringLiteral("E")));
            QVERIFY(davMove(_account, root + QStringLiteral("D/S"), root + QStringLiteral("D/") + subTo));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedAfterTheFolder) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, folderOnServer ? QStringLiteral("E") : QStringLiteral("D"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 1);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList());
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("D")));
        QVERIFY(!local.contains(QStringLiteral("E/S/x.txt")));
        QCOMPARE(local.value(QStringLiteral("E/") + subTo + QStringLiteral("/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("E/") + subTo + QStringLiteral("/T/y.txt")).content, QByteArray("y"));
        QCOMPARE(local.value(QStringLiteral("E/B/h.txt")).content, QByteArray("h"));
        for (const char *old : { "E/S", "E/S/x.txt", "E/S/T/y.txt", "D/S/x.txt" }) {
            SyncJournalFileRecord stale;
            QVERIFY(folder->journal.getFileRecord(QString::fromLatin1(old), &stale));
            QVERIFY2(!stale.isValid(), old);
        }
    }

    void testSubfolderMovedOntoANameTheOtherSideMade_data()
    {
        QTest::addColumn<bool>("folderOnServer"); // the side that moves D to E and renames S to N inside; the other makes D/N
        QTest::addColumn<bool>("killedAfterTheFolder");

        QTest::newRow("moved here, a folder made on the server") << false << false;
        QTest::newRow("moved on the server, a folder made here") << true << false;
        QTest::newRow("moved here, a folder made on the server, killed after the folder") << false << true;
        QTest::newRow("moved on the server, a folder made here, killed after the folder") << true << true;
    }

    // One side moved the folder D to E and renamed its subfolder S to N inside it, the other made a folder N in D. The
    // two folders N merge at the folder's new place, as two folders meeting at one name do anywhere else: the
    // folder's move is carried out, and only the files of the two N go over the wire.
    void testSubfolderMovedOntoANameTheOtherSideMade()
    {
        QFETCH(bool, folderOnServer);
        QFETCH(bool, killedAfterTheFolder);
        auto folder = syncedFolder({ { "D/S/x.txt", "x" }, { "D/f.txt", "f" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QDir dir(folder->localPath);
        if (folderOnServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("E")));
            QVERIFY(davMove(_account, root + QStringLiteral("E/S"), root + QStringLiteral("E/N")));
            QVERIFY(dir.mkpath(QStringLiteral("D/N")));
            QVERIFY(writeFile(folder->local(QStringLiteral("D/N/n.txt")), "n"));
            // Old enough to be uploaded at once.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("D/N/n.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(dir.rename(QStringLiteral("D"), QStringLiteral("E")));
            QVERIFY(dir.rename(QStringLiteral("E/S"), QStringLiteral("E/N")));
            // Sent again, as a new file: old enough to go up at once.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("E/N/x.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
            QCOMPARE(davRequest(_account, "MKCOL", root + QStringLiteral("D/N")), 201);
            QVERIFY(serverPut(*folder, QStringLiteral("D/N/n.txt"), "n", true));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedAfterTheFolder) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, folderOnServer ? QStringLiteral("E") : QStringLiteral("D"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("D")));
        QVERIFY(!local.contains(QStringLiteral("E/S")));
        QCOMPARE(local.value(QStringLiteral("E/N/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("E/N/n.txt")).content, QByteArray("n"));
        QCOMPARE(local.value(QStringLiteral("E/f.txt")).content, QByteArray("f"));
        QStringList sent = transfers();
        sent.sort();
        QCOMPARE(sent, folderOnServer ? QStringList({ QStringLiteral("GET x.txt"), QStringLiteral("PUT n.txt") })
                                      : QStringList({ QStringLiteral("GET n.txt"), QStringLiteral("PUT x.txt") }));
    }

    void testFolderMovedOntoTheNameOfOneMovedIntoIt_data()
    {
        QTest::addColumn<bool>("onServer"); // the side that renames C to A

        QTest::newRow("renamed on the server") << true;
        QTest::newRow("renamed here") << false;
    }

    // Both sides moved the folder A into C, the journal not told (a run killed before it wrote the move down), and
    // then one side renamed C to A. C's move onto A's old name is carried out, A going along inside it, as it is: no
    // folder is left at the old name, and nothing is sent anew.
    void testFolderMovedOntoTheNameOfOneMovedIntoIt()
    {
        QFETCH(bool, onServer);
        auto folder = syncedFolder({ { "A/x.txt", "x" }, { "C/y.txt", "y" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QDir dir(folder->localPath);
        QVERIFY(dir.rename(QStringLiteral("A"), QStringLiteral("C/C")));
        QVERIFY(davMove(_account, root + QStringLiteral("A"), root + QStringLiteral("C/C")));
        if (onServer)
            QVERIFY(davMove(_account, root + QStringLiteral("C"), root + QStringLiteral("A")));
        else
            QVERIFY(dir.rename(QStringLiteral("C"), QStringLiteral("A")));
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("C")));
        QCOMPARE(local.value(QStringLiteral("A/C/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("A/y.txt")).content, QByteArray("y"));
        // The file inside, its record left at its old name, is fetched once to be compared: equal bytes make no copy.
        QCOMPARE(transfers(), QStringList { QStringLiteral("GET x.txt") });
    }

    void testFileRemovedInAFolderWhoseRenameDidNotGoThrough_data()
    {
        QTest::addColumn<bool>("carriedOut"); // the MOVE was carried out, its answer never taken

        QTest::newRow("the rename refused") << false;
        QTest::newRow("the rename carried out, the run aborted before its answer") << true;
    }

    // A folder renamed here, with a file inside edited: the run ends without knowing the folder renamed on the
    // server. The file is then removed here. Its record stays at the folder's old name, and the removal goes to
    // the server once the rename is known there. Dropped as not seen (the run had looked for it at the new name),
    // it let the file stay on the server for good, the runs quiet with the two sides apart.
    void testFileRemovedInAFolderWhoseRenameDidNotGoThrough()
    {
        QFETCH(bool, carriedOut);
        auto folder = syncedFolder({ { "D/A/g.dat", "g" }, { "D/A/h.dat", "h" } });
        QVERIFY(folder);
        QVERIFY(folder->write("D/A/g.dat", "edited"));
        QVERIFY(setLocalModtime(folder->local("D/A/g.dat"), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(QDir(folder->localPath).rename(QStringLiteral("D/A"), QStringLiteral("D/Ax")));
        const QString davPath = QStringLiteral("*/") + folder->remote + QStringLiteral("/D/A");
        if (carriedOut) {
            // Held until the run is aborted, then carried out: a cut answer can reach the client as a short but
            // complete one, depending on timing, where this abort never does.
            const int held = _server->addFault({ { "method", "MOVE" }, { "path", davPath }, { "hold", true } });
            QVERIFY(held > 0);
            QSignalSpy finished(folder->engine.get(), &SyncEngine::finished);
            folder->engine->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(heldRequests(held) > 0, 30000);
            folder->engine->abort();
            QVERIFY(!finished.isEmpty() || finished.wait(30000));
            QCOMPARE(finished.first().first().toBool(), false);
            QVERIFY(releaseHeldRequests(held));
            QVERIFY(QFileInfo::exists(_server->userFilePath(_server->user(), folder->remote + "/D/Ax/h.dat")));
        } else {
            QVERIFY(_server->addFault({ { "method", "MOVE" }, { "path", davPath }, { "status", 503 }, { "times", 1 } }) > 0);
            QVERIFY(!folder->run(true).success);
            QVERIFY(_server->clearFaults());
        }

        QVERIFY(QFile::remove(folder->local("D/Ax/g.dat")));
        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QVERIFY(!QFile::exists(_server->userFilePath(_server->user(), folder->remote + "/D/Ax/g.dat")));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/D/Ax/h.dat"), QByteArray("h"));
    }

    void testCopiesSwappedOnTheServerEditedOnBothSides_data()
    {
        QTest::addColumn<bool>("killedAfterTheDownload");

        QTest::newRow("one run") << false;
        QTest::newRow("killed after the download") << true;
    }

    // y.txt and z.txt hold the same bytes. The server swaps their names and edits z.txt (the former y.txt); here,
    // y.txt is edited. The server's y.txt is the other file, not the synced one with its bytes: the edit here
    // meets it as a conflict, and nothing is lost. Taken for the synced file, it was overwritten by the edit, and
    // the copy's bytes were gone from both sides.
    void testCopiesSwappedOnTheServerEditedOnBothSides()
    {
        QFETCH(bool, killedAfterTheDownload);
        auto folder = syncedFolder({ { "y.txt", "same" }, { "z.txt", "same" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        // Copies as a copy keeping times makes them: the same size, time and checksum.
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("z.txt")), QFileInfo(folder->local(QStringLiteral("y.txt"))).lastModified().toSecsSinceEpoch()));
        QVERIFY(folder->run(true).success);
        QVERIFY(davMove(_account, root + "y.txt", root + "t") && davMove(_account, root + "z.txt", root + "y.txt")
            && davMove(_account, root + "t", root + "z.txt"));
        QVERIFY(serverPut(*folder, QStringLiteral("z.txt"), "server edit", true));
        QVERIFY(folder->write("y.txt", "local edit"));
        QVERIFY(setLocalModtime(folder->local("y.txt"), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(_server->rescan());

        if (killedAfterTheDownload) {
            const QString k = killAfterItemDone(*folder, QStringLiteral("y.txt"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 2, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(readFile(folder->local("y.txt")), QByteArray("same"));
        QCOMPARE(readFile(folder->local("z.txt")), QByteArray("server edit"));
        const QStringList copies = QDir(folder->localPath).entryList({ "y (conflict*" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(folder->local(copies.first())), QByteArray("local edit"));
    }

    void testCopiesSwappedHereAcrossRuns_data()
    {
        QTest::addColumn<bool>("serverRemoves"); // y.txt; else it edits it

        QTest::newRow("y.txt edited on the server") << false;
        QTest::newRow("y.txt removed on the server") << true;
    }

    // y.txt and z.txt hold the same bytes. Here they swap names and z.txt (the former y.txt) is edited; the server
    // edits or removes y.txt. The first run sends z.txt up but not y.txt's part, so the journal now has y.txt's
    // inode at z.txt as well. The file here at y.txt is still the other one, not the synced file with its bytes:
    // the server's edit meets it as a conflict, and its removal leaves it. Taken for the synced file, the edit or
    // the removal went over it, and the copy's bytes were gone from both sides.
    void testCopiesSwappedHereAcrossRuns()
    {
        QFETCH(bool, serverRemoves);
        auto folder = syncedFolder({ { "y.txt", "same" }, { "z.txt", "same" } });
        QVERIFY(folder);
        // Copies as a copy keeping times makes them, old enough to be sent at once.
        const qint64 copied = QDateTime::currentSecsSinceEpoch() - 7200;
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("y.txt")), copied) && setLocalModtime(folder->local(QStringLiteral("z.txt")), copied));
        QVERIFY(folder->run(true).success);
        QDir dir(folder->localPath);
        QVERIFY(dir.rename(QStringLiteral("y.txt"), QStringLiteral("t")) && dir.rename(QStringLiteral("z.txt"), QStringLiteral("y.txt"))
            && dir.rename(QStringLiteral("t"), QStringLiteral("z.txt")));
        QVERIFY(folder->write("z.txt", "local edit"));
        QVERIFY(setLocalModtime(folder->local("z.txt"), QDateTime::currentSecsSinceEpoch() - 3600));
        if (serverRemoves)
            QCOMPARE(davRequest(_account, "DELETE", folder->remote + QStringLiteral("/y.txt")), 204);
        else
            QVERIFY(serverPut(*folder, QStringLiteral("y.txt"), "server edit", true));
        QVERIFY(_server->rescan());
        // The first run fails for y.txt alone: its download, or the upload the removal on the server calls for.
        QJsonObject fault = faultRule(QStringLiteral("*/") + folder->remote + QStringLiteral("/y.txt"), 500);
        fault.insert(QStringLiteral("method"), serverRemoves ? QStringLiteral("PUT") : QStringLiteral("GET"));
        QVERIFY(_server->addFault(fault) >= 0);
        QVERIFY(!folder->run(true).success);
        QVERIFY(_server->clearFaults());
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/z.txt"), QByteArray("local edit"));
        folder->journal.wipeErrorBlacklistEntry(QStringLiteral("y.txt")); // the server answers again: no waiting

        const QString unsettled = settle(*folder, 3, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(readFile(folder->local("z.txt")), QByteArray("local edit"));
        const QStringList copies = QDir(folder->localPath).entryList({ "y (conflict*" }, QDir::Files);
        if (serverRemoves) {
            QCOMPARE(readFile(folder->local("y.txt")), QByteArray("same"));
            QCOMPARE(_server->userFile(_server->user(), folder->remote + "/y.txt"), QByteArray("same"));
            QVERIFY(copies.isEmpty());
        } else {
            QCOMPARE(readFile(folder->local("y.txt")), QByteArray("server edit"));
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(folder->local(copies.first())), QByteArray("same"));
        }
    }

    void testFileMovedOntoTheNameOfARemovedCopy_data()
    {
        QTest::addColumn<bool>("onServer"); // the side that moves x.txt onto y.txt
        QTest::addColumn<bool>("killedAfterTheRename");

        QTest::newRow("moved on the server") << true << false;
        QTest::newRow("moved here") << false << false;
        QTest::newRow("moved on the server, killed after the rename") << true << true;
        QTest::newRow("moved here, killed after the rename") << false << true;
    }

    // x.txt and y.txt hold the same bytes. Both sides remove y.txt, and one then renames x.txt to y.txt. The
    // rename is followed: taken for y.txt unchanged but for its id, the file went with the other side's removal
    // of y.txt, and x.txt went as removed on the mover's side; nothing was left of either.
    void testFileMovedOntoTheNameOfARemovedCopy()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, killedAfterTheRename);
        auto folder = syncedFolder({ { "x.txt", "same" }, { "y.txt", "same" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        // Copies as a copy keeping times makes them: the same size, time and checksum.
        QVERIFY(setLocalModtime(folder->local(QStringLiteral("y.txt")), QFileInfo(folder->local(QStringLiteral("x.txt"))).lastModified().toSecsSinceEpoch()));
        QVERIFY(folder->run(true).success);
        QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("y.txt")), 204);
        QVERIFY(QFile::remove(folder->local(QStringLiteral("y.txt"))));
        if (onServer)
            QVERIFY(davMove(_account, root + QStringLiteral("x.txt"), root + QStringLiteral("y.txt")));
        else
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("x.txt"), QStringLiteral("y.txt")));
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedAfterTheRename) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, onServer ? QStringLiteral("y.txt") : QStringLiteral("x.txt"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("x.txt")));
        QCOMPARE(local.value(QStringLiteral("y.txt")).content, QByteArray("same"));
        QCOMPARE(transfers(), QStringList());
    }

    void testFolderMovedIntoItsFormerSubfolderInPlaceOfARemovedOne_data()
    {
        QTest::addColumn<bool>("onServer"); // the side that moves A into its former subfolder C

        QTest::newRow("moved on the server") << true;
        QTest::newRow("moved here") << false;
    }

    // Both sides removed A/C/A; one then moved A/C to C and A in its place (C/A), the other added A/X, and the
    // mover added X in A's new place too. The two files meet there as a conflict: both contents stay, where the
    // mover's X went down as new beside the other, which went up as new over it.
    void testFolderMovedIntoItsFormerSubfolderInPlaceOfARemovedOne()
    {
        QFETCH(bool, onServer);
        auto folder = syncedFolder({ { "A/C/A/X", "old" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QDir dir(folder->localPath);
        QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("A/C/A")), 204);
        QVERIFY(QDir(folder->local(QStringLiteral("A/C/A"))).removeRecursively());
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600; // old enough to be uploaded at once
        if (onServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("A/C"), root + QStringLiteral("C")));
            QVERIFY(davMove(_account, root + QStringLiteral("A"), root + QStringLiteral("C/A")));
            QVERIFY(serverPut(*folder, QStringLiteral("C/A/X"), "mover", true));
            QVERIFY(writeFile(folder->local(QStringLiteral("A/X")), "other"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("A/X")), old));
        } else {
            QVERIFY(dir.rename(QStringLiteral("A/C"), QStringLiteral("C")));
            QVERIFY(dir.rename(QStringLiteral("A"), QStringLiteral("C/A")));
            QVERIFY(writeFile(folder->local(QStringLiteral("C/A/X")), "mover"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("C/A/X")), old));
            QVERIFY(serverPut(*folder, QStringLiteral("A/X"), "other", true));
        }
        QVERIFY(_server->rescan());

        const QString unsettled = settle(*folder, 2, [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("A")));
        const QStringList copies = QDir(folder->local(QStringLiteral("C/A"))).entryList({ "X (conflict*" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(QSet<QByteArray>({ local.value(QStringLiteral("C/A/X")).content, local.value(QStringLiteral("C/A/") + copies.first()).content }),
            QSet<QByteArray>({ "mover", "other" }));
    }

    void testReplacedInsideASubfolderRemovedInAMovedFolder_data()
    {
        QTest::addColumn<bool>("folderOnServer"); // the side that moves D to E and replaces D/S/x.txt by a folder
        QTest::addColumn<bool>("killedAfterTheFolder");

        QTest::newRow("moved and replaced on the server, removed here") << true << false;
        QTest::newRow("moved and replaced here, removed on the server") << false << false;
        QTest::newRow("moved and replaced on the server, removed here, killed after the folder") << true << true;
        QTest::newRow("moved and replaced here, removed on the server, killed after the folder") << false << true;
    }

    // One side moved the folder D to E and replaced the file S/x.txt in it by a folder; the other removed S. The
    // replacement is a change that keeps S, as it would outside the move, and the folder's move goes on: E holds S
    // with the new folder only, and only its file goes over the wire.
    void testReplacedInsideASubfolderRemovedInAMovedFolder()
    {
        QFETCH(bool, folderOnServer);
        QFETCH(bool, killedAfterTheFolder);
        auto folder = syncedFolder({ { "D/S/x.txt", "x" }, { "D/S/z.txt", "z" }, { "D/f.txt", "f" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QDir dir(folder->localPath);
        if (folderOnServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("E")));
            QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("E/S/x.txt")), 204);
            QCOMPARE(davRequest(_account, "MKCOL", root + QStringLiteral("E/S/x.txt")), 201);
            QVERIFY(serverPut(*folder, QStringLiteral("E/S/x.txt/y.txt"), "y", true));
            QVERIFY(QDir(folder->local(QStringLiteral("D/S"))).removeRecursively());
        } else {
            QVERIFY(dir.rename(QStringLiteral("D"), QStringLiteral("E")));
            QVERIFY(QFile::remove(folder->local(QStringLiteral("E/S/x.txt"))));
            QVERIFY(dir.mkpath(QStringLiteral("E/S/x.txt")));
            QVERIFY(writeFile(folder->local(QStringLiteral("E/S/x.txt/y.txt")), "y"));
            // Old enough to be uploaded at once.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("E/S/x.txt/y.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
            QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("D/S")), 204);
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        if (killedAfterTheFolder) {
            // A move on the server is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, folderOnServer ? QStringLiteral("E") : QStringLiteral("D"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        }
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QVERIFY(!local.contains(QStringLiteral("D")));
        QVERIFY(!local.contains(QStringLiteral("E/S/z.txt")));
        QCOMPARE(local.value(QStringLiteral("E/S/x.txt/y.txt")).content, QByteArray("y"));
        QCOMPARE(local.value(QStringLiteral("E/f.txt")).content, QByteArray("f"));
        QCOMPARE(transfers(), QStringList { folderOnServer ? QStringLiteral("GET y.txt") : QStringLiteral("PUT y.txt") });
    }

    void testPutBackAfterAnInterruptedServerRemoval_data()
    {
        QTest::addColumn<QString>("removed"); // what the user takes away here, and puts back
        QTest::addColumn<QString>("effect"); // what becomes of the DELETE: carried out, answer cut; or refused

        QTest::newRow("a file, removed on the server") << "D/f.txt" << "done";
        QTest::newRow("a folder, removed on the server") << "D" << "done";
        QTest::newRow("a file, the removal refused") << "D/f.txt" << "503";
    }

    // The user removes an entry here, and puts it back (out of the trash) while the run that removes it on the
    // server gets no answer to its DELETE. Put back unchanged at its recorded place, it looked synced, and gone from
    // the server it was removed here as well. It stays, and is on the server again after the next run.
    void testPutBackAfterAnInterruptedServerRemoval()
    {
        QFETCH(QString, removed);
        QFETCH(QString, effect);
        auto folder = syncedFolder({ { "D/f.txt", "content" }, { "D/g.txt", "other" } });
        QVERIFY(folder);
        // Old enough to go up at once, should they.
        for (const char *file : { "D/f.txt", "D/g.txt" })
            QVERIFY(setLocalModtime(folder->local(QString::fromLatin1(file)), QDateTime::currentSecsSinceEpoch() - 3600));
        QVERIFY(folder->run(true).success);
        const QString aside = folder->localPath + QStringLiteral("../aside"); // beside the folder, as a trash is
        QVERIFY(QFile::rename(folder->local(removed), aside));

        const QString path = QStringLiteral("*/%1/%2").arg(folder->remote, removed);
        if (effect == QLatin1String("done")) {
            // Carried out once the run is gone: no answer reaches it.
            const int held = _server->addFault({ { "method", "DELETE" }, { "path", path }, { "hold", true } });
            QVERIFY(held > 0);
            QSignalSpy finished(folder->engine.get(), &SyncEngine::finished);
            folder->engine->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(heldRequests(held) == 1, 30000);
            folder->engine->abort();
            QVERIFY(finished.wait(10000));
            QVERIFY(releaseHeldRequests(held));
            QVERIFY(_server->userFile(_server->user(), folder->remote + QStringLiteral("/D/f.txt")).isNull());
        } else {
            QVERIFY(_server->addFault({ { "method", "DELETE" }, { "path", path }, { "status", effect.toInt() }, { "times", 1 } }) > 0);
            QVERIFY(!folder->run(true).success);
        }
        QVERIFY(QFile::rename(aside, folder->local(removed)));

        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("D/f.txt")).content, QByteArray("content"));
        QCOMPARE(local.value(QStringLiteral("D/g.txt")).content, QByteArray("other"));
    }

    // The records of what a removal on the server leaves behind forget the local entries; a folder that moved out
    // of the removed one first took its records along, and they keep what they know: its files are not sent again.
    void testFolderMovedOutOfOneRemovedOnTheServer()
    {
        auto folder = syncedFolder({ { "C/C/f.txt", "f" }, { "C/g.txt", "g" } });
        QVERIFY(folder);
        QVERIFY(QDir(folder->localPath).rename(QStringLiteral("C/C"), QStringLiteral("Cy")));
        QVERIFY(QDir(folder->local(QStringLiteral("C"))).removeRecursively());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 1);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList());
        QCOMPARE(readTree(folder->localPath).value(QStringLiteral("Cy/f.txt")).content, QByteArray("f"));
    }

    void testMoveIntoAFolderMadeAtAFileName_data()
    {
        QTest::addColumn<bool>("onServer");

        QTest::newRow("here") << false;
        QTest::newRow("on the server") << true;
    }

    // One side replaced the file t by a folder and moved the folder D into it: the other side can take the move only
    // once t is a folder there. The first run makes it, the next one follows the move: nothing goes over the wire.
    void testMoveIntoAFolderMadeAtAFileName()
    {
        QFETCH(bool, onServer);
        auto folder = syncedFolder({ { "D/x.txt", "x" }, { "t", "file" } });
        QVERIFY(folder);
        if (onServer) {
            const QString root = folder->remote + QLatin1Char('/');
            QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("t")), 204);
            QCOMPARE(davRequest(_account, "MKCOL", root + QStringLiteral("t")), 201);
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("t/D")));
        } else {
            QVERIFY(QFile::remove(folder->local(QStringLiteral("t"))));
            QDir dir(folder->localPath);
            QVERIFY(dir.mkdir(QStringLiteral("t")));
            QVERIFY(dir.rename(QStringLiteral("D"), QStringLiteral("t/D")));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList());
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("t/D/x.txt")).content, QByteArray("x"));
        QVERIFY(!local.contains(QStringLiteral("D")));
    }

    void testFolderMovedOntoANameMovedAwayInsideAMovedFolder_data()
    {
        QTest::addColumn<bool>("onServer"); // the side that moves a to A and a/D onto a/a's name
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("renamedHeldAFile"); // a/a held a file, which goes along with its rename

        QTest::newRow("here, an empty folder") << false << false << false;
        QTest::newRow("on the server, an empty folder") << true << false << false;
        QTest::newRow("here, a folder with a file") << false << true << false;
        QTest::newRow("on the server, a folder with a file") << true << true << false;
        QTest::newRow("here, both with a file") << false << true << true;
        QTest::newRow("on the server, both with a file") << true << true << true;
    }

    // One side renamed the folder a/a to a/A; the other removed it, moved a to A and a/D onto the name A/a. The folder
    // D is another one than the record at its new name: it follows its own move, and nothing is sent again.
    void testFolderMovedOntoANameMovedAwayInsideAMovedFolder()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, withFile);
        QFETCH(bool, renamedHeldAFile);
        auto folder = syncedFolder({ { "a/keep.txt", "k" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        for (const char *dir : { "a/a", "a/D" }) {
            QVERIFY(QDir(folder->localPath).mkdir(QString::fromLatin1(dir)));
            QCOMPARE(davRequest(_account, "MKCOL", root + QString::fromLatin1(dir)), 201);
        }
        if (withFile) {
            QVERIFY(folder->write(QStringLiteral("a/D/f.txt"), "f"));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("a/D/f.txt"), "f"));
        }
        if (renamedHeldAFile) {
            QVERIFY(folder->write(QStringLiteral("a/a/g.txt"), "g"));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("a/a/g.txt"), "g"));
        }
        QVERIFY(_server->rescan());
        QString synced = settle(*folder, 1);
        QVERIFY2(synced.isEmpty(), qPrintable(synced));
        if (renamedHeldAFile) {
            // Old enough to go up at once, should it.
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("a/a/g.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
            synced = settle(*folder, 1);
            QVERIFY2(synced.isEmpty(), qPrintable(synced));
        }

        if (onServer) {
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("a/a"), QStringLiteral("a/A")));
            QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("a/a")), 204);
            QVERIFY(davMove(_account, root + QStringLiteral("a"), root + QStringLiteral("A")));
            QVERIFY(davMove(_account, root + QStringLiteral("A/D"), root + QStringLiteral("A/a")));
        } else {
            QVERIFY(davMove(_account, root + QStringLiteral("a/a"), root + QStringLiteral("a/A")));
            QDir dir(folder->localPath);
            // Put aside, as a trash does: deleted, its file's inode could go to the download of that file at the
            // server's new place, which the record left below the moved folder until the next run still names.
            QVERIFY(dir.rename(QStringLiteral("a/a"), folder->localPath + QStringLiteral("../aside")));
            QVERIFY(dir.rename(QStringLiteral("a"), QStringLiteral("A")));
            QVERIFY(dir.rename(QStringLiteral("A/D"), QStringLiteral("A/a")));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        // Where the renamed folder's file goes over again, the folders above it record their ETags a run later.
        const QString unsettled = settle(*folder, renamedHeldAFile ? 2 : 1);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        // The renamed folder's file was removed with it on the other side: it goes over once more.
        QStringList sent;
        if (renamedHeldAFile)
            sent << (onServer ? QStringLiteral("PUT g.txt") : QStringLiteral("GET g.txt"));
        QCOMPARE(transfers(), sent);
        const Tree local = readTree(folder->localPath);
        QVERIFY(local.contains(QStringLiteral("A/a")));
        QVERIFY(local.contains(QStringLiteral("A/A")));
        QVERIFY(!local.contains(QStringLiteral("A/D")));
        if (withFile)
            QCOMPARE(local.value(QStringLiteral("A/a/f.txt")).content, QByteArray("f"));
        if (renamedHeldAFile) {
            QCOMPARE(local.value(QStringLiteral("A/A/g.txt")).content, QByteArray("g"));
            QVERIFY(!local.contains(QStringLiteral("A/a/g.txt")));
        }
    }

    void testServersSwapWithoutChecksums_data()
    {
        QTest::addColumn<QVariantMap>("files");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QStringList>("expectedTransfers");
        QTest::addColumn<QVariantMap>("expected"); // files after the run

        QTest::newRow("two files, the same content") << QVariantMap { { "a.txt", "same" }, { "b.txt", "same" } }
                                                     << "a.txt" << "b.txt" << QStringList()
                                                     << QVariantMap { { "a.txt", "same" }, { "b.txt", "same" } };
        QTest::newRow("two files, other contents") << QVariantMap { { "a.txt", "one" }, { "b.txt", "two" } }
                                                   << "a.txt" << "b.txt" << QStringList { "GET a.txt", "GET b.txt" }
                                                   << QVariantMap { { "a.txt", "two" }, { "b.txt", "one" } };
        QTest::newRow("two folders") << QVariantMap { { "A/f.txt", "same" }, { "A/g.txt", "g" }, { "B/f.txt", "same" } }
                                     << "A" << "B" << QStringList()
                                     << QVariantMap { { "A/f.txt", "same" }, { "B/f.txt", "same" }, { "B/g.txt", "g" } };
    }

    // Another client without checksums swapped two names on the server. Each file there is one the journal
    // records at the other name, with its ETag: what it holds is known without fetching it.
    void testServersSwapWithoutChecksums()
    {
        QFETCH(QVariantMap, files);
        QFETCH(QString, one);
        QFETCH(QString, other);
        QFETCH(QStringList, expectedTransfers);
        QFETCH(QVariantMap, expected);

        QMap<QString, QByteArray> tree;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            tree.insert(it.key(), it.value().toByteArray());
        auto folder = syncedFolder(tree);
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QVERIFY(davMove(_account, root + one, root + QStringLiteral("swap-tmp")));
        QVERIFY(davMove(_account, root + other, root + one));
        QVERIFY(davMove(_account, root + QStringLiteral("swap-tmp"), root + other));

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 2);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QStringList done = transfers();
        done.sort(); // the two downloads run side by side
        QCOMPARE(done, expectedTransfers);
        const Tree local = readTree(folder->localPath);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(local.value(it.key()).content, it.value().toByteArray());
    }

    void testFolderMovedOntoTheNameOfAFileRemovedOnBothSides_data()
    {
        QTest::addColumn<bool>("onServer");

        QTest::newRow("moved here") << false;
        QTest::newRow("moved on the server") << true;
    }

    // A file removed on both sides, and a folder moved onto its name on one of them while the other side added a
    // file to the folder: the folder's move is followed; nothing is transferred but the added file.
    void testFolderMovedOntoTheNameOfAFileRemovedOnBothSides()
    {
        QFETCH(bool, onServer);

        auto folder = syncedFolder({ { "D/x.txt", "x" }, { "f", "file" } });
        QVERIFY(folder);
        const QString root = folder->remote + QLatin1Char('/');
        QCOMPARE(davRequest(_account, "DELETE", root + QStringLiteral("f")), 204);
        QVERIFY(QFile::remove(folder->local(QStringLiteral("f"))));
        if (onServer) {
            QVERIFY(davMove(_account, root + QStringLiteral("D"), root + QStringLiteral("f")));
            QVERIFY(folder->write(QStringLiteral("D/added.txt"), "added"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("D/added.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("D"), QStringLiteral("f")));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("D/added.txt"), "added"));
        }
        QVERIFY(_server->rescan());

        QVERIFY(_server->clearRequestLog());
        const QString unsettled = settle(*folder, 1);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(transfers(), QStringList { onServer ? QStringLiteral("PUT added.txt") : QStringLiteral("GET added.txt") });
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("f/x.txt")).content, QByteArray("x"));
        QCOMPARE(local.value(QStringLiteral("f/added.txt")).content, QByteArray("added"));
        QVERIFY(!local.contains(QStringLiteral("D")));
    }

    void testFolderMovedWithAFolderInsideMovedOut_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("killed");

        QTest::newRow("moved here, a file edited inside on the server") << false << false;
        QTest::newRow("moved on the server, a file edited inside here") << true << false;
        QTest::newRow("moved here, killed once the folder inside was moved out") << false << true;
        QTest::newRow("moved on the server, killed once the folder inside was moved out") << true << true;
    }

    // A folder moved out of a folder, which then moved itself, while the other side edited a file inside: the first
    // run moves the inner folder on the other side and leaves the outer one where it is on both sides, transferring
    // nothing, and asks for another run; that one follows the outer move with the edit, and a third finds nothing to
    // do. A run killed once the inner folder was moved leaves the next one to follow the outer move.
    void testFolderMovedWithAFolderInsideMovedOut()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, killed);

        auto folder = syncedFolder({ { "A/a.txt", "a" }, { "B/y.txt", "y" }, { "B/x/f.txt", "f" }, { "B/x/sub/g.txt", "g" } });
        QVERIFY(folder);
        if (onServer) {
            QVERIFY(davMove(_account, folder->remote + QStringLiteral("/B/x"), folder->remote + QStringLiteral("/A/x")));
            QVERIFY(davMove(_account, folder->remote + QStringLiteral("/B"), folder->remote + QStringLiteral("/C")));
            QVERIFY(folder->write(QStringLiteral("B/y.txt"), "edited"));
            QVERIFY(setLocalModtime(folder->local(QStringLiteral("B/y.txt")), QDateTime::currentSecsSinceEpoch() - 3600));
        } else {
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("B/x"), QStringLiteral("A/x")));
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("B"), QStringLiteral("C")));
            QVERIFY(serverWrite(folder->remote, QStringLiteral("B/y.txt"), "edited"));
        }
        QVERIFY(_server->rescan());
        const auto serverFile = [&](const char *path) {
            return _server->userFile(_server->user(), folder->remote + QLatin1Char('/') + QLatin1String(path));
        };

        QVERIFY(_server->clearRequestLog());
        if (killed) {
            // A server move is reported at its new place, where the local rename takes it.
            const QString k = killAfterItemDone(*folder, onServer ? QStringLiteral("A/x") : QStringLiteral("B/x"));
            QVERIFY2(k.isEmpty(), qPrintable(k));
        } else {
            const SyncRun first = folder->run(true);
            QVERIFY2(first.success, qPrintable(first.describe() + first.errors.join('\n')));
            QCOMPARE(folder->engine->followUpRequest(), SyncEngine::FollowUpNow);
            QCOMPARE(requestsBesideListings(), onServer ? QStringList() : QStringList { QStringLiteral("MOVE x") });
            QCOMPARE(readFile(folder->local(QStringLiteral("A/x/f.txt"))), QByteArray("f"));
            QCOMPARE(serverFile("A/x/sub/g.txt"), QByteArray("g"));
            QCOMPARE(readFile(folder->local(onServer ? QStringLiteral("B/y.txt") : QStringLiteral("C/y.txt"))),
                QByteArray(onServer ? "edited" : "y"));
            QCOMPARE(serverFile(onServer ? "C/y.txt" : "B/y.txt"), QByteArray(onServer ? "y" : "edited"));
        }

        QVERIFY(_server->clearRequestLog());
        const SyncRun second = folder->run(true);
        QVERIFY2(second.success, qPrintable(second.describe() + second.errors.join('\n')));
        QVERIFY2(second.item(QStringLiteral("B")) && second.item(QStringLiteral("B"))->instruction == TRELK_INSTRUCTION_RENAME,
            qPrintable(second.describe()));
        const QStringList expected { onServer ? QStringLiteral("PUT y.txt") : QStringLiteral("GET y.txt") };
        QCOMPARE(requestsBesideListings().filter(QStringLiteral(".txt")), expected);
        const QStringList problems = treeProblems(*folder, _server->userFilePath(_server->user(), folder->remote));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.value(QStringLiteral("C/y.txt")).content, QByteArray("edited"));
        QCOMPARE(local.value(QStringLiteral("A/x/f.txt")).content, QByteArray("f"));
        QCOMPARE(local.value(QStringLiteral("A/x/sub/g.txt")).content, QByteArray("g"));
        QVERIFY(!local.contains(QStringLiteral("B")));
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
        const SyncRun third = folder->run(true);
        QVERIFY2(third.idle(), qPrintable(third.describe()));
    }

    void testKilledAfterFolderRename_data()
    {
        QTest::addColumn<bool>("onServer");

        QTest::newRow("renamed on the server, renamed here by the run") << true;
        QTest::newRow("renamed here, moved on the server by the run") << false;
    }

    // kill -9 of a run right after it renamed a folder, before any of the folder's content had its turn: the
    // journal holds the folder and its content at one place, and the next run transfers nothing.
    void testKilledAfterFolderRename()
    {
        QFETCH(bool, onServer);

        QMap<QString, QByteArray> files;
        for (int i = 0; i < 12; ++i)
            files.insert(QStringLiteral("A/f%1.txt").arg(i), "file " + QByteArray::number(i));
        for (int i = 0; i < 4; ++i)
            files.insert(QStringLiteral("A/sub/g%1.txt").arg(i), "inner file " + QByteArray::number(i));
        auto folder = syncedFolder(files);
        QVERIFY(folder);
        if (onServer)
            QVERIFY(davMove(_account, folder->remote + QStringLiteral("/A"), folder->remote + QStringLiteral("/B")));
        else
            QVERIFY(QDir(folder->localPath).rename(QStringLiteral("A"), QStringLiteral("B")));

        // The rename item ends under the folder's new name when carried out here, under its old one on the server.
        const QString killed = killAfterItemDone(*folder, onServer ? QStringLiteral("B") : QStringLiteral("A"));
        QVERIFY2(killed.isEmpty(), qPrintable(killed));
        SyncJournalFileRecord atKill;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("B/sub/g0.txt"), &atKill));

        QVERIFY(_server->clearRequestLog());
        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join('\n')));
        QCOMPARE(requestsBesideListings(), QStringList());
        QVERIFY2(atKill.isValid(), "the content's records stayed at the old place");
        const QStringList problems = treeProblems(*folder, _server->userFilePath(_server->user(), folder->remote));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const Tree local = readTree(folder->localPath);
        QCOMPARE(local.size(), files.size() + 2);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(local.value(QStringLiteral("B") + it.key().mid(1)).content, it.value());
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
        QVERIFY2(folder->run(true).idle(), "a third run still had work");
    }

    // kill -9 of a run right after it followed a server move of a file from one folder into another, the two
    // folders having swapped names on the server; the server swaps them back, and a new file is made here under
    // the name the server's file has again. Both folders show their old ETags once more: the journal, which
    // moved the file's record, must not stand for them. The new file meets the server's as a conflict.
    void testKilledAfterRenameBetweenFoldersMovedBack()
    {
        auto folder = syncedFolder({ { "A/f.txt", "f" }, { "C/h.txt", "h" } });
        QVERIFY(folder);
        const auto swap = [&] {
            const QString base = folder->remote + QLatin1Char('/');
            return davMove(_account, base + "C", base + "T") && davMove(_account, base + "A", base + "C")
                && davMove(_account, base + "T", base + "A");
        };
        QVERIFY(swap());
        const QString killed = killAfterItemDone(*folder, QStringLiteral("A/h.txt"));
        QVERIFY2(killed.isEmpty(), qPrintable(killed));
        QVERIFY(swap());
        QVERIFY(folder->write("C/h.txt", "mine"));
        QVERIFY(setLocalModtime(folder->local("C/h.txt"), QDateTime::currentSecsSinceEpoch() - 3600));

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join('\n')));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/C/h.txt"), QByteArray("h"));
        QCOMPARE(readFile(folder->local("C/h.txt")), QByteArray("h"));
        const QStringList copies = QDir(folder->local("C")).entryList({ "*conflict*" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(folder->local("C/" + copies.first())), QByteArray("mine"));
        QVERIFY(!QFile::exists(folder->local("A/h.txt")));
    }

    // kill -9 of a run right after it removed a file here that the server took away from its folder by swapping it
    // with another folder (the other one removed here); the server swaps them back. The folder shows its old ETag
    // once more: the journal, which no longer holds the file, must not stand for it. The file comes back.
    void testKilledAfterRemovalInFoldersMovedBack()
    {
        auto folder = syncedFolder({ { "B/h.txt", "h" }, { "D/f.txt", "f" } });
        QVERIFY(folder);
        const auto swap = [&] {
            const QString base = folder->remote + QLatin1Char('/');
            return davMove(_account, base + "D", base + "T") && davMove(_account, base + "B", base + "D")
                && davMove(_account, base + "T", base + "B");
        };
        QVERIFY(QDir(folder->local("B")).removeRecursively());
        QVERIFY(swap());
        const QString killed = killAfterItemDone(*folder, QStringLiteral("D/f.txt"));
        QVERIFY2(killed.isEmpty(), qPrintable(killed));
        QVERIFY(!QFile::exists(folder->local("D/f.txt")));
        QVERIFY(swap());

        const QString unsettled = settle(*folder, 3);
        QVERIFY2(unsettled.isEmpty(), qPrintable(unsettled));
        QCOMPARE(readFile(folder->local("D/f.txt")), QByteArray("f"));
        QCOMPARE(_server->userFile(_server->user(), folder->remote + "/D/f.txt"), QByteArray("f"));
    }

    void testKilledAfterConflict_data()
    {
        QTest::addColumn<QString>("kind");

        QTest::newRow("a download the server marks as a conflict") << "marked";
        QTest::newRow("a server folder in place of a file edited here") << "folder over edit";
        QTest::newRow("a server folder in place of a synced file") << "folder over file";
    }

    // kill -9 right after an item that set a local file aside or took the server's conflict mark: what only
    // that run knew (the conflict's base) is in the journal, and the next run leaves both sides whole.
    void testKilledAfterConflict()
    {
        QFETCH(QString, kind);

        auto folder = syncedFolder({ { "a", "synced before" } });
        QVERIFY(folder);
        SyncJournalFileRecord base;
        QVERIFY(folder->journal.getFileRecord(QStringLiteral("a"), &base));
        QVERIFY(base.isValid());
        QString item = QStringLiteral("a");
        if (kind == QLatin1String("marked")) {
            item = QStringLiteral("c.txt");
            QVERIFY(serverWrite(folder->remote, item, "their copy"));
            QVERIFY(_server->addFault({ { "method", "GET" }, { "path", QStringLiteral("*/") + item },
                        { "headers", QJsonObject { { "KZ-Conflict", "1" }, { "KZ-ConflictBaseEtag", "base-etag" },
                                         { "KZ-ConflictBaseFileId", "base-id" }, { "KZ-ConflictBaseMtime", "1500000000" } } } })
                > 0);
        } else {
            QVERIFY(QFile::remove(_server->userFilePath(_server->user(), folder->remote + QStringLiteral("/a"))));
            QVERIFY(serverWrite(folder->remote, "a/x.txt", "inside"));
            if (kind == QLatin1String("folder over edit"))
                QVERIFY(folder->write("a", "my edit, longer than the synced words"));
        }

        const QString killed = killAfterItemDone(*folder, item);
        QVERIFY2(killed.isEmpty(), qPrintable(killed));
        QVERIFY(_server->clearFaults());
        if (kind == QLatin1String("folder over file")) {
            SyncJournalFileRecord atKill;
            QVERIFY(folder->journal.getFileRecord(QStringLiteral("a"), &atKill));
            QCOMPARE(atKill.type, ItemTypeDirectory);
        }

        const SyncRun run = folder->run(true);
        QVERIFY2(run.success, qPrintable(run.describe() + run.errors.join('\n')));
        const Tree local = readTree(folder->localPath);
        if (kind == QLatin1String("marked")) {
            QCOMPARE(local.value(item).content, QByteArray("their copy"));
            const ConflictRecord conflict = folder->journal.conflictRecord(item.toUtf8());
            QCOMPARE(conflict.baseEtag, QByteArray("base-etag"));
            QCOMPARE(conflict.baseFileId, QByteArray("base-id"));
        } else {
            QCOMPARE(local.value(QStringLiteral("a/x.txt")).content, QByteArray("inside"));
            QCOMPARE(readFile(_server->userFilePath(_server->user(), folder->remote + QStringLiteral("/a/x.txt"))),
                QByteArray("inside"));
        }
        if (kind == QLatin1String("folder over edit")) {
            QString copy;
            for (auto it = local.cbegin(); it != local.cend(); ++it) {
                if (it.value().content == "my edit, longer than the synced words")
                    copy = it.key();
            }
            QVERIFY2(Utility::isConflictFile(copy), qPrintable(copy));
            const ConflictRecord conflict = folder->journal.conflictRecord(copy.toUtf8());
            QCOMPARE(conflict.baseEtag, base.etag);
            QCOMPARE(conflict.baseFileId, base.fileId);
        }
        RemoteListing remote;
        QVERIFY(listRemote(_account, folder->remote, &remote));
        const QStringList mismatches = journalMismatches(*folder, remote, false,
            [](const QString &path) { return Utility::isConflictFile(path); });
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    }
};

namespace {

// The child of the kill tests: one run of the engine that stops for good once the propagator reported the item
// at the path it is given as done (carried out and recorded), and says so on its output.
int syncUntilDone(const QStringList &args)
{
    QTemporaryDir config;
    ConfigFile::setConfDir(config.path());
    AccountPtr account = Account::create();
    account->setUrl(QUrl(args[0]));
    account->setCredentials(new PlainHttpCredentials(args[1], args[2]));
    account->setServerVersion(QStringLiteral("10.0.0"));
    SyncJournalDb journal(args[4]);
    SyncEngine engine(account, args[3], QLatin1Char('/') + args[5] + QLatin1Char('/'), &journal);
    const QString file = args[6];
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &item) {
        if (item->file != file || (item->status != SyncFileItem::Success && item->status != SyncFileItem::Conflict))
            return;
        std::printf("done %s\n", qPrintable(file));
        std::fflush(stdout);
        for (;;)
            ::pause(); // the kill comes here, before anything else of the run happens
    });
    QObject::connect(&engine, &SyncEngine::finished, qApp, &QCoreApplication::quit);
    engine.startSync();
    QCoreApplication::exec();
    return 1; // the run ended without the item
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 9 && qstrcmp(argv[1], "--sync-until-done") == 0)
        return syncUntilDone(app.arguments().mid(2));
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestSyncEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testsyncengine.moc"
