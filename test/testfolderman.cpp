/*
 * Drives one FolderMan per test against a shared test server, two shared accounts and a clock that
 * the tests set by hand. Each test adds folders or writes settings, then usually calls a slot or
 * emits a timer signal itself instead of waiting for it, and looks at the queue, the signals, the
 * stored settings and the disk. Most tests first cut the start timer off, so a queued folder runs
 * only when slotStartScheduledFolderSync() is called. The scratch directory, the server and both
 * accounts outlive each test, while the settings are cleared and the manager is rebuilt before it.
 * Work that ends in the background, such as runs, ETag jobs and directory searches, is awaited
 * through signal spies or the QTRY macros.
 */
#include "accountmanager.h"
#include "configfile.h"
#include "directorysearch.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "lockwatcher.h"
#include "messagecapture.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

// The folder manager: its queue and the pauses between runs, the time scheduler, account states, the remote
// ETag polling, the tray status, adding, removing and wiping folders, the path rules for new folders, and
// loading the folders from the settings. Real folders, journals and settings; the development server behind
// the accounts.
class TestFolderMan : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // One server for the whole class, so files, faults and the request log carry over from test to
    // test. A test that sets a fault clears it again, and tests that look at files on the server
    // use remote names of their own.
    DevServer _server;
    // Account 0 and account 1, added once in initTestCase(). Tests that write settings by hand
    // depend on these ids, because "0/Folders/..." means alice and "1/Folders/..." means bob.
    AccountState *_alice = nullptr;
    AccountState *_bob = nullptr;
    // No test moves this clock forward. The end of a run is put into the past instead, which makes
    // every pause and interval exact to the millisecond.
    ManualClock _clock;
    // Rebuilt by init() and destroyed by cleanup(), so a Folder pointer must not be kept from one
    // test to the next.
    std::unique_ptr<FolderMan> _man;
    // Never set back, so directories from freshDir() differ across all tests although they share
    // one scratch directory. It also numbers remote directories and the places that directories
    // are moved to.
    int _dirCount = 0;

    // The path ends in a slash, which lets callers append a file name directly and pass the result
    // as a folder's local path.
    QString freshDir()
    {
        // The counter goes up before it is used, so right after the call _dirCount is the number
        // in the path: the seventh call gives "d7/", and a remote name such as "/outer%1" built
        // next becomes "/outer7".
        const QString dir = _env.path(QStringLiteral("d%1/").arg(++_dirCount));
        QDir().mkpath(dir);
        return dir;
    }

    // An empty local path stands for a fresh directory and a null state for alice. The folder may
    // carry another alias than the one asked for, since the manager adds a number to an alias
    // already taken (see testAliases()).
    Folder *addFolder(const QString &alias, const QString &localPath = QString(), AccountState *state = nullptr,
        const QString &target = QStringLiteral("/"))
    {
        // The journal path is left empty here; the manager fills in the default one for the
        // account.
        FolderDefinition def;
        def.alias = alias;
        def.localPath = localPath.isEmpty() ? freshDir() : localPath;
        def.targetPath = target;
        return _man->addFolder(state ? state : _alice, def);
    }

    // Queued runs stay queued.
    void holdRuns() { disconnect(&_man->_startTimer, nullptr, _man.get(), nullptr); }

    // Bob's folder at @p outer, held by alice's directory "alice" in it, left there when her folder sync
    // connection was removed; null when it is not held. Runs stay queued.
    Folder *bobHoldingAlicesDirectory(const QString &outer)
    {
        // Only the connection from the start timer to the manager is cut. The timer itself still
        // starts and stops as usual, which is why tests can go on reading isActive() and
        // interval().
        holdRuns();
        if (!Test::writeOldFile(outer + QLatin1String("bobs.txt"), "bob's")
            || !Test::writeOldFile(outer + QLatin1String("alice/plan.txt"), "alice's")) {
            return nullptr;
        }
        // The caller must have taken @p outer from freshDir() just before, for _dirCount keeps the
        // two remote targets apart from those of other tests. An explicit local path does not
        // raise the counter, so both names get the same number.
        Folder *bob = addFolder(QStringLiteral("bob"), outer, _bob, QStringLiteral("/outer%1").arg(_dirCount));
        Folder *inner = addFolder(QStringLiteral("inner"), outer + QLatin1String("alice/"), _alice,
            QStringLiteral("/inner%1").arg(_dirCount));
        // The files of the inner folder stay on disk when its connection goes, and they are what
        // holds bob's folder from here on.
        _man->removeFolder(inner);
        // A bob who can sync would make the caller's later checks meaningless, so that outcome is
        // reported as null and a single QVERIFY on the pointer covers the whole preparation.
        return bob->canSync() ? nullptr : bob;
    }

    // Makes a folder look as if a run of the given length had ended the given time ago, without
    // running anything. It does not make the folder the manager's last one; a test of the pause
    // between runs must set _lastSyncFolder as well.
    static void setLastRun(Folder *f, std::chrono::milliseconds duration, std::chrono::milliseconds endedAgo, ManualClock &clock)
    {
        f->_lastSyncDuration = duration;
        // The field takes the moment of the end as the manual clock counts it, not an elapsed
        // time: with endedAgo at 2000 ms it lies two seconds before the clock's present.
        f->_timeSinceLastSyncDone = clock.now - endedAgo;
    }

    // Must be called before the code that opens the message box, since that code does not return
    // until the box is answered. The zero timer then fires inside the box's own event loop and
    // clicks the button there.
    static void answerNextBox(QMessageBox::StandardButton button, const std::function<void()> &before = {})
    {
        QTimer::singleShot(0, [button, before] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                // The box is not up yet, so the attempt is repeated on the next pass of the event
                // loop, with the same button and the same preparation.
                answerNextBox(button, before);
                return;
            }
            // The preparation runs while the box is still open, so that whatever the code tries
            // again after the click already finds the changed state.
            if (before)
                before();
            box->button(button)->click();
        });
    }

    // The spy only sees signals sent after this call. The run must therefore still be going when
    // it is called; a run that has already ended would let the wait use up its 30 seconds and
    // fail.
    static bool waitForRun(Folder *f)
    {
        QSignalSpy finished(f, &Folder::syncFinished);
        return finished.wait(30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        // Bob needs a server user of his own, because his account logs in with that name and
        // password.
        QVERIFY(_server.addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        // Alice is added first and so gets id 0. Swapping the two blocks would swap the ids that
        // the hand-written settings keys use.
        _alice = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_alice));
        AccountPtr bob = folderAccount(_server, QStringLiteral("bob"), QStringLiteral("pw"));
        _bob = AccountManager::instance()->addAccount(bob);
        QVERIFY(connectAccount(_bob));
        // Checked here once, so that a changed numbering shows up at its source and not as
        // puzzling failures in the tests that load folders from the settings.
        QCOMPARE(_alice->account()->id(), QStringLiteral("0"));
        QCOMPARE(_bob->account()->id(), QStringLiteral("1"));
    }

    // Runs before every test and every data row. The settings are emptied before the manager is
    // made, so no folder entry of the test before can reach it.
    void init()
    {
        _env.clearSettings();
        _man = std::make_unique<FolderMan>(nullptr, _clock.clock());
        // The manager registers itself as the single instance on construction, and cleanup()
        // checks that it also withdraws on destruction. Two managers at a time would break both
        // checks.
        QCOMPARE(FolderMan::instance(), _man.get());
    }

    // Also runs after a failed test, so a failure does not leave its manager behind for the next
    // one.
    void cleanup()
    {
        _man.reset();
        QCOMPARE(FolderMan::instance(), nullptr);
    }

    // ---- the queue ----

    void testQueue()
    {
        holdRuns();
        Folder *a = addFolder(QStringLiteral("a"));
        Folder *b = addFolder(QStringLiteral("b"));
        Folder *c = addFolder(QStringLiteral("c"));
        QVERIFY(_man->scheduleQueue().isEmpty()); // adding does not queue
        // Attached after the three additions, so the count below holds only what the scheduling
        // calls cause.
        QSignalSpy changed(_man.get(), &FolderMan::scheduleQueueChanged);

        _man->scheduleFolder(a);
        // The second request for a is dropped because a is already in the queue: four calls, three
        // entries, three signals.
        _man->scheduleFolder(a);
        _man->scheduleFolder(b);
        _man->scheduleFolder(c);
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { a, b, c }));
        QCOMPARE(changed.count(), 3);
        // Queueing alone already changes the status a folder shows, before any run has started.
        QCOMPARE(a->syncResult().status(), SyncResult::NotYetStarted);

        // An entry already in the queue is moved to the front and not doubled: a, b, c becomes b,
        // a, c.
        _man->scheduleFolderNext(b);
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { b, a, c }));

        // A folder that cannot sync is not queued, neither at the back nor at the front.
        Folder *p = addFolder(QStringLiteral("p"));
        // Paused before it is ever queued, so both ways into the queue have to turn it away by
        // themselves.
        p->setSyncPaused(true);
        _man->scheduleFolder(p);
        _man->scheduleFolderNext(p);
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { b, a, c }));

        // Resuming queues it at once.
        p->setSyncPaused(false);
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { b, a, c, p }));
    }

    void testScheduleAllAndTerminate()
    {
        holdRuns();
        // The paused folder is added between the two others, so the expected queue also shows that
        // skipping it does not end the pass over the remaining folders.
        Folder *a = addFolder(QStringLiteral("a"));
        Folder *p = addFolder(QStringLiteral("p"));
        Folder *b = addFolder(QStringLiteral("b"));
        p->setSyncPaused(true);
        _man->scheduleAllFolders();
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { a, b }));

        _man->terminateSyncProcess(); // nothing runs: nothing happens
        // The start timer is cut off, so the slot it would call is called directly. It takes a,
        // the first in the queue.
        _man->slotStartScheduledFolderSync();
        QCOMPARE(_man->currentSyncFolder(), a);
        QTRY_VERIFY(a->isBusy());
        // The spy has to exist before the abort is asked for, or a quick end of the run could slip
        // past it.
        QSignalSpy finished(a, &Folder::syncFinished);
        _man->terminateSyncProcess();
        // The abort is a request: the status changes within the call, while the run ends later and
        // reports that through syncFinished. Waiting for it keeps the manager from being destroyed
        // in the middle of the run.
        QCOMPARE(a->syncResult().status(), SyncResult::SyncAbortRequested);
        QVERIFY(finished.wait(30000));
    }

    void testDirtyProxy()
    {
        addFolder(QStringLiteral("a"));
        QNetworkAccessManager *nam = _alice->account()->networkAccessManager();
        QVERIFY(nam);
        // A proxy set directly on the account's network manager, which setDirtyProxy() has to
        // replace. Type, host and port are all checked, so a changed type with the old host left
        // in place would not pass.
        nam->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.invalid"), 3128));
        _man->setDirtyProxy();
        QCOMPARE(nam->proxy().type(), QNetworkProxy::DefaultProxy);
        QVERIFY(nam->proxy().hostName().isEmpty());
        QCOMPARE(nam->proxy().port(), quint16(0));
    }

    // The expected pauses follow 50 times the square root of the last run's length in ms, with the
    // fraction cut off, from 100 ms up to 60000 ms. A run of 1000 ms gives 1581, and one of 10000
    // ms gives 5000. The time since that run ended is then taken off, and at least 1 ms remains.
    void testStartDelay_data()
    {
        QTest::addColumn<bool>("lastRun");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("endedAgoMs");
        QTest::addColumn<int>("delay");

        QTest::newRow("no run yet") << false << 0 << 0 << 100;
        QTest::newRow("4 ms") << true << 4 << 0 << 100;
        QTest::newRow("100 ms") << true << 100 << 0 << 500;
        QTest::newRow("1 s") << true << 1000 << 0 << 1581;
        QTest::newRow("10 s") << true << 10000 << 0 << 5000;
        QTest::newRow("1 min") << true << 60000 << 0 << 12247;
        QTest::newRow("10 min") << true << 600000 << 0 << 38729;
        // 24 minutes is exactly where the ceiling is reached: the root of 1440000 is 1200, times
        // 50 is 60000. The hour in the next row would give about 94868 and is held at 60000.
        QTest::newRow("24 min") << true << 24 * 60000 << 0 << 60000;
        QTest::newRow("1 h") << true << 3600000 << 0 << 60000;
        // From the pause of 5000 ms the 2000 ms already gone are taken off, which leaves 3000. In
        // the next two rows 1 ms is left or nothing at all, and both come out as 1.
        QTest::newRow("10 s, ended 2 s ago") << true << 10000 << 2000 << 3000;
        QTest::newRow("10 s, ended 4999 ms ago") << true << 10000 << 4999 << 1;
        QTest::newRow("10 s, ended 10 s ago") << true << 10000 << 10000 << 1;
    }

    void testStartDelay()
    {
        QFETCH(bool, lastRun);
        QFETCH(int, durationMs);
        QFETCH(int, endedAgoMs);
        QFETCH(int, delay);
        holdRuns();
        Folder *last = addFolder(QStringLiteral("last"));
        Folder *next = addFolder(QStringLiteral("next"));
        // Without a last run _lastSyncFolder stays null, and the shortest pause applies.
        if (lastRun) {
            setLastRun(last, std::chrono::milliseconds(durationMs), std::chrono::milliseconds(endedAgoMs), _clock);
            // The pause depends on the folder that ran last and not on the one waiting, hence two
            // folders: the length is set on one and the other is queued.
            _man->_lastSyncFolder = last;
        }
        _man->scheduleFolder(next);
        // Read straight after queueing. The timer is single shot, so each start has to be asked
        // for again after the run before it.
        QVERIFY(_man->_startTimer.isActive());
        QVERIFY(_man->_startTimer.isSingleShot());
        QCOMPARE(_man->_startTimer.interval(), delay);
    }

    void testStartSoonWaits()
    {
        holdRuns();
        Folder *a = addFolder(QStringLiteral("a"));
        Folder *b = addFolder(QStringLiteral("b"));

        // Nothing queued, or a folder running: no start.
        _man->startScheduledSyncSoon();
        QVERIFY(!_man->_startTimer.isActive());
        // Set by hand, so a counts as running without any run that could end in between.
        _man->_currentSyncFolder = a;
        // The folder does enter the queue; only the start is put off while another folder is
        // current.
        _man->scheduleFolder(b);
        QVERIFY(!_man->_startTimer.isActive());
        // Setting the pointer back starts nothing by itself, so the timer needs the explicit call
        // below, with b still waiting in the queue.
        _man->_currentSyncFolder = nullptr;

        // A running start timer is not restarted.
        setLastRun(a, 10s, 0ms, _clock);
        _man->_lastSyncFolder = a;
        _man->startScheduledSyncSoon();
        QCOMPARE(_man->_startTimer.interval(), 5000);
        // The last run now looks instant, which for a new start would mean a pause of 100 ms. The
        // interval stays at 5000, so a timer that is already running keeps the pause it was
        // started with.
        setLastRun(a, 0ms, 0ms, _clock);
        _man->scheduleFolder(b);
        QCOMPARE(_man->_startTimer.interval(), 5000);
    }

    void testStartTakesTheFirstThatCanSync()
    {
        holdRuns();
        Folder *a = addFolder(QStringLiteral("a"));
        Folder *b = addFolder(QStringLiteral("b"));
        _man->scheduleFolder(a);
        _man->scheduleFolder(b);
        // Written into the definition and not through setSyncPaused(), so a is still queued and
        // the start itself has to notice that it cannot sync.
        a->_definition.paused = true; // lost the ability while queued
        QSignalSpy changed(_man.get(), &FolderMan::scheduleQueueChanged);
        QSignalSpy started(b, &Folder::syncStarted);
        _man->slotStartScheduledFolderSync();
        // One start passes over a and takes b. Both leave the queue in that step, and the change
        // is announced once, not once per folder.
        QCOMPARE(_man->currentSyncFolder(), b);
        QVERIFY(_man->scheduleQueue().isEmpty());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(started.count(), 1);
        QVERIFY(waitForRun(b));
        QCOMPARE(_man->currentSyncFolder(), nullptr);
        // The folder is remembered when its run has ended, since the length of that run decides
        // the next pause.
        QCOMPARE(_man->_lastSyncFolder.data(), b);
    }

    void testSyncEnabled()
    {
        holdRuns();
        Folder *a = addFolder(QStringLiteral("a"));
        QSignalSpy state(_man.get(), &FolderMan::folderSyncStateChange);
        _man->setSyncEnabled(false);
        QCOMPARE(state.count(), 1);
        // A null folder in this signal means that the state of the manager as a whole changed and
        // not that of one folder.
        QCOMPARE(state.at(0).at(0).value<Folder *>(), nullptr);

        _man->scheduleFolder(a); // queueing goes on
        // Queueing may have started the timer. It is stopped so that an active timer further down
        // can only come from enabling sync again.
        _man->_startTimer.stop();
        // With sync disabled the start leaves the queue as it is, so a is not lost and can run
        // once sync is enabled again.
        _man->slotStartScheduledFolderSync();
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { a });
        QCOMPARE(_man->currentSyncFolder(), nullptr);

        _man->setSyncEnabled(true);
        QVERIFY(_man->_startTimer.isActive());

        _man->_startTimer.stop();
        state.clear();
        // Enabling what is already enabled announces the state again but starts no timer, even
        // though a still waits in the queue.
        _man->setSyncEnabled(true);
        QVERIFY(!_man->_startTimer.isActive());
        QCOMPARE(state.count(), 1);
    }

    // The limits must be exceeded and not merely reached: 7200000 ms, two hours, do not queue a
    // healthy folder, while 7200001 do. After one failure the limit is 10 s, and it grows with
    // further failures: 61 s are enough after two and too little after three. The two hours still
    // force a run after three failures.
    void testTimeScheduler_data()
    {
        QTest::addColumn<int>("fails");
        QTest::addColumn<qint64>("sinceMs");
        QTest::addColumn<bool>("queued");

        QTest::newRow("fine, recent") << 0 << qint64(60000) << false;
        QTest::newRow("fine, force interval passed") << 0 << qint64(7200001) << true;
        QTest::newRow("fine, just the force interval") << 0 << qint64(7200000) << false;
        QTest::newRow("one failure, 10 s") << 1 << qint64(10000) << false;
        QTest::newRow("one failure, after 10 s") << 1 << qint64(10001) << true;
        QTest::newRow("two failures, 30 s") << 2 << qint64(30000) << false;
        QTest::newRow("two failures, 61 s") << 2 << qint64(61000) << true;
        QTest::newRow("three failures, 61 s") << 3 << qint64(61000) << false;
        QTest::newRow("three failures, force interval") << 3 << qint64(7200001) << true;
    }

    void testTimeScheduler()
    {
        QFETCH(int, fails);
        QFETCH(qint64, sinceMs);
        QFETCH(bool, queued);
        holdRuns();
        Folder *f = addFolder(QStringLiteral("f"));
        // Private state is set directly, because producing real failures in a row would take as
        // many runs.
        f->_consecutiveFailingSyncs = fails;
        setLastRun(f, 0ms, std::chrono::milliseconds(sinceMs), _clock);
        QVERIFY(_man->_timeScheduler.isActive());
        QCOMPARE(_man->_timeScheduler.interval(), 5000);
        // QTimer's timeout is a private signal, and the empty braces supply its private argument.
        // Emitting it tests the connection to the slot as well as the slot, without waiting the
        // five seconds.
        emit _man->_timeScheduler.timeout({});
        QCOMPARE(_man->scheduleQueue().contains(f), queued);
    }

    void testTimeSchedulerSkips()
    {
        holdRuns();
        Folder *paused = addFolder(QStringLiteral("paused"));
        paused->setSyncPaused(true);
        Folder *checking = addFolder(QStringLiteral("checking"));
        // Both folders look a whole day overdue, far past the two hours of the force interval, so
        // only the pause and the ETag job under way can be what keeps them out of the queue.
        setLastRun(paused, 0ms, 24h, _clock);
        setLastRun(checking, 0ms, 24h, _clock);
        checking->slotRunEtagJob();
        QVERIFY(checking->etagJob());
        // Called directly and not through the timer's signal, so the empty queue that follows is
        // the result of exactly this one pass.
        _man->slotScheduleFolderByTime();
        QVERIFY(_man->scheduleQueue().isEmpty());
    }

    void testAccountStates()
    {
        holdRuns();
        AccountPtr account = folderAccount(_server);
        // A third account state for the same server user as alice, with a connection that this
        // test can start and end without disturbing the shared accounts.
        AccountState *carol = AccountManager::instance()->addAccount(account);
        connect(carol, &AccountState::stateChanged, _man.get(), &FolderMan::slotAccountStateChanged);
        Folder *own1 = addFolder(QStringLiteral("own1"), QString(), carol);
        Folder *own2 = addFolder(QStringLiteral("own2"), QString(), carol);
        Folder *other = addFolder(QStringLiteral("other"));
        // The account is not connected yet, and a folder cannot sync without its connection.
        QVERIFY(!own1->canSync());

        QVERIFY(connectAccount(carol));
        // Connecting queues the folders of that account and no others: the folder "other" belongs
        // to alice and has to be queued by hand in the next step.
        QTRY_COMPARE(_man->scheduleQueue(), (QList<Folder *> { own1, own2 }));
        _man->scheduleFolder(other);

        QSignalSpy changed(_man.get(), &FolderMan::scheduleQueueChanged);
        // Signing out takes carol's folders off the queue and leaves alice's where it is.
        carol->signOutByUi();
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { other });
        // At least one announcement is asked for, since whether the removal of two entries is
        // announced once or twice does not matter here.
        QVERIFY(changed.count() >= 1);

        // Signalled again without anything to remove, the queue still announces itself.
        changed.clear();
        // The signal is sent by name through the meta-object system, without any change of state
        // behind it, so the slot runs a second time with none of carol's folders left in the
        // queue.
        QMetaObject::invokeMethod(carol, "stateChanged", Q_ARG(int, AccountState::SignedOut));
        QCOMPARE(changed.count(), 1);

        // The folders refer to carol's account state and therefore have to go before it is
        // deleted.
        _man->removeFolder(own1);
        _man->removeFolder(own2);
        AccountManager::instance()->deleteAccount(carol);
    }

    void testUnsupportedServerPausesNothing()
    {
        Folder *f = addFolder(QStringLiteral("v"));
        // The slot is called by hand with alice's account; the folder must come out of it
        // unpaused.
        _man->slotServerVersionChanged(_alice->account().data());
        QVERIFY(!f->syncPaused());
    }

    // ---- remote ETag polling ----

    void testEtagPollRunsOneJobAtATime()
    {
        holdRuns();
        // Added in the reverse of alias order, so the order expected below cannot come from the
        // order of adding.
        Folder *b = addFolder(QStringLiteral("b"));
        Folder *a = addFolder(QStringLiteral("a"));
        // 595 s is the shortest time that counts as due (see testEtagPollAsks_data()), and b is 5
        // s beyond it. Both folders are therefore asked in the same tick.
        setLastRun(a, 0ms, 595000ms, _clock);
        setLastRun(b, 0ms, 600000ms, _clock);
        QVERIFY(_man->_etagPollTimer.isActive());
        QCOMPARE(_man->_etagPollTimer.interval(), 60000);
        // Connecting the accounts and earlier tests sent requests to this server too, and the
        // count at the end should hold only those of this poll.
        _server.clearRequestLog();

        emit _man->_etagPollTimer.timeout({});
        QVERIFY(!a->etagJob() && !b->etagJob()); // the folders act after the tick
        // Either condition will do, because the job of a may already have ended and queued its
        // folder by the time the loop looks.
        QTRY_VERIFY(a->etagJob() || _man->scheduleQueue().contains(a));
        QVERIFY(b->etagJob());
        // The first in alias order goes first; the other waits for it.
        QTRY_VERIFY(_man->_currentEtagJob);
        // Checked only while the job of a still exists; once it has ended, b's job may already be
        // the current one.
        if (a->etagJob())
            QCOMPARE(_man->_currentEtagJob.data(), a->etagJob());
        QTRY_VERIFY(!a->etagJob() && !b->etagJob());
        // The queue shows the order in which the checks ended, and with one job at a time that is
        // alias order again.
        QTRY_COMPARE(_man->scheduleQueue(), (QList<Folder *> { a, b }));

        int propfinds = 0;
        for (const QJsonValue &entry : _server.requestLog())
            propfinds += loggedMethod(entry) == QLatin1String("PROPFIND");
        // One PROPFIND for each folder: a job that had to wait is sent once and not repeated.
        QCOMPARE(propfinds, 2);
    }

    // Every row but the two first names one reason not to ask. Except for "recent", those rows
    // have a last run an hour old, so time alone would make them due and the named situation must
    // be what prevents the question.
    void testEtagPollAsks_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("asked");
        QTest::newRow("due") << "" << true;
        QTest::newRow("just due") << "exact" << true;
        QTest::newRow("recent") << "recent" << false;
        QTest::newRow("queued") << "queued" << false;
        QTest::newRow("running") << "current" << false;
        QTest::newRow("paused") << "paused" << false;
        QTest::newRow("checking already") << "checking" << false;
        QTest::newRow("account not connected") << "disconnected" << false;
    }

    void testEtagPollAsks()
    {
        QFETCH(QString, situation);
        QFETCH(bool, asked);
        holdRuns();
        AccountState *state = _alice;
        std::unique_ptr<AccountState> offline;
        if (situation == QLatin1String("disconnected")) {
            // A state that is never connected. It is made by the test itself and not given to the
            // AccountManager, so no other test meets it.
            offline = std::make_unique<AccountState>(folderAccount(_server));
            // The extra reference keeps the count above zero when the shared pointers to this
            // state go, which leaves the unique_ptr as the only one to delete it.
            offline->ref.ref(); // held by the test, not by a pointer
            state = offline.get();
        }
        Folder *f = addFolder(QStringLiteral("f"), QString(), state);
        // The limit to the millisecond: 595000 ms is due and 594999 ms is not.
        setLastRun(f, 0ms, situation == QLatin1String("exact") ? 595000ms : (situation == QLatin1String("recent") ? 594999ms : 1h), _clock);
        if (situation == QLatin1String("queued"))
            _man->scheduleFolder(f);
        else if (situation == QLatin1String("current"))
            _man->_currentSyncFolder = f;
        else if (situation == QLatin1String("paused"))
            f->setSyncPaused(true);
        // In the "checking" row a job exists beforehand, so finding a job proves nothing there.
        // The old one is remembered, and only a different job counts as a new question.
        RequestEtagJob *before = nullptr;
        if (situation == QLatin1String("checking")) {
            f->slotRunEtagJob();
            before = f->etagJob();
        }

        QSignalSpy offered(_man.get(), &FolderMan::folderSyncStateChange);
        _man->slotEtagPollTimerTimeout();
        QCoreApplication::processEvents(); // the folder acts on the queued request
        const bool hasNewJob = f->etagJob() && f->etagJob() != before;
        QCOMPARE(hasNewJob, asked);
        // Set back before the folder is removed, so that removeFolder() does not take it for a
        // running folder.
        _man->_currentSyncFolder = nullptr;
        // The ETag job has to end before its folder goes. The folder in turn is removed before the
        // offline account state leaves scope at the end of the test.
        QTRY_VERIFY(!f->etagJob());
        _man->removeFolder(f);
    }

    void testRestartRequestOnlyLogs()
    {
        // Debug output of this category has to be switched on, or the message expected below would
        // never be produced.
        QLoggingCategory::setFilterRules(QStringLiteral("corbelle.gui.folder.manager.debug=true"));
        _man->slotScheduleAppRestart();
        // Registered only after the request for a restart. A registered message that does not come
        // fails the test, so this shows that the request is merely noted and acted on in the next
        // ETag step.
        QTest::ignoreMessage(QtDebugMsg, "On this platform we do not restart.");
        _man->slotRunOneEtagJob();
        // The filter rules hold for the whole process and are set back for the tests that follow.
        QLoggingCategory::setFilterRules(QString());
    }

    // ---- the tray status ----

    void testTrayOverallStatus_data()
    {
        // A minus sign packs the pause and the status into one number: -SyncResult::Error is a
        // paused folder whose last status was Error. A status with the value 0 could not be
        // written as paused this way.
        QTest::addColumn<QList<int>>("statuses"); // negative: paused with that status
        QTest::addColumn<QList<bool>>("conflicts");
        QTest::addColumn<int>("overall");
        QTest::addColumn<bool>("unresolved");

        // Fills one row and turns the status into an int, which is the type of the column.
        const auto row = [](const char *name, QList<int> s, QList<bool> c, SyncResult::Status o, bool u) {
            QTest::newRow(name) << s << c << int(o) << u;
        };
        // The first six rows have at most one folder, whose status is translated directly: never
        // synced shows as an error, a Problem without failed items as success, and the pause hides
        // the error behind it.
        row("none", {}, {}, SyncResult::Undefined, false);
        row("one paused after an error", { -SyncResult::Error }, { false }, SyncResult::Paused, false);
        row("one never synced", { SyncResult::Undefined }, { false }, SyncResult::Error, false);
        row("one with problems", { SyncResult::Problem }, { false }, SyncResult::Success, false);
        row("one running", { SyncResult::SyncRunning }, { false }, SyncResult::SyncRunning, false);
        row("one paused with conflicts", { -SyncResult::Success }, { true }, SyncResult::Paused, true);
        // With several folders the statuses compete. The rows show Error ahead of
        // WaitingForAnswer, that ahead of a running sync, and that ahead of success. Paused
        // folders count only when nothing else has something to show.
        row("error and running", { SyncResult::Error, SyncResult::SyncRunning }, { false, false }, SyncResult::Error, false);
        row("both paused", { -SyncResult::Success, -SyncResult::Error }, { false, false }, SyncResult::Paused, false);
        row("paused and success", { -SyncResult::Error, SyncResult::Success }, { false, false }, SyncResult::Success, false);
        row("paused and waiting", { -SyncResult::Success, SyncResult::NotYetStarted }, { false, false }, SyncResult::Undefined, false);
        // A folder that is aborting adds nothing of its own, so the paused folder next to it
        // decides.
        row("aborting and paused", { SyncResult::SyncAbortRequested, -SyncResult::Success }, { false, false }, SyncResult::Paused, false);
        row("setup error and success", { SyncResult::SetupError, SyncResult::Success }, { false, true }, SyncResult::Error, true);
        row("preparing and problem", { SyncResult::SyncPrepare, SyncResult::Problem }, { false, false }, SyncResult::SyncRunning, false);
        // Conflicts are collected apart from the status: the paused folder does not affect the
        // overall Success, yet its conflicts are reported.
        row("paused with conflicts among others", { -SyncResult::Success, SyncResult::Success }, { true, false }, SyncResult::Success, true);
        row("one waiting for an answer", { SyncResult::WaitingForAnswer }, { false }, SyncResult::WaitingForAnswer, false);
        row("waiting for an answer and running", { SyncResult::WaitingForAnswer, SyncResult::SyncRunning }, { false, false },
            SyncResult::WaitingForAnswer, false);
        row("waiting for an answer and paused", { SyncResult::WaitingForAnswer, -SyncResult::Success }, { false, false },
            SyncResult::WaitingForAnswer, false);
        row("waiting for an answer and error", { SyncResult::WaitingForAnswer, SyncResult::Error }, { false, false },
            SyncResult::Error, false);
    }

    void testTrayOverallStatus()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QList<bool>, conflicts);
        QFETCH(int, overall);
        QFETCH(bool, unresolved);

        QList<Folder *> folders;
        for (int i = 0; i < statuses.size(); ++i) {
            Folder *f = addFolder(QStringLiteral("t%1").arg(i));
            if (conflicts.at(i)) {
                // A conflict gets into the result only through a processed item, so one is handed
                // to the folder's result as a run would do it.
                auto item = SyncFileItemPtr::create();
                item->file = QStringLiteral("c");
                item->status = SyncFileItem::Conflict;
                item->instruction = TRELK_INSTRUCTION_CONFLICT;
                f->_syncResult.processCompletedItem(item);
            }
            // qAbs() takes the pause mark off again, and the sign is then read for the paused
            // flag. For -SyncResult::Error the folder gets the status Error and paused set to
            // true.
            f->setSyncState(SyncResult::Status(qAbs(statuses.at(i))));
            // The flag is written to the definition directly, after the status, so that setting it
            // cannot change the status just given.
            f->_definition.paused = statuses.at(i) < 0;
            folders << f;
        }
        SyncResult::Status status;
        bool hasConflicts;
        FolderMan::trayOverallStatus(folders, &status, &hasConflicts);
        QCOMPARE(int(status), overall);
        QCOMPARE(hasConflicts, unresolved);
    }

    // A run that left failed items out shows the warning in the tray, as in the folder row; one that only left
    // out items on purpose (ignore list, decoys) does not.
    void testTrayOverallStatusWithItemsLeftOut_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // -1: a Problem run that left a failed item out
        QTest::addColumn<int>("overall");
        // Stands for a folder whose status is Problem because an item failed. The plain
        // SyncResult::Problem in the second row is a folder with only an ignored item, and there
        // the tray shows success.
        const int leftOut = -1;
        QTest::newRow("one that left an item out") << QList<int> { leftOut } << int(SyncResult::Problem);
        QTest::newRow("one that left only ignored items out") << QList<int> { SyncResult::Problem } << int(SyncResult::Success);
        QTest::newRow("left out and success") << QList<int> { leftOut, SyncResult::Success } << int(SyncResult::Problem);
        // A run under way hides the warning and an error outranks it, while against success the
        // warning wins.
        QTest::newRow("left out and running") << QList<int> { leftOut, SyncResult::SyncRunning } << int(SyncResult::SyncRunning);
        QTest::newRow("left out and error") << QList<int> { SyncResult::Error, leftOut } << int(SyncResult::Error);
    }

    void testTrayOverallStatusWithItemsLeftOut()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, overall);
        QList<Folder *> folders;
        for (int i = 0; i < statuses.size(); ++i) {
            Folder *f = addFolder(QStringLiteral("l%1").arg(i));
            // Every folder gets exactly one item. A negative entry makes it a new file with a soft
            // error, any other entry an ignored one, so two folders with the same Problem status
            // differ only in what their item was.
            auto item = SyncFileItemPtr::create();
            item->file = QStringLiteral("x");
            item->status = statuses.at(i) < 0 ? SyncFileItem::SoftError : SyncFileItem::FileIgnored;
            item->instruction = statuses.at(i) < 0 ? TRELK_INSTRUCTION_NEW : TRELK_INSTRUCTION_IGNORE;
            f->_syncResult.processCompletedItem(item);
            // The status is set after the item is processed. For -1 it is Problem, and the other
            // entries are statuses as they stand.
            f->setSyncState(statuses.at(i) < 0 ? SyncResult::Problem : SyncResult::Status(statuses.at(i)));
            folders << f;
        }
        SyncResult::Status status;
        bool hasConflicts;
        FolderMan::trayOverallStatus(folders, &status, &hasConflicts);
        QCOMPARE(int(status), overall);
        QVERIFY(!hasConflicts);
    }

    void testTrayOverallStatusOfNull()
    {
        // Both outputs start with values other than the expected ones, so the test notices if the
        // function leaves them unwritten for a list that holds only a null folder.
        SyncResult::Status status = SyncResult::Success;
        bool conflicts = true;
        FolderMan::trayOverallStatus({ nullptr }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Undefined);
        QVERIFY(!conflicts);
    }

    // The pause appears in two forms: as a status of its own with its own sentence, and as a flag
    // that appends " (Sync is paused)" to the text of any other status. Conflicts change the text
    // of Success but not that of Problem.
    void testTooltip_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << int(SyncResult::Undefined) << false << false << "Undefined State.";
        QTest::newRow("waiting") << int(SyncResult::NotYetStarted) << false << false << "Waiting to start syncing.";
        QTest::newRow("preparing") << int(SyncResult::SyncPrepare) << false << false << "Preparing for sync.";
        QTest::newRow("running") << int(SyncResult::SyncRunning) << false << false << "Sync is running.";
        QTest::newRow("abort") << int(SyncResult::SyncAbortRequested) << false << false << "User Abort.";
        QTest::newRow("success") << int(SyncResult::Success) << false << false << "Last Sync was successful.";
        QTest::newRow("success with conflicts") << int(SyncResult::Success) << true << false
                                                << "Sync was successful, unresolved conflicts.";
        // The status a run shows: Problem when it left failed items out, with or without conflicts.
        QTest::newRow("items left out") << int(SyncResult::Problem) << false << false << "Some items were not synchronized.";
        QTest::newRow("items left out, with conflicts") << int(SyncResult::Problem) << true << false
                                                        << "Some items were not synchronized.";
        QTest::newRow("error") << int(SyncResult::Error) << false << false << "";
        QTest::newRow("setup error") << int(SyncResult::SetupError) << false << false << "Setup Error.";
        QTest::newRow("paused") << int(SyncResult::Paused) << false << false << "Sync is paused.";
        QTest::newRow("waiting for an answer") << int(SyncResult::WaitingForAnswer) << false << false
                                               << "Waiting for your answer.";
        // Error has no text, as the row "error" shows, so only the suffix is left, with the blank
        // it starts with.
        QTest::newRow("paused error") << int(SyncResult::Error) << false << true << " (Sync is paused)";
        QTest::newRow("paused success with conflicts") << int(SyncResult::Success) << true << true
                                                       << "Sync was successful, unresolved conflicts. (Sync is paused)";
    }

    void testTooltip()
    {
        QFETCH(int, status);
        QFETCH(bool, conflicts);
        QFETCH(bool, paused);
        QFETCH(QString, text);
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::Status(status), conflicts, paused), text);
    }

    // ---- adding, removing, unloading ----

    void testAliases()
    {
        // A free alias is taken as it is. For a taken one, numbers are tried from 1 upwards: the
        // second "Photos" becomes "Photos1" and the third "Photos2".
        QCOMPARE(addFolder(QStringLiteral("Photos"))->alias(), QStringLiteral("Photos"));
        QCOMPARE(addFolder(QStringLiteral("Photos"))->alias(), QStringLiteral("Photos1"));
        QCOMPARE(addFolder(QStringLiteral("Photos"))->alias(), QStringLiteral("Photos2"));
        // An empty alias is never free, so what remains is the number alone.
        Folder *unnamed = addFolder(QString());
        QCOMPARE(unnamed->alias(), QStringLiteral("1"));
        QCOMPARE(_man->folder(QStringLiteral("Photos1"))->alias(), QStringLiteral("Photos1"));
        QCOMPARE(_man->folder(QString()), nullptr);
        // The map is sorted by alias and not by time of adding: "1" was added last and comes
        // first. Several other tests take their expected order from this.
        QCOMPARE(_man->map().keys(), (QStringList { "1", "Photos", "Photos1", "Photos2" }));
        // The settings use the alias finally given as the key, not the empty one asked for.
        QVERIFY(_alice->settings()->contains(QStringLiteral("Folders/1/localPath")));
    }

    void testAddFolder()
    {
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        const QString dir = freshDir();
        FolderDefinition def;
        def.alias = QStringLiteral("new");
        def.localPath = dir;
        def.targetPath = QStringLiteral("/t");
        // A journal path in the definition passed in has no effect: the stored one is the default
        // name derived from the folder and its account.
        def.journalPath = QStringLiteral("ignored.db");
        Folder *f = _man->addFolder(_alice, def);
        QVERIFY(f);
        QCOMPARE(listChanged.count(), 1);
        // Adding stores and announces the folder but does not queue it; a caller that wants a run
        // has to schedule it.
        QVERIFY(_man->scheduleQueue().isEmpty());
        const QString journal = FolderDefinition(def).defaultJournalPath(_alice->account());
        QCOMPARE(_alice->settings()->value(QStringLiteral("Folders/new/journalPath")).toString(), journal);
        QVERIFY(f->folderWatcher());

        // A second connection of the same local folder for another account.
        Folder *g = addFolder(QStringLiteral("again"), dir, _bob);
        // Two connections may share a local folder when their accounts differ. The later one is
        // marked and stored under "Multifolders", while the first keeps its place under "Folders".
        QVERIFY(!g->_saveBackwardsCompatible);
        QVERIFY(f->_saveBackwardsCompatible);
        QVERIFY(_bob->settings()->contains(QStringLiteral("Multifolders/again/localPath")));
    }

    void testOldJournalInTheWay_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("given up") << false;
        QTest::newRow("retried") << true;
    }

    void testOldJournalInTheWay()
    {
        QFETCH(bool, retry);
        const QString dir = freshDir();
        FolderDefinition def;
        def.alias = QStringLiteral("blocked");
        def.localPath = dir;
        def.targetPath = QStringLiteral("/");
        // A journal that cannot be removed: a directory of its name with something in it.
        const QString journal = QDir(dir).filePath(def.defaultJournalPath(_alice->account()));
        // With a file inside, the directory cannot be removed the way a plain journal file can, so
        // addFolder() gets stuck on it and asks the user.
        QVERIFY(Test::writeFile(journal + QLatin1String("/x"), "x"));

        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        // The answer is prepared before addFolder() is called, because that call waits in the
        // message box. For Retry the directory is removed first, and then the second attempt finds
        // the way free.
        if (retry)
            answerNextBox(QMessageBox::Retry, [journal] { QDir(journal).removeRecursively(); });
        else
            answerNextBox(QMessageBox::Abort);
        Folder *f = _man->addFolder(_alice, def);
        // Giving up leaves no trace: a null pointer, no signal, no entry in the map and none in
        // the settings.
        QCOMPARE(f != nullptr, retry);
        QCOMPARE(listChanged.count(), retry ? 1 : 0);
        QCOMPARE(_man->map().size(), retry ? 1 : 0);
        QCOMPARE(_alice->settings()->contains(QStringLiteral("Folders/blocked/localPath")), retry);
    }

    void testRemoveFolder()
    {
        holdRuns();
        Folder *f = addFolder(QStringLiteral("gone"));
        // The folder object is destroyed inside removeFolder(), so its directory and journal path
        // are copied while it still exists.
        const QString dir = f->path();
        QVERIFY(Test::writeFile(dir + QLatin1String("mine.txt"), "mine"));
        // Makes sure that a journal is really open, or its absence after the removal would say
        // nothing.
        QVERIFY(f->journalDb().isConnected());
        const QString journal = f->journalDb().databaseFilePath();
        _man->scheduleFolder(f);
        QSignalSpy queue(_man.get(), &FolderMan::scheduleQueueChanged);
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        QSignalSpy destroyed(f, &QObject::destroyed);

        _man->removeFolder(f);
        // A folder that is not running is destroyed within the call. A running one lives on until
        // its run ends, as the next test shows.
        QCOMPARE(destroyed.count(), 1);
        QCOMPARE(queue.count(), 1);
        QCOMPARE(listChanged.count(), 1);
        QVERIFY(_man->scheduleQueue().isEmpty());
        QVERIFY(_man->map().isEmpty());
        QVERIFY(!QFile::exists(journal));
        // Removing a connection deletes the journal and the settings entry and never the user's
        // files.
        QCOMPARE(Test::readFile(dir + QLatin1String("mine.txt")), QByteArray("mine"));
        auto settings = _alice->settings();
        QVERIFY(settings->childGroups().isEmpty() || !settings->contains(QStringLiteral("Folders/gone/localPath")));
        QVERIFY(_man->_pausedFolders.isEmpty());

        // The expected message has to be registered before the call that logs it. A null folder is
        // reported and otherwise ignored.
        QTest::ignoreMessage(QtCriticalMsg, "Can not remove null folder");
        _man->removeFolder(nullptr);
    }

    void testRemoveTheRunningFolder()
    {
        // The start timer stays connected in this test, because the removal of the running folder
        // must lead to the next start without help.
        Folder *running = addFolder(QStringLiteral("running"));
        Folder *next = addFolder(QStringLiteral("next"));
        QVERIFY(Test::writeFile(running->path() + QLatin1String("a.txt"), "a"));
        // Old enough to be uploaded at once.
        QFile file(running->path() + QLatin1String("a.txt"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        file.close();
        // An upload that takes its time, so that the run is still going when the folder goes.
        QVERIFY(_server.addFault(QJsonObject { { "method", "PUT" }, { "delay_ms", 2000 } }) >= 0);
        _man->scheduleFolder(running);
        // The first folder has to be current before the second one is queued, so that the second
        // is certainly waiting when the first is removed.
        QTRY_COMPARE(_man->currentSyncFolder(), running);
        _man->scheduleFolder(next);
        QTRY_VERIFY(running->isBusy());

        // Spies and the journal path are taken before the removal; afterwards the pointer
        // "running" may become invalid as soon as its run ends.
        QSignalSpy destroyed(running, &QObject::destroyed);
        QSignalSpy nextStarted(next, &Folder::syncStarted);
        const QString journal = running->journalDb().databaseFilePath();
        _man->removeFolder(running);
        QCOMPARE(destroyed.count(), 0); // alive until its run has ended
        // The folder leaves the map at once although the object still lives, so nobody can find or
        // schedule it any more.
        QVERIFY(!_man->map().contains(QStringLiteral("running")));
        QVERIFY(destroyed.wait(30000));
        // What the ending run wrote to its journal is gone with it: the local folder keeps only its files.
        QVERIFY(!QFileInfo::exists(journal));
        QCOMPARE(Test::readFile(QFileInfo(journal).absolutePath() + QLatin1String("/a.txt")), QByteArray("a"));
        // The ending of a removed folder's run still has to lead to the next start, or the queue
        // would stand still.
        QTRY_COMPARE(nextStarted.count(), 1);
        QCOMPARE(_man->currentSyncFolder(), next);
        QVERIFY(waitForRun(next));
        // The fault would otherwise slow down the uploads of every later test on the shared
        // server.
        QVERIFY(_server.clearFaults());
    }

    void testRemoveAccountFolders()
    {
        holdRuns();
        addFolder(QStringLiteral("a1"));
        addFolder(QStringLiteral("b1"), QString(), _bob);
        addFolder(QStringLiteral("a2"));
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        // Emits the account manager's own signal, so the connection to the folder manager is
        // tested along with the removal.
        emit AccountManager::instance()->removeAccountFolders(_alice);
        QCOMPARE(_man->map().keys(), QStringList { "b1" });
        // Three announcements for two removed folders, unlike a remote wipe, which announces the
        // changed list once however many folders it removes.
        QCOMPARE(listChanged.count(), 3);
    }

    void testUnloadAll()
    {
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        QSignalSpy queue(_man.get(), &FolderMan::scheduleQueueChanged);
        // With nothing to unload the result is 0, yet both the folder list and the queue are
        // announced as changed.
        QCOMPARE(_man->unloadAndDeleteAllFolders(), 0);
        QCOMPARE(listChanged.count(), 1);
        QCOMPARE(queue.count(), 1);

        holdRuns();
        Folder *a = addFolder(QStringLiteral("a"));
        addFolder(QStringLiteral("b"));
        _man->scheduleFolder(a);
        // Returns the number of folders unloaded, queued or not, and empties the queue with them
        // so that it holds no pointer to a deleted folder.
        QCOMPARE(_man->unloadAndDeleteAllFolders(), 2);
        QVERIFY(_man->scheduleQueue().isEmpty());
        // The settings stay.
        QVERIFY(_alice->settings()->contains(QStringLiteral("Folders/a/localPath")));
    }

    void testHiddenFilesOption()
    {
        // Without any folder the answer is false, and new folders do not change it.
        QVERIFY(!_man->ignoreHiddenFiles());
        Folder *a = addFolder(QStringLiteral("a"));
        addFolder(QStringLiteral("b"));
        QVERIFY(!_man->ignoreHiddenFiles());
        // One call sets the option on every folder and stores it: a is asked directly, while for b
        // the stored value is read.
        _man->setIgnoreHiddenFiles(true);
        QVERIFY(_man->ignoreHiddenFiles());
        QVERIFY(a->ignoreHiddenFiles());
        QVERIFY(_alice->settings()->value(QStringLiteral("Folders/b/ignoreHiddenFiles")).toBool());
    }

    void testNavigationPane()
    {
        NavigationPaneHelper &pane = _man->navigationPaneHelper();
        QVERIFY(!pane.showInExplorerNavigationPane());
        Folder *a = addFolder(QStringLiteral("a"));
        addFolder(QStringLiteral("b"));
        addFolder(QStringLiteral("c"));
        // Three additions within 500 ms: one update.
        QVERIFY(pane._updateCloudStorageRegistryTimer.isActive());
        QVERIFY(pane._updateCloudStorageRegistryTimer.isSingleShot());
        QCOMPARE(pane._updateCloudStorageRegistryTimer.interval(), 500);

        // Switching the option on gives each folder an identifier. Switching it on again must keep
        // that identifier, since a new one would stand for a different entry.
        pane.setShowInExplorerNavigationPane(true);
        const QUuid first = a->navigationPaneClsid();
        QVERIFY(!first.isNull());
        pane.setShowInExplorerNavigationPane(true);
        QCOMPARE(a->navigationPaneClsid(), first);

        // Each registration covers a single message, and one is expected for every folder, hence
        // three times the same line. A missing message fails the test.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Explorer Cloud storage provider: saving path .* to CLSID \"\\{")));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Explorer Cloud storage provider: saving path .* to CLSID \"\\{")));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Explorer Cloud storage provider: saving path .* to CLSID \"\\{")));
        // The update is fired by hand instead of waiting for the 500 ms to pass.
        emit pane._updateCloudStorageRegistryTimer.timeout({});

        // Switching off clears the identifiers, and the next update then finds no folder to save a
        // path for.
        pane.setShowInExplorerNavigationPane(false);
        QVERIFY(a->navigationPaneClsid().isNull());
        emit pane._updateCloudStorageRegistryTimer.timeout({}); // logs nothing now
    }

    void testLockedFileReleased()
    {
        holdRuns();
        Folder *f = addFolder(QStringLiteral("locks"));
        _man->slotSyncOnceFileUnlocks(f->path() + QLatin1String("doc.odt"));
        QVERIFY(_man->_lockWatcher);
        // The signal is sent by hand for a file that was never locked. The folder then starts its
        // own timer for scheduling itself and is not put into the queue directly.
        emit _man->_lockWatcher->fileUnlocked(f->path() + QLatin1String("doc.odt"));
        QVERIFY(f->_scheduleSelfTimer.isActive());

        // A path of no folder is reported and nothing happens.
        emit _man->_lockWatcher->fileUnlocked(_env.path(QStringLiteral("elsewhere/doc.odt")));
    }

    // ---- path rules ----

    void testPathValidity_data()
    {
        QTest::addColumn<QString>("path"); // relative to the scratch directory; "" for an empty path
        QTest::addColumn<QString>("server"); // "alice", "bob", "invalid"
        QTest::addColumn<QString>("message"); // %1: the path as given

        // The messages are spelled out in full because the function returns text and no code; an
        // empty message means that the path is accepted.
        const QString contains = QStringLiteral("The local folder %1 already contains a folder used in a folder sync "
                                                "connection. Please pick another one!");
        const QString contained = QStringLiteral("The local folder %1 is already contained in a folder used in a "
                                                 "folder sync connection. Please pick another one!");
        const QString same = QStringLiteral("There is already a sync from the server to this local folder. Please "
                                            "pick another local folder!");
        QTest::newRow("empty") << "" << "alice" << "No valid folder selected!";
        QTest::newRow("new below a writable folder") << "home/new/deeper" << "alice" << "";
        QTest::newRow("below a file") << "home/file.txt/new" << "alice" << "The selected path is not a folder!";
        QTest::newRow("a file") << "home/file.txt" << "alice" << "The selected path is not a folder!";
        QTest::newRow("parent of a sync folder") << "home" << "alice" << contains;
        QTest::newRow("inside a sync folder") << "home/Sync/sub" << "alice" << contained;
        // "SyncOld" begins with "Sync" but is no part of it. A comparison of plain text beginnings
        // would refuse it as contained.
        QTest::newRow("sibling with the same beginning") << "home/SyncOld" << "alice" << "";
        // The same local folder is refused only for the same server and user. With bob, or without
        // a usable address, it is accepted, while folders inside or around a sync folder are
        // refused.
        QTest::newRow("the folder, same account") << "home/Sync" << "alice" << same;
        QTest::newRow("the folder, another account") << "home/Sync" << "bob" << "";
        QTest::newRow("the folder, no account given") << "home/Sync" << "invalid" << "";
        // Links are followed before comparing: "link" leads to the sync folder itself and
        // "sublink" to a directory inside it, and each gets the message of the place it points to.
        QTest::newRow("a link to the folder") << "home/link" << "alice" << same;
        QTest::newRow("a link into the folder") << "home/sublink" << "alice" << contained;
        QTest::newRow("other letter case is another folder") << "home/sync" << "alice" << "";
    }

    void testPathValidity()
    {
        QFETCH(QString, path);
        QFETCH(QString, server);
        QFETCH(QString, message);

        const QString home = _env.path(QStringLiteral("home"));
        // The tree stays in the scratch directory for all rows. From the second row on mkpath()
        // accepts what is there and link() merely returns false, so neither result is checked.
        QDir().mkpath(home + QLatin1String("/Sync/sub"));
        QDir().mkpath(home + QLatin1String("/SyncOld"));
        Test::writeFile(home + QLatin1String("/file.txt"), "x");
        QFile::link(home + QLatin1String("/Sync"), home + QLatin1String("/link"));
        QFile::link(home + QLatin1String("/Sync/sub"), home + QLatin1String("/sublink"));
        addFolder(QStringLiteral("sync"), home + QLatin1String("/Sync/"));

        // The user name has to be part of the address: alice and bob are on the same server, and
        // only the name tells their accounts apart. For "invalid" the address stays empty.
        QUrl url;
        if (server != QLatin1String("invalid")) {
            AccountState *state = server == QLatin1String("bob") ? _bob : _alice;
            url = state->account()->url();
            url.setUserName(state->account()->credentials()->user());
        }
        const QString full = path.isEmpty() ? QString() : _env.path(path);
        // A message without %1 passes through arg() unchanged, so all rows can share this
        // comparison.
        QCOMPARE(_man->checkPathValidityForNewFolder(full, url), message.arg(full));
    }

    void testFindGoodPath()
    {
        const QString base = _env.path(QStringLiteral("good/Sync"));
        QDir().mkpath(base);
        // "Sync" and "Sync2" both exist, so the first free name is "Sync3". Numbering starts at 2,
        // as the plain name counts as the first.
        QDir().mkpath(base + QLatin1Char('2'));
        QUrl url = _alice->account()->url();
        url.setUserName(_server.user());
        QCOMPARE(_man->findGoodPathForNewSyncFolder(base, url), base + QLatin1Char('3'));

        // Now the parent is a sync folder itself, and every numbered name in it would be refused
        // just the same. The path comes back unchanged and not after an endless count.
        addFolder(QStringLiteral("home"), _env.path(QStringLiteral("good/")));
        QCOMPARE(_man->findGoodPathForNewSyncFolder(base, url), base);
    }

    // An empty alias means that no folder is found. Paths are cleaned before comparing and must
    // match whole directory names, with letter case taken into account.
    void testFolderForPath_data()
    {
        QTest::addColumn<QString>("path"); // relative to the scratch directory
        QTest::addColumn<QString>("alias");
        QTest::newRow("the folder") << "ffp/Sync" << "s";
        QTest::newRow("with a slash") << "ffp/Sync/" << "s";
        QTest::newRow("below") << "ffp/Sync/a/b.txt" << "s";
        QTest::newRow("not cleaned") << "ffp/Sync/a/../b.txt" << "s";
        QTest::newRow("sibling with the same beginning") << "ffp/Sync2/x" << "";
        QTest::newRow("other letter case") << "ffp/sync/x" << "";
        QTest::newRow("elsewhere") << "other" << "";
    }

    void testFolderForPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, alias);
        addFolder(QStringLiteral("s"), _env.path(QStringLiteral("ffp/Sync/")));
        Folder *f = _man->folderForPath(_env.path(path));
        QCOMPARE(f ? f->alias() : QString(), alias);
    }

    // Alice syncs "/Photos" to ffl/photos and bob syncs "/" to ffl/root. "/Photos/b.jpg" therefore
    // stands for photos/b.jpg with alice and for root/Photos/b.jpg with bob, and both are returned
    // in alias order when no account is given.
    void testFindFileInLocalFolders_data()
    {
        QTest::addColumn<QString>("serverPath");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QStringList>("found"); // relative to the scratch directory

        QTest::newRow("in the photos folder") << "/Photos/a.jpg" << "" << QStringList { "ffl/photos/a.jpg" };
        QTest::newRow("in the root folder") << "/doc.txt" << "" << QStringList { "ffl/root/doc.txt" };
        QTest::newRow("in both") << "/Photos/b.jpg" << "" << QStringList { "ffl/photos/b.jpg", "ffl/root/Photos/b.jpg" };
        QTest::newRow("only the given account") << "/Photos/b.jpg" << "bob" << QStringList { "ffl/root/Photos/b.jpg" };
        QTest::newRow("missing") << "/Photos/none.jpg" << "" << QStringList();
        // Cutting "/Photos" off without regard to the name's end would leave "x/a.jpg", and the
        // test puts a file at exactly that place below ffl/photos.
        QTest::newRow("a folder merely beginning alike") << "/Photosx/a.jpg" << "" << QStringList();
        // Appended to alice's local folder, "../../outside.txt" would lead to outside.txt in the
        // scratch directory. That file exists, so only a check of the path itself keeps the result
        // empty.
        QTest::newRow("climbing out of the folder") << "/Photos/../../outside.txt" << "alice" << QStringList();
    }

    void testFindFileInLocalFolders()
    {
        QFETCH(QString, serverPath);
        QFETCH(QString, account);
        QFETCH(QStringList, found);
        Test::writeFile(_env.path(QStringLiteral("ffl/photos/a.jpg")), "a");
        Test::writeFile(_env.path(QStringLiteral("ffl/photos/b.jpg")), "b");
        Test::writeFile(_env.path(QStringLiteral("ffl/root/doc.txt")), "d");
        Test::writeFile(_env.path(QStringLiteral("ffl/root/Photos/b.jpg")), "b");
        Test::writeFile(_env.path(QStringLiteral("ffl/outside.txt")), "o");
        Test::writeFile(_env.path(QStringLiteral("outside.txt")), "o");
        Test::writeFile(_env.path(QStringLiteral("ffl/photos/x/a.jpg")), "o");
        addFolder(QStringLiteral("photos"), _env.path(QStringLiteral("ffl/photos/")), _alice, QStringLiteral("/Photos"));
        addFolder(QStringLiteral("root"), _env.path(QStringLiteral("ffl/root/")), _bob, QStringLiteral("/"));

        // A null account means that the folders of all accounts are searched.
        AccountPtr acc;
        if (account == QLatin1String("bob"))
            acc = _bob->account();
        else if (account == QLatin1String("alice"))
            acc = _alice->account();
        QStringList expected;
        for (const QString &f : found)
            expected << _env.path(f);
        // Only files that exist on disk are returned, in the order of the folders' aliases.
        QCOMPARE(_man->findFileInLocalFolders(serverPath, acc), expected);
    }

    void testBackupName()
    {
        const QString base = _env.path(QStringLiteral("bk/Sync"));
        // The slash at the end is dropped before the suffix is added; otherwise the backup would
        // lie inside the folder it is meant to replace.
        QCOMPARE(_man->getBackupName(base + QLatin1Char('/')), base + QLatin1String(" (backup)"));
        QDir().mkpath(base + QLatin1String(" (backup)"));
        QCOMPARE(_man->getBackupName(base), base + QLatin1String(" (backup 2)"));
        // A plain file blocks the name as well as a directory does, so the number goes on to 3.
        Test::writeFile(base + QLatin1String(" (backup 2)"), "x");
        QCOMPARE(_man->getBackupName(base), base + QLatin1String(" (backup 3)"));
        // An empty path and the root have no name to build a backup from, and both give an empty
        // result.
        QCOMPARE(_man->getBackupName(QString()), QString());
        QCOMPARE(_man->getBackupName(QStringLiteral("/")), QString());
    }

    // Content decides whether a backup is made: a missing or empty folder needs none, while a
    // single hidden file is enough for one. Without an existing parent directory, nothing can be
    // set up and the result is false.
    void testStartFromScratch_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("backup"); // what lies in the backup afterwards; empty: no backup
        QTest::newRow("empty argument") << "none" << false << "";
        QTest::newRow("missing") << "missing" << true << "";
        QTest::newRow("missing parent") << "orphan" << false << "";
        QTest::newRow("empty folder") << "empty" << true << "";
        QTest::newRow("hidden content counts") << "hidden" << true << ".h";
        QTest::newRow("content") << "content" << true << "a.txt";
        QTest::newRow("a sync folder's content") << "synced" << true << "a.txt";
    }

    void testStartFromScratch()
    {
        QFETCH(QString, situation);
        QFETCH(bool, result);
        QFETCH(QString, backup);

        const QString dir = _env.path(QStringLiteral("sfs%1/Sync").arg(++_dirCount));
        // Only the parent is made here, which is exactly the "missing" case. The folder itself is
        // added below for the situations that need it.
        QDir().mkpath(QFileInfo(dir).path());
        // The argument ends in a slash, while the backup name is built from the path without it.
        QString arg = dir + QLatin1Char('/');
        if (situation == QLatin1String("none"))
            arg.clear();
        else if (situation == QLatin1String("orphan"))
            arg = _env.path(QStringLiteral("nowhere/at/all/"));
        else if (situation != QLatin1String("missing"))
            QDir().mkpath(dir);
        if (situation == QLatin1String("hidden"))
            Test::writeFile(dir + QLatin1String("/.h"), "x");
        if (situation == QLatin1String("content") || situation == QLatin1String("synced"))
            Test::writeFile(dir + QLatin1String("/a.txt"), "x");
        // The folder is added after the file was written, so in this situation a real sync
        // connection with existing content is moved aside.
        Folder *f = situation == QLatin1String("synced") ? addFolder(QStringLiteral("sfs"), arg) : nullptr;

        QCOMPARE(_man->startFromScratch(arg), result);
        if (!arg.isEmpty() && result) {
            // After a success an empty directory stands in the old place, also when there was none
            // before. Hidden entries are listed too, so nothing can remain unseen.
            QVERIFY(QFileInfo(dir).isDir());
            QVERIFY(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        }
        const QString backupDir = dir + QLatin1String(" (backup)");
        QCOMPARE(QFileInfo::exists(backupDir), !backup.isEmpty());
        if (!backup.isEmpty())
            QVERIFY(QFileInfo::exists(backupDir + QLatin1Char('/') + backup));
        if (f)
            QVERIFY(!f->isBusy());
    }

    // ---- wiping an account's folders ----

    void testRemoteWipe_data()
    {
        // "present", "missing" or "stuck" (cannot be removed) local directories
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("success");
        // With no folder there was nothing to wipe, and that is not reported as a success. A
        // directory that is already gone does count as wiped.
        QTest::newRow("no folder") << QStringList() << false;
        QTest::newRow("directory missing") << QStringList { "missing" } << true;
        QTest::newRow("directories removed") << QStringList { "present", "present" } << true;
        // Data left behind is never reported as wiped, whichever folder held it.
        QTest::newRow("first directory stays") << QStringList { "stuck", "present" } << false;
        QTest::newRow("last directory stays") << QStringList { "present", "stuck" } << false;
        // Deleting it would make the other account's folder delete its server's files.
        QTest::newRow("directory synced by another account too") << QStringList { "present", "shared" } << false;
        // The rest goes, the other account's folder stays.
        QTest::newRow("directory holds another account's folder") << QStringList { "present", "holds" } << false;
        QTest::newRow("directory inside another account's folder") << QStringList { "inside" } << false;
    }

    void testRemoteWipe()
    {
        QFETCH(QStringList, folders);
        QFETCH(bool, success);
        holdRuns();
        // A folder of bob's with no relation to alice's directories, which must come through every
        // row untouched.
        Folder *bobs = addFolder(QStringLiteral("bobs"), QString(), _bob);
        QList<Folder *> remaining { bobs };
        QStringList dirs;
        QStringList stuckDirs;
        QStringList keptFiles; // of bob's folders in or around alice's
        QList<Folder *> resumed; // bob's folders in alice's: they sync once alice's are gone
        QList<Folder *> heldBack; // bob's folders around alice's: alice's files stay in them, unsynced
        // Held outside the loop so that the protections still apply when the wipe runs.
        std::vector<std::unique_ptr<Protection>> protections;
        for (int i = 0; i < folders.size(); ++i) {
            const QString bobsAlias = QStringLiteral("bobs%1").arg(i);
            QString outer;
            if (folders.at(i) == QLatin1String("inside")) {
                outer = freshDir();
                QVERIFY(Test::writeFile(outer + QLatin1String("b.txt"), "bob's"));
                keptFiles << outer + QLatin1String("b.txt");
            }
            // In the "inside" row alice's folder lies below a directory that becomes bob's; in all
            // other rows it gets a fresh directory of its own.
            Folder *f = addFolder(QStringLiteral("w%1").arg(i), outer.isEmpty() ? QString() : outer + QLatin1String("alice/"));
            QVERIFY(Test::writeFile(f->path() + QLatin1String("deep/file.txt"), "x"));
            if (!outer.isEmpty()) {
                heldBack << addFolder(bobsAlias, outer, _bob);
                remaining << heldBack.last();
                stuckDirs << f->path();
            }
            if (folders.at(i) == QLatin1String("holds")) {
                QVERIFY(Test::writeFile(f->path() + QLatin1String("in/bobs/b.txt"), "bob's"));
                keptFiles << f->path() + QLatin1String("in/bobs/b.txt");
                resumed << addFolder(bobsAlias, f->path() + QLatin1String("in/bobs/"), _bob);
                remaining << resumed.last();
                // One account's folder inside another's stops both of them from syncing, which is
                // why bob's inner folder is queued only after the wipe has taken alice's
                // connection away.
                QVERIFY(!f->canSync());
                QVERIFY(!resumed.last()->canSync());
            }
            // Alice's folders are queued where they can sync, so the wipe also has to take them
            // out of the queue.
            _man->scheduleFolder(f);
            if (folders.at(i) == QLatin1String("missing"))
                QVERIFY(QDir(f->path()).removeRecursively());
            if (folders.at(i) == QLatin1String("stuck")) {
                protections.push_back(std::make_unique<Protection>());
                if (!protections.back()->protect(f->path() + QLatin1String("deep/file.txt")))
                    QSKIP("no way to make a file impossible to remove here");
                stuckDirs << f->path();
            } else if (folders.at(i) == QLatin1String("shared")) {
                // Bob connects the very same directory. The wipe then removes alice's connection
                // but leaves the files, and reports failure because of them.
                remaining << addFolder(QStringLiteral("bobs%1").arg(i), f->path(), _bob);
                stuckDirs << f->path();
            } else if (outer.isEmpty()) {
                // Of a directory that holds bob's folder, only the rest can go. The check is
                // therefore on "deep", since the directory itself has to stay as the way to
                // in/bobs.
                dirs << (folders.at(i) == QLatin1String("holds") ? f->path() + QLatin1String("deep") : f->path());
            }
        }
        QSignalSpy done(_man.get(), &FolderMan::wipeDone);
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        // The wipe is finished when the call returns, so the signals can be counted without
        // waiting.
        _man->slotWipeFolderForAccount(_alice);
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).value<AccountState *>(), _alice);
        QCOMPARE(done.at(0).at(1).toBool(), success);
        // One announcement for all folders together, so a listener never sees a list that is only
        // half wiped.
        QCOMPARE(listChanged.count(), 1);
        // The map is sorted by alias, and "bobs", "bobs0", "bobs1" come in the same order in which
        // the list was filled. For { present, holds } it contains bobs and bobs1.
        QCOMPARE(_man->map().values(), remaining);
        // Bob's folders inside alice's are free again and queue themselves. All that alice had in
        // the queue is gone.
        QCOMPARE(_man->scheduleQueue(), resumed);
        for (Folder *outerFolder : qAsConst(heldBack)) {
            // Bob's folder around alice's stays blocked, because her files are still in it and
            // would otherwise go to his server.
            QVERIFY(!outerFolder->canSync());
            QVERIFY(outerFolder->syncResult().errorStrings().value(0).contains(QStringLiteral("holds files of another account")));
        }
        for (const QString &dir : dirs)
            QVERIFY2(!QFileInfo::exists(dir), qPrintable(dir));
        for (const QString &dir : stuckDirs)
            QVERIFY(QFileInfo::exists(dir + QLatin1String("deep/file.txt")));
        for (const QString &file : keptFiles)
            QCOMPARE(Test::readFile(file), QByteArray("bob's"));
        QVERIFY(!_alice->settings()->contains(QStringLiteral("Folders/w0/localPath")));
        QVERIFY(QFileInfo::exists(bobs->path()));
    }

    void testForgetAccountFolders()
    {
        holdRuns();
        Folder *f = addFolder(QStringLiteral("forget"));
        QVERIFY(Test::writeFile(f->path() + QLatin1String("keep.txt"), "x"));
        // The journal must exist before the call, so that its absence afterwards shows that it was
        // removed.
        QVERIFY(f->journalDb().isConnected());
        const QString journal = f->journalDb().databaseFilePath();
        const QString dir = f->path();
        QSignalSpy done(_man.get(), &FolderMan::wipeDone);
        _man->slotWipeDatabaseForAccount(_alice);
        QCOMPARE(done.count(), 1);
        // The local files stay, so the signal must not claim a wipe: the connection, the journal
        // and the settings entry are all that go.
        QCOMPARE(done.at(0).at(1).toBool(), false);
        QVERIFY(_man->map().isEmpty());
        QVERIFY(QFileInfo::exists(dir + QLatin1String("keep.txt")));
        QVERIFY(!QFileInfo::exists(journal));
        auto settings = _alice->settings();
        QVERIFY(!settings->contains(QStringLiteral("Folders/forget/localPath")));
        QVERIFY(!settings->contains(QStringLiteral("Multifolders/forget/localPath")));
    }

    // ---- loading ----

    void testSetupFoldersFromSettings()
    {
        const QString plain = freshDir();
        const QString relocated = freshDir();
        const QString multi = freshDir();
        // The main file and the two side files that SQLite keeps next to a database in WAL mode.
        // All three have to go when the journal is replaced.
        for (const char *suffix : { "", "-shm", "-wal" })
            QVERIFY(Test::writeFile(relocated + QLatin1String(".sync_x.db") + QLatin1String(suffix), "old"));
        QVERIFY(Test::writeFile(plain + QLatin1String("data.txt"), "mine"));
        {
            // The block ends the settings object, and with it the values are written out before
            // the manager reads them. The keys consist of the account id, the group and the alias.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/Folders/plain/localPath"), plain);
            settings->setValue(QStringLiteral("0/Folders/plain/targetPath"), QStringLiteral("/p"));
            settings->setValue(QStringLiteral("0/Folders/reloc/localPath"), relocated);
            settings->setValue(QStringLiteral("0/Folders/reloc/journalPath"), QStringLiteral(".sync_x.db"));
            settings->setValue(QStringLiteral("0/Multifolders/multi/localPath"), multi);
            settings->setValue(QStringLiteral("1/Folders/bobs/localPath"), multi);
            // There is no account 7, so this entry belongs to nobody and is not loaded.
            settings->setValue(QStringLiteral("7/Folders/orphan/localPath"), freshDir());
            // Without a local path the entry would stand for the file-system root.
            settings->setValue(QStringLiteral("0/Folders/rootless/targetPath"), QStringLiteral("/r"));
            settings->setValue(QStringLiteral("1/Multifolders/emptypath/localPath"), QString());
        }
        holdRuns();
        QSignalSpy listChanged(_man.get(), &FolderMan::folderListChanged);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder \"rootless\"")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder \"emptypath\"")));
        // Four of seven entries are loaded: plain, reloc, multi and bobs. The orphan has no
        // account, and the two others are skipped with a warning because they have no local path.
        QCOMPARE(_man->setupFolders(), 4);
        QCOMPARE(_man->map().keys(), (QStringList { "bobs", "multi", "plain", "reloc" }));
        QCOMPARE(listChanged.count(), 2); // emptied, then loaded

        Folder *p = _man->folder(QStringLiteral("plain"));
        // An entry without a journal path gets the default name for its account.
        QCOMPARE(p->_definition.journalPath, p->_definition.defaultJournalPath(_alice->account()));
        QCOMPARE(p->remotePath(), QStringLiteral("/p"));
        QVERIFY(p->_saveBackwardsCompatible);
        // For stored entries a missing key means that hidden files are ignored, whereas a folder
        // newly added in testHiddenFilesOption() does not ignore them.
        QVERIFY(p->ignoreHiddenFiles()); // stored without the key
        QCOMPARE(Test::readFile(plain + QLatin1String("data.txt")), QByteArray("mine"));

        Folder *r = _man->folder(QStringLiteral("reloc"));
        // The old relative name is replaced by the default one, in the folder and in the settings,
        // and the old database files are deleted with it.
        QCOMPARE(r->_definition.journalPath, r->_definition.defaultJournalPath(_alice->account()));
        QCOMPARE(_alice->settings()->value(QStringLiteral("Folders/reloc/journalPath")).toString(),
            r->_definition.journalPath);
        for (const char *suffix : { "", "-shm", "-wal" })
            QVERIFY(!QFileInfo::exists(relocated + QLatin1String(".sync_x.db") + QLatin1String(suffix)));
        QVERIFY(!r->_saveBackwardsCompatible);

        Folder *m = _man->folder(QStringLiteral("multi"));
        QVERIFY(!m->_saveBackwardsCompatible);

        // The queue follows the settings and not the aliases: first the "Folders" of account 0,
        // then its "Multifolders", then account 1. The folder reloc is loaded but not queued here.
        QCOMPARE(_man->scheduleQueue(), (QList<Folder *> { p, m, _man->folder("bobs") }));
        // The unusable entry stays in the file as it was.
        QCOMPARE(_alice->settings()->value(QStringLiteral("Folders/rootless/targetPath")).toString(), QStringLiteral("/r"));
        // Loading again rebuilds the same set.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder")));
        // The two unusable entries are still stored, so loading again warns about both again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder")));
        QCOMPARE(_man->setupFolders(), 4);
    }

    void testOldJournalOutsideTheFolder_data()
    {
        QTest::addColumn<QString>("journalPath");
        QTest::addColumn<bool>("throughLink"); // the path's first name in the folder is a link to the victim's folder
        QTest::addColumn<bool>("absolute"); // the path is taken in the victim's folder
        // Without a link the folder lies directly in the victim's directory, as "folder/". One
        // step up from it leads to the victim, and so does "sub/../../victim.db", which goes down
        // one step and up two.
        QTest::newRow("up and out") << QStringLiteral("../victim.db") << false << false;
        QTest::newRow("down and further up") << QStringLiteral("./sub/../../victim.db") << false << false;
        QTest::newRow("through a link") << QStringLiteral(".link/victim.db") << true << false;
        QTest::newRow("down and further up, without a dot") << QStringLiteral("sub/../../victim.db") << false << false;
        QTest::newRow("through a link, without a dot") << QStringLiteral("link/victim.db") << true << false;
        QTest::newRow("an absolute path to a file that is not a journal") << QStringLiteral("victim.db") << false << true;
    }

    // A stored relative journal path that leads out of the folder loses its entry; an absolute one stays, but
    // a file there that is not a journal is not taken for one. Nothing outside is deleted or changed.
    void testOldJournalOutsideTheFolder()
    {
        QFETCH(QString, journalPath);
        QFETCH(bool, throughLink);
        QFETCH(bool, absolute);
        const QString outside = freshDir();
        const QString local = throughLink ? freshDir() : outside + QLatin1String("folder/");
        // The subdirectory has to exist, or the paths through "sub/.." would not lead anywhere on
        // the disk.
        QVERIFY(QDir().mkpath(local + QLatin1String("sub")));
        // The first name of the journal path, ".link" or "link", becomes a link to the other
        // directory. Such a path contains no ".." and still leaves the folder.
        if (throughLink)
            QVERIFY(QFile::link(outside, local + journalPath.section(QLatin1Char('/'), 0, 0)));
        if (absolute)
            journalPath.prepend(outside);
        for (const char *suffix : { "", "-shm", "-wal" })
            QVERIFY(Test::writeFile(outside + QLatin1String("victim.db") + QLatin1String(suffix), "precious"));
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/Folders/out/localPath"), local);
            settings->setValue(QStringLiteral("0/Folders/out/journalPath"), journalPath);
        }
        holdRuns();
        if (!absolute)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Leaving the old journal .* outside the folder")));
        QCOMPARE(_man->setupFolders(), 1);

        Folder *f = _man->folder(QStringLiteral("out"));
        QVERIFY(f);
        // A relative path that leads outside is replaced by the default. An absolute path is kept
        // as it was stored.
        QCOMPARE(f->_definition.journalPath, absolute ? journalPath : f->_definition.defaultJournalPath(_alice->account()));
        MessageCapture capture;
        // The kept absolute path points to a plain text file, so the journal cannot be opened. In
        // the other rows the new default journal opens normally.
        QCOMPARE(f->journalDb().isConnected(), !absolute);
        for (const char *suffix : { "", "-shm", "-wal" })
            QCOMPARE(Test::readFile(outside + QLatin1String("victim.db") + QLatin1String(suffix)), QByteArray("precious"));
        // Besides the unchanged contents, the number of files is checked: three as before, so
        // nothing was renamed or added next to them either.
        QCOMPARE(QDir(outside).entryList({ QStringLiteral("victim.db*") }, QDir::Files | QDir::Hidden).size(), 3);
    }

    // Both accounts store a folder "same", and bob also one "same1": bob's "same" gets an alias free in the
    // manager and in his settings, and is stored under it, so that saving it overwrites and doubles nothing.
    void testStoredAliasOfAnotherAccount()
    {
        const QString alices = freshDir();
        const QString bobsSame = freshDir();
        const QString bobsSame1 = freshDir();
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/Folders/same/localPath"), alices);
            settings->setValue(QStringLiteral("1/Folders/same/localPath"), bobsSame);
            settings->setValue(QStringLiteral("1/Multifolders/same1/localPath"), bobsSame1);
        }
        holdRuns();
        QCOMPARE(_man->setupFolders(), 3);
        // Account 0 is loaded first and keeps "same". For bob's entry "same1" is free in the
        // manager at that moment, but his own settings already use it for another folder, so the
        // next free name is "same2".
        const QMap<QString, QString> expected { { "same", alices }, { "same1", bobsSame1 }, { "same2", bobsSame } };
        // Reads the manager's present map at every call, so it can be used again after the folders
        // have been rebuilt.
        const auto localPaths = [this] {
            QMap<QString, QString> paths;
            for (Folder *f : _man->map())
                paths.insert(f->alias(), f->_definition.localPath);
            return paths;
        };
        QCOMPARE(localPaths(), expected);
        QCOMPARE(_man->folder(QStringLiteral("same2"))->accountState(), _bob);

        // Pausing a folder saves it, which writes the entry under its new alias. Loading again
        // then shows whether anything was overwritten or stored twice.
        _man->folder(QStringLiteral("same2"))->setSyncPaused(true);
        _man->folder(QStringLiteral("same1"))->setSyncPaused(true);
        QCOMPARE(_man->setupFolders(), 3);
        QCOMPARE(localPaths(), expected);
        QVERIFY(_man->folder(QStringLiteral("same2"))->syncPaused());
        // The entry under the old alias has to be gone, or the folder would come back twice at the
        // next start.
        QVERIFY(!_bob->settings()->contains(QStringLiteral("Folders/same/localPath")));
    }

    // Only real nesting is refused, at any depth and in both directions. The same directory for
    // both accounts is allowed, and "inner2" is no part of "inner" although the text begins alike.
    void testNestedFoldersOfTwoAccounts_data()
    {
        QTest::addColumn<QString>("aliceDir"); // below one fresh directory
        QTest::addColumn<QString>("bobDir");
        QTest::addColumn<bool>("refused");
        QTest::newRow("bob's inside alice's") << "" << "inner/" << true;
        QTest::newRow("alice's inside bob's") << "inner/" << "" << true;
        QTest::newRow("deeper inside") << "" << "inner/deep/" << true;
        QTest::newRow("one folder for both accounts") << "" << "" << false;
        QTest::newRow("siblings with the same beginning") << "inner/" << "inner2/" << false;
    }

    // Stored folders of two accounts, one in the other, as earlier versions let them be: neither syncs (each
    // would send the other's files to its server), both say why, and once one goes the other syncs again.
    void testNestedFoldersOfTwoAccounts()
    {
        QFETCH(QString, aliceDir);
        QFETCH(QString, bobDir);
        QFETCH(bool, refused);
        const QString root = freshDir();
        const QString remote = QStringLiteral("nested%1").arg(_dirCount);
        // A file on the server for both users, so that a run has something to download. In the
        // refused rows its absence from the local folder shows that no run took place.
        for (const QString &user : { _server.user(), QStringLiteral("bob") })
            QVERIFY(_server.writeUserFile(user, remote + QLatin1String("/readme.txt"), "server"));
        QVERIFY(Test::writeOldFile(root + QLatin1String("a.txt"), "outer"));
        QVERIFY(Test::writeOldFile(root + QLatin1String("inner/deep/b.txt"), "inner"));
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/Folders/alice/localPath"), root + aliceDir);
            settings->setValue(QStringLiteral("0/Folders/alice/targetPath"), QLatin1Char('/') + remote);
            settings->setValue(QStringLiteral("1/Folders/bob/localPath"), root + bobDir);
            settings->setValue(QStringLiteral("1/Folders/bob/targetPath"), QLatin1Char('/') + remote);
        }
        holdRuns();
        QCOMPARE(_man->setupFolders(), 2);
        Folder *alice = _man->folder(QStringLiteral("alice"));
        Folder *bob = _man->folder(QStringLiteral("bob"));
        QVERIFY(alice && bob);
        // Both sides are held back and not just the one added later, since either one could carry
        // files to the wrong server.
        QCOMPARE(alice->canSync(), !refused);
        QCOMPARE(bob->canSync(), !refused);
        for (Folder *f : { alice, bob }) {
            const QStringList errors = f->syncResult().errorStrings();
            if (refused) {
                QCOMPARE(f->syncResult().status(), SyncResult::SetupError);
                QCOMPARE(errors.size(), 1);
                Folder *other = f == alice ? bob : alice;
                // Each folder's message names the path of the other one, so the user can see which
                // two are in conflict.
                QVERIFY2(errors.first().contains(QDir::toNativeSeparators(other->cleanPath())), qPrintable(errors.first()));
            } else {
                QVERIFY(errors.isEmpty());
            }
        }
        QCOMPARE(_man->scheduleQueue(), refused ? QList<Folder *>() : (QList<Folder *> { alice, bob }));

        // What runs, runs; no server gets the files of the other account's folder.
        while (!_man->scheduleQueue().isEmpty()) {
            // Each start takes the first folder off the queue, so the loop ends once all of them
            // have run. In the refused rows the queue is empty and nothing runs.
            Folder *next = _man->scheduleQueue().first();
            QSignalSpy finished(next, &Folder::syncFinished);
            _man->slotStartScheduledFolderSync();
            QVERIFY(finished.wait(30000));
        }
        // The inner file would reach alice's side under one of two names, depending on whether her
        // folder is the outer or the inner one.
        const bool aliceHasInner = QFileInfo::exists(_server.userFilePath(_server.user(), remote + QLatin1String("/inner/deep/b.txt")))
            || QFileInfo::exists(_server.userFilePath(_server.user(), remote + QLatin1String("/deep/b.txt")));
        const bool bobHasOuter = QFileInfo::exists(_server.userFilePath(QStringLiteral("bob"), remote + QLatin1String("/a.txt")));
        if (refused) {
            QVERIFY(!aliceHasInner);
            QVERIFY(!bobHasOuter);
            QVERIFY(!QFileInfo::exists(root + QLatin1String("readme.txt")));

            // With bob's connection gone, alice's folder syncs again, unless bob's files stay in it: then only
            // once they are moved away.
            const bool bobInside = !bobDir.isEmpty();
            // Copied now, because the removal destroys bob's folder and the path is still needed
            // for the message check.
            const QString bobPath = bob->cleanPath();
            _man->removeFolder(bob);
            // Removing the connection frees alice's folder only if it was the inner one. If bob's
            // files lie inside hers, they still hold it back.
            QCOMPARE(alice->canSync(), !bobInside);
            if (bobInside) {
                QVERIFY(_man->scheduleQueue().isEmpty());
                const QString error = alice->syncResult().errorStrings().value(0);
                QVERIFY2(error.contains(QDir::toNativeSeparators(bobPath)), qPrintable(error));
                QVERIFY(QDir().rename(root + QLatin1String("inner"), _env.path(QStringLiteral("moved-inner-%1").arg(_dirCount))));
                // Looking again is the job of the time scheduler. The answer comes later from a
                // search through the folder, hence the long wait instead of a direct check.
                _man->slotScheduleFolderByTime();
            }
            QTRY_VERIFY_WITH_TIMEOUT(alice->canSync(), 30000);
            QVERIFY(alice->syncResult().errorStrings().isEmpty());
            // A folder that is released queues itself; nobody has to schedule it.
            QCOMPARE(_man->scheduleQueue(), QList<Folder *> { alice });
        }
    }

    void testOtherAccountsFilesStayOut_data()
    {
        QTest::addColumn<QString>("end"); // how the inner folder's connection ends
        QTest::addColumn<bool>("otherAccount"); // of the inner folder
        QTest::newRow("remote wipe") << "wipe" << true;
        QTest::newRow("folder removed") << "remove" << true;
        QTest::newRow("account removed") << "account" << true;
        QTest::newRow("account's folders forgotten") << "forget" << true;
        QTest::newRow("entry gone from the configuration, then a start") << "restart" << true;
        // The same account's files may go to its server under the outer folder's name.
        QTest::newRow("inner folder of the same account removed") << "remove" << false;
    }

    // Alice's folder inside bob's: whichever way alice's connection ends, her files stay where they are and
    // never go to bob's server; bob's folder stays refused, also after a start, until they are moved away.
    void testOtherAccountsFilesStayOut()
    {
        QFETCH(QString, end);
        QFETCH(bool, otherAccount);
        holdRuns();
        const QString outer = freshDir();
        const QString remote = QStringLiteral("outer%1").arg(_dirCount);
        QVERIFY(_server.writeUserFile(QStringLiteral("bob"), remote + QLatin1String("/readme.txt"), "server"));
        QVERIFY(Test::writeOldFile(outer + QLatin1String("bobs.txt"), "bob's"));
        // Comma and blank belong to the directory's name. The refusal further down must quote the
        // name whole, also after the folder has been loaded from the settings again.
        QVERIFY(Test::writeOldFile(outer + QLatin1String("alice, inner/plan.txt"), "alice's"));
        Folder *bob = addFolder(QStringLiteral("bob"), outer, _bob, QLatin1Char('/') + remote);
        // In the last row both folders belong to bob. Nesting blocks them while both exist, but
        // there the files left behind are his own.
        Folder *inner = addFolder(QStringLiteral("inner"), outer + QLatin1String("alice, inner/"), otherAccount ? _alice : _bob,
            QStringLiteral("/inner%1").arg(_dirCount));
        QVERIFY(!bob->canSync());
        QVERIFY(!inner->canSync());

        if (end == QLatin1String("wipe")) {
            _man->slotWipeFolderForAccount(_alice);
        } else if (end == QLatin1String("remove")) {
            _man->removeFolder(inner);
        } else if (end == QLatin1String("account")) {
            _man->slotRemoveFoldersForAccount(_alice);
        } else if (end == QLatin1String("forget")) {
            _man->slotWipeDatabaseForAccount(_alice);
        } else {
            // The entry is taken out of the settings behind the manager's back, and loading again
            // stands for the next start of the program.
            _alice->settings()->remove(QStringLiteral("Folders/inner"));
            QCOMPARE(_man->setupFolders(), 1);
            // Loading rebuilds every Folder object, so the old pointer is dead and has to be
            // fetched anew. The same holds after each setupFolders() below.
            bob = _man->folder(QStringLiteral("bob"));
        }
        QCOMPARE(_man->map().keys(), QStringList { "bob" });
        // The file survives every way of ending, even the remote wipe: a directory inside another
        // account's folder is left in place there.
        QCOMPARE(Test::readFile(outer + QLatin1String("alice, inner/plan.txt")), QByteArray("alice's"));

        const auto uploaded = [&](const QString &name) {
            return QFileInfo::exists(_server.userFilePath(QStringLiteral("bob"), remote + QLatin1Char('/') + name));
        };
        // Runs the queue to its end, folder by folder. A failing QVERIFY in here returns only from
        // the lambda; QtTest still records the failure, but the test itself goes on.
        const auto runQueue = [&] {
            while (!_man->scheduleQueue().isEmpty()) {
                QSignalSpy finished(_man->scheduleQueue().first(), &Folder::syncFinished);
                _man->slotStartScheduledFolderSync();
                QVERIFY(finished.wait(30000));
            }
        };
        if (!otherAccount) {
            QVERIFY(bob->canSync());
            runQueue();
            QVERIFY(uploaded(QStringLiteral("alice, inner/plan.txt")));
            return;
        }

        // Nothing lifts the refusal: not the time scheduler, not a new start.
        for (int round = 0; round < 2; ++round) {
            _man->slotScheduleFolderByTime();
            _man->scheduleFolder(bob);
            QVERIFY(!bob->canSync());
            QVERIFY(_man->scheduleQueue().isEmpty());
            const QString error = bob->syncResult().errorStrings().value(0);
            QVERIFY2(error.contains(QStringLiteral("holds files of another account in %1")
                                        .arg(QDir::toNativeSeparators(bob->cleanPath() + QLatin1String("/alice, inner")))),
                qPrintable(error));
            QCOMPARE(_man->setupFolders(), 1);
            bob = _man->folder(QStringLiteral("bob"));
        }
        QVERIFY(!uploaded(QStringLiteral("bobs.txt")));

        // Moved out of bob's folder, alice's files no longer hold it back once the folder was looked through;
        // the rest of it syncs.
        QVERIFY(QDir().rename(outer + QLatin1String("alice, inner"), _env.path(QStringLiteral("moved-%1").arg(_dirCount))));
        // The pass of the time scheduler starts the search. Until it has gone through the folder,
        // bob stays held, and only a finished search without a find releases him.
        _man->slotScheduleFolderByTime();
        QTRY_VERIFY_WITH_TIMEOUT(bob->canSync(), 30000);
        QVERIFY(bob->syncResult().errorStrings().isEmpty());
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { bob });
        runQueue();
        QVERIFY(uploaded(QStringLiteral("bobs.txt")));
        // The files were moved out before the run, so bob's server received everything else and
        // not these.
        QVERIFY(!uploaded(QStringLiteral("alice, inner/plan.txt")));
    }

    // Covers a plain rename, a move to a greater depth, a restart in between, and a new directory
    // that takes the old name.
    void testOtherAccountsFilesMovedInsideStayOut_data()
    {
        QTest::addColumn<QString>("to"); // where alice's directory goes inside bob's folder
        QTest::addColumn<bool>("restart"); // a start after the move
        QTest::addColumn<bool>("newAtOldName"); // the user makes a new directory under the old name
        QTest::newRow("renamed") << "renamed" << false << false;
        QTest::newRow("moved into a subfolder") << "sub/deeper/alice" << false << false;
        QTest::newRow("renamed, then a start") << "renamed" << true << false;
        QTest::newRow("renamed, a new directory under the old name") << "renamed" << false << true;
    }

    // Alice's files stay hers wherever the user puts them in bob's folder: bob's folder syncs again only once
    // they are out of it.
    void testOtherAccountsFilesMovedInsideStayOut()
    {
        QFETCH(QString, to);
        QFETCH(bool, restart);
        QFETCH(bool, newAtOldName);
        holdRuns();
        const QString outer = freshDir();
        const QString remote = QStringLiteral("outer%1").arg(_dirCount);
        QVERIFY(Test::writeOldFile(outer + QLatin1String("bobs.txt"), "bob's"));
        QVERIFY(Test::writeOldFile(outer + QLatin1String("alice/plan.txt"), "alice's"));
        QVERIFY(QDir().mkpath(outer + QLatin1String("sub/deeper")));
        Folder *bob = addFolder(QStringLiteral("bob"), outer, _bob, QLatin1Char('/') + remote);
        Folder *inner = addFolder(QStringLiteral("inner"), outer + QLatin1String("alice/"), _alice,
            QStringLiteral("/inner%1").arg(_dirCount));
        // Ends the connection but leaves the files, and from here on the manager remembers the
        // directory as holding another account's files.
        _man->removeFolder(inner);
        QVERIFY(!bob->canSync());

        const QString moved = outer + to;
        QVERIFY(QDir().rename(outer + QLatin1String("alice"), moved));
        // The new directory has the remembered path but is a different one. The search goes by
        // identity, so it has to find the renamed directory and not be content with the name.
        if (newAtOldName)
            QVERIFY(Test::writeOldFile(outer + QLatin1String("alice/bobs-too.txt"), "bob's"));
        if (restart) {
            QCOMPARE(_man->setupFolders(), 1);
            bob = _man->folder(QStringLiteral("bob"));
        }
        // Starts the search for the directory that is no longer at its remembered place.
        _man->slotScheduleFolderByTime();

        // The refusal names the place the files went to, once it is found, and holds at every later look.
        const QString named =
            QStringLiteral("holds files of another account in %1").arg(QDir::toNativeSeparators(QDir::cleanPath(moved)));
        QTRY_VERIFY2_WITH_TIMEOUT(bob->syncResult().errorStrings().value(0).contains(named),
            qPrintable(bob->syncResult().errorStrings().value(0)), 30000);
        // Looks twice, with a reload after each pass, so a place once found must neither be
        // forgotten nor lost from the settings.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(!bob->canSync());
            _man->slotScheduleFolderByTime();
            // A search started by the pass before gets time to end and to report, so the second
            // check also covers the state after its answer.
            QTest::qWait(100);
            QVERIFY(!bob->canSync());
            QVERIFY(_man->scheduleQueue().isEmpty());
            QCOMPARE(_man->setupFolders(), 1);
            bob = _man->folder(QStringLiteral("bob"));
        }
        QVERIFY2(bob->syncResult().errorStrings().value(0).contains(named),
            qPrintable(bob->syncResult().errorStrings().value(0)));

        // Moved out, they no longer hold the folder back.
        QVERIFY(QDir().rename(moved, _env.path(QStringLiteral("out-%1").arg(_dirCount))));
        _man->slotScheduleFolderByTime();
        QTRY_VERIFY_WITH_TIMEOUT(bob->canSync(), 30000);
        QVERIFY(bob->syncResult().errorStrings().isEmpty());
        QCOMPARE(_man->scheduleQueue(), QList<Folder *> { bob });
    }

    // A search that ended unread, for the directory came back meanwhile, tells nothing about a later move: the
    // directory is sought anew, and the folder stays held meanwhile.
    void testOtherAccountsFilesSoughtAgainAfterAnUnreadSearch()
    {
        holdRuns();
        const QString outer = freshDir();
        QVERIFY(Test::writeOldFile(outer + QLatin1String("bobs.txt"), "bob's"));
        QVERIFY(Test::writeOldFile(outer + QLatin1String("alice/plan.txt"), "alice's"));
        Folder *bob = addFolder(QStringLiteral("bob"), outer, _bob, QStringLiteral("/outer%1").arg(_dirCount));
        Folder *inner = addFolder(QStringLiteral("inner"), outer + QLatin1String("alice/"), _alice,
            QStringLiteral("/inner%1").arg(_dirCount));
        _man->removeFolder(inner);
        QVERIFY(!bob->canSync());

        // Out of the folder while it is searched for, back before the search's end is heard of.
        const QString away = _env.path(QStringLiteral("away-%1").arg(_dirCount));
        QVERIFY(QDir().rename(outer + QLatin1String("alice"), away));
        // The spy has to be in place before the pass that starts the search.
        QSignalSpy searched(_man->_directorySearch, &DirectorySearch::walkEnded);
        _man->slotScheduleFolderByTime();
        // Waits for the walk in the pool's thread without running the event loop. The walk thus
        // finishes while the directory is away, but its message is not delivered yet.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(QDir().rename(away, outer + QLatin1String("alice")));
        // Only this wait lets the message through, and by then the directory is back in its place.
        // Its "not found" must not release bob's folder.
        QVERIFY(searched.wait(30000));
        QVERIFY(!bob->canSync());

        const QString renamed = outer + QLatin1String("renamed");
        QVERIFY(QDir().rename(outer + QLatin1String("alice"), renamed));
        // The directory is missing at its place again, this time because it was renamed. The
        // result of the earlier walk must not be used for it.
        _man->slotScheduleFolderByTime();
        QVERIFY(!bob->canSync());
        const QString named =
            QStringLiteral("holds files of another account in %1").arg(QDir::toNativeSeparators(QDir::cleanPath(renamed)));
        QTRY_VERIFY2_WITH_TIMEOUT(bob->syncResult().errorStrings().value(0).contains(named),
            qPrintable(bob->syncResult().errorStrings().value(0)), 30000);
        QVERIFY(!bob->canSync());
    }

    void testOtherAccountsDirectoryHeldWhereItStands_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("replaced by a copy of itself") << "copy";
        QTest::newRow("its disk attached again under another device number") << "device";
        QTest::newRow("its numbers alone remembered, its disk attached again under another") << "device, numbers";
    }

    // A directory with another account's files that still stands where it was remembered holds the folder,
    // whatever its identity on the disk says now; the identity it has now is the one looked for from then on.
    void testOtherAccountsDirectoryHeldWhereItStands()
    {
        QFETCH(QString, change);
        const QString outer = freshDir();
        const QString alice = outer + QLatin1String("alice/");
        Folder *bob = bobHoldingAlicesDirectory(outer);
        QVERIFY(bob);
        // Paths and identities are kept in two lists that belong together entry by entry; here
        // each has one.
        QCOMPARE(bob->otherAccountFolders(), QStringList { alice });
        const QString remembered = bob->otherAccountFolderIds().value(0);
        QCOMPARE(remembered, DirectorySearch::identityOf(alice));

        if (change == QLatin1String("copy")) {
            // The copy is made while the original still exists, so the two cannot share an inode
            // number. After the rename it stands under the remembered path with another identity.
            const QString copy = outer + QLatin1String("alice copy/");
            QVERIFY(QDir().mkpath(copy));
            QVERIFY(QFile::copy(alice + QLatin1String("plan.txt"), copy + QLatin1String("plan.txt")));
            QVERIFY(QDir(alice).removeRecursively());
            QVERIFY(QDir().rename(copy, alice));
            QVERIFY(DirectorySearch::identityOf(alice) != remembered);
        } else {
            // What was remembered while the disk had another device number.
            const QString device = remembered.section(QLatin1Char(':'), 0, 0);
            QString before = QString::number(device.toULongLong() + 1) + remembered.mid(device.size());
            if (change == QLatin1String("device, numbers"))
                before = before.section(QLatin1Char('/'), 0, 0);
            // The path stays the same and only the remembered identity is changed, which has the
            // same effect as a disk that came back under a new device number.
            bob->setOtherAccountFolders({ alice }, { before });
        }

        const QString named =
            QStringLiteral("holds files of another account in %1").arg(QDir::toNativeSeparators(QDir::cleanPath(alice)));
        _man->slotScheduleFolderByTime();
        // The remembered identity is replaced by the present one as soon as the directory has been
        // looked at in its place.
        QTRY_COMPARE_WITH_TIMEOUT(bob->otherAccountFolderIds(), QStringList { DirectorySearch::identityOf(alice) }, 30000);
        QCOMPARE(bob->otherAccountFolders(), QStringList { alice });
        for (int round = 0; round < 2; ++round) {
            QVERIFY(!bob->canSync());
            const QString refusal = bob->syncResult().errorStrings().value(0);
            QVERIFY2(refusal.contains(named), qPrintable(refusal));
            QVERIFY(_man->scheduleQueue().isEmpty());
            QCOMPARE(_man->setupFolders(), 1);
            bob = _man->folder(QStringLiteral("bob"));
            _man->slotScheduleFolderByTime();
        }

        // Renamed now, it is found by the identity it has now; moved out, it no longer holds the folder.
        const QString renamed = outer + QLatin1String("renamed/");
        // Only with the renewed identity can the directory be found now; a search for the old one
        // would come up empty and release the folder.
        QVERIFY(QDir().rename(alice, renamed));
        _man->slotScheduleFolderByTime();
        QTRY_COMPARE_WITH_TIMEOUT(bob->otherAccountFolders(), QStringList { renamed }, 30000);
        QVERIFY(!bob->canSync());
        QVERIFY(QDir().rename(renamed, _env.path(QStringLiteral("out-%1").arg(_dirCount))));
        _man->slotScheduleFolderByTime();
        QTRY_VERIFY_WITH_TIMEOUT(bob->canSync(), 30000);
    }

    // A deleted directory of another account's files holds nothing any more, also when a directory made since
    // in the folder got its inode number: the number is not all an identity says.
    void testOtherAccountsDirectoryGoneThoughItsNumberIsReused()
    {
        const QString outer = freshDir();
        const QString alice = outer + QLatin1String("alice/");
        Folder *bob = bobHoldingAlicesDirectory(outer);
        QVERIFY(bob);

        // Deleted, and a new directory has its number: as the settings have it when the file system handed the
        // freed inode number to the next directory made (which has another birth and generation).
        QVERIFY(QDir(alice).removeRecursively());
        const QString made = outer + QLatin1String("made later/");
        QVERIFY(QDir().mkpath(made));
        // Only device and inode number of the new directory, without the birth and generation that
        // would tell it apart.
        const QString numbers = DirectorySearch::identityOf(made).section(QLatin1Char('/'), 0, 0);
        {
            const auto settings = _bob->settings();
            // The settings keep the identity under two keys: one with the numbers alone and one
            // with the full form. The full one gets a birth and generation that the new directory
            // does not have.
            settings->setValue(QStringLiteral("Folders/bob/otherAccountFolderIds"), QStringList { numbers });
            settings->setValue(QStringLiteral("Folders/bob/otherAccountFolderIdentities"),
                QStringList { numbers + QLatin1String("/b1.1/g1") });
        }
        QCOMPARE(_man->setupFolders(), 1);
        bob = _man->folder(QStringLiteral("bob"));
        // Right after loading, the entry still holds the folder. It takes a search to show that
        // the directory is gone.
        QCOMPARE(bob->otherAccountFolders(), QStringList { alice });
        QVERIFY(!bob->canSync());

        _man->slotScheduleFolderByTime();
        // The numbers match "made later", but birth and generation do not, so the search does not
        // take it for alice's directory and bob's folder is released.
        QTRY_VERIFY2_WITH_TIMEOUT(bob->canSync(), qPrintable(bob->syncResult().errorStrings().value(0)), 30000);
        QVERIFY(bob->otherAccountFolders().isEmpty());
    }

    void testDirectorySearchFollowsNoLink_data()
    {
        QTest::addColumn<QString>("swapped"); // replaced by a link right before the walk enters this directory
        QTest::addColumn<QString>("link"); // which one
        QTest::newRow("a directory, before it is entered") << "a" << "a";
        QTest::newRow("the directory above, before one below it is entered") << "a/b" << "a";
    }

    // The search looks for a directory below its root, never through a link: not one there from the start, nor
    // one that replaced a directory while it walked.
    void testDirectorySearchFollowsNoLink()
    {
        QFETCH(QString, swapped);
        QFETCH(QString, link);
        const QString root = freshDir();
        const QString outside = freshDir();
        // The directory sought lies outside the root at "b/sought". Once a link replaces "a", the
        // path "a/b/sought" would lead exactly there.
        QVERIFY(QDir().mkpath(outside + QLatin1String("b/sought")));
        QVERIFY(QDir().mkpath(root + QLatin1String("a/b")));
        QVERIFY(QFile::link(QDir::cleanPath(outside), root + QLatin1String("there from the start")));
        const QString id = DirectorySearch::identityOf(outside + QLatin1String("b/sought"));
        QVERIFY(!id.isEmpty());

        std::atomic_bool cancelled { false };
        QString found;
        QStringList entered;
        // Called by the search with the path of each directory right before it is entered. At the
        // chosen one a directory is swapped for a link, which is the narrowest moment between
        // looking and entering.
        const auto swap = [&](const QString &path) {
            entered << path;
            if (path != root + swapped)
                return;
            const QString target = root + link;
            // In the second row the walk is about to enter "a/b" when "a" itself is replaced. The
            // path to be entered looks unchanged but now leads through the link to the outside.
            QVERIFY(QDir(target).removeRecursively());
            QVERIFY(QFile::link(QDir::cleanPath(outside), target));
        };
        QCOMPARE(DirectorySearch::find(root, id, cancelled, &found, swap), DirectorySearch::Outcome::Nowhere);
        QVERIFY2(found.isEmpty(), qPrintable(found));
        // Proves that the walk reached the chosen directory and the swap took place. Without it,
        // finding nothing could also mean that the situation never arose.
        QVERIFY2(entered.contains(root + swapped), qPrintable(entered.join(QLatin1String(", "))));

        // Moved below the root, it is found there.
        QVERIFY(QDir().mkpath(root + QLatin1String("c")));
        // A rename keeps the directory's identity, so the id taken outside is still the right one
        // below the root.
        QVERIFY(QDir().rename(outside + QLatin1String("b/sought"), root + QLatin1String("c/sought")));
        QCOMPARE(DirectorySearch::find(root, id, cancelled, &found), DirectorySearch::Outcome::Found);
        // A found path ends in a slash, like the local paths of the folders.
        QCOMPARE(found, root + QLatin1String("c/sought/"));
    }

    void testSetupFoldersFromNothing()
    {
        QCOMPARE(_man->setupFolders(), 0);
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        // Loading from empty settings must not write account groups, since these would look like
        // existing entries at the next start.
        QVERIFY(settings->childGroups().isEmpty());
    }

    void testMigrationOfOldFiles()
    {
        // The old layout keeps one INI file for each folder in the directory "folders", apart from
        // the accounts' settings.
        const QString oldDir = ConfigFile().configPath() + QLatin1String("folders");
        QDir(oldDir).removeRecursively();
        QDir().mkpath(oldDir);
        const QString good = freshDir();
        const QString other = freshDir();
        // Writes one such file. A null backend leaves the key out altogether, and the QSettings
        // object is written to disk when the lambda ends.
        const auto writeOld = [&](const QString &file, const QString &group, const QString &backend,
                                  const QString &local, const QStringList &blackList) {
            QSettings s(oldDir + QLatin1Char('/') + file, QSettings::IniFormat);
            s.beginGroup(group);
            s.setValue(QStringLiteral("localPath"), local);
            if (!backend.isNull())
                s.setValue(QStringLiteral("backend"), backend);
            s.setValue(QStringLiteral("targetPath"), QStringLiteral("/remote/dir"));
            s.setValue(QStringLiteral("paused"), false);
            s.setValue(QStringLiteral("blackList"), blackList);
        };
        // A slash cannot be part of a file name or of a settings group, so the alias "a/b" appears
        // escaped in both places.
        writeOld(QStringLiteral("a__SLASH__b"), QStringLiteral("a__SLASH__b"), QStringLiteral("kestrum"), good,
            { QStringLiteral("skip/") });
        // Here the file and the group inside it have different names. The alias comes from the
        // group.
        writeOld(QStringLiteral("renamed"), QStringLiteral("group"), QStringLiteral("kestrum"), other, {});
        writeOld(QStringLiteral("obsolete"), QStringLiteral("obsolete"), QStringLiteral("legacy"), freshDir(), {});
        writeOld(QStringLiteral("nobackend"), QStringLiteral("nobackend"), QString(), freshDir(), {});
        writeOld(QStringLiteral("nolocal"), QStringLiteral("nolocal"), QStringLiteral("kestrum"), QString(), {});

        holdRuns();
        // One warning for the backend "legacy" and one for the file without any backend. The third
        // warning is for the entry without a local path, so two of five files are loaded.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^obsolete configuration of type")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^obsolete configuration of type")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder \"nolocal\"")));
        QCOMPARE(_man->setupFolders(), 2);
        QCOMPARE(_man->map().keys(), (QStringList { "a/b", "group" }));
        Folder *ab = _man->folder(QStringLiteral("a/b"));
        QCOMPARE(ab->remotePath(), QStringLiteral("remote/dir"));
        QVERIFY(!ab->_definition.journalPath.isEmpty());
        bool ok = false;
        // The list of excluded directories moves from the old file into the folder's journal.
        QCOMPARE(ab->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { "skip/" });
        QVERIFY(ok);
        // For a__SLASH__b the list is taken out of the old file after the move, whereas the file
        // "renamed" still has its own.
        QVERIFY(!QSettings(oldDir + QLatin1String("/a__SLASH__b"), QSettings::IniFormat).contains(QStringLiteral("a__SLASH__b/blackList")));
        QVERIFY(QSettings(oldDir + QLatin1String("/renamed"), QSettings::IniFormat).contains(QStringLiteral("group/blackList")));
        QCOMPARE(_man->scheduleQueue().size(), 2);

        // The accounts were saved, so the next start reads the current layout.
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QVERIFY(settings->childGroups().contains(QStringLiteral("0")));
        // In the new layout the alias is stored in its escaped form as well, because a slash would
        // open a subgroup.
        QVERIFY(settings->contains(QStringLiteral("0/Folders/a__SLASH__b/localPath")));

        // An old file asked for by its plain alias is found under its escaped name.
        QVERIFY(_man->setupFolderFromOldConfigFile(QStringLiteral("a/b"), _alice));
        QCOMPARE(_man->setupFolderFromOldConfigFile(QStringLiteral("missing"), _alice), nullptr);
        // A missing file and a missing account both give a null pointer.
        QCOMPARE(_man->setupFolderFromOldConfigFile(QStringLiteral("renamed"), nullptr), nullptr);
        // The directory lies in the shared configuration path, and a later test that loads folders
        // must not migrate these files again.
        QDir(oldDir).removeRecursively();
    }

    void testSyncFolderList()
    {
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("1/Folders/bobs/localPath"), QStringLiteral("/b"));
        }
        // The list does not include account 1, so with only bob's entry stored it is empty.
        QVERIFY(_man->syncFolderList().isEmpty());
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/Folders/a/localPath"), QStringLiteral("/a"));
            settings->setValue(QStringLiteral("0/Folders/a/targetPath"), QStringLiteral("t/"));
            settings->setValue(QStringLiteral("0/Folders/a/paused"), true);
            settings->setValue(QStringLiteral("0/Multifolders/m/localPath"), QStringLiteral("/m"));
            settings->setValue(QStringLiteral("0/Folders/nolocal/paused"), true);
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipping the folder \"nolocal\"")));
        const QList<QVariant> list = _man->syncFolderList();
        // One of three entries for account 0 is listed: those under "Multifolders" are left out,
        // and the one without a local path is skipped with a warning.
        QCOMPARE(list.size(), 1);
        const QVariantMap a = list.at(0).toMap();
        QCOMPARE(a.value(QStringLiteral("alias")).toString(), QStringLiteral("a"));
        // Both paths come back in normal form: the local one gets a slash at the end, and the
        // remote "t/" becomes "/t".
        QCOMPARE(a.value(QStringLiteral("localPath")).toString(), QStringLiteral("/a/"));
        QCOMPARE(a.value(QStringLiteral("targetPath")).toString(), QStringLiteral("/t"));
        QCOMPARE(a.value(QStringLiteral("paused")).toBool(), true);
        // The key was not stored, and the list reports the same default as loading does.
        QCOMPARE(a.value(QStringLiteral("ignoreHiddenFiles")).toBool(), true);
    }
};

// With widgets in use this creates a QApplication, which the test with the message box needs. The
// include below it brings in the meta-object code for the class, as a Q_OBJECT class declared in a
// .cpp file requires.
QTEST_MAIN(TestFolderMan)
#include "testfolderman.moc"
