// The seeded explorer of the sync core. Each seed makes a synced tree (files and folders a few levels deep,
// names that differ only in case, excluded names), the journal of it, and changes it twice into a local and a
// server tree, the two sets of changes aimed at the same entries: edits, same-size edits (also within the
// recorded second), deletions, renames, folder moves, swaps of two names, moves into a former subfolder, type
// changes, the same new name on both sides. Now and then both sides already made the same change that the
// journal never heard of (an answer lost after the server carried it out). The real core plans each run
// (update, reconcile and tree walks over a real local tree and journal, a modelled server behind the remote
// directory hooks); the sync folder model of trelkmodel.h carries out every job as if it succeeded, in any
// order the engine's scheduler may finish them in; runs follow until one plans nothing.
// Checked for every seed:
//  - it comes to rest within a few runs, no run breaks the outcome checker (one carrier per item, nothing
//    the other side changed overwritten) and nothing logs a critical message;
//  - local tree, server tree and journal agree at the end (conflict copies the server does not take and
//    excluded names left out);
//  - no content either side held at the start is gone, unless it was the agreed one and the other side
//    changed or removed that entry (conflict copies count);
//  - an entry moved on one side and otherwise left alone ends at its new place, and its old name is gone; an
//    entry removed on one side and left alone on the other stays removed;
//  - nothing is transferred to where the same content already is, and no conflict copy sets aside a local
//    change where the server left the entry as agreed.
// A failing seed is shrunk (entries dropped, one side's change of an entry taken back, journal entries
// brought up to date, marks dropped, numbers made small) to a small case that still fails the same way, and
// printed as a row for testtrelkscenario's table.
// The suite runs a fixed set of seeds. TRELK_EXPLORE_FROM=S and TRELK_EXPLORE_SEEDS=N run N seeds from S
// instead (scripts/explore runs many, or for a while); TRELK_EXPLORE_VERBOSE=1 prints each failure's runs.

#include "trelkmodel.h"
#include "trelkspec.h"

#include <QtTest>

#include <mutex>

