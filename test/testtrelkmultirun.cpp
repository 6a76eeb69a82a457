// The sync core over many runs in a row, through the sync folder model of trelkmodel.h (a real local tree
// and journal, a modelled server, the engine's job tree carried out one job at a time in its order). Between
// the runs, seeded random edits change either side, or both at once.
// Every third seed reads the local tree as the folder watcher allows (local discovery style 1: only the
// paths it reported, the propagator's own changes and failed items included, the rest from the journal);
// every fourth one has the server take conflict copies; every fifth has requests fail now and then in the
// first run after the edits.
// Checked for every seed:
//  - after every run, no file content a user wrote is gone from both sides (conflict copies count), unless
//    that user's own deletion or overwrite removed it and the other side left it in its place (or moved it
//    where that user moved theirs);
//  - after at most two runs without edits both trees are the same (conflict copies the server does not
//    take and excluded names left out), and from then on a run changes nothing and soon finds nothing to do;
//  - every run passes the outcome checker (one instruction carrier per item, nothing overwritten).
// A failure prints the seed, its options and the log of edits and runs; "testRandomRuns:seed N" replays it
// (a move found only through an inode the file system reused may not come back). TRELK_MULTIRUN_SEEDS=N
// runs more seeds than the suite does. TALLOWMERE_TEST_SHARD=K/N runs only the K-th of N equal runs of seeds
// in a row: the suite runs them as N entries, each well inside its time limit on a busy machine.

#include "trelkmodel.h"

#include <QtTest>

namespace {

using namespace KZM::Test::Model;

constexpr int roundsPerSeed = 8;
constexpr int defaultSeeds = 300;

// Every content a user writes is a version of its own, numbered in its first line, so that it can be
// found wherever the sync puts it.
int versionOf(const QByteArray &content)
{
    if (!content.startsWith("version "))
        return -1;
    return content.mid(8, content.indexOf('\n') - 8).toInt();
}

class Harness : public SyncFolder
{
public:
    explicit Harness(int seed)
        : SyncFolder(quint32(seed), folderOptions(seed))
        , _seed(seed)
        , _failures(seed % 5 == 2)
    {
    }

    QString options() const
    {
        return QStringLiteral("seed %1: local discovery style %2, conflict copies %3%4")
            .arg(_seed)
            .arg(_style1 ? 1 : 0)
            .arg(_uploadConflictFiles ? QStringLiteral("uploaded") : QStringLiteral("kept locally"))
            .arg(_failures ? QStringLiteral(", requests failing in the first run after edits") : QString());
    }

    // Rounds of random edits, each followed by runs until nothing is left to do. False at the first problem.
    bool play(int rounds)
    {
        for (int round = 1; round <= rounds && _problems.isEmpty(); ++round) {
            _log << QStringLiteral("round %1: edits").arg(round);
            beginRound();
            const int edits = 1 + int(_rng.bounded(4));
            for (int i = 0; i < edits; ++i)
                edit(_rng.bounded(2) ? Local : Remote);
            passTime();
            noteRequiredVersions();
            settle();
        }
        return _problems.isEmpty();
    }

    QString report() const
    {
        return options() + QLatin1Char('\n') + _problems.join(QLatin1Char('\n')) + QStringLiteral("\nlog:\n  ")
            + _log.join(QStringLiteral("\n  "));
    }

private:
    const int _seed;
    const bool _failures;

    qint64 _clock = 1500000000; // file times, well in the past
    int _lastVersion = 0;

    // Data-loss bookkeeping of the current round. A copy is a file on one side; its origin is the path it had
    // when the round began, carried along by the moves of its side, and lost when a user rewrites it.
    QHash<QByteArray, int> _baseAt[2]; // path -> version when the round began
    QHash<QByteArray, QByteArray> _origin[2]; // current path -> origin
    QSet<QByteArray> _selfMoved[2]; // current paths of files that their side's user moved themselves
    QHash<QByteArray, QByteArray> _trail[2]; // current path -> path when the round began, rewrites or not
    QSet<int> _required;

    static FolderOptions folderOptions(int seed)
    {
        FolderOptions options;
        options.style1 = seed % 3 == 1;
        options.uploadConflictFiles = seed % 4 == 3;
        return options;
    }

    static QSet<int> versionsIn(const Tree &tree)
    {
        QSet<int> versions;
        for (const auto &e : tree) {
            const int v = e.second.dir ? -1 : versionOf(e.second.content);
            if (v > 0)
                versions.insert(v);
        }
        return versions;
    }

