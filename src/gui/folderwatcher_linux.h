#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QSocketNotifier;

namespace KZM {

class FolderWatcher;

/**
 * The Linux back end of FolderWatcher: one inotify instance per sync folder with a watch on every directory
 * of the tree. Directories that appear are watched at once and their contents reported with them; a queue
 * overflow re-watches the whole tree and reports lost changes. When the folder itself goes away it stops and
 * tells the parent, which deletes it. Events reach the parent on the main thread through the event loop, one
 * batch per read.
 */
class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    /** Watches the directory @p path and every directory below it; reports nothing. */
    void addPath(const QString &path);
    /** Drops the watches of @p path and of every directory below it. */
    void removePath(const QString &path);

private slots:
    void slotReceivedNotification();

private:
    bool addWatch(const QString &dir);
    /** Watches @p dir and everything below it; appends every entry below it to @p found when given. */
    void addWatchesRecursively(const QString &dir, QStringList *found);
    void forgetWatch(int wd);

    FolderWatcher *_parent;
    QString _folder; // no trailing "/"
    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
    QHash<int, QString> _pathByWatch;
    QMap<QString, int> _watchByPath; // sorted, so that a directory's subtree is one range
};

} // namespace KZM
