#pragma once

#include "filesystembase.h"
#include "tallowmeresynclib.h"

#include <QFile>

#include <ctime>

namespace KZM {

// The sync library's own file helpers; the rest of KZM::FileSystem comes with filesystembase.h.
// Safe on any thread; failures show as results and warnings, never as exceptions.
namespace FileSystem {

    /** True when both files can be opened and hold the same bytes; files of different sizes are not read. */
    TALLOWMERESYNC_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

    /** The file's size in bytes; 0 when it does not exist. */
    TALLOWMERESYNC_EXPORT qint64 getSize(const QString &filename);

    /** The modification time in seconds since the epoch, from the sync core's stat, else from QFileInfo. */
    TALLOWMERESYNC_EXPORT time_t getModTime(const QString &filename);

    /** Sets access and modification time to @p modTime; false (with a warning) on failure. */
    TALLOWMERESYNC_EXPORT bool setModTime(const QString &filename, time_t modTime);

    /**
     * True when the file is not the recorded one: it is gone, or its size differs from @p previousSize, its
     * modification time from @p previousMtime or its inode from @p previousInode (0: not known, not compared).
     */
    TALLOWMERESYNC_EXPORT bool fileChanged(
        const QString &fileName, qint64 previousSize, time_t previousMtime, quint64 previousInode);

    /** True when size and modification time still equal the recorded ones; otherwise logs both and false. */
    TALLOWMERESYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

    /**
     * Makes @p path a directory only its owner may enter: creates it (missing parents as usual) with mode 0700,
     * or narrows an existing one of this process's user to 0700. False for a link, something other than a
     * directory, or another user's directory, which stay as they are.
     */
    TALLOWMERESYNC_EXPORT bool makePrivateDirectory(const QString &path);
    /** True when @p path is a directory (not a link to one) of this process's user. */
    TALLOWMERESYNC_EXPORT bool isOwnDirectory(const QString &path);

    /**
     * Takes from group and others every permission on what this process's user owns at @p path: a file ends
     * at most 0600 (0700 with its execute bit), a directory at 0700 with everything inside treated alike. Links
     * are not followed and what belongs to another user is left alone.
     */
    TALLOWMERESYNC_EXPORT void restrictToOwner(const QString &path);

    /**
     * Opens @p file on @p name for writing, appended to when @p mode holds QIODevice::Append and emptied
     * otherwise. A new file is created readable and writable by its owner only, and an existing one of this
     * process's user loses every group and other permission. A symbolic link at @p name is not followed.
     * @p file, opened on the descriptor, no longer knows its name. False when the file cannot be opened.
     */
    TALLOWMERESYNC_EXPORT bool openPrivateFile(QFile &file, const QString &name, QIODevice::OpenMode mode);

} // namespace FileSystem
} // namespace KZM
