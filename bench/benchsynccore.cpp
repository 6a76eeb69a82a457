// Sync core speed: a run where nothing changed (remote root ETags unchanged, local discovery from the
// journal) over 100,000 files, its peak memory, and a full local walk of the same tree from the disk. Then the
// same tree where the server holds an excluded name (".DS_Store") in every folder: after the run that meets
// them and records what it settled, the folders each no-change run lists and its time, best and median.

#include "excludedfiles.h"
#include "syncjournaldb.h"
#include "trelk.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// buildTree() and both server listings loop over these same counts, so the disk, the journal and
// the server describe one tree. The folders number 100 + 100 × 10 = 1,100, which the output writes
// as topFolders * (subFolders + 1).
constexpr int topFolders = 100;
constexpr int subFolders = 10;
constexpr int filesPerFolder = 100; // 100 × 10 × 100 = 100,000 files

// Derived from the path alone, so the journal's records and the server's listings agree on an ETag
// without sharing any state. The result is the first 16 hex digits of the MD5.
QByteArray etagOf(const QByteArray &path)
{
    return QCryptographicHash::hash(path, QCryptographicHash::Md5).toHex().left(16);
}

// Pads the number to eight digits before the suffix: 1 becomes 00000001kzdev.
QByteArray fileIdOf(int n)
{
    return QByteArray::number(n).rightJustified(8, '0') + "kzdev";
}

// The server's root listing: the top folders with the ETags the journal has.
struct Root
{
    // Owns the entries that have not been read yet; readDir() takes them out one by one from the
    // front.
    std::deque<std::unique_ptr<trelk_file_stat_s>> entries;
};

// An empty url means the root. Its entries carry the ETag and file id that buildTree() recorded
// for the same folder (top0 has id 1, hence t + 1), which is what makes the root look unchanged.
void *openDir(const char *url, void *)
{
    auto *root = new Root;
    if (url[0] != '\0')
        return root; // never asked: every folder below the root is unchanged
    for (int t = 0; t < topFolders; ++t) {
        auto e = std::make_unique<trelk_file_stat_s>();
        e->path = "top" + QByteArray::number(t);
        e->type = ItemTypeDirectory;
        e->etag = etagOf(e->path);
        e->fileId = fileIdOf(t + 1);
        e->remotePerm = KZM::RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));
        root->entries.push_back(std::move(e));
    }
    return root;
}

// Returns the entries in the order they were added and nullptr at the end. release() passes
// ownership to the caller, so closeDir() does not delete an entry that was handed out.
trelk_file_stat_s *readDir(void *handle, void *)
{
    auto *root = static_cast<Root *>(handle);
    if (root->entries.empty())
        return nullptr;
    trelk_file_stat_s *e = root->entries.front().release();
    root->entries.pop_front();
    return e;
}

// Frees the listing together with any entries that were not read.
void closeDir(void *handle, void *)
{
    delete static_cast<Root *>(handle);
}

// The server of the last row: every folder listed from the tree, with an excluded ".DS_Store" in each, which
// gave every folder a new ETag since the journal's records were made.
struct StoreServer
{
    QHash<QByteArray, QByteArray> fileIds; // as the journal has them
    int listings = 0;
};

// Makes a listing from the depth of the url: the empty root is 0 and lists top folders, "top3" is
// 1 and lists sub-folders, "top3/sub4" is 2 and lists files. It returns a Root like openDir(), so
// readDir() and closeDir() serve both. Each call is counted in listings.
void *openDirWithStores(const char *url, void *data)
{
    auto *server = static_cast<StoreServer *>(data);
    ++server->listings;
    const QByteArray dir(url);
    auto *listing = new Root;
    const auto add = [&](const QByteArray &name, bool folder) {
        const QByteArray path = dir.isEmpty() ? name : dir + '/' + name;
        auto e = std::make_unique<trelk_file_stat_s>();
        // The entry holds the bare name, while the ETag, the id lookup and the size below need the
        // full path from the root.
        e->path = name;
        e->type = folder ? ItemTypeDirectory : ItemTypeFile;
        // A folder's ETag differs from the etagOf(path) in the journal, so the first run sees it
        // as changed, but it is the same in each later listing and matches once
        // recordSettledFolders() has stored it. Files keep the journal's ETag.
        e->etag = etagOf(folder ? path + "+.DS_Store" : path);
        // The journal has no record of a .DS_Store, so its id falls back to one made from its
        // path.
        e->fileId = server->fileIds.value(path, "store" + etagOf(path));
        e->remotePerm = KZM::RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));
        // buildTree() writes each file's own path as its content, so the length of the path is the
        // size on disk.
        e->size = folder ? 0 : path.size();
        listing->entries.push_back(std::move(e));
    };
    const int depth = dir.isEmpty() ? 0 : dir.count('/') + 1;
    if (depth == 0) {
        for (int t = 0; t < topFolders; ++t)
            add("top" + QByteArray::number(t), true);
    } else if (depth == 1) {
        for (int s = 0; s < subFolders; ++s)
            add("sub" + QByteArray::number(s), true);
    } else {
        for (int f = 0; f < filesPerFolder; ++f)
            add("file-" + QByteArray::number(f) + ".txt", false);
    }
    add(".DS_Store", false);
    return listing;
}

