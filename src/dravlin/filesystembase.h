#pragma once

// The library's file operations in KZM::FileSystem. The sync library adds its own helpers to the same
// namespace in its filesystem.h, which includes this header. All functions are safe on any thread.

#include "dravlinlib.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

class QFile;

namespace KZM {

/** Category of every KZM::FileSystem helper, including the sync library's own. */
DRAVLIN_EXPORT const QLoggingCategory &lcFileSystem();

namespace FileSystem {

    /**
     * True when something exists at @p path; a final symbolic link counts even when it dangles.
     * @p info is accepted for callers that already hold one; the disk is asked anew.
     */
    DRAVLIN_EXPORT bool fileExists(const QString &path, const QFileInfo &info = QFileInfo());

    /** Removes a file or a symbolic link (never a folder); the reason of a failure goes to @p errorString. */
    DRAVLIN_EXPORT bool remove(const QString &path, QString *errorString = nullptr);

    /**
     * Renames @p from to @p to without replacing another entry that exists at @p to; renaming onto the
     * same entry (a case-only rename on a case-insensitive volume) is allowed. True when the target exists
     * afterwards.
     */
    DRAVLIN_EXPORT bool rename(const QString &from, const QString &to, QString *errorString = nullptr);

    /** Renames @p from over @p to, replacing a file there atomically. */
    DRAVLIN_EXPORT bool uncheckedRenameReplace(const QString &from, const QString &to, QString *errorString);

    /** Moves a file or a whole folder into the desktop trash. */
    DRAVLIN_EXPORT bool moveToTrash(const QString &path, QString *errorString);

    /**
     * True while another process holds a lock on the file (POSIX record or open-file-description locks;
     * advisory locks are all Linux has).
     */
    DRAVLIN_EXPORT bool isFileLocked(const QString &path);

    /** True for folder links that must not be followed while removing recursively; none exist here. */
    DRAVLIN_EXPORT bool isJunction(const QString &path);

    /** Hides or unhides an entry; names starting with "." are the only hidden ones here, so this does nothing. */
    DRAVLIN_EXPORT void setFileHidden(const QString &path, bool hidden);

    /** Read-only clears every write bit; otherwise only the owner's write bit is added. Other bits stay. */
    DRAVLIN_EXPORT void setFileReadOnlyWeak(const QString &path, bool readOnly);

    /**
     * Opens @p file (its file name set) for reading, without keeping others from reading or writing it, and
     * positions it at @p seek. On failure returns false with the reason in @p errorString.
     */
    DRAVLIN_EXPORT bool openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek);

    /** Gives the owner read, write and search permission on a sync folder, keeping the other bits. */
    DRAVLIN_EXPORT void setFolderMinimumPermissions(const QString &path);

} // namespace FileSystem
} // namespace KZM
