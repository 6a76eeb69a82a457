/*
 * Checks how a SyncResult sums up a sync run from the finished items handed to it. Items go one at
 * a time through processCompletedItem(), which raises counters, sets the unsynced and structure
 * flags, collects error texts and keeps the first item of a kind. The large table feeds one
 * handmade item per row to a new result, so a row shows the effect of a single combination of
 * status, instruction, direction, type and error text. The remaining tests cover several items in
 * a row, the status with its time stamp, reset() and the trip through a QVariant. Every test
 * builds its own result, so their order does not matter.
 */
#include "syncresult.h"

#include <QtTest>

using namespace KZM;

namespace {
// Sets only the fields the tables vary; the rest keep their defaults. The shared pointer lets a
// test check later that a result kept this very item and not an equal one.
SyncFileItemPtr makeItem(const QString &file, SyncFileItem::Status status, trelk_instructions_e instruction,
    SyncFileItem::Direction direction, ItemType type = ItemTypeFile, const QString &error = QString())
{
    auto item = SyncFileItemPtr::create();
    item->file = file;
    item->status = status;
    item->instruction = instruction;
    item->direction = direction;
    item->type = type;
    item->errorString = error;
    return item;
}

// The counters in a fixed order: new, removed, updated, renamed, new conflicts, old conflicts, errors, locked.
QVector<int> counters(const SyncResult &r)
{
    // The position is the contract: the expected vectors in the table and the list of first items
    // use the same indexes, so a counter added or moved here has to be changed there too. A lone
    // error, for example, is { 0, 0, 0, 0, 0, 0, 1, 0 }.
    return { r.newCount(), r.removedCount(), r.updatedCount(), r.renamedCount(), r.newConflictCount(),
        r.oldConflictCount(), r.errorCount(), r.lockedCount() };
}
}

class TestSyncResult : public QObject
{
    Q_OBJECT

private slots:
    void testStatusString_data()
    {
        // A plain int, so that the table can also hold numbers outside the known range.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Undefined";
        QTest::newRow("1") << 1 << "Not yet Started";
        QTest::newRow("2") << 2 << "SyncPrepare";
        QTest::newRow("3") << 3 << "Sync Running";
        QTest::newRow("4") << 4 << "Sync Request aborted by user";
        QTest::newRow("5") << 5 << "Success";
        QTest::newRow("6") << 6 << "Success, some files were ignored.";
        QTest::newRow("7") << 7 << "Error";
        QTest::newRow("8") << 8 << "SetupError";
        QTest::newRow("9") << 9 << "Sync Paused";
        QTest::newRow("10") << 10 << "Waiting for the user's answer";
        // The values just past both ends, 11 and -1, must give an empty text instead of a
        // neighbour's.
        QTest::newRow("11 is unknown") << 11 << "";
        QTest::newRow("-1 is unknown") << -1 << "";
    }

