#pragma once

#include "filesystembase.h"
#include "tallowmeresynclib.h"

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

    /** True when the size differs from @p previousSize, or else the modification time from @p previousMtime. */
    TALLOWMERESYNC_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

    /** True when size and modification time still equal the recorded ones; otherwise logs both and false. */
    TALLOWMERESYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);

} // namespace FileSystem
} // namespace KZM
