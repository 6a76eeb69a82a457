// Sync runs in a row with the real engine, propagator and journal against the development server, with seeded
// random edits on both sides between them: files and folders made, changed, removed, renamed and moved, here
// on the disk and on the server (on its disk, then rescanned, or by another client's WebDAV moves).
// Checked for every seed after every run:
//  - no data is lost: every content a user wrote last at its place is still somewhere on either side (in
//    place, moved, or in a conflict copy), unless that user's own overwrite or removal took it away and the
//    other side had not changed it;
//  - nothing outside the sync folder changes, here or on the server.
// And after each round of edits: within two runs both trees are the same (conflict copies the server does
// not take left out), the next run has nothing left to do but folder ETags, the one after finds nothing, and
// the journal matches both sides.
// Every other seed has the server take conflict copies; every third reads the local tree in the first run
// after the edits as the folder watcher allows (only the paths the edits touched from the disk, the rest
// from the journal); every fourth has one request of that run fail (then the blacklist is let go, as if its
// time had passed, and one more run may be needed).
// A failure prints the seed, its options and the log of edits and runs; "testRandomRuns:seed N" replays it
// (with TALLOWMERE_SYNC_MULTIRUN_SEEDS=N when N is beyond the suite's seeds).
// TALLOWMERE_SYNC_MULTIRUN_SEEDS=N runs more seeds; TALLOWMERE_SYNC_MULTIRUN_LOG=1 prints every seed's log.
// TALLOWMERE_TEST_SHARD=K/N runs only the K-th of N equal runs of seeds in a row, as the suite's entries do.

#include "configfile.h"
#include "devserver.h"
#include "syncengine.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QRandomGenerator>
#include <QJsonObject>
#include <QtTest>

#include <set>

using namespace KZM;
using namespace KZM::Test;

// Fails with the seed's whole story, told only when it fails.
#define TELL_UNLESS(condition, problems) \
    do { \
        if (!(condition)) \
            QFAIL(qPrintable(fail(problems))); \
    } while (false)

namespace {

constexpr int defaultSeeds = 24;
constexpr int roundsPerSeed = 6;
constexpr int runsToConverge = 2;

const QStringList folderNames = { "A", "B", "C" };
const QStringList fileNames = { "f1.txt", "f2.txt", "f3.dat", "A", "B" };

// Every content a user writes carries its own version number in its first line.
int versionOf(const QByteArray &content)
{
    if (!content.startsWith("v"))
        return -1;
    bool ok = false;
    const int v = content.mid(1, content.indexOf(' ') - 1).toInt(&ok);
    return ok ? v : -1;
}

// A conflict copy, or something inside a folder that is one.
bool isConflictCopy(const QString &path)
{
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (Utility::isConflictFile(part))
            return true;
    }
    return false;
}

// The file versions in a tree, each with its paths.
QMultiMap<int, QString> versionsIn(const Tree &tree)
{
    QMultiMap<int, QString> out;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it->kind == TreeEntry::File)
            out.insert(versionOf(it->content), it.key());
    }
    return out;
}

} // namespace

class TestSyncMultiRun : public QObject
{
    Q_OBJECT

    enum class Side { Local, Server };

    std::unique_ptr<DevServer> _server;
    QTemporaryDir _config;
    qint64 _timeBase = 0;

    // One seed's world.
    struct World
    {
        std::unique_ptr<SyncFolder> folder;
        AccountPtr account;
        QString serverRoot; ///< the folder's files on the server's disk
        QRandomGenerator random;
        QStringList log;
        QSet<int> live; ///< versions that must survive
        int nextVersion = 0;
        qint64 clock = 0;
        Tree outsideLocal;
        Tree outsideServer;
        bool uploadConflictFiles = false;
        std::set<QByteArray> touchedHere; ///< local paths the edits of this round touched
    };

    QString root(World &w, Side side) const { return side == Side::Local ? w.folder->localPath : w.serverRoot + QLatin1Char('/'); }
    Tree tree(World &w, Side side) const
    {
        Tree t = readTree(root(w, side));
        // Conflict copies are the client's: the edits leave them alone.
        return t;
    }

