// The sync core's shared constants and its local stat helpers.

#include "testhelpers.h"
#include "trelk.h"

#include <QtTest>

#include <cerrno>

// Pins the fixed numbers of the sync core's helpers and tries its stat and time functions on real
// files. The table-driven tests take their rows from the slot of the same name ending in _data,
// which Qt Test runs first, and fetch the columns by name. The file system tests each make their
// own temporary folder, so no test depends on another. Where errno is compared, that has to come
// straight after the failing call, because later library calls may overwrite it.
class TestTrelk : public QObject
{
    Q_OBJECT

private slots:
    void testLocalStat_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<qint64>("expectedSize");

        QTest::newRow("file") << "file" << int(ItemTypeFile) << qint64(5);
        // A directory's own stat size is often not zero, so the helper has to report 0 itself.
        QTest::newRow("folder has size 0") << "dir" << int(ItemTypeDirectory) << qint64(0);
        // A symbolic link's size is the length of its target text: "none" gives 4. Following the
        // dangling link would fail instead.
        QTest::newRow("link is not followed") << "link" << int(ItemTypeSoftLink) << qint64(4);
    }

    void testLocalStat()
    {
        QFETCH(QString, kind);
        QFETCH(int, expectedType);
        QFETCH(qint64, expectedSize);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("entry"));
        if (kind == QLatin1String("file"))
            QVERIFY(KZM::Test::writeFile(path, "hello"));
        else if (kind == QLatin1String("dir"))
            QVERIFY(QDir().mkdir(path));
        else
            QVERIFY(QFile::link(QStringLiteral("none"), path)); // dangling on purpose

        trelk_file_stat_s st;
        // The temporary from toUtf8() lives until the end of the full expression, so the pointer
        // stays valid during the call.
        QCOMPARE(trelk_vio_local_stat(path.toUtf8().constData(), &st), 0);
        QCOMPARE(int(st.type), expectedType);
        QCOMPARE(st.size, expectedSize);
        QVERIFY(st.inode != 0);
        QVERIFY(st.modtime > 0);
    }

    void testLocalStatOfMissingEntryFails()
    {
        QTemporaryDir dir;
        trelk_file_stat_s st;
        QCOMPARE(trelk_vio_local_stat(dir.filePath(QStringLiteral("missing")).toUtf8().constData(), &st), -1);
        QCOMPARE(errno, ENOENT);
        // A failed stat must still leave defined values behind: time 0 and the skip type.
        QCOMPARE(st.modtime, qint64(0));
        QCOMPARE(int(st.type), int(ItemTypeSkip));
    }

    void testUtimesSetsBothTimes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ünïcode file"));
        QVERIFY(KZM::Test::writeFile(path, "x"));
        // The access time comes first, then the modification time. The two differ so that a swap
        // would show.
        const struct timeval times[2] = { { 1000000000, 0 }, { 1234567890, 0 } };
        QCOMPARE(c_utimes(path.toUtf8().constData(), times), 0);

        trelk_file_stat_s st;
        QCOMPARE(trelk_vio_local_stat(path.toUtf8().constData(), &st), 0);
        QCOMPARE(st.modtime, qint64(1234567890));
        QCOMPARE(QFileInfo(path).lastRead().toSecsSinceEpoch(), qint64(1000000000));

        QVERIFY(c_utimes(dir.filePath(QStringLiteral("missing")).toUtf8().constData(), times) != 0);
        QCOMPARE(errno, ENOENT);
    }

    void testInstructionLabels_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("label");

        QTest::newRow("none") << int(TRELK_INSTRUCTION_NONE) << QByteArray("INST_NONE");
        // Plain numbers from here on pin the enum's values: renumbering an instruction breaks its
        // row.
        QTest::newRow("remove 2") << 2 << QByteArray("INST_REMOVE");
        QTest::newRow("new 8") << 8 << QByteArray("INST_NEW");
        QTest::newRow("stat error 128") << 128 << QByteArray("INST_STAT_ERR");
        QTest::newRow("type change 512") << 512 << QByteArray("INST_TYPE_CHANGE");
        QTest::newRow("metadata 1024") << 1024 << QByteArray("INST_METADATA");
        QTest::newRow("eval rename 2048") << 2048 << QByteArray("INST_EVAL_RENAME");
        // 3 is 1 | 2. A label belongs to one exact value, so a combination is not split into its
        // parts.
        QTest::newRow("combined bits") << 3 << QByteArray("INST_UNKNOWN");
    }

    void testInstructionLabels()
    {
        QFETCH(int, instruction);
        QFETCH(QByteArray, label);
        QCOMPARE(QByteArray(trelk_instruction_str(trelk_instructions_e(instruction))), label);
    }

    void testErrnoMapping_data()
    {
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("softForSubfolder");

        QTest::newRow("service unavailable") << 10014 << 1034 << false;
        // Both "unavailable" codes fail, but only this one is soft for a subfolder, so they need
        // separate statuses.
        QTest::newRow("storage unavailable") << 10017 << 1035 << true;
        QTest::newRow("forbidden") << 10018 << 1049 << true;
        QTest::newRow("wrong content") << 10011 << 1027 << false;
        QTest::newRow("ENOENT") << ENOENT << 1031 << false;
        // EPERM and EACCES share 1030, so a status cannot be turned back into one errno.
        QTest::newRow("EPERM") << EPERM << 1030 << false;
        QTest::newRow("EACCES") << EACCES << 1030 << false;
        QTest::newRow("EAGAIN") << EAGAIN << 1028 << false;
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT << 1028 << false;
        QTest::newRow("ENOSPC") << ENOSPC << 1033 << false;
        QTest::newRow("EIO") << EIO << 1029 << false;
        QTest::newRow("EINVAL") << EINVAL << 1029 << false;
    }

    void testErrnoMapping()
    {
        QFETCH(int, err);
        QFETCH(int, status);
        QFETCH(bool, softForSubfolder);
        QCOMPARE(int(trelk_status_from_errno(err)), status);
        QCOMPARE(trelk_errno_is_soft_for_subfolder(err), softForSubfolder);
    }
};

QTEST_GUILESS_MAIN(TestTrelk)
#include "testtrelk.moc"
