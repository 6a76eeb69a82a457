/*
 * Small file and process helpers for the tests: reading and writing whole files, picking the table
 * rows of one shard, and blocking the removal of a file. Protection remembers in _folder or _file
 * which way protect() took, and its destructor undoes just that.
 */
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KZM {

bool Test::writeFile(const QString &path, const QByteArray &contents)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(contents) == contents.size();
}

QByteArray Test::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

int Test::modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool Test::inTestShard(int index, int count)
{
    const QString shard = qEnvironmentVariable("TALLOWMERE_TEST_SHARD");
    if (shard.isEmpty())
        return true;
    bool okK = false;
    bool okN = false;
    const int k = shard.section(QLatin1Char('/'), 0, 0).toInt(&okK);
    const int n = shard.section(QLatin1Char('/'), 1).toInt(&okN);
    // A part that is no number fails here, and 1 <= k <= n keeps the division below from meeting n
    // = 0.
    if (!okK || !okN || k < 1 || k > n)
        qFatal("TALLOWMERE_TEST_SHARD=%s is not K/N", qPrintable(shard));
    // Ten rows over three shards give rows 0-2, 3-5 and 6-9; each run starts where the one before
    // ends, so no row is lost or run twice.
    return index >= (k - 1) * count / n && index < k * count / n;
}

bool Test::Protection::protect(const QString &file)
{
    // Root ignores a folder's permission bits, so it needs the immutable flag instead.
    if (::geteuid() != 0) {
        _folder = QFileInfo(file).absolutePath();
        return ::chmod(QFile::encodeName(_folder).constData(), 0555) == 0;
    }
    _file = file;
    return setImmutable(true);
}

Test::Protection::~Protection()
{
    if (!_folder.isEmpty())
        ::chmod(QFile::encodeName(_folder).constData(), 0755);
    if (!_file.isEmpty())
        setImmutable(false);
}

bool Test::Protection::setImmutable(bool on)
{
    const int fd = ::open(QFile::encodeName(_file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // Reads the current flags first so that the file's other attributes survive the change.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

} // namespace KZM
