#include "qtlockedfile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace SharedTools {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::setLock(int type, bool block)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_type = short(type);
    if (::fcntl(handle(), block ? F_SETLKW : F_SETLK, &fl) == -1) {
        if (errno != EINTR && errno != EAGAIN && errno != EACCES)
            qWarning("QtLockedFile::lock(): fcntl: %s", strerror(errno));
        return false;
    }
    return true;
}

bool QtLockedFile::stillAtPath() const
{
    struct stat opened;
    struct stat named;
    if (::fstat(handle(), &opened) != 0 || ::stat(QFile::encodeName(fileName()).constData(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool QtLockedFile::isOwnFile() const
{
    struct stat opened;
    return isOpen() && ::fstat(handle(), &opened) == 0 && opened.st_uid == ::geteuid();
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == m_lock_mode)
        return true;

    // A lock of the other mode is converted in place by fcntl.
    for (;;) {
        if (!setLock(mode == ReadLock ? F_RDLCK : F_WRLCK, block))
            return false;
        if (stillAtPath())
            break;
        // The holder before us deleted the file when it unlocked; whoever opens the path now gets a new file,
        // so our lock on the old one would exclude nobody. Take it again on the file at the path.
        setLock(F_UNLCK, true);
        const OpenMode openedAs = openMode();
        close();
        if (!open(openedAs))
            return false;
    }
    m_lock_mode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;

    // Deleted while still held: a process that waits for the lock then finds its file gone (see lock()).
    if (stillAtPath())
        ::unlink(QFile::encodeName(fileName()).constData());

    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_type = F_UNLCK;
    if (::fcntl(handle(), F_SETLKW, &fl) == -1) {
        qWarning("QtLockedFile::lock(): fcntl: %s", strerror(errno));
        return false;
    }
    m_lock_mode = NoLock;
    return true;
}

} // namespace SharedTools