    void testStatusString()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        SyncResult result;
        result.setStatus(static_cast<SyncResult::Status>(status));
        QCOMPARE(result.statusString(), text);
    }

    void testProcessCompletedItem_data()
    {
        QTest::addColumn<SyncFileItemPtr>("item");
        QTest::addColumn<QVector<int>>("expected"); // as counters()
        QTest::addColumn<bool>("unsynced");
        QTest::addColumn<bool>("structureChanged");
        QTest::addColumn<QStringList>("errors");

        const QStringList none;
        // Short names keep the rows readable. After the item, a row lists the counters, then the
        // unsynced flag, the structure flag and the error texts.
        const auto S = SyncFileItem::Success;
        const auto Down = SyncFileItem::Down;
        const auto Up = SyncFileItem::Up;
        const auto NoDir = SyncFileItem::None;
        const QString f = QStringLiteral("a/f.txt");

        // The base case: success, downwards and no error text raises exactly one counter, chosen
        // by the instruction. The next rows change only the instruction.
        QTest::newRow("new download") << makeItem(f, S, TRELK_INSTRUCTION_NEW, Down)
                                      << QVector<int> { 1, 0, 0, 0, 0, 0, 0, 0 } << false << false << none;
        QTest::newRow("type change download counts as new")
            << makeItem(f, S, TRELK_INSTRUCTION_TYPE_CHANGE, Down) << QVector<int> { 1, 0, 0, 0, 0, 0, 0, 0 }
            << false << false << none;
        QTest::newRow("removed download") << makeItem(f, S, TRELK_INSTRUCTION_REMOVE, Down)
                                          << QVector<int> { 0, 1, 0, 0, 0, 0, 0, 0 } << false << false << none;
        QTest::newRow("updated download") << makeItem(f, S, TRELK_INSTRUCTION_SYNC, Down)
                                          << QVector<int> { 0, 0, 1, 0, 0, 0, 0, 0 } << false << false << none;
        QTest::newRow("renamed download") << makeItem(f, S, TRELK_INSTRUCTION_RENAME, Down)
                                          << QVector<int> { 0, 0, 0, 1, 0, 0, 0, 0 } << false << false << none;
        // Differs from the first row only in direction: the new, removed, updated and renamed
        // counters tell what arrived locally, so an upload leaves them at 0.
        QTest::newRow("upload counts nowhere") << makeItem(f, S, TRELK_INSTRUCTION_NEW, Up)
                                               << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << false << false << none;
        QTest::newRow("new downloaded dir also changes structure")
            << makeItem(f, S, TRELK_INSTRUCTION_NEW, Down, ItemTypeDirectory)
            << QVector<int> { 1, 0, 0, 0, 0, 0, 0, 0 } << false << true << none;
        // The structure flag ignores the direction, unlike the counters: the same new folder gives
        // a new count of 1 when downloaded and 0 when uploaded, but sets the flag both times.
        QTest::newRow("new uploaded dir only changes structure")
            << makeItem(f, S, TRELK_INSTRUCTION_NEW, Up, ItemTypeDirectory)
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << false << true << none;
        // A folder alone is not enough for the flag; the instruction must add or remove it. As a
        // download it still counts as updated.
        QTest::newRow("synced dir is no structure change")
            << makeItem(f, S, TRELK_INSTRUCTION_SYNC, Down, ItemTypeDirectory)
            << QVector<int> { 0, 0, 1, 0, 0, 0, 0, 0 } << false << false << none;
        // An error text keeps a download out of the counters even when its status is Success. The
        // text is not collected either, since the status is no error.
        QTest::newRow("downloaded with error text counts nowhere")
            << makeItem(f, S, TRELK_INSTRUCTION_NEW, Down, ItemTypeFile, QStringLiteral("odd"))
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << false << false << none;
        // The reverse of the row above: here the text is empty and the status alone keeps the
        // download from counting as new.
        QTest::newRow("soft error download is a warning only")
            << makeItem(f, SyncFileItem::SoftError, TRELK_INSTRUCTION_NEW, Down)
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << true << false << none;
        // Direction plays no part for errors: this upload and the download in the next row both
        // count. The collected text is the path, a colon and the message.
        QTest::newRow("fatal error") << makeItem(f, SyncFileItem::FatalError, TRELK_INSTRUCTION_SYNC, Up,
                                            ItemTypeFile, QStringLiteral("disk full"))
                                     << QVector<int> { 0, 0, 0, 0, 0, 0, 1, 0 } << true << false
                                     << QStringList { "a/f.txt: disk full" };
        QTest::newRow("normal error") << makeItem(f, SyncFileItem::NormalError, TRELK_INSTRUCTION_NEW, Down,
                                             ItemTypeFile, QStringLiteral("403"))
                                      << QVector<int> { 0, 0, 0, 0, 0, 0, 1, 0 } << true << false
                                      << QStringList { "a/f.txt: 403" };
        // Has an error text like the two rows above, yet is neither counted nor collected; only
        // the unsynced flag shows it.
        QTest::newRow("detail error is no error count")
            << makeItem(f, SyncFileItem::DetailError, TRELK_INSTRUCTION_SYNC, Down, ItemTypeFile, QStringLiteral("x"))
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << true << false << none;
        // Both conflict rows have the status Conflict; the instruction decides between them.
        // CONFLICT means found in this run, NONE one that was there before.
        QTest::newRow("new conflict") << makeItem(f, SyncFileItem::Conflict, TRELK_INSTRUCTION_CONFLICT, Down)
                                      << QVector<int> { 0, 0, 0, 0, 1, 0, 0, 0 } << true << false << none;
        QTest::newRow("old conflict") << makeItem(f, SyncFileItem::Conflict, TRELK_INSTRUCTION_NONE, NoDir)
                                      << QVector<int> { 0, 0, 0, 0, 0, 1, 0, 0 } << true << false << none;
        // The lock is counted apart from the download. With an error text only index 7 rises;
        // without one, as in the next row, index 2 rises as well, so one item can appear in two
        // counters.
        QTest::newRow("locked with error text counts only as locked")
            << makeItem(f, SyncFileItem::FileLocked, TRELK_INSTRUCTION_SYNC, Down, ItemTypeFile, QStringLiteral("in use"))
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 1 } << true << false << none;
        QTest::newRow("locked download without error text counts twice")
            << makeItem(f, SyncFileItem::FileLocked, TRELK_INSTRUCTION_SYNC, Down)
            << QVector<int> { 0, 0, 1, 0, 0, 0, 0, 1 } << true << false << none;
        QTest::newRow("ignored item only leaves files unsynced")
            << makeItem(f, SyncFileItem::FileIgnored, TRELK_INSTRUCTION_IGNORE, NoDir)
            << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << true << false << none;
        // This row and the next differ only in direction: with status Success, an ignored upload
        // sets the unsynced flag, while an ignored download leaves everything untouched.
        QTest::newRow("ignore instruction on an upload is unsynced")
            << makeItem(f, S, TRELK_INSTRUCTION_IGNORE, Up) << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << true
            << false << none;
        QTest::newRow("successful download with ignore sets nothing")
            << makeItem(f, S, TRELK_INSTRUCTION_IGNORE, Down) << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << false
            << false << none;
        // A restoration does both: it counts as an updated download and still reports unsynced
        // files.
        QTest::newRow("restoration download is counted")
            << makeItem(f, SyncFileItem::Restoration, TRELK_INSTRUCTION_SYNC, Down)
            << QVector<int> { 0, 0, 1, 0, 0, 0, 0, 0 } << true << false << none;
        QTest::newRow("removed dir") << makeItem(f, S, TRELK_INSTRUCTION_REMOVE, Up, ItemTypeDirectory)
                                     << QVector<int> { 0, 0, 0, 0, 0, 0, 0, 0 } << false << true << none;
    }

    void testProcessCompletedItem()
    {
        QFETCH(SyncFileItemPtr, item);
        QFETCH(QVector<int>, expected);
        QFETCH(bool, unsynced);
        QFETCH(bool, structureChanged);
        QFETCH(QStringList, errors);

        // A new result for every row, so each number and flag checked below comes from this one
        // item.
        SyncResult result;
        result.processCompletedItem(item);
        QCOMPARE(counters(result), expected);
        QCOMPARE(result.unsyncedFilesFound(), unsynced);
        QCOMPARE(result.structureChanged(), structureChanged);
        QCOMPARE(result.errorStrings(), errors);

        // Each counted kind remembers this item as its first.
        const QVector<SyncFileItemPtr> firsts = { result.firstNew(), result.firstRemoved(), result.firstUpdated(),
            result.firstRenamed(), result.firstNewConflict(), SyncFileItemPtr(), result.firstError(),
            result.firstLocked() };
        // Walks both lists by the same index. The null pointer at index 5 only fills the gap, so
        // that errors and locks stay at 6 and 7.
        for (int i = 0; i < expected.size(); ++i) {
            if (i == 5) // old conflicts keep no first item
                continue;
            // Compares pointers, so the result must hold the same item. A count of 0 demands a
            // null first item; for { 0, 0, 1, 0, 0, 0, 0, 1 } both firstUpdated() and
            // firstLocked() must be this item.
            QCOMPARE(firsts.at(i), expected.at(i) ? item : SyncFileItemPtr());
        }
    }

    void testFirstItemsAreKept()
    {
        SyncResult result;
        const auto c1 = makeItem(QStringLiteral("c1"), SyncFileItem::Conflict, TRELK_INSTRUCTION_CONFLICT, SyncFileItem::Down);
        const auto c2 = makeItem(QStringLiteral("c2"), SyncFileItem::Conflict, TRELK_INSTRUCTION_CONFLICT, SyncFileItem::Down);
        const auto e1 = makeItem(QStringLiteral("e1"), SyncFileItem::NormalError, TRELK_INSTRUCTION_NEW,
            SyncFileItem::Up, ItemTypeFile, QStringLiteral("one"));
        const auto e2 = makeItem(QStringLiteral("e2"), SyncFileItem::FatalError, TRELK_INSTRUCTION_NEW,
            SyncFileItem::Up, ItemTypeFile, QStringLiteral("two"));
        // The order matters: c1 and e1 go in before their rivals, so a result that kept the latest
        // item would return c2 and e2. A normal and a fatal error share one counter and one first
        // item.
        for (const auto &item : { c1, c2, e1, e2 })
            result.processCompletedItem(item);
        QCOMPARE(result.newConflictCount(), 2);
        QCOMPARE(result.firstNewConflict(), c1);
        QCOMPARE(result.errorCount(), 2);
        QCOMPARE(result.firstError(), e1);
        QCOMPARE(result.errorStrings(), QStringList({ "e1: one", "e2: two" }));
        // The single text is the first of the list, not a joined one.
        QCOMPARE(result.errorString(), QStringLiteral("e1: one"));
    }

    void testErrors()
    {
        SyncResult result;
        // With no errors collected, asking for the first must give an empty string instead of
        // reading past the list.
        QVERIFY(result.errorString().isEmpty());
        result.appendErrorString(QStringLiteral("first"));
        result.appendErrorString(QStringLiteral("second"));
        QCOMPARE(result.errorString(), QStringLiteral("first"));
        QCOMPARE(result.errorStrings().size(), 2);
        result.clearErrors();
        QVERIFY(result.errorStrings().isEmpty());
        QVERIFY(result.errorString().isEmpty());
    }

    void testSetStatusStampsTime()
    {
        SyncResult result;
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(!result.syncTime().isValid());
        // Taken right before and after the call, these two bound the stamp without assuming how
        // long the call takes. They are in UTC, as the stamp must be.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        result.setStatus(SyncResult::SyncRunning);
        const QDateTime after = QDateTime::currentDateTimeUtc();
        QCOMPARE(result.status(), SyncResult::SyncRunning);
        QCOMPARE(result.syncTime().timeSpec(), Qt::UTC);
        QVERIFY(result.syncTime() >= before && result.syncTime() <= after);
    }

    void testReset()
    {
        SyncResult result;
        result.setFolder(QStringLiteral("docs"));
        result.setStatus(SyncResult::Error);
        result.appendErrorString(QStringLiteral("x"));
        // Everything reset() has to clear is first given a value other than its default, or the
        // checks after it would pass without any reset. The folder item sets the new count, its
        // first item and the structure flag; the ignored item sets the unsynced flag.
        result.setOldConflictCount(3);
        result.processCompletedItem(makeItem(QStringLiteral("d"), SyncFileItem::Success, TRELK_INSTRUCTION_NEW,
            SyncFileItem::Down, ItemTypeDirectory));
        result.processCompletedItem(makeItem(QStringLiteral("i"), SyncFileItem::FileIgnored,
            TRELK_INSTRUCTION_IGNORE, SyncFileItem::None));
        // Neither item is an old conflict, so the number set by hand must still stand.
        QCOMPARE(result.oldConflictCount(), 3);

        result.reset();
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(!result.syncTime().isValid());
        QVERIFY(result.folder().isEmpty());
        QVERIFY(result.errorStrings().isEmpty());
        QVERIFY(!result.unsyncedFilesFound());
        QVERIFY(!result.structureChanged());
        // Covers all eight counters at once, including the old conflicts that were 3.
        QCOMPARE(counters(result), QVector<int>(8, 0));
        QVERIFY(!result.firstNew());
    }

    void testTravelsInVariants()
    {
        // The lookup goes by the bare name without a namespace, so the type has to be registered
        // under exactly this text. Queued signals need that registration to carry a result.
        QVERIFY(QMetaType::type("SyncResult") != QMetaType::UnknownType);
        SyncResult result;
        result.setFolder(QStringLiteral("docs"));
        result.setStatus(SyncResult::Problem);
        const QVariant v = QVariant::fromValue(result);
        QCOMPARE(v.value<SyncResult>().folder(), QStringLiteral("docs"));
        QCOMPARE(v.value<SyncResult>().status(), SyncResult::Problem);
    }
};

QTEST_GUILESS_MAIN(TestSyncResult)
#include "testsyncresult.moc"
