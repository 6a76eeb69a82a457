#pragma once

#include "steadyclock.h"

#include <QDir>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class TestFolderWatcher;

namespace KZM {

class Folder;
class FolderWatcherPrivate;

/**
 * Watches one sync folder's local tree and reports every changed path once with pathChanged(), after dropping
 * a batch of changes that repeats the previous one within a second and the paths the folder excludes. The
 * folder owns it (as its QObject parent) and decides what a change means. Main thread only.
 *
 * On Linux the tree is watched with inotify, one watch per directory; directories that appear are watched as
 * they come, and their contents are reported with them. inotify also reports this process's own changes; the
 * folder tells those apart (Folder::slotWatchedPathChanged).
 */
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    /** @p folder (may be null: nothing is excluded) is asked which paths to leave out. */
    explicit FolderWatcher(Folder *folder = nullptr, SteadyClock clock = systemSteadyClock());
    ~FolderWatcher() override;

    /** Starts watching @p path and everything below it, replacing an earlier watch. */
    void init(const QString &path);

    /**
     * False once a change may have gone unreported for good (the system ran out of watches, or the folder
     * itself was moved or removed): the folder must then read its whole tree at every run.
     */
    bool isReliable() const;

    /**
     * False before init() and once the watched folder itself was moved away or removed (a drive unmounted):
     * nothing is reported any more, and the folder wants a new watcher once it exists again.
     */
    bool isWatching() const;

    /** Makes sure the directory @p path and everything below it are watched. */
    void addPath(const QString &path);
    /** Stops watching the directory @p path and everything below it. */
    void removePath(const QString &path);

    /** Two equal batches closer together than this are one. */
    static constexpr std::chrono::milliseconds repeatWindow { 1000 };

signals:
    /** @p path (absolute, no trailing "/") was created, changed, moved or removed. */
    void pathChanged(const QString &path);
    /**
     * Changes were lost: the kernel's event queue overflowed (the watcher itself still works), or the folder
     * went away (isWatching() is false from then on).
     */
    void lostChanges();
    /** The watcher can no longer see every change; @p message says why. */
    void becameUnreliable(const QString &message);
    /**
     * The watched folder itself was moved away or removed (a drive unmounted); lostChanges() comes first.
     * Nothing is reported any more: the folder wants a new watcher once it exists again.
     */
    void folderMissing();

protected slots:
    /** @p path and, for a directory, every entry below it. */
    void changeDetected(const QString &path);
    /** One batch of changed paths. */
    void changeDetected(const QStringList &paths);

protected:
    bool pathIsIgnored(const QString &path);

private:
    static void appendSubPaths(QDir dir, QStringList &subPaths);
    void setUnreliable(const QString &message);
    /** The back end lost the folder itself; @p message says how. */
    void folderLost(const QString &message);

    std::unique_ptr<FolderWatcherPrivate> _d;
    SteadyClock _clock;
    std::optional<std::chrono::milliseconds> _lastBatchTime;
    QSet<QString> _lastPaths;
    Folder *_folder;
    bool _isReliable = true;

    friend class FolderWatcherPrivate;
    friend class ::TestFolderWatcher;
};

} // namespace KZM
