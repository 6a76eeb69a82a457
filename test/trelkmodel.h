#pragma once

// One sync folder driven by the real sync core over many runs, for the tests that play sync runs in a row: a
// real local tree in a temporary folder, a real journal in it, a modelled server behind the remote directory
// hooks, and a small propagator that carries out every instruction as the engine's jobs do (transfers,
// folder jobs, moves, conflict copies), writing the journal as they do. The job tree is the engine's; its
// jobs run one at a time, in the tree's order or, with an order generator set, in any order the engine's
// scheduler may finish them in.

#include "checksums.h"
#include "excludedfiles.h"
#include "filesystembase.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "trelk_p.h"
#include "trelkoutcome.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <sys/time.h>

namespace KZM {
namespace Test {
namespace Model {

using KZM::SyncJournalFileRecord;

constexpr char invalidEtag[] = "_invalid_";
inline QString allPerms()
{
    return QStringLiteral("WDNVCK");
}

struct PathLess
{
    bool operator()(const QByteArray &a, const QByteArray &b) const { return trelk_path_compare(a, b) < 0; }
};

inline QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray("") : path.left(slash);
}

inline QByteArray nameOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

inline bool atOrBelow(const QByteArray &path, const QByteArray &dir)
{
    return path == dir || trelk_path_is_below(path, dir);
}

inline QByteArray sha1Header(const QByteArray &content)
{
    return KZM::makeChecksumHeader("SHA1", QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

// ---------------------------------------------------------------------------------------------------------
// The server: a tree of files and folders with file ids that stay across moves and ETags that change on
// every change, up to the root.

struct ServerNode
{
    bool dir = false;
    QByteArray content;
    QByteArray fileId;
    QByteArray etag;
    qint64 mtime = 0;
    QByteArray checksum; ///< what the uploader sent
    QString perms = allPerms();
};

class Server
{
public:
    std::map<QByteArray, ServerNode, PathLess> nodes;

    Server()
    {
        ServerNode root;
        root.dir = true;
        root.fileId = newId();
        root.etag = newEtag();
        nodes[QByteArray("")] = root;
    }

    const ServerNode *find(const QByteArray &path) const
    {
        const auto it = nodes.find(path);
        return it == nodes.end() ? nullptr : &it->second;
    }

    bool isDir(const QByteArray &path) const
    {
        const ServerNode *n = find(path);
        return n && n->dir;
    }

    // The direct children of a folder.
    std::vector<QByteArray> children(const QByteArray &dir) const
    {
        std::vector<QByteArray> result;
        for (auto it = nodes.upper_bound(dir); it != nodes.end() && (dir.isEmpty() || trelk_path_is_below(it->first, dir)); ++it) {
            if (parentOf(it->first) == dir)
                result.push_back(it->first);
        }
        return result;
    }

    // The WebDAV verbs, answering with HTTP status codes as the development server does.
    int put(const QByteArray &path, const QByteArray &content, qint64 mtime, const QByteArray &checksum,
        const QByteArray &ifMatch, QByteArray *etag = nullptr, QByteArray *fileId = nullptr)
    {
        if (!isDir(parentOf(path)))
            return 409;
        auto it = nodes.find(path);
        if (it != nodes.end() && it->second.dir)
            return 405;
        if (!ifMatch.isEmpty() && (it == nodes.end() || it->second.etag != ifMatch))
            return 412;
        const bool created = it == nodes.end();
        ServerNode &n = nodes[path];
        if (created)
            n.fileId = newId();
        n.content = content;
        n.mtime = mtime;
        n.checksum = checksum;
        n.etag = newEtag();
        touchAbove(path);
        if (etag)
            *etag = n.etag;
        if (fileId)
            *fileId = n.fileId;
        return created ? 201 : 204;
    }

    int mkcol(const QByteArray &path, QByteArray *fileId = nullptr, qint64 mtime = 0)
    {
        if (nodes.count(path))
            return 405;
        if (!isDir(parentOf(path)))
            return 409;
        ServerNode &n = nodes[path];
        n.dir = true;
        n.fileId = newId();
        n.etag = newEtag();
        n.mtime = mtime;
        touchAbove(path);
        if (fileId)
            *fileId = n.fileId;
        return 201;
    }

    int remove(const QByteArray &path)
    {
        if (path.isEmpty())
            return 403;
        if (!nodes.count(path))
            return 404;
        eraseSubtree(path);
        touchAbove(path);
        return 204;
    }

    int move(const QByteArray &from, const QByteArray &to)
    {
        if (from.isEmpty() || to.isEmpty() || from == to)
            return 403;
        if (trelk_path_is_below(to, from) || trelk_path_is_below(from, to))
            return 409;
        if (!nodes.count(from))
            return 404;
        if (!isDir(parentOf(to)))
            return 409;
        const bool existed = nodes.count(to);
        if (existed)
            eraseSubtree(to); // Overwrite defaults to "T"
        std::vector<std::pair<QByteArray, ServerNode>> moved;
        for (auto it = nodes.find(from); it != nodes.end() && atOrBelow(it->first, from);)  {
            moved.emplace_back(to + it->first.mid(from.size()), it->second);
            it = nodes.erase(it);
        }
        for (auto &m : moved)
            nodes[m.first] = m.second;
        touchAbove(from);
        touchAbove(to);
        return existed ? 204 : 201;
    }

    int get(const QByteArray &path, ServerNode *out) const
    {
        const ServerNode *n = find(path);
        if (!n)
            return 404;
        if (n->dir)
            return 405;
        *out = *n;
        return 200;
    }

    // Another client uploaded the same content again: a new ETag only.
    void retag(const QByteArray &path)
    {
        nodes[path].etag = newEtag();
        touchAbove(path);
    }

    /** File ids handed out from now on follow @p id: ids the test gave its own entries stay unique. */
    void skipIdsTo(int id) { _lastId = std::max(_lastId, id); }

private:
    int _lastId = 0;
    int _lastEtag = 0;

    QByteArray newId() { return QByteArray::number(++_lastId).rightJustified(8, '0') + "kzdev"; }
    QByteArray newEtag() { return "e" + QByteArray::number(++_lastEtag); }

    void touchAbove(QByteArray path)
    {
        do {
            path = parentOf(path);
            nodes[path].etag = newEtag();
        } while (!path.isEmpty());
    }

    void eraseSubtree(const QByteArray &path)
    {
        for (auto it = nodes.find(path); it != nodes.end() && atOrBelow(it->first, path);)
            it = nodes.erase(it);
    }
};

// ---------------------------------------------------------------------------------------------------------
// The propagator's view of one item, as the engine's tree walk builds it.

enum Direction { DirNone = 0, DirUp = 1, DirDown = 2 };

enum class Status { Success, Conflict, FileIgnored, SoftError, NormalError, FatalError };

inline bool isError(Status s)
{
    return s == Status::SoftError || s == Status::NormalError || s == Status::FatalError;
}

struct Item
{
    QByteArray file;
    QByteArray originalFile; ///< the path in the core's tree: the journal's key
    QByteArray renameTarget;
    trelk_instructions_e instruction = TRELK_INSTRUCTION_NONE;
    Direction direction = DirNone;
    ItemType type = ItemTypeSkip;
    qint64 size = 0;
    qint64 modtime = 0;
    qint64 previousSize = 0; ///< of the other side's entry
    qint64 previousModtime = 0;
    quint64 inode = 0;
    QByteArray etag;
    QByteArray fileId;
    QByteArray checksumHeader;
    KZM::RemotePermissions perms;
    bool serverHasIgnoredFiles = false;
    bool toDo = false; ///< in the job tree, its own job not yet done

    QByteArray destination() const { return renameTarget.isEmpty() ? file : renameTarget; }
};
using ItemPtr = std::shared_ptr<Item>;

struct Job;
struct Composite
{
    std::vector<std::shared_ptr<Job>> jobs; ///< folder jobs (and, in the root, the deferred removals)
    std::deque<ItemPtr> tasks; ///< items whose jobs are made when the folder reaches them
};

struct Job
{
    ItemPtr item;
    bool directory = false;
    Composite sub;

    // Progress while the tree runs.
    bool firstDone = false; ///< a folder's own job ran (or it has none): its contents may start
    bool finished = false;
    Status status = Status::Success; ///< its own failure, or the last error below it
};

enum class JobKind { None, LocalRemove, RemoteDelete, LocalRename, RemoteMove, LocalMkdir, RemoteMkdir, Download, Upload, Ignore };

// The propagator's job factory.
inline JobKind jobKind(const Item &item)
{
    const bool up = item.direction == DirUp;
    switch (item.instruction) {
    case TRELK_INSTRUCTION_REMOVE:
        return item.direction == DirDown ? JobKind::LocalRemove : JobKind::RemoteDelete;
    case TRELK_INSTRUCTION_RENAME:
        return up ? JobKind::RemoteMove : JobKind::LocalRename;
    case TRELK_INSTRUCTION_NEW:
    case TRELK_INSTRUCTION_CONFLICT:
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        if (item.type == ItemTypeDirectory)
            return up ? JobKind::RemoteMkdir : JobKind::LocalMkdir;
        return up ? JobKind::Upload : JobKind::Download;
    case TRELK_INSTRUCTION_SYNC:
        return up ? JobKind::Upload : JobKind::Download;
    case TRELK_INSTRUCTION_IGNORE:
    case TRELK_INSTRUCTION_ERROR:
        return JobKind::Ignore;
    default:
        return JobKind::None;
    }
}

// The engine's should-discover-locally answer for the paths the folder watcher reported.
inline bool shouldDiscoverLocally(const std::set<QByteArray> &paths, const QByteArray &path)
{
    auto it = paths.lower_bound(path);
    if (it == paths.end() || !it->startsWith(path))
        return false;
    if (it->size() == path.size() || path.isEmpty())
        return true;
    for (; it != paths.end() && it->startsWith(path); ++it) {
        if (it->size() > path.size() && it->at(path.size()) == '/')
            return true;
    }
    return false;
}

inline QByteArray join(const QByteArray &dir, const QByteArray &name)
{
    return dir.isEmpty() ? name : dir + '/' + name;
}

enum Side { Local = 0, Remote = 1 };

struct FolderOptions
{
    bool style1 = false; ///< local discovery reads only what the watcher reported
    bool uploadConflictFiles = false;
    /** Where the temporary folder goes (a file system in memory makes many runs cheap); empty: the default. */
    QString tempParent;
};

class SyncFolder
{
public:
    SyncFolder(quint32 seed, const FolderOptions &options)
        : _rng(seed)
        , _style1(options.style1)
        , _uploadConflictFiles(options.uploadConflictFiles)
        , _dir(options.tempParent.isEmpty() ? QDir::tempPath() + QStringLiteral("/trelk-XXXXXX") : options.tempParent + QStringLiteral("/trelk-XXXXXX"))
    {
        _root = _dir.filePath(QStringLiteral("sync")) + QLatin1Char('/');
        QDir().mkpath(_root);
        _rootUtf8 = _root.toUtf8();
        _journalName = KZM::SyncJournalDb::makeDbName(QUrl(QStringLiteral("http://127.0.0.1:1/")), QStringLiteral("/"),
            QStringLiteral("tess")).toUtf8();
        _journal = std::make_unique<KZM::SyncJournalDb>(_root + QString::fromUtf8(_journalName));
        KZM::Test::writeFile(_dir.filePath(QStringLiteral("exclude.lst")), "*.tmp\n");
        _excluded = std::make_unique<ExcludedFiles>(_root);
        _excluded->addExcludeFilePath(_dir.filePath(QStringLiteral("exclude.lst")));
        _excluded->reloadExcludeFiles();
        _excluded->setExcludeConflictFiles(!_uploadConflictFiles);
        _ctx = std::make_unique<trelk_s>(_rootUtf8.constData(), _journal.get());
        _ctx->hooks.openRemoteDir = &SyncFolder::openDir;
        _ctx->hooks.readRemoteDir = &KZM::Test::Listing::read;
        _ctx->hooks.closeRemoteDir = &KZM::Test::Listing::close;
        _ctx->hooks.remoteDirData = this;
        _ctx->hooks.exclude = _excluded->trelkTraversalMatchFun();
        _ctx->hooks.checksum = &KZM::TrelkChecksumHook::hook;
        _ctx->readRemoteFromJournal = true;
        _ctx->uploadConflictFiles = _uploadConflictFiles;
    }
    virtual ~SyncFolder() = default;
    Q_DISABLE_COPY(SyncFolder)

protected:
    QRandomGenerator _rng;
    const bool _style1;
    bool _readAllLocallyNext = false; ///< the last run's plan waits for this one: the folder reads everything
    const bool _uploadConflictFiles;
    bool _failing = false; // the run in progress has requests fail now and then
    QRandomGenerator *_order = nullptr; // set: jobs finish in a random order the engine allows
    QTemporaryDir _dir;
    QString _root;
    QByteArray _rootUtf8;
    QByteArray _journalName;
    Server _server;
    std::unique_ptr<KZM::SyncJournalDb> _journal;
    std::unique_ptr<ExcludedFiles> _excluded;
    std::unique_ptr<trelk_s> _ctx;

    QStringList _log;
    QStringList _problems;
    QString _lastPlan; ///< the instructions of the last run, as describeInstructions() gives them

    // What the folder watcher reported since the last run started (style 1 reads only there).
    std::set<QByteArray> _discoveryPaths;

    // The run in progress.
    std::map<QByteArray, ItemPtr> _itemMap;
    PathSet _seenFiles; // UTF-8, as the engine keeps them
    QSet<QByteArray> _recordsMovedTo; // where this run's folder moves took the records below them
    QHash<QByteArray, QByteArray> _renamedFolders;
    std::vector<ItemPtr> _runItems; // every item of the run in progress
    bool _anotherSyncNeeded = false;
    bool _runFailed = false;
    bool _conflictRun = false; // the run in progress had a conflict item

    // What the checks of a test may watch: a transfer about to write @p content at @p path on the other side,
    // and a conflict copy about to set the local @p mine aside for the server's @p theirs.
    virtual void aboutToTransfer(bool upload, const QByteArray &path, const QByteArray &content)
    {
        Q_UNUSED(upload) Q_UNUSED(path) Q_UNUSED(content)
    }
    virtual void aboutToSetAside(const QByteArray &path, const QByteArray &mine, const QByteArray &theirs)
    {
        Q_UNUSED(path) Q_UNUSED(mine) Q_UNUSED(theirs)
    }

    void problem(const QString &text)
    {
        _problems << text;
        _log << QStringLiteral("    PROBLEM: ") + text;
    }

    QString local(const QByteArray &rel) const { return _root + QString::fromUtf8(rel); }

    // ----- the remote directory hooks

    static void *openDir(const char *url, void *data)
    {
        auto *h = static_cast<SyncFolder *>(data);
        const QByteArray dir(url);
        if (!h->_server.isDir(dir)) {
            h->_ctx->errorString = "Not found";
            errno = ENOENT;
            return nullptr;
        }
        auto *listing = new KZM::Test::Listing;
        for (const QByteArray &path : h->_server.children(dir)) {
            const ServerNode &n = *h->_server.find(path);
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = nameOf(path);
            e->type = n.dir ? ItemTypeDirectory : ItemTypeFile;
            e->modtime = n.mtime;
            e->size = n.dir ? 0 : n.content.size();
            e->etag = n.etag;
            e->fileId = n.fileId;
            e->remotePerm = KZM::RemotePermissions::fromServerString(n.perms);
            e->checksumHeader = n.checksum;
            listing->entries.push_back(std::move(e));
        }
        return listing;
    }

    // ----- the local disk

    qint64 localMtime(const QString &path) const
    {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_mtim.tv_sec) : 0;
    }

    qint64 localSize(const QString &path) const
    {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : 0;
    }

    static bool setMtime(const QString &path, qint64 mtime)
    {
        const struct timeval times[2] = { { time_t(mtime), 0 }, { time_t(mtime), 0 } };
        return ::utimes(QFile::encodeName(path).constData(), times) == 0;
    }

    bool isJournalFile(const QByteArray &rel) const { return !rel.contains('/') && rel.startsWith(_journalName); }

    struct Entry
    {
        bool dir = false;
        QByteArray content;
    };
    using Tree = std::map<QByteArray, Entry, PathLess>;

    Tree scanLocal() const
    {
        Tree tree;
        std::function<void(const QByteArray &)> scan = [&](const QByteArray &dir) {
            const QDir d(local(dir));
            const auto names = d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
            for (const QString &name : names) {
                const QByteArray rel = dir.isEmpty() ? name.toUtf8() : dir + '/' + name.toUtf8();
                if (isJournalFile(rel))
                    continue;
                const QFileInfo info(local(rel));
                Entry &e = tree[rel];
                e.dir = info.isDir();
                if (e.dir)
                    scan(rel);
                else
                    e.content = KZM::Test::readFile(local(rel));
            }
        };
        scan(QByteArray(""));
        return tree;
    }

    Tree scanServer() const
    {
        Tree tree;
        for (const auto &n : _server.nodes) {
            if (!n.first.isEmpty())
                tree[n.first] = Entry { n.second.dir, n.second.content };
        }
        return tree;
    }

    // Whether a path takes part in the sync at all: excluded names and, when the server does not take
    // them, conflict copies stay on their side.
    bool synced(const QByteArray &path) const
    {
        for (const QByteArray &part : path.split('/')) {
            if (part.endsWith(".tmp"))
                return false;
            if (!_uploadConflictFiles && KZM::Utility::isConflictFile(part))
                return false;
        }
        return true;
    }

    // ----- convergence

    QString difference() const
    {
        Tree a = scanLocal(), b = scanServer();
        QStringList diffs;
        for (const auto &e : a) {
            if (!synced(e.first))
                continue;
            const auto it = b.find(e.first);
            if (it == b.end())
                diffs << QStringLiteral("only local: ") + QString::fromUtf8(e.first);
            else if (it->second.dir != e.second.dir || it->second.content != e.second.content)
                diffs << QStringLiteral("differs: ") + QString::fromUtf8(e.first);
        }
        for (const auto &e : b) {
            if (synced(e.first) && !a.count(e.first))
                diffs << QStringLiteral("only on the server: ") + QString::fromUtf8(e.first);
        }
        return diffs.join(QStringLiteral(", "));
    }

    // ----- one run: discovery, reconcile, tree walk, propagation, clean-up

    int sync(int run)
    {
        _journal->clearEtagStorageFilter();
        const std::set<QByteArray> reported = std::move(_discoveryPaths);
        _discoveryPaths.clear();
        if (_style1 && !_readAllLocallyNext)
            _ctx->hooks.shouldDiscoverLocally = [reported](const QByteArray &path) { return shouldDiscoverLocally(reported, path); };
        else if (_style1)
            _ctx->hooks.shouldDiscoverLocally = [](const QByteArray &) { return true; };
        trelk_resume(_ctx.get());

        if (trelk_update(_ctx.get()) != 0) {
            problem(QStringLiteral("update failed with %1 %2").arg(trelk_get_status(_ctx.get())).arg(QString::fromUtf8(_ctx->errorString)));
            _ctx->reinitialize();
            return -1;
        }
        _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));
        const KZM::Test::TrelkInput before = KZM::Test::captureInput(_ctx.get(), _ctx->run->journal);
        if (trelk_reconcile(_ctx.get()) != 0) {
            problem(QStringLiteral("reconcile failed"));
            _ctx->reinitialize();
            return -1;
        }
        const bool coreWaitsForNextRun = _ctx->anotherRunNeeded;
        QStringList described = KZM::Test::describeInstructions(_ctx.get()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        described.erase(std::remove_if(described.begin(), described.end(),
                            [this](const QString &d) { return d.startsWith(QStringLiteral("L:") + QString::fromUtf8(_journalName)); }),
            described.end());
        _lastPlan = described.join(QLatin1Char(' '));
        _log << QStringLiteral("  run %1: %2").arg(run).arg(described.isEmpty() ? QStringLiteral("-") : _lastPlan);
        for (const QString &p : KZM::Test::checkOutcome(before, _ctx.get()))
            problem(p);
        int count = 0;
        for (const trelk_tree *tree : { &_ctx->local, &_ctx->remote }) {
            for (const auto &e : tree->entries())
                count += e->instruction != TRELK_INSTRUCTION_NONE && e->instruction != TRELK_INSTRUCTION_IGNORE;
        }

        _itemMap.clear();
        _seenFiles.clear();
        _recordsMovedTo.clear();
        _renamedFolders.clear();
        _anotherSyncNeeded = false;
        _runFailed = false;
        _conflictRun = false;
        if (trelk_walk_local_tree(_ctx.get(), [this](trelk_file_stat_s *e, trelk_file_stat_s *o) { return treewalk(e, o, false); }) < 0
            || trelk_walk_remote_tree(_ctx.get(), [this](trelk_file_stat_s *e, trelk_file_stat_s *o) { return treewalk(e, o, true); }) < 0)
            problem(QStringLiteral("a tree walk met two instructions for one item"));

        std::vector<ItemPtr> items;
        for (const auto &it : _itemMap)
            items.push_back(it.second);
        // New name -> old name of each folder renamed in this run.
        QHash<QByteArray, QByteArray> renamedFrom;
        for (auto it = _renamedFolders.constBegin(); it != _renamedFolders.constEnd(); ++it)
            renamedFrom.insert(it.value(), it.key());
        for (const ItemPtr &item : items) {
            // Found below a folder's new name, on the side that renamed it: the journal knows it under the old one.
            const QByteArray recordedAt = replaceFolder(renamedFrom, item->file);
            SyncJournalFileRecord record;
            if (recordedAt != item->file && _journal->getFileRecord(recordedAt, &record) && record.isValid())
                item->originalFile = recordedAt;
            item->file = item->instruction == TRELK_INSTRUCTION_RENAME ? adjustRenamedSource(item->file, item->renameTarget)
                                                                      : adjustRenamedPath(item->file);
            _seenFiles.insert(item->file);
            _seenFiles.insert(item->destination());
        }
        orderItems(&items, renamedFrom);
        _runItems = items;
        _ctx->reinitialize();
        _journal->commit(QStringLiteral("post treewalk"));

        propagate(items);
        if (_anotherSyncNeeded)
            _log << QStringLiteral("    (the propagator asks for another run)");
        // The folder keeps what the watcher reported for a run that did not succeed, or that set something aside
        // as a conflict (the entry set aside may have come from a place the next run must look at as well).
        if (_runFailed || _conflictRun)
            _discoveryPaths.insert(reported.begin(), reported.end());
        // A plan that waits for the next run has that run read the whole local tree, as the folder does.
        _readAllLocallyNext = coreWaitsForNextRun;

        _runItems.clear();
        _journal->postSyncCleanup(_seenFiles, QSet<QString>(), _recordsMovedTo);
        _journal->commit(QStringLiteral("All Finished."), false);
        _journal->close();
        return count;
    }

    // The engine's tree walk: both entries of a path become one item.
    int treewalk(trelk_file_stat_s *file, trelk_file_stat_s *other, bool remote)
    {
        const trelk_instructions_e instruction = file->instruction;
        // Below a folder renamed in this run both sides' entries of one place meet under its new path.
        const QByteArray key = instruction == TRELK_INSTRUCTION_RENAME ? file->renamePath : adjustRenamedPath(file->path);
        auto found = _itemMap.find(key);
        const ItemPtr item = found != _itemMap.end() ? found->second : std::make_shared<Item>();
        if (item->file.isEmpty() || instruction == TRELK_INSTRUCTION_RENAME)
            item->file = file->path;
        item->originalFile = item->file;
        if (item->instruction == TRELK_INSTRUCTION_NONE
            || (item->instruction == TRELK_INSTRUCTION_IGNORE && instruction != TRELK_INSTRUCTION_NONE)) {
            item->instruction = instruction;
            item->modtime = file->modtime;
            item->size = file->size;
            item->checksumHeader = file->checksumHeader;
            item->type = file->type;
        } else if (instruction != TRELK_INSTRUCTION_NONE) {
            problem(QStringLiteral("two carriers for %1: %2 and %3")
                        .arg(QString::fromUtf8(key), QLatin1String(KZM::Test::instructionName(item->instruction)), QLatin1String(KZM::Test::instructionName(instruction))));
            item->instruction = TRELK_INSTRUCTION_NONE;
            file->instruction = TRELK_INSTRUCTION_NONE;
            return -1;
        }
        if (!file->fileId.isEmpty())
            item->fileId = file->fileId;
        if (!file->remotePerm.isNull())
            item->perms = file->remotePerm;
        if (remote)
            item->serverHasIgnoredFiles = file->hasIgnoredFiles;
        _seenFiles.insert(item->file);
        if (!file->renamePath.isEmpty())
            _seenFiles.insert(file->renamePath);
        if (!file->etag.isEmpty())
            item->etag = file->etag;
        if (item->inode == 0)
            item->inode = file->inode;

        Direction direction = DirNone;
        switch (file->instruction) {
        case TRELK_INSTRUCTION_NONE:
            return 0;
        case TRELK_INSTRUCTION_UPDATE_METADATA:
            if (file->type == ItemTypeDirectory)
                break;
            if (!remote) {
                _journal->updateLocalMetadata(QString::fromUtf8(item->file), item->modtime, item->size, item->inode);
            } else {
                if (other) {
                    item->modtime = other->modtime;
                    item->size = other->size;
                }
                _journal->setFileRecordMetadata(record(*item, local(item->file)));
            }
            return 0;
        case TRELK_INSTRUCTION_RENAME:
            item->renameTarget = file->renamePath;
            if (file->type == ItemTypeDirectory)
                _renamedFolders.insert(item->file, item->renameTarget);
            direction = remote ? DirUp : DirDown;
            break;
        case TRELK_INSTRUCTION_REMOVE:
            direction = remote ? DirUp : DirDown;
            break;
        case TRELK_INSTRUCTION_CONFLICT:
        case TRELK_INSTRUCTION_ERROR:
            break;
        default:
            direction = remote ? DirDown : DirUp;
            break;
        }
        item->direction = direction;
        if (other) {
            item->previousModtime = other->modtime;
            item->previousSize = other->size;
        }
        _itemMap[key] = item;
        return 0;
    }

    // @p path with the longest of its parent folders that @p folders holds replaced by the folder it maps to.
    static QByteArray replaceFolder(const QHash<QByteArray, QByteArray> &folders, const QByteArray &path)
    {
        for (int slash = path.lastIndexOf('/'); slash > 0; slash = path.lastIndexOf('/', slash - 1)) {
            const auto it = folders.constFind(path.left(slash));
            if (it != folders.constEnd())
                return it.value() + path.mid(slash);
        }
        return path;
    }

    QByteArray adjustRenamedPath(const QByteArray &original) const { return replaceFolder(_renamedFolders, original); }

    // A move's source changes only with the folders renamed before it: those whose new name holds its target.
    QByteArray adjustRenamedSource(const QByteArray &original, const QByteArray &target) const
    {
        for (int slash = original.lastIndexOf('/'); slash > 0; slash = original.lastIndexOf('/', slash - 1)) {
            const auto it = _renamedFolders.constFind(original.left(slash));
            if (it != _renamedFolders.constEnd() && target.startsWith(it.value() + '/'))
                return it.value() + original.mid(slash);
        }
        return original;
    }

    // The engine's order: type changes first, then (when one follows them) the removals, the rest after;
    // each group by destination.
    static void orderItems(std::vector<ItemPtr> *items, const QHash<QByteArray, QByteArray> &renamedFrom)
    {
        if (items->empty())
            return;
        auto less = [](const ItemPtr &a, const ItemPtr &b) { return trelk_path_compare(a->destination(), b->destination()) < 0; };
        // A type change or a removal inside a folder renamed in this run waits for the rename.
        auto typeChange = [&renamedFrom](const ItemPtr &i) {
            return i->instruction == TRELK_INSTRUCTION_TYPE_CHANGE && replaceFolder(renamedFrom, i->file) == i->file;
        };
        auto removal = [&renamedFrom](const ItemPtr &i) {
            return i->instruction == TRELK_INSTRUCTION_REMOVE && replaceFolder(renamedFrom, i->file) == i->file;
        };
        const auto begin = items->begin(), end = items->end();
        std::stable_partition(begin, end, typeChange);
        if (typeChange(items->front())) {
            const auto tcEnd = std::find_if_not(begin, end, typeChange);
            std::stable_sort(begin, tcEnd, less);
            if (tcEnd != end) {
                const auto rmEnd = std::stable_partition(tcEnd, end, removal);
                if (removal(*tcEnd)) {
                    std::stable_sort(tcEnd, rmEnd, less);
                    std::stable_sort(rmEnd, end, less);
                } else {
                    std::stable_sort(tcEnd, end, less);
                }
            }
        } else if (removal(items->front())) {
            const auto rmEnd = std::find_if_not(begin, end, removal);
            std::stable_sort(begin, rmEnd, less);
            std::stable_sort(rmEnd, end, less);
        } else {
            std::stable_sort(begin, end, less);
        }
    }

    // ----- propagation

    SyncJournalFileRecord record(const Item &item, const QString &localPath) const
    {
        SyncJournalFileRecord rec;
        rec.path = item.file;
        rec.modtime = item.modtime;
        rec.type = item.type;
        rec.etag = item.etag;
        rec.fileId = item.fileId;
        rec.size = item.size;
        rec.remotePerm = item.perms;
        rec.serverHasIgnoredFiles = item.serverHasIgnoredFiles;
        rec.checksumHeader = item.checksumHeader;
        trelk_file_stat_s st;
        rec.inode = trelk_vio_local_stat(localPath.toUtf8().constData(), &st) == 0 ? st.inode : item.inode;
        return rec;
    }

    // The job tree: a folder's job runs before its contents, removals and file type changes are deferred
    // to the end of the root, nothing below a removed folder or a conflicting file gets a job.
    void propagate(std::vector<ItemPtr> &items)
    {
        Job root;
        root.directory = true;
        root.item = std::make_shared<Item>();
        std::vector<std::pair<QByteArray, Job *>> stack = { { QByteArray(), &root } };
        std::deque<std::shared_ptr<Job>> deferred;
        QByteArray removedPrefix, conflictPrefix;
        for (const ItemPtr &item : items) {
            const trelk_instructions_e ins = item->instruction;
            const bool dir = item->type == ItemTypeDirectory;
            bool movesOutOfRemovedFolder = false;
            if (!removedPrefix.isEmpty() && item->file.startsWith(removedPrefix)) {
                if (ins == TRELK_INSTRUCTION_REMOVE || ins == TRELK_INSTRUCTION_IGNORE
                    || (dir && (ins == TRELK_INSTRUCTION_NEW || ins == TRELK_INSTRUCTION_TYPE_CHANGE)))
                    continue;
                if (ins == TRELK_INSTRUCTION_RENAME)
                    movesOutOfRemovedFolder = true;
                else
                    _log << QStringLiteral("    job within a removed folder: %1 %2").arg(QString::fromUtf8(item->file), QLatin1String(KZM::Test::instructionName(ins)));
            }
            if (!conflictPrefix.isEmpty()) {
                if (item->destination().startsWith(conflictPrefix)) {
                    item->instruction = TRELK_INSTRUCTION_NONE;
                    continue;
                }
                conflictPrefix.clear();
            }
            while (!item->destination().startsWith(stack.back().first))
                stack.pop_back();
            if (dir) {
                auto job = std::make_shared<Job>();
                job->item = item;
                job->directory = true;
                if (ins == TRELK_INSTRUCTION_TYPE_CHANGE && item->direction == DirUp) {
                    for (const ItemPtr &other : items) {
                        if (other->destination().startsWith(item->destination() + '/')) {
                            other->instruction = TRELK_INSTRUCTION_NONE;
                            // Held back for the next run, which must look there again: the folder itself
                            // would forget them, as nothing reports them back.
                            _discoveryPaths.insert(other->file);
                            _discoveryPaths.insert(other->destination());
                        }
                    }
                    _anotherSyncNeeded = true;
                }
                if (ins == TRELK_INSTRUCTION_REMOVE) {
                    // Inside a folder renamed in this run the removal is part of that folder's job.
                    const bool inRenamedFolder = std::any_of(stack.cbegin(), stack.cend(),
                        [](const std::pair<QByteArray, Job *> &entry) { return entry.second->item->instruction == TRELK_INSTRUCTION_RENAME; });
                    if (inRenamedFolder)
                        stack.back().second->sub.jobs.push_back(job);
                    else
                        deferred.push_front(job);
                    removedPrefix = item->file + '/';
                    for (auto &entry : stack) {
                        if (entry.second->item->instruction == TRELK_INSTRUCTION_UPDATE_METADATA)
                            entry.second->item->instruction = TRELK_INSTRUCTION_NONE;
                    }
                } else {
                    stack.back().second->sub.jobs.push_back(job);
                }
                stack.emplace_back(item->destination() + '/', job.get());
            } else {
                if (ins == TRELK_INSTRUCTION_TYPE_CHANGE) {
                    auto job = std::make_shared<Job>();
                    job->item = item;
                    deferred.push_front(job);
                    removedPrefix = item->file + '/';
                } else if (movesOutOfRemovedFolder) {
                    // As a job it starts before the removal, which would otherwise take the file with it.
                    auto job = std::make_shared<Job>();
                    job->item = item;
                    stack.back().second->sub.jobs.push_back(job);
                } else {
                    stack.back().second->sub.tasks.push_back(item);
                }
                if (ins == TRELK_INSTRUCTION_CONFLICT)
                    conflictPrefix = item->file + '/';
            }
        }
        for (auto &job : deferred)
            root.sub.jobs.push_back(job);
        runTree(root);
    }

    // One job that may run next: a folder's own job, a job of one item, or a task of a folder's contents.
    struct Step
    {
        Job *job = nullptr; ///< null for a task
        Job *owner = nullptr; ///< the folder whose contents it belongs to
        size_t task = 0;
    };

    static bool isFolderRename(const Item &item)
    {
        return item.instruction == TRELK_INSTRUCTION_RENAME && item.type == ItemTypeDirectory;
    }

    // The engine's scheduler: nothing in a composite starts after a job that waits for its end (a folder's
    // rename, or a folder in which one runs) until that one finished; tasks start once every job did.
    static bool waitsForFinished(const Job &job)
    {
        if (job.finished)
            return false;
        if (!job.directory)
            return isFolderRename(*job.item);
        if (!job.firstDone)
            return isFolderRename(*job.item);
        for (const auto &sub : job.sub.jobs) {
            if (waitsForFinished(*sub))
                return true;
        }
        return false;
    }

    // Every job that may run next below @p job, in the tree's order.
    static void readySteps(Job &job, std::vector<Step> *steps)
    {
        if (job.finished)
            return;
        if (!job.firstDone) {
            steps->push_back(Step { &job, nullptr, 0 });
            return;
        }
        for (const auto &sub : job.sub.jobs) {
            if (sub->finished)
                continue;
            if (sub->directory)
                readySteps(*sub, steps);
            else
                steps->push_back(Step { sub.get(), &job, 0 });
            if (waitsForFinished(*sub))
                return;
        }
        for (size_t i = 0; i < job.sub.tasks.size(); ++i)
            steps->push_back(Step { nullptr, &job, i });
    }

    // Runs the job tree to its end, one job at a time: the first one ready, or any one ready when the order
    // is random.
    void runTree(Job &root)
    {
        prepare(root);
        for (;;) {
            finishFolders(root);
            std::vector<Step> steps;
            readySteps(root, &steps);
            if (steps.empty())
                break;
            const Step step = steps[_order && steps.size() > 1 ? _order->bounded(int(steps.size())) : 0];
            if (!step.job) {
                const ItemPtr task = step.owner->sub.tasks[step.task];
                step.owner->sub.tasks.erase(step.owner->sub.tasks.begin() + std::ptrdiff_t(step.task));
                if (jobKind(*task) != JobKind::None) {
                    const Status s = runItemJob(task, &step.owner->sub);
                    if (isError(s))
                        step.owner->status = s;
                }
            } else if (step.job->directory) {
                const Status first = runItemJob(step.job->item, &step.job->sub);
                if (first != Status::Success && first != Status::Conflict) {
                    step.job->finished = true;
                    step.job->status = first;
                } else {
                    step.job->firstDone = true;
                }
            } else {
                step.job->status = runItemJob(step.job->item, &step.owner->sub);
                step.job->finished = true;
            }
        }
    }

    // A folder without a job of its own has its contents start at once.
    static void prepare(Job &job)
    {
        if (job.directory && jobKind(*job.item) == JobKind::None)
            job.firstDone = true;
        job.item->toDo = !job.firstDone;
        for (auto &sub : job.sub.jobs)
            prepare(*sub);
        for (const ItemPtr &task : job.sub.tasks)
            task->toDo = true;
    }

    // Folders whose contents all finished are done: their records are written when all went through.
    void finishFolders(Job &job)
    {
        if (job.finished || !job.firstDone)
            return;
        bool done = job.sub.tasks.empty();
        for (auto &sub : job.sub.jobs) {
            finishFolders(*sub);
            done = done && sub->finished;
        }
        if (!done)
            return;
        job.finished = true;
        for (auto &sub : job.sub.jobs) {
            if (isError(sub->status))
                job.status = sub->status;
        }
        Item &item = *job.item;
        if (job.status == Status::Success && !item.file.isEmpty()) {
            // The rename's own job took the records away from the old place, which another entry may hold now.
            if (!item.renameTarget.isEmpty())
                item.file = item.renameTarget;
            if (item.instruction == TRELK_INSTRUCTION_RENAME || item.instruction == TRELK_INSTRUCTION_NEW
                || item.instruction == TRELK_INSTRUCTION_UPDATE_METADATA)
                _journal->setFileRecordMetadata(record(item, local(item.file)));
        }
    }

    Status runItemJob(const ItemPtr &itemPtr, Composite *composite)
    {
        if (itemPtr->instruction == TRELK_INSTRUCTION_CONFLICT)
            _conflictRun = true;
        const Status status = runItemJobOnly(itemPtr, composite);
        itemPtr->toDo = false;
        if (!_renamedFolders.isEmpty() && status != Status::Success && status != Status::Conflict)
            moveRecordAlong(*itemPtr);
        return status;
    }

    // A file below a folder renamed in this run whose own job did not go through: the folder's rename did,
    // so the file's record follows it to the new place.
    void moveRecordAlong(const Item &item)
    {
        if (item.type == ItemTypeDirectory || item.originalFile == item.file || adjustRenamedPath(item.originalFile) != item.file)
            return;
        SyncJournalFileRecord rec, atNewPlace;
        if (!_journal->getFileRecord(item.originalFile, &rec) || !rec.isValid() || !_journal->getFileRecord(item.file, &atNewPlace)
            || atNewPlace.isValid())
            return;
        rec.path = item.file;
        if (_journal->setFileRecord(rec))
            _journal->deleteFileRecord(QString::fromUtf8(item.originalFile));
    }

    Status runItemJobOnly(const ItemPtr &itemPtr, Composite *composite)
    {
        Item &item = *itemPtr;
        const bool typeChange = item.instruction == TRELK_INSTRUCTION_TYPE_CHANGE;
        const QByteArray path = item.file;
        QString error;
        Status status = Status::Success;
        const JobKind kind = jobKind(item);
        const bool request = kind != JobKind::None && kind != JobKind::Ignore && kind != JobKind::LocalRemove
            && kind != JobKind::LocalRename && kind != JobKind::LocalMkdir;
        if (request && _failing && _rng.bounded(6) == 0) {
            // The request fails before the server did anything: nothing changes, the item is retried later.
            _log << QStringLiteral("    %1 %2 failed: (a failing request)").arg(QLatin1String(KZM::Test::instructionName(item.instruction)), QString::fromUtf8(path));
            _discoveryPaths.insert(path);
            _runFailed = true;
            return Status::NormalError;
        }
        switch (kind) {
        case JobKind::None:
        case JobKind::Ignore:
            return Status::FileIgnored;
        case JobKind::LocalRemove: status = localRemove(item, &error); break;
        case JobKind::RemoteDelete: status = remoteDelete(item, &error); break;
        case JobKind::LocalRename: status = localRename(item, &error); break;
        case JobKind::RemoteMove: status = remoteMove(item, &error); break;
        case JobKind::LocalMkdir: status = localMkdir(item, composite, typeChange, &error); break;
        case JobKind::RemoteMkdir: status = remoteMkdir(item, typeChange, &error); break;
        case JobKind::Download: status = download(item, composite, typeChange, &error); break;
        case JobKind::Upload: status = upload(item, typeChange, &error); break;
        }
        if (isError(status)) {
            _log << QStringLiteral("    %1 %2 failed: %3").arg(QLatin1String(KZM::Test::instructionName(item.instruction)), QString::fromUtf8(path), error);
            _discoveryPaths.insert(path); // the folder looks at a failed item's path again
            _runFailed = true;
        }
        return status;
    }

    void touched(const QByteArray &path) { _discoveryPaths.insert(path); } // the watcher sees our own changes too

    // Whether the local @p absolutePath differs from the journal's record at @p journalPath: what came or
    // changed after discovery is the user's, and a local removal keeps it.
    bool changedSinceRecorded(const QString &absolutePath, const QByteArray &journalPath) const
    {
        const QFileInfo info(absolutePath);
        if (info.isSymLink())
            return false;
        SyncJournalFileRecord record;
        if (!_journal->getFileRecord(journalPath, &record) || !record.isValid())
            return true;
        if (info.isDir())
            return record.type != ItemTypeDirectory;
        if (record.type == ItemTypeDirectory)
            return true;
        trelk_file_stat_s st;
        if (trelk_vio_local_stat(absolutePath.toUtf8().constData(), &st) != 0)
            return true;
        const bool otherInode = record.inode != 0 && st.inode != record.inode;
        if (st.size == record.size && st.modtime == record.modtime && !otherInode && !record.fileAsNewAsRecord())
            return false;
        QByteArray type, checksum;
        if (st.size != record.size || !KZM::parseChecksumHeader(record.checksumHeader, &type, &checksum) || type.isEmpty())
            return true;
        return KZM::computeChecksum(absolutePath, type).compare(checksum, Qt::CaseInsensitive) != 0;
    }

    // Removes what lies in a local folder unless it changed since it was recorded; false when anything stays.
    bool removeRecursively(const QString &absolute, const QByteArray &journalBase)
    {
        bool all = true;
        const auto names = QDir(absolute).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            const QString path = absolute + QLatin1Char('/') + name;
            const QFileInfo entry(path);
            const QByteArray journalPath = journalBase + '/' + name.toUtf8();
            if (changedSinceRecorded(path, journalPath)) {
                _log << QStringLiteral("    kept %1, which changed after discovery").arg(QString::fromUtf8(journalPath));
                all = false;
            } else if (entry.isDir() && !entry.isSymLink()) {
                all = removeRecursively(path, journalPath) && all;
            } else {
                all = QFile::remove(path) && all;
            }
        }
        return all && QDir().rmdir(absolute);
    }