    // ----- user edits

    QByteArray newContent()
    {
        QByteArray content = "version " + QByteArray::number(++_lastVersion) + '\n';
        content.append(QByteArray(8 * int(_rng.bounded(3)), 'x')); // sizes often repeat: times must tell
        return content;
    }

    qint64 tick() { return _clock += 3; }

    // The side's entries a user may pick: no journal, no conflict copies.
    Tree editable(Side side) const
    {
        Tree tree = side == Local ? scanLocal() : scanServer();
        for (auto it = tree.begin(); it != tree.end();) {
            bool skip = false;
            for (const QByteArray &part : it->first.split('/'))
                skip = skip || KZM::Utility::isConflictFile(part);
            it = skip ? tree.erase(it) : std::next(it);
        }
        return tree;
    }

    template <typename T>
    const T &pick(const std::vector<T> &from)
    {
        return from[_rng.bounded(int(from.size()))];
    }

    QByteArray pickName(bool folder)
    {
        static const std::vector<QByteArray> files = { "a", "b.txt", "c.txt", "d.dat" };
        static const std::vector<QByteArray> folders = { "A", "B", "C" };
        if (!folder && _rng.bounded(12) == 0)
            return "j.tmp";
        // Now and then a name of the other kind, so that a file and a folder meet.
        const bool other = _rng.bounded(10) == 0;
        return pick(folder != other ? folders : files);
    }

    static int depthOf(const QByteArray &path) { return path.isEmpty() ? 0 : path.count('/') + 1; }

    static int heightBelow(const Tree &tree, const QByteArray &path)
    {
        int height = 0;
        for (const auto &e : tree) {
            if (trelk_path_is_below(e.first, path))
                height = std::max(height, depthOf(e.first) - depthOf(path));
        }
        return height;
    }

    // A folder to put something of @p height levels into, keeping the tree at most three levels deep.
    QByteArray pickParent(const Tree &tree, int height = 1, const QByteArray &notInside = QByteArray())
    {
        std::vector<QByteArray> parents = { QByteArray("") };
        for (const auto &e : tree) {
            if (e.second.dir && depthOf(e.first) + height <= 3 && (notInside.isNull() || !atOrBelow(e.first, notInside)))
                parents.push_back(e.first);
        }
        return pick(parents);
    }

    static QByteArray join(const QByteArray &dir, const QByteArray &name) { return dir.isEmpty() ? name : dir + '/' + name; }

    void watch(Side side, const QByteArray &path)
    {
        if (side == Local)
            _discoveryPaths.insert(path);
    }

    // Origins follow a move of @p from (and everything below it) to @p to, or end with a removal (null @p to).
    void carryOrigins(Side side, const QByteArray &from, const QByteArray &to)
    {
        QHash<QByteArray, QByteArray> origins;
        for (auto it = _origin[side].cbegin(); it != _origin[side].cend(); ++it) {
            if (!atOrBelow(it.key(), from))
                origins.insert(it.key(), it.value());
            else if (!to.isNull())
                origins.insert(to + it.key().mid(from.size()), it.value());
        }
        _origin[side] = origins;
        QSet<QByteArray> moved;
        for (const QByteArray &path : qAsConst(_selfMoved[side])) {
            if (!atOrBelow(path, from))
                moved.insert(path);
            else if (!to.isNull())
                moved.insert(to + path.mid(from.size()));
        }
        _selfMoved[side] = moved;
    }

    void carryTrail(Side side, const QByteArray &from, const QByteArray &to)
    {
        QHash<QByteArray, QByteArray> trail;
        for (auto it = _trail[side].cbegin(); it != _trail[side].cend(); ++it) {
            if (!atOrBelow(it.key(), from))
                trail.insert(it.key(), it.value());
            else if (!to.isNull())
                trail.insert(to + it.key().mid(from.size()), it.value());
        }
        _trail[side] = trail;
    }

    void writeFile(Side side, const QByteArray &path, bool replace)
    {
        const QByteArray content = newContent();
        const qint64 mtime = tick();
        if (side == Remote) {
            _server.put(path, content, mtime, sha1Header(content), QByteArray());
        } else if (replace) {
            // Saved through a new file renamed over the old one: another inode.
            const QString temp = local(join(parentOf(path), ".edit"));
            KZM::Test::writeFile(temp, content);
            setMtime(temp, mtime);
            ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(local(path)).constData());
        } else {
            KZM::Test::writeFile(local(path), content);
            setMtime(local(path), mtime);
        }
        watch(side, path);
        carryOrigins(side, path, QByteArray());
        _log << QStringLiteral("%1 write %2 v%3%4").arg(QLatin1String(side == Local ? "L" : "R"), QString::fromUtf8(path))
                    .arg(_lastVersion)
                    .arg(QLatin1String(replace ? " (new inode)" : ""));
    }

