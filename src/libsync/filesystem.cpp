/*
 * Compares, stamps and checks local files, and keeps private ones closed to other users. Size and
 * whole-second modification time serve as a file's fingerprint: fileChanged() takes them from one
 * stat and can add the inode, while verifyFileUnchanged() goes through getSize() and getModTime().
 * The permission helpers look at an open descriptor or use lstat(), so ownership is judged on the
 * entry itself and not on a link's target. No function keeps state between calls.
 */
#include "filesystem.h"

#include "trelk.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KZM {

bool FileSystem::fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open" << fn1 << "or" << fn2;
        return false;
    }
    if (getSize(fn1) != getSize(fn2))
        return false;

    const qint64 bufferSize = 16 * 1024;
    QByteArray buffer1(bufferSize, 0);
    QByteArray buffer2(bufferSize, 0);
    while (true) {
        const qint64 size1 = f1.read(buffer1.data(), bufferSize);
        const qint64 size2 = f2.read(buffer2.data(), bufferSize);
        if (size1 != size2)
            return false;
        if (size1 <= 0)
            return true;
        // Only the first size1 bytes are fresh; the rest of each buffer is left over from the
        // round before. Two files of 20000 bytes take rounds of 16384 and 3616 bytes.
        if (std::memcmp(buffer1.constData(), buffer2.constData(), size_t(size1)) != 0)
            return false;
    }
}

qint64 FileSystem::getSize(const QString &filename)
{
    return QFileInfo(filename).size();
}

time_t FileSystem::getModTime(const QString &filename)
{
    trelk_file_stat_s stat;
    // A modtime of 0 counts as no answer and falls through to QFileInfo as well.
    if (trelk_vio_local_stat(filename.toUtf8().constData(), &stat) != -1 && stat.modtime != 0)
        return time_t(stat.modtime);
    qCWarning(lcFileSystem) << "Could not get modification time for" << filename << "with trelk, using QFileInfo";
    return time_t(Utility::qDateTimeToTime_t(QFileInfo(filename).lastModified()));
}

bool FileSystem::setModTime(const QString &filename, time_t modTime)
{
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = modTime;
    times[0].tv_usec = times[1].tv_usec = 0;
    const int rc = c_utimes(filename.toUtf8().constData(), times);
    if (rc != 0) {
        // Kept at once, because the logging below may itself change errno.
        const int err = errno;
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << err;
        return false;
    }
    return true;
}

bool FileSystem::fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime, quint64 previousInode)
{
    trelk_file_stat_s st;
    // A file that cannot be examined counts as changed, whatever the reason.
    if (trelk_vio_local_stat(fileName.toUtf8().constData(), &st) != 0)
        return true;
    // A save by rename keeps size and time; only the inode tells.
    return st.size != previousSize || st.modtime != qint64(previousMtime)
        || (previousInode != 0 && st.inode != previousInode);
}

bool FileSystem::verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    const qint64 actualSize = getSize(fileName);
    const time_t actualMtime = getModTime(fileName);
    if (actualSize == previousSize && actualMtime == previousMtime)
        return true;
    qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                         << "size: " << previousSize << "<->" << actualSize
                         << ", mtime: " << qint64(previousMtime) << "<->" << qint64(actualMtime);
    return false;
}

bool FileSystem::makePrivateDirectory(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray encoded = QFile::encodeName(path);
    // An existing entry is no failure yet; the descriptor below shows what it is.
    if (::mkdir(encoded.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return false;
    // The checks and fchmod() act on this descriptor, so replacing the path in between cannot
    // redirect them.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 too.
    if (ok && (st.st_mode & 07777) != S_IRWXU)
        ok = ::fchmod(fd, S_IRWXU) == 0;
    ::close(fd);
    return ok;
}

bool FileSystem::isOwnDirectory(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void FileSystem::restrictToOwner(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    // chmod() follows links, so a link has to be turned away before it.
    if (::lstat(encoded.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
        return;
    // Drops the group and other bits only: 0755 becomes 0700, 0644 becomes 0600. After a failure
    // the entries inside are still handled.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(encoded.constData(), st.st_mode & 07700) != 0)
        qCWarning(lcFileSystem) << "Cannot restrict" << path << "to its owner:" << strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return;
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &entry : entries)
        restrictToOwner(path + QLatin1Char('/') + entry);
}

bool FileSystem::openPrivateFile(QFile &file, const QString &name, QIODevice::OpenMode mode)
{
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode.testFlag(QIODevice::Append) ? O_APPEND : O_TRUNC);
    const int fd = ::open(QFile::encodeName(name).constData(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    struct stat st;
    // The creation mode has no effect on a file that exists already, so its permissions are
    // narrowed here.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::fchmod(fd, st.st_mode & 07700);
    // On success the QFile owns the descriptor and closes it; otherwise it is closed here.
    if (!file.open(fd, mode | QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace KZM