    Status localRemove(Item &item, QString *error)
    {
        const QString path = local(item.file);
        const QFileInfo info(path);
        if (item.type == ItemTypeDirectory && info.isDir() && !info.isSymLink()) {
            if (!removeRecursively(path, item.originalFile)) {
                *error = QStringLiteral("kept what changed after discovery");
                return Status::SoftError;
            }
        } else if (KZM::FileSystem::fileExists(path) && changedSinceRecorded(path, item.originalFile)) {
            *error = QStringLiteral("kept, it changed after discovery");
            return Status::SoftError;
        } else if (KZM::FileSystem::fileExists(path) && !KZM::FileSystem::remove(path, error)) {
            return Status::NormalError;
        }
        touched(item.file);
        _journal->deleteFileRecord(QString::fromUtf8(item.originalFile), item.type == ItemTypeDirectory);
        _journal->commit(QStringLiteral("Local remove"));
        return Status::Success;
    }

    Status remoteDelete(Item &item, QString *error)
    {
        const int code = _server.remove(item.file);
        if (code != 204 && code != 404) {
            *error = QStringLiteral("DELETE answered %1").arg(code);
            return Status::NormalError;
        }
        _journal->deleteFileRecord(QString::fromUtf8(item.originalFile), item.type == ItemTypeDirectory);
        _journal->commit(QStringLiteral("Remote Remove"));
        return Status::Success;
    }

