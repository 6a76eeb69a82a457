/*
 * Turns reported changes into one pathChanged() per path that the folder doesn't exclude. The back
 * end exists from init() until folderLost(); outside that span addPath() and removePath() do
 * nothing. A single changed directory is expanded with the entries found below it, then handed to
 * the batch overload, which drops quick repeats before it filters.
 */
#include "folderwatcher.h"

#include "folder.h"
#include "folderwatcher_linux.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcFolderWatcher, "corbelle.gui.folderwatcher", QtInfoMsg)

FolderWatcher::FolderWatcher(Folder *folder, SteadyClock clock)
    : QObject(folder)
    , _clock(std::move(clock))
    , _folder(folder)
{
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &path)
{
    // Destroys the old back end before its successor is built, so the two never exist side by
    // side.
    _d.reset();
    _d = std::make_unique<FolderWatcherPrivate>(this, path);
    _lastBatchTime = _clock();
}

bool FolderWatcher::isReliable() const
{
    return _isReliable;
}

bool FolderWatcher::isWatching() const
{
    return _d != nullptr;
}

void FolderWatcher::addPath(const QString &path)
{
    if (_d)
        _d->addPath(path);
}

void FolderWatcher::removePath(const QString &path)
{
    if (_d)
        _d->removePath(path);
}

void FolderWatcher::setUnreliable(const QString &message)
{
    qCWarning(lcFolderWatcher) << "Watcher became unreliable:" << message;
    _isReliable = false;
    emit becameUnreliable(message);
}

void FolderWatcher::folderLost(const QString &message)
{
    qCWarning(lcFolderWatcher) << message;
    // Called from the back end's own notification: it goes once that has returned.
    _d.release()->deleteLater();
    // isWatching() is already false here, so slots connected directly to the signals see the
    // watcher as stopped.
    _isReliable = false;
    emit lostChanges();
    emit folderMissing();
}

bool FolderWatcher::pathIsIgnored(const QString &path)
{
    if (path.isEmpty())
        return true;
    if (!_folder)
        return false;
    if (_folder->isFileExcludedAbsolute(path)) {
        qCDebug(lcFolderWatcher) << "* Ignoring file" << path;
        return true;
    }
    return false;
}

void FolderWatcher::appendSubPaths(QDir dir, QStringList &subPaths)
{
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : entries) {
        const QString path = dir.path() + QLatin1Char('/') + name;
        subPaths.append(path);
        const QFileInfo info(path);
        // A linked directory is listed but not entered, so a link to a parent can't cause endless
        // recursion.
        if (info.isDir() && !info.isSymLink())
            appendSubPaths(QDir(path), subPaths);
    }
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths { path };
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        appendSubPaths(QDir(path), paths);
    changeDetected(paths);
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    const QSet<QString> pathSet(paths.begin(), paths.end());
    const std::chrono::milliseconds now = _clock();
    // A dropped repeat leaves _lastBatchTime alone, so a steady stream still gets through: after a
    // batch at 0, equal sets at 0.4 and 0.8 of repeatWindow are dropped, and one at 1.2 passes.
    if (pathSet == _lastPaths && _lastBatchTime && now - *_lastBatchTime < repeatWindow)
        return;
    _lastPaths = pathSet;
    _lastBatchTime = now;

    // A path listed twice is emitted once, in no fixed order.
    QSet<QString> changed;
    for (const QString &path : paths) {
        if (!pathIsIgnored(path))
            changed.insert(path);
    }
    if (changed.isEmpty())
        return;

    qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changed;
    for (const QString &path : qAsConst(changed))
        emit pathChanged(path);
}

} // namespace KZM
