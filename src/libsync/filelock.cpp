#include "filelock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KZM {

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::lock(const QString &path)
{
    if (isLocked()) {
        if (path == _path && stillAtPath())
            return Locked;
        unlock();
    }
    _error.clear();

    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        _error = QString::fromLocal8Bit(std::strerror(errno));
        return Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        // Somebody else's file: its lock says nothing about this user's programs.
        ::close(fd);
        _error = QStringLiteral("not a file of this user");
        return Failed;
    }
    // Per open file: two holders in one process exclude each other too, and closing another descriptor of the
    // file does not give the lock up.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Busy;
        _error = QString::fromLocal8Bit(std::strerror(error));
        return Failed;
    }
    _fd = fd;
    _path = path;
    if (!stillAtPath()) {
        // Replaced between the open and the lock: the lock holds nothing that others would find.
        unlock();
        _error = QStringLiteral("the file was replaced while it was locked");
        return Failed;
    }
    return Locked;
}

void FileLock::unlock()
{
    if (_fd < 0)
        return;
    ::close(_fd); // releases the lock
    _fd = -1;
}

bool FileLock::stillAtPath() const
{
    struct stat held;
    struct stat atPath;
    return _fd >= 0 && ::fstat(_fd, &held) == 0 && ::lstat(QFile::encodeName(_path).constData(), &atPath) == 0
        && held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino;
}

} // namespace KZM