    // A folder's move takes the records below it along, and the items of the run that name them follow: a folder
    // renamed inside a renamed one then moves its records from where the outer rename put them.
    void moveRecordsBelow(const QByteArray &from, const QByteArray &to)
    {
        if (!_journal->moveRecordsBelow(from, to))
            return;
        _recordsMovedTo.insert(to);
        const QByteArray oldPlace = from + '/';
        for (const ItemPtr &item : _runItems) {
            if (!item->originalFile.startsWith(oldPlace))
                continue;
            item->originalFile.replace(0, oldPlace.size(), to + '/');
            // Where the run stops before its job, the record stays there: the clean-up keeps it.
            if (item->toDo)
                _seenFiles.insert(item->originalFile);
        }
    }

    // The record a move replaces: at the source, or already at the target where its folder's rename took it.
    SyncJournalFileRecord recordBeforeMove(const Item &item) const
    {
        SyncJournalFileRecord old;
        _journal->getFileRecord(item.originalFile, &old);
        if (!old.isValid() && !item.renameTarget.isEmpty() && item.renameTarget != item.originalFile)
            _journal->getFileRecord(item.renameTarget, &old);
        return old;
    }

    Status localRename(Item &item, QString *error)
    {
        if (item.file != item.renameTarget) {
            if (!KZM::FileSystem::rename(local(item.file), local(item.renameTarget), error))
                return Status::NormalError;
            touched(item.file);
            touched(item.renameTarget);
        }
        const SyncJournalFileRecord old = recordBeforeMove(item);
        _journal->deleteFileRecord(QString::fromUtf8(item.originalFile));
        item.file = item.renameTarget;
        SyncJournalFileRecord rec = record(item, local(item.renameTarget));
        rec.path = item.renameTarget;
        if (old.isValid()) {
            rec.checksumHeader = old.checksumHeader;
            rec.recordedAt = old.recordedAt;
        }
        if (item.type == ItemTypeDirectory) {
            // Listed again until its directory job is done; the records below move along in the same commit.
            rec.etag = invalidEtag;
            if (item.originalFile != item.renameTarget)
                moveRecordsBelow(item.originalFile, item.renameTarget);
        }
        _journal->setFileRecord(rec);
        _journal->commit(QStringLiteral("localRename"));
        return Status::Success;
    }

