/*
 * Exercises comparison, size, modification time and change detection in KZM::FileSystem against
 * real files in a temporary folder. Tests write a file, often pin its time with setModTime, then
 * call the function under test and compare both its result and the log messages it left. The
 * folder lives as long as the test object and is not emptied in between, so tests use separate
 * file names, and the name "absent" must stay unwritten.
 */
#include "filesystem.h"
#include "messagecapture.h"
#include "testhelpers.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace KZM;

namespace {
// Passed to capture.texts() to pick out this logging category. The string has to equal the
// category name the library logs under, or the expected warnings would not be found.
const QString category = QStringLiteral("dravlin.filesystem");
}

class TestFileSystem : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;

    QString path(const QString &name) const { return _tmp.filePath(name); }

private slots:
    // Each row runs testFileEquals once with its own pair of contents and the expected answer.
    void testFileEquals_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("equal");
        // Comes to 49169 bytes: three full stretches of 16384 and a tail of 17, so a comparison
        // that stops early or mishandles a short final read gives a wrong answer.
        const QByteArray big(3 * 16384 + 17, 'a');
        QByteArray lastDiffers = big;
        lastDiffers[lastDiffers.size() - 1] = 'b';
        QByteArray blockEdgeDiffers = big;
        // Index 16384 is the first byte after the first 16384, where an off-by-one between two
        // reads would show.
        blockEdgeDiffers[16384] = 'c';
        QTest::newRow("two empty files") << QByteArray() << QByteArray() << true;
        QTest::newRow("same bytes over several blocks") << big << big << true;
        QTest::newRow("last byte differs") << big << lastDiffers << false;
        QTest::newRow("first byte of the second block differs") << big << blockEdgeDiffers << false;
        QTest::newRow("different sizes") << QByteArray("abc") << QByteArray("abcd") << false;
    }

    void testFileEquals()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, equal);
        QVERIFY(Test::writeFile(path(QStringLiteral("one")), first));
        QVERIFY(Test::writeFile(path(QStringLiteral("two")), second));
        // Created after the files are written, so that only messages from the comparisons count.
        Test::MessageCapture capture;
        QCOMPARE(FileSystem::fileEquals(path(QStringLiteral("one")), path(QStringLiteral("two"))), equal);
        // A file compared with itself is equal in every row, including the empty one.
        QCOMPARE(FileSystem::fileEquals(path(QStringLiteral("one")), path(QStringLiteral("one"))), true);
        // Unequal contents are an ordinary result and must not be logged, unlike a file that can't
        // be opened.
        QVERIFY(capture.messages().isEmpty());
    }

    void testFileEqualsWithAMissingFile()
    {
        QVERIFY(Test::writeFile(path(QStringLiteral("present")), "x"));
        Test::MessageCapture capture;
        QVERIFY(!FileSystem::fileEquals(path(QStringLiteral("present")), path(QStringLiteral("absent"))));
        // A single warning names both files, because the message doesn't tell which of them failed
        // to open.
        QCOMPARE(capture.texts(QtWarningMsg, category),
            QStringList(QStringLiteral("fileEquals: Failed to open \"%1\" or \"%2\"").arg(path(QStringLiteral("present")), path(QStringLiteral("absent")))));
    }

    void testSizes()
    {
        QVERIFY(Test::writeFile(path(QStringLiteral("sized")), QByteArray(1234, 'x')));
        QCOMPARE(FileSystem::getSize(path(QStringLiteral("sized"))), qint64(1234));
        // A missing file reports 0, the same as an empty one, so callers can't tell the two apart
        // by size.
        QCOMPARE(FileSystem::getSize(path(QStringLiteral("absent"))), qint64(0));
    }

    void testModificationTimeRoundTrip()
    {
        const QString file = path(QStringLiteral("timed"));
        QVERIFY(Test::writeFile(file, "t"));
        Test::MessageCapture capture;
        QVERIFY(FileSystem::setModTime(file, 1500000000));
        QCOMPARE(FileSystem::getModTime(file), time_t(1500000000));
        // Reads the time back through Qt as well, so that an error shared by setModTime and
        // getModTime can't cancel itself out.
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), 1500000000);
        // setModTime sets the access time to the same value as the modification time.
        QCOMPARE(QFileInfo(file).lastRead().toSecsSinceEpoch(), 1500000000);
        QVERIFY(capture.messages().isEmpty());
    }

    void testSetModTimeOnAMissingFile()
    {
        Test::MessageCapture capture;
        QVERIFY(!FileSystem::setModTime(path(QStringLiteral("absent")), 1500000000));
        // The text includes the return code and errno, so errno has to reach the message without
        // being overwritten by another call; ENOENT is the value for a missing path.
        QCOMPARE(capture.texts(QtWarningMsg, category),
            QStringList(QStringLiteral("Error setting mtime for \"%1\" failed: rc -1 , errno: %2").arg(path(QStringLiteral("absent"))).arg(ENOENT)));
    }

    // Both files end up with time 0, but for different reasons: one really carries that time, the
    // other doesn't exist. Each lookup logs its own warning, and the list is compared in call
    // order.
    void testModTimeFallsBackToFileInformation()
    {
        const QString epoch = path(QStringLiteral("epoch"));
        QVERIFY(Test::writeFile(epoch, "e"));
        QVERIFY(FileSystem::setModTime(epoch, 0)); // the core's stat reads 0 as "no time"
        Test::MessageCapture capture;
        QCOMPARE(FileSystem::getModTime(epoch), time_t(0));
        QCOMPARE(FileSystem::getModTime(path(QStringLiteral("absent"))), time_t(0));
        QCOMPARE(capture.texts(QtWarningMsg, category),
            QStringList({ QStringLiteral("Could not get modification time for \"%1\" with trelk, using QFileInfo").arg(epoch),
                QStringLiteral("Could not get modification time for \"%1\" with trelk, using QFileInfo").arg(path(QStringLiteral("absent"))) }));
    }

    // The file on disk is always 5 bytes with time 1600000000; the rows vary only what the caller
    // claims to have recorded.
    void testFileChanged_data()
    {
        QTest::addColumn<qint64>("recordedSize");
        QTest::addColumn<qint64>("recordedTime");
        QTest::addColumn<QString>("inode"); // the recorded one: "same", "other" or "none" (not known)
        QTest::addColumn<bool>("changed");
        QTest::newRow("same size and time") << qint64(5) << qint64(1600000000) << "same" << false;
        QTest::newRow("other size") << qint64(6) << qint64(1600000000) << "same" << true;
        QTest::newRow("other time") << qint64(5) << qint64(1600000001) << "same" << true;
        QTest::newRow("both differ") << qint64(0) << qint64(0) << "same" << true;
        QTest::newRow("another file saved in its place") << qint64(5) << qint64(1600000000) << "other" << true;
        // An unknown inode must not count as a difference, otherwise every record without one
        // would look changed.
        QTest::newRow("inode not known") << qint64(5) << qint64(1600000000) << "none" << false;
    }

    void testFileChanged()
    {
        QFETCH(qint64, recordedSize);
        QFETCH(qint64, recordedTime);
        QFETCH(QString, inode);
        QFETCH(bool, changed);
        const QString file = path(QStringLiteral("watched"));
        QVERIFY(Test::writeFile(file, "12345"));
        QVERIFY(FileSystem::setModTime(file, 1600000000));
        // The inode is read once the file is in place, so "same" refers to the very file that
        // fileChanged will look at.
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // The comparison adds 0 or 1 to the real inode. With inode 42, "same" gives 42, "other"
        // gives 43 and "none" gives 0, the value for not known.
        const quint64 recordedInode = inode == QLatin1String("none") ? 0 : quint64(st.st_ino) + (inode == QLatin1String("other"));
        Test::MessageCapture capture;
        QCOMPARE(FileSystem::fileChanged(file, recordedSize, time_t(recordedTime), recordedInode), changed);
        QVERIFY(capture.messages().isEmpty());
        // verifyFileUnchanged takes no inode, so a row such as "other", where size and time match,
        // can't be expected to give the same answer there.
        if (inode != QLatin1String("same"))
            return;
        QCOMPARE(!FileSystem::verifyFileUnchanged(file, recordedSize, time_t(recordedTime)), changed);
        if (changed) {
            // Recorded values stand left of the arrows and current ones right, so the "other size"
            // row logs size 6 <-> 5 with equal times. The double spaces are part of the compared
            // text.
            QCOMPARE(capture.texts(QtInfoMsg, category),
                QStringList(QStringLiteral("File \"%1\" has changed: size:  %2 <-> 5 , mtime:  %3 <-> 1600000000")
                                .arg(file)
                                .arg(recordedSize)
                                .arg(recordedTime)));
        } else {
            QVERIFY(capture.messages().isEmpty());
        }
    }

    // The content and size stay as they were and only the time moves, by 100 seconds, so the time
    // alone has to reveal the change.
    void testTouchedFileIsNoticed()
    {
        const QString file = path(QStringLiteral("touched"));
        QVERIFY(Test::writeFile(file, "abc"));
        QVERIFY(FileSystem::setModTime(file, 1600000000));
        const qint64 size = FileSystem::getSize(file);
        const time_t mtime = FileSystem::getModTime(file);
        QVERIFY(FileSystem::verifyFileUnchanged(file, size, mtime));
        QVERIFY(FileSystem::setModTime(file, 1600000100));
        QVERIFY(!FileSystem::verifyFileUnchanged(file, size, mtime));
        // Inode 0 leaves the decision to size and time.
        QVERIFY(FileSystem::fileChanged(file, size, mtime, 0));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFileSystem)
#include "testfilesystem.moc"
