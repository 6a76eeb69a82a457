#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "folderwatcher.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncrun.h"
#include "syncrunfilelog.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

// Whole folders with their folder manager against the development server: a local edit found by the watcher,
// queued and uploaded; a server edit found by the ETag poll and downloaded; and what the folder's own writes
// leave behind. The manager's timers are fired by the test, and its clock moves only when the test moves it.
class TestFolderSync : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    AccountState *_state = nullptr;
    ManualClock _clock;
    std::unique_ptr<FolderMan> _man;
    Folder *_folder = nullptr;
    int _runs = 0;

    QString local(const QString &rel) const { return _folder->path() + rel; }
    QByteArray remote(const QString &rel) const { return _server.userFile(_server.user(), QStringLiteral("whole/") + rel); }

    // Starts what the queue holds, as the start timer would, and waits for the run to end.
    bool runQueued()
    {
        if (_man->scheduleQueue() != QList<Folder *> { _folder })
            return false;
        _man->_startTimer.stop();
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        if (_man->currentSyncFolder() != _folder)
            return false;
        if (!finished.wait(60000))
            return false;
        const SyncResult::Status status = finished.at(0).at(0).value<SyncResult>().status();
        ++_runs;
        return _man->currentSyncFolder() == nullptr
            && (status == SyncResult::Success || status == SyncResult::Problem);
    }

    // Runs the queued folder, then as long as the remote check after a run queues it again, until it is idle.
    bool syncUntilQuiet()
    {
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer waited;
            waited.start();
            while (_folder->etagJob() && waited.elapsed() < 30000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            settle();
            if (_folder->etagJob())
                return false;
            if (_man->scheduleQueue().isEmpty())
                return true;
            if (!runQueued())
                return false;
        }
        return false;
    }

    void queueFromWatcher()
    {
        QVERIFY(_folder->_scheduleSelfTimer.isActive());
        _folder->_scheduleSelfTimer.stop();
        emit _folder->_scheduleSelfTimer.timeout({});
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { _folder });
    }

    // The remote check the poll timer starts once the remote poll interval has passed; returns when it answered.
    void checkRemote()
    {
        settle();
        _folder->slotRunEtagJob();
        const QPointer<RequestEtagJob> job = _folder->etagJob();
        QVERIFY(job);
        QSignalSpy gone(job.data(), &QObject::destroyed);
        QVERIFY(gone.wait(30000));
        settle();
    }

    // The journal's records of @p paths carry what the server lists for them.
    void checkJournal(const QStringList &paths)
    {
        RemoteListing listing;
        QVERIFY(listRemote(_state->account(), QStringLiteral("whole"), &listing));
        for (const QString &path : paths) {
            SyncJournalFileRecord record;
            QVERIFY(_folder->journalDb().getFileRecord(path, &record));
            QVERIFY2(record.isValid(), qPrintable(path));
            QCOMPARE(record.etag, listing.value(path).etag);
            QCOMPARE(record.fileId, listing.value(path).fileId);
        }
    }

    // Events still on their way arrive.
    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("whole/server.txt"), "from the server"));
        _state = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_state));

        _man = std::make_unique<FolderMan>(nullptr, _clock.clock());
        // Queued runs start when the test says so.
        disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr);
        connect(_state, &AccountState::stateChanged, _man.get(), &FolderMan::slotAccountStateChanged);
        FolderDefinition def;
        def.alias = QStringLiteral("whole");
        def.localPath = _env.path(QStringLiteral("Whole/"));
        def.targetPath = QStringLiteral("/whole");
        QVERIFY(QDir().mkpath(def.localPath));
        QVERIFY(writeOldFile(def.localPath + QLatin1String("local.txt"), "from here"));
        _folder = _man->addFolder(_state, def);
        QVERIFY(_folder);
        QVERIFY(_folder->folderWatcher());
    }

    void cleanupTestCase()
    {
        _man.reset();
    }

    void testFirstRun()
    {
        _man->scheduleFolder(_folder);
        QVERIFY(syncUntilQuiet());
        QCOMPARE(remote(QStringLiteral("local.txt")), QByteArray("from here"));
        QCOMPARE(Test::readFile(local(QStringLiteral("server.txt"))), QByteArray("from the server"));
        QCOMPARE(_folder->consecutiveFailingSyncs(), 0);

        // The run's own downloads are no news to the watcher.
        QVERIFY(!_folder->_scheduleSelfTimer.isActive());

        // The run log has the run and its items.
        const QString log = QString::fromUtf8(Test::readFile(_folder->_runLog->fileName()));
        QVERIFY(log.startsWith(_folder->path() + QLatin1Char('\n')));
        QVERIFY(log.contains(QLatin1String("|local.txt|INST_NEW|Up|")));
        QVERIFY(log.contains(QLatin1String("|server.txt|INST_NEW|Down|")));
        QVERIFY(log.contains(QLatin1String("#=#=#=# Syncrun finished ")));
    }

    void testLocalEditIsUploaded()
    {
        QSignalSpy touched(_folder, &Folder::watchedFileChangedExternally);
        QVERIFY(writeOldFile(local(QStringLiteral("local.txt")), "edited here"));
        QVERIFY(Test::writeFile(local(QStringLiteral("sub/new.txt")), "new here"));
        QVERIFY(writeOldFile(local(QStringLiteral("sub/new.txt")), "new here"));
        QTRY_VERIFY(touched.count() >= 2);
        QVERIFY(_folder->_scheduleSelfTimer.isActive());

        // The self-schedule timer queues the folder; the run reads only what the watcher reported.
        const int runsBefore = _runs;
        queueFromWatcher();
        QVERIFY(runQueued());
        QCOMPARE(_folder->syncEngine().previousDiscoveryStyle(), DatabaseAndFilesystem);
        QVERIFY(syncUntilQuiet());
        QCOMPARE(remote(QStringLiteral("local.txt")), QByteArray("edited here"));
        QCOMPARE(remote(QStringLiteral("sub/new.txt")), QByteArray("new here"));

        // The run ended with the root ETag its own uploads left: the remote check finds nothing new, and the
        // journal has what the server lists.
        checkRemote();
        QVERIFY(_man->scheduleQueue().isEmpty());
        QCOMPARE(_runs - runsBefore, 1);
        checkJournal({ QStringLiteral("local.txt"), QStringLiteral("sub"), QStringLiteral("sub/new.txt") });
    }

    void testServerEditIsDownloaded()
    {
        settle();
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("whole/server.txt"), "edited on the server"));

        // Not yet due: the last run ended just now.
        emit _man->_etagPollTimer.timeout({});
        settle();
        QVERIFY(!_folder->etagJob());
        QVERIFY(_man->scheduleQueue().isEmpty());

        // After the remote poll interval the folder asks for its root ETag, which has changed.
        _clock.advance(595000ms);
        QSignalSpy queued(_man.get(), &FolderMan::scheduleQueueChanged);
        emit _man->_etagPollTimer.timeout({});
        QTRY_VERIFY(queued.count() >= 1);
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { _folder });
        const int runsBefore = _runs;
        QVERIFY(syncUntilQuiet());
        QCOMPARE(Test::readFile(local(QStringLiteral("server.txt"))), QByteArray("edited on the server"));

        // A download changes nothing on the server: the check right after it finds nothing new, and the
        // folder's own writes are no news to its watcher.
        QCOMPARE(_runs - runsBefore, 1);
        QVERIFY(!_folder->_scheduleSelfTimer.isActive());
    }

    void testLocalRemovalIsPropagated()
    {
        QSignalSpy touched(_folder, &Folder::watchedFileChangedExternally);
        QVERIFY(QFile::remove(local(QStringLiteral("sub/new.txt"))));
        QTRY_VERIFY(touched.count() >= 1);
        queueFromWatcher();
        QVERIFY(syncUntilQuiet());
        QVERIFY(remote(QStringLiteral("sub/new.txt")).isNull());
        QCOMPARE(remote(QStringLiteral("local.txt")), QByteArray("edited here"));
    }

    void testLostChangesReadTheWholeTree()
    {
        // A change the watcher never saw, then lost events: the next run reads everything from disk.
        _folder->folderWatcher()->removePath(local(QStringLiteral("sub")));
        QVERIFY(writeOldFile(local(QStringLiteral("sub/unseen.txt")), "unseen"));
        settle();
        emit _folder->folderWatcher()->lostChanges();
        queueFromWatcher();
        QVERIFY(runQueued());
        QCOMPARE(_folder->syncEngine().previousDiscoveryStyle(), FilesystemOnly);
        QVERIFY(syncUntilQuiet());
        QCOMPARE(remote(QStringLiteral("sub/unseen.txt")), QByteArray("unseen"));
    }

    // A run the watcher started finds a change on the server as well: it ends with the root ETag it saw, and
    // no other run follows.
    void testServerEditFoundByALocalRun()
    {
        settle();
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("whole/there.txt"), "made there"));
        QSignalSpy touched(_folder, &Folder::watchedFileChangedExternally);
        QVERIFY(writeOldFile(local(QStringLiteral("here.txt")), "made here"));
        QTRY_VERIFY(touched.count() >= 1);
        const int runsBefore = _runs;
        queueFromWatcher();
        QVERIFY(syncUntilQuiet());
        QCOMPARE(remote(QStringLiteral("here.txt")), QByteArray("made here"));
        QCOMPARE(Test::readFile(local(QStringLiteral("there.txt"))), QByteArray("made there"));
        checkRemote();
        QVERIFY(_man->scheduleQueue().isEmpty());
        QCOMPARE(_runs - runsBefore, 1);
        checkJournal({ QStringLiteral("here.txt"), QStringLiteral("there.txt") });
    }

    // The server's storage was reset: its listing holds nothing. With the settings as they come, the run asks
    // before it removes every file here; keeping them removes nothing and gives the server the files back as
    // new uploads.
    void testEmptiedServerAsksFirst()
    {
        settle();
        // The files the user has there (the journal lies in the folder too).
        const QString journal = QFileInfo(_folder->journalDb().databaseFilePath()).fileName();
        const auto userFiles = [this, journal] {
            QMap<QString, QByteArray> files;
            const Tree tree = readTree(_folder->path());
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                if (it->kind == TreeEntry::File && !it.key().startsWith(journal))
                    files.insert(it.key(), it->content);
            }
            return files;
        };
        const QMap<QString, QByteArray> before = userFiles();
        QVERIFY(before.size() >= 4);
        const QString serverRoot = _server.userFilePath(_server.user(), QStringLiteral("whole"));
        QVERIFY(QDir(serverRoot).removeRecursively() && QDir().mkpath(serverRoot) && _server.rescan());

        // The question comes as a modal box: answered once it is up.
        QString question;
        QTimer answer;
        answer.setInterval(10);
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            answer.stop();
            question = box->text();
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QLatin1String("Restore deleted files"))
                    button->click();
            }
        });
        answer.start();
        _man->scheduleFolder(_folder);
        _man->_startTimer.stop();
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        QVERIFY(finished.wait(60000));
        QVERIFY2(question.contains(QLatin1String("were deleted on the server")), qPrintable(question));
        QCOMPARE(userFiles(), before);

        // Kept: the folder runs again and the server gets every file back, the ones just downloaded too.
        const qint64 minimumAge = SyncEngine::minimumFileAgeForUpload;
        SyncEngine::minimumFileAgeForUpload = 0;
        const auto restoreAge = qScopeGuard([minimumAge] { SyncEngine::minimumFileAgeForUpload = minimumAge; });
        QVERIFY(syncUntilQuiet());
        QCOMPARE(userFiles(), before);
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(remote(it.key()), it.value());
        checkJournal(before.keys());
    }

    // A folder at the home folder that syncs hidden files, with the program's configuration, logs and run logs
    // in it: they never reach the server, nor do the program's own writes there start runs.
    void testOwnFoldersNeverSync()
    {
        const QString home = QDir::homePath() + QLatin1Char('/');
        const QString oldConfDir = ConfigFile().configPath();
        const QString ownConfDir = home + QLatin1String(".config/Tallowmere");
        QVERIFY(QDir().mkpath(ownConfDir));
        for (const QString &file : { ConfigFile().configFile(), ConfigFile().excludeFile(ConfigFile::ScopeUser) })
            QVERIFY(QFile::copy(file, ownConfDir + QLatin1Char('/') + QFileInfo(file).fileName()));
        QVERIFY(ConfigFile::setConfDir(ownConfDir));
        QVERIFY(writeOldFile(ownConfDir + QLatin1String("/log/brannoch.log.0"), "a log line"));
        QVERIFY(writeOldFile(home + QLatin1String("notes.txt"), "mine"));
        QVERIFY(writeOldFile(home + QLatin1String(".hidden/kept.txt"), "hidden but mine"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("home/server.txt"), "from the server"));

        FolderDefinition def;
        def.alias = QStringLiteral("home");
        def.localPath = home;
        def.targetPath = QStringLiteral("/home");
        def.ignoreHiddenFiles = false;
        Folder *folder = _man->addFolder(_state, def);
        QVERIFY(folder);
        _man->scheduleFolder(folder);
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { folder });
        QSignalSpy finished(folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        QVERIFY(finished.wait(60000));
        settle();

        const QString runLog = folder->_runLog->fileName();
        QVERIFY(runLog.startsWith(home));
        const auto onServer = [&](const QString &rel) {
            return QFileInfo::exists(_server.userFilePath(_server.user(), QStringLiteral("home/") + rel));
        };
        QVERIFY(onServer(QStringLiteral("notes.txt")));
        QVERIFY(onServer(QStringLiteral(".hidden/kept.txt")));
        QVERIFY(!onServer(QStringLiteral(".config/Tallowmere")));
        QVERIFY(!onServer(QDir(home).relativeFilePath(QFileInfo(runLog).path())));
        QVERIFY(onServer(QStringLiteral(".config"))); // only the program's own folder stays home
        for (const QString &own : { ownConfDir + QLatin1String("/log/brannoch.log.0"), runLog, ownConfDir + QLatin1Char('/') })
            QVERIFY2(folder->isFileExcludedAbsolute(own), qPrintable(own));
        QVERIFY(!folder->isFileExcludedAbsolute(home + QLatin1String("notes.txt")));

        // A new folder there is taken with the exclusion said; the configuration folder itself is not.
        QVERIFY(FolderMan::ownFoldersNote(home).contains(QLatin1String(".config/Tallowmere")));
        QVERIFY(FolderMan::ownFoldersNote(home + QLatin1String(".hidden")).isEmpty());
        _man->removeFolder(folder);
        QVERIFY(_man->checkPathValidityForNewFolder(ownConfDir, QUrl()).contains(QLatin1String("configuration")));
        QVERIFY(_man->checkPathValidityForNewFolder(home, QUrl()).isEmpty());

        QVERIFY(ConfigFile::setConfDir(oldConfDir));
    }
};

QTEST_MAIN(TestFolderSync)
#include "testfoldersync.moc"