    Status remoteMove(Item &item, QString *error)
    {
        if (item.file != item.renameTarget) {
            const int code = _server.move(item.file, item.renameTarget);
            if (code != 201) {
                *error = QStringLiteral("MOVE answered %1").arg(code);
                return Status::NormalError;
            }
        }
        const SyncJournalFileRecord old = recordBeforeMove(item);
        _journal->deleteFileRecord(QString::fromUtf8(item.originalFile));
        SyncJournalFileRecord rec = record(item, local(item.renameTarget));
        rec.path = item.renameTarget;
        if (old.isValid()) {
            rec.checksumHeader = old.checksumHeader;
            rec.recordedAt = old.recordedAt;
            // The journal keeps the local file's time and the size it was compared against.
            if (item.type != ItemTypeDirectory)
                rec.modtime = old.modtime;
            rec.size = old.size;
        }
        if (item.type == ItemTypeDirectory) {
            rec.etag = invalidEtag;
            if (item.originalFile != item.renameTarget)
                moveRecordsBelow(item.originalFile, item.renameTarget);
        }
        _journal->setFileRecord(rec);
        _journal->commit(QStringLiteral("Remote Rename"));
        return Status::Success;
    }

    Status localMkdir(Item &item, Composite *composite, bool deleteExistingFile, QString *error)
    {
        const QString path = local(item.file);
        const QFileInfo info(path);
        if (info.exists() && !info.isDir()) {
            if (deleteExistingFile) {
                if (!KZM::FileSystem::remove(path, error))
                    return Status::NormalError;
            } else if (item.instruction == TRELK_INSTRUCTION_CONFLICT && !createConflict(item, composite, error)) {
                return Status::SoftError;
            }
        }
        touched(item.file);
        if (!QDir(_root).mkpath(QString::fromUtf8(item.file))) {
            *error = QStringLiteral("could not create the folder");
            return Status::NormalError;
        }
        SyncJournalFileRecord rec = record(item, path);
        rec.etag = invalidEtag;
        _journal->setFileRecord(rec);
        _journal->commit(QStringLiteral("localMkdir"));
        return item.instruction == TRELK_INSTRUCTION_CONFLICT ? Status::Conflict : Status::Success;
    }

