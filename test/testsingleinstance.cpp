#include "qtlocalpeer.h"
#include "qtlockedfile.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

using SharedTools::QtLocalPeer;
using SharedTools::QtLockedFile;

// Instances of a single-instance application as separate processes (the helper program), which is the only
// way their locks can exclude each other. Everything lives in a private temporary directory.
class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;
    int _ids = 0;

    // One helper process, read line by line.
    class Peer
    {
    public:
        explicit Peer(const QStringList &arguments, const QString &runtimeDirectory = QString())
        {
            _process.setProgram(QCoreApplication::applicationDirPath() + QLatin1String("/singleinstancepeer"));
            _process.setArguments(arguments);
            if (!runtimeDirectory.isEmpty()) {
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
                _process.setProcessEnvironment(environment);
            }
            _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            _process.start();
            _process.waitForStarted();
        }
        ~Peer()
        {
            if (_process.state() != QProcess::NotRunning) {
                _process.kill();
                _process.waitForFinished();
            }
        }

        /** The next line of output; empty when none came within 10 s. */
        QByteArray line()
        {
            while (!_process.canReadLine()) {
                if (!_process.waitForReadyRead(10000))
                    return QByteArray();
            }
            return _process.readLine().trimmed();
        }
        /** The pid from the first line, and whether it found an instance running. */
        bool started(qint64 *pid, bool *running)
        {
            const QList<QByteArray> words = line().split(' ');
            if (words.size() != 4 || words[0] != "pid")
                return false;
            *pid = words[1].toLongLong();
            *running = words[3] == "1";
            return true;
        }
        /** Closes its standard input and waits for a clean end. */
        bool quit()
        {
            _process.closeWriteChannel();
            return _process.waitForFinished(10000) && _process.exitStatus() == QProcess::NormalExit
                && _process.exitCode() == 0;
        }
        /** What it wrote after the lines read so far, once it has ended. */
        QByteArray rest() { return _process.readAll(); }
        void crash()
        {
            _process.kill(); // SIGKILL; unlike ::kill() on its pid, nothing once it ended (a pid of 0 is the whole group)
            _process.waitForFinished();
        }
        bool isRunning() const { return _process.state() == QProcess::Running; }
        qint64 pid() const { return _process.processId(); }

    private:
        QProcess _process;
    };

    QString newId() { return QStringLiteral("peertest-%1-%2").arg(QCoreApplication::applicationPid()).arg(++_ids); }

    static std::unique_ptr<Peer> serve(const QString &id, qint64 *pid, bool *running,
        const QString &runtimeDirectory = QString())
    {
        auto peer = std::make_unique<Peer>(QStringList { QStringLiteral("serve"), id }, runtimeDirectory);
        if (!peer->started(pid, running))
            return nullptr;
        return peer;
    }

    // Starts a second process that sends @p message; its "sent" answer.
    static QByteArray send(const QString &id, const QString &message, const QString &runtimeDirectory = QString())
    {
        Peer sender({ QStringLiteral("send"), id, message }, runtimeDirectory);
        qint64 pid = 0;
        bool running = false;
        if (!sender.started(&pid, &running))
            return "no start";
        const QByteArray answer = sender.line();
        sender.quit();
        return answer;
    }

    QList<qint64> registry(const QString &id) const
    {
        QFile file(runtimePath(QtLocalPeer::appSessionId(id) + QLatin1String("-registry")));
        QList<qint64> pids;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    pids << line.toLongLong();
            }
        }
        return pids;
    }

    static QByteArray messageLine(const QString &text) { return "message " + text.toUtf8().toHex(); }

    QString runtimePath(const QString &name = QString()) const { return _tmp.filePath(QLatin1String("run/") + name); }

    // What instances leave in the private runtime directory and in the temporary directory.
    QStringList leftovers(const QString &directory = QString()) const
    {
        QStringList found;
        for (const QString &path : { directory.isEmpty() ? runtimePath() : directory, _tmp.path() }) {
            for (const QString &name : QDir(path).entryList({ QStringLiteral("qtsingleapplication-*"), QStringLiteral("qipc_*") },
                     QDir::Files | QDir::System | QDir::Hidden))
                found << path + QLatin1Char('/') + name;
        }
        return found;
    }

    // Makes @p path another user's, as far as this process can; false (the test then skips) when it cannot.
    static bool giveToAnotherUser(const QString &path)
    {
        return ::lchown(QFile::encodeName(path).constData(), otherUid, otherUid) == 0;
    }
    static constexpr uid_t otherUid = 4242;

    // Whether the kernel lists a blocked lock request of @p pid.
    static bool waitsForLock(qint64 pid)
    {
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly))
            return false;
        const QByteArray needle = ' ' + QByteArray::number(pid) + ' ';
        for (const QByteArray &line : locks.readAll().split('\n')) {
            if (line.contains("->") && line.contains(needle))
                return true;
        }
        return false;
    }

    // The socket of instance @p pid, with @p suffix the file beside it; in the runtime directory, or where
    // it is.
    QString socketOf(const QString &id, qint64 pid, const QString &suffix = QString()) const
    {
        const QString name = QtLocalPeer::appSessionId(id + QLatin1Char('-') + QString::number(pid)) + suffix;
        return QFileInfo::exists(runtimePath(name)) ? runtimePath(name) : _tmp.filePath(name);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // The helper processes inherit it; names of both sides then meet in this directory only.
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        QCOMPARE(QDir::tempPath(), _tmp.path());
        QVERIFY(QDir(_tmp.path()).mkdir(QStringLiteral("run")));
        QVERIFY(QFile::setPermissions(runtimePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath()));
    }

    // Where another user can make files, he could take the names first and receive every command line.
    void testNamesLiveInThePrivateRuntimeDirectory()
    {
        const QString id = newId();
        qint64 pid = 0;
        bool running = true;
        auto first = serve(id, &pid, &running);
        QVERIFY(first);
        QVERIFY(!running);
        QVERIFY(QFileInfo(runtimePath(QtLocalPeer::appSessionId(id + QLatin1Char('-') + QString::number(pid)))).exists());
        const QStringList inTemp = QDir(_tmp.path()).entryList({ QStringLiteral("qtsingleapplication-*"), QStringLiteral("qipc_*") },
            QDir::Files | QDir::System | QDir::Hidden);
        QVERIFY2(inTemp.isEmpty(), qPrintable(inTemp.join(QLatin1Char(' '))));
        QVERIFY(first->quit());
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char(' '))));
    }

    // A runtime directory of another user is no private one: nothing goes there, and the instances meet in one
    // of this user's own.
    void testForeignRuntimeDirectory()
    {
        const QString runtime = _tmp.filePath(QStringLiteral("foreign-run"));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (!giveToAnotherUser(runtime))
            QSKIP("only root can make a directory another user's");

        const QString id = newId();
        qint64 pid = 0;
        bool running = true;
        auto first = serve(id, &pid, &running, runtime);
        QVERIFY(first);
        QVERIFY(!running);
        QVERIFY2(leftovers(runtime).isEmpty(), qPrintable(leftovers(runtime).join(QLatin1Char(' '))));
        QCOMPARE(send(id, QStringLiteral("hello"), runtime), QByteArray("sent 1"));
        QCOMPARE(first->line(), messageLine(QStringLiteral("hello")));
        QVERIFY(first->quit());
    }

    void testForeignNames_data()
    {
        QTest::addColumn<QString>("suffix"); // of the running instance's file that another user takes over
        QTest::addColumn<bool>("found"); // whether the next start still takes it for a running instance

        QTest::newRow("its lock file") << "-lockfile" << false;
        QTest::newRow("its socket") << "" << true;
    }

    // A lock file or socket of another user is never used: no command line goes there.
    void testForeignNames()
    {
        QFETCH(QString, suffix);
        QFETCH(bool, found);
        const QString id = newId();
        qint64 pid = 0;
        bool running = true;
        auto first = serve(id, &pid, &running);
        QVERIFY(first);
        const QString taken = socketOf(id, pid, suffix);
        if (!giveToAnotherUser(taken))
            QSKIP("only root can make a file another user's");

        Peer second({ QStringLiteral("send"), id, QStringLiteral("MSG_PARSEOPTIONS:--confdir|/home/me/.secret") });
        qint64 secondPid = 0;
        QVERIFY(second.started(&secondPid, &running));
        QCOMPARE(running, found);
        QCOMPARE(second.line(), QByteArray("sent 0"));
        QVERIFY(second.quit());

        // Whatever holds the name heard nothing.
        QVERIFY(first->quit());
        QCOMPARE(first->rest(), QByteArray());
    }

    void testSessionId()
    {
        const QString id = QStringLiteral("Brannoch");
        const QByteArray bytes = id.toUtf8();
        const QString expected = QStringLiteral("qtsingleapplication-%1-%2")
                                     .arg(qChecksum(bytes.constData(), uint(bytes.size())), 0, 16)
                                     .arg(::getuid(), 0, 16);
        QCOMPARE(QtLocalPeer::appSessionId(id), expected);
        QVERIFY(QtLocalPeer::appSessionId(QStringLiteral("Brannoch-12")) != expected);
    }

    void testSecondStartReachesFirst()
    {
        const QString id = newId();
        qint64 firstPid = 0;
        bool running = true;
        auto first = serve(id, &firstPid, &running);
        QVERIFY(first);
        QVERIFY(!running);

        QCOMPARE(send(id, QStringLiteral("MSG_PARSEOPTIONS:/bin/prog|--background|grüße")), QByteArray("sent 1"));
        QCOMPARE(first->line(), messageLine(QStringLiteral("MSG_PARSEOPTIONS:/bin/prog|--background|grüße")));
        QCOMPARE(send(id, QStringLiteral("MSG_SHOWSETTINGS")), QByteArray("sent 1"));
        QCOMPARE(first->line(), messageLine(QStringLiteral("MSG_SHOWSETTINGS")));

        // A message of no length is four zero bytes, and is delivered and acknowledged.
        QCOMPARE(send(id, QString()), QByteArray("sent 1"));
        QCOMPARE(first->line(), QByteArray("message"));

        QVERIFY(first->quit());
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char(' '))));
    }

    void testNoInstanceAnswersFalse()
    {
        QCOMPARE(send(newId(), QStringLiteral("hello")), QByteArray("sent 0"));
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char(' '))));
    }

    void testIdsStayApart()
    {
        qint64 pidA = 0, pidB = 0;
        bool runningA = true, runningB = true;
        auto a = serve(newId(), &pidA, &runningA);
        auto b = serve(newId(), &pidB, &runningB);
        QVERIFY(a && b);
        QVERIFY(!runningA);
        QVERIFY(!runningB);
        QVERIFY(a->quit());
        QVERIFY(b->quit());
    }

    void testCrashedFirstInstance()
    {
        const QString id = newId();
        qint64 crashedPid = 0, pid2 = 0, pid3 = 0;
        bool running = false;
        auto crashed = serve(id, &crashedPid, &running);
        QVERIFY(crashed);
        crashed->crash();

        // The next start finds nobody running and appends itself to the registry the crashed one left.
        auto second = serve(id, &pid2, &running);
        QVERIFY(second);
        QVERIFY(!running);
        QCOMPARE(registry(id), (QList<qint64> { crashedPid, pid2 }));
        QCOMPARE(send(id, QStringLiteral("to the second")), QByteArray("sent 1"));
        QCOMPARE(second->line(), messageLine(QStringLiteral("to the second")));

        // An instance that leaves drops the dead one too.
        auto third = serve(id, &pid3, &running);
        QVERIFY(third);
        QVERIFY(running);
        QVERIFY(third->quit());
        QCOMPARE(registry(id), QList<qint64> { pid2 });
        QVERIFY(second->quit());
    }

    void testMiddleInstanceLeaves()
    {
        const QString id = newId();
        qint64 pid1 = 0, pid2 = 0, pid3 = 0;
        bool running = false;
        auto first = serve(id, &pid1, &running);
        auto second = serve(id, &pid2, &running);
        QVERIFY(running);
        auto third = serve(id, &pid3, &running);
        QVERIFY(first && second && third);
        QCOMPARE(registry(id), (QList<qint64> { pid1, pid2, pid3 }));
        QVERIFY(second->quit());
        QCOMPARE(registry(id), (QList<qint64> { pid1, pid3 }));
        // Messages still go to the first.
        QCOMPARE(send(id, QStringLiteral("still first")), QByteArray("sent 1"));
        QCOMPARE(first->line(), messageLine(QStringLiteral("still first")));
        QVERIFY(third->quit());
        QVERIFY(first->quit());
    }

    void testBrokenConnectionsAreDropped()
    {
        const QString id = newId();
        qint64 pid = 0;
        bool running = true;
        auto first = serve(id, &pid, &running);
        QVERIFY(first);

        // Gone before its length arrived.
        {
            QLocalSocket socket;
            socket.connectToServer(socketOf(id, pid));
            QVERIFY(socket.waitForConnected(5000));
            socket.write("\0\0", 2);
            QVERIFY(socket.waitForBytesWritten(5000));
            socket.disconnectFromServer();
        }
        // Gone before the announced body was complete: never acknowledged, never delivered.
        {
            QLocalSocket socket;
            socket.connectToServer(socketOf(id, pid));
            QVERIFY(socket.waitForConnected(5000));
            socket.write(QByteArray("\0\0\0\x0a", 4) + "abc");
            QVERIFY(socket.waitForBytesWritten(5000));
            socket.disconnectFromServer();
        }
        // A length beyond any message: the receiver hangs up without an answer.
        {
            QLocalSocket socket;
            socket.connectToServer(socketOf(id, pid));
            QVERIFY(socket.waitForConnected(5000));
            socket.write(QByteArray("\xff\xff\xff\xf0", 4) + "abc");
            QVERIFY(socket.waitForBytesWritten(5000));
            QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(10000));
            QCOMPARE(socket.readAll(), QByteArray());
        }

        QCOMPARE(send(id, QStringLiteral("after")), QByteArray("sent 1"));
        QCOMPARE(first->line(), messageLine(QStringLiteral("after")));
        QVERIFY(first->quit());
    }

    void testLockNeedsOpenFile()
    {
        QtLockedFile file(_tmp.filePath(QStringLiteral("never-opened")));
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::lock(): file is not opened");
        QVERIFY(!file.lock(QtLockedFile::WriteLock));
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::unlock(): file is not opened");
        QVERIFY(!file.unlock());
    }

    void testUnlockDeletesTheFile()
    {
        const QString path = _tmp.filePath(QStringLiteral("plain-lock"));
        QtLockedFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.lock(QtLockedFile::WriteLock, false));
        QCOMPARE(file.lockMode(), QtLockedFile::WriteLock);
        QVERIFY(file.lock(QtLockedFile::WriteLock, false));
        QVERIFY(QFile::exists(path));

        // Another process cannot have it meanwhile.
        {
            Peer other({ QStringLiteral("trylock"), path });
            QCOMPARE(other.line(), QByteArray("busy"));
        }
        QVERIFY(file.unlock());
        QVERIFY(!file.isLocked());
        QVERIFY(!QFile::exists(path));
        QVERIFY(file.unlock());
    }

    void testWaiterTakesTheFileNowAtThePath()
    {
        const QString path = _tmp.filePath(QStringLiteral("contested-lock"));
        Peer holder({ QStringLiteral("lock"), path });
        QCOMPARE(holder.line(), QByteArray("locked"));
        Peer waiter({ QStringLiteral("lock"), path });
        QVERIFY(waiter.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(waitsForLock(waiter.pid()), 10000);

        // The holder deletes the file as it lets go; the waiter must end up holding the file at the path, so a
        // newcomer who creates that file anew finds it taken.
        QVERIFY(holder.quit());
        QCOMPARE(waiter.line(), QByteArray("locked"));
        Peer newcomer({ QStringLiteral("trylock"), path });
        QCOMPARE(newcomer.line(), QByteArray("busy"));
        QVERIFY(waiter.quit());
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "testsingleinstance.moc"
