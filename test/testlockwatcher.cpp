/*
 * Takes real locks on files in a temporary folder, hands the paths to a LockWatcher and counts its
 * fileUnlocked signals after each poll. Polls are forced, either directly or by firing the timer's
 * signal, so no test waits for the 20-second interval. A path enters through addFile, stays while
 * it is locked and leaves with its one signal.
 */
#include "lockwatcher.h"
#include "testhelpers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace KZM;

namespace {
// An open-file-description lock on a whole file, as another program would hold it; released on destruction.
class FileLock
{
public:
    explicit FileLock(const QString &path)
        : _fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
    {
        // Zeroed start and length make the lock cover the whole file, even if it grows;
        // F_OFD_SETLK also requires l_pid to be zero.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // An open-file-description lock conflicts with locks taken through another open of the
        // file, even in the same process; an ordinary process-owned lock would not. A failed open
        // skips the call and leaves _locked false.
        _locked = _fd >= 0 && ::fcntl(_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~FileLock()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool isLocked() const { return _locked; }

private:
    int _fd;
    bool _locked = false;
};
} // namespace

// Files seen locked are polled until they are free; each release is reported once.
class TestLockWatcher : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;

    QString file(const QString &name)
    {
        const QString path = _tmp.filePath(name);
        if (!QFile::exists(path))
            Test::writeFile(path, "data");
        return path;
    }

    static void poll(LockWatcher &watcher) { watcher.checkFiles(); }

private slots:
    void testPolling()
    {
        LockWatcher watcher;
        QVERIFY(watcher._timer.isActive());
        QCOMPARE(watcher._timer.interval(), 20000);
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);

        const QString a = file(QStringLiteral("a.odt"));
        const QString b = file(QStringLiteral("b.odt"));
        auto lockA = std::make_unique<FileLock>(a);
        auto lockB = std::make_unique<FileLock>(b);
        QVERIFY(lockA->isLocked() && lockB->isLocked());

        // Reported locked twice: watched once.
        watcher.addFile(a);
        watcher.addFile(a);
        watcher.addFile(b);
        poll(watcher);
        QCOMPARE(unlocked.count(), 0);

        lockA.reset();
        poll(watcher);
        QCOMPARE(unlocked.count(), 1);
        QCOMPARE(unlocked.takeFirst().at(0).toString(), a);

        // Released paths are no longer watched; locked ones stay.
        poll(watcher);
        QCOMPARE(unlocked.count(), 0);
        lockB.reset();
        poll(watcher);
        QCOMPARE(unlocked.count(), 1);
        QCOMPARE(unlocked.takeFirst().at(0).toString(), b);
        poll(watcher);
        QCOMPARE(unlocked.count(), 0);
    }

    void testVanishedFileCountsAsReleased()
    {
        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        const QString gone = _tmp.filePath(QStringLiteral("gone.odt"));
        // The file was never created, so the first poll already has to report it.
        watcher.addFile(gone);
        poll(watcher);
        QCOMPARE(unlocked.count(), 1);
    }

    void testTimerDrivesThePoll()
    {
        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        watcher.addFile(file(QStringLiteral("c.odt")));
        // Nothing holds c.odt, so one poll reports it. The empty braces fill in the private
        // argument of QTimer::timeout, which lets the test emit the signal itself.
        emit watcher._timer.timeout({});
        QCOMPARE(unlocked.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLockWatcher)
#include "testlockwatcher.moc"
