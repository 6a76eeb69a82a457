#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "folderwatcher.h"
#include "logger.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncrun.h"
#include "syncrunfilelog.h"
#include "testhelpers.h"
#include "theme.h"
#include "wiretest.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

// Whole folders with their folder manager against the development server: a local edit found by the watcher,
// queued and uploaded; a server edit found by the ETag poll and downloaded; and what the folder's own writes
// leave behind. The manager's timers and the folders' self-schedule timers are fired by the test, and its clock
// moves only when the test moves it.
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

    // Starts what the queue holds (@p folder, this test's folder when null), as the start timer would, and waits
    // for the run to end.
    bool runQueued(Folder *folder = nullptr)
    {
        folder = folder ? folder : _folder;
        if (_man->scheduleQueue() != QList<Folder *> { folder })
            return false;
        _man->_startTimer.stop();
        QSignalSpy finished(folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        if (_man->currentSyncFolder() != folder)
            return false;
        if (!finished.wait(60000))
            return false;
        const SyncResult::Status status = finished.at(0).at(0).value<SyncResult>().status();
        ++_runs;
        return _man->currentSyncFolder() == nullptr
            && (status == SyncResult::Success || status == SyncResult::Problem);
    }

    // Runs the queued folder (@p folder, this test's folder when null), then as long as the remote check after a
    // run queues it again, until it is idle.
    bool syncUntilQuiet(Folder *folder = nullptr)
    {
        folder = folder ? folder : _folder;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer waited;
            waited.start();
            while (folder->etagJob() && waited.elapsed() < 30000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            settle();
            if (folder->etagJob())
                return false;
            if (_man->scheduleQueue().isEmpty())
                return true;
            if (!runQueued(folder))
                return false;
        }
        return false;
    }

    // A folder's watcher starts its self-schedule timer, but queues nothing by itself: runs start when the test
    // says so, however late the watcher's reports come on a busy machine.
    static void holdSelfSchedule(Folder *folder)
    {
        disconnect(&folder->_scheduleSelfTimer, nullptr, folder, nullptr);
    }

    // What the self-schedule timer does when it fires, once the watcher has started it.
    void queueFromWatcher()
    {
        QVERIFY(_folder->_scheduleSelfTimer.isActive());
        _folder->_scheduleSelfTimer.stop();
        _folder->slotScheduleThisFolder();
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

    // The files the user has in @p folder (the journal lies in the folder too), with their contents.
    static QMap<QString, QByteArray> userFiles(Folder *folder)
    {
        const QString journal = QFileInfo(folder->journalDb().databaseFilePath()).fileName();
        QMap<QString, QByteArray> files;
        const Tree tree = readTree(folder->path());
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it->kind == TreeEntry::File && !it.key().startsWith(journal))
                files.insert(it.key(), it->content);
        }
        return files;
    }

    // The question titled @p title open for @p folder; null when there is none.
    static QMessageBox *openQuestion(Folder *folder, const QString &title = QStringLiteral("Delete all files?"))
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            auto *box = qobject_cast<QMessageBox *>(window);
            if (box && box->isVisible() && box->windowTitle() == title
                && box->text().contains(QLatin1Char('\'') + folder->shortGuiLocalPath() + QLatin1Char('\'')))
                return box;
        }
        return nullptr;
    }

    // Queues and starts a run of @p folder that asks the question titled @p title, and waits for the run's end.
    // Empty when the run asked and was over while the question waited, as it must be: else what went wrong. A
    // question that holds the run holds every other folder's too; it is answered with @p rescue then, so that
    // the run can end.
    QString runThatAsks(Folder *folder, const QString &title, const QString &rescue)
    {
        bool asked = false;
        bool held = false;
        QTimer look;
        look.setInterval(10);
        connect(&look, &QTimer::timeout, this, [&] {
            QMessageBox *box = openQuestion(folder, title);
            if (!box)
                return;
            look.stop();
            asked = true;
            held = folder->isBusy();
            if (held)
                answer(box, rescue);
        });
        look.start();
        _man->scheduleFolder(folder);
        _man->_startTimer.stop();
        QSignalSpy finished(folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        if (!finished.wait(60000))
            return QStringLiteral("the run did not end");
        if (held)
            return QStringLiteral("the question held the run of its folder, and every other folder's with it");
        if (!asked && !openQuestion(folder, title))
            return QStringLiteral("no question was asked");
        return QString();
    }

    // A second folder, "other", synced with one file from the server; the test removes it when done.
    Folder *addOtherFolder()
    {
        if (!_server.writeUserFile(_server.user(), QStringLiteral("other/there.txt"), "from the server"))
            return nullptr;
        FolderDefinition def;
        def.alias = QStringLiteral("other");
        def.localPath = _env.path(QStringLiteral("Other/"));
        def.targetPath = QStringLiteral("/other");
        if (!QDir().mkpath(def.localPath))
            return nullptr;
        Folder *other = _man->addFolder(_state, def);
        if (!other)
            return nullptr;
        holdSelfSchedule(other);
        _man->scheduleFolder(other);
        if (!syncUntilQuiet(other)) {
            _man->removeFolder(other);
            return nullptr;
        }
        return other;
    }

    static void answer(QMessageBox *box, const QString &button)
    {
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == button)
                b->click();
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
        holdSelfSchedule(_folder);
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

    void testEditSoonAfterADownload_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("byRename"); // keeping size and time; else written in place with other bytes

        QTest::newRow("saved by rename, same size and time") << "soon-renamed.txt" << true;
        QTest::newRow("saved in place") << "soon-in-place.txt" << false;
    }

    // The user edits a file the moment the folder downloaded it: the watcher's report of the edit starts a run
    // as any change does, while that of the download itself starts none.
    void testEditSoonAfterADownload()
    {
        QFETCH(QString, file);
        QFETCH(bool, byRename);

        settle();
        const QString onServer = QStringLiteral("whole/") + file;
        QVERIFY(_server.writeUserFile(_server.user(), onServer, "from the server"));
        const QByteArray serverFile = QFile::encodeName(_server.userFilePath(_server.user(), onServer));
        const struct timespec hourAgo[2] = { { time_t(QDateTime::currentSecsSinceEpoch() - 3600), 0 },
            { time_t(QDateTime::currentSecsSinceEpoch() - 3600), 0 } };
        QVERIFY(::utimensat(AT_FDCWD, serverFile.constData(), hourAgo, 0) == 0 && _server.rescan());
        QSignalSpy reported(_folder->folderWatcher(), &FolderWatcher::pathChanged);
        const auto reportedFile = [&] {
            return std::any_of(reported.begin(), reported.end(),
                [&](const QList<QVariant> &args) { return args.at(0).toString().endsWith(QLatin1Char('/') + file); });
        };
        _man->scheduleFolder(_folder);
        QVERIFY(runQueued());
        QCOMPARE(Test::readFile(local(file)), QByteArray("from the server"));
        QTRY_VERIFY_WITH_TIMEOUT(reportedFile(), 30000);
        settle();
        QVERIFY(!_folder->_scheduleSelfTimer.isActive());

        reported.clear();
        const QByteArray saved = byRename ? "FROM the server" : "edited here at once";
        if (byRename) {
            const QString outside = _env.path(QStringLiteral("saving.tmp"));
            QVERIFY(Test::writeFile(outside, saved));
            struct stat downloaded;
            QVERIFY(::stat(QFile::encodeName(local(file)).constData(), &downloaded) == 0);
            const struct timespec sameTime[2] = { downloaded.st_mtim, downloaded.st_mtim };
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(outside).constData(), sameTime, 0) == 0);
            QVERIFY(::rename(QFile::encodeName(outside).constData(), QFile::encodeName(local(file)).constData()) == 0);
        } else {
            QVERIFY(writeOldFile(local(file), saved));
        }
        QTRY_VERIFY_WITH_TIMEOUT(reportedFile(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(_folder->_scheduleSelfTimer.isActive(), 30000);
        queueFromWatcher();
        QVERIFY(syncUntilQuiet());
        QCOMPARE(remote(file), saved);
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
        const QMap<QString, QByteArray> before = userFiles(_folder);
        QVERIFY(before.size() >= 4);
        const QString serverRoot = _server.userFilePath(_server.user(), QStringLiteral("whole"));
        QVERIFY(QDir(serverRoot).removeRecursively() && QDir().mkpath(serverRoot) && _server.rescan());

        // The run asks, and ends: the question waits for the answer.
        _man->scheduleFolder(_folder);
        _man->_startTimer.stop();
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _man->slotStartScheduledFolderSync();
        QVERIFY(finished.wait(60000));
        QMessageBox *question = openQuestion(_folder);
        QVERIFY(question);
        QVERIFY2(question->text().contains(QLatin1String("were deleted on the server")), qPrintable(question->text()));
        QCOMPARE(userFiles(_folder), before);
        answer(question, QStringLiteral("Restore deleted files"));
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { _folder });

        // Kept: the folder runs again and the server gets every file back, the ones just downloaded too.
        const qint64 minimumAge = SyncEngine::minimumFileAgeForUpload;
        SyncEngine::minimumFileAgeForUpload = 0;
        const auto restoreAge = qScopeGuard([minimumAge] { SyncEngine::minimumFileAgeForUpload = minimumAge; });
        QVERIFY(syncUntilQuiet());
        QCOMPARE(userFiles(_folder), before);
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(remote(it.key()), it.value());
        checkJournal(before.keys());
    }

    // The user emptied a folder here: its run asks before it removes the files on the server, and the question
    // holds that folder only. Every other folder goes on syncing meanwhile (and may ask a question of its own);
    // an answer, whenever it comes, lets its folder go on.
    void testQuestionHoldsOnlyItsFolder()
    {
        settle();
        Folder *other = addOtherFolder();
        QVERIFY(other);
        const auto removeOther = qScopeGuard([this, other] { _man->removeFolder(other); });
        const auto remoteOther = [this](const QString &rel) {
            return _server.userFile(_server.user(), QStringLiteral("other/") + rel);
        };
        const QMap<QString, QByteArray> emptied = userFiles(_folder);
        QVERIFY(emptied.size() >= 4);
        const QString journal = QFileInfo(_folder->journalDb().databaseFilePath()).fileName();
        for (const QFileInfo &entry : QDir(_folder->path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (entry.fileName().startsWith(journal))
                continue;
            QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
        }
        // The next run reads the whole tree, whatever the watcher has reported by then.
        emit _folder->folderWatcher()->lostChanges();

        QSignalSpy notified(Logger::instance(), &Logger::guiLog);
        const QString problem = runThatAsks(_folder, QStringLiteral("Delete all files?"), QStringLiteral("Restore deleted files"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QPointer<QMessageBox> question = openQuestion(_folder);
        QVERIFY(question);
        QVERIFY(question->text().contains(QLatin1String("deleted from your local sync folder")));
        QCOMPARE(_man->currentSyncFolder(), nullptr);

        // The folder waits, and says so: in its row and in the tray, and with a notification.
        QVERIFY(_folder->waitsForAnswer());
        QCOMPARE(_folder->syncResult().status(), SyncResult::WaitingForAnswer);
        QCOMPARE(Theme::instance()->statusHeaderText(_folder->syncResult().status()), QStringLiteral("Waiting for your answer"));
        SyncResult::Status overall = SyncResult::Undefined;
        bool conflicts = false;
        FolderMan::trayOverallStatus(_man->map().values(), &overall, &conflicts);
        QCOMPARE(overall, SyncResult::WaitingForAnswer);
        QVERIFY(std::any_of(notified.cbegin(), notified.cend(), [this](const QList<QVariant> &message) {
            return message.at(1).toString().contains(_folder->shortGuiLocalPath());
        }));
        // It does not run meanwhile, whatever asks for a run.
        _man->scheduleFolder(_folder);
        emit _man->_timeScheduler.timeout({});
        QVERIFY(!_man->scheduleQueue().contains(_folder));

        // A new file in the other folder is uploaded while the question waits.
        QVERIFY(writeOldFile(other->path() + QLatin1String("new.txt"), "new here"));
        _man->scheduleFolder(other);
        QVERIFY(syncUntilQuiet(other));
        QCOMPARE(remoteOther(QStringLiteral("new.txt")), QByteArray("new here"));
        QVERIFY(question && question->isVisible());
        for (auto it = emptied.begin(); it != emptied.end(); ++it)
            QCOMPARE(remote(it.key()), it.value());

        // The other folder is emptied as well and asks too: the two questions wait side by side.
        const QMap<QString, QByteArray> otherFiles = userFiles(other);
        for (const QString &name : otherFiles.keys())
            QVERIFY(QFile::remove(other->path() + name));
        emit other->folderWatcher()->lostChanges();
        const QString otherProblem = runThatAsks(other, QStringLiteral("Delete all files?"), QStringLiteral("Restore deleted files"));
        QVERIFY2(otherProblem.isEmpty(), qPrintable(otherProblem));
        const QPointer<QMessageBox> otherQuestion = openQuestion(other);
        QVERIFY(otherQuestion && otherQuestion != question);
        QVERIFY(other->waitsForAnswer() && _folder->waitsForAnswer());

        // "Delete all files": the folder goes on, and its files go on the server too, without another question.
        answer(question, QStringLiteral("Delete all files"));
        QVERIFY(!_folder->waitsForAnswer());
        QVERIFY(syncUntilQuiet());
        QVERIFY(!openQuestion(_folder));
        for (const QString &name : emptied.keys())
            QVERIFY2(remote(name).isNull(), qPrintable(name));
        QVERIFY(otherQuestion && otherQuestion->isVisible());

        // "Restore deleted files" in the other: its files come back from the server.
        answer(otherQuestion, QStringLiteral("Restore deleted files"));
        QVERIFY(syncUntilQuiet(other));
        QCOMPARE(userFiles(other), otherFiles);
        QVERIFY(!openQuestion(other));
    }

    // An older server sends older versions of the files, as after a restore from a backup: the run asks whether
    // to keep the local files, and that question too holds its folder only.
    void testBackupQuestionHoldsOnlyItsFolder()
    {
        settle();
        const AccountPtr account = _state->account();
        const QString version = account->serverVersion();
        account->setServerVersion(QStringLiteral("9.0.0"));
        const auto restoreVersion = qScopeGuard([account, version] { account->setServerVersion(version); });
        Folder *other = addOtherFolder();
        QVERIFY(other);
        const auto removeOther = qScopeGuard([this, other] { _man->removeFolder(other); });

        // Two files, then older versions of both on the server.
        QVERIFY(writeOldFile(local(QStringLiteral("a.txt")), "a, here"));
        QVERIFY(writeOldFile(local(QStringLiteral("b.txt")), "b, here"));
        emit _folder->folderWatcher()->lostChanges();
        _man->scheduleFolder(_folder);
        QVERIFY(syncUntilQuiet());
        const qint64 older = QFileInfo(local(QStringLiteral("a.txt"))).lastModified().toSecsSinceEpoch() - 7201 - 60;
        for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("b.txt") }) {
            const QString onServer = _server.userFilePath(_server.user(), QStringLiteral("whole/") + name);
            QVERIFY(Test::writeFile(onServer, "older, there"));
            const struct timespec times[2] = { { time_t(older), 0 }, { time_t(older), 0 } };
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(onServer).constData(), times, 0) == 0);
        }
        QVERIFY(_server.rescan());

        const QString problem = runThatAsks(_folder, QStringLiteral("Backup detected"), QStringLiteral("Keep Local Files as Conflict"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QPointer<QMessageBox> question = openQuestion(_folder, QStringLiteral("Backup detected"));
        QVERIFY(question);
        QVERIFY(_folder->waitsForAnswer());
        QCOMPARE(_folder->syncResult().status(), SyncResult::WaitingForAnswer);

        // A new file in the other folder is uploaded while the question waits.
        QVERIFY(writeOldFile(other->path() + QLatin1String("new.txt"), "new here"));
        _man->scheduleFolder(other);
        QVERIFY(syncUntilQuiet(other));
        QCOMPARE(_server.userFile(_server.user(), QStringLiteral("other/new.txt")), QByteArray("new here"));

        // "Keep Local Files as Conflict": the folder goes on, and what was here stays, as conflict copies.
        answer(question, QStringLiteral("Keep Local Files as Conflict"));
        QVERIFY(syncUntilQuiet());
        QVERIFY(!openQuestion(_folder, QStringLiteral("Backup detected")));
        const QList<QByteArray> contents = userFiles(_folder).values();
        QVERIFY(contents.contains("a, here") && contents.contains("b, here"));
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
        holdSelfSchedule(folder);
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
