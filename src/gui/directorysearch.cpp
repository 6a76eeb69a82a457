#include "directorysearch.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <atomic>

#include <sys/stat.h>

namespace KZM {

struct DirectorySearch::Walk
{
    // Shared with the thread that walks, which outlives the search when it is deleted meanwhile.
    std::shared_ptr<std::atomic_bool> cancelled = std::make_shared<std::atomic_bool>(false);
    QFutureWatcher<QString> watcher;
    bool ended = false;
    QString found;
};

namespace {
    QString walkFor(const QString &root, const QString &identity, const std::atomic_bool &cancelled)
    {
        QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext() && !cancelled) {
            const QString path = it.next();
            if (DirectorySearch::identityOf(path) == identity)
                return path + QLatin1Char('/');
        }
        return QString();
    }
}

DirectorySearch::DirectorySearch(QObject *parent)
    : QObject(parent)
{
}

DirectorySearch::~DirectorySearch()
{
    for (const auto &walk : qAsConst(_walks)) {
        *walk->cancelled = true;
        walk->watcher.disconnect(this);
    }
}

QString DirectorySearch::identityOf(const QString &path)
{
    QString p = path;
    // With a trailing "/" the call would follow a link.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    struct stat st;
    if (::lstat(QFile::encodeName(p).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QString();
    return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
}

bool DirectorySearch::lookUp(const QString &root, const QString &identity, QString *path)
{
    const QString key = root + QLatin1Char('\n') + identity;
    if (const std::shared_ptr<Walk> walk = _walks.value(key)) {
        if (!walk->ended)
            return false;
        *path = walk->found;
        _walks.remove(key);
        return true;
    }

    auto walk = std::make_shared<Walk>();
    _walks.insert(key, walk);
    Walk *w = walk.get();
    connect(&walk->watcher, &QFutureWatcherBase::finished, this, [this, key, w] {
        w->ended = true;
        w->found = w->watcher.result();
        emit walkEnded();
        // A result not taken now would be stale by the time someone asks: the directory may have moved since.
        const auto it = _walks.constFind(key);
        if (it != _walks.cend() && it->get() == w)
            _walks.erase(it);
    });
    const QString dir = QDir::cleanPath(root);
    std::shared_ptr<std::atomic_bool> cancelled = walk->cancelled;
    walk->watcher.setFuture(
        QtConcurrent::run([dir, identity, cancelled] { return walkFor(dir, identity, *cancelled); }));
    return false;
}

} // namespace KZM