    static QString sideName(Side side) { return side == Side::Local ? QStringLiteral("local") : QStringLiteral("server"); }

    static QString parentOf(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

    // An entry the edits may touch: not a conflict copy, nor inside one.
    static bool editable(const QString &path) { return !isConflictCopy(path); }

    QStringList pick(const Tree &t, TreeEntry::Kind kind) const
    {
        QStringList out;
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->kind == kind && editable(it.key()))
                out << it.key();
        }
        return out;
    }

    // A folder to put something into: the root or an existing folder.
    QString someFolder(World &w, const Tree &t) const
    {
        const QStringList folders = QStringList{ QString() } + pick(t, TreeEntry::Folder);
        return folders.at(int(w.random.bounded(folders.size())));
    }

    QString join(const QString &folder, const QString &name) const { return folder.isEmpty() ? name : folder + QLatin1Char('/') + name; }

    QByteArray newContent(World &w)
    {
        const int version = ++w.nextVersion;
        QByteArray content = "v" + QByteArray::number(version) + " ";
        const int size = int(w.random.bounded(3) == 0 ? w.random.bounded(200) : w.random.bounded(20));
        for (int i = 0; i < size; ++i)
            content += char('a' + w.random.bounded(26));
        return content + '\n';
    }

    bool writeVersion(World &w, Side side, const QString &path, const QByteArray &content)
    {
        const QString full = root(w, side) + path;
        return writeFile(full, content) && setModtime(full, _timeBase + ++w.clock);
    }

    // The user of @p side removes or overwrites @p path: the versions there may go. Moving a file, or a folder
    // above it, on the other side keeps nothing alive; only a new version does, and that one is live anyway.
    void userDropped(World &w, Side side, const QString &path)
    {
        const Tree mine = tree(w, side);
        for (auto it = mine.begin(); it != mine.end(); ++it) {
            if (it->kind == TreeEntry::File && (it.key() == path || it.key().startsWith(path + QLatin1Char('/'))))
                w.live.remove(versionOf(it->content));
        }
    }

    // One random edit on @p side; false when the file system refused it.
    bool edit(World &w, Side side)
    {
        const Tree t = tree(w, side);
        const QStringList files = pick(t, TreeEntry::File);
        const QStringList folders = pick(t, TreeEntry::Folder);
        const QString base = root(w, side);
        const int kind = int(w.random.bounded(100));
        QString what;
        QStringList touched; // what a folder watcher would report
        bool ok = true;

        if (kind < 30 || files.isEmpty()) {
            // A new file, or a new folder with a file.
            QString folder = someFolder(w, t);
            if (w.random.bounded(3) == 0 && folder.count(QLatin1Char('/')) < 2)
                folder = join(folder, folderNames.at(int(w.random.bounded(folderNames.size()))));
            const QString path = join(folder, fileNames.at(int(w.random.bounded(fileNames.size()))));
            if (t.contains(path) || !editable(path))
                return true; // taken: nothing this time
            for (QString p = parentOf(path); !p.isEmpty(); p = parentOf(p)) {
                if (t.contains(p) && t.value(p).kind != TreeEntry::Folder)
                    return true;
            }
            const QByteArray content = newContent(w);
            ok = writeVersion(w, side, path, content);
            w.live.insert(versionOf(content));
            what = QStringLiteral("create %1 v%2").arg(path).arg(versionOf(content));
            touched << path;
        } else if (kind < 55) {
            const QString path = files.at(int(w.random.bounded(files.size())));
            userDropped(w, side, path);
            const QByteArray content = newContent(w);
            ok = writeVersion(w, side, path, content);
            w.live.insert(versionOf(content));
            what = QStringLiteral("modify %1 v%2").arg(path).arg(versionOf(content));
            touched << path;
        } else if (kind < 68) {
            const QString path = files.at(int(w.random.bounded(files.size())));
            userDropped(w, side, path);
            ok = QFile::remove(base + path);
            what = QStringLiteral("remove %1").arg(path);
            touched << path;
        } else if (kind < 72 && !folders.isEmpty()) {
            const QString path = folders.at(int(w.random.bounded(folders.size())));
            userDropped(w, side, path);
            ok = QDir(base + path).removeRecursively();
            what = QStringLiteral("remove folder %1").arg(path);
            touched << path;
        } else if (kind < 76) {
            // A file becomes a folder, or a folder a file.
            const bool fromFile = folders.isEmpty() || w.random.bounded(2) == 0;
            const QString path = fromFile ? files.at(int(w.random.bounded(files.size()))) : folders.at(int(w.random.bounded(folders.size())));
            userDropped(w, side, path);
            ok = fromFile ? QFile::remove(base + path) : QDir(base + path).removeRecursively();
            const QByteArray content = newContent(w);
            ok = ok && writeVersion(w, side, fromFile ? join(path, fileNames.at(0)) : path, content);
            w.live.insert(versionOf(content));
            what = QStringLiteral("%1 %2 becomes a %3 v%4").arg(fromFile ? "file" : "folder", path, fromFile ? "folder" : "file").arg(versionOf(content));
            touched << path << join(path, fileNames.at(0));
        } else if (kind < 90) {
            // A file renamed or moved into another folder.
            const QString from = files.at(int(w.random.bounded(files.size())));
            const QString to = join(someFolder(w, t), fileNames.at(int(w.random.bounded(fileNames.size()))));
            if (t.contains(to) || to.startsWith(from + QLatin1Char('/')))
                return true;
            ok = moveEntry(w, side, from, to);
            what = QStringLiteral("move %1 -> %2").arg(from, to);
            touched << from << to;
        } else if (!folders.isEmpty()) {
            // A folder renamed or moved.
            const QString from = folders.at(int(w.random.bounded(folders.size())));
            const QString to = join(someFolder(w, t), folderNames.at(int(w.random.bounded(folderNames.size()))) + QStringLiteral("x"));
            if (t.contains(to) || to == from || to.startsWith(from + QLatin1Char('/')))
                return true;
            ok = moveEntry(w, side, from, to);
            what = QStringLiteral("move folder %1 -> %2").arg(from, to);
            touched << from << to;
        } else {
            return true;
        }
        w.log << QStringLiteral("  %1: %2%3").arg(sideName(side), what, ok ? QString() : QStringLiteral(" (FAILED)"));
        if (side == Side::Local) {
            for (const QString &path : qAsConst(touched))
                w.touchedHere.insert(path.toUtf8());
        }
        return ok;
    }

    // On the server every other move is another client's WebDAV MOVE, which keeps the file id.
    bool moveEntry(World &w, Side side, const QString &from, const QString &to)
    {
        if (side == Side::Server && w.random.bounded(2) == 0) {
            if (!_server->rescan())
                return false;
            return davMove(w.account, w.folder->remote + QLatin1Char('/') + from, w.folder->remote + QLatin1Char('/') + to);
        }
        const QString base = root(w, side);
        return QDir().mkpath(QFileInfo(base + to).absolutePath()) && QDir().rename(base + from, base + to);
    }

    // What went wrong after a run: lost versions, changes outside the folder.
    QStringList invariantProblems(World &w)
    {
        QStringList problems;
        const QMultiMap<int, QString> local = versionsIn(tree(w, Side::Local));
        const QMultiMap<int, QString> server = versionsIn(tree(w, Side::Server));
        QList<int> live = w.live.values();
        std::sort(live.begin(), live.end());
        for (int version : qAsConst(live)) {
            if (!local.contains(version) && !server.contains(version))
                problems << QStringLiteral("LOST: v%1").arg(version);
        }
        if (treeDifferences(readTree(w.folder->dir.filePath(QStringLiteral("outside"))), w.outsideLocal).size()
            || treeDifferences(readTree(_server->userFilePath(_server->user(), w.folder->remote + QStringLiteral("-outside"))), w.outsideServer).size()) {
            problems << QStringLiteral("something outside the sync folder changed");
        }
        return problems;
    }

    QString runSummary(const SyncRun &run) const
    {
        QStringList lines;
        for (const SyncFileItemPtr &item : run.items) {
            if (item->instruction == TRELK_INSTRUCTION_IGNORE && isConflictCopy(item->file))
                continue;
            QString line = QStringLiteral("    %1 %2 %3").arg(QString::fromLatin1(trelk_instruction_str(item->instruction)), item->direction == SyncFileItem::Up ? "up" : item->direction == SyncFileItem::Down ? "down" : "-", item->file);
            if (!item->renameTarget.isEmpty())
                line += QStringLiteral(" -> ") + item->renameTarget;
            if (const SyncFileItemPtr done = run.completedItem(item->destination())) {
                if (done->status != SyncFileItem::Success)
                    line += QStringLiteral(" [status %1: %2]").arg(int(done->status)).arg(done->errorString);
            }
            lines << line;
        }
        for (const QString &e : run.errors)
            lines << QStringLiteral("    error: ") + e;
        return lines.join(QLatin1Char('\n'));
    }

    SyncRun logRun(World &w, const QString &label)
    {
        const SyncRun run = w.folder->run(true);
        w.log << QStringLiteral("  run (%1)%2").arg(label, run.success ? QString() : QStringLiteral(" failed"));
        const QString summary = runSummary(run);
        if (!summary.isEmpty())
            w.log << summary;
        return run;
    }

    std::function<bool(const QString &)> localOnly(const World &w) const
    {
        return w.uploadConflictFiles ? std::function<bool(const QString &)>() : std::function<bool(const QString &)>(isConflictCopy);
    }

    // One request of the next run fails: an error answer, or a connection closed without one.
    QJsonObject randomFault(World &w, const QString &remote)
    {
        static const QStringList methods = { "PUT", "GET", "MKCOL", "DELETE", "MOVE", "PROPFIND" };
        static const QList<int> statuses = { 500, 503, 507, 412, 404, 0 };
        const QString method = methods.at(int(w.random.bounded(methods.size())));
        int status = statuses.at(int(w.random.bounded(statuses.size())));
        // A 404 to a DELETE says the entry is gone already; a server saying so while keeping it is not
        // something a client can see through.
        if (method == QLatin1String("DELETE") && status == 404)
            status = 500;
        // PROPFIND of a subfolder only: the root listing failing stops the run before anything happens.
        QJsonObject rule{ { "method", method }, { "path", QStringLiteral("/remote.php/webdav/%1/*").arg(remote) }, { "times", 1 } };
        if (status)
            rule.insert(QStringLiteral("status"), status);
        else
            rule.insert(QStringLiteral("close"), true);
        w.log << QStringLiteral("  (the next run's first %1 fails with %2)").arg(method, status ? QString::number(status) : QStringLiteral("a closed connection"));
        return rule;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        ConfigFile().setPromptDeleteFiles(false);
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        _timeBase = QDateTime::currentSecsSinceEpoch() - 60 * 24 * 3600;
    }

    void testRandomRuns_data()
    {
        QTest::addColumn<quint32>("seed");
        const int seeds = qEnvironmentVariableIsSet("TALLOWMERE_SYNC_MULTIRUN_SEEDS")
            ? qEnvironmentVariableIntValue("TALLOWMERE_SYNC_MULTIRUN_SEEDS")
            : defaultSeeds;
        for (int seed = 1; seed <= seeds; ++seed) {
            if (inTestShard(seed - 1, seeds))
                QTest::addRow("seed %d", seed) << quint32(seed);
        }
    }

    void testRandomRuns()
    {
        QFETCH(quint32, seed);

        World w;
        w.random.seed(seed);
        w.account = serverAccount(*_server, QStringLiteral("10.0.0"));
        // Every other seed has the server take conflict copies.
        w.uploadConflictFiles = seed % 2 == 0;
        if (w.uploadConflictFiles)
            w.account->setCapabilities(QVariantMap{ { "uploadConflictFiles", true } });
        const QString remote = QStringLiteral("multi%1").arg(seed);
        w.folder = std::make_unique<SyncFolder>(w.account, remote);
        w.serverRoot = _server->userFilePath(_server->user(), remote);
        QVERIFY(QDir().mkpath(w.serverRoot));
        QVERIFY(writeFile(w.folder->dir.filePath(QStringLiteral("outside/keep.txt")), "outside here"));
        QVERIFY(writeFile(_server->userFilePath(_server->user(), remote + QStringLiteral("-outside/keep.txt")), "outside there"));
        QVERIFY(_server->rescan());
        w.outsideLocal = readTree(w.folder->dir.filePath(QStringLiteral("outside")));
        w.outsideServer = readTree(_server->userFilePath(_server->user(), remote + QStringLiteral("-outside")));
        w.log << QStringLiteral("seed %1, the server %2 conflict copies").arg(seed).arg(w.uploadConflictFiles ? "takes" : "does not take");

        // The whole story goes to stderr, where nothing cuts it short.
        const auto fail = [&](const QStringList &problems) {
            const QString text = QStringLiteral("%1\n--- log:\n%2\n").arg(problems.join(QLatin1Char('\n')), w.log.join(QLatin1Char('\n')));
            fputs(text.toLocal8Bit().constData(), stderr);
            return problems.value(0);
        };

        for (int round = 0; round < roundsPerSeed; ++round) {
            w.log << QStringLiteral("round %1").arg(round + 1);
            // Local only, server only, or both.
            const int sides = int(w.random.bounded(3));
            for (Side side : { Side::Local, Side::Server }) {
                if ((side == Side::Local && sides == 1) || (side == Side::Server && sides == 0))
                    continue;
                const int edits = round == 0 ? 8 + int(w.random.bounded(8)) : 1 + int(w.random.bounded(5));
                for (int i = 0; i < edits; ++i)
                    TELL_UNLESS(edit(w, side), QStringList{ QStringLiteral("an edit failed") });
            }
            QVERIFY(_server->rescan());

            // The run after the edits, then at most two more until both sides are the same.
            if (seed % 3 == 0) {
                w.folder->engine->setLocalDiscoveryOptions(DatabaseAndFilesystem, w.touchedHere);
                w.log << QStringLiteral("  (the next run reads only the touched paths from the disk)");
            }
            w.touchedHere.clear();
            int allowedRuns = runsToConverge;
            if (seed % 4 == 0) {
                QVERIFY(_server->addFault(randomFault(w, remote)) > 0);
                ++allowedRuns;
            }
            SyncRun run = logRun(w, QStringLiteral("after the edits"));
            QVERIFY(_server->clearFaults());
            QStringList problems = invariantProblems(w);
            TELL_UNLESS(run.finished && problems.isEmpty(), problems);
            for (int quiet = 0; !treeProblems(*w.folder, w.serverRoot, localOnly(w)).isEmpty(); ++quiet) {
                TELL_UNLESS(quiet < allowedRuns,
                    QStringList{ QStringLiteral("no convergence within %1 runs").arg(allowedRuns) }
                        + treeProblems(*w.folder, w.serverRoot, localOnly(w)));
                // As if the blacklist's time had passed.
                w.folder->journal.wipeErrorBlacklist();
                run = logRun(w, QStringLiteral("without edits"));
                problems = invariantProblems(w);
                TELL_UNLESS(run.finished && problems.isEmpty(), problems);
            }
            w.folder->journal.wipeErrorBlacklist();
            run = logRun(w, QStringLiteral("settled"));
            TELL_UNLESS(run.success && run.work().isEmpty(), QStringList{ QStringLiteral("the settled run still had work") });
            run = logRun(w, QStringLiteral("idle"));
            TELL_UNLESS(run.success && run.idle(), QStringList{ QStringLiteral("the idle run found something") });
            RemoteListing listing;
            QVERIFY(listRemote(w.account, remote, &listing));
            problems = treeProblems(*w.folder, w.serverRoot, localOnly(w)) + journalMismatches(*w.folder, listing, true, localOnly(w))
                + invariantProblems(w);
            TELL_UNLESS(problems.isEmpty(), problems);
        }
        if (qEnvironmentVariableIsSet("TALLOWMERE_SYNC_MULTIRUN_LOG"))
            qInfo().noquote() << w.log.join(QLatin1Char('\n'));
        // The server's rescans read every folder it has: keep it small for the seeds to come.
        QVERIFY(QDir(w.serverRoot).removeRecursively());
        QVERIFY(QDir(_server->userFilePath(_server->user(), remote + QStringLiteral("-outside"))).removeRecursively());
        QVERIFY(_server->rescan());
    }
};

QTEST_GUILESS_MAIN(TestSyncMultiRun)
#include "testsyncmultirun.moc"