    void makeFolder(Side side, const QByteArray &path)
    {
        if (side == Remote)
            _server.mkcol(path, nullptr, tick());
        else
            QDir().mkpath(local(path));
        watch(side, path);
        _log << QStringLiteral("%1 mkdir %2").arg(QLatin1String(side == Local ? "L" : "R"), QString::fromUtf8(path));
    }

    void removePath(Side side, const QByteArray &path, bool dir)
    {
        if (side == Remote)
            _server.remove(path);
        else if (dir)
            QDir(local(path)).removeRecursively();
        else
            QFile::remove(local(path));
        watch(side, path);
        carryOrigins(side, path, QByteArray());
        carryTrail(side, path, QByteArray());
        _log << QStringLiteral("%1 delete %2").arg(QLatin1String(side == Local ? "L" : "R"), QString::fromUtf8(path));
    }

    void edit(Side side)
    {
        const Tree tree = editable(side);
        std::vector<QByteArray> files, folders, all;
        for (const auto &e : tree) {
            (e.second.dir ? folders : files).push_back(e.first);
            all.push_back(e.first);
        }
        int kind = int(_rng.bounded(100));
        if (tree.size() > 22)
            kind = 40; // keep the trees small: delete something
        const char *s = side == Local ? "L" : "R";

        if (kind < 24 || all.empty()) { // a new file
            const QByteArray path = join(pickParent(tree), pickName(false));
            if (!tree.count(path))
                writeFile(side, path, false);
        } else if (kind < 40) { // a new version of a file
            if (files.empty())
                return;
            writeFile(side, pick(files), side == Local && _rng.bounded(2));
        } else if (kind < 52) { // a file or a whole folder deleted
            const QByteArray path = pick(all);
            removePath(side, path, tree.at(path).dir);
        } else if (kind < 68) { // a file or a folder moved or renamed
            const QByteArray from = pick(all);
            const bool dir = tree.at(from).dir;
            const QByteArray parent = pickParent(tree, 1 + (dir ? heightBelow(tree, from) : 0), dir ? from : QByteArray());
            const QByteArray name = (_rng.bounded(2) && parent != parentOf(from)) ? nameOf(from) : pickName(dir);
            const QByteArray to = join(parent, name);
            if (tree.count(to) || atOrBelow(to, from))
                return;
            if (side == Remote)
                _server.move(from, to);
            else
                ::rename(QFile::encodeName(local(from)).constData(), QFile::encodeName(local(to)).constData());
            carryOrigins(side, from, to);
            carryTrail(side, from, to);
            if (!dir)
                _selfMoved[side].insert(to);
            watch(side, from);
            watch(side, to);
            _log << QStringLiteral("%1 move %2 -> %3").arg(QLatin1String(s), QString::fromUtf8(from), QString::fromUtf8(to));
        } else if (kind < 80) { // a new folder, maybe with a file
            const QByteArray path = join(pickParent(tree, 2), pickName(true));
            if (tree.count(path))
                return;
            makeFolder(side, path);
            if (_rng.bounded(2))
                writeFile(side, join(path, pickName(false)), false);
        } else if (kind < 90) { // a file replaced by a folder, or a folder by a file
            const QByteArray path = pick(all);
            const bool dir = tree.at(path).dir;
            _log << QStringLiteral("%1 type change of %2").arg(QLatin1String(s), QString::fromUtf8(path));
            removePath(side, path, dir);
            if (dir) {
                writeFile(side, path, false);
            } else {
                makeFolder(side, path);
                if (_rng.bounded(2) && depthOf(path) < 3)
                    writeFile(side, join(path, pickName(false)), false);
            }
        } else { // same content, new time or new ETag
            if (files.empty())
                return;
            const QByteArray path = pick(files);
            if (side == Remote)
                _server.retag(path);
            else
                setMtime(local(path), tick());
            watch(side, path);
            _log << QStringLiteral("%1 touch %2").arg(QLatin1String(s), QString::fromUtf8(path));
        }
    }