// What the propagation of a run writes for the folders it settles: their records take the listed ETag.
bool recordSettledFolders(trelk_s *ctx, KZM::SyncJournalDb *journal)
{
    // Picks the folders for which the run asked for a metadata update; other entries keep their
    // records as they are.
    for (const auto &e : ctx->remote.entries()) {
        if (e->type != ItemTypeDirectory || e->instruction != TRELK_INSTRUCTION_UPDATE_METADATA)
            continue;
        KZM::SyncJournalFileRecord rec;
        // The old record is read first and two fields are replaced, so that the inode, times and
        // id from buildTree() survive. A folder without a valid record fails the whole step.
        if (!journal->getFileRecord(e->path, &rec) || !rec.isValid())
            return false;
        rec.etag = e->etag;
        rec.serverHasIgnoredFiles = e->hasIgnoredFiles;
        if (!journal->setFileRecord(rec))
            return false;
    }
    journal->commit(QStringLiteral("bench settled folders"), false);
    return true;
}

// The key includes its colon. From a line such as "VmRSS:   2048 kB" the rest is trimmed and split
// at the space, giving 2048. The result is -1 when the file cannot be opened or has no such line.
qint64 statusValueKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Lets VmHWM measure from here on (Linux: "5" resets the peak resident set size).
void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Writes the tree to the disk and records each item from its stat data, so that both sides agree.
// root must end in a slash because names are appended to it directly. Stops at the first failure
// and leaves what was made so far.
bool buildTree(const QString &root, KZM::SyncJournalDb *journal, int *files)
{
    journal->commit(QStringLiteral("bench setup"));
    int id = 1000;
    auto record = [&](const QByteArray &path, const struct stat &st, bool dir) {
        KZM::SyncJournalFileRecord rec;
        rec.path = path;
        rec.type = dir ? ItemTypeDirectory : ItemTypeFile;
        rec.inode = st.st_ino;
        rec.modtime = st.st_mtim.tv_sec;
        rec.size = dir ? 0 : st.st_size;
        rec.etag = etagOf(path);
        // Top folders take the ids the root listing gives them, so top7 gets 8. Everything else
        // counts up from 1001, clear of the 1 to 100 used there.
        rec.fileId = fileIdOf(dir && path.startsWith("top") && !path.contains('/') ? path.mid(3).toInt() + 1 : ++id);
        rec.remotePerm = KZM::RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));
        if (!dir)
            rec.checksumHeader = "SHA1:" + QCryptographicHash::hash(path, QCryptographicHash::Sha1).toHex();
        return journal->setFileRecord(rec);
    };
    const QByteArray base = QFile::encodeName(root);
    for (int t = 0; t < topFolders; ++t) {
        const QByteArray top = "top" + QByteArray::number(t);
        struct stat st;
        if (::mkdir(base + top, 0755) != 0 || ::stat(base + top, &st) != 0 || !record(top, st, true))
            return false;
        for (int s = 0; s < subFolders; ++s) {
            const QByteArray sub = top + "/sub" + QByteArray::number(s);
            if (::mkdir(base + sub, 0755) != 0 || ::stat(base + sub, &st) != 0 || !record(sub, st, true))
                return false;
            for (int f = 0; f < filesPerFolder; ++f) {
                const QByteArray file = sub + "/file-" + QByteArray::number(f) + ".txt";
                const int fd = ::open(base + file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // fstat() comes after the write, so the recorded size and time are those of the
                // finished file.
                if (fd < 0 || ::write(fd, file.constData(), size_t(file.size())) != file.size() || ::fstat(fd, &st) != 0) {
                    if (fd >= 0)
                        ::close(fd);
                    return false;
                }
                ::close(fd);
                if (!record(file, st, false))
                    return false;
                ++*files;
            }
        }
    }
    journal->commit(QStringLiteral("bench setup"), false);
    return true;
}

