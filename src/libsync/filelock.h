#pragma once

#include "tallowmeresynclib.h"

#include <QString>

namespace KZM {

/**
 * An exclusive lock on a file, held from lock() until unlock() or the object's end: no other holder, in this
 * process or another, gets it meanwhile. The file is created (mode 0600) when missing and never removed by the
 * lock; it must be a file of this process's user, reached without a link. Not thread-safe.
 */
class TALLOWMERESYNC_EXPORT FileLock
{
public:
    enum Result {
        Locked, ///< held now
        Busy, ///< another holder has it
        Failed, ///< the file cannot be made, opened or locked; errorString() says why
    };

    FileLock() = default;
    ~FileLock();

    /**
     * Takes the lock on @p path without waiting. Held already on the file that is at @p path now, it stays held;
     * a lock on a file that was removed or replaced meanwhile is given up and taken on the new one.
     */
    Result lock(const QString &path);
    void unlock();
    bool isLocked() const { return _fd >= 0; }
    QString path() const { return _path; }
    /** Why the last lock() failed. */
    QString errorString() const { return _error; }

private:
    Q_DISABLE_COPY(FileLock)

    bool stillAtPath() const;

    int _fd = -1;
    QString _path;
    QString _error;
};

} // namespace KZM
