/*
 * Exercises how sync progress is counted and turned into time estimates. Most tests add items to a
 * fresh ProgressInfo's totals, report partial or finished progress on them, and step the estimate
 * calculation by hand before checking rates and remaining milliseconds. Totals come first because
 * an item that was never added does not count when it completes. Data-driven tests pair a _data
 * function, which fills a table, with a test that runs once for each row. The last tests cover
 * reset, the user-visible strings, the status classes and the shared dispatcher that passes
 * progress on to listeners.
 */
#include "progressdispatcher.h"

#include <QtTest>

using namespace KZM;

namespace {
// Builds a download item with only the fields the progress counting needs. The affected argument
// is the number of files the item stands for, so one item can raise the file totals by more than
// 1.
SyncFileItem makeItem(const QString &file, trelk_instructions_e instruction, qint64 size,
    ItemType type = ItemTypeFile, quint32 affected = 1)
{
    SyncFileItem item;
    item.file = file;
    item.instruction = instruction;
    item.size = size;
    item.type = type;
    item.affectedItems = affected;
    item.direction = SyncFileItem::Down;
    return item;
}

// The estimate timer's tick, driven by hand: each call stands for one second.
void tick(ProgressInfo &info)
{
    // The slot is looked up by name at run time, so renaming it fails here and not at compile
    // time. The direct connection runs it before invokeMethod returns, so a caller can check the
    // new estimates at once. A failing QVERIFY leaves only this helper, and the calling test goes
    // on.
    QVERIFY(QMetaObject::invokeMethod(&info, "updateEstimates", Qt::DirectConnection));
}
}

// Qt Test finds the private slots through the meta-object and runs them as tests. A slot whose
// name ends in _data is not a test itself but supplies the rows for the slot of the same name
// without that ending.
class TestProgressInfo : public QObject
{
    Q_OBJECT

private slots:
    void testTotals_data()
    {
        // QFETCH looks a column up by name and needs exactly its type. That is why the enum values
        // are stored as int and the numbers are wrapped in quint64 in the rows below.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("directory");
        QTest::addColumn<quint64>("files");
        QTest::addColumn<quint64>("bytes");

        // The item in the test has 1000 bytes and 3 affected files, so an instruction that moves
        // content expects 3 files and 1000 bytes. One that moves none expects 0 bytes despite the
        // item's size, and one that is not counted expects 0 for both.
        QTest::newRow("new file") << int(TRELK_INSTRUCTION_NEW) << false << quint64(3) << quint64(1000);
        QTest::newRow("sync file") << int(TRELK_INSTRUCTION_SYNC) << false << quint64(3) << quint64(1000);
        QTest::newRow("conflict file") << int(TRELK_INSTRUCTION_CONFLICT) << false << quint64(3) << quint64(1000);
        QTest::newRow("type change file") << int(TRELK_INSTRUCTION_TYPE_CHANGE) << false << quint64(3) << quint64(1000);
        QTest::newRow("new directory: no bytes") << int(TRELK_INSTRUCTION_NEW) << true << quint64(3) << quint64(0);
        QTest::newRow("remove: no bytes") << int(TRELK_INSTRUCTION_REMOVE) << false << quint64(3) << quint64(0);
        QTest::newRow("rename: no bytes") << int(TRELK_INSTRUCTION_RENAME) << false << quint64(3) << quint64(0);
        QTest::newRow("error: nothing") << int(TRELK_INSTRUCTION_ERROR) << false << quint64(0) << quint64(0);
        QTest::newRow("ignore: nothing") << int(TRELK_INSTRUCTION_IGNORE) << false << quint64(0) << quint64(0);
        QTest::newRow("none: nothing") << int(TRELK_INSTRUCTION_NONE) << false << quint64(0) << quint64(0);
        QTest::newRow("metadata: nothing") << int(TRELK_INSTRUCTION_UPDATE_METADATA) << false << quint64(0) << quint64(0);
    }

