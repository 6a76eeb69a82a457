/*
 * Turns the inotify events of one directory tree into batches of changed paths for the parent
 * FolderWatcher. Construction opens the inotify descriptor and puts a watch on each directory;
 * from then on the socket notifier calls slotReceivedNotification(), which empties the queue,
 * adjusts the watches as directories come and go, and hands over the collected paths. Two maps,
 * watch descriptor to path and path to descriptor, have to change together: an event names its
 * directory by descriptor, while removals are asked for by path.
 */
#include "folderwatcher_linux.h"

#include "folderwatcher.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace {
    // IN_ONLYDIR makes the kernel refuse anything but a directory, which addWatch() sees as
    // ENOTDIR, and IN_DONT_FOLLOW keeps it from watching the target of a symbolic link. IN_MODIFY
    // is left out, so a file being written is reported when it is closed, not at each write.
    const uint32_t watchMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF
        | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR | IN_DONT_FOLLOW;

    bool isBelow(const QString &path, const QString &dir)
    {
        // The separator check tells a child from a sibling whose name merely begins alike:
        // "/s/a/b" is below "/s/a", "/s/ab" is not. The size check comes first because at() needs
        // a valid index; it also means that a directory is not below itself.
        return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/');
    }
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _folder(QDir::cleanPath(path))
{
    qCDebug(lcFolderWatcher) << "FolderWatcherPrivate::startWatching()" << path;
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        _parent->setUnreliable(
            tr("The system could not start watching the folder (%1).").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &FolderWatcherPrivate::slotReceivedNotification);
    addWatchesRecursively(_folder, nullptr);
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // The notifier goes first, as it must not outlive the descriptor it listens on.
    _notifier.reset();
    if (_fd >= 0)
        ::close(_fd); // drops every watch
}

bool FolderWatcherPrivate::addWatch(const QString &dir)
{
    if (_fd < 0)
        return false;
    const int wd = ::inotify_add_watch(_fd, QFile::encodeName(dir).constData(), watchMask);
    if (wd < 0) {
        const int error = errno;
        // A directory that vanished or is not a directory any more is simply not there to watch.
        if (error == ENOSPC || error == ENOMEM) {
            // Only the first shortage is reported; otherwise the message would come again for each
            // further directory of the tree.
            if (_parent->isReliable()) {
                _parent->setUnreliable(tr("The system ran out of folder watches (%1). Raising "
                                          "/proc/sys/fs/inotify/max_user_watches helps.")
                                           .arg(QString::fromLocal8Bit(std::strerror(error))));
            }
        } else if (error != ENOENT && error != ENOTDIR) {
            qCWarning(lcFolderWatcher) << "Cannot watch" << dir << std::strerror(error);
        }
        return false;
    }
    // The same directory under a new path (moved) keeps its watch descriptor.
    const auto old = _pathByWatch.constFind(wd);
    // If the old path kept its entry, a later removePath() on it would drop the watch that now
    // serves the new path.
    if (old != _pathByWatch.constEnd() && *old != dir)
        _watchByPath.remove(*old);
    _pathByWatch.insert(wd, dir);
    _watchByPath.insert(dir, wd);
    return true;
}

void FolderWatcherPrivate::addWatchesRecursively(const QString &dir, QStringList *found)
{
    // The watch comes first: whatever appears while the directory is read is then reported as well.
    if (!addWatch(dir))
        return;
    const QStringList entries = QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &name : entries) {
        const QString path = dir + QLatin1Char('/') + name;
        if (found)
            found->append(path);
        // A link to a directory is reported as an entry but not entered, so a link pointing back
        // up the tree cannot cause endless recursion.
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            addWatchesRecursively(path, found);
    }
}

void FolderWatcherPrivate::addPath(const QString &path)
{
    const QString dir = QDir::cleanPath(path);
    if (dir == _folder || isBelow(dir, _folder))
        addWatchesRecursively(dir, nullptr);
}