struct RunFigures
{
    double updateMs = 0;
    double reconcileMs = 0;
    double walkMs = 0;
    size_t localEntries = 0;
    size_t remoteEntries = 0;
    int instructions = 0;
};

// Runs the sync core's steps in the order they depend on: update, then reconcile, then a walk over
// both trees. The context must be reinitialized before each call. On false, the figures hold only
// what was measured before the failed step.
bool runOnce(trelk_s *ctx, RunFigures *figures)
{
    QElapsedTimer timer;
    timer.start();
    if (trelk_update(ctx) < 0)
        return false;
    figures->updateMs = timer.nsecsElapsed() / 1e6;
    timer.restart();
    if (trelk_reconcile(ctx) < 0)
        return false;
    figures->reconcileMs = timer.nsecsElapsed() / 1e6;
    timer.restart();
    int instructions = 0;
    // One counter serves both walks, so a path with an instruction in the local and in the remote
    // tree counts twice.
    auto visitor = [&instructions](trelk_file_stat_s *cur, trelk_file_stat_s *) {
        if (cur->instruction != TRELK_INSTRUCTION_NONE)
            ++instructions;
        return 0;
    };
    if (trelk_walk_local_tree(ctx, visitor) < 0 || trelk_walk_remote_tree(ctx, visitor) < 0)
        return false;
    figures->walkMs = timer.nsecsElapsed() / 1e6;
    figures->localEntries = ctx->local.size();
    figures->remoteEntries = ctx->remote.size();
    figures->instructions = instructions;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("dravlin.*.info=false"));
    QTextStream out(stdout);

    QTemporaryDir dir;
    // The trailing slash is needed by buildTree(), which appends names to this path without a
    // separator.
    const QString root = dir.filePath(QStringLiteral("sync")) + QLatin1Char('/');
    QDir().mkpath(root);
    KZM::SyncJournalDb journal(dir.filePath(QStringLiteral("journal.db")));

    int files = 0;
    QElapsedTimer setup;
    setup.start();
    if (!buildTree(root, &journal, &files)) {
        out << "could not build the test tree" << Qt::endl;
        return 1;
    }
    out << "tree: " << files << " files in " << topFolders * (subFolders + 1) << " folders, built in "
        << setup.elapsed() << " ms" << Qt::endl;

    // A user list of the usual kind: editor, office and download leftovers.
    const QString list = dir.filePath(QStringLiteral("sync-exclude.lst"));
    QFile listFile(list);
    if (!listFile.open(QIODevice::WriteOnly)
        || listFile.write("*~\n.~lock.*\n*.part\n*.tmp\n~$*\n.DS_Store\nThumbs.db\ndesktop.ini\n.*.sw?\n"
                          "*.crdownload\n.Trash-*/\n]*.kate-swp\n") < 0)
        return 1;
    listFile.close();
    // The matcher must know .DS_Store, since the last measurement depends on that name being
    // excluded in each folder.
    ExcludedFiles excluded(root);
    excluded.addExcludeFilePath(list);
    if (!excluded.reloadExcludeFiles())
        return 1;
    trelk_s ctx(QFile::encodeName(root).constData(), &journal);
    // These hooks play the server from memory, so no network time enters the figures.
    ctx.hooks.openRemoteDir = &openDir;
    ctx.hooks.readRemoteDir = &readDir;
    ctx.hooks.closeRemoteDir = &closeDir;
    ctx.hooks.exclude = excluded.trelkTraversalMatchFun();
    ctx.readRemoteFromJournal = true;

    // No change, local style 1: nothing to read from the disk.
    ctx.hooks.shouldDiscoverLocally = [](const QByteArray &) { return false; };
    out << "no-change run (remote root ETags unchanged, local discovery from the journal):" << Qt::endl;
    for (int round = 1; round <= 3; ++round) {
        ctx.reinitialize();
        journal.close(); // the engine closes the journal after every run
        // The peak is reset after the journal is closed and just before the run, so VmHWM below
        // belongs to this round and not to the setup or an earlier round.
        resetPeakMemory();
        const qint64 rssBefore = statusValueKb("VmRSS:");
        RunFigures f;
        QElapsedTimer total;
        total.start();
        if (!runOnce(&ctx, &f)) {
            out << "run failed: " << trelk_get_status(&ctx) << Qt::endl;
            return 1;
        }
        // Taken before the memory is read, so that reading /proc is not part of the time.
        const double ms = total.nsecsElapsed() / 1e6;
        const qint64 peak = statusValueKb("VmHWM:");
        out << QStringLiteral("  round %1: %2 ms (update %3, reconcile %4, walks %5), %6 + %7 entries, %8 instructions; "
                              "peak RSS %9 MB (%10 MB before the run)")
                   .arg(round)
                   .arg(ms, 0, 'f', 1)
                   .arg(f.updateMs, 0, 'f', 1)
                   .arg(f.reconcileMs, 0, 'f', 1)
                   .arg(f.walkMs, 0, 'f', 1)
                   .arg(f.localEntries)
                   .arg(f.remoteEntries)
                   .arg(f.instructions)
                   .arg(peak / 1024.0, 0, 'f', 1)
                   .arg(rssBefore / 1024.0, 0, 'f', 1)
            << Qt::endl;
    }

    // Full local walk, style 0: every folder read from the disk.
    ctx.hooks.shouldDiscoverLocally = nullptr;
    out << "full local walk from the disk (style 0):" << Qt::endl;
    for (int round = 1; round <= 3; ++round) {
        ctx.reinitialize();
        RunFigures f;
        if (!runOnce(&ctx, &f)) {
            out << "run failed: " << trelk_get_status(&ctx) << Qt::endl;
            return 1;
        }
        const size_t entries = f.localEntries;
        out << QStringLiteral("  round %1: update %2 ms, %3 local entries, %4 entries/s; reconcile %5 ms, %6 instructions")
                   .arg(round)
                   .arg(f.updateMs, 0, 'f', 1)
                   .arg(entries)
                   .arg(entries / (f.updateMs / 1000.0), 0, 'f', 0)
                   .arg(f.reconcileMs, 0, 'f', 1)
                   .arg(f.instructions)
            << Qt::endl;
    }

    // An excluded name in every folder on the server.
    StoreServer stores;
    {
        // The listings need the ids the journal holds, or known items would come back under other
        // ids. The block frees the full record list once the hash is filled.
        std::vector<KZM::SyncJournalFileRecord> records;
        if (!journal.getAllFileRecords(&records))
            return 1;
        for (const KZM::SyncJournalFileRecord &rec : records)
            stores.fileIds.insert(rec.path, rec.fileId);
    }
    // Only the opening hook changes. It receives stores through remoteDirData, so stores has to
    // live as long as the runs below use it.
    ctx.hooks.openRemoteDir = &openDirWithStores;
    ctx.hooks.remoteDirData = &stores;
    ctx.hooks.shouldDiscoverLocally = [](const QByteArray &) { return false; };
    ctx.reinitialize();
    RunFigures met;
    // This run is not timed: it meets the changed folder ETags, and recording them afterwards is
    // what lets the rounds below start from a settled journal. Without that step they would meet
    // the same changes again.
    if (!runOnce(&ctx, &met) || !recordSettledFolders(&ctx, &journal)) {
        out << "run failed: " << trelk_get_status(&ctx) << Qt::endl;
        return 1;
    }
    out << QStringLiteral("no-change run, an excluded name in each of the %1 folders (after the run that met them: %2 "
                          "folders listed, %3 instructions):")
               .arg(topFolders * (subFolders + 1))
               .arg(stores.listings)
               .arg(met.instructions)
        << Qt::endl;
    std::vector<double> times;
    for (int round = 1; round <= 7; ++round) {
        ctx.reinitialize();
        journal.close();
        // Reset for each round, so the figure leaves out the run that met the names.
        stores.listings = 0;
        RunFigures f;
        QElapsedTimer total;
        total.start();
        if (!runOnce(&ctx, &f)) {
            out << "run failed: " << trelk_get_status(&ctx) << Qt::endl;
            return 1;
        }
        times.push_back(total.nsecsElapsed() / 1e6);
        out << QStringLiteral("  round %1: %2 ms, %3 folders listed, %4 + %5 entries, %6 instructions")
                   .arg(round)
                   .arg(times.back(), 0, 'f', 1)
                   .arg(stores.listings)
                   .arg(f.localEntries)
                   .arg(f.remoteEntries)
                   .arg(f.instructions)
            << Qt::endl;
    }
    // Sorted, the first time is the best and index 7 / 2 = 3 is the fourth of seven, the true
    // median; an even number of rounds would give the upper of the two middle times.
    std::sort(times.begin(), times.end());
    out << QStringLiteral("  best %1 ms, median %2 ms").arg(times.front(), 0, 'f', 1).arg(times[times.size() / 2], 0, 'f', 1)
        << Qt::endl;
    return 0;
}
