#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace KZM {

/**
 * Finds a directory by its identity on its disk (identityOf()) anywhere below a root directory, so that a
 * directory is still known after it was renamed or moved within that tree. Each walk runs on the thread pool,
 * one per root and identity at a time, and never follows a symbolic link, also not one that replaced a
 * directory while the walk ran. Main thread only; a walk still running when the search is deleted is stopped and
 * its result dropped.
 */
class DirectorySearch : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Searching, ///< a walk runs
        Found, ///< the directory lies below the root
        Nowhere, ///< every directory below the root was looked at, and none is it
        Unknown, ///< the walk could not look everywhere
    };

    explicit DirectorySearch(QObject *parent = nullptr);
    ~DirectorySearch() override;

    /**
     * The identity of the directory at @p path, the same under any name it gets on that disk: its device and
     * inode numbers ("<device>:<inode>"), followed by what tells it from a later directory that gets the same
     * inode number once it is gone, where the file system keeps it: its birth time ("/b<seconds>.<nanoseconds>")
     * and its inode generation ("/g<number>"). Empty when @p path is no directory or a symbolic link.
     */
    static QString identityOf(const QString &path);
    /** The "<device>:<inode>" part of @p identity, what an identity was before it said more. */
    static QString numbersOf(const QString &identity);
    /**
     * Whether @p identity names the directory that @p remembered named: the same inode, confirmed by a birth time
     * or generation that both know (the device number may differ then: a disk attached again may get another),
     * or, where neither is known on both sides, the same device and inode.
     */
    static bool sameDirectory(const QString &remembered, const QString &identity);

    /**
     * Where below @p root the directory with @p identity lies. Searching while a walk for them runs; one is
     * started when none is. Otherwise the outcome of the walk that ended, with @p path holding the directory's
     * path ending in "/" when it was found; the outcome is then forgotten, so that the next call walks again. An
     * outcome can be had only while walkEnded() is emitted; one not taken then is dropped.
     */
    Outcome lookUp(const QString &root, const QString &identity, QString *path);

    /**
     * The walk of lookUp(), on the calling thread. @p entering, when given, is called with the path of each
     * directory below @p root right before it is entered.
     */
    static Outcome find(const QString &root, const QString &identity, const std::atomic_bool &cancelled,
        QString *path, const std::function<void(const QString &)> &entering = {});

signals:
    /** A walk has ended; its outcome is for lookUp() calls made before this signal returns. */
    void walkEnded();

private:
    Q_DISABLE_COPY(DirectorySearch)

    struct Walk;
    QHash<QString, std::shared_ptr<Walk>> _walks; // by root and identity
};

} // namespace KZM