    void testTotals()
    {
        QFETCH(int, instruction);
        QFETCH(bool, directory);
        QFETCH(quint64, files);
        QFETCH(quint64, bytes);

        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("x"), trelk_instructions_e(instruction), 1000,
            directory ? ItemTypeDirectory : ItemTypeFile, 3);
        info.adjustTotalsForFile(item);
        QCOMPARE(info.totalFiles(), files);
        QCOMPARE(info.totalSize(), bytes);

        info.setProgressItem(item, 400);
        // A removal still shows up as a running item although it adds no bytes. Only instructions
        // left out of the file total are left out of the running items too.
        QCOMPARE(info.currentItems.size(), files ? 1 : 0);
        QCOMPARE(info.completedSize(), bytes ? quint64(400) : quint64(0));

        // Completion replaces the partial 400 bytes with the full 1000 instead of adding to them,
        // and it counts all 3 affected files at once. For an uncounted instruction the last
        // completed item stays empty.
        info.setProgressComplete(item);
        QCOMPARE(info.completedFiles(), files);
        QCOMPARE(info.completedSize(), bytes);
        QCOMPARE(info.lastCompletedItem.file, files ? QStringLiteral("x") : QString());
    }

    void testFirstUpdateTakesRawDelta()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("big"), TRELK_INSTRUCTION_NEW, 10000);
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 500);
        tick(info);
        // With no history to smooth against, the first tick takes the 500 bytes moved as the rate.
        // A weighted start would report less than what was measured.
        QCOMPARE(info.fileProgress(item).estimatedBandwidth, quint64(500));
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(500));
        // 9500 bytes left at 500 per second.
        QCOMPARE(info.fileProgress(item).estimatedEta, quint64(19000));
    }

    void testSmoothing()
    {
        // Deltas 1000, 0, 1000: the history weight goes 0, 0.27, 0.459.
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("big"), TRELK_INSTRUCTION_NEW, 100000);
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 1000);
        tick(info);
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(1000));
        // No bytes moved in this second, so only history is left: 0.27 * 1000 + 0.73 * 0 = 270.
        tick(info);
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(270));
        info.setProgressItem(item, 2000);
        tick(info);
        // The sum is 123.93 + 541 = 664.93, and the reported rate drops the fraction.
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(664)); // 0.459 * 270 + 0.541 * 1000
    }

    void testRestartedTransferDoesNotUnderflow()
    {
        ProgressInfo info;
        const SyncFileItem item = makeItem(QStringLiteral("f"), TRELK_INSTRUCTION_NEW, 1000);
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 800);
        tick(info);
        // Progress is reported as an absolute position, so this goes back from 800 to 100.
        // Subtracting the old position in unsigned arithmetic would wrap to a huge rate; the step
        // counts as 0 instead.
        info.setProgressItem(item, 100); // the transfer started over
        tick(info);
        QCOMPARE(info.fileProgress(item).estimatedBandwidth, quint64(216)); // 0.27 * 800, no negative delta
        // The completed size follows the item down to its new position and does not keep the
        // earlier 800.
        QCOMPARE(info.completedSize(), quint64(100));
    }

    void testCompletedNeverExceedsTotal()
    {
        ProgressInfo info;
        const SyncFileItem a = makeItem(QStringLiteral("a"), TRELK_INSTRUCTION_NEW, 1000);
        const SyncFileItem b = makeItem(QStringLiteral("b"), TRELK_INSTRUCTION_NEW, 1000);
        info.adjustTotalsForFile(a);

        // A report beyond the item's size, here 5000 of 1000 bytes, is cut to the size, so neither
        // the item nor the sum can pass 100 percent.
        info.setProgressItem(a, 5000);
        QCOMPARE(info.currentItems.value(QStringLiteral("a")).progress.completed(), quint64(1000));
        QCOMPARE(info.completedSize(), quint64(1000));

        // b was never added to the totals.
        info.setProgressComplete(a);
        // Completing b leaves both counts and both sizes as they were, which keeps completed
        // values at or below the totals even when an item was not announced.
        info.setProgressComplete(b);
        QCOMPARE(info.completedFiles(), quint64(1));
        QCOMPARE(info.totalFiles(), quint64(1));
        QCOMPARE(info.completedSize(), quint64(1000));
        QCOMPARE(info.totalSize(), quint64(1000));
    }

    void testFileBasedEstimateWithoutBytes()
    {
        ProgressInfo info;
        // Ten removals of size 0 give a total of 10 files and 0 bytes, so the time left can come
        // only from the file count.
        for (int i = 0; i < 10; ++i)
            info.adjustTotalsForFile(makeItem(QString::number(i), TRELK_INSTRUCTION_REMOVE, 0));
        QCOMPARE(info.totalProgress().estimatedEta, quint64(0)); // no rate yet: 0, not infinite
        info.setProgressComplete(makeItem(QStringLiteral("0"), TRELK_INSTRUCTION_REMOVE, 0));
        info.setProgressComplete(makeItem(QStringLiteral("1"), TRELK_INSTRUCTION_REMOVE, 0));
        tick(info);
        // Without bytes in the totals, the overall bandwidth field carries files per second, here
        // the 2 removals done in the first tick.
        QCOMPARE(info.totalProgress().estimatedBandwidth, quint64(2));
        QCOMPARE(info.totalProgress().estimatedEta, quint64(4000)); // 8 files at 2 per second
    }

    void testEstimates_data()
    {
        // Qt Test can store this type in a column because QVector of a known element type is
        // itself a known meta type.
        QTest::addColumn<QVector<qint64>>("sizes"); // of new files, all added to the totals
        QTest::addColumn<int>("completedInFirstSecond"); // files completed during the first tick
        // The optimistic figure adds the remaining files at the best file rate to the remaining
        // bytes at the best byte rate. Neither best rate falls below its floor, 10 files and
        // 2000000 bytes per second, which is what these slow rows use.
        QTest::addColumn<quint64>("optimisticEta");
        QTest::addColumn<quint64>("eta");
        // Expected trust after the second tick; after the first one the test expects no trust in
        // any row.
        QTest::addColumn<bool>("trust");

        // 9 small files done at 10 files/s with few bytes flowing: fully optimistic.
        // Optimistic: 91 files / 10 + 91000 bytes / 2000000 bytes per second.
        QTest::newRow("many small files") << QVector<qint64>(100, 1000) << 9 << quint64(9100 + 45)
                                          << quint64(9145) << true;
        // 1 large file, 1000 bytes in the first second, no file done: the byte rate alone.
        QTest::newRow("one large file") << QVector<qint64> { 1000000000 } << 0 << quint64(100 + 499999)
                                        << quint64(999999000) << false;
        // 6 files of 110000 bytes done: file rate 6 (near max 1/3), byte rate 110000 (slow 1/2).
        // Size: 1880000 left at 110000/s = 17090 ms; optimistic 9400 + 940; blend 5/6 and 1/6.
        QTest::newRow("blend")
            << [] {
                   QVector<qint64> sizes(5, 20000);
                   sizes << 10000;
                   sizes += QVector<qint64>(94, 20000);
                   return sizes;
               }()
            << 6 << quint64(10340) << quint64(15965) << true;
    }

    void testEstimates()
    {
        QFETCH(QVector<qint64>, sizes);
        QFETCH(int, completedInFirstSecond);
        QFETCH(quint64, optimisticEta);
        QFETCH(quint64, eta);
        QFETCH(bool, trust);

        ProgressInfo info;
        QVector<SyncFileItem> items;
        for (int i = 0; i < sizes.size(); ++i) {
            // File names must differ because the running items are keyed by name.
            items << makeItem(QStringLiteral("f%1").arg(i), TRELK_INSTRUCTION_NEW, sizes.at(i));
            info.adjustTotalsForFile(items.last());
        }
        // Plays one second of the transfer, where n counts from 0. Completed files are taken in
        // consecutive blocks, so with 9 per second the first call finishes items 0 to 8 and the
        // second 9 to 17. With none completed, the first item advances to 1000 and then 2000
        // bytes, which is 1000 per second.
        const auto second = [&](int n) {
            for (int i = 0; i < completedInFirstSecond; ++i)
                info.setProgressComplete(items.at(n * completedInFirstSecond + i));
            if (completedInFirstSecond == 0)
                info.setProgressItem(items.first(), 1000 * (n + 1));
            tick(info);
        };
        second(0);

        QCOMPARE(info.optimisticEta(), optimisticEta);
        QCOMPARE(info.totalProgress().estimatedEta, eta);
        // One second of movement holds the transfer's start too: no measure to trust yet.
        QVERIFY(!info.trustEta());
        // In the single large file row the estimate stays far above the optimistic one, about
        // 999998 seconds against 500, so it is still not trusted.
        second(1); // as much again
        QCOMPARE(info.trustEta(), trust);
    }

    // A transfer whose first second shows little of its pace (a 29 MB download at 3 MB/s that began late in
    // its first second) gets an estimate only once a second of full pace was measured, and it is then near
    // the truth, not a hundred times too long.
    void testFirstEstimateFollowsTheRealPace_data()
    {
        // All values in a row are of one kind: the test looks at the first entry to decide whether
        // it sets up the download or the removals.
        QTest::addColumn<QVector<qint64>>("perSecond"); // bytes per tick of one 29 MB file; -1: one removal
        QTest::addColumn<QVector<bool>>("trusted"); // after each tick

        QTest::newRow("a download that began late in its first second")
            << QVector<qint64> { 23000, 3000000, 3000000 } << QVector<bool> { false, true, true };
        // The idle tick does not count as the start. The 300000 bytes in the second tick are the
        // first movement, so trust is expected only after the third.
        QTest::newRow("a download that took two seconds to begin")
            << QVector<qint64> { 0, 300000, 3000000, 3000000 } << QVector<bool> { false, false, true, true };
        QTest::newRow("removals only") << QVector<qint64> { -1, -1, -1 } << QVector<bool> { false, true, true };
    }

    void testFirstEstimateFollowsTheRealPace()
    {
        QFETCH(QVector<qint64>, perSecond);
        QFETCH(QVector<bool>, trusted);

        const qint64 size = 29000000;
        ProgressInfo info;
        const SyncFileItem download = makeItem(QStringLiteral("big"), TRELK_INSTRUCTION_NEW, size);
        QVector<SyncFileItem> removals;
        if (perSecond.first() < 0) {
            // Ten removals for three ticks leave seven undone at the end, so there is still time
            // to estimate at each check.
            for (int i = 0; i < 10; ++i) {
                removals << makeItem(QString::number(i), TRELK_INSTRUCTION_REMOVE, 0);
                info.adjustTotalsForFile(removals.last());
            }
        } else {
            info.adjustTotalsForFile(download);
        }
        qint64 done = 0;
        for (int i = 0; i < perSecond.size(); ++i) {
            if (perSecond.at(i) < 0) {
                info.setProgressComplete(removals.at(i));
            } else {
                // The row holds bytes per tick, but setProgressItem takes the position reached so
                // far, hence the running sum.
                done += perSecond.at(i);
                info.setProgressItem(download, quint64(done));
            }
            tick(info);
            QCOMPARE(info.trustEta(), trusted.at(i));
            // The pace is a divisor below, so ticks without bytes are skipped, as are removals,
            // which have no byte pace to compare with.
            if (info.trustEta() && perSecond.at(i) > 0) {
                // At most twice the time the rest takes at the pace of the last second.
                const quint64 truth = quint64(double(size - done) / double(perSecond.at(i)) * 1000.0);
                QVERIFY2(info.totalProgress().estimatedEta <= 2 * truth,
                    qPrintable(QStringLiteral("%1 ms for %2 ms").arg(info.totalProgress().estimatedEta).arg(truth)));
            }
        }
    }

    void testNoTrustedEstimateWithoutRate_data()
    {
        QTest::addColumn<qint64>("size"); // of one new file; 0: ten removals instead
        QTest::addColumn<int>("ticks");

        // With 0 ticks the estimate is read before any calculation has run, so the initial state
        // must already report 0 and no trust.
        QTest::newRow("24 MB before the first second") << qint64(24000000) << 0;
        QTest::newRow("24 MB after a second without a byte") << qint64(24000000) << 1;
        QTest::newRow("removals after a second without one done") << qint64(0) << 1;
    }

    void testNoTrustedEstimateWithoutRate()
    {
        QFETCH(qint64, size);
        QFETCH(int, ticks);

        ProgressInfo info;
        if (size > 0) {
            info.adjustTotalsForFile(makeItem(QStringLiteral("big"), TRELK_INSTRUCTION_NEW, size));
        } else {
            for (int i = 0; i < 10; ++i)
                info.adjustTotalsForFile(makeItem(QString::number(i), TRELK_INSTRUCTION_REMOVE, 0));
        }
        for (int i = 0; i < ticks; ++i)
            tick(info);

        // Nothing measured: 0 stands for "unknown" here, never for "no time left".
        QCOMPARE(info.totalProgress().estimatedEta, quint64(0));
        // The optimistic figure needs no measurement because it rests on the floor rates. For
        // 24000000 bytes in one file it is 100 + 12000 ms, and for ten removals 1000 ms.
        QVERIFY(info.optimisticEta() > 0);
        QVERIFY(!info.trustEta());
    }

    // Removals keep the byte part at zero, so the optimistic figure shows the best file rate
    // alone.
    void testRateFloorsAndMaxima()
    {
        ProgressInfo info;
        QVector<SyncFileItem> items;
        for (int i = 0; i < 100; ++i) {
            items << makeItem(QString::number(i), TRELK_INSTRUCTION_REMOVE, 0);
            info.adjustTotalsForFile(items.last());
        }
        // Floors: 10 files per second.
        QCOMPARE(info.optimisticEta(), quint64(10000));
        for (int i = 0; i < 40; ++i)
            info.setProgressComplete(items.at(i));
        // The best rate is updated by the tick, not by the completions, so the new figure may be
        // read only after it.
        tick(info);
        // 40 files per second is the new best: 60 files left.
        QCOMPARE(info.optimisticEta(), quint64(1500));
        tick(info); // nothing moved: the rate drops, the best stays
        // A pause must not make the optimistic figure worse: it is built on the best rate seen,
        // not on the current smoothed one.
        QCOMPARE(info.optimisticEta(), quint64(1500));

        // Reset must forget the best rate as well. If 40 files per second survived, the single
        // file below would give 25 ms instead of 100.
        info.reset();
        info.adjustTotalsForFile(items.first());
        QCOMPARE(info.optimisticEta(), quint64(100)); // back to the floor
    }

    void testStalledTransferSaturates()
    {
        ProgressInfo info;
        // The largest possible size with a single byte done makes the remaining time as extreme as
        // it can get, so a conversion that overflows would show up.
        const SyncFileItem item = makeItem(QStringLiteral("huge"), TRELK_INSTRUCTION_NEW,
            std::numeric_limits<qint64>::max());
        info.adjustTotalsForFile(item);
        info.setProgressItem(item, 1);
        tick(info);
        for (int i = 0; i < 500; ++i) // the rate decays towards zero
            tick(info);
        QVERIFY(info.fileProgress(item).estimatedBandwidth == 0);
        // With bytes left and no rate the time is unbounded, which is reported as the largest
        // quint64. Here 0 would look like a finished file.
        QCOMPARE(info.fileProgress(item).estimatedEta, std::numeric_limits<quint64>::max());
    }

    void testRunningAndLastCompletedItems()
    {
        ProgressInfo info;
        const SyncFileItem a = makeItem(QStringLiteral("a"), TRELK_INSTRUCTION_NEW, 100);
        const SyncFileItem b = makeItem(QStringLiteral("b"), TRELK_INSTRUCTION_SYNC, 100);
        info.adjustTotalsForFile(a);
        info.adjustTotalsForFile(b);

        info.setProgressItem(a, 10);
        info.setProgressItem(b, 20);
        // The current file number is completed plus running files: 0 + 2 here, and 1 + 1 after the
        // first one finishes.
        QCOMPARE(info.currentFile(), quint64(2));
        QCOMPARE(info.completedSize(), quint64(30));

        info.setProgressComplete(a);
        QCOMPARE(info.lastCompletedItem.file, QStringLiteral("a"));
        QCOMPARE(info.currentFile(), quint64(2)); // one done, one running
        // The finished file counts with its full 100 bytes and the running one with its 20.
        QCOMPARE(info.completedSize(), quint64(120));
        tick(info);
        // An item that is not among the running ones yields zero estimates, so asking about a
        // finished file is allowed.
        QCOMPARE(info.fileProgress(a).estimatedBandwidth, quint64(0)); // no longer running
        QCOMPARE(info.fileProgress(a).estimatedEta, quint64(0));

        info.setProgressItem(b, 50);
        // New progress on a running item clears the last completed one, so that field is set only
        // until the next progress report.
        QVERIFY(info.lastCompletedItem.file.isEmpty());
    }

    void testResetAndTimer()
    {
        ProgressInfo info;
        info._status = ProgressInfo::Propagation;
        info.discoveredLocalFolder = QStringLiteral("l");
        info.discoveredRemoteFolder = QStringLiteral("r");
        const SyncFileItem a = makeItem(QStringLiteral("a"), TRELK_INSTRUCTION_NEW, 100);
        info.adjustTotalsForFile(a);
        info.setProgressItem(a, 10);
        // Adding totals and reporting progress do not start the timer; that takes an explicit
        // startEstimateUpdates call. The tests that tick by hand never make it, so no timer tick
        // can disturb their numbers.
        QVERIFY(!info.isUpdatingEstimates());
        info.startEstimateUpdates();
        QVERIFY(info.isUpdatingEstimates());

        info.reset();
        // Reset returns the object to its starting state: the phase goes back, the timer stops,
        // and the folders, running items and totals are emptied. A following sync can then reuse
        // the object without counting the earlier one.
        QCOMPARE(info.status(), ProgressInfo::Starting);
        QVERIFY(!info.isUpdatingEstimates());
        QVERIFY(info.currentItems.isEmpty());
        QVERIFY(info.discoveredLocalFolder.isEmpty() && info.discoveredRemoteFolder.isEmpty());
        QCOMPARE(info.totalSize(), quint64(0));
        QCOMPARE(info.completedSize(), quint64(0));
        QCOMPARE(info.totalFiles(), quint64(0));
    }

    // The result text describes a finished item in the past tense, the action text one in
    // progress. Only content transfers depend on direction; a removal or rename reads the same
    // either way.
    void testResultString_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("action");

        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        QTest::newRow("remove") << int(TRELK_INSTRUCTION_REMOVE) << down << "Deleted" << "deleting";
        QTest::newRow("rename") << int(TRELK_INSTRUCTION_RENAME) << up << "Moved to b/c" << "moving";
        QTest::newRow("eval rename") << int(TRELK_INSTRUCTION_EVAL_RENAME) << up << "Moved to b/c" << "moving";
        QTest::newRow("new up") << int(TRELK_INSTRUCTION_NEW) << up << "Uploaded" << "uploading";
        QTest::newRow("new down") << int(TRELK_INSTRUCTION_NEW) << down << "Downloaded" << "downloading";
        QTest::newRow("sync up") << int(TRELK_INSTRUCTION_SYNC) << up << "Uploaded" << "uploading";
        // Only the direction Up selects the upload wording, so an item with no direction falls
        // into the download case.
        QTest::newRow("type change none") << int(TRELK_INSTRUCTION_TYPE_CHANGE) << int(SyncFileItem::None)
                                          << "Downloaded" << "downloading";
        QTest::newRow("conflict up")
            << int(TRELK_INSTRUCTION_CONFLICT) << up
            << "Server version downloaded, copied changed local file into conflict file" << "uploading";
        QTest::newRow("ignore") << int(TRELK_INSTRUCTION_IGNORE) << down << "Ignored" << "ignoring";
        QTest::newRow("stat error") << int(TRELK_INSTRUCTION_STAT_ERROR) << down << "Filesystem access error" << "error";
        QTest::newRow("error") << int(TRELK_INSTRUCTION_ERROR) << down << "Error" << "error";
        QTest::newRow("metadata") << int(TRELK_INSTRUCTION_UPDATE_METADATA) << down << "Updated local metadata"
                                  << "updating local metadata";
        // Instructions without a wording of their own give "Unknown" as a result but an empty
        // action, so a caller showing the action must cope with empty text.
        QTest::newRow("none") << int(TRELK_INSTRUCTION_NONE) << down << "Unknown" << "";
        QTest::newRow("eval") << int(TRELK_INSTRUCTION_EVAL) << down << "Unknown" << "";
    }

    void testResultString()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(QString, result);
        QFETCH(QString, action);
        SyncFileItem item;
        item.instruction = trelk_instructions_e(instruction);
        item.direction = SyncFileItem::Direction(direction);
        item.file = QStringLiteral("a");
        // The target is set for every row, but only the two rename results contain it.
        item.renameTarget = QStringLiteral("b/c");
        QCOMPARE(Progress::asResultString(item), result);
        QCOMPARE(Progress::asActionString(item), action);
    }

    void testStatusKinds_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<bool>("ignored");
        for (int s = 0; s <= 11; ++s) {
            // The numbers are raw enum values: 1 to 10 except 4 are warnings, and 6 is both a
            // warning and the only ignored kind. The 0 and 11 rows check both ends of the range.
            // Inserting a status into the enum shifts these numbers and this condition must
            // follow.
            QTest::addRow("status %d", s) << s << (s >= 1 && s <= 10 && s != 4) << (s == 6);
        }
    }

    void testStatusKinds()
    {
        QFETCH(int, status);
        QFETCH(bool, warning);
        QFETCH(bool, ignored);
        QCOMPARE(Progress::isWarningKind(SyncFileItem::Status(status)), warning);
        QCOMPARE(Progress::isIgnoredKind(SyncFileItem::Status(status)), ignored);
    }

    void testDispatcher()
    {
        ProgressDispatcher *dispatcher = ProgressDispatcher::instance();
        QCOMPARE(ProgressDispatcher::instance(), dispatcher);

        ProgressInfo info;
        QStringList seen;
        const ProgressInfo *seenInfo = nullptr;
        // The dispatcher is one shared object that outlives this test, while the lambda refers to
        // local variables. The connection is therefore kept so that it can be cut before they go
        // out of scope.
        const auto connection = connect(dispatcher, &ProgressDispatcher::progressInfo, this,
            [&](const QString &folder, const ProgressInfo &progress) {
                seen << folder;
                seenInfo = &progress;
            });
        // An empty folder name is dropped without a signal, because listeners could not tell which
        // folder it belongs to.
        dispatcher->setProgressInfo(QString(), info);
        QVERIFY(seen.isEmpty());
        dispatcher->setProgressInfo(QStringLiteral("docs"), info);
        QCOMPARE(seen, QStringList { QStringLiteral("docs") });
        // The listener receives a reference to the caller's own object, not a copy. It stays valid
        // only as long as that object, so a listener that needs the data later has to copy it.
        QCOMPARE(seenInfo, &info);
        disconnect(connection);
    }
};

// Creates a core application without a GUI, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is defined in a source file, and its generated code
// needs to see that definition.
QTEST_GUILESS_MAIN(TestProgressInfo)
#include "testprogressinfo.moc"
