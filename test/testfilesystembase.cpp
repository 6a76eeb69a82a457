// The library's half of KZM::FileSystem on a real temporary tree.

#include "filesystembase.h"
#include "testhelpers.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KZM;
using KZM::Test::readFile;
using KZM::Test::writeFile;

namespace {
// Returns the permission bits, including setuid, setgid and sticky; a regular file's 0100744
// becomes 0744. It uses lstat, so a link reports its own mode. Failure gives 0, which none of the
// modes expected below equals, so a missing path still fails the comparison.
mode_t modeOf(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}
}

// Every test starts from an empty folder, so names such as "file", "folder" and "missing" can be
// reused freely between tests.
class TestFileSystemBase : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString path(const char *name) const { return _dir.filePath(QString::fromUtf8(name)); }

private slots:
    // Qt Test calls this before each test function and each data row. removeRecursively deletes
    // the folder itself too, hence the mkpath. Without it, the "to" left by one testRename row
    // would occupy the name that the next row needs free.
    void init()
    {
        QVERIFY(QDir(_dir.path()).removeRecursively());
        QVERIFY(QDir().mkpath(_dir.path()));
    }

    void testFileExists()
    {
        QVERIFY(writeFile(path("file"), "x"));
        // The link's target doesn't exist, so a check that follows links would report the link
        // itself as missing.
        QVERIFY(QFile::link(QStringLiteral("missing-target"), path("dangling")));
        QVERIFY(FileSystem::fileExists(path("file")));
        // This overload is given a ready-made QFileInfo for the same path and must agree with the
        // plain one.
        QVERIFY(FileSystem::fileExists(path("file"), QFileInfo(path("file"))));
        QVERIFY(FileSystem::fileExists(_dir.path()));
        QVERIFY(FileSystem::fileExists(path("dangling")));
        QVERIFY(!FileSystem::fileExists(path("missing")));
    }

    // remove deletes files and links but refuses folders, even an empty one as here.
    void testRemove()
    {
        QVERIFY(writeFile(path("target"), "keep me"));
        QVERIFY(writeFile(path("file"), "x"));
        QVERIFY(QFile::link(path("target"), path("link")));
        QVERIFY(QDir().mkdir(path("folder")));

        QString error;
        QVERIFY(FileSystem::remove(path("file"), &error));
        QVERIFY(!QFileInfo::exists(path("file")));
        QVERIFY(FileSystem::remove(path("link"), &error));
        QCOMPARE(readFile(path("target")), QByteArray("keep me")); // the link goes, not what it points to

        QVERIFY(!FileSystem::remove(path("folder"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFileInfo(path("folder")).isDir());

        // The refused folder left a text in error; without clearing it, the last check would pass
        // even if nothing were reported for the missing file.
        error.clear();
        QVERIFY(!FileSystem::remove(path("missing"), &error));
        QVERIFY(!error.isEmpty());
    }

    // The rows tell apart a free target, for which files and folders both move, and an occupied
    // one, where rename must refuse rather than overwrite.
    void testRename_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("expected");

        QTest::newRow("file to a free name") << false << false << true;
        QTest::newRow("folder to a free name") << false << true << true;
        QTest::newRow("file onto an existing file is refused") << true << false << false;
    }

    void testRename()
    {
        QFETCH(bool, targetExists);
        QFETCH(bool, folder);
        QFETCH(bool, expected);

        // A folder is tested with a file in it, so the move has to carry the content along. This
        // relies on writeFile creating the parent folder.
        if (folder)
            QVERIFY(writeFile(path("from/inside"), "content"));
        else
            QVERIFY(writeFile(path("from"), "content"));
        if (targetExists)
            QVERIFY(writeFile(path("to"), "other"));

        QString error;
        QCOMPARE(FileSystem::rename(path("from"), path("to"), &error), expected);
        // The error text is empty exactly when the rename succeeds, so a refusal always comes with
        // a reason.
        QCOMPARE(error.isEmpty(), expected);
        if (expected) {
            QVERIFY(!FileSystem::fileExists(path("from")));
            QCOMPARE(readFile(folder ? path("to/inside") : path("to")), QByteArray("content"));
        } else {
            // After a refusal both files must still hold their own content.
            QCOMPARE(readFile(path("from")), QByteArray("content"));
            QCOMPARE(readFile(path("to")), QByteArray("other"));
        }
    }

    void testRenameOfMissingSourceFails()
    {
        QString error;
        QVERIFY(!FileSystem::rename(path("missing"), path("to"), &error));
        QVERIFY(!error.isEmpty());
    }

    // Unlike rename, this call overwrites an existing target: "new" replaces "old" and the source
    // name disappears. A missing source still fails with an error.
    void testUncheckedRenameReplace()
    {
        QVERIFY(writeFile(path(".file.~1f"), "new"));
        QVERIFY(writeFile(path("file"), "old"));
        QString error;
        QVERIFY(FileSystem::uncheckedRenameReplace(path(".file.~1f"), path("file"), &error));
        QCOMPARE(readFile(path("file")), QByteArray("new"));
        QVERIFY(!FileSystem::fileExists(path(".file.~1f")));
        QVERIFY(!FileSystem::uncheckedRenameReplace(path("missing"), path("file"), &error));
        QVERIFY(!error.isEmpty());
    }

    void testMoveToTrash()
    {
        // The home trash is on the same volume as the file, so the move is a rename; its folder is created.
        const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
        // The home trash is located through XDG_DATA_HOME, so this keeps the test inside the
        // temporary folder and away from the user's real trash.
        qputenv("XDG_DATA_HOME", path("data").toUtf8());
        QVERIFY(writeFile(path("folder/inner.txt"), "x"));
        // Occupies the name "folder" in the trash, so the moved folder has to take another one,
        // "folder 2", and leave this entry alone.
        QVERIFY(writeFile(path("data/Trash/files/folder"), "trashed before"));

        QString error;
        // Both results are kept in variables because a failing QVERIFY returns at once, which
        // would leave the environment pointing into the temporary folder for later tests.
        const bool moved = FileSystem::moveToTrash(path("folder"), &error);
        const bool missingMoved = FileSystem::moveToTrash(path("missing"), &error);
        qputenv("XDG_DATA_HOME", oldDataHome);
        QVERIFY(moved);
        QVERIFY(!FileSystem::fileExists(path("folder")));
        QCOMPARE(readFile(path("data/Trash/files/folder")), QByteArray("trashed before"));
        QCOMPARE(readFile(path("data/Trash/files/folder 2/inner.txt")), QByteArray("x"));
        // The info file carries the same new name as the trashed entry, while its Path line keeps
        // the original location.
        const QByteArray info = readFile(path("data/Trash/info/folder 2.trashinfo"));
        // Only the start is compared, since the deletion date differs from run to run.
        QVERIFY(info.startsWith("[Trash Info]\nPath=" + QFile::encodeName(path("folder")) + "\nDeletionDate="));

        QVERIFY(!missingMoved);
        QVERIFY(!error.isEmpty());
    }

    void testIsFileLocked()
    {
        QVERIFY(writeFile(path("doc.odt"), "x"));
        QVERIFY(!FileSystem::isFileLocked(path("doc.odt")));

        // A lock on its own open file description counts like another process's lock.
        const int fd = ::open(QFile::encodeName(path("doc.odt")).constData(), O_RDWR);
        // The file is opened for writing as well because a write lock needs a writable descriptor.
        QVERIFY(fd >= 0);
        // Zeroing matters: l_start and l_len of 0 cover the whole file, and open file description
        // locks require l_pid to be 0.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        QCOMPARE(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        QVERIFY(FileSystem::isFileLocked(path("doc.odt")));
        ::close(fd);
        // Closing the only descriptor of that open file description releases the lock.
        QVERIFY(!FileSystem::isFileLocked(path("doc.odt")));
        QVERIFY(!FileSystem::isFileLocked(path("missing")));
    }

    void testSetFileReadOnlyWeak()
    {
        QVERIFY(writeFile(path("file"), "x"));
        // Starts with group write set, to show what the round trip loses: read-only clears all
        // write bits, 0764 to 0544, and undoing it adds just 0200, giving 0744 and not 0764.
        QVERIFY(::chmod(QFile::encodeName(path("file")).constData(), 0764) == 0);
        FileSystem::setFileReadOnlyWeak(path("file"), true);
        QCOMPARE(modeOf(path("file")), mode_t(0544));
        FileSystem::setFileReadOnlyWeak(path("file"), false);
        QCOMPARE(modeOf(path("file")), mode_t(0744)); // only the owner gets write back
    }

    void testSetFolderMinimumPermissions()
    {
        QVERIFY(QDir().mkdir(path("folder")));
        // The owner starts with no rights at all, while group and others already have read and
        // execute; the call must bring the owner up to full access and leave the rest as it is.
        QVERIFY(::chmod(QFile::encodeName(path("folder")).constData(), 0055) == 0);
        FileSystem::setFolderMinimumPermissions(path("folder"));
        QCOMPARE(modeOf(path("folder")), mode_t(0755));
    }

    void testOpenAndSeekFileSharedRead()
    {
        QVERIFY(writeFile(path("file"), "0123456789"));
        QFile file(path("file"));
        QString error;
        // The QFile is passed in unopened; the call opens it and moves to offset 4, so reading
        // yields the last six of the ten bytes.
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 4));
        QCOMPARE(file.readAll(), QByteArray("456789"));

        QFile missing(path("missing"));
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QVERIFY(!error.isEmpty());
    }

    // Hiding leaves the file reachable under its name, and an ordinary folder isn't a junction.
    void testHelpersWithoutEffectHere()
    {
        QVERIFY(writeFile(path("file"), "x"));
        FileSystem::setFileHidden(path("file"), true);
        QVERIFY(QFileInfo::exists(path("file")));
        QVERIFY(!FileSystem::isJunction(_dir.path()));
        // Pins the category name, because logging rules and message filters select by this exact
        // string.
        QCOMPARE(QByteArray(lcFileSystem().categoryName()), QByteArray("dravlin.filesystem"));
    }
};

QTEST_GUILESS_MAIN(TestFileSystemBase)
#include "testfilesystembase.moc"