    Status remoteMkdir(Item &item, bool deleteExisting, QString *error)
    {
        if (deleteExisting)
            _server.remove(item.file);
        QByteArray fileId;
        const int code = _server.mkcol(item.file, &fileId, item.modtime);
        if (code == 405) {
            // Already there: no file id in the answer, so a PROPFIND asks for it and the raw ETag.
            const ServerNode *n = _server.find(item.file);
            item.etag = '"' + n->etag + '"';
            item.fileId = n->fileId;
        } else if (code != 201) {
            *error = QStringLiteral("MKCOL answered %1").arg(code);
            return Status::NormalError;
        } else {
            item.fileId = fileId;
        }
        _journal->setFileRecord(record(item, local(item.destination())));
        return Status::Success;
    }

    bool createConflict(Item &item, Composite *composite, QString *error)
    {
        const QString file = local(item.file);
        const qint64 mtime = localMtime(file);
        const QString user = _uploadConflictFiles ? QStringLiteral("Tess Example") : QString();
        const QString name = KZM::Utility::makeConflictFileName(QString::fromUtf8(item.file), KZM::Utility::qDateTimeFromTime_t(mtime), user);
        touched(item.file);
        touched(name.toUtf8());
        if (!KZM::FileSystem::rename(file, _root + name, error))
            return false;
        _log << QStringLiteral("    conflict copy %1").arg(name);
        if (_uploadConflictFiles) {
            if (composite && !QFileInfo(_root + name).isDir()) {
                auto copy = std::make_shared<Item>();
                copy->file = copy->originalFile = name.toUtf8();
                copy->type = ItemTypeFile;
                copy->direction = DirUp;
                copy->instruction = TRELK_INSTRUCTION_NEW;
                copy->modtime = mtime;
                copy->size = item.previousSize;
                composite->tasks.push_back(copy);
                _seenFiles.insert(name.toUtf8()); // as the engine's new item: its record outlives the run's clean-up
            } else {
                _anotherSyncNeeded = true;
            }
        }
        return true;
    }

