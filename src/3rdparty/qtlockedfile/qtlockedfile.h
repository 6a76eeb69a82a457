#pragma once

#include <QFile>

namespace SharedTools {

/**
 * A file with a whole-file advisory lock (fcntl) that processes share (read) or hold alone (write).
 * Unlocking deletes the file. A lock that was granted on a file someone deleted meanwhile is taken again on the
 * file now at the path, so a write lock always means: no other process holds one on what the path names.
 * Locks belong to the process: two objects of one process do not exclude each other, and closing any
 * descriptor of the file releases the process's locks on it.
 */
class QtLockedFile : public QFile
{
public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    /** Unlocks (and so deletes) the file when it is open and locked. */
    ~QtLockedFile() override;

    /**
     * Locks the open file in @p mode, waiting for other holders when @p block is set. NoLock unlocks.
     * False when the file is not open or the lock is not granted.
     */
    bool lock(LockMode mode, bool block = true);
    /** Deletes the file and releases the lock; true also when nothing was locked, false when not open. */
    bool unlock();
    bool isLocked() const { return m_lock_mode != NoLock; }
    /** True when the file is open and belongs to this process's user. */
    bool isOwnFile() const;
    LockMode lockMode() const { return m_lock_mode; }

private:
    Q_DISABLE_COPY(QtLockedFile)

    bool stillAtPath() const;
    bool setLock(int type, bool block);

    LockMode m_lock_mode = NoLock;
};

} // namespace SharedTools
