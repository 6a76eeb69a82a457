// The sync core's building blocks that need no journal: path order, trees, walks, move records, HTTP dates.

#include "trelk_p.h"

#include <QtTest>

// Exercises the sync core's in-memory parts on hand-made entries, with a context that has no
// journal and a path that is never synced. The path order comes first because the tree's entries
// are expected in it, and the walks and their pairing are then checked on such trees. Rename
// records are put straight into the context's run state, without an update. The date parser stands
// apart and needs no context.
class TestTrelkCore : public QObject
{
    Q_OBJECT

private slots:
    void testReconcileNeedsAnUpdate()
    {
        trelk_s ctx("/nowhere/", nullptr);
        // Without an update before it, reconcile must refuse with -1 and leave a status that tells
        // of no specific cause.
        QCOMPARE(trelk_reconcile(&ctx), -1);
        QCOMPARE(trelk_get_status(&ctx), TRELK_STATUS_UNSPECIFIED);
    }

    void testPathOrder()
    {
        QVERIFY(trelk_path_compare("a", "a/x") < 0);
        // The slash sorts before other bytes, so a folder's contents follow it directly. In plain
        // byte order '-' (0x2d), '.' (0x2e) and the space (0x20) would come before '/' (0x2f) and
        // split "a" from "a/x".
        QVERIFY(trelk_path_compare("a/x", "a-b") < 0);
        QVERIFY(trelk_path_compare("a/x", "a.b") < 0);
        QVERIFY(trelk_path_compare("a/z", "a b") < 0);
        QVERIFY(trelk_path_compare("a-b", "a/x") > 0);
        QCOMPARE(trelk_path_compare("a/b", "a/b"), 0);
        QVERIFY(trelk_path_compare("\xc3\xa9", "z") > 0); // bytes compare unsigned
        // Long paths compare eight bytes at a time: the first differing byte decides, wherever it lies.
        QVERIFY(trelk_path_compare("abcdefgh/ijklmnop", "abcdefgh-ijklmnop") < 0);
        // The first eight bytes are equal; the difference lies at index 11, in the five-byte rest,
        // where the slash rule must hold too.
        QVERIFY(trelk_path_compare("abcdefghijk/m", "abcdefghijk m") < 0);
        // Indexes 14 and 15 differ in opposite directions, and 14 must decide. Eight bytes loaded
        // as a little-endian number would let 15 win.
        QVERIFY(trelk_path_compare("prefix-long-AAAB", "prefix-long-AABA") < 0);
        // Here the high byte is the last of the first eight; as a signed char, 0xc3 would be
        // negative and sort before 'z'.
        QVERIFY(trelk_path_compare("1234567\xc3", "1234567z") > 0);
        QVERIFY(trelk_path_compare("12345678\xc3\xa9", "12345678z") > 0);
        QVERIFY(trelk_path_compare("12345678abcdefgh", "12345678abcdefgh/") < 0);
        QCOMPARE(trelk_path_compare("12345678abcdefgh/x", "12345678abcdefgh/x"), 0);

        trelk_tree tree;
        for (const char *p : { "a-b", "a/x", "a", "a.b", "a/x/y", "b" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            QVERIFY(tree.insert(std::move(e)));
        }
        auto duplicate = std::make_unique<trelk_file_stat_s>();
        duplicate->path = "a/x";
        // A path can be in a tree once: the second "a/x" is refused, not put in place of the
        // first.
        QVERIFY(!tree.insert(std::move(duplicate)));
        QStringList order;
        for (const auto &e : tree.entries())
            order << QString::fromUtf8(e->path);
        QCOMPARE(order, QStringList({ "a", "a/x", "a/x/y", "a-b", "a.b", "b" }));
        QVERIFY(tree.findFile("a/x/y"));
        QVERIFY(!tree.findFile("a/y"));
    }

    void testWalksPairBothTrees()
    {
        trelk_s ctx("/nowhere/", nullptr);
        for (const char *p : { "a", "b", "c/x" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            ctx.local.insert(std::move(e));
        }
        for (const char *p : { "b", "c/x", "d" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            ctx.remote.insert(std::move(e));
        }
        QStringList seen;
        // The second argument is null when the other tree has no entry at that path; "+" marks a
        // pair.
        auto visitor = [&seen](trelk_file_stat_s *cur, trelk_file_stat_s *other) {
            seen << QString::fromUtf8(cur->path) + (other ? QStringLiteral("+") : QString());
            return 0;
        };
        QCOMPARE(trelk_walk_local_tree(&ctx, visitor), 0);
        QCOMPARE(trelk_walk_remote_tree(&ctx, visitor), 0);
        // Each walk visits its own tree only, so the shared "b" and "c/x" turn up in both halves,
        // while "a" and "d" stay unpaired.
        QCOMPARE(seen, QStringList({ "a", "b+", "c/x+", "b+", "c/x+", "d" }));

        int calls = 0;
        // A negative return from the visitor ends the walk and becomes its result: the third local
        // entry is not visited.
        QCOMPARE(trelk_walk_local_tree(&ctx, [&calls](trelk_file_stat_s *, trelk_file_stat_s *) { return ++calls == 2 ? -1 : 0; }), -1);
        QCOMPARE(calls, 2);
    }

    void testRenameAdjustment()
    {
        trelk_s ctx("/nowhere/", nullptr);
        QCOMPARE(trelk_rename_count(&ctx), 0);
        ctx.run->renamedFolders.insert("Z", "A");
        ctx.run->renamedFolders.insert("Z/Y", "B");
        QCOMPARE(trelk_rename_count(&ctx), 2);
        // The deepest renamed folder wins: "Z/Y" gives "B/c", where "Z" alone would give "A/Y/c".
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z/Y/c"), QByteArray("B/c"));
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z/d"), QByteArray("A/d"));
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z"), QByteArray("A"));
        // A match must end at a slash or at the end of the path, so "Z" does not touch "Zz".
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Zz/d"), QByteArray("Zz/d"));
        ctx.reinitialize();
        QCOMPARE(trelk_rename_count(&ctx), 0);
    }

    void testHttpDate_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("expected");

        QTest::newRow("RFC 1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(784111777);
        // The two-digit year needs a century: 94 becomes 1994 here, and 07 becomes 2007 below.
        QTest::newRow("RFC 850") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << qint64(784111777);
        // This form pads the day with a space and names no zone; it is read as GMT.
        QTest::newRow("asctime") << QByteArray("Sun Nov  6 08:49:37 1994") << qint64(784111777);
        QTest::newRow("leap day") << QByteArray("Thu, 29 Feb 2024 23:59:59 GMT") << qint64(1709251199);
        QTest::newRow("RFC 850 after 2000") << QByteArray("Monday, 01-Jan-07 00:00:00 GMT") << qint64(1167609600);
        // Zero is a real time here, but also the answer for text that cannot be parsed, as the
        // later rows show.
        QTest::newRow("epoch") << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT") << qint64(0);
        QTest::newRow("month in lower case") << QByteArray("Sun, 06 nov 1994 08:49:37 GMT") << qint64(784111777);
        // An impossible day is rejected, not carried over to 1 March.
        QTest::newRow("no such day") << QByteArray("Fri, 30 Feb 2024 10:00:00 GMT") << qint64(0);
        QTest::newRow("hour out of range") << QByteArray("Sun, 06 Nov 1994 25:49:37 GMT") << qint64(0);
        QTest::newRow("other time zone") << QByteArray("Sun, 06 Nov 1994 08:49:37 CET") << qint64(0);
        QTest::newRow("trailing garbage") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT x") << qint64(0);
        QTest::newRow("empty") << QByteArray("") << qint64(0);
        QTest::newRow("not a date") << QByteArray("yesterday") << qint64(0);
    }

    void testHttpDate()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, expected);
        QCOMPARE(qint64(kz_httpdate_parse(text.constData())), expected);
    }
};

QTEST_GUILESS_MAIN(TestTrelkCore)
#include "testtrelkcore.moc"