    Status finishDownload(Item &item, bool conflict)
    {
        _journal->setFileRecord(record(item, local(item.file)));
        _journal->commit(QStringLiteral("download file start2"));
        return conflict ? Status::Conflict : Status::Success;
    }

    Status download(Item &item, Composite *composite, bool deleteExistingFolder, QString *error)
    {
        const QString target = local(item.file);
        if (deleteExistingFolder && QFileInfo(target).isDir()) {
            const bool empty = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
            if (!(empty && QDir().rmdir(target)) && !createConflict(item, composite, error))
                return Status::NormalError;
            touched(item.file);
        }
        // A conflicting local file that already holds the server's content needs no transfer.
        if (item.instruction == TRELK_INSTRUCTION_CONFLICT && item.size == item.previousSize && !item.checksumHeader.isEmpty()
            && (trelk_is_collision_safe_hash(item.checksumHeader) || item.modtime == item.previousModtime)) {
            const QByteArray type = KZM::parseChecksumHeaderType(item.checksumHeader);
            if (KZM::makeChecksumHeader(type, KZM::computeChecksum(target, type)) == item.checksumHeader) {
                if (item.modtime != item.previousModtime) {
                    setMtime(target, item.modtime);
                    touched(item.file);
                }
                item.modtime = localMtime(target);
                return finishDownload(item, false);
            }
        }
        ServerNode n;
        const int code = _server.get(item.file, &n);
        if (code == 404) {
            _journal->avoidReadFromDbOnNextSync(item.file);
            *error = QStringLiteral("File was deleted from server");
            return Status::SoftError;
        }
        if (code != 200) {
            *error = QStringLiteral("GET answered %1").arg(code);
            return Status::NormalError;
        }
        if (!n.checksum.isEmpty() && n.checksum != sha1Header(n.content)) {
            _anotherSyncNeeded = true;
            *error = QStringLiteral("checksum mismatch");
            return Status::SoftError;
        }
        item.etag = n.etag;
        item.modtime = n.mtime;
        item.checksumHeader = sha1Header(n.content);

        const QFileInfo info(target);
        const bool isConflict = item.instruction == TRELK_INSTRUCTION_CONFLICT
            && (info.isDir() || KZM::Test::readFile(target) != n.content);
        aboutToTransfer(false, item.file, n.content);
        if (isConflict && !info.isDir())
            aboutToSetAside(item.file, KZM::Test::readFile(target), n.content);
        if (isConflict && !createConflict(item, composite, error))
            return Status::SoftError;
        const QString temp = local(join(parentOf(item.file), '.' + nameOf(item.file) + ".~1f"));
        if (!KZM::Test::writeFile(temp, n.content)) {
            *error = QStringLiteral("cannot write the temporary file");
            return Status::NormalError;
        }
        setMtime(temp, item.modtime);
        item.modtime = localMtime(temp);
        if (KZM::FileSystem::fileExists(target)
            && (localSize(target) != item.previousSize || localMtime(target) != item.previousModtime)) {
            QFile::remove(temp);
            _anotherSyncNeeded = true;
            *error = QStringLiteral("File has changed since discovery");
            return Status::SoftError;
        }
        touched(item.file);
        if (!KZM::FileSystem::uncheckedRenameReplace(temp, target, error)) {
            QFile::remove(temp);
            _anotherSyncNeeded = true;
            return Status::SoftError;
        }
        item.size = localSize(target);
        return finishDownload(item, isConflict);
    }

