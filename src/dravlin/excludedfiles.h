#pragma once

#include "dravlinlib.h"
#include "trelk.h"

#include <QByteArray>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

/** Why the matcher excludes an entry; the sync core turns each kind into an entry status. */
enum class ExcludeKind {
    NotExcluded,
    ExcludedByList, ///< TRELK_STATUS_ENTRY_EXCLUDED
    InvalidName, ///< TRELK_STATUS_ENTRY_INVALID_NAME
    TrailingSpace, ///< TRELK_STATUS_ENTRY_TRAILING_SPACE
    NameTooLong, ///< TRELK_STATUS_ENTRY_NAME_TOO_LONG
    Hidden, ///< TRELK_STATUS_ENTRY_HIDDEN
    ConflictFile, ///< TRELK_STATUS_ENTRY_CONFLICT_FILE
    CannotEncode, ///< TRELK_STATUS_ENTRY_UNENCODABLE
    Internal, ///< the client's own files (journal, partial downloads): left out of a run without a word
};

/**
 * The exclusion matcher of one sync folder (or of a remote tree view). It reads exclude lists (one
 * pattern a line, "#" comments, a leading "]" ignored, a trailing "/" for folders only, "*" and "?" not
 * across "/", "[…]" classes; a pattern without an inner "/" matches one name at any depth, one with a "/"
 * the whole path from the base) and always excludes the journal files, partial downloads and, when asked,
 * conflict copies.
 *
 * Thread-safe: the traversal function may run on the sync worker while isExcluded() and reloads run on
 * the main thread.
 */
class DRAVLIN_EXPORT ExcludedFiles
{
public:
    using TraversalMatchFun = std::function<ExcludeKind(const QByteArray &relativePath, ItemType type)>;

    /** @p localPath: the folder the matcher serves, ending in "/". Nothing is read yet. */
    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles();
    Q_DISABLE_COPY(ExcludedFiles)

    /**
     * Remembers an exclude list to read at the next reloadExcludeFiles(). A honey-file list
     * ("sync-h-exclude.lst", or the older "h-exclude.lst") beside it is read as well when present.
     */
    void addExcludeFilePath(const QString &path);

    /** (Re)reads every added list; false when one of them cannot be read (the others still apply). */
    bool reloadExcludeFiles();

    /** Conflict copies are excluded exactly while this is on. */
    void setExcludeConflictFiles(bool exclude);

    /**
     * A digest of everything that decides what the matcher leaves out: the patterns in effect after the last
     * reloadExcludeFiles() (whatever their order and file), the conflict-copy switch and the own folders. Equal
     * settings give an equal value, in every process.
     */
    QByteArray fingerprint() const;

    /**
     * Folders of the program itself (its configuration, its logs) below the folder, as paths relative to it
     * without a trailing "/": they and everything in them are left out like the journal. Replaces the last set.
     */
    void setOwnFolders(const QStringList &relativePaths);

    /**
     * True when @p filePath, below @p basePath, is excluded (by the lists, a built-in rule, or for being
     * hidden when @p excludeHidden). A trailing "/" marks a folder; otherwise the disk is asked, so remote
     * paths must carry it. A path outside @p basePath is never excluded.
     */
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    /**
     * The check the sync core runs on each entry it meets: the path is UTF-8, relative to the folder, and
     * its parents were already checked. Hidden names are the core's business. Valid while this object lives.
     */
    TraversalMatchFun trelkTraversalMatchFun() const;

    /** The kind for one entry, as the traversal function reports it. */
    ExcludeKind traversalMatch(const QByteArray &relativePath, ItemType type) const;

private:
    struct Patterns;
    ExcludeKind matchRelative(const QString &relativePath, bool isDirectory) const;

    QString _localPath;
    QStringList _listPaths; // main thread only
    mutable QReadWriteLock _lock; // guards _patterns (the pointer; the pattern set itself never changes)
    std::shared_ptr<const Patterns> _patterns;
    std::shared_ptr<const QSet<QString>> _ownFolders; // guarded by _lock; case-folded where the file system folds
    bool _hasOwnFolders = false; // guarded by _lock
    std::atomic<bool> _excludeConflictFiles { false };
};