    // Between rounds time passes: folders keep the times of their last edit, not one shared second (the
    // names of folder conflict copies come from them).
    void passTime()
    {
        for (const auto &e : scanLocal()) {
            if (e.second.dir)
                setMtime(local(e.first), tick());
        }
    }

    // ----- data loss

    void beginRound()
    {
        for (Side side : { Local, Remote }) {
            _baseAt[side].clear();
            _origin[side].clear();
            _selfMoved[side].clear();
            _trail[side].clear();
            for (const auto &e : side == Local ? scanLocal() : scanServer()) {
                if (!e.second.dir) {
                    _baseAt[side].insert(e.first, versionOf(e.second.content));
                    _origin[side].insert(e.first, e.first);
                    _trail[side].insert(e.first, e.first);
                }
            }
        }
    }

    // Every version that some copy holds after the edits must survive, except where that copy is still the
    // synced one in its place (moved along with its folder at most, or moved where the other side's user moved
    // their copy: one move, as after a move whose answer was lost) and the other side's user deleted or rewrote
    // their copy of it.
    void noteRequiredVersions()
    {
        const Tree now[2] = { scanLocal(), scanServer() };
        _required.clear();
        for (Side side : { Local, Remote }) {
            const Side other = side == Local ? Remote : Local;
            const QList<QByteArray> kept = _origin[other].values();
            const QSet<QByteArray> otherOrigins(kept.begin(), kept.end());
            for (const auto &e : now[side]) {
                const int v = e.second.dir ? -1 : versionOf(e.second.content);
                if (v < 0)
                    continue;
                const QByteArray origin = _origin[side].value(e.first);
                const bool inPlace = !origin.isNull()
                    && (!_selfMoved[side].contains(e.first) || e.first == origin || _trail[other].value(e.first) == origin);
                const bool synced = inPlace && _baseAt[Local].value(origin, -1) == v && _baseAt[Remote].value(origin, -1) == v;
                if (synced && !otherOrigins.contains(origin))
                    continue;
                _required.insert(v);
            }
        }
    }

    void checkNothingLost()
    {
        const QSet<int> present = versionsIn(scanLocal()) + versionsIn(scanServer());
        QList<int> lost = (_required - present).values();
        std::sort(lost.begin(), lost.end());
        for (int v : qAsConst(lost))
            problem(QStringLiteral("version v%1 is lost on both sides").arg(v));
    }

    // ----- convergence

    // Runs until one finds nothing to do. The trees must be the same after at most two runs in which every
    // request goes through; after that no run may change them, and within three more runs (folder records
    // catch up with the server's ETags, records the engine's clean-up dropped are written again) a run finds
    // nothing left to do.
    void settle()
    {
        const int runsToConverge = _failures ? 3 : 2;
        constexpr int runsToRest = 3;
        int convergedAt = 0;
        std::pair<QSet<int>, QSet<int>> converged;
        for (int run = 1; _problems.isEmpty(); ++run) {
            _failing = _failures && run == 1;
            const int instructions = sync(run);
            checkNothingLost();
            const std::pair<QSet<int>, QSet<int>> now(versionsIn(scanLocal()), versionsIn(scanServer()));
            if (convergedAt) {
                if (now != converged || !difference().isEmpty())
                    problem(QStringLiteral("run %1 changed the trees after they were the same").arg(run));
                else if (instructions == 0)
                    return;
                else if (run - convergedAt >= runsToRest)
                    problem(QStringLiteral("run %1 still finds something to do").arg(run));
            } else if (difference().isEmpty()) {
                convergedAt = run;
                converged = now;
            } else if (run >= runsToConverge) {
                problem(QStringLiteral("the trees still differ after %1 runs: %2").arg(run).arg(difference()));
            }
        }
    }
};

} // namespace

class TestTrelkMultiRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("dravlin.*.info=false")); }

    void testRandomRuns_data()
    {
        QTest::addColumn<int>("seed");
        const int seeds = qEnvironmentVariableIsSet("TRELK_MULTIRUN_SEEDS") ? qEnvironmentVariableIntValue("TRELK_MULTIRUN_SEEDS") : defaultSeeds;
        for (int seed = 1; seed <= seeds; ++seed) {
            if (KZM::Test::inTestShard(seed - 1, seeds))
                QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
        }
    }

    void testRandomRuns()
    {
        QFETCH(int, seed);
        Harness h(seed);
        if (!h.play(roundsPerSeed))
            QFAIL(qPrintable(h.report()));
    }
};

QTEST_GUILESS_MAIN(TestTrelkMultiRun)
#include "testtrelkmultirun.moc"
