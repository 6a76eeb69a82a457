#include "directorysearch.h"

#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace KZM {

struct DirectorySearch::Walk
{
    // Shared with the thread that walks, which outlives the search when it is deleted meanwhile.
    std::shared_ptr<std::atomic_bool> cancelled = std::make_shared<std::atomic_bool>(false);
    QFutureWatcher<QPair<Outcome, QString>> watcher;
    bool ended = false;
    Outcome outcome = Outcome::Unknown;
    QString found;
};

namespace {
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        std::optional<QPair<qint64, quint32>> birth; // seconds, nanoseconds
        std::optional<quint32> generation;
    };

    QString text(const Identity &id)
    {
        QString out = QStringLiteral("%1:%2").arg(id.device).arg(id.inode);
        if (id.birth)
            out += QStringLiteral("/b%1.%2").arg(id.birth->first).arg(id.birth->second);
        if (id.generation)
            out += QStringLiteral("/g%1").arg(*id.generation);
        return out;
    }

    std::optional<Identity> parse(const QString &identity)
    {
        const QStringList parts = identity.split(QLatin1Char('/'));
        const QStringList numbers = parts.value(0).split(QLatin1Char(':'));
        Identity id;
        bool deviceOk = false;
        bool inodeOk = false;
        id.device = numbers.value(0).toULongLong(&deviceOk);
        id.inode = numbers.value(1).toULongLong(&inodeOk);
        if (numbers.size() != 2 || !deviceOk || !inodeOk)
            return std::nullopt;
        for (const QString &part : parts.mid(1)) {
            bool ok = false;
            if (part.startsWith(QLatin1Char('b'))) {
                const QStringList time = part.mid(1).split(QLatin1Char('.'));
                bool nanoOk = false;
                const qint64 seconds = time.value(0).toLongLong(&ok);
                const quint32 nanoseconds = time.value(1).toUInt(&nanoOk);
                if (ok && nanoOk && time.size() == 2)
                    id.birth = qMakePair(seconds, nanoseconds);
            } else if (part.startsWith(QLatin1Char('g'))) {
                const quint32 generation = part.mid(1).toUInt(&ok);
                if (ok)
                    id.generation = generation;
            }
        }
        return id;
    }

    bool same(const Identity &remembered, const Identity &now)
    {
        if (remembered.inode != now.inode)
            return false;
        bool confirmed = false;
        if (remembered.birth && now.birth) {
            if (*remembered.birth != *now.birth)
                return false;
            confirmed = true;
        }
        if (remembered.generation && now.generation) {
            if (*remembered.generation != *now.generation)
                return false;
            confirmed = true;
        }
        // An inode number alone is given to a new file once the old one is gone: only on the same device, and
        // where nothing else is known, does it count.
        return confirmed || remembered.device == now.device;
    }

    // The identity of the directory open as @p fd; none when it is no directory.
    std::optional<Identity> identityOfOpen(int fd)
    {
        Identity id;
#ifdef Q_OS_LINUX
        struct statx st;
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
            return std::nullopt;
        id.device = quint64(makedev(st.stx_dev_major, st.stx_dev_minor));
        id.inode = st.stx_ino;
        if (st.stx_mask & STATX_BTIME)
            id.birth = qMakePair(qint64(st.stx_btime.tv_sec), quint32(st.stx_btime.tv_nsec));
        // The kernel writes an int, whatever the request's declared type says.
        unsigned int generation = 0;
        if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
            id.generation = generation;
#else
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
            return std::nullopt;
        id.device = quint64(st.st_dev);
        id.inode = quint64(st.st_ino);
#ifdef Q_OS_MACOS
        id.birth = qMakePair(qint64(st.st_birthtimespec.tv_sec), quint32(st.st_birthtimespec.tv_nsec));
#endif
#endif
        return id;
    }

    bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

    // Opens the directory @p relative below the directory open as @p rootFd, none of its names being a link.
    int openBelow(int rootFd, const QByteArray &relative)
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#ifdef Q_OS_LINUX
        // The kernel resolves the whole path and refuses a link anywhere in it.
        static std::atomic_bool lacking { false };
        if (!lacking) {
            struct open_how how = {};
            how.flags = flags;
            how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
            for (int attempt = 0; attempt < 3; ++attempt) {
                const long fd = ::syscall(SYS_openat2, rootFd, relative.constData(), &how, sizeof how);
                if (fd >= 0)
                    return int(fd);
                if (errno != EAGAIN)
                    break;
            }
            // Kernels before 5.6, and sandboxes that forbid the call, need the way below.
            if (errno != ENOSYS && errno != EPERM)
                return -1;
            lacking = true;
        }
