/*
 * Carries out the disk operations of KZM::FileSystem, mostly as thin layers over POSIX and Linux
 * calls. Paths are turned into native bytes with QFile::encodeName() before a system call, and a
 * failure is translated from errno into text for the caller's optional error string, usually with
 * a log line as well. Moving to the trash is the one longer sequence: a trash on the entry's own
 * volume is chosen, a name is reserved there, and a rename finishes the move. No state is kept
 * between calls, so each answer reflects the disk at that moment.
 */
#include "filesystembase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcFileSystem, "dravlin.filesystem", QtInfoMsg)

namespace {
    // There is no QObject here to supply a translation context, so "FileSystem" is given by hand;
    // the translation catalogs must use the same context or the English text appears.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("FileSystem", text);
    }

    // Lets callers pass a null pointer when they don't want the reason.
    void setError(QString *errorString, const QString &text)
    {
        if (errorString)
            *errorString = text;
    }

    QString systemError(int err)
    {
        return QString::fromLocal8Bit(std::strerror(err));
    }

    // Device and inode together identify an entry, whatever its spelling. If either path cannot be
    // examined the answer is false, so rename() then treats the two as different entries.
    bool sameEntry(const QByteArray &a, const QByteArray &b)
    {
        struct stat sa, sb;
        return ::lstat(a.constData(), &sa) == 0 && ::lstat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev
            && sa.st_ino == sb.st_ino;
    }
}

bool FileSystem::fileExists(const QString &path, const QFileInfo &)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0;
}

bool FileSystem::remove(const QString &path, QString *errorString)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat sb;
    // A failed lstat() is not reported here: unlink() then fails too and supplies the reason, so
    // removing a missing path returns false.
    if (::lstat(native.constData(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        setError(errorString, tr("%1 is a folder").arg(path));
        return false;
    }
    if (::unlink(native.constData()) != 0) {
        // errno is copied at once because the translation and logging calls that follow may
        // overwrite it.
        const int err = errno;
        setError(errorString, systemError(err));
        qCWarning(lcFileSystem) << "Could not remove" << path << ":" << systemError(err);
        return false;
    }
    return true;
}

bool FileSystem::rename(const QString &from, const QString &to, QString *errorString)
{
    const QByteArray nativeFrom = QFile::encodeName(from);
    const QByteArray nativeTo = QFile::encodeName(to);

    // RENAME_NOREPLACE makes the kernel do the existence check and the rename as one step. EINVAL
    // or ENOSYS means that the file system or kernel lacks the flag, and EEXIST may simply mean
    // that the target is the source under another spelling.
    int rc = ::renameat2(AT_FDCWD, nativeFrom.constData(), AT_FDCWD, nativeTo.constData(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // The volume cannot refuse to replace by itself: check first.
        struct stat sb;
        // Setting errno while rc stays non-zero sends this case through the common failure path
        // below, which gives EEXIST its own message.
        if (::lstat(nativeTo.constData(), &sb) == 0 && !sameEntry(nativeFrom, nativeTo))
            errno = EEXIST;
        else
            rc = ::rename(nativeFrom.constData(), nativeTo.constData());
    } else if (rc != 0 && errno == EEXIST && sameEntry(nativeFrom, nativeTo)) {
        // Only the spelling changes, on a volume that ignores case.
        rc = ::rename(nativeFrom.constData(), nativeTo.constData());
    }
    if (rc != 0) {
        const int err = errno;
        const QString reason = err == EEXIST ? tr("The destination already exists") : systemError(err);
        setError(errorString, tr("Could not rename %1 to %2: %3").arg(from, to, reason));
        qCWarning(lcFileSystem) << "Could not rename" << from << "to" << to << ":" << reason;
        return false;
    }
    return true;
}

// Relies on rename(2) swapping the target in one step, so both paths must be on the same volume;
// across volumes it fails and nothing is copied instead.
bool FileSystem::uncheckedRenameReplace(const QString &from, const QString &to, QString *errorString)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int err = errno;
        setError(errorString, tr("Could not rename %1 to %2: %3").arg(from, to, systemError(err)));
        qCWarning(lcFileSystem) << "Could not rename" << from << "over" << to << ":" << systemError(err);
        return false;
    }
    return true;
}