void FolderWatcherPrivate::removePath(const QString &path)
{
    const QString dir = QDir::cleanPath(path);
    // Every path beginning with dir's text sorts together; "a b" may stand between "a" and "a/x".
    QList<int> drop;
    for (auto it = _watchByPath.lowerBound(dir); it != _watchByPath.end() && it.key().startsWith(dir); ++it) {
        if (it.key() == dir || isBelow(it.key(), dir))
            drop << it.value();
    }
    for (int wd : qAsConst(drop)) {
        ::inotify_rm_watch(_fd, wd);
        // Forgotten at once: the IN_IGNORED event that the kernel still queues for this descriptor
        // then finds no entry and is skipped.
        forgetWatch(wd);
    }
}

void FolderWatcherPrivate::forgetWatch(int wd)
{
    const auto it = _pathByWatch.find(wd);
    if (it == _pathByWatch.end())
        return;
    const auto byPath = _watchByPath.find(*it);
    // The path may meanwhile belong to another descriptor, when a directory was removed and made
    // again; that newer entry has to stay.
    if (byPath != _watchByPath.end() && *byPath == wd)
        _watchByPath.erase(byPath);
    _pathByWatch.erase(it);
}

void FolderWatcherPrivate::slotReceivedNotification()
{
    QStringList paths;
    bool overflow = false;
    bool rootGone = false;

    // Once the folder itself is gone nothing more is the folder's: a moved folder keeps its watches, which would
    // report its new place under the old path.
    alignas(struct inotify_event) char buffer[64 * 1024];
    // The descriptor is non-blocking, so read() fails once the queue is empty. Everything read
    // until then, possibly several buffers, forms one batch.
    while (!rootGone) {
        const ssize_t len = ::read(_fd, buffer, sizeof(buffer));
        if (len <= 0)
            break;
        for (ssize_t offset = 0; offset < len && !rootGone;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            // Events vary in length: the header is followed by event->len bytes of padded name.
            // Stepping on here lets each "continue" below land on the next event.
            offset += ssize_t(sizeof(struct inotify_event) + event->len);

            // Tested before the lookup, because an overflow event belongs to no watch descriptor.
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            const auto watched = _pathByWatch.constFind(event->wd);
            if (watched == _pathByWatch.constEnd())
                continue;
            const QString dir = *watched;
            if (event->mask & IN_IGNORED) {
                forgetWatch(event->wd);
                continue;
            }
            if (event->len == 0 || event->name[0] == '\0') {
                // About the watched directory itself; its parent reports it by name, except for the root.
                if (dir == _folder && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
                    rootGone = true;
                continue;
            }

            const QString path = dir + QLatin1Char('/') + Utility::fromUtf8Exact(QByteArray(event->name));
            paths.append(path);
            if (event->mask & IN_ISDIR) {
                // A directory that was moved away keeps its kernel watches, which would report
                // under the old path. If it only moved within the tree, its IN_MOVED_TO event adds
                // them again under the new one.
                if (event->mask & (IN_MOVED_FROM | IN_DELETE))
                    removePath(path);
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    addWatchesRecursively(path, &paths);
            }
        }
    }

    if (overflow && !rootGone) {
        qCWarning(lcFolderWatcher) << "inotify event queue overflowed for" << _folder;
        // Directories made while events were lost have no watch yet.
        addWatchesRecursively(_folder, nullptr);
    }
    // Changes seen before the folder went away are still delivered, and ahead of the news of its
    // loss.
    if (!paths.isEmpty())
        _parent->changeDetected(paths);
    if (rootGone) {
        _notifier->setEnabled(false);
        _parent->folderLost(tr("The folder %1 was moved or removed.").arg(QDir::toNativeSeparators(_folder)));
    } else if (overflow) {
        emit _parent->lostChanges();
    }
}

} // namespace KZM