    Status upload(Item &item, bool deleteExisting, QString *error)
    {
        if (deleteExisting)
            _server.remove(item.file);
        const QString path = local(item.file);
        item.modtime = localMtime(path);
        if (KZM::parseChecksumHeaderType(item.checksumHeader) != "SHA1")
            item.checksumHeader = KZM::makeChecksumHeader("SHA1", KZM::computeChecksum(path, "SHA1"));
        if (!KZM::FileSystem::fileExists(path)) {
            *error = QStringLiteral("File Removed (start upload)");
            return Status::SoftError;
        }
        QByteArray ifMatch;
        if (!item.etag.isEmpty() && item.etag != "empty_etag" && item.instruction != TRELK_INSTRUCTION_NEW
            && item.instruction != TRELK_INSTRUCTION_TYPE_CHANGE && !deleteExisting)
            ifMatch = item.etag;
        QByteArray etag, fileId;
        aboutToTransfer(true, item.file, KZM::Test::readFile(path));
        const int code = _server.put(item.file, KZM::Test::readFile(path), item.modtime, item.checksumHeader, ifMatch, &etag, &fileId);
        if (code == 412) {
            _journal->avoidReadFromDbOnNextSync(item.file);
            _anotherSyncNeeded = true;
            *error = QStringLiteral("precondition failed");
            return Status::SoftError;
        }
        if (code != 201 && code != 204) {
            *error = QStringLiteral("PUT answered %1").arg(code);
            return Status::NormalError;
        }
        item.fileId = fileId;
        item.etag = etag;
        _journal->setFileRecord(record(item, path));
        _journal->commit(QStringLiteral("upload file start"));
        return Status::Success;
    }
};

} // namespace Model
} // namespace Test
} // namespace KZM