namespace {
    // The freedesktop.org trash that can take @p path by a rename: the home trash when it lies on the same
    // volume, else "<mount point>/.Trash-<uid>". Empty when none can be set up.
    QString trashFor(const QByteArray &nativePath, dev_t device)
    {
        const QString homeTrash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Trash");
        struct stat sb;
        // mkpath() also succeeds when the folders already exist. The device must match because the
        // entry is moved by a rename, which cannot cross volumes.
        if (QDir().mkpath(homeTrash + QStringLiteral("/files")) && QDir().mkpath(homeTrash + QStringLiteral("/info"))
            && ::stat(QFile::encodeName(homeTrash).constData(), &sb) == 0 && sb.st_dev == device)
            return homeTrash;

        // Walk up to the mount point of the entry's volume.
        QByteArray top = nativePath;
        // Climbs while the parent is still on the same device. For "/mnt/usb/docs/a.txt" on a
        // volume mounted at "/mnt/usb", top becomes "/mnt/usb/docs", then "/mnt/usb", and stops
        // there because "/mnt" is on another device; user 1000 gets "/mnt/usb/.Trash-1000".
        while (top != "/") {
            const int slash = top.lastIndexOf('/');
            const QByteArray parent = slash > 0 ? top.left(slash) : QByteArray("/");
            if (::stat(parent.constData(), &sb) != 0 || sb.st_dev != device)
                break;
            top = parent;
        }
        // The root contributes an empty prefix, which avoids a path starting with "//".
        const QString trash = (top == "/" ? QString() : QFile::decodeName(top)) + QStringLiteral("/.Trash-")
            + QString::number(::getuid());
        const QByteArray nativeTrash = QFile::encodeName(trash);
        if (::mkdir(nativeTrash.constData(), 0700) != 0 && errno != EEXIST)
            return QString();
        // mkdir() accepts an existing entry, so this checks what it is. lstat() does not follow
        // links, so a symbolic link is refused, as is a folder owned by another user.
        if (::lstat(nativeTrash.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::getuid())
            return QString();
        if (!QDir().mkpath(trash + QStringLiteral("/files")) || !QDir().mkpath(trash + QStringLiteral("/info")))
            return QString();
        return trash;
    }
}

bool FileSystem::moveToTrash(const QString &path, QString *errorString)
{
    // Making the path absolute does not resolve symbolic links, so a link is itself moved, not
    // what it points to.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray native = QFile::encodeName(absolute);
    struct stat sb;
    if (::lstat(native.constData(), &sb) != 0) {
        setError(errorString, tr("Could not move %1 to the trash: %2").arg(path, systemError(errno)));
        return false;
    }
    const QString trash = trashFor(native, sb.st_dev);
    if (trash.isEmpty()) {
        setError(errorString, tr("Could not move %1 to the trash: no trash folder on its volume").arg(path));
        qCWarning(lcFileSystem) << "No trash folder for" << path;
        return false;
    }

    // Reserve a free name by creating its info file exclusively, then move the entry under that name.
    const QString name = QFileInfo(absolute).fileName();
    // Percent-encoding keeps "/" but turns "/home/a b" into "/home/a%20b"; a line break in a name
    // therefore cannot split the Path line.
    const QByteArray info = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(absolute, "/")
        + "\nDeletionDate=" + QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + '\n';
    // The first try uses the plain name, later ones add a number: "report.txt", then "report.txt
    // 2". O_EXCL makes the info file the reservation, so two movers cannot take the same name.
    for (int n = 1; n < 10000; ++n) {
        const QString candidate = n == 1 ? name : QStringLiteral("%1 %2").arg(name).arg(n);
        const QByteArray infoPath = QFile::encodeName(trash + QStringLiteral("/info/") + candidate + QStringLiteral(".trashinfo"));
        const QByteArray target = QFile::encodeName(trash + QStringLiteral("/files/") + candidate);
        const int fd = ::open(infoPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            // An error other than a taken name would recur with the next number, so the search
            // ends with the general message below.
            break;
        }
        const bool written = ::write(fd, info.constData(), size_t(info.size())) == info.size();
        ::close(fd);
        if (written && ::renameat2(AT_FDCWD, native.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // errno is read before unlink() can change it. A short write may leave no errno, hence
        // EIO.
        const int err = written ? errno : EIO;
        ::unlink(infoPath.constData());
        // The name was free in "info" but taken in "files". The info file just made has been
        // removed again, so trying the next number leaves nothing behind.
        if (err == EEXIST)
            continue;
        setError(errorString, tr("Could not move %1 to the trash: %2").arg(path, systemError(err)));
        qCWarning(lcFileSystem) << "Could not move" << path << "to the trash:" << systemError(err);
        return false;
    }
    setError(errorString, tr("Could not move %1 to the trash").arg(path));
    return false;
}

bool FileSystem::isFileLocked(const QString &path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. A file that cannot be
    // opened counts as not locked.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // A write lock is asked about because it conflicts with read and write locks alike. Start and
    // length stay 0, which covers the whole file; F_GETLK sets l_type to F_UNLCK when nothing is
    // in the way.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK sees other processes' record locks and every open-file-description lock, but not our own
    // record locks, which are no obstacle to us.
    const bool locked = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

bool FileSystem::isJunction(const QString &)
{
    return false;
}

void FileSystem::setFileHidden(const QString &, bool)
{
}

void FileSystem::setFileReadOnlyWeak(const QString &path, bool readOnly)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat sb;
    if (::stat(native.constData(), &sb) != 0) {
        qCWarning(lcFileSystem) << "Could not read the permissions of" << path << ":" << systemError(errno);
        return;
    }
    // Not a full round trip: 0664 made read-only becomes 0444, and making it writable again gives
    // 0644, without the group's write bit.
    const mode_t mode = readOnly ? (sb.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (sb.st_mode | S_IWUSR);
    // Only the permission bits are compared, leaving out the file type that st_mode also holds, so
    // chmod() is skipped when nothing would change.
    if ((mode & 07777) != (sb.st_mode & 07777) && ::chmod(native.constData(), mode & 07777) != 0)
        qCWarning(lcFileSystem) << "Could not change the permissions of" << path << ":" << systemError(errno);
}

bool FileSystem::openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek)
{
    // Opening never locks on this platform, so a plain read-only open is shared.
    if (!file->open(QIODevice::ReadOnly)) {
        setError(errorString, file->errorString());
        return false;
    }
    if (!file->seek(seek)) {
        // The reason is copied before close(), which may reset it. Closing means the caller does
        // not get an open file back after a failure.
        setError(errorString, file->errorString());
        file->close();
        return false;
    }
    return true;
}

void FileSystem::setFolderMinimumPermissions(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat sb;
    if (::stat(native.constData(), &sb) != 0)
        return;
    // Adds the owner's three bits only: 0555 becomes 0755, and a folder at 0700 or above is left
    // alone.
    const mode_t wanted = sb.st_mode | S_IRWXU;
    if (wanted != sb.st_mode && ::chmod(native.constData(), wanted & 07777) != 0)
        qCWarning(lcFileSystem) << "Could not change the permissions of" << path << ":" << systemError(errno);
}

} // namespace KZM