#endif
        // One name at a time, each opened below the one before.
        int fd = ::dup(rootFd);
        for (const QByteArray &name : relative.split('/')) {
            if (fd < 0)
                break;
            const int next = ::openat(fd, name.constData(), flags);
            const int error = errno;
            ::close(fd);
            errno = error;
            fd = next;
        }
        return fd;
    }
} // namespace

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
    const QByteArray name = QFile::encodeName(p);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const std::optional<Identity> id = identityOfOpen(fd);
        ::close(fd);
        return id ? text(*id) : QString();
    }
    // A directory the user may not read still has its numbers.
    struct stat st;
    if (errno != EACCES || ::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QString();
    return text(Identity { quint64(st.st_dev), quint64(st.st_ino), std::nullopt, std::nullopt });
}

QString DirectorySearch::numbersOf(const QString &identity)
{
    return identity.section(QLatin1Char('/'), 0, 0);
}

bool DirectorySearch::sameDirectory(const QString &remembered, const QString &identity)
{
    const std::optional<Identity> a = parse(remembered);
    const std::optional<Identity> b = parse(identity);
    return a && b && same(*a, *b);
}

DirectorySearch::Outcome DirectorySearch::find(const QString &root, const QString &identity,
    const std::atomic_bool &cancelled, QString *path, const std::function<void(const QString &)> &entering)
{
    const std::optional<Identity> wanted = parse(identity);
    if (!wanted)
        return Outcome::Nowhere;
    const QString base = QDir::cleanPath(root);
    // The root is what the user chose, link or not; nothing below it is entered through a link.
    const int rootFd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return Outcome::Unknown;

    const auto pathOf = [&base](const QByteArray &relative) {
        return base + QLatin1Char('/') + QFile::decodeName(relative);
    };
    bool complete = true;
    Outcome outcome = Outcome::Nowhere;
    // Directories to look into, as paths below the root; each is opened anew from the root, so that the walk
    // holds two descriptors at most however deep the tree.
    std::vector<QByteArray> pending { QByteArray() };
    while (!pending.empty()) {
        if (cancelled) {
            outcome = Outcome::Unknown;
            break;
        }
        const QByteArray relative = pending.back();
        pending.pop_back();
        int fd = -1;
        if (relative.isEmpty()) {
            fd = ::dup(rootFd);
        } else {
            if (entering)
                entering(pathOf(relative));
            fd = openBelow(rootFd, relative);
        }
        if (fd < 0) {
            // Gone, a link or no directory now, or not readable: nothing in it can be synced either.
            complete = complete && !outOfResources(errno);
            continue;
        }
        if (!relative.isEmpty()) {
            const std::optional<Identity> id = identityOfOpen(fd);
            if (id && same(*wanted, *id)) {
                ::close(fd);
                *path = pathOf(relative) + QLatin1Char('/');
                outcome = Outcome::Found;
                break;
            }
        }
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            complete = false;
            continue;
        }
        for (;;) {
            errno = 0;
            const struct dirent *entry = ::readdir(dir);
            if (!entry) {
                complete = complete && errno == 0;
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            // Whether it is a directory is seen when it is opened.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
                continue;
            pending.push_back(relative.isEmpty() ? name : relative + '/' + name);
        }
        ::closedir(dir);
    }
    ::close(rootFd);
    if (outcome == Outcome::Nowhere && !complete)
        outcome = Outcome::Unknown;
    return outcome;
}

DirectorySearch::Outcome DirectorySearch::lookUp(const QString &root, const QString &identity, QString *path)
{
    const QString key = root + QLatin1Char('\n') + identity;
    if (const std::shared_ptr<Walk> walk = _walks.value(key)) {
        if (!walk->ended)
            return Outcome::Searching;
        *path = walk->found;
        const Outcome outcome = walk->outcome;
        _walks.remove(key);
        return outcome;
    }

    auto walk = std::make_shared<Walk>();
    _walks.insert(key, walk);
    Walk *w = walk.get();
    connect(&walk->watcher, &QFutureWatcherBase::finished, this, [this, key, w] {
        w->ended = true;
        w->outcome = w->watcher.result().first;
        w->found = w->watcher.result().second;
        emit walkEnded();
        // A result not taken now would be stale by the time someone asks: the directory may have moved since.
        const auto it = _walks.constFind(key);
        if (it != _walks.cend() && it->get() == w)
            _walks.erase(it);
    });
    std::shared_ptr<std::atomic_bool> cancelled = walk->cancelled;
    walk->watcher.setFuture(QtConcurrent::run([root, identity, cancelled] {
        QString found;
        const Outcome outcome = find(root, identity, *cancelled, &found);
        return qMakePair(outcome, found);
    }));
    return Outcome::Searching;
}

} // namespace KZM
