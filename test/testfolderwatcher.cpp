/*
 * Makes real changes to a temporary directory tree and checks which signals a FolderWatcher emits
 * for them. Each test, and each data row, gets a fresh tree, watcher and spy, set up in that order
 * and torn down in reverse. A test changes the disk or hands a batch straight to the watcher, lets
 * the event loop run through `waitFor()` and `settle()`, then compares the paths the spy recorded.
 * Time for the repeat rule comes from `_now`, which the tests advance by hand, so its limits can
 * be checked to the millisecond without sleeping.
 */
#include "folderwatcher.h"
#include "testhelpers.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;
using namespace std::chrono_literals;

// The folder watcher on real inotify events: what it reports for each kind of change, new and moved
// directories, the queue overflow, and the rule that drops a repeated batch within a second.
class TestFolderWatcher : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    QString _root; // watched, no trailing "/"
    // Calls back into this object for the time, so it must not outlive it.
    std::unique_ptr<FolderWatcher> _watcher;
    std::unique_ptr<QSignalSpy> _changed;
    // Not reset in `init()`: it only grows from test to test, which does no harm because every
    // test has a new watcher.
    std::chrono::milliseconds _now { 100000 };

    QString path(const QString &rel) const { return _root + QLatin1Char('/') + rel; }

    // Everything the spy holds since it was made or last cleared, as absolute paths. Order and
    // repeats are lost, so tests that care how often a path was reported use the spy's count
    // instead.
    QSet<QString> reported() const
    {
        QSet<QString> out;
        for (const QList<QVariant> &args : *_changed)
            out.insert(args.at(0).toString());
        return out;
    }

    // Waits until every one of @p paths (relative) has been reported.
    bool waitFor(const QStringList &paths)
    {
        // The wait is for a superset: further reported paths do not make it fail, and paths
        // reported before the call count too. Tests that need an exact set clear the spy first and
        // compare `reported()` afterwards.
        QSet<QString> wanted;
        for (const QString &p : paths)
            wanted.insert(path(p));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            if (reported().contains(wanted))
                return true;
            // Runs the event loop, without which no inotify event would reach the watcher and the
            // loop would just time out.
            QTest::qWait(10);
        }
        qWarning() << "reported:" << reported() << "wanted:" << wanted;
        return false;
    }

    // Events that are still under way arrive; nothing more is expected.
    void settle()
    {
        // Each pass ends when nothing is pending or after 20 ms, so this takes about 100 ms at
        // most. The later passes pick up what the earlier ones caused.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // The clock only moves when a test says so, so that two events never count as one by the repeat rule.
    void step() { _now += 2000ms; }

    // Changes only the times of the file, not its content, so the watcher has nothing but an
    // attribute change to go by.
    static bool setMtime(const QString &file, qint64 secs)
    {
        const struct timespec times[2] = { { time_t(secs), 0 }, { time_t(secs), 0 } };
        return ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0) == 0;
    }