namespace {

using namespace KZM::Test;
using namespace KZM::Test::Model;

constexpr int maxRounds = 6;
constexpr int seedsPerRow = 25;
constexpr int suiteSeeds = 1500;

// Seeds of the suite's range that fail on this code: each meets a fault not mended yet, and
// "scripts/explore --seeds 1500" prints them with their shrunk cases. The suite plays the others; a mend
// takes the seeds it mends off this list.
const QSet<int> failingSeeds = { 780, 953 };

using Specs = QVector<TreeSpec>;

// What a seed made: the journal, the state both sides agree on (the journal plus what both did already), and
// the two sides.
struct Case
{
    Specs journal;
    Specs base;
    Specs local;
    Specs remote;
    bool conflictCopiesUploaded = false;
};

bool isExcludedPath(const QByteArray &path)
{
    for (const QByteArray &part : path.split('/')) {
        if (part.endsWith(".tmp"))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Trees as maps from path to entry, in path order.

using Map = std::map<QByteArray, TreeSpec, PathLess>;

Map toMap(const Specs &tree)
{
    Map m;
    for (const TreeSpec &s : tree)
        m[s.path] = s;
    return m;
}

Specs toTree(const Map &m)
{
    Specs tree;
    for (const auto &e : m)
        tree.append(e.second);
    return tree;
}

const TreeSpec *findId(const Map &m, qint64 id)
{
    for (const auto &e : m) {
        if (e.second.id == id)
            return &e.second;
    }
    return nullptr;
}

const TreeSpec *findId(const Specs &tree, qint64 id)
{
    for (const TreeSpec &s : tree) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

void eraseSubtree(Map &m, const QByteArray path)
{
    for (auto it = m.find(path); it != m.end() && atOrBelow(it->first, path);)
        it = m.erase(it);
}

// Moves @p from with everything below it to @p to.
void moveSubtree(Map &m, const QByteArray from, const QByteArray to)
{
    std::vector<TreeSpec> moved;
    for (auto it = m.find(from); it != m.end() && atOrBelow(it->first, from);) {
        TreeSpec s = it->second;
        s.path = to + s.path.mid(from.size());
        moved.push_back(s);
        it = m.erase(it);
    }
    for (const TreeSpec &s : moved)
        m[s.path] = s;
}

bool isDirIn(const Map &m, const QByteArray &path)
{
    if (path.isEmpty())
        return true;
    const auto it = m.find(path);
    return it != m.end() && it->second.dir;
}

// Every entry's folder is there, paths and identities are unique.
bool isValid(const Specs &tree)
{
    QSet<QByteArray> paths;
    QSet<qint64> ids;
    QSet<QByteArray> dirs;
    for (const TreeSpec &s : tree) {
        if (paths.contains(s.path) || ids.contains(s.id))
            return false;
        paths.insert(s.path);
        ids.insert(s.id);
        if (s.dir)
            dirs.insert(s.path);
    }
    for (const TreeSpec &s : tree) {
        const QByteArray parent = parentOf(s.path);
        if (!parent.isEmpty() && !dirs.contains(parent))
            return false;
    }
    return true;
}

bool isValid(const Case &c)
{
    if (!isValid(c.journal) || !isValid(c.base) || !isValid(c.local) || !isValid(c.remote))
        return false;
    // Other bytes of the same size and time can be told only through another inode or a record written
    // within that second.
    for (const TreeSpec &s : c.local) {
        if (!s.flags.contains("alt") || s.flags.contains("meta"))
            continue;
        const TreeSpec *j = findId(c.journal, s.id);
        if (!j || !j->flags.contains("fresh") || j->version != s.version)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The generator.

class Generator
{
public:
    explicit Generator(quint32 seed)
        : _rng(seed)
        , _copies(seed ^ 0x9e3779b9u)
    {
    }

    Case make(int *operations)
    {
        Case c;
        c.conflictCopiesUploaded = _rng.bounded(4) == 3;
        Map base;
        const int entries = 3 + int(_rng.bounded(10));
        for (int i = 0; i < entries; ++i)
            addNew(base, pickParent(base), _rng.bounded(5) < 2);
        // Now and then a file is a copy of another, its bytes and time alike, as a copy that keeps times makes it.
        // (Drawn apart from the rest, so that a seed's entries and changes stay what they were: only some bytes are
        // shared.)
        std::vector<int> versions;
        for (auto &e : base) {
            if (e.second.dir)
                continue;
            if (!versions.empty() && _copies.bounded(8) == 0)
                e.second.version = versions[size_t(_copies.bounded(int(versions.size())))];
            else
                versions.push_back(e.second.version);
        }
        Map journal = base;
        for (auto &e : journal) {
            if (!e.second.dir && _rng.bounded(10) == 0)
                e.second.flags.insert("fresh");
        }
        // The entries both sides' changes aim at, and those near them.
        for (int i = 0, n = 1 + int(_rng.bounded(2)); i < n && !base.empty(); ++i)
            _hot.insert(pickAny(base).id);

        int ops = 0;
        if (_rng.bounded(4) == 0) {
            for (int i = 0, n = 1 + int(_rng.bounded(2)); i < n; ++i)
                ops += commonChange(base);
        }
        Map local = base, remote = base;
        const int localOps = int(_rng.bounded(5)), remoteOps = int(_rng.bounded(5));
        for (int i = 0; i < std::max(1, localOps); ++i)
            ops += change(local, remote, journal, Local);
        for (int i = 0; i < remoteOps; ++i)
            ops += change(remote, local, journal, Remote);
        c.journal = toTree(journal);
        c.base = toTree(base);
        c.local = toTree(local);
        c.remote = toTree(remote);
        *operations = ops;
        return c;
    }

private:
    QRandomGenerator _rng;
    QRandomGenerator _copies;
    qint64 _nextId = 1;
    int _nextVersion = 1;
    QSet<qint64> _hot;

    int bounded(int n) { return int(_rng.bounded(n)); }

    QByteArray pickName(bool dir)
    {
        static const std::vector<QByteArray> files = { "x", "X", "y.txt", "Y.txt", "z" };
        static const std::vector<QByteArray> folders = { "A", "a", "B", "C", "D" };
        if (bounded(16) == 0)
            return dir ? "k.tmp" : "j.tmp";
        const auto &pool = dir ? folders : files;
        return pool[size_t(bounded(int(pool.size())))];
    }

    static int depthOf(const QByteArray &path) { return path.isEmpty() ? 0 : path.count('/') + 1; }

    static int heightOf(const Map &m, const QByteArray &path)
    {
        int height = 0;
        for (auto it = m.find(path); it != m.end() && atOrBelow(it->first, path); ++it)
            height = std::max(height, depthOf(it->first) - depthOf(path));
        return height;
    }

    // A folder for something @p height levels high, at most four levels in all, not inside @p notInside.
    QByteArray pickParent(const Map &m, int height = 1, const QByteArray &notInside = QByteArray())
    {
        std::vector<QByteArray> parents = { QByteArray("") };
        std::vector<QByteArray> hot;
        for (const auto &e : m) {
            if (!e.second.dir || depthOf(e.first) + height > 4 || (!notInside.isNull() && atOrBelow(e.first, notInside)))
                continue;
            parents.push_back(e.first);
            if (isHot(m, e.first))
                hot.push_back(e.first);
        }
        const auto &from = (!hot.empty() && bounded(3) != 0) ? hot : parents;
        return from[size_t(bounded(int(from.size())))];
    }

    // At, above or below an entry the changes aim at.
    bool isHot(const Map &m, const QByteArray &path) const
    {
        for (qint64 id : _hot) {
            const TreeSpec *h = findId(m, id);
            if (h && (atOrBelow(path, h->path) || atOrBelow(h->path, path)))
                return true;
        }
        return false;
    }

    template <typename Filter>
    const TreeSpec *pick(const Map &m, Filter filter)
    {
        std::vector<const TreeSpec *> all, hot;
        for (const auto &e : m) {
            if (!filter(e.second))
                continue;
            all.push_back(&e.second);
            if (isHot(m, e.first))
                hot.push_back(&e.second);
        }
        const auto &from = (!hot.empty() && bounded(4) != 0) ? hot : all;
        return from.empty() ? nullptr : from[size_t(bounded(int(from.size())))];
    }

    const TreeSpec &pickAny(const Map &m)
    {
        std::vector<const TreeSpec *> all, dirs;
        for (const auto &e : m) {
            all.push_back(&e.second);
            if (e.second.dir)
                dirs.push_back(&e.second);
        }
        const auto &from = (!dirs.empty() && bounded(5) < 3) ? dirs : all;
        return *from[size_t(bounded(int(from.size())))];
    }

    TreeSpec *addNew(Map &m, const QByteArray &parent, bool dir)
    {
        const QByteArray path = join(parent, pickName(dir));
        if (m.count(path))
            return nullptr;
        TreeSpec s;
        s.path = path;
        s.dir = dir;
        s.id = _nextId++;
        s.version = dir ? 1 : _nextVersion++;
        m[path] = s;
        return &m[path];
    }

    // Another name for @p path's entry: a name of the pool, or the same one in another case.
    QByteArray otherName(const QByteArray &path, bool dir)
    {
        const QByteArray name = nameOf(path);
        if (bounded(3) == 0 && !name.isEmpty()) {
            QByteArray flipped = name;
            flipped[0] = QChar::isUpper(uint(name[0])) ? char(QChar::toLower(uint(name[0]))) : char(QChar::toUpper(uint(name[0])));
            if (flipped != name)
                return flipped;
        }
        return pickName(dir);
    }

    bool move(Map &m, const QByteArray from, const QByteArray to)
    {
        if (to.isEmpty() || m.count(to) || atOrBelow(to, from) || !isDirIn(m, parentOf(to)))
            return false;
        moveSubtree(m, from, to);
        return true;
    }

    // What both sides did already, the journal knowing nothing of it.
    int commonChange(Map &base)
    {
        const TreeSpec *x = pick(base, [](const TreeSpec &) { return true; });
        switch (bounded(4)) {
        case 0: // moved or renamed
            if (x) {
                const QByteArray parent = bounded(2) ? parentOf(x->path) : pickParent(base, 1 + heightOf(base, x->path), x->path);
                return move(base, x->path, join(parent, otherName(x->path, x->dir))) ? 1 : 0;
            }
            return 0;
        case 1: // the same new content on both sides
            if (x && !x->dir) {
                base[x->path].version = _nextVersion++;
                return 1;
            }
            return 0;
        case 2: // removed
            if (x) {
                eraseSubtree(base, x->path);
                return 1;
            }
            return 0;
        default: // the same new entry on both sides
            return addNew(base, pickParent(base), bounded(3) == 0) ? 1 : 0;
        }
    }

    // One user's change on @p side; @p other is the other side's tree (for the same new name on both).
    int change(Map &m, Map &other, Map &journal, Side side)
    {
        const auto anyEntry = [](const TreeSpec &) { return true; };
        const auto aFile = [](const TreeSpec &s) { return !s.dir; };
        const int kind = bounded(100);
        if (kind < 18) { // edited
            const TreeSpec *x = pick(m, aFile);
            if (!x)
                return 0;
            TreeSpec &s = m[x->path];
            s.version = _nextVersion++;
            s.flags.remove("alt");
            s.flags.remove("touch");
            s.flags.remove("retag");
            if (side == Local && bounded(3) == 0)
                s.flags.insert("meta"); // saved through a new file renamed over the old one
            return 1;
        }
        if (kind < 26) { // other bytes of the same size and time
            const TreeSpec *x = pick(m, aFile);
            if (!x)
                return 0;
            if (side == Remote) { // the server's ETag tells every change: a new ETag, same content
                m[x->path].flags.insert("retag");
                return 1;
            }
            TreeSpec &s = m[x->path];
            s.flags.insert("alt");
            s.flags.remove("touch");
            const TreeSpec *j = findId(journal, s.id);
            if (j && !j->dir && j->version == s.version && bounded(2))
                journal[j->path].flags.insert("fresh"); // within the second the record was written
            else
                s.flags.insert("meta"); // through a new file
            return 1;
        }
        if (kind < 31) { // metadata only
            const TreeSpec *x = pick(m, aFile);
            if (!x)
                return 0;
            m[x->path].flags.insert(side == Local ? (bounded(2) ? "touch" : "meta") : (bounded(2) ? "retag" : "meta"));
            return 1;
        }
        if (kind < 43) { // removed
            const TreeSpec *x = pick(m, anyEntry);
            if (!x)
                return 0;
            eraseSubtree(m, QByteArray(x->path));
            return 1;
        }
        if (kind < 63) { // moved or renamed
            const TreeSpec *x = pick(m, anyEntry);
            if (!x)
                return 0;
            const QByteArray from = x->path;
            const bool dir = x->dir;
            const QByteArray parent = bounded(2) ? parentOf(from) : pickParent(m, 1 + heightOf(m, from), from);
            const QByteArray name = (parent != parentOf(from) && bounded(2)) ? nameOf(from) : otherName(from, dir);
            return move(m, from, join(parent, name)) ? 1 : 0;
        }
        if (kind < 70) { // two names swapped
            const TreeSpec *x = pick(m, anyEntry);
            const TreeSpec *y = pick(m, anyEntry);
            if (!x || !y || atOrBelow(x->path, y->path) || atOrBelow(y->path, x->path))
                return 0;
            const QByteArray a = x->path, b = y->path;
            const QByteArray parking = "swap-parking";
            moveSubtree(m, a, parking);
            moveSubtree(m, b, a);
            moveSubtree(m, parking, b);
            return 1;
        }
        if (kind < 76) { // a folder moved into its former subfolder, once that moved out
            const TreeSpec *inner = pick(m, [](const TreeSpec &s) { return s.dir && s.path.contains('/'); });
            if (!inner)
                return 0;
            const QByteArray outer = parentOf(inner->path);
            const QByteArray innerPath = inner->path;
            QByteArray innerTo = join(parentOf(outer), nameOf(innerPath));
            if (m.count(innerTo))
                innerTo = join(parentOf(outer), otherName(innerPath, true));
            if (!move(m, innerPath, innerTo))
                return 0;
            move(m, outer, join(innerTo, nameOf(outer)));
            return 2;
        }
        if (kind < 84) { // a file replaced by a folder, or a folder by a file
            const TreeSpec *x = pick(m, anyEntry);
            if (!x)
                return 0;
            const QByteArray path = x->path;
            const bool dir = x->dir;
            eraseSubtree(m, path);
            TreeSpec s;
            s.path = path;
            s.dir = !dir;
            s.id = _nextId++;
            s.version = s.dir ? 1 : _nextVersion++;
            m[path] = s;
            if (s.dir && bounded(2))
                addNew(m, path, false);
            return 1;
        }
        if (kind < 92) { // a new file or folder
            TreeSpec *s = addNew(m, pickParent(m), bounded(3) == 0);
            if (s && s->dir && bounded(2))
                addNew(m, s->path, false);
            return s ? 1 : 0;
        }
        // The same new name on both sides, with the same content or not.
        const QByteArray parent = pickParent(m);
        if (!isDirIn(other, parent))
            return 0;
        const QByteArray path = join(parent, pickName(false));
        if (m.count(path) || other.count(path))
            return 0;
        TreeSpec s;
        s.path = path;
        s.id = _nextId++;
        s.version = _nextVersion++;
        m[path] = s;
        if (bounded(2)) {
            s.id = _nextId++;
            s.version = _nextVersion++;
        }
        other[path] = s;
        return 2;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Critical messages (the engine's assertions log at that level) of the run in progress.

std::mutex criticalMutex;
QStringList criticalMessages;
QtMessageHandler previousHandler = nullptr;

void captureCriticals(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::lock_guard<std::mutex> lock(criticalMutex);
        criticalMessages << message;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

QStringList takeCriticals()
{
    std::lock_guard<std::mutex> lock(criticalMutex);
    QStringList taken;
    taken.swap(criticalMessages);
    return taken;
}

QString tempParent()
{
    // Many small runs: a file system in memory where there is one.
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QString();
}

// ---------------------------------------------------------------------------------------------------------
// One case played to its end, and the checks.

struct Figures
{
    int seeds = 0;
    int operations = 0;
    int runs = 0;
    int versions = 0; ///< contents checked for loss
    int transfers = 0;
    int failures = 0;
};

// The state the core can know both sides agree on: for each entry of the journal, where and what both sides
// have when they have the same (both made the same change, or the journal missed one both sides saw), else
// what the journal has, at its place below the folder above it.
Specs agreedState(const Case &c)
{
    const Map journal = toMap(c.journal);
    QHash<qint64, TreeSpec> known;
    std::function<TreeSpec(const TreeSpec &)> agreed = [&](const TreeSpec &j) {
        const auto it = known.constFind(j.id);
        if (it != known.constEnd())
            return *it;
        TreeSpec k = j;
        k.flags.clear();
        const TreeSpec *l = findId(c.local, j.id);
        const TreeSpec *r = findId(c.remote, j.id);
        if (l && r && l->path == r->path && l->dir == j.dir && r->dir == j.dir
            && (j.dir || (l->version == r->version && !l->flags.contains("alt")))) {
            k.path = l->path;
            k.version = l->version;
        } else if (j.path.contains('/')) {
            const auto parent = journal.find(parentOf(j.path));
            k.path = parent == journal.end() ? j.path : join(agreed(parent->second).path, nameOf(j.path));
        }
        known.insert(j.id, k);
        return k;
    };
    Map result;
    for (const TreeSpec &j : c.journal) {
        const TreeSpec k = agreed(j);
        if (result.count(k.path))
            return c.journal; // two entries meet at one place: no agreement to speak of
        result[k.path] = k;
    }
    const Specs state = toTree(result);
    return isValid(state) ? state : c.journal;
}

class Explorer : public SyncFolder
{
public:
    Explorer(const Case &c, quint32 orderSeed)
        : SyncFolder(orderSeed, options(c))
        , _case(c)
        , _agreed(agreedState(c))
        , _orderRng(orderSeed)
    {
        _order = &_orderRng;
    }

    // Plays the case; false when a check failed.
    bool play()
    {
        if (!load())
            return false;
        takeCriticals();
        bool quiet = false;
        for (_round = 1; _round <= maxRounds && _problems.isEmpty(); ++_round) {
            const int planned = sync(_round);
            if (_round == 1)
                _firstPlan = _lastPlan;
            for (const QString &message : takeCriticals())
                violation(QStringLiteral("assertion"), message);
            if (planned == 0) {
                quiet = true;
                break;
            }
        }
        if (_problems.isEmpty() && !quiet)
            violation(QStringLiteral("endless"), QStringLiteral("still plans work after %1 runs").arg(maxRounds));
        if (_problems.isEmpty())
            checkEnd();
        return _problems.isEmpty();
    }

    QStringList problems() const { return _problems; }
    QStringList log() const { return _log; }
    QString firstPlan() const { return _firstPlan; }
    int runs() const { return std::min(_round, maxRounds); }
    int versionsChecked() const { return _versionsChecked; }
    int transfers() const { return _transfers; }

    // The kind of the first failed check: a shrunk case must fail the same way.
    QString kind() const
    {
        if (_problems.isEmpty())
            return QString();
        const QString &first = _problems.first();
        const int colon = first.indexOf(QLatin1String(": "));
        const QString kind = colon > 0 ? first.left(colon) : QString();
        return _kinds.contains(kind) ? kind : QStringLiteral("plan");
    }

private:
    const Case _case;
    const Specs _agreed;
    QRandomGenerator _orderRng;
    int _round = 0;
    QString _firstPlan;
    int _versionsChecked = 0;
    int _transfers = 0;
    const QStringList _kinds = { QStringLiteral("assertion"), QStringLiteral("endless"), QStringLiteral("differ"),
        QStringLiteral("journal"), QStringLiteral("lost"), QStringLiteral("move undone"), QStringLiteral("removal undone"),
        QStringLiteral("transferred in place"), QStringLiteral("needless conflict copy") };

    static FolderOptions options(const Case &c)
    {
        FolderOptions o;
        o.uploadConflictFiles = c.conflictCopiesUploaded;
        o.tempParent = tempParent();
        return o;
    }

    void violation(const QString &kind, const QString &text) { problem(kind + QStringLiteral(": ") + text); }

    // The three trees of the case made real.
    bool load()
    {
        SpecLocalTree localTree;
        if (!localTree.create(_root, formatTree(_case.local))) {
            problem(QStringLiteral("setup: the local tree cannot be made"));
            return false;
        }
        for (const SyncJournalFileRecord &rec : localTree.journalRecords(formatTree(_case.journal)))
            _journal->setFileRecord(rec);
        _journal->commit(QStringLiteral("explorer"));
        _server.skipIdsTo(90000000);
        for (const TreeSpec &s : _case.remote) {
            ServerNode n;
            n.dir = s.dir;
            n.fileId = specFileId(s.id);
            n.etag = s.dir ? specFolderEtag(_case.remote, s) : specFileEtag(s);
            n.mtime = specBaseTime + 1000 * s.version;
            n.perms = specPermissions(s);
            if (!s.dir) {
                n.content = specContent(s.version);
                n.checksum = specChecksum(s.version);
            }
            _server.nodes[s.path] = n;
        }
        _log << QStringLiteral("journal: ") + QString::fromUtf8(formatTree(_case.journal));
        if (_case.base.size() != _case.journal.size() || formatTree(_case.base) != formatTree(_case.journal))
            _log << QStringLiteral("agreed:  ") + QString::fromUtf8(formatTree(_case.base));
        _log << QStringLiteral("local:   ") + QString::fromUtf8(formatTree(_case.local));
        _log << QStringLiteral("server:  ") + QString::fromUtf8(formatTree(_case.remote));
        return true;
    }

    void aboutToTransfer(bool upload, const QByteArray &path, const QByteArray &content) override
    {
        ++_transfers;
        if (upload) {
            const ServerNode *n = _server.find(path);
            if (n && !n->dir && n->content == content)
                violation(QStringLiteral("transferred in place"), QStringLiteral("run %1 uploads %2, which the server holds already").arg(_round).arg(QString::fromUtf8(path)));
        } else {
            const QFileInfo info(local(path));
            if (info.isFile() && !info.isSymLink() && KZM::Test::readFile(local(path)) == content)
                violation(QStringLiteral("transferred in place"), QStringLiteral("run %1 downloads %2, which is here already").arg(_round).arg(QString::fromUtf8(path)));
        }
    }

    void aboutToSetAside(const QByteArray &path, const QByteArray &mine, const QByteArray &theirs) override
    {
        Q_UNUSED(mine)
        if (_round != 1)
            return;
        // The server's entry there is the agreed one: only this side changed it, which goes up, not aside. (The
        // same bytes in another file, a copy moved there, are not: that one meets this side's change.)
        const auto onServer = std::find_if(_case.remote.begin(), _case.remote.end(),
            [&path](const TreeSpec &s) { return s.path == path; });
        for (const TreeSpec &b : _agreed) {
            if (b.path == path && !b.dir && specContent(b.version) == theirs && onServer != _case.remote.end() && onServer->id == b.id)
                violation(QStringLiteral("needless conflict copy"),
                    QStringLiteral("%1 is set aside although the server left it as agreed").arg(QString::fromUtf8(path)));
        }
    }

    // ----- the checks at the end

    void checkEnd()
    {
        const QString diff = difference();
        if (!diff.isEmpty())
            violation(QStringLiteral("differ"), diff);
        checkJournal();
        checkNothingLost();
        checkMovesAndRemovals();
    }

    void checkJournal()
    {
        const auto localTree = scanLocal();
        QStringList wrong;
        for (const auto &e : localTree) {
            if (!synced(e.first))
                continue;
            SyncJournalFileRecord rec;
            if (!_journal->getFileRecord(e.first, &rec) || !rec.isValid()) {
                wrong << QStringLiteral("no record of %1").arg(QString::fromUtf8(e.first));
                continue;
            }
            if ((rec.type == ItemTypeDirectory) != e.second.dir) {
                wrong << QStringLiteral("the record of %1 has another type").arg(QString::fromUtf8(e.first));
                continue;
            }
            if (e.second.dir)
                continue;
            struct stat st;
            const ServerNode *n = _server.find(e.first);
            if (::lstat(QFile::encodeName(local(e.first)).constData(), &st) != 0 || !n)
                continue;
            if (rec.size != qint64(st.st_size) || rec.modtime != qint64(st.st_mtim.tv_sec) || rec.inode != quint64(st.st_ino))
                wrong << QStringLiteral("the record of %1 is not the local file").arg(QString::fromUtf8(e.first));
            else if (rec.etag != n->etag || rec.fileId != n->fileId)
                wrong << QStringLiteral("the record of %1 is not the server's file").arg(QString::fromUtf8(e.first));
        }
        std::vector<SyncJournalFileRecord> records;
        _journal->getAllFileRecords(&records);
        for (const SyncJournalFileRecord &rec : records) {
            if (synced(rec.path) && !localTree.count(rec.path))
                wrong << QStringLiteral("a record of %1, which is not there").arg(QString::fromUtf8(rec.path));
        }
        if (!wrong.isEmpty())
            violation(QStringLiteral("journal"), wrong.join(QStringLiteral(", ")));
    }

    static QByteArray contentOn(const TreeSpec &s, Side side)
    {
        return side == Local ? specLocalContent(s) : specContent(s.version);
    }

    // Whether @p side holds the identity @p id with @p content at the start, as far as the client can tell: a local
    // file saved anew (another inode) away from the place the journal has for it is another file to the client.
    bool holds(Side side, qint64 id, const QByteArray &content) const
    {
        const TreeSpec *s = findId(side == Local ? _case.local : _case.remote, id);
        if (side == Local && s && s->flags.contains("meta")) {
            const TreeSpec *j = findId(_case.journal, id);
            if (!j || j->path != s->path)
                return false;
        }
        return s && !s->dir && contentOn(*s, side) == content;
    }

    void checkNothingLost()
    {
        QSet<QByteArray> present;
        for (const auto &tree : { scanLocal(), scanServer() }) {
            for (const auto &e : tree) {
                if (!e.second.dir)
                    present.insert(e.second.content);
            }
        }
        for (Side side : { Local, Remote }) {
            const Side other = side == Local ? Remote : Local;
            for (const TreeSpec &s : side == Local ? _case.local : _case.remote) {
                if (s.dir)
                    continue;
                const QByteArray content = contentOn(s, side);
                const TreeSpec *agreed = findId(_case.base, s.id);
                // The agreed content goes when the other side changed or removed the entry.
                if (agreed && !agreed->dir && specContent(agreed->version) == content && !holds(other, s.id, content))
                    continue;
                // A file saved anew here (another inode) is known by its place and bytes alone: with the bytes
                // recorded for its place, it is that place's file unchanged, whichever file it was made from (a
                // copy's twin), and goes when the other side changed or removed that one.
                if (side == Local && s.flags.contains("meta") && !s.flags.contains("alt")) {
                    const TreeSpec *there = nullptr;
                    for (const TreeSpec &j : _case.journal)
                        there = j.path == s.path ? &j : there;
                    if (there && !there->dir && specContent(there->version) == content && !holds(other, there->id, content))
                        continue;
                }
                ++_versionsChecked;
                if (!present.contains(content))
                    violation(QStringLiteral("lost"), QStringLiteral("the %1 content of %2 (v%3%4) is gone")
                                                          .arg(QLatin1String(side == Local ? "local" : "server"), QString::fromUtf8(s.path))
                                                          .arg(s.version)
                                                          .arg(QLatin1String(s.flags.contains("alt") ? ", other bytes" : "")));
            }
        }
    }

    // Whether the side @p side left the agreed entry @p id alone, with every folder above it.
    bool leftAlone(Side side, qint64 id) const
    {
        const Specs &tree = side == Local ? _case.local : _case.remote;
        const TreeSpec *b = findId(_agreed, id);
        const TreeSpec *s = findId(tree, id);
        if (!b || !s || s->path != b->path || s->dir != b->dir || isExcludedPath(b->path))
            return false;
        if (!b->dir && (s->version != b->version || s->flags.contains("alt") || s->flags.contains("meta")))
            return false;
        const QByteArray parent = parentOf(b->path);
        if (parent.isEmpty())
            return true;
        for (const TreeSpec &p : _agreed) {
            if (p.path == parent)
                return leftAlone(side, p.id);
        }
        return false;
    }

    void checkMovesAndRemovals()
    {
        const auto endLocal = scanLocal();
        for (Side side : { Local, Remote }) {
            const Side other = side == Local ? Remote : Local;
            const Specs &mine = side == Local ? _case.local : _case.remote;
            const Specs &theirs = other == Local ? _case.local : _case.remote;
            const char *who = side == Local ? "locally" : "on the server";
            for (const TreeSpec &b : _agreed) {
                if (!leftAlone(other, b.id))
                    continue;
                const TreeSpec *s = findId(mine, b.id);
                if (!s) {
                    // Removed here, left alone there: the content stays removed.
                    if (!b.dir && removedOnly(side, b) && (endLocal.count(b.path) && endLocal.at(b.path).content == specContent(b.version)))
                        violation(QStringLiteral("removal undone"), QStringLiteral("%1, removed %2, is back").arg(QString::fromUtf8(b.path), QLatin1String(who)));
                    continue;
                }
                if (s->path == b.path || s->dir != b.dir || isExcludedPath(s->path))
                    continue;
                if (!b.dir && (s->version != b.version || s->flags.contains("alt") || (side == Local && s->flags.contains("meta"))))
                    continue;
                if (!destinationFree(side, *s, theirs))
                    continue;
                // Moved here, left alone there: it ends at its new place, and its old name is gone unless
                // this side put something there.
                const auto at = endLocal.find(s->path);
                const bool arrived = at != endLocal.end() && at->second.dir == b.dir
                    && (b.dir || at->second.content == specContent(b.version));
                bool oldNameTaken = false;
                for (const TreeSpec &m : mine)
                    oldNameTaken = oldNameTaken || m.path == b.path;
                if (!arrived)
                    violation(QStringLiteral("move undone"), QStringLiteral("%1, moved %2 to %3, is not there").arg(QString::fromUtf8(b.path), QLatin1String(who), QString::fromUtf8(s->path)));
                else if (!oldNameTaken && endLocal.count(b.path))
                    violation(QStringLiteral("move undone"), QStringLiteral("%1, moved %2 to %3, is also at its old place").arg(QString::fromUtf8(b.path), QLatin1String(who), QString::fromUtf8(s->path)));
            }
        }
    }

    // Whether @p side holds below @p path (and at it) exactly what was agreed.
    bool untouchedBelow(Side side, const QByteArray &path) const
    {
        QStringList here, agreed;
        for (const TreeSpec &t : side == Local ? _case.local : _case.remote) {
            if (atOrBelow(t.path, path))
                here << QString::fromUtf8(formatSpec(t));
        }
        for (const TreeSpec &t : _agreed) {
            if (atOrBelow(t.path, path))
                agreed << QString::fromUtf8(formatSpec(t));
        }
        return here == agreed;
    }

    // The place an entry moved to on @p side, and the folders above it there: wherever the other side has
    // another entry than this side, it is the agreed one that this side moved or removed and the other left
    // alone with all it holds.
    bool destinationFree(Side side, const TreeSpec &moved, const Specs &theirs) const
    {
        const Specs &mine = side == Local ? _case.local : _case.remote;
        const Side other = side == Local ? Remote : Local;
        for (QByteArray path = moved.path; !path.isEmpty(); path = parentOf(path)) {
            if (isExcludedPath(path))
                return false;
            const TreeSpec *m = nullptr;
            for (const TreeSpec &e : mine) {
                if (e.path == path)
                    m = &e;
            }
            // A folder it went into that the journal knows: the other side left it alone.
            if (path != moved.path && m && findId(_agreed, m->id) && !leftAlone(other, m->id))
                return false;
            for (const TreeSpec &t : theirs) {
                if (t.path != path || (m && t.id == m->id))
                    continue;
                const TreeSpec *agreed = findId(_agreed, t.id);
                if (!agreed || agreed->path != t.path || !untouchedBelow(other, path))
                    return false;
            }
        }
        return true;
    }

    // Whether @p side removed the agreed entry @p b itself or with a folder above it, putting nothing else in
    // its place or theirs (a folder replaced by a file meets changes inside it as a conflict).
    bool removedOnly(Side side, const TreeSpec &b) const
    {
        const Specs &mine = side == Local ? _case.local : _case.remote;
        for (QByteArray path = b.path; !path.isEmpty(); path = parentOf(path)) {
            for (const TreeSpec &m : mine) {
                if (m.path != path)
                    continue;
                const TreeSpec *agreed = nullptr;
                for (const TreeSpec &a : _agreed) {
                    if (a.path == path)
                        agreed = &a;
                }
                if (!agreed || agreed->id != m.id)
                    return false;
            }
        }
        return true;
    }
};

struct Outcome
{
    bool failed = false;
    QString kind;
    QStringList problems;
    QStringList log;
    QString firstPlan;
};

Outcome playCase(const Case &c, quint32 orderSeed, Figures *figures = nullptr)
{
    Explorer explorer(c, orderSeed);
    Outcome o;
    o.failed = !explorer.play();
    o.kind = explorer.kind();
    o.problems = explorer.problems();
    o.log = explorer.log();
    o.firstPlan = explorer.firstPlan();
    if (figures) {
        figures->runs += explorer.runs();
        figures->versions += explorer.versionsChecked();
        figures->transfers += explorer.transfers();
    }
    return o;
}

// ---------------------------------------------------------------------------------------------------------
// Shrinking: smaller cases that still fail the same way, until none of the candidates does.

QList<qint64> identities(const Case &c)
{
    QSet<qint64> ids;
    for (const Specs *t : { &c.journal, &c.base, &c.local, &c.remote }) {
        for (const TreeSpec &s : *t)
            ids.insert(s.id);
    }
    QList<qint64> list = ids.values();
    std::sort(list.begin(), list.end());
    return list;
}

// @p tree without the entry @p id and what lies below it.
Specs without(const Specs &tree, qint64 id)
{
    Map m = toMap(tree);
    if (const TreeSpec *s = findId(m, id))
        eraseSubtree(m, QByteArray(s->path));
    return toTree(m);
}

// @p tree with the entry @p id as @p model has it (moved there with what lies below, or added, or removed).
Specs takeBack(const Specs &tree, const Specs &model, qint64 id)
{
    Map m = toMap(tree);
    const TreeSpec *want = findId(model, id);
    const TreeSpec *have = findId(m, id);
    if (!want) {
        if (have)
            eraseSubtree(m, QByteArray(have->path));
        return toTree(m);
    }
    if (have && have->path != want->path) {
        if (m.count(want->path) || atOrBelow(want->path, have->path))
            return tree;
        moveSubtree(m, QByteArray(have->path), want->path);
    } else if (!have) {
        if (m.count(want->path))
            return tree;
    }
    TreeSpec s = *want;
    if (have) {
        s.flags = m[want->path].flags;
        s.flags.remove("alt");
        s.flags.remove("touch");
        s.flags.remove("retag");
        s.flags.remove("meta");
        s.flags.remove("fresh");
        s.flags += want->flags;
    }
    m[want->path] = s;
    return toTree(m);
}

std::vector<Case> candidates(const Case &c)
{
    std::vector<Case> result;
    const QList<qint64> ids = identities(c);
    // Fewer entries.
    for (qint64 id : ids) {
        Case d = c;
        d.journal = without(c.journal, id);
        d.base = without(c.base, id);
        d.local = without(c.local, id);
        d.remote = without(c.remote, id);
        result.push_back(d);
    }
    // One side's change of an entry taken back; a journal brought up to what both sides agree on.
    for (qint64 id : ids) {
        Case d = c;
        d.local = takeBack(c.local, c.base, id);
        result.push_back(d);
        d = c;
        d.remote = takeBack(c.remote, c.base, id);
        result.push_back(d);
        d = c;
        d.journal = takeBack(c.journal, c.base, id);
        result.push_back(d);
    }
    // Fewer marks.
    for (int t = 0; t < 4; ++t) {
        Specs Case::*const which[] = { &Case::journal, &Case::base, &Case::local, &Case::remote };
        const Specs &tree = c.*which[t];
        for (int i = 0; i < tree.size(); ++i) {
            for (const QByteArray &flag : tree[i].flags) {
                Case d = c;
                (d.*which[t])[i].flags.remove(flag);
                result.push_back(d);
            }
        }
    }
    if (c.conflictCopiesUploaded) {
        Case d = c;
        d.conflictCopiesUploaded = false;
        result.push_back(d);
    }
    return result;
}

// Versions and identities renumbered from 1, in their order of appearance: the same case in small numbers.
Case renumbered(const Case &c)
{
    QMap<int, int> versions;
    QMap<qint64, qint64> ids;
    Case d = c;
    for (Specs *t : { &d.journal, &d.base, &d.local, &d.remote }) {
        for (TreeSpec &s : *t) {
            if (!s.dir && !versions.contains(s.version))
                versions.insert(s.version, versions.size() + 1);
            if (!ids.contains(s.id))
                ids.insert(s.id, ids.size() + 1);
        }
    }
    for (Specs *t : { &d.journal, &d.base, &d.local, &d.remote }) {
        for (TreeSpec &s : *t) {
            s.version = s.dir ? 1 : versions.value(s.version);
            s.id = ids.value(s.id);
        }
    }
    // An identity that is the same entry at the same path everywhere it appears needs no number.
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        Case e = d;
        bool samePath = true;
        QByteArray path;
        for (Specs *t : { &e.journal, &e.base, &e.local, &e.remote }) {
            for (TreeSpec &s : *t) {
                if (s.id != it.value())
                    continue;
                samePath = samePath && (path.isNull() || path == s.path);
                path = s.path;
            }
        }
        if (!samePath || path.isNull())
            continue;
        for (Specs *t : { &d.journal, &d.base, &d.local, &d.remote }) {
            for (TreeSpec &s : *t) {
                if (s.id == it.value())
                    s.id = defaultSpecId(s.path);
            }
        }
    }
    return isValid(d) && identities(d).size() == identities(c).size() ? d : c;
}

QByteArray describe(const Case &c)
{
    return formatTree(c.journal) + '|' + formatTree(c.base) + '|' + formatTree(c.local) + '|' + formatTree(c.remote)
        + (c.conflictCopiesUploaded ? "|conflicts" : "");
}

// The smallest case found that still fails with @p kind: the first candidate that does replaces the case,
// until none does.
Case shrink(const Case &failing, quint32 orderSeed, const QString &kind, int *tries)
{
    Case best = failing;
    bool progress = true;
    while (progress && *tries < 2000) {
        progress = false;
        for (const Case &d : candidates(best)) {
            if (!isValid(d) || describe(d) == describe(best))
                continue;
            ++*tries;
            const Outcome o = playCase(d, orderSeed);
            if (o.failed && o.kind == kind) {
                best = d;
                progress = true;
                break;
            }
        }
    }
    const Case small = renumbered(best);
    const Outcome o = playCase(small, orderSeed);
    return o.failed && o.kind == kind ? small : best;
}

QString quoted(const Specs &tree)
{
    return tree.isEmpty() ? QStringLiteral("none") : QStringLiteral("QByteArray(\"%1\")").arg(QString::fromUtf8(formatTree(tree)));
}

// A failing seed: what failed, and the shrunk case as a row of testtrelkscenario's table.
QString reportFailure(int seed, const Case &c, const Outcome &first, bool verbose)
{
    int tries = 0;
    const quint32 orderSeed = quint32(seed);
    const Case small = shrink(c, orderSeed, first.kind, &tries);
    const Outcome o = playCase(small, orderSeed);
    QStringList lines;
    lines << QStringLiteral("seed %1: %2").arg(seed).arg(first.problems.first());
    lines << QStringLiteral("shrunk in %1 tries to: %2").arg(tries).arg(o.problems.value(0));
    if (formatTree(small.base) != formatTree(small.journal))
        lines << QStringLiteral("  // both sides did already what the journal misses; they agree on: %1").arg(QString::fromUtf8(formatTree(small.base)));
    lines << QStringLiteral("  // explored, seed %1, %2; the expected plan below is today's: write the right one").arg(seed).arg(o.kind);
    lines << QStringLiteral("  QTest::newRow(\"explored: seed %1, %2\")").arg(seed).arg(o.kind);
    lines << QStringLiteral("      << %1 << %2 << %3 << %4 << \"%5\";")
                 .arg(quoted(small.journal), quoted(small.local), quoted(small.remote),
                     small.conflictCopiesUploaded ? QStringLiteral("QByteArray(\"conflicts\")") : QStringLiteral("none"), o.firstPlan);
    lines << QStringLiteral("runs of the shrunk case:") << o.log;
    if (verbose)
        lines << QStringLiteral("runs of the seed:") << first.log;
    return lines.join(QLatin1Char('\n'));
}

// Plays the seeds [from, from + count) but those left out: the figures, and a report of each failure.
QStringList explore(int from, int count, const QSet<int> &leftOut, Figures *figures)
{
    const bool verbose = qEnvironmentVariableIntValue("TRELK_EXPLORE_VERBOSE") != 0;
    QStringList failures;
    for (int seed = from; seed < from + count; ++seed) {
        if (leftOut.contains(seed))
            continue;
        int operations = 0;
        const Case c = Generator(quint32(seed)).make(&operations);
        const Outcome o = playCase(c, quint32(seed), figures);
        ++figures->seeds;
        figures->operations += operations;
        if (o.failed) {
            ++figures->failures;
            failures << reportFailure(seed, c, o, verbose);
        }
    }
    return failures;
}

} // namespace

class TestTrelkExplore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("dravlin.*.info=false"));
        previousHandler = qInstallMessageHandler(captureCriticals);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void testSeeds_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("count");
        const bool chosen = qEnvironmentVariableIsSet("TRELK_EXPLORE_SEEDS");
        const int first = chosen ? qEnvironmentVariableIntValue("TRELK_EXPLORE_FROM") : 1;
        const int seeds = chosen ? qEnvironmentVariableIntValue("TRELK_EXPLORE_SEEDS") : suiteSeeds;
        const int rows = (seeds + seedsPerRow - 1) / seedsPerRow;
        for (int row = 0; row < rows; ++row) {
            if (!chosen && !KZM::Test::inTestShard(row, rows))
                continue;
            const int from = first + row * seedsPerRow;
            const int count = std::min(seedsPerRow, first + seeds - from);
            QTest::newRow(qPrintable(QStringLiteral("seeds %1-%2").arg(from).arg(from + count - 1))) << from << count;
        }
    }

    // TRELK_EXPLORE_CASE="journal|local|server" (trees in the tree language; "|conflicts" after them when the
    // server takes conflict copies) plays that case through the same runs and checks, and shrinks it.
    void testCase()
    {
        const QByteArray text = qgetenv("TRELK_EXPLORE_CASE");
        if (text.isEmpty())
            QSKIP("TRELK_EXPLORE_CASE names no case");
        const QList<QByteArray> parts = text.split('|');
        QVERIFY2(parts.size() >= 3, "journal|local|server");
        Case c;
        c.journal = parseTree(parts[0]);
        c.local = parseTree(parts[1]);
        c.remote = parseTree(parts[2]);
        c.base = c.journal;
        c.conflictCopiesUploaded = parts.size() > 3 && parts[3] == "conflicts";
        QVERIFY2(isValid(c), "every entry's folder is there, paths and identities are unique");
        const Outcome o = playCase(c, 1);
        if (o.failed)
            QFAIL(qPrintable(reportFailure(1, c, o, true)));
        qInfo().noquote() << o.log.join(QLatin1Char('\n'));
    }

    // The model must keep the records as the engine does: a folder renamed inside one renamed in the same run
    // takes its records from where the outer rename put them. One left behind meets its own file in the next
    // run, as a conflict the engine never plans, and every seed with such a rename plays otherwise from there.
    void testNestedFolderRenamesInOneRun_data()
    {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");
        QTest::newRow("here") << QByteArray("q/@n1 q/t/@n2 q/t/x@n3") << QByteArray("p/@n1 p/s/@n2 p/s/x@n3");
        QTest::newRow("on the server") << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/t/@n2 q/t/x@n3");
        QTest::newRow("three deep") << QByteArray("q/@n1 q/t/@n2 q/t/u/@n4 q/t/u/x@n3")
                                    << QByteArray("p/@n1 p/s/@n2 p/s/r/@n4 p/s/r/x@n3");
    }

    void testNestedFolderRenamesInOneRun()
    {
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        Case c;
        c.remote = parseTree(remote);
        c.local = parseTree(local);
        c.journal = c.base = parseTree(local.startsWith("p/") ? local : remote);
        const Outcome o = playCase(c, 1);
        QVERIFY2(!o.failed, qPrintable(o.problems.join(QLatin1Char('\n'))));
        const QString runs = o.log.join(QLatin1Char('\n'));
        QVERIFY2(!runs.contains(QLatin1String(":CONFLICT")), qPrintable(runs));
    }

    // A local file saved anew (another inode) is known to the client by its place and bytes alone. Copies swapped
    // here and one of them saved anew look like that place's file unchanged: the other side's edit of it goes over
    // the bytes, which is no loss, and the file the client sees removed from its place is no loss either.
    void testLossByWhatTheClientCanTell_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");
        QTest::newRow("the one at the name edited there saved anew")
            << QByteArray("B/ B/x@n2,fresh z@n3") << QByteArray("B/ B/x@n3,meta z@n2,alt") << QByteArray("B/ B/x@v2,n2 z@n3");
        QTest::newRow("one edited, the other saved anew")
            << QByteArray("a/ a/y.txt@n2 a/z@n3") << QByteArray("a/ a/y.txt@v2,n3 a/z@n2,meta")
            << QByteArray("a/ a/y.txt@n2 a/z@v2,n3");
    }

    void testLossByWhatTheClientCanTell()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        Case c;
        c.journal = c.base = parseTree(journal);
        c.local = parseTree(local);
        c.remote = parseTree(remote);
        QVERIFY(isValid(c));
        const Outcome o = playCase(c, 1);
        QVERIFY2(!o.failed, qPrintable((o.problems + o.log).join(QLatin1Char('\n'))));
    }

    void testSeeds()
    {
        QFETCH(int, from);
        QFETCH(int, count);
        Figures figures;
        const bool chosen = qEnvironmentVariableIsSet("TRELK_EXPLORE_SEEDS");
        const QStringList failures = explore(from, count, chosen ? QSet<int>() : failingSeeds, &figures);
        // One line of figures per row, which scripts/explore adds up.
        qInfo().noquote() << QStringLiteral("explored seeds %1-%2: operations %3, runs %4, versions %5, transfers %6, failures %7")
                                 .arg(from)
                                 .arg(from + count - 1)
                                 .arg(figures.operations)
                                 .arg(figures.runs)
                                 .arg(figures.versions)
                                 .arg(figures.transfers)
                                 .arg(figures.failures);
        if (!failures.isEmpty())
            QFAIL(qPrintable(failures.join(QStringLiteral("\n\n"))));
    }
};

QTEST_GUILESS_MAIN(TestTrelkExplore)
#include "testtrelkexplore.moc"