private slots:
    void init()
    {
        // The watched folder is a subfolder of the temporary one. That leaves room beside it, on
        // the same file system, for trees that tests move in or out with a single rename.
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
        _root = QDir::cleanPath(_tmp->filePath(QStringLiteral("sync")));
        // The tree is complete before the watcher exists, so making it causes no reports that a
        // test would have to filter out.
        QVERIFY(QDir().mkpath(path(QStringLiteral("existing/deep"))));
        QVERIFY(Test::writeFile(path(QStringLiteral("existing/deep/f.txt")), "x"));
        QVERIFY(Test::writeFile(path(QStringLiteral("top.txt")), "x"));

        _watcher = std::make_unique<FolderWatcher>(nullptr, [this] { return _now; });
        _changed = std::make_unique<QSignalSpy>(_watcher.get(), &FolderWatcher::pathChanged);
        // Passed with a trailing "/" on purpose, while `_root` has none: the paths reported later
        // must come out the same either way.
        _watcher->init(_root + QLatin1Char('/'));
        QVERIFY(_watcher->isReliable());
    }

    void cleanup()
    {
        // The spy goes before the object it listens to, and the watcher before the folder, so that
        // deleting the tree is not seen as one more change.
        _changed.reset();
        _watcher.reset();
        _tmp.reset();
    }

    // An action is a verb and one or two paths relative to the root, split at spaces, so no name
    // here may contain one. The expected paths are those that must be reported; others may be.
    void testChange_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("new file") << "create new.txt" << QStringList { "new.txt" };
        QTest::newRow("new file deep") << "create existing/deep/n.txt" << QStringList { "existing/deep/n.txt" };
        QTest::newRow("edited file") << "write top.txt" << QStringList { "top.txt" };
        QTest::newRow("touched file") << "touch existing/deep/f.txt" << QStringList { "existing/deep/f.txt" };
        QTest::newRow("removed file") << "remove top.txt" << QStringList { "top.txt" };
        QTest::newRow("renamed file") << "rename top.txt existing/moved.txt"
                                      << QStringList { "top.txt", "existing/moved.txt" };
        QTest::newRow("new empty folder") << "mkdir fresh" << QStringList { "fresh" };
        QTest::newRow("removed folder") << "rmtree existing" << QStringList { "existing", "existing/deep", "existing/deep/f.txt" };
        QTest::newRow("hidden file") << "create .hidden" << QStringList { ".hidden" };
        const QString marked = QChar(0xfeff) + QStringLiteral("m.txt"); // the byte-order mark is part of the name
        QTest::newRow("name beginning with a byte-order mark") << "create " + marked << QStringList { marked };
        QTest::newRow("name beginning with a byte-order mark, deep")
            << "create existing/" + marked << QStringList { "existing/" + marked };
    }

    // Carries out one action and waits for its paths. A verb that matches no branch changes
    // nothing, so its row would fail by timing out in `waitFor()`.
    void testChange()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, expected);

        const QStringList a = action.split(QLatin1Char(' '));
        const QString verb = a.at(0);
        if (verb == QLatin1String("create") || verb == QLatin1String("write"))
            QVERIFY(Test::writeFile(path(a.at(1)), "changed"));
        else if (verb == QLatin1String("touch"))
            QVERIFY(setMtime(path(a.at(1)), 1600000000));
        else if (verb == QLatin1String("remove"))
            QVERIFY(QFile::remove(path(a.at(1))));
        else if (verb == QLatin1String("rename"))
            QVERIFY(QFile::rename(path(a.at(1)), path(a.at(2))));
        else if (verb == QLatin1String("mkdir"))
            QVERIFY(QDir().mkdir(path(a.at(1))));
        else if (verb == QLatin1String("rmtree"))
            QVERIFY(QDir(path(a.at(1))).removeRecursively());
        QVERIFY(waitFor(expected));
        // Late reports have to be in the spy too before the check of every path below.
        settle();
        // Nothing outside the folder, and no trailing "/".
        for (const QString &p : reported())
            QVERIFY2(p.startsWith(_root + QLatin1Char('/')) && !p.endsWith(QLatin1Char('/')), qPrintable(p));
    }

    // Each level is made only after the one above it was reported, so every step depends on the
    // watcher having added a watch for a folder that did not exist at the start.
    void testNewFolderIsWatched()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("a"))));
        QVERIFY(waitFor({ QStringLiteral("a") }));
        step();
        QVERIFY(QDir().mkpath(path(QStringLiteral("a/b"))));
        QVERIFY(waitFor({ QStringLiteral("a/b") }));
        step();
        QVERIFY(Test::writeFile(path(QStringLiteral("a/b/c.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("a/b/c.txt") }));
    }

    void testTreeMovedInIsReportedAndWatched()
    {
        // A whole tree appears at once: its contents existed before any watch could see them being made.
        const QString outside = _tmp->filePath(QStringLiteral("outside"));
        // Nothing makes "outside" or its subfolders beforehand: the test relies on the helper
        // creating missing parent folders.
        QVERIFY(Test::writeFile(outside + QLatin1String("/x/y/deep.txt"), "x"));
        QVERIFY(Test::writeFile(outside + QLatin1String("/top.txt"), "x"));
        QVERIFY(QFile::rename(outside, path(QStringLiteral("in"))));
        QVERIFY(waitFor({ "in", "in/top.txt", "in/x", "in/x/y", "in/x/y/deep.txt" }));

        step();
        _changed->clear();
        QVERIFY(Test::writeFile(path(QStringLiteral("in/x/y/later.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("in/x/y/later.txt") }));
    }

    // An inotify watch belongs to the directory itself, not to its name, and so survives the
    // rename. A watcher that kept the old path for it would report the new file as
    // "existing/deep/g.txt", which the last check rules out.
    void testMovedFolderReportsUnderItsNewName()
    {
        QVERIFY(QFile::rename(path(QStringLiteral("existing")), path(QStringLiteral("renamed"))));
        QVERIFY(waitFor({ "existing", "renamed", "renamed/deep", "renamed/deep/f.txt" }));
        step();
        _changed->clear();
        QVERIFY(Test::writeFile(path(QStringLiteral("renamed/deep/g.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("renamed/deep/g.txt") }));
        settle();
        QVERIFY(!reported().contains(path(QStringLiteral("existing/deep/g.txt"))));
    }

    void testFolderMovedOutIsNotWatched()
    {
        const QString outside = _tmp->filePath(QStringLiteral("gone"));
        QVERIFY(QFile::rename(path(QStringLiteral("existing")), outside));
        QVERIFY(waitFor({ QStringLiteral("existing") }));
        step();
        _changed->clear();
        QVERIFY(Test::writeFile(outside + QLatin1String("/deep/later.txt"), "x"));
        // Silence cannot be waited for. The marker is written after the change that must go
        // unnoticed, and inotify delivers events in order, so once the marker is reported an
        // earlier event would have arrived as well.
        QVERIFY(Test::writeFile(path(QStringLiteral("marker.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("marker.txt") }));
        settle();
        QCOMPARE(reported(), QSet<QString> { path(QStringLiteral("marker.txt")) });
    }

    // A space sorts before "/", which gives the order "existing", "existing b", "existing/deep".
    // Code that stops at the first name outside the folder would leave "existing/deep" watched,
    // and code that compares the bare prefix would drop "existing b" too.
    void testRemovePathStopsWatching()
    {
        // A sibling whose name sorts between the folder and its subfolders stays watched.
        QVERIFY(QDir().mkpath(path(QStringLiteral("existing b"))));
        QVERIFY(waitFor({ QStringLiteral("existing b") }));
        step();
        _changed->clear();
        _watcher->removePath(path(QStringLiteral("existing")));
        QVERIFY(Test::writeFile(path(QStringLiteral("existing b/heard.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("existing b/heard.txt") }));
        step();
        _changed->clear();
        QVERIFY(Test::writeFile(path(QStringLiteral("existing/deep/quiet.txt")), "x"));
        QVERIFY(Test::writeFile(path(QStringLiteral("marker.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("marker.txt") }));
        settle();
        QCOMPARE(reported(), QSet<QString> { path(QStringLiteral("marker.txt")) });

        step();
        _changed->clear();
        // Adding the folder again must bring back its subfolders as well: the file that proves it
        // lies one level down.
        _watcher->addPath(path(QStringLiteral("existing")));
        QVERIFY(Test::writeFile(path(QStringLiteral("existing/deep/heard.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("existing/deep/heard.txt") }));
    }

    // An overflow costs single changes, not the watcher: it reports the loss once, stays reliable
    // and also watches folders whose creation it never heard of.
    void testOverflowLosesChangesButKeepsWatching()
    {
        QSignalSpy lost(_watcher.get(), &FolderWatcher::lostChanges);
        QSignalSpy unreliable(_watcher.get(), &FolderWatcher::becameUnreliable);

        // More events than the kernel queues, without letting the watcher read any; a folder made in the
        // middle of it all has no watch afterwards unless the watcher looks for one.
        QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        // Text that is no number gives 0, which the next check catches; otherwise the loop would
        // make too few files to overflow anything.
        const int limit = limitFile.readAll().trimmed().toInt();
        QVERIFY(limit > 0);
        // The kernel folds an event into an equal one before it: every file is a new name.
        for (int i = 0; i < limit / 2 + 100; ++i) {
            // Two events per file and 100 files to spare: a limit of 16384 gives 8292 files and
            // 16584 events. The loop uses plain system calls and never enters the event loop, so
            // nothing is read from the queue meanwhile.
            const QByteArray name = QFile::encodeName(path(QStringLiteral("existing/deep/f%1").arg(i)));
            const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            ::close(fd); // created and closed after writing: two events
        }
        QVERIFY(QDir().mkpath(path(QStringLiteral("made/during"))));

        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(unreliable.count(), 0);
        QVERIFY(_watcher->isReliable());

        step();
        _changed->clear();
        QVERIFY(Test::writeFile(path(QStringLiteral("made/during/after.txt")), "x"));
        QVERIFY(waitFor({ QStringLiteral("made/during/after.txt") }));
    }

    void testLostRoot_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("removed") << false;
        QTest::newRow("moved away") << true;
    }

    // The two rows differ in what is left of the watches: removing the folder ends them, while a
    // folder moved away still exists and its watches could go on delivering events. Both must end
    // in the same state, with one signal each for the lost changes and the missing folder.
    void testLostRoot()
    {
        QFETCH(bool, moved);
        QSignalSpy unreliable(_watcher.get(), &FolderWatcher::becameUnreliable);
        QSignalSpy lost(_watcher.get(), &FolderWatcher::lostChanges);
        QSignalSpy missing(_watcher.get(), &FolderWatcher::folderMissing);
        const QString away = _tmp->filePath(QStringLiteral("away"));
        if (moved)
            QVERIFY(QDir().rename(_root, away));
        else
            QVERIFY(QDir(_root).removeRecursively());
        QTRY_COMPARE(missing.count(), 1);
        QVERIFY(!_watcher->isReliable());
        QVERIFY(!_watcher->isWatching());
        QCOMPARE(lost.count(), 1);
        // No watcher that failed for good: it comes back with the folder.
        QCOMPARE(unreliable.count(), 0);

        // The moved tree is not the folder any more, whatever its old watches would say.
        step();
        _changed->clear();
        if (moved)
            QVERIFY(Test::writeFile(away + QLatin1String("/existing/deep/late.txt"), "x"));
        // Puts a folder back at the old root path. Neither this file nor the one in the moved tree
        // may be reported, and the folder must not be called missing a second time.
        QVERIFY(Test::writeFile(path(QStringLiteral("new/there.txt")), "x"));
        settle();
        QCOMPARE(reported(), QSet<QString>());
        QCOMPARE(missing.count(), 1);
    }

    // The gap is the time between the two batches, and the last column counts the reports from the
    // second one alone. 999 and 1000 ms mark the limit: a repeat is dropped only below a full
    // second. Batches compare as sets, so b, a, a equals a, b, while a alone is a different batch
    // and is reported.
    void testRepeatedBatch_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<int>("reportedSecond");

        const QStringList ab = { "/r/a", "/r/b" };
        QTest::newRow("same set within a second") << ab << 999 << ab << 0;
        QTest::newRow("same set after a second") << ab << 1000 << ab << 2;
        QTest::newRow("same set in another order") << ab << 10 << QStringList { "/r/b", "/r/a", "/r/a" } << 0;
        QTest::newRow("a smaller set") << ab << 10 << QStringList { "/r/a" } << 1;
        QTest::newRow("after an empty batch") << QStringList() << 10 << QStringList() << 0;
    }

    // Feeds the batches in directly; nothing on disk changes and the "/r" paths need not exist.
    // The signals are emitted during the call, so the counts can be read at once.
    void testRepeatedBatch()
    {
        QFETCH(QStringList, first);
        QFETCH(int, gapMs);
        QFETCH(QStringList, second);
        QFETCH(int, reportedSecond);

        _watcher->changeDetected(first);
        const int afterFirst = _changed->count();
        // One report for each distinct path: 2 for a, b and 0 for the empty batch.
        QCOMPARE(afterFirst, QSet<QString>(first.begin(), first.end()).size());
        _now += std::chrono::milliseconds(gapMs);
        _watcher->changeDetected(second);
        QCOMPARE(_changed->count() - afterFirst, reportedSecond);
    }

    // The clock stands still, so the second identical batch would be dropped if the empty one
    // between them did not replace it as the last batch seen.
    void testEmptyBatchEndsARepeat()
    {
        const QStringList a = { QStringLiteral("/r/a") };
        _watcher->changeDetected(a);
        _watcher->changeDetected(QStringList());
        _watcher->changeDetected(a);
        QCOMPARE(_changed->count(), 2);
    }

    // The single-path form reports the path and everything below it, found by looking at the disk,
    // since no file was changed here.
    void testSubtreeOfOnePath()
    {
        _watcher->changeDetected(path(QStringLiteral("existing")));
        QCOMPARE(reported(), (QSet<QString> { path("existing"), path("existing/deep"), path("existing/deep/f.txt") }));
    }
};

// Needs no display, but still creates the application object whose event loop delivers the inotify
// events.
QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "testfolderwatcher.moc"
