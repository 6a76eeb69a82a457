// The sync core end to end: a real local tree in a temporary folder, a real journal, and a scripted server
// behind the remote directory hooks. The update runs on a worker thread whose hooks block until the main
// thread answers, as the engine's discovery does. Every scenario goes through the outcome checker: one
// instruction carrier per item, and nothing either side changed is removed or overwritten.

#include "checksums.h"
#include "excludedfiles.h"
#include "syncjournaldb.h"
#include "testhelpers.h"
#include "trelk_p.h"
#include "trelkoutcome.h"
#include "trelkspec.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <QtTest>

#include <array>
#include <atomic>
#include <deque>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Journal, local and server trees are written in the tree language of trelkspec.h.
using namespace KZM::Test;

// The scripted server: answers listings from its tree, or fails them as told.
struct Server
{
    // The whole server as one flat list. Nothing here is nested: list() finds the children of a
    // folder by comparing parent paths, so a deeper entry reaches the core only when its own
    // folder is listed.
    QVector<TreeSpec> tree;
    // Looked up by the exact folder path, the empty path being the root. A hit makes list() return
    // before any entry is produced. load() fills it from the flags of the tree, and tests add to
    // it directly, even between two listings of one run.
    QMap<QByteArray, QPair<int, QByteArray>> failures; // folder -> errno-style code, message
    // These go past parseTree(), so that names such as "..", the empty name or one with a NUL byte
    // reach the update exactly as given.
    QList<QByteArray> extraRootNames; // raw names added to the root listing
    // Every folder asked for, in the order of the requests. It is never cleared here, so a second
    // run on the same server adds to what the first one left.
    QList<QByteArray> listed;
    // Runs on the main thread just before a listing is answered, while the worker is blocked in
    // Bridge::openDir(). It may request an abort or change the failures; the listing that follows
    // already sees the change.
    std::function<void(const QByteArray &dir)> beforeAnswer;

    // Replaces the tree but only adds to the failures, so codes set earlier stay in force. A test
    // that wants its own failure inserts it after this call or from beforeAnswer.
    void load(const QByteArray &text)
    {
        tree = parseTree(text);
        for (const TreeSpec &s : qAsConst(tree)) {
            // The flagged folder still shows up as an entry in the listing of its parent; only a
            // listing of the folder itself fails. That is the state the IGNORE rows need: the
            // folder is known to exist, its contents are not.
            if (s.flags.contains("unk"))
                failures.insert(s.path, qMakePair(int(TRELK_ERRNO_STORAGE_UNAVAILABLE), QByteArray("Storage not available")));
            else if (s.flags.contains("forb"))
                failures.insert(s.path, qMakePair(int(TRELK_ERRNO_FORBIDDEN), QByteArray("Forbidden")));
        }
    }

    // Builds what the server would report for one entry. Version, id and flags of the spec are
    // turned into time, size, ETag, file id and permissions by the same helpers that the rest of
    // the test support uses, so that a server entry and a journal record written with the same
    // text agree.
    std::unique_ptr<trelk_file_stat_s> entryFor(const TreeSpec &s) const
    {
        auto e = std::make_unique<trelk_file_stat_s>();
        e->path = specServerName(s);
        e->type = s.dir ? ItemTypeDirectory : ItemTypeFile;
        // Time and size both depend on the version: version 1 has size 10, version 2 has size 20
        // and a time 1000 later. A new version therefore differs in both, and rows that want other
        // bytes at the same size and time need the flag alt instead.
        e->modtime = specBaseTime + 1000 * s.version;
        e->size = s.dir ? 0 : 10 * s.version;
        // The ETag of a folder is worked out from the whole tree, that of a file from the file
        // alone: a change below a folder has to show in the folder's own ETag, or the update would
        // take the folder from the journal and never meet the change.
        e->etag = s.dir ? specFolderEtag(tree, s) : specFileEtag(s);
        e->fileId = specFileId(s.id);
        e->remotePerm = KZM::RemotePermissions::fromServerString(specPermissions(s));
        if (!s.dir)
            e->checksumHeader = specChecksum(s.version);
        return e;
    }

    // Fills @p entries, or returns an errno-style code with @p message.
    int list(const QByteArray &dir, std::deque<std::unique_ptr<trelk_file_stat_s>> *entries, QByteArray *message)
    {
        // Noted before the failure check, so that a refused listing counts as asked for as well.
        listed << dir;
        if (failures.contains(dir)) {
            *message = failures.value(dir).second;
            return failures.value(dir).first;
        }
        // Only direct children are taken. For "d/s/y" the last slash is at index 3, the parent is
        // "d/s", and a listing of "d" passes it over. A path without a slash has the empty parent
        // and so belongs to the root.
        for (const TreeSpec &s : qAsConst(tree)) {
            const int slash = s.path.lastIndexOf('/');
            if ((slash < 0 ? QByteArray() : s.path.left(slash)) == dir)
                entries->push_back(entryFor(s));
        }
        // The raw names come after the entries of the tree. testSecondEntryOfANameIsDropped()
        // relies on that order: where a name occurs in both, the entry of the tree is the one
        // listed first.
        if (dir.isEmpty()) {
            for (const QByteArray &name : qAsConst(extraRootNames)) {
                auto e = std::make_unique<trelk_file_stat_s>();
                e->path = name;
                e->type = ItemTypeFile;
                // Marks an entry as one of the raw names, so that a test can tell which of two
                // entries of one name was kept.
                e->etag = "hostile";
                e->fileId = specFileId(99);
                e->remotePerm = KZM::RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));
                entries->push_back(std::move(e));
            }
        }
        return 0;
    }
};

using KZM::Test::Listing;

// The main-thread side of discovery: the worker posts a listing request and waits until it is answered.
class Bridge : public QObject
{
public:
    // While a run is going on, only the main thread touches this: list() and beforeAnswer run in
    // the posted call, and the tests read or change the server between runs. That is why it needs
    // no lock of its own.
    Server server;
    // Set by the Fixture once the context exists. openDir() needs it to leave the server's message
    // where the core looks for it, so it has to be set before the first run.
    trelk_s *ctx = nullptr;
    // Guards the answer code and the done flag of openDir(). Entries and message are written
    // without it, but before done is set under it, so a worker that sees done sees them complete
    // too.
    QMutex mutex;
    QWaitCondition answered;

    // Called on the worker thread. It posts the listing to the thread the bridge lives in and
    // sleeps until that call has answered; the call may refer to the locals of this frame because
    // the frame does not end before then. On success the heap-allocated Listing goes to the core,
    // which hands it back through closeRemoteDir; on failure the result is null, with errno and
    // the context's errorString set.
    static void *openDir(const char *url, void *data)
    {
        auto *bridge = static_cast<Bridge *>(data);
        const QByteArray dir(url);
        int code = EIO;
        QByteArray message;
        auto *listing = new Listing;
        bool done = false;
        {
            // Taken before the call is posted. The answer needs the same mutex to set done, so it
            // cannot slip in between the check of done and the wait, where its wake-up would be
            // lost and the worker would sleep for good.
            QMutexLocker locker(&bridge->mutex);
            QMetaObject::invokeMethod(bridge, [&] {
                // The hook goes first, so that a failure it inserts for this very folder is
                // already there when list() looks for one. testAbortDuringListing() depends on it.
                if (bridge->server.beforeAnswer)
                    bridge->server.beforeAnswer(dir);
                const int result = bridge->server.list(dir, &listing->entries, &message);
                // The listing is made without the mutex; it is taken only to publish the result.
                QMutexLocker answerLocker(&bridge->mutex);
                code = result;
                done = true;
                // Still under the mutex: the worker cannot leave openDir(), and so end the life of
                // code and done, before this call has finished with them.
                bridge->answered.wakeAll();
            }, Qt::QueuedConnection);
            // A loop, because a wait condition may wake without having been signalled. wait()
            // gives the mutex up while it sleeps, which is what lets the answer in.
            while (!done)
                bridge->answered.wait(&bridge->mutex);
        }
        if (code != 0) {
            // The core gets no handle for a failed listing and so never closes one; the listing
            // has to go here.
            delete listing;
            bridge->ctx->errorString = message;
            // Set last, directly before the return, because freeing memory or assigning the
            // message may change errno.
            errno = code;
            return nullptr;
        }
        return listing;
    }
};

// Root passes every permission check; the worker gives that up so that unreadable folders stay unreadable.
void dropFilePermissionOverride()
{
    // An ordinary user has no such override to give up.
    if (geteuid() != 0)
        return;
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    // Version 3 of the capability interface splits every set into two words of 32 bits, so the
    // kernel fills two elements. Both capabilities cleared below have numbers under 32 and lie in
    // the first one.
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    // Only the calling thread loses them: process id 0 in the header means the caller, and Linux
    // keeps capabilities per thread. The main thread keeps its override, while threads the worker
    // starts from now on inherit the reduced set, so that folders read on them are refused as
    // well.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header, data);
}

// Runs the update on a thread of its own while the event loop here answers the listings that
// openDir() posts. Called without a running loop on this side, the update would wait for its first
// listing for ever. The return value is that of trelk_update(): 0, or -1 when the run was stopped.
int runUpdate(trelk_s *ctx)
{
    int result = 0;
    QThread *worker = QThread::create([ctx, &result] {
        dropFilePermissionOverride();
        result = trelk_update(ctx);
    });
    QEventLoop loop;
    // The signal is emitted on the worker thread and the loop lives on this one, so the quit
    // arrives as a queued event. A worker that ends before exec() is entered therefore still ends
    // the loop.
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    // The signal comes while the thread is still winding down. Only after wait() has it ended, so
    // that result can be read and the QThread deleted.
    worker->wait();
    delete worker;
    return result;
}

// findPathInList of the engine's discovery: "/" alone, the folder itself or a parent of it.
bool inList(const QList<QByteArray> &list, const QByteArray &path)
{
    // An entry covers itself and all below it: "d" covers "d/b", and "/" covers every path. An
    // empty list covers nothing.
    for (const QByteArray &entry : list) {
        if (entry == "/" || path == entry || trelk_path_is_below(path, entry))
            return true;
    }
    return false;
}

// The options column of a test row, as words with one space between them, for example "style1
// disk=d". Words with a value may be repeated and add up. Empty text gives the defaults, and a
// word not known here is passed over without a message, so a misspelt option shows only in the
// result of the row.
struct Options
{
    // Makes setOptions() install the hook that decides which folders are read from the disk.
    // Without it no such hook is set by the fixture.
    bool style1 = false;
    // Has an effect only together with style1, whose hook is the one place that reads it.
    QList<QByteArray> readFromDisk;
    QList<QByteArray> blackList;
    // Matched exactly by the new-folder hook, unlike the black list, whose entries also cover what
    // is below them.
    QList<QByteArray> bigFolders;
    // No input: the new-folder hook notes here which folders it was asked about. As it is part of
    // the options, a call of setOptions() empties it.
    QList<QByteArray> askedNewFolders;
    bool hidden = false;
    // Stands for a server that takes conflict copies. setOptions() turns it into two settings that
    // have to agree, one of the context and one of the exclusion matcher.
    bool conflicts = false;
    bool readRemoteFromJournal = true;
    // Paths as the journal has them. In the rows with a moved folder the word is begun=D/a
    // although the file lies at E/a by now; the plan has to carry the mark along with the move.
    QSet<QByteArray> uploadsBegun;

    explicit Options(const QByteArray &text)
    {
        for (const QByteArray &word : text.split(' ')) {
            if (word == "style1")
                style1 = true;
            else if (word.startsWith("disk="))
                readFromDisk << word.mid(5);
            else if (word.startsWith("black="))
                blackList << word.mid(6);
            else if (word.startsWith("big="))
                bigFolders << word.mid(4);
            else if (word == "hidden")
                hidden = true;
            else if (word == "conflicts")
                conflicts = true;
            else if (word == "listall")
                readRemoteFromJournal = false;
            else if (word.startsWith("begun="))
                uploadsBegun.insert(word.mid(6));
        }
    }
};

// One sync folder with its journal, exclusion matcher and core context.
class Fixture
{
public:
    // Holds the sync folder, the journal and the exclusion list side by side, so that the last two
    // are not part of the tree being synced. Declared first, it is destroyed last, after
    // everything that has files open in it.
    QTemporaryDir dir;
    // Ends with a slash. Paths below it are made by plain appending, and the update reports the
    // root folder in just this form.
    QString root;
    // The context keeps a raw pointer to it. Being declared before the context, it is destroyed
    // after it; the order of these members matters.
    std::unique_ptr<KZM::SyncJournalDb> journal;
    ExcludedFiles excluded;
    std::unique_ptr<trelk_s> ctx;
    // Lives on the thread that builds the fixture, which is where posted listings run. runUpdate()
    // therefore has to be called on that thread.
    Bridge bridge;
    // The hooks read it through the fixture at each call rather than from a copy, so that options
    // set after the constructor still reach them.
    Options options { QByteArray() };
    // One object makes both the files and the journal records. That is how a tag such as @n5 can
    // stand for one inode in the local tree and in the record of the place the file was moved
    // from. Tests that need both create the local tree first.
    KZM::Test::SpecLocalTree localTree;

    // Sets up everything but the three states: folder, empty journal, exclusion list, context and
    // hooks. A test then adds its options, the local tree, the journal and the server before it
    // runs the update.
    Fixture()
        : root(dir.filePath(QStringLiteral("sync")) + QLatin1Char('/'))
        , excluded(root)
    {
        QDir().mkpath(root);
        journal = std::make_unique<KZM::SyncJournalDb>(dir.filePath(QStringLiteral("journal.db")));
        // This one pattern is behind every row with a .tmp name. The list has to be written before
        // it is added and reloaded, since the reload is what reads it.
        KZM::Test::writeFile(dir.filePath(QStringLiteral("exclude.lst")), "*.tmp\n");
        excluded.addExcludeFilePath(dir.filePath(QStringLiteral("exclude.lst")));
        excluded.reloadExcludeFiles();
        ctx = std::make_unique<trelk_s>(root.toUtf8().constData(), journal.get());
        bridge.ctx = ctx.get();
        ctx->hooks.openRemoteDir = &Bridge::openDir;
        ctx->hooks.readRemoteDir = &Listing::read;
        ctx->hooks.closeRemoteDir = &Listing::close;
        ctx->hooks.remoteDirData = &bridge;
        ctx->hooks.exclude = excluded.trelkTraversalMatchFun();
        ctx->hooks.checksum = &KZM::TrelkChecksumHook::hook;
        // A path is black-listed under its own name or under the one it had before a folder move.
        // With old moved to moved, "moved/k" is looked up again as "old/k"; otherwise a folder the
        // user left out would come down as soon as somebody renamed it on the server.
        ctx->hooks.isBlackListed = [](void *data, const QByteArray &path) {
            auto *f = static_cast<Fixture *>(data);
            if (inList(f->options.blackList, path))
                return true;
            // With no move found so far a path has no other source, and the second look-up is
            // saved.
            if (trelk_rename_count(f->ctx.get()) == 0)
                return false;
            const QByteArray source = trelk_rename_adjust_parent_path_source(f->ctx.get(), path);
            return source != path && inList(f->options.blackList, source);
        };
        // Returns true for a folder to be left out because of its size. Every question is noted,
        // so that a test can check that only folders new to the client are asked about.
        ctx->hooks.checkNewFolder = [](void *data, const QByteArray &path, KZM::RemotePermissions, const QByteArray &) {
            auto *f = static_cast<Fixture *>(data);
            f->options.askedNewFolders << path;
            return f->options.bigFolders.contains(path);
        };
        ctx->hooks.selectiveSyncData = this;
    }

    // Copies into the context what the core reads from its own fields; the black list and the big
    // folders stay in the options, where the hooks find them. To be called before runUpdate(). A
    // later call without style1 leaves a hook installed earlier in place, so rows with different
    // options need fixtures of their own.
    void setOptions(const QByteArray &text)
    {
        options = Options(text);
        ctx->readRemoteFromJournal = options.readRemoteFromJournal;
        ctx->ignoreHiddenFiles = options.hidden;
        ctx->uploadConflictFiles = options.conflicts;
        ctx->uploadsBegun = options.uploadsBegun;
        // The reverse of uploadConflictFiles above. Where the server takes conflict copies they
        // must not be excluded, or they would be ignored here and never go up; where it does not,
        // the exclusion is what keeps them local.
        excluded.setExcludeConflictFiles(!options.conflicts);
        if (options.style1) {
            // A folder is read from the disk if it was named or lies above a named one, as the
            // walk has to pass through it. With disk=d/s that holds for the root, "d" and "d/s",
            // but not for "d/s/t" or "e". With no disk= word the loop has nothing to look at and
            // the answer is false even for the root.
            ctx->hooks.shouldDiscoverLocally = [this](const QByteArray &path) {
                for (const QByteArray &p : qAsConst(options.readFromDisk)) {
                    if (p == path || path.isEmpty() || trelk_path_is_below(p, path))
                        return true;
                }
                return false;
            };
        }
    }

    QString localFile(const QByteArray &path) const { return root + QString::fromUtf8(path); }

    bool createLocal(const QByteArray &text) { return localTree.create(root, text); }

    // Stops at the first record that cannot be stored, so that a row does not go on with half a
    // journal and fail later for another reason.
    bool createJournal(const QByteArray &text)
    {
        for (const KZM::SyncJournalFileRecord &rec : localTree.journalRecords(text)) {
            if (!journal->setFileRecord(rec))
                return false;
        }
        return true;
    }
};

// The server folders of the run whose ETag is not to be recorded.
QList<QByteArray> serverFoldersWithoutEtag(const trelk_s *ctx)
{
    // Comes in the order of the tree's entries. The rows compare it element by element, so their
    // text has to name the folders in that same order.
    QList<QByteArray> withoutEtag;
    for (const auto &e : ctx->remote.entries()) {
        // An empty ETag on a server folder is how the plan says that the folder must be listed
        // again by the next run. Files are passed over: only folders are taken from the journal on
        // the strength of their ETag.
        if (e->type == ItemTypeDirectory && e->etag.isEmpty())
            withoutEtag << e->path;
    }
    return withoutEtag;
}

// The columns shared by the five tables whose tests consist of verifyWaitingPlan(). QFETCH finds
// them by name and type, so a change here has to be made there too.
void addWaitingPlanColumns()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("remote");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("unsettled"); // server folders whose ETag is not recorded
    // Whether the plan holds something back for a run that has to follow at once; compared with
    // anotherRunNeeded.
    QTest::addColumn<bool>("waits");
}

// Runs update and reconcile with default options and checks three things that belong together: the
// instructions, the request for another run, and the folders that run must list again. A failing
// check returns only from this function, so a test slot should have nothing after the call.
void verifyWaitingPlan()
{
    QFETCH(QByteArray, journal);
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, remote);
    QFETCH(QString, expected);
    QFETCH(QByteArray, unsettled);
    QFETCH(bool, waits);

    Fixture f;
    QVERIFY(f.createLocal(local));
    QVERIFY(f.createJournal(journal));
    f.bridge.server.load(remote);
    QCOMPARE(runUpdate(f.ctx.get()), 0);
    QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
    QCOMPARE(KZM::Test::describeInstructions(f.ctx.get()), expected);
    // What is held back carries no instruction, so the instructions alone look like a finished
    // plan. This flag is what tells the engine that it is not.
    QCOMPARE(f.ctx->anotherRunNeeded, waits);
    // Splitting an empty text gives a list with one empty element, not an empty list, hence the
    // separate case.
    QCOMPARE(serverFoldersWithoutEtag(f.ctx.get()), unsettled.isEmpty() ? QList<QByteArray>() : unsettled.split(' '));
}

} // namespace

// Each test builds a fixture of its own, runs the update, then the reconcile, and reads the plan
// from the two trees in the context. The tables state journal, local and server contents in the
// tree language. The order is fixed: the reconcile works on what the update put into the context,
// and a new update on the same context starts the next run.
class TestTrelkScenario : public QObject
{
    Q_OBJECT

private slots:
    // In the expected text, L or R names the tree whose entry carries the instruction, followed by
    // path and instruction. "R:a:RENAME>b" means that the server's a is to be renamed to b,
    // because the move was made here. The text is complete: an entry it leaves out has to carry no
    // instruction, so the moved file L:b in such a row is a claim as well.
    void testScenario_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QString>("expected"); // every entry whose instruction is not NONE

        // Stands for an empty tree and for default options alike.
        const QByteArray none;
        // The rule table: J = journal, L = local, R = remote.
        QTest::newRow("1 new local file") << none << QByteArray("a") << none << none << "L:a:NEW";
        QTest::newRow("1 new local folder with contents") << none << QByteArray("d/ d/x") << none << none << "L:d:NEW L:d/x:NEW";
        QTest::newRow("2 new server file") << none << none << QByteArray("a") << none << "R:a:NEW";
        QTest::newRow("2 new server folder with contents") << none << none << QByteArray("d/ d/x") << none << "R:d:NEW R:d/x:NEW";
        QTest::newRow("3 new file on both sides, different") << none << QByteArray("a") << QByteArray("a@v2") << none << "R:a:CONFLICT";
        // Planned like the pair with different contents above. With no record that ties the two
        // files together, the plan calls them a conflict even though the tree text gives them the
        // same version.
        QTest::newRow("3 new file on both sides, equal") << none << QByteArray("a") << QByteArray("a") << none << "R:a:CONFLICT";
        QTest::newRow("4 new folder on both sides") << none << QByteArray("d/ d/x") << QByteArray("d/ d/y") << none
                                                    << "L:d/x:NEW R:d:META R:d/y:NEW";
        QTest::newRow("5 new local file, new server folder") << none << QByteArray("a") << QByteArray("a/ a/x") << none
                                                             << "R:a:CONFLICT R:a/x:NEW";
        QTest::newRow("5 new local folder, new server file") << none << QByteArray("a/ a/x") << QByteArray("a") << none
                                                             << "R:a:CONFLICT";
        // An empty expectation is the strict one: no entry of either tree may carry an
        // instruction, folders included.
        QTest::newRow("6 nothing changed") << QByteArray("d/ d/a e") << QByteArray("d/ d/a e") << QByteArray("d/ d/a e") << none << "";
        // The flag meta has a meaning per side: on the server it changes the permissions, as here,
        // in the local tree it changes the inode, as in the rows of rule 7.
        QTest::newRow("6a server permissions changed") << QByteArray("a") << QByteArray("a") << QByteArray("a@meta") << none << "R:a:META";
        // The new ETag alone would look like a new version. The unchanged checksum shows that it
        // is none, so the record is brought up to date and nothing is transferred.
        QTest::newRow("6a server ETag changed, same checksum") << QByteArray("a") << QByteArray("a") << QByteArray("a@retag")
                                                               << none << "R:a:META";
        QTest::newRow("6a server folder ETag changed") << QByteArray("d/") << QByteArray("d/") << QByteArray("d/@v2") << none << "R:d:META";
        // The journal holds an invalid ETag for d, so the folder is listed although nothing in it
        // changed. The META instruction then records the server's ETag, after which d can be taken
        // from the journal again.
        QTest::newRow("6a journal folder ETag invalid") << QByteArray("d/@inv d/x") << QByteArray("d/ d/x") << QByteArray("d/ d/x")
                                                        << none << "R:d:META";
        QTest::newRow("7 local inode changed") << QByteArray("a") << QByteArray("a@meta") << QByteArray("a") << none << "L:a:META";
        // Another time but the same size: the checksum of the file decides. It is that of the
        // record, so only the record follows, and on the L side, as it was the local file that
        // differed.
        QTest::newRow("7 local file touched, same content") << QByteArray("a") << QByteArray("a@touch") << QByteArray("a") << none
                                                            << "L:a:META";
        // Size and time say that nothing happened and only the new inode gives the file away, as
        // when an editor saves through a new file and keeps the time. The content is read for that
        // reason, found to differ, and goes up.
        QTest::newRow("7 local inode changed, other bytes of the same size and time")
            << QByteArray("a") << QByteArray("a@meta,alt") << QByteArray("a") << none << "L:a:SYNC";
        // A record as new as its file: an edit within that second kept time and size; the content tells.
        QTest::newRow("7b record as new as its file, same bytes: recorded anew")
            << QByteArray("a@fresh") << QByteArray("a") << QByteArray("a") << none << "L:a:META";
        QTest::newRow("7b record as new as its file, other bytes of the same size and time")
            << QByteArray("a@fresh") << QByteArray("a@alt") << QByteArray("a") << none << "L:a:SYNC";
        // The local edit must be noticed before the two sides are compared. Taken for unchanged,
        // the file would simply be replaced by version 2 from the server, and the edited bytes
        // would be gone.
        QTest::newRow("7b record as new as its file, other bytes, server change")
            << QByteArray("a@fresh") << QByteArray("a@alt") << QByteArray("a@v2") << none << "R:a:CONFLICT";
        QTest::newRow("7b record as new as its file, other bytes, removed on the server")
            << QByteArray("a@fresh") << QByteArray("a@alt") << none << none << "L:a:NEW";
        // The edited d/x is a change and keeps its folder: d and d/x go up again. d/y is as
        // recorded and follows the removal.
        QTest::newRow("7b record as new as its file, other bytes, its folder removed on the server")
            << QByteArray("d/ d/x@fresh d/y") << QByteArray("d/ d/x@alt d/y") << none << none << "L:d:NEW L:d/x:NEW L:d/y:REMOVE";
        QTest::newRow("7b record as new as its file, its folder taken from the journal: left for a run that reads it")
            << QByteArray("d/ d/x@fresh") << QByteArray("d/ d/x@alt") << QByteArray("d/ d/x") << QByteArray("style1") << "";
        // Metadata that changed on both sides takes one instruction, carried by the server's
        // entry.
        QTest::newRow("7a metadata on both sides") << QByteArray("a") << QByteArray("a@touch") << QByteArray("a@meta") << none
                                                   << "R:a:META";
        QTest::newRow("8 local change") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a") << none << "L:a:SYNC";
        QTest::newRow("8 local change, server metadata") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@meta") << none
                                                         << "L:a:SYNC";
        QTest::newRow("9 server change") << QByteArray("a") << QByteArray("a") << QByteArray("a@v2") << none << "R:a:SYNC";
        QTest::newRow("9 server change, local metadata") << QByteArray("a") << QByteArray("a@meta") << QByteArray("a@v2") << none
                                                         << "R:a:SYNC";
        QTest::newRow("10 changed on both sides") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@v3") << none << "R:a:CONFLICT";
        QTest::newRow("11 local folder replaced a file") << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a") << none
                                                         << "L:a:TYPE_CHANGE L:a/x:NEW";
        // The entry of the new kind carries the TYPE_CHANGE. What the server's folder held is
        // unchanged since the last run and goes with it, each entry with a REMOVE of its own.
        QTest::newRow("11 local file replaced a folder") << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a/ a/x") << none
                                                         << "L:a:TYPE_CHANGE R:a/x:REMOVE";
        // Replacing the server's folder would delete a/x at version 2, which this client has never
        // had. The replacement becomes a conflict, and the folder comes down complete: a/y is
        // unchanged, yet it is NEW too, since it is no longer on the disk here.
        QTest::newRow("11 local file replaced a folder the server changed")
            << QByteArray("a/ a/x a/y") << QByteArray("a") << QByteArray("a/ a/x@v2 a/y") << none << "R:a:CONFLICT R:a/x:NEW R:a/y:NEW";
        QTest::newRow("11 local file replaced a folder the server added to")
            << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a/ a/x a/n") << none << "R:a:CONFLICT R:a/n:NEW R:a/x:NEW";
        QTest::newRow("12 server folder replaced a file") << QByteArray("a") << QByteArray("a") << QByteArray("a/ a/x") << none
                                                          << "R:a:TYPE_CHANGE R:a/x:NEW";
        QTest::newRow("12 server file replaced a folder") << QByteArray("a/ a/x") << QByteArray("a/ a/x") << QByteArray("a") << none
                                                          << "L:a/x:REMOVE R:a:TYPE_CHANGE";
        QTest::newRow("12 server file replaced a folder changed locally")
            << QByteArray("a/ a/x") << QByteArray("a/ a/x@v2") << QByteArray("a") << none << "R:a:CONFLICT";
        QTest::newRow("12 server file replaced a folder with a new local file")
            << QByteArray("a/ a/x") << QByteArray("a/ a/x a/n") << QByteArray("a") << none << "R:a:CONFLICT";
        QTest::newRow("13 local folder replaced a file the server changed")
            << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a@v2") << none << "R:a:CONFLICT";
        // The record is that of a folder and says nothing about a file of this name. Both files
        // are therefore new, and they meet as in rule 3 although their contents are the same.
        QTest::newRow("13 both replaced a folder by a file") << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a") << none
                                                             << "R:a:CONFLICT";
        QTest::newRow("13 both replaced a file by a folder") << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a/ a/y") << none
                                                             << "L:a/x:NEW R:a:META R:a/y:NEW";
        QTest::newRow("14 server folder replaced a file changed locally")
            << QByteArray("a") << QByteArray("a@v2") << QByteArray("a/ a/x") << none << "R:a:CONFLICT R:a/x:NEW";
        QTest::newRow("15 removed on the server") << QByteArray("a") << QByteArray("a") << none << none << "L:a:REMOVE";
        QTest::newRow("15 removed on the server, local metadata") << QByteArray("a") << QByteArray("a@touch") << none << none
                                                                  << "L:a:REMOVE";
        QTest::newRow("15 folder removed on the server") << QByteArray("d/ d/x d/s/ d/s/y") << QByteArray("d/ d/x d/s/ d/s/y") << none
                                                         << none << "L:d:REMOVE L:d/s:REMOVE L:d/s/y:REMOVE L:d/x:REMOVE";
        // A change wins over a removal. NEW on the local entry sends the file up again as if the
        // server had never had it.
        QTest::newRow("16 removed on the server, changed locally") << QByteArray("a") << QByteArray("a@v2") << none << none << "L:a:NEW";
        QTest::newRow("16 removed on the server, local folder replaced it")
            << QByteArray("a") << QByteArray("a/ a/x") << none << none << "L:a:NEW L:a/x:NEW";
        QTest::newRow("17 removed locally") << QByteArray("a") << none << QByteArray("a") << none << "R:a:REMOVE";
        QTest::newRow("17 removed locally, server metadata") << QByteArray("a") << none << QByteArray("a@meta") << none << "R:a:REMOVE";
        QTest::newRow("17 folder removed locally") << QByteArray("d/ d/x") << none << QByteArray("d/ d/x") << none
                                                   << "R:d:REMOVE R:d/x:REMOVE";
        QTest::newRow("18 removed locally, changed on the server") << QByteArray("a") << none << QByteArray("a@v2") << none << "R:a:NEW";
        QTest::newRow("18 removed locally, server folder replaced it")
            << QByteArray("a") << none << QByteArray("a/ a/x") << none << "R:a:NEW R:a/x:NEW";
        // Only the records are left. No tree has an entry that could carry an instruction, so
        // there is none to expect.
        QTest::newRow("19 removed on both sides") << QByteArray("a d/ d/x") << none << none << none << "";

        // A folder removed on one side while something below it changed on the other.
        QTest::newRow("folder removed locally, file changed on the server")
            << QByteArray("d/ d/x d/y") << none << QByteArray("d/ d/x@v2 d/y") << none << "R:d:NEW R:d/x:NEW R:d/y:REMOVE";
        // The folder comes back for the one entry that is new there and not for the rest: d has to
        // be made again so that d/n has a place, while d/x follows the removal made here.
        QTest::newRow("folder removed locally, file added on the server")
            << QByteArray("d/ d/x") << none << QByteArray("d/ d/x d/n") << none << "R:d:NEW R:d/n:NEW R:d/x:REMOVE";
        // Only the folders on the way to the change are kept. d and d/s come back for d/s/x, and
        // the neighbour d/t, unchanged, goes with all it holds.
        QTest::newRow("folder removed locally, change deep below")
            << QByteArray("d/ d/s/ d/s/x d/t/ d/t/y") << none << QByteArray("d/ d/s/ d/s/x@v2 d/t/ d/t/y") << none
            << "R:d:NEW R:d/s:NEW R:d/s/x:NEW R:d/t:REMOVE R:d/t/y:REMOVE";
        // Removing a folder on the server takes everything in it. d/j.tmp was never synced, so
        // nobody here decided to delete it; the folder stays for it, and only d/x goes.
        QTest::newRow("folder removed locally, server holds an ignored file")
            << QByteArray("d/ d/x") << none << QByteArray("d/ d/j.tmp d/x") << none << "R:d:NEW R:d/j.tmp:IGNORE R:d/x:REMOVE";
        // The flag hi on the record of d stands for ignored entries on the server. The tree text
        // of this row shows none, because the mark in the journal alone has to do: an unchanged
        // folder is not listed, and its ignored entries are not seen in this run.
        QTest::newRow("folder removed locally, journal knows of ignored server entries")
            << QByteArray("d/@hi d/x") << none << QByteArray("d/ d/x") << none << "R:d:NEW R:d/x:REMOVE";
        // The black-listed d/b does not appear in the server tree of the run at all. d still has
        // to stay for its sake, or removing d would delete on the server what the user only chose
        // not to sync.
        QTest::newRow("folder removed locally, black-listed folder inside")
            << QByteArray("d/ d/x") << none << QByteArray("d/ d/b/ d/b/y d/x") << QByteArray("black=d/b") << "R:d:NEW R:d/x:REMOVE";
        QTest::newRow("folder removed on the server, file changed locally")
            << QByteArray("d/ d/x d/y") << QByteArray("d/ d/x@v2 d/y") << none << none << "L:d:NEW L:d/x:NEW L:d/y:REMOVE";
        QTest::newRow("folder removed on the server, file added locally")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x d/n") << none << none << "L:d:NEW L:d/n:NEW L:d/x:REMOVE";
        QTest::newRow("folder removed on the server, ignored file inside")
            << QByteArray("d/ d/x") << QByteArray("d/ d/i.tmp d/x") << none << none << "L:d:NEW L:d/i.tmp:IGNORE L:d/x:REMOVE";
        // What d/s holds cannot be known, so there may be changes in it. It is left alone, d is
        // kept for it, and no instruction is given for d/s/x, which only the journal knows.
        QTest::newRow("folder removed on the server, unreadable folder inside")
            << QByteArray("d/ d/s/ d/s/x") << QByteArray("d/ d/s/@unk d/s/x") << none << none << "L:d:NEW L:d/s:IGNORE";

        // Ignored entries win on both sides.
        QTest::newRow("excluded on both sides") << QByteArray("a.tmp") << QByteArray("a.tmp") << QByteArray("a.tmp@v2") << none
                                                << "L:a.tmp:IGNORE R:a.tmp:IGNORE";
        QTest::newRow("new excluded local file") << none << QByteArray("a.tmp") << none << none << "L:a.tmp:IGNORE";
        QTest::newRow("new excluded server file") << none << none << QByteArray("a.tmp") << none << "R:a.tmp:IGNORE";
        // What is left out on purpose counts as matching: the folders above take the server's ETag, however the
        // excluded entries differ from the journal. (Once the exclusion settings change, the engine lists every
        // folder again.)
        QTest::newRow("excluded server file changed inside a folder")
            << QByteArray("d/ d/x.tmp") << QByteArray("d/ d/x.tmp") << QByteArray("d/ d/x.tmp@v2") << none
            << "L:d/x.tmp:IGNORE R:d:META R:d/x.tmp:IGNORE";
        // d gets META and so the server's new ETag. Without it the folder would count as changed
        // in every later run and be listed each time for a file that is never going to be synced.
        QTest::newRow("excluded server file added inside a folder")
            << QByteArray("d/") << QByteArray("d/") << QByteArray("d/ d/n.tmp") << none << "R:d:META R:d/n.tmp:IGNORE";
        QTest::newRow("hidden server file added inside a folder")
            << QByteArray("d/") << QByteArray("d/") << QByteArray("d/ d/.n") << QByteArray("hidden") << "R:d:META R:d/.n:IGNORE";
        QTest::newRow("excluded server file added deep below")
            << QByteArray("a/ a/b/") << QByteArray("a/ a/b/") << QByteArray("a/ a/b/ a/b/n.tmp") << none
            << "R:a:META R:a/b:META R:a/b/n.tmp:IGNORE";
        QTest::newRow("excluded local file the server removed")
            << QByteArray("d/ d/x.tmp") << QByteArray("d/ d/x.tmp") << QByteArray("d/") << none << "L:d/x.tmp:IGNORE R:d:META";
        QTest::newRow("excluded server file unchanged inside a changed folder")
            << QByteArray("d/ d/x.tmp d/y") << QByteArray("d/ d/x.tmp d/y") << QByteArray("d/ d/x.tmp d/y@v2") << none
            << "L:d/x.tmp:IGNORE R:d:META R:d/x.tmp:IGNORE R:d/y:SYNC";
        // Left out for the length of its name and not for a pattern, and treated alike: the entry
        // is ignored and its folder settles.
        QTest::newRow("server file with a name too long inside a folder")
            << QByteArray("d/") << QByteArray("d/") << QByteArray("d/ d/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") << none << "R:d:META R:d/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:IGNORE";
        // One IGNORE on the folder covers what is below it. Its contents are not read, so no entry
        // of theirs can show up in the expectation.
        QTest::newRow("excluded local folder, server removed it")
            << QByteArray("d.tmp/ d.tmp/x") << QByteArray("d.tmp/ d.tmp/x") << none << none << "L:d.tmp:IGNORE";
        // Found by the seeded explorer (seeds 111, 206, 296, 741, 744): a server folder that did not change since
        // the run that met an excluded name in it is taken from the journal, and the record of that name with it.
        // That entry is left out as a listed one is: nothing is removed for it on either side.
        QTest::newRow("excluded file gone here, its server folder taken from the journal")
            << QByteArray("a/ a/j.tmp") << QByteArray("a/") << QByteArray("a/ a/j.tmp") << none << "R:a/j.tmp:IGNORE";
        QTest::newRow("excluded file renamed here in case only, its server folder taken from the journal")
            << QByteArray("a/ a/j.tmp@n2") << QByteArray("a/ a/J.tmp@n2") << QByteArray("a/ a/j.tmp@n2") << none
            << "L:a/J.tmp:IGNORE R:a/j.tmp:IGNORE";
        QTest::newRow("excluded folder gone here, its server folder taken from the journal")
            << QByteArray("B/ B/k.tmp/ B/k.tmp/C") << QByteArray("B/") << QByteArray("B/ B/k.tmp/ B/k.tmp/C") << none
            << "R:B/k.tmp:IGNORE";
        // A link is not followed and not replaced. It blocks the whole server folder, even with a
        // changed file inside: carried out, that download would have to go through the link or
        // over it.
        QTest::newRow("local link in place of a server folder")
            << QByteArray("d/ d/x") << QByteArray("d@link") << QByteArray("d/ d/x@v2") << none << "L:d:IGNORE R:d:IGNORE";
        QTest::newRow("hidden entries when hidden files are ignored")
            << QByteArray(".h") << QByteArray(".h .n") << QByteArray(".h@v2 .r") << QByteArray("hidden")
            << "L:.h:IGNORE L:.n:IGNORE R:.h:IGNORE R:.r:IGNORE";
        QTest::newRow("hidden entries sync otherwise") << QByteArray(".h") << QByteArray(".h .n") << QByteArray(".h@v2") << none
                                                       << "L:.n:NEW R:.h:SYNC";
        // The tree text separates its entries by spaces, so a space inside a name is written as
        // %20. The expected text has the plain name.
        QTest::newRow("conflict copy without server support")
            << none << QByteArray("a%20(conflict%202024-01-02%20030405).txt") << none << none
            << "L:a (conflict 2024-01-02 030405).txt:IGNORE";
        QTest::newRow("conflict copy with server support")
            << none << QByteArray("a%20(conflict%202024-01-02%20030405).txt") << none << QByteArray("conflicts")
            << "L:a (conflict 2024-01-02 030405).txt:NEW";

        // Unknown subtrees are never taken as removed.
        QTest::newRow("unreadable local folder") << QByteArray("d/ d/x d/y") << QByteArray("d/@unk d/x d/y")
                                                 << QByteArray("d/ d/x@v2 d/y d/n") << none << "L:d:IGNORE R:d:IGNORE";
        // A folder that cannot be read may hold local changes. The server's removal is not carried
        // out while that is unknown.
        QTest::newRow("unreadable local folder the server removed") << QByteArray("d/ d/x") << QByteArray("d/@unk d/x") << none
                                                                    << none << "L:d:IGNORE";
        // Locally unk makes a folder unreadable, on the server it makes the listing fail. Here the
        // edits below d wait: neither the changed d/x nor the new d/n goes up against a server
        // state nobody could see.
        QTest::newRow("unavailable server folder") << QByteArray("d/ d/x d/y") << QByteArray("d/ d/x@v2 d/n") << QByteArray("d/@unk")
                                                   << none << "L:d:IGNORE R:d:IGNORE";
        // d/x is gone here, which would normally remove it on the server. Without a listing it
        // cannot be told whether the server changed it meanwhile, so the removal waits.
        QTest::newRow("forbidden server folder, local removals") << QByteArray("d/ d/x") << QByteArray("d/") << QByteArray("d/@forb")
                                                                 << none << "L:d:IGNORE R:d:IGNORE";
        // A folder that may be read but not searched gives its names away and refuses everything
        // else about them. d/a is therefore known to exist and must be taken neither for removed
        // nor for unchanged, although version 2 waits on the server.
        QTest::newRow("unstatable local file") << QByteArray("d/ d/a") << QByteArray("d/@noexec d/a") << QByteArray("d/ d/a@v2")
                                               << none << "L:d/a:ERROR";

        // Selective sync.
        QTest::newRow("black-listed folder goes locally") << QByteArray("b/ b/x c") << QByteArray("b/ b/x c") << QByteArray("b/ b/x c")
                                                          << QByteArray("black=b") << "L:b:REMOVE L:b/x:REMOVE";
        // Leaving a folder out removes the local copy only where the server still has the same.
        // The edited b/x goes up with its folder; b/y is unchanged and goes.
        QTest::newRow("black-listed folder keeps local changes")
            << QByteArray("b/ b/x b/y") << QByteArray("b/ b/x@v2 b/y") << QByteArray("b/ b/x b/y") << QByteArray("black=b")
            << "L:b:NEW L:b/x:NEW L:b/y:REMOVE";
        // The server's d has not changed and is taken from the journal. The black list must be
        // applied to those entries as well as to listed ones, or d/b would stay here.
        QTest::newRow("black-listed folder inside an unchanged folder")
            << QByteArray("d/ d/b/ d/b/x d/y") << QByteArray("d/ d/b/ d/b/x d/y") << QByteArray("d/ d/b/ d/b/x d/y")
            << QByteArray("black=d/b") << "L:d/b:REMOVE L:d/b/x:REMOVE";
        // The black list names p, and the server calls the folder q by now. It is still the one
        // the user left out, so nothing of it comes down under the new name.
        QTest::newRow("black-listed folder moved on the server stays out")
            << QByteArray("p/@n1 p/x@n2") << none << QByteArray("q/@n1 q/x@n2") << QByteArray("black=p") << "";
        QTest::newRow("new big folder left out") << none << none << QByteArray("big/ big/x s/ s/y") << QByteArray("big=big")
                                                 << "R:s:NEW R:s/y:NEW";

        // Local discovery from the journal.
        QTest::newRow("style 1 takes unchanged folders from the journal")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x@v2") << QByteArray("d/ d/x") << QByteArray("style1") << "";
        // The same edit as in the row before, where it went unseen because d came from the
        // journal. Naming d makes the update read it from the disk, and the edit is found.
        QTest::newRow("style 1 reads the folders it is told to")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x@v2") << QByteArray("d/ d/x") << QByteArray("style1 disk=d") << "L:d/x:SYNC";
        // No disk= word is given, yet d is read. Its records alone would show an unchanged folder
        // that may be removed; since removing it deletes files, the disk has to be asked first,
        // and there d/x has changed.
        QTest::newRow("style 1 reads a folder the server removed")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x@v2") << none << QByteArray("style1") << "L:d:NEW L:d/x:NEW";
        // Here, too, the server's change makes the update read the folder. Otherwise the
        // unreported local d/n would first be met when the download arrives under its name.
        QTest::newRow("style 1 reads a folder the server added to")
            << QByteArray("d/") << QByteArray("d/ d/n") << QByteArray("d/ d/n@v2") << QByteArray("style1") << "R:d:META R:d/n:CONFLICT";
        QTest::newRow("style 1 reads a file the server changed")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x@v2") << QByteArray("d/ d/x@v3") << QByteArray("style1")
            << "R:d:META R:d/x:CONFLICT";

        // Moves.
        QTest::newRow("local file move") << QByteArray("a@n5") << QByteArray("b@n5") << QByteArray("a@n5") << none << "R:a:RENAME>b";
        // The target folder is new as well. It is made on the server through its own NEW, and the
        // file is then renamed into it instead of being sent again.
        QTest::newRow("local file move into a new folder")
            << QByteArray("a@n5") << QByteArray("n/ n/b@n5") << QByteArray("a@n5") << none << "L:n:NEW R:a:RENAME>n/b";
        // The inode still says that b was a, but time and size do not. A file both moved and
        // changed is sent as new, and the old name is removed.
        QTest::newRow("local file move with a change") << QByteArray("a@n5") << QByteArray("b@n5,v2") << QByteArray("a@n5") << none
                                                       << "L:b:NEW R:a:REMOVE";
        // The flag alt gives other bytes of the same size and time. With the inode of a removed
        // file they look exactly like a move, and only reading the content shows another file.
        // Followed as a move, the server would keep the old bytes under the new name.
        QTest::newRow("new file with a removed file's inode, size and time") << QByteArray("a@n5") << QByteArray("b@n5,alt")
                                                                             << QByteArray("a@n5") << none << "L:b:NEW R:a:REMOVE";
        // Renaming the server's a would carry version 2 to b, where the file here still has
        // version 1. Both are kept instead: b goes up and the changed a comes down.
        QTest::newRow("local file move, server changed the source") << QByteArray("a@n5") << QByteArray("b@n5")
                                                                    << QByteArray("a@n5,v2") << none << "L:b:NEW R:a:NEW";
        QTest::newRow("local file move, server removed the source") << QByteArray("a@n5") << QByteArray("b@n5") << none << none
                                                                    << "L:b:NEW";
        // Moved onto a name the server gave a new entry meanwhile: the server's entry wins the name, the moved one
        // is set aside as a conflict copy, and its source is never removed. A server that takes the copy gets it,
        // and the next run moves the source there; otherwise the source comes back.
        QTest::newRow("local file move, server has the target") << QByteArray("a@n5") << QByteArray("b@n5")
                                                                << QByteArray("a@n5 b@n7") << none << "R:a:NEW R:b:CONFLICT";
        QTest::newRow("local file move, server has the target, takes conflict copies")
            << QByteArray("a@n5") << QByteArray("b@n5") << QByteArray("a@n5 b@n7") << QByteArray("conflicts") << "R:b:CONFLICT";
        QTest::newRow("local file move, server has a folder at the target")
            << QByteArray("a@n5") << QByteArray("b@n5") << QByteArray("a@n5 b/@n7 b/y") << none << "R:a:NEW R:b:CONFLICT R:b/y:NEW";
        // Nothing can be renamed onto the server's file q. The folder here is set aside whole, and
        // p comes down again complete, so that the server's copy of its contents is neither moved
        // nor removed.
        QTest::newRow("local folder move, server has a file at the target")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2") << QByteArray("p/@n1 p/x@n2 q@n7") << none
            << "R:p:NEW R:p/x:NEW R:q:CONFLICT";
        QTest::newRow("local folder move, server has a file at the target, takes conflict copies")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2") << QByteArray("p/@n1 p/x@n2 q@n7") << QByteArray("conflicts")
            << "R:q:CONFLICT";
        // The name of the folder is no obstacle, as folders merge. Only q/x is taken: that file is
        // a conflict and its source p/x comes back, while p/y has a free place in q and is moved
        // there.
        QTest::newRow("local folder move, the server's new folder of that name has a file of the same name")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3 q/ q/x@n7")
            << none << "R:p:NEW R:p/x:NEW R:p/y:RENAME>q/y R:q:META R:q/x:CONFLICT";
        // What the run after the conflict sees: q is recorded as the server's file, and the folder
        // that was p has its copy name. By its inode it is still the recorded p, so the server
        // renames p to the copy's name and nothing is uploaded.
        QTest::newRow("the next run finds the conflict copy of a folder moved onto a taken name")
            << QByteArray("p/@n1 p/x@n2 q@n7") << QByteArray("q@n7 q%20(conflict%202024-01-02%20030405)/@n1 q%20(conflict%202024-01-02%20030405)/x@n2")
            << QByteArray("p/@n1 p/x@n2 q@n7") << QByteArray("conflicts")
            << "R:p:RENAME>q (conflict 2024-01-02 030405) R:p/x:RENAME>q (conflict 2024-01-02 030405)/x";
        // The tree language gives the two records one server file id as well, which only a run cut short leaves:
        // neither record is believed then, and a comes back rather than go from the server on their word.
        QTest::newRow("hard links are no move") << QByteArray("a@n5 c@n5") << QByteArray("b@n5 c@n5") << QByteArray("a@n5 c@n5")
                                                << none << "L:b:NEW R:a:NEW R:c:CONFLICT";
        // On the server the tag stands for the file id. A known id under a new path is a move,
        // here one to be repeated on the local entry.
        QTest::newRow("server file move") << QByteArray("a@n5") << QByteArray("a@n5") << QByteArray("b@n5") << none << "L:a:RENAME>b";
        QTest::newRow("server file move with a change") << QByteArray("a@n5") << QByteArray("a@n5") << QByteArray("b@n5,v2") << none
                                                        << "L:a:REMOVE R:b:NEW";
        // The edited file here is no longer the one that was moved on the server. Each side's file
        // is new to the other, and both names exist afterwards.
        QTest::newRow("server file move, local change of the source") << QByteArray("a@n5") << QByteArray("a@n5,v2")
                                                                       << QByteArray("b@n5") << none << "L:a:NEW R:b:NEW";
        // An entry of an encrypted folder that another client put into a plain folder is stored encrypted there:
        // nothing of it comes down, and the readable copy it was moved away from stays while unchanged.
        QTest::newRow("encrypted file moved on the server into a plain folder")
            << QByteArray("e/ e/a@n5,enc e/k@enc p/") << QByteArray("e/ e/a@n5 e/k p/") << QByteArray("e/ e/k@enc p/ p/enc-a@n5") << none
            << "L:e/a:IGNORE R:p/enc-a:IGNORE";
        // The copy has an id of its own and the original is still in its place, so there is no
        // move to follow. Only the copy is left out.
        QTest::newRow("encrypted file copied on the server into a plain folder")
            << QByteArray("e/ e/a@n5,enc p/") << QByteArray("e/ e/a@n5 p/") << QByteArray("e/ e/a@n5,enc p/ p/enc-a@n6") << none
            << "R:p/enc-a:IGNORE";
        // The file here was edited after the last run and is the only one with that content. It
        // goes up again to its old place, into the encrypted folder; the entry in the plain folder
        // still does not come down.
        QTest::newRow("encrypted file moved on the server into a plain folder, changed here")
            << QByteArray("e/ e/a@n5,enc e/k@enc p/") << QByteArray("e/ e/a@n5,v2 e/k p/") << QByteArray("e/ e/k@enc p/ p/enc-a@n5")
            << none << "L:e/a:NEW R:e:META R:p/enc-a:IGNORE";
        QTest::newRow("encrypted folder moved on the server into a plain folder")
            << QByteArray("e/ e/s/@n5,enc e/s/x@enc p/") << QByteArray("e/ e/s/@n5 e/s/x p/") << QByteArray("e/ p/ p/enc-s/@n5 p/enc-s/enc-x")
            << none << "L:e/s:IGNORE R:p/enc-s:IGNORE";
        // Within the encrypted folder the entry is wanted, so it is not ignored. It is still not
        // renamed here: the old file goes and the new one comes down.
        QTest::newRow("encrypted file moved on the server within the encrypted folder")
            << QByteArray("e/ e/a@n5,enc e/k@enc") << QByteArray("e/ e/a@n5 e/k") << QByteArray("e/ e/k@enc e/s/ e/s/enc-a@n5") << none
            << "L:e/a:REMOVE R:e:META R:e/s:NEW R:e/s/enc-a:NEW";
        // Every entry in the folder carries its own RENAME with the full target. The server does
        // the move once, for p; the others say which record belongs to which new place.
        QTest::newRow("local folder move") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4") << QByteArray("q/@n1 q/x@n2 q/s/@n3 q/s/y@n4")
                                           << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4") << none
                                           << "R:p:RENAME>q R:p/s:RENAME>q/s R:p/s/y:RENAME>q/s/y R:p/x:RENAME>q/x";
        // p/x has no instruction on purpose. The rename of p takes it to q/x, where the edited
        // file is then uploaded over it; a REMOVE of its own would delete the place the upload
        // goes to.
        QTest::newRow("local folder move with a local edit inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3") << none
            << "L:q/x:NEW R:p:RENAME>q R:p/y:RENAME>q/y";
        QTest::newRow("local folder move with local additions and removals")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/z") << QByteArray("p/@n1 p/x@n2 p/y@n3") << none
            << "L:q/z:NEW R:p:RENAME>q R:p/x:RENAME>q/x R:p/y:REMOVE";
        // Each entry is named as its own tree has it: on the server the new file is still p/w, and
        // here the removed one is already q/y. Both end up inside q, since the rename of p comes
        // with them.
        QTest::newRow("local folder move with server additions and removals")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/w") << none
            << "L:q/y:REMOVE R:p:RENAME>q R:p/w:NEW R:p/x:RENAME>q/x";
        // The download of p/x is planned at the server's old path and arrives at q/x. The move and
        // the edit are both followed, which spares sending or fetching the rest of the folder.
        QTest::newRow("local folder move, server changed a file inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1 p/x@n2,v2 p/y@n3") << none
            << "R:p:RENAME>q R:p/x:SYNC R:p/y:RENAME>q/y";
        QTest::newRow("local folder move, changed on both sides inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,v3") << QByteArray("p/@n1 p/x@n2,v2") << none
            << "R:p:RENAME>q R:p/x:CONFLICT";
        // The file is gone here, but the server has a version this client never saw. The change
        // wins over the removal inside a moved folder too, so p/x is NEW.
        QTest::newRow("local folder move, local removal of a file the server changed")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/y@n3") << QByteArray("p/@n1 p/x@n2,v2 p/y@n3") << none
            << "R:p:RENAME>q R:p/x:NEW R:p/y:RENAME>q/y";
        QTest::newRow("local folder move with a file renamed inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/z@n2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3") << none
            << "R:p:RENAME>q R:p/x:RENAME>q/z R:p/y:RENAME>q/y";
        // A file the other side moved on inside the folder meanwhile follows as a move at the folder's new place,
        // in the folder or a subfolder that moves along; changed on the mover's side, it is no move.
        QTest::newRow("local folder move, server renamed a file inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1 p/z@n2 p/y@n3") << none
            << "L:q/x:RENAME>q/z R:p:RENAME>q R:p/y:RENAME>q/y";
        // The moves cross: the folder's is carried by the local tree, which has yet to follow, the
        // file's by the server tree. That the latter is written from q/x to q/z shows that it is
        // meant inside the folder's new place.
        QTest::newRow("server folder move, local file renamed inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("p/@n1 p/z@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << none
            << "L:p:RENAME>q L:p/y:RENAME>q/y R:q/x:RENAME>q/z";
        QTest::newRow("server folder move, local file moved into a subfolder inside")
            << QByteArray("p/@n1 p/s/@n2 p/x@n3") << QByteArray("p/@n1 p/s/@n2 p/s/z@n3") << QByteArray("q/@n1 q/s/@n2 q/x@n3") << none
            << "L:p:RENAME>q L:p/s:RENAME>q/s R:q/x:RENAME>q/s/z";
        // The server already has another q/z, so the rename of q/x cannot be repeated there. The
        // two files named z meet as a conflict, and q/x goes, as its content lives on in the file
        // here.
        QTest::newRow("server folder move, local file renamed inside onto a name the server took")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/z@n2") << QByteArray("q/@n1 q/x@n2 q/z") << none
            << "L:p:RENAME>q R:q/x:REMOVE R:q/z:CONFLICT";
        // The file here was renamed and the one on the server edited. Neither may be lost to the
        // other, so both go across as new and nothing is removed.
        QTest::newRow("server folder move, local file renamed inside, changed on the server")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/z@n2") << QByteArray("q/@n1 q/x@n2,v2") << none
            << "L:p:RENAME>q L:p/z:NEW R:q/x:NEW";
        // A subfolder the other side moved on inside the folder follows the same way, with all it holds, as it was.
        QTest::newRow("local folder move, server renamed a subfolder inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << QByteArray("q/@n1 q/s/@n2 q/s/x@n3 q/y@n4")
            << QByteArray("p/@n1 p/t/@n2 p/t/x@n3 p/y@n4") << none
            << "L:q/s:RENAME>q/t L:q/s/x:RENAME>q/t/x R:p:RENAME>q R:p/y:RENAME>q/y";
        QTest::newRow("server folder move, local subfolder moved into another one inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/u/@n4") << QByteArray("p/@n1 p/u/@n4 p/u/s/@n2 p/u/s/x@n3")
            << QByteArray("q/@n1 q/s/@n2 q/s/x@n3 q/u/@n4") << none
            << "L:p:RENAME>q L:p/u:RENAME>q/u R:q/s:RENAME>q/u/s R:q/s/x:RENAME>q/u/s/x";
        // Core seed 5305031, shrunk: a subfolder that could not follow left its pairs for the file that could, which
        // then planned the subfolder's own folder onto the file's new name.
        QTest::newRow("explored: local folder move, server moved a subfolder with a new file on inside, and a file out of another")
            << QByteArray("A/@n1 A/B/@n2 A/B/B/@n3 A/D/@n4 A/D/y.txt@n5") << QByteArray("a/@n1 a/B/@n2 a/B/B/@n3 a/D/@n4 a/D/y.txt@n5")
            << QByteArray("A/@n1 A/D/@n4 A/a/@n2 A/a/B/@n3 A/a/x@v2 A/y.txt@n5") << none
            << "L:a/B:REMOVE L:a/B/B:REMOVE L:a/D/y.txt:RENAME>a/y.txt R:A:RENAME>a R:A/D:RENAME>a/D R:A/a:NEW R:A/a/B:NEW R:A/a/x:NEW";
        // One edited file inside the renamed subfolder is enough to treat that subfolder as a
        // removal and a new folder. The outer move does not depend on it and is followed all the
        // same.
        QTest::newRow("local folder move, server renamed a subfolder inside and changed a file in it: no move inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/s/@n2 q/s/x@n3")
            << QByteArray("p/@n1 p/t/@n2 p/t/x@v2,n3") << none << "L:q/s:REMOVE L:q/s/x:REMOVE R:p:RENAME>q R:p/t:NEW R:p/t/x:NEW";
        // The file added here keeps q/s: it is made anew on the server for q/s/n, while q/s/x
        // goes, since the server holds it at p/t/x now.
        QTest::newRow("local folder move, server renamed a subfolder inside, a file added in it here: no move inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/s/@n2 q/s/x@n3 q/s/n")
            << QByteArray("p/@n1 p/t/@n2 p/t/x@n3") << none << "L:q/s:NEW L:q/s/n:NEW L:q/s/x:REMOVE R:p:RENAME>q R:p/t:NEW R:p/t/x:NEW";
        QTest::newRow("local folder move with a subfolder renamed inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << QByteArray("q/@n1 q/t/@n2 q/t/x@n3 q/y@n4")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << none
            << "R:p:RENAME>q R:p/s:RENAME>q/t R:p/s/x:RENAME>q/t/x R:p/y:RENAME>q/y";
        // Below a subfolder that the side keeping the old name removed, an entry that the mover replaced by another
        // kind is a change there: the subfolder stays for it, as it would on its own, and the folder's move goes on.
        // Core seed 6830 and more: the move was undone, and what else the subfolder held came back.
        QTest::newRow("server folder move, a subfolder removed here, a file in it replaced by a folder on the server")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("p/@n1") << QByteArray("q/@n1 q/s/@n2 q/s/x/") << none
            << "L:p:RENAME>q R:q/s:NEW R:q/s/x:NEW";
        QTest::newRow("server folder move, a subfolder removed here, a folder in it replaced by a file on the server")
            << QByteArray("p/@n1 p/s/@n2 p/s/x/@n3 p/s/x/y@n4") << QByteArray("p/@n1") << QByteArray("q/@n1 q/s/@n2 q/s/x")
            << none << "L:p:RENAME>q R:q/s:NEW R:q/s/x:NEW";
        // Inside the subfolder each entry is decided for itself: the replaced q/s/x is a change
        // and comes down, q/s/z is as recorded and follows the removal made here.
        QTest::newRow("server folder move, a subfolder removed here, a file in it replaced on the server, another not")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/s/z@n4") << QByteArray("p/@n1") << QByteArray("q/@n1 q/s/@n2 q/s/x/ q/s/z@n4")
            << none << "L:p:RENAME>q R:q/s:NEW R:q/s/x:NEW R:q/s/z:REMOVE";
        QTest::newRow("local folder move, a subfolder removed on the server, a file in it replaced by a folder here")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/s/@n2 q/s/x/ q/s/x/y") << QByteArray("p/@n1") << none
            << "L:q/s:NEW L:q/s/x:NEW L:q/s/x/y:NEW R:p:RENAME>q";
        // A subfolder moved on inside onto a name where the other side made a folder merges with it, as anywhere else:
        // the folder's move is carried out, and the subfolder's old place goes on the other side.
        // Core seed 9282, shrunk: the folder's move was undone, all it held sent anew.
        QTest::newRow("explored: local folder move, a subfolder renamed inside onto the name of one made on the server")
            << QByteArray("A/ A/D/@n2 A/D/C/@n3 A/D/C/a/@n4") << QByteArray("A/ A/B/@n2 A/B/C/@n3 A/B/C/B/@n4")
            << QByteArray("A/ A/D/@n2 A/D/C/@n3 A/D/C/B/ A/D/C/a/@n4") << none
            << "R:A/D:RENAME>A/B R:A/D/C:RENAME>A/B/C R:A/D/C/B:META R:A/D/C/a:REMOVE";
        // Core seed 45768, shrunk: both sides moved A into C, the journal not told, then the server renamed C to A.
        QTest::newRow("explored: server folder move onto the name of a folder that both sides moved into it")
            << QByteArray("A/@n1 C/@n2") << QByteArray("C/@n2 C/C/@n1") << QByteArray("A/@n2 A/C/@n1") << none
            << "L:C:RENAME>A R:A/C:META";
        // The server made a folder with the very name the subfolder took here. Two folders merge,
        // so p/t gets META, q/t/x is uploaded into it and p/t/y comes down. No rename is possible
        // onto a name in use, hence the removal of p/s.
        QTest::newRow("local folder move, a subfolder with a file renamed inside onto the name of one made on the server")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/t/@n2 q/t/x@n3")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/t/ p/t/y") << none
            << "L:q/t/x:NEW R:p:RENAME>q R:p/s:REMOVE R:p/s/x:REMOVE R:p/t:META R:p/t/y:NEW";
        QTest::newRow("server folder move, a subfolder with a file renamed inside onto the name of one made here")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/t/ p/t/y")
            << QByteArray("q/@n1 q/t/@n2 q/t/x@n3") << none
            << "L:p:RENAME>q L:p/s:REMOVE L:p/s/x:REMOVE L:p/t/y:NEW R:q/t:META R:q/t/x:NEW";
        // A subfolder moved inside onto the name of one that the mover removed and the other side renamed: it is
        // another folder than that record's, and follows its own move (taken for the record's, it was removed on
        // both sides).
        QTest::newRow("local folder move, a subfolder inside moved onto the name of one the server renamed")
            << QByteArray("a/@n1 a/D/@n2 a/a/@n3") << QByteArray("A/@n1 A/a/@n2") << QByteArray("a/@n1 a/A/@n3 a/D/@n2") << none
            << "R:a:RENAME>A R:a/A:NEW R:a/D:RENAME>A/a";
        QTest::newRow("server folder move, a subfolder inside moved onto the name of one renamed here, with a file")
            << QByteArray("a/@n1 a/D/@n2 a/D/f@n4 a/a/@n3") << QByteArray("a/@n1 a/A/@n3 a/D/@n2 a/D/f@n4")
            << QByteArray("A/@n1 A/a/@n2 A/a/f@n4") << none << "L:a:RENAME>A L:a/A:NEW L:a/D:RENAME>A/a L:a/D/f:RENAME>A/a/f";
        QTest::newRow("local folder move, a subfolder inside moved with its file onto the name of one moved out and removed there")
            << QByteArray("D/@n1 D/A/@n2 D/A/y.txt@n3 D/C/@n4 D/C/y.txt@v2,n5")
            << QByteArray("c/@n4 c/D/@n1 c/D/C/@n2 c/D/C/y.txt@n3 c/y.txt@v2,n5") << QByteArray("D/@n1 D/A/@n2 D/A/y.txt@n3") << none
            << "L:c:NEW L:c/y.txt:NEW R:D:RENAME>c/D R:D/A:RENAME>c/D/C R:D/A/y.txt:RENAME>c/D/C/y.txt";
        // s left the folder that was itself renamed. The outer move is followed; for the inner one
        // the files go up at t as new and the old place is removed, which costs a transfer but
        // leaves each item with one instruction.
        QTest::newRow("local folder move with a subfolder moved out of it")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << QByteArray("q/@n1 q/y@n4 t/@n2 t/x@n3")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << none
            << "L:t:NEW L:t/x:NEW R:p:RENAME>q R:p/s:REMOVE R:p/s/x:REMOVE R:p/y:RENAME>q/y";
        // Entries that moved up a level but stayed inside the moved folder are followed one by
        // one. p/s/d becomes q/d and p/t/z becomes q/z, although their old parents moved as well.
        QTest::newRow("local folder move with moves up out of its subfolders")
            << QByteArray("p/@n1 p/s/@n2 p/s/d/@n3 p/s/d/x@n4 p/t/@n5 p/t/z@n6")
            << QByteArray("q/@n1 q/s/@n2 q/d/@n3 q/d/x@n4 q/t/@n5 q/z@n6")
            << QByteArray("p/@n1 p/s/@n2 p/s/d/@n3 p/s/d/x@n4 p/t/@n5 p/t/z@n6") << none
            << "R:p:RENAME>q R:p/s:RENAME>q/s R:p/s/d:RENAME>q/d R:p/s/d/x:RENAME>q/d/x R:p/t:RENAME>q/t R:p/t/z:RENAME>q/z";
        // p/n and q/n are the same place once the folder's move is taken into account. Compared by
        // path alone they would look like two new files, and one would land on the other.
        QTest::newRow("local folder move, same name added on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/n") << QByteArray("p/@n1 p/x@n2 p/n") << none
            << "R:p:RENAME>q R:p/n:CONFLICT R:p/x:RENAME>q/x";
        QTest::newRow("local folder move, same folder name added on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/n/ q/n/a") << QByteArray("p/@n1 p/x@n2 p/n/ p/n/b") << none
            << "L:q/n/a:NEW R:p:RENAME>q R:p/n:META R:p/n/b:NEW R:p/x:RENAME>q/x";
        // An excluded entry in the folder does not stand in the way of its move. The server
        // carries it along, and the plan only has to leave it alone.
        QTest::newRow("local folder move, excluded file inside on the server")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2") << QByteArray("p/@n1 p/x@n2 p/i.tmp") << none
            << "R:p:RENAME>q R:p/i.tmp:IGNORE R:p/x:RENAME>q/x";
        QTest::newRow("local folder move with an excluded file inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/i.tmp") << QByteArray("p/@n1 p/x@n2") << none
            << "L:q/i.tmp:IGNORE R:p:RENAME>q R:p/x:RENAME>q/x";
        // A file that kept its name in a moved folder is what its record says by the same rules as one that stayed.
        QTest::newRow("local folder move, record as new as a file inside, other bytes of the same size and time")
            << QByteArray("p/@n1 p/x@n2,fresh p/y@n3") << QByteArray("q/@n1 q/x@n2,alt q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3")
            << none << "L:q/x:NEW R:p:RENAME>q R:p/y:RENAME>q/y";
        // The record is no older than the file, so the content is read before the file is called
        // unchanged. The bytes agree, and the move is followed for the file as well.
        QTest::newRow("local folder move, record as new as a file inside, same bytes")
            << QByteArray("p/@n1 p/x@n2,fresh") << QByteArray("q/@n1 q/x@n2") << QByteArray("p/@n1 p/x@n2") << none
            << "R:p:RENAME>q R:p/x:RENAME>q/x";
        QTest::newRow("local folder move, a file inside saved anew with other bytes of the same size and time")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,meta,alt") << QByteArray("p/@n1 p/x@n2") << none
            << "L:q/x:NEW R:p:RENAME>q";
        // Another inode would mean another file if it were a matter of ids only. The file has the
        // name and the bytes of the record at the folder's old place, so it counts as that file.
        QTest::newRow("local folder move, a file inside saved anew with the same bytes")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,meta") << QByteArray("p/@n1 p/x@n2") << none
            << "R:p:RENAME>q R:p/x:RENAME>q/x";
        // A file saved anew in a moved folder is measured against the record of its name in the folder's old
        // place, whatever inode it got: a removed file's, handed out again, or one no record has.
        QTest::newRow("local folder move, a file inside saved anew on the inode of a file removed elsewhere")
            << QByteArray("h@n3,v2 p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n3,alt") << QByteArray("h@n3,v2 p/@n1 p/x@n2") << none
            << "L:q/x:NEW R:h:REMOVE R:p:RENAME>q";
        QTest::newRow("local folder move, a file inside saved anew on the inode of a file removed elsewhere, same size and time")
            << QByteArray("h@n3 p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n3,alt") << QByteArray("h@n3 p/@n1 p/x@n2") << none
            << "L:q/x:NEW R:h:REMOVE R:p:RENAME>q";
        QTest::newRow("local folder move, a file inside saved anew with the same bytes on the inode of a file removed elsewhere")
            << QByteArray("h@n3,v2 p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n3") << QByteArray("h@n3,v2 p/@n1 p/x@n2") << none
            << "R:h:REMOVE R:p:RENAME>q R:p/x:RENAME>q/x";
        // The subfolder was made again with a new inode under its old name. It is paired with p/s
        // by its place; the file in it has equal size and time but other bytes, and goes up.
        QTest::newRow("local folder move, a subfolder inside made anew with a file of the same size and time")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << QByteArray("q/@n1 q/s/@n4 q/s/x@n5,alt") << QByteArray("p/@n1 p/s/@n2 p/s/x@n3") << none
            << "L:q/s/x:NEW R:p:RENAME>q R:p/s:RENAME>q/s";
        // A new time with the same content does not undo the pairing, and the file goes along with
        // the folder instead of being uploaded.
        QTest::newRow("local folder move, a file inside touched")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,touch") << QByteArray("p/@n1 p/x@n2") << none
            << "R:p:RENAME>q R:p/x:RENAME>q/x";
        QTest::newRow("local folder move, record as new as a file in a subfolder, other bytes")
            << QByteArray("p/@n1 p/s/@n3 p/s/x@n2,fresh") << QByteArray("q/@n1 q/s/@n3 q/s/x@n2,alt")
            << QByteArray("p/@n1 p/s/@n3 p/s/x@n2") << none << "L:q/s/x:NEW R:p:RENAME>q R:p/s:RENAME>q/s";
        QTest::newRow("local folder move out of its parent, a file inside touched")
            << QByteArray("C/ C/a/@n2 C/a/X@n3") << QByteArray("C/ a/@n2 a/X@n3,touch") << QByteArray("C/ C/a/@n2 C/a/X@n3") << none
            << "R:C/a:RENAME>a R:C/a/X:RENAME>a/X";
        // Both folder names exist on both sides after the swap, so the folders themselves need no
        // instruction and only their files change places. q/y is renamed to p/y. The former p/x
        // was edited within its recorded second: it goes up as q/x, and the server's old one is
        // removed.
        QTest::newRow("folder names swapped, record as new as a file inside, other bytes")
            << QByteArray("p/@n1 p/x@n2,fresh q/@n3 q/y@n4") << QByteArray("p/@n3 p/y@n4 q/@n1 q/x@n2,alt")
            << QByteArray("p/@n1 p/x@n2 q/@n3 q/y@n4") << none << "L:q/x:NEW R:p/x:REMOVE R:q/y:RENAME>p/y";
        QTest::newRow("server folder move") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4")
                                            << QByteArray("q/@n1 q/x@n2 q/s/@n3 q/s/y@n4") << none
                                            << "L:p:RENAME>q L:p/s:RENAME>q/s L:p/s/y:RENAME>q/s/y L:p/x:RENAME>q/x";
        // Four independent changes around one move: l was added here and goes up, r was added
        // there and comes down, y was removed there and goes here, z was removed here and goes
        // there. Only x is renamed along with p.
        QTest::newRow("server folder move with additions and removals on both sides")
            << QByteArray("p/@n1 p/x@n2 p/y@n3 p/z@n4") << QByteArray("p/@n1 p/x@n2 p/y@n3 p/l")
            << QByteArray("q/@n1 q/x@n2 q/z@n4 q/r") << none
            << "L:p:RENAME>q L:p/l:NEW L:p/x:RENAME>q/x L:p/y:REMOVE R:q/r:NEW R:q/z:REMOVE";
        QTest::newRow("server folder move, server changed a file inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,v2") << none
            << "L:p:RENAME>q R:q/x:SYNC";
        QTest::newRow("server folder move, same name added on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/n") << QByteArray("q/@n1 q/x@n2 q/n") << none
            << "L:p:RENAME>q L:p/x:RENAME>q/x R:q/n:CONFLICT";
        // The folder n is new on both sides and merges at q/n. Its files are sorted out one level
        // further down: a goes up, b comes down and c, made on both sides, is a conflict.
        QTest::newRow("server folder move, same folder name added on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/n/ p/n/a p/n/c")
            << QByteArray("q/@n1 q/x@n2 q/n/ q/n/b q/n/c") << none
            << "L:p:RENAME>q L:p/n/a:NEW L:p/x:RENAME>q/x R:q/n:META R:q/n/b:NEW R:q/n/c:CONFLICT";
        QTest::newRow("server folder move, excluded file inside here")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/i.tmp") << QByteArray("q/@n1 q/x@n2") << none
            << "L:p:RENAME>q L:p/i.tmp:IGNORE L:p/x:RENAME>q/x";
        // As a folder it carries one IGNORE for itself and none for p/c.tmp/y. It moves on with p,
        // as it is part of that folder on the disk.
        QTest::newRow("server folder move, excluded folder inside here")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/c.tmp/ p/c.tmp/y") << QByteArray("q/@n1 q/x@n2") << none
            << "L:p:RENAME>q L:p/c.tmp:IGNORE L:p/x:RENAME>q/x";
        QTest::newRow("server folder move, excluded file on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/i.tmp") << QByteArray("q/@n1 q/x@n2 q/i.tmp") << none
            << "L:p:RENAME>q L:p/i.tmp:IGNORE L:p/x:RENAME>q/x R:q/i.tmp:IGNORE";
        // L:p/x is planned under the name the file has before the rename; the upload goes to q/x.
        QTest::newRow("server folder move, local edit inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2,v2") << QByteArray("q/@n1 q/x@n2") << none
            << "L:p:RENAME>q L:p/x:SYNC";
        QTest::newRow("server folder move with a file renamed inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/z@n2 q/y@n3") << none
            << "L:p:RENAME>q L:p/x:RENAME>q/z L:p/y:RENAME>q/y";
        QTest::newRow("server folder move with a subfolder renamed inside")
            << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4") << QByteArray("p/@n1 p/s/@n2 p/s/x@n3 p/y@n4")
            << QByteArray("q/@n1 q/t/@n2 q/t/x@n3 q/y@n4") << none
            << "L:p:RENAME>q L:p/s:RENAME>q/t L:p/s/x:RENAME>q/t/x L:p/y:RENAME>q/y";
        QTest::newRow("server folder move with moves up out of its subfolders")
            << QByteArray("p/@n1 p/s/@n2 p/s/d/@n3 p/s/d/x@n4 p/t/@n5 p/t/z@n6")
            << QByteArray("p/@n1 p/s/@n2 p/s/d/@n3 p/s/d/x@n4 p/t/@n5 p/t/z@n6")
            << QByteArray("q/@n1 q/s/@n2 q/d/@n3 q/d/x@n4 q/t/@n5 q/z@n6") << none
            << "L:p:RENAME>q L:p/s:RENAME>q/s L:p/s/d:RENAME>q/d L:p/s/d/x:RENAME>q/d/x L:p/t:RENAME>q/t L:p/t/z:RENAME>q/z";
        // The local copy is gone with d, so there is nothing here to rename. The folder comes down
        // at q as new, and d is removed on the server.
        QTest::newRow("server folder move out of a folder removed locally")
            << QByteArray("d/ d/p/@n1 d/p/x@n2") << none << QByteArray("d/ q/@n1 q/x@n2") << none << "R:d:REMOVE R:q:NEW R:q/x:NEW";
        // The inner folder has to leave d before d is removed, or the removal would take it along.
        // The plan names both, and the rename is what saves the files from being fetched again.
        QTest::newRow("server folder move out of a folder the server removed")
            << QByteArray("d/ d/p/@n1 d/p/x@n2") << QByteArray("d/ d/p/@n1 d/p/x@n2") << QByteArray("q/@n1 q/x@n2") << none
            << "L:d:REMOVE L:d/p:RENAME>q L:d/p/x:RENAME>q/x";

        // Moved on both sides already, the journal not told (this client's MOVE reached the server, its answer did
        // not come back): the records go along, and what changed since on either side is followed.
        QTest::newRow("moved on both sides, the journal not told")
            << QByteArray("D/@n1 D/a@n2 D/b@n3 D/s/@n4 D/s/x@n5") << QByteArray("E/@n1 E/a@n2 E/b@n3 E/s/@n4 E/s/x@n5")
            << QByteArray("E/@n1 E/a@n2 E/b@n3 E/s/@n4 E/s/x@n5") << none << "R:E:META R:E/s:META";
        // The records of D are read as those of E. That is what makes the missing E/a a rename to
        // E/c; without them the folder would be new on both sides and the server's E/a would come
        // down as a second copy.
        QTest::newRow("moved on both sides, the journal not told, a file inside renamed here")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/c@n2 E/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3") << none
            << "R:E:META R:E/a:RENAME>E/c";
        // Measured against the record of D/a, only the local file differs, so it is uploaded. With
        // no record for E/a the two versions would be a conflict.
        QTest::newRow("moved on both sides, the journal not told, a file inside edited here")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/a@n2,v2 E/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3")
            << none << "L:E/a:SYNC R:E:META";
        // Saving through a new file gave E/a an inode no record has. It still belongs to the
        // record of D/a, because it has that name inside the folder the records went along with.
        QTest::newRow("moved on both sides, the journal not told, a file inside edited here through a new file")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/a@n2,v2,meta E/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3")
            << none << "L:E/a:SYNC R:E:META";
        // A removal can be seen only against a record. Because that of D/a counts for E/a, the
        // file goes on the server as well instead of coming back.
        QTest::newRow("moved on both sides, the journal not told, a file inside removed here")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3") << none
            << "R:E:META R:E/a:REMOVE";
        QTest::newRow("moved on both sides, the journal not told, a file inside renamed on the server")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3") << QByteArray("E/@n1 E/c@n2 E/b@n3") << none
            << "L:E/a:RENAME>E/c R:E:META";
        QTest::newRow("moved on both sides, the journal not told, a file inside edited on the server")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3") << QByteArray("E/@n1 E/a@n2,v2 E/b@n3")
            << none << "R:E:META R:E/a:SYNC";
        // Found by the seeded explorer (testtrelkexplore).
        QTest::newRow("moved on both sides, the journal not told, a file inside renamed here, the folder's case changed")
            << QByteArray("a/@n1 a/x@n2") << QByteArray("A/@n1 A/z@n2") << QByteArray("A/@n1 A/x@n2") << none
            << "R:A:META R:A/x:RENAME>A/z";
        QTest::newRow("moved on both sides, the journal not told, a subfolder moved out on the server")
            << QByteArray("B/ C/@n2 C/D/@n3") << QByteArray("B/ B/c/@n2 B/c/D/@n3") << QByteArray("B/ B/c/@n2 B/d/@n3") << none
            << "L:B/c/D:RENAME>B/d R:B:META R:B/c:META";
        QTest::newRow("moved on both sides, the journal not told, a subfolder renamed here")
            << QByteArray("A/@n1 A/A/@n2 A/A/B/@n3") << QByteArray("a/@n1 a/A/@n2 a/A/b/@n3") << QByteArray("a/@n1 a/A/@n2 a/A/B/@n3")
            << none << "R:a:META R:a/A:META R:a/A/B:RENAME>a/A/b";
        QTest::newRow("moved on both sides, the journal not told, a file in a subfolder removed on the server")
            << QByteArray("a/@n1 a/A/@n2 a/A/y.txt@n3") << QByteArray("B/@n1 B/A/@n2 B/A/y.txt@n3") << QByteArray("B/@n1 B/A/@n2")
            << none << "L:B/A/y.txt:REMOVE R:B:META R:B/A:META";
        QTest::newRow("moved on both sides, the journal not told, a subfolder removed on the server")
            << QByteArray("D/@n1 D/B/@n2 D/B/X@n3") << QByteArray("a/@n1 a/B/@n2 a/B/X@n3") << QByteArray("a/@n1") << none
            << "L:a/B:REMOVE L:a/B/X:REMOVE";
        // The outer and the inner folder changed places, so each target lies in the way of the
        // other. Both renames are stated from the server's present paths to the final ones.
        QTest::newRow("moved on both sides, the journal not told, two subfolders swapped here")
            << QByteArray("a/@n1 a/B/@n2 a/B/B/@n3 a/B/B/B/@n4") << QByteArray("A/@n1 A/B/@n2 A/B/b/@n4 A/B/b/B/@n3")
            << QByteArray("A/@n1 A/B/@n2 A/B/B/@n3 A/B/B/B/@n4") << none
            << "R:A:META R:A/B:META R:A/B/B:RENAME>A/B/b/B R:A/B/B/B:RENAME>A/B/b";
        // A record left of an entry both sides removed, the journal not told, is no entry in the way of a move.
        QTest::newRow("server folder move onto a name removed on both sides, a record left below it, edited here")
            << QByteArray("B/@n1 B/x@n2 D/ D/z@v2") << QByteArray("B/@n1 B/x@v3,n2") << QByteArray("D/@n1 D/x@n2") << none
            << "L:B:RENAME>D L:B/x:SYNC";
        QTest::newRow("local folder move onto a name removed on both sides, a record left below it, edited on the server")
            << QByteArray("B/ B/z a/@n3 a/C/@n4 a/C/X@v2,n5") << QByteArray("B/@n3 B/C/@n4 B/C/X@v2,n5")
            << QByteArray("a/@n3 a/C/@n4 a/C/X@v3,n5") << none << "R:a:RENAME>B R:a/C:RENAME>B/C R:a/C/X:SYNC";
        // Both sides agree already and only the journal is behind, so there is nothing to carry
        // out.
        QTest::newRow("file moved on both sides, the journal not told")
            << QByteArray("d@n1") << QByteArray("e@n1") << QByteArray("e@n1") << none << "";
        QTest::newRow("file moved on both sides, the journal not told, edited here")
            << QByteArray("d@n1") << QByteArray("e@n1,v2") << QByteArray("e@n1") << none << "L:e:SYNC";
        QTest::newRow("file moved on both sides, the journal not told, edited on the server")
            << QByteArray("d@n1") << QByteArray("e@n1") << QByteArray("e@n1,v2") << none << "R:e:SYNC";
        QTest::newRow("file moved on both sides into a folder, the journal not told")
            << QByteArray("d@n1 f/") << QByteArray("f/ f/e@n1") << QByteArray("f/ f/e@n1") << none << "R:f:META";
        // Found by the multi-run test (testtrelkmultirun); each row failed before its fix.
        QTest::newRow("folder waiting for its ETag below an unchanged folder")
            << QByteArray("d/ d/s/@inv d/s/x") << QByteArray("d/ d/s/ d/s/x") << QByteArray("d/ d/s/ d/s/x") << none << "R:d/s:META";
        // The journal has p/d as a file and also a record below it, which cannot both be right.
        // The file here has the inode of that lower record; were the record believed, e/x would be
        // planned as a move out of something that is a file on the server.
        QTest::newRow("records below a file are stale")
            << QByteArray("p/ p/d p/d/x@n2,gone") << QByteArray("p/ p/d e/ e/x@n2") << QByteArray("p/ p/d") << none << "L:e:NEW L:e/x:NEW";
        QTest::newRow("local folder move leaves a server folder with ignored entries")
            << QByteArray("p/@n1 p/s/@n2,hi p/x@n3") << QByteArray("q/@n1 q/x@n3") << QByteArray("p/@n1 p/s/@n2 p/x@n3") << none
            << "R:p:RENAME>q R:p/s:NEW R:p/x:RENAME>q/x";
        QTest::newRow("local folder move leaves a deeper server folder with ignored entries")
            << QByteArray("p/@n1 p/s/@n2 p/s/t/@n4,hi p/x@n3") << QByteArray("q/@n1 q/x@n3")
            << QByteArray("p/@n1 p/s/@n2 p/s/t/@n4 p/x@n3") << none << "R:p:RENAME>q R:p/s:NEW R:p/s/t:NEW R:p/x:RENAME>q/x";
        // The folder the server moved the file into is itself being renamed by this run. The file
        // is not renamed into it but goes at its old place and comes down anew. c and C are two
        // different names throughout.
        QTest::newRow("server file move into a folder moved locally")
            << QByteArray("b/@n1 c@n2") << QByteArray("C/@n1 c@n2") << QByteArray("b/@n1 b/c@n2") << none << "L:c:REMOVE R:b:RENAME>C R:b/c:NEW";
        QTest::newRow("server folder move into a new folder inside a folder moved locally")
            << QByteArray("A/@n1 A/a@n2 c/@n3") << QByteArray("A/@n1 A/a@n2 B/@n3") << QByteArray("c/@n3 c/A/@n1 c/A/a@n2") << none
            << "L:A:REMOVE L:A/a:REMOVE R:c:RENAME>B R:c/A:NEW R:c/A/a:NEW";
        // A file out of a removed folder goes as new and removal, while a whole folder in the same
        // position is renamed.
        QTest::newRow("local file move out of a folder removed locally")
            << QByteArray("C/ C/c@n2") << QByteArray("c@n2") << QByteArray("C/ C/c@n2") << none << "L:c:NEW R:C:REMOVE R:C/c:REMOVE";
        QTest::newRow("server file move out of a folder removed on the server")
            << QByteArray("C/ C/c@n2") << QByteArray("C/ C/c@n2") << QByteArray("c@n2") << none << "L:C:REMOVE L:C/c:REMOVE R:c:NEW";
        QTest::newRow("local file move out of a folder moved locally")
            << QByteArray("C/@n1 C/a@n2") << QByteArray("b/@n1 a@n2") << QByteArray("C/@n1 C/a@n2") << none << "L:a:NEW R:C:RENAME>b R:C/a:REMOVE";
        QTest::newRow("server file replaced a folder inside a folder with a new ETag")
            << QByteArray("A/ A/d/ A/d/b") << QByteArray("A/ A/d/ A/d/b") << QByteArray("A/ A/d") << none
            << "L:A/d/b:REMOVE R:A/d:TYPE_CHANGE";
        QTest::newRow("server removed a folder inside a folder with a new ETag")
            << QByteArray("A/ A/d/ A/d/x") << QByteArray("A/ A/d/ A/d/x") << QByteArray("A/") << none << "L:A/d:REMOVE L:A/d/x:REMOVE";
        // Both folders change their level: b/B comes out as C, and b goes into it as C/b. Each is
        // followed as a rename, so neither a nor the folders are transferred.
        QTest::newRow("local folder moves, one into the other")
            << QByteArray("b/@n1 b/B/@n2 b/B/a@n3") << QByteArray("C/@n2 C/a@n3 C/b/@n1") << QByteArray("b/@n1 b/B/@n2 b/B/a@n3")
            << none << "R:b:RENAME>C/b R:b/B:RENAME>C R:b/B/a:RENAME>C/a";
        // A folder moved into its own former subfolder, after that one moved out: the subfolder's move goes first.
        QTest::newRow("local folder moved into its former subfolder, server edited and added inside")
            << QByteArray("A/@n1 A/a@n2 A/B/@n3 A/B/b@n4") << QByteArray("B/@n3 B/b@n4 B/A/@n1 B/A/a@n2")
            << QByteArray("A/@n1 A/a@n2,v2 A/B/@n3 A/B/b@n4 A/B/new") << none
            << "R:A:RENAME>B/A R:A/B:RENAME>B R:A/B/b:RENAME>B/b R:A/B/new:NEW R:A/a:SYNC";
        // The same from the other side. The local tree carries both renames, and the edit and the
        // addition made here go up to where the moves put them: A/a to B/A/a and A/B/new to B/new.
        QTest::newRow("server folder moved into its former subfolder, edited and added inside here")
            << QByteArray("A/@n1 A/a@n2 A/B/@n3 A/B/b@n4") << QByteArray("A/@n1 A/a@n2,v2 A/B/@n3 A/B/b@n4 A/B/new")
            << QByteArray("B/@n3 B/b@n4 B/A/@n1 B/A/a@n2") << none
            << "L:A:RENAME>B/A L:A/B:RENAME>B L:A/B/b:RENAME>B/b L:A/B/new:NEW L:A/a:SYNC";
        // B was never part of A, so the moves are independent of each other. A/a is unchanged and
        // goes along, and C only gets META, having lost a subfolder on the server.
        QTest::newRow("folder moved into an unrelated folder's former subfolder stays two moves")
            << QByteArray("A/@n1 A/a@n2 C/@n5 C/B/@n3 C/B/b@n4") << QByteArray("A/@n1 A/a@n2 C/@n5 C/B/@n3 C/B/b@n4")
            << QByteArray("C/@n5 B/@n3 B/b@n4 B/A/@n1 B/A/a@n2") << none
            << "L:A:RENAME>B/A L:A/a:RENAME>B/A/a L:C/B:RENAME>B L:C/B/b:RENAME>B/b R:C:META";

        // A folder moved and changed inside on one side, changed inside on the other: the move is followed once,
        // and every change is carried out at the folder's new place.
        const QByteArray synced = "p/@n1 p/x@n2 p/y@n3";
        // The simplest of the set: the server's edit is fetched under its present path q/x, the
        // other file follows the rename, and no instruction is left at p/x.
        QTest::newRow("server folder move and edit inside, nothing changed here")
            << synced << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none << "L:p:RENAME>q L:p/y:RENAME>q/y R:q/x:SYNC";
        QTest::newRow("server folder move and edit inside, another file edited here")
            << synced << QByteArray("p/@n1 p/x@n2 p/y@n3,v2") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none
            << "L:p:RENAME>q L:p/y:SYNC R:q/x:SYNC";
        QTest::newRow("server folder move and edit inside, a file added here")
            << synced << QByteArray("p/@n1 p/n p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none
            << "L:p:RENAME>q L:p/n:NEW L:p/y:RENAME>q/y R:q/x:SYNC";
        // p/y is missing here, so the local tree has no entry to carry the removal. The server's
        // q/y does, at the place where it is now.
        QTest::newRow("server folder move and edit inside, another file removed here")
            << synced << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none
            << "L:p:RENAME>q R:q/x:SYNC R:q/y:REMOVE";
        QTest::newRow("server folder move and edit inside, the same file edited here")
            << synced << QByteArray("p/@n1 p/x@n2,v3 p/y@n3") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none
            << "L:p:RENAME>q L:p/y:RENAME>q/y R:q/x:CONFLICT";
        QTest::newRow("server folder move and edit inside, the same file removed here")
            << synced << QByteArray("p/@n1 p/y@n3") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << none
            << "L:p:RENAME>q L:p/y:RENAME>q/y R:q/x:NEW";
        // The same six situations with the move made here. The edited file is NEW and not SYNC in
        // this direction, because the server has nothing yet at q/x.
        QTest::newRow("local folder move and edit inside, nothing changed on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << synced << none << "L:q/x:NEW R:p:RENAME>q R:p/y:RENAME>q/y";
        QTest::newRow("local folder move and edit inside, another file edited on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3,v2") << none
            << "L:q/x:NEW R:p:RENAME>q R:p/y:SYNC";
        QTest::newRow("local folder move and edit inside, a file added on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/n p/x@n2 p/y@n3") << none
            << "L:q/x:NEW R:p:RENAME>q R:p/n:NEW R:p/y:RENAME>q/y";
        QTest::newRow("local folder move and edit inside, another file removed on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/x@n2") << none
            << "L:q/x:NEW L:q/y:REMOVE R:p:RENAME>q";
        // The edits collide although the paths differ: p/x on the server and q/x here are one
        // file. The server's entry carries the conflict, and p/y still moves along.
        QTest::newRow("local folder move and edit inside, the same file edited on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/x@n2,v3 p/y@n3") << none
            << "R:p:RENAME>q R:p/x:CONFLICT R:p/y:RENAME>q/y";
        QTest::newRow("local folder move and edit inside, the same file removed on the server")
            << synced << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/y@n3") << none
            << "L:q/x:NEW R:p:RENAME>q R:p/y:RENAME>q/y";

        // A folder moved on one side, an entry inside replaced by a folder or a file on either side: the move is
        // followed, and the type change decided at the new place as it would be without the move.
        const QByteArray withFile = "p/@n1 p/x@n2 p/z@n4";
        // The counterpart of withFile above, with x a folder that holds y. In both, z is the
        // unchanged neighbour: that it is renamed in each of these rows shows that the type change
        // next to it did not stop the folder's move.
        const QByteArray withFolder = "p/@n1 p/x/@n2 p/x/y@n3 p/z@n4";
        QTest::newRow("local folder move, a file inside replaced by a folder on the server")
            << withFile << QByteArray("q/@n1 q/x@n2 q/z@n4") << QByteArray("p/@n1 p/x/ p/x/y p/z@n4") << none
            << "R:p:RENAME>q R:p/x:TYPE_CHANGE R:p/x/y:NEW R:p/z:RENAME>q/z";
        QTest::newRow("local folder move, a folder inside replaced by a file on the server")
            << withFolder << QByteArray("q/@n1 q/x/@n2 q/x/y@n3 q/z@n4") << QByteArray("p/@n1 p/x p/z@n4") << none
            << "L:q/x/y:REMOVE R:p:RENAME>q R:p/x:TYPE_CHANGE R:p/z:RENAME>q/z";
        QTest::newRow("local folder move, a file inside replaced by a folder here")
            << withFile << QByteArray("q/@n1 q/x/ q/x/y q/z@n4") << withFile << none
            << "L:q/x:TYPE_CHANGE L:q/x/y:NEW R:p:RENAME>q R:p/z:RENAME>q/z";
        QTest::newRow("local folder move, a folder inside replaced by a file here")
            << withFolder << QByteArray("q/@n1 q/x q/z@n4") << withFolder << none
            << "L:q/x:TYPE_CHANGE R:p:RENAME>q R:p/x/y:REMOVE R:p/z:RENAME>q/z";
        QTest::newRow("server folder move, a file inside replaced by a folder here")
            << withFile << QByteArray("p/@n1 p/x/ p/x/y p/z@n4") << QByteArray("q/@n1 q/x@n2 q/z@n4") << none
            << "L:p:RENAME>q L:p/x:TYPE_CHANGE L:p/x/y:NEW L:p/z:RENAME>q/z";
        // Two trees, two names for one place: the new file carries the type change as p/x, and
        // what the server's folder held is removed as q/x/y.
        QTest::newRow("server folder move, a folder inside replaced by a file here")
            << withFolder << QByteArray("p/@n1 p/x p/z@n4") << QByteArray("q/@n1 q/x/@n2 q/x/y@n3 q/z@n4") << none
            << "L:p:RENAME>q L:p/x:TYPE_CHANGE L:p/z:RENAME>q/z R:q/x/y:REMOVE";
        QTest::newRow("server folder move, a file inside replaced by a folder on the server")
            << withFile << withFile << QByteArray("q/@n1 q/x/ q/x/y q/z@n4") << none
            << "L:p:RENAME>q L:p/z:RENAME>q/z R:q/x:TYPE_CHANGE R:q/x/y:NEW";
        QTest::newRow("server folder move, a folder inside replaced by a file on the server")
            << withFolder << withFolder << QByteArray("q/@n1 q/x q/z@n4") << none
            << "L:p:RENAME>q L:p/x/y:REMOVE L:p/z:RENAME>q/z R:q/x:TYPE_CHANGE";
        // Without the server's edit this would be a plain type change. Replacing the server's file
        // would now lose version 2, so it is a conflict; the local folder is set aside whole,
        // which is why q/x/y has no instruction.
        QTest::newRow("local folder move, a file inside replaced by a folder here, edited on the server")
            << withFile << QByteArray("q/@n1 q/x/ q/x/y q/z@n4") << QByteArray("p/@n1 p/x@n2,v2 p/z@n4") << none
            << "R:p:RENAME>q R:p/x:CONFLICT R:p/z:RENAME>q/z";
        QTest::newRow("server folder move, a file inside replaced by a folder on the server, edited here")
            << withFile << QByteArray("p/@n1 p/x@n2,v2 p/z@n4") << QByteArray("q/@n1 q/x/ q/x/y q/z@n4") << none
            << "L:p:RENAME>q L:p/z:RENAME>q/z R:q/x:CONFLICT R:q/x/y:NEW";
        // The edit lies below the replaced folder, not on it, and protects it all the same. p/x is
        // the conflict, and p/x/y comes down with the folder.
        QTest::newRow("local folder move, a folder inside replaced by a file here, a file in it edited on the server")
            << withFolder << QByteArray("q/@n1 q/x q/z@n4") << QByteArray("p/@n1 p/x/@n2 p/x/y@n3,v2 p/z@n4") << none
            << "R:p:RENAME>q R:p/x:CONFLICT R:p/x/y:NEW R:p/z:RENAME>q/z";
        QTest::newRow("server folder move, a folder inside replaced by a file on the server, a file in it edited here")
            << withFolder << QByteArray("p/@n1 p/x/@n2 p/x/y@n3,v2 p/z@n4") << QByteArray("q/@n1 q/x q/z@n4") << none
            << "L:p:RENAME>q L:p/z:RENAME>q/z R:q/x:CONFLICT";
        QTest::newRow("local folder move, a file inside replaced by a folder on both sides")
            << withFile << QByteArray("q/@n1 q/x/ q/x/a q/z@n4") << QByteArray("p/@n1 p/x/ p/x/b p/z@n4") << none
            << "L:q/x/a:NEW R:p:RENAME>q R:p/x:META R:p/x/b:NEW R:p/z:RENAME>q/z";

        // A folder moved into its own former subfolder, a deeper folder going along with that one, while the
        // other side edits inside: both moves are followed, and the edit at its new place.
        const QByteArray nested = "A/@n1 A/a@n2 A/B/@n3 A/B/b@n4 A/B/C/@n5 A/B/C/c@n6";
        // The state after the moves: B has come out of A with C still in it, and A has gone into
        // B. The tags are those of the state above, which is the only link between old and new
        // paths.
        const QByteArray nestedMoved = "B/@n3 B/b@n4 B/C/@n5 B/C/c@n6 B/A/@n1 B/A/a@n2";
        const QByteArray nestedEditedA = "A/@n1 A/a@n2,v2 A/B/@n3 A/B/b@n4 A/B/C/@n5 A/B/C/c@n6";
        const QByteArray nestedEditedC = "A/@n1 A/a@n2 A/B/@n3 A/B/b@n4 A/B/C/@n5 A/B/C/c@n6,v2";
        // A/a is the edited file and is fetched; A's rename to B/A decides where it lands. All
        // other entries are renamed, the deep one included, so the edit costs one transfer and no
        // more.
        QTest::newRow("local folder moved into its former subfolder with a deeper folder, server edited the outer file")
            << nested << nestedMoved << nestedEditedA << none
            << "R:A:RENAME>B/A R:A/B:RENAME>B R:A/B/C:RENAME>B/C R:A/B/C/c:RENAME>B/C/c R:A/B/b:RENAME>B/b R:A/a:SYNC";
        QTest::newRow("local folder moved into its former subfolder with a deeper folder, server edited the deep file")
            << nested << nestedMoved << nestedEditedC << none
            << "R:A:RENAME>B/A R:A/B:RENAME>B R:A/B/C:RENAME>B/C R:A/B/C/c:SYNC R:A/B/b:RENAME>B/b R:A/a:RENAME>B/A/a";
        QTest::newRow("server folder moved into its former subfolder with a deeper folder, outer file edited here")
            << nested << nestedEditedA << nestedMoved << none
            << "L:A:RENAME>B/A L:A/B:RENAME>B L:A/B/C:RENAME>B/C L:A/B/C/c:RENAME>B/C/c L:A/B/b:RENAME>B/b L:A/a:SYNC";
        QTest::newRow("server folder moved into its former subfolder with a deeper folder, deep file edited here")
            << nested << nestedEditedC << nestedMoved << none
            << "L:A:RENAME>B/A L:A/B:RENAME>B L:A/B/C:RENAME>B/C L:A/B/C/c:SYNC L:A/B/b:RENAME>B/b L:A/a:RENAME>B/A/a";

        // The excluded folder is at B/k.tmp on one side and at D/B/k.tmp on the other. Both
        // entries are ignored, and their recorded place gives rise neither to a move nor to a
        // removal.
        QTest::newRow("server folder moved into its former subfolder, an excluded folder inside")
            << QByteArray("B/@n1 B/D/@n2 B/k.tmp/@n3") << QByteArray("B/@n1 B/D/@n2 B/k.tmp/@n3")
            << QByteArray("D/@n2 D/B/@n1 D/B/k.tmp/@n3") << none << "L:B:RENAME>D/B L:B/D:RENAME>D L:B/k.tmp:IGNORE R:D/B/k.tmp:IGNORE";
        QTest::newRow("local folder moved into its former subfolder, an excluded folder inside")
            << QByteArray("B/@n1 B/D/@n2 B/k.tmp/@n3") << QByteArray("D/@n2 D/B/@n1 D/B/k.tmp/@n3")
            << QByteArray("B/@n1 B/D/@n2 B/k.tmp/@n3") << none << "L:D/B/k.tmp:IGNORE R:B:RENAME>D/B R:B/D:RENAME>D R:B/k.tmp:IGNORE";

        // A folder moved onto the name of a folder removed on the same side is followed as a move where the other side
        // holds nothing at that name. It is never the recorded folder unchanged, which would go wherever the other
        // side removed that one.
        QTest::newRow("local folder moved onto the name of a folder removed on both sides")
            << QByteArray("B/ D/@n2") << QByteArray("B/@n2") << QByteArray("D/@n2") << none << "R:D:RENAME>B";
        // Of the folder recorded as D neither side has anything left; what the server calls D is
        // the recorded B by its id. The name is free here, so one rename does it.
        QTest::newRow("server folder moved onto the name of a folder removed on both sides")
            << QByteArray("B/@n1 D/") << QByteArray("B/@n1") << QByteArray("D/@n1") << none << "L:B:RENAME>D";
        QTest::newRow("server folder moved onto the name of a folder it moved to an excluded name, removed here")
            << QByteArray("C/@n1 a/@n2") << QByteArray("a/@n2") << QByteArray("C/@n2 j.tmp/@n1") << none << "L:a:RENAME>C R:j.tmp:IGNORE";
        QTest::newRow("local folder moved onto the name of a file removed on both sides")
            << QByteArray("D/@n1 D/x@n2 f@n3") << QByteArray("f/@n1 f/x@n2") << QByteArray("D/@n1 D/x@n2") << none
            << "R:D:RENAME>f R:D/x:RENAME>f/x";
        QTest::newRow("server folder moved onto the name of a file removed on both sides")
            << QByteArray("D/@n1 D/x@n2 f@n3") << QByteArray("D/@n1 D/x@n2") << QByteArray("f/@n1 f/x@n2") << none
            << "L:D:RENAME>f L:D/x:RENAME>f/x";
        QTest::newRow("local folder moved onto the name of a folder removed on both sides, whose records are left below it")
            << QByteArray("B/ B/x D/@n2 D/y@n3") << QByteArray("B/@n2 B/y@n3") << QByteArray("D/@n2 D/y@n3") << none << "R:D:RENAME>B R:D/y:RENAME>B/y";
        // Where the other side left the removed one alone, this run removes it there and leaves the moved folder as
        // it is on both sides; the next run follows the move onto the freed name. Changed there, it stays.
        QTest::newRow("local folder moved onto the name of a folder removed here only")
            << QByteArray("B/ D/@n2") << QByteArray("B/@n2") << QByteArray("B/ D/@n2") << none << "R:B:REMOVE";
        // The excluded file lies in the folder that waits. It stays ignored on both sides and does
        // not turn the waiting folder into something to remove or to send.
        QTest::newRow("local folder moved onto the name of a folder removed here only, an excluded file moved along")
            << QByteArray("B/ D/@n2 D/j.tmp@n3") << QByteArray("B/@n2 B/j.tmp@n3") << QByteArray("B/ D/@n2 D/j.tmp@n3") << none
            << "L:B/j.tmp:IGNORE R:B:REMOVE R:D/j.tmp:IGNORE";
        // The server changed B/x, so its B has to stay and the name does not become free. The move
        // is given up: the two folders called B merge, x comes down, and the old D goes.
        QTest::newRow("local folder moved onto the name of a folder removed here only, changed inside on the server")
            << QByteArray("B/ B/x@n3 D/@n2") << QByteArray("B/@n2") << QByteArray("B/ B/x@v2,n3 D/@n2") << none << "R:B:META R:B/x:NEW R:D:REMOVE";
        // D/y has no instruction although it is new here. Its folder is to get the name B first,
        // and sending the file now would put it into a place that is about to move.
        QTest::newRow("server folder moved onto the name of a folder removed there only, a file added inside here")
            << QByteArray("B/ B/x@n3 D/@n2") << QByteArray("B/ B/x@n3 D/@n2 D/y") << QByteArray("B/@n2") << none << "L:B:REMOVE L:B/x:REMOVE";

        // A file moved out of a folder that moves as well, whose place there another file moved into: one job for
        // that place, the file moved out going as removal and new.
        QTest::newRow("local folder move, a file moved out and another into its place")
            << QByteArray("B/@n1 B/y.txt@n2 y.txt@v2,n3") << QByteArray("Y.txt@n2 b/@n1 b/y.txt@v2,n3")
            << QByteArray("B/@n1 B/y.txt@n2 y.txt@v2,n3") << none << "L:Y.txt:NEW L:b/y.txt:NEW R:B:RENAME>b R:y.txt:REMOVE";
        // Only the folder is renamed. The file the server moved out comes down under its new name,
        // and the one it moved in replaces the bytes that the rename brings to b/y.txt.
        QTest::newRow("server folder move, a file moved out and another into its place")
            << QByteArray("B/@n1 B/y.txt@n2 y.txt@v2,n3") << QByteArray("B/@n1 B/y.txt@n2 y.txt@v2,n3")
            << QByteArray("Y.txt@n2 b/@n1 b/y.txt@v2,n3") << none << "L:B:RENAME>b L:y.txt:REMOVE R:Y.txt:NEW R:b/y.txt:SYNC";

        // An upload begun and never recorded may have reached the server: its change there may be this client's
        // own, of content the file here no longer holds. Compared as a conflict, nothing is lost.
        QTest::newRow("upload begun, the server changed, the file here as recorded: a conflict")
            << QByteArray("a") << QByteArray("a") << QByteArray("a@v2") << QByteArray("begun=a") << "R:a:CONFLICT";
        // A new time with the same bytes is no local change, and without the begun upload version
        // 2 would just come down. The conflict comes from the upload alone.
        QTest::newRow("upload begun, the server changed, only the time changed here: a conflict")
            << QByteArray("a") << QByteArray("a@touch") << QByteArray("a@v2") << QByteArray("begun=a") << "R:a:CONFLICT";
        QTest::newRow("upload begun, the server unchanged: nothing")
            << QByteArray("a") << QByteArray("a") << QByteArray("a") << QByteArray("begun=a") << "";
        // The server's file holds the synced content under another ETag: after such an upload, put back there since.
        QTest::newRow("upload begun, the server holds the synced content anew, changed here: a conflict")
            << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@retag") << QByteArray("begun=a") << "R:a:CONFLICT";
        // The counterpart of the row above: the same three states without a begun upload, where a
        // new ETag on known content is metadata and the edit goes up.
        QTest::newRow("no upload begun, the server holds the synced content anew, changed here: it goes up")
            << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@retag") << none << "L:a:SYNC";
        // Two records name one file (a run cut short recorded its new place and left the old one): neither is
        // believed, the file is new wherever it lies. Taken for unchanged at C/h.txt and removed here at D/C/h.txt,
        // it went from both sides.
        QTest::newRow("two records of one file, the server's copy at one place, the file here at the other")
            << QByteArray("C/@n1 C/h.txt@n5 D/@n3 D/C/@n4 D/C/h.txt@n5")
            << QByteArray("C/@n4 C/h.txt@n5 Dy/@n3 Dy/Cy/@n1 Dy/Cy/h.txt@v2,n2")
            << QByteArray("C/@n1 C/h.txt@v2,n2 D/@n3 D/C/@n4 D/C/h.txt@n5") << none
            << "L:Dy/Cy:NEW L:Dy/Cy/h.txt:NEW R:C:META R:C/h.txt:CONFLICT R:D:RENAME>Dy R:D/C:NEW R:D/C/h.txt:NEW";
        // The mark counts for the file it names and not for the run as a whole: with only b in
        // doubt, a is downloaded as usual.
        QTest::newRow("upload of another file begun: the server's change comes down")
            << QByteArray("a b") << QByteArray("a b") << QByteArray("a@v2 b") << QByteArray("begun=b") << "R:a:SYNC";
        // The mark names D/a, the place in the journal. The file is at E/a here, so the look-up
        // has to go by the record and not by the present path.
        QTest::newRow("upload begun, the folder moved here, the server changed the file at the old place: a conflict")
            << QByteArray("D/@n1 D/a@n2") << QByteArray("E/@n1 E/a@n2") << QByteArray("D/@n1 D/a@v2,n2") << QByteArray("begun=D/a")
            << "R:D:RENAME>E R:D/a:CONFLICT";
        QTest::newRow("upload begun, the folder moved and the file changed on the server: a conflict")
            << QByteArray("D/@n1 D/a@n2") << QByteArray("D/@n1 D/a@n2") << QByteArray("E/@n1 E/a@v2,n2") << QByteArray("begun=D/a")
            << "L:D:RENAME>E R:E/a:CONFLICT";
        QTest::newRow("upload of another file begun, the folder moved here: the server's change comes down")
            << QByteArray("D/@n1 D/a@n2 D/b@n3") << QByteArray("E/@n1 E/a@n2 E/b@n3") << QByteArray("D/@n1 D/a@v2,n2 D/b@n3")
            << QByteArray("begun=D/b") << "R:D:RENAME>E R:D/a:SYNC R:D/b:RENAME>E/b";
        // Found by the seeded explorer (testtrelkexplore), shrunk; each row failed before its fix.
        QTest::newRow("explored: local folder move, the same file edited on both sides")
            << QByteArray("D/@n1 D/X@n2") << QByteArray("a/@n1 a/X@v2,n2") << QByteArray("D/@n1 D/X@v3,n2") << none << "R:D:RENAME>a R:D/X:CONFLICT";
        QTest::newRow("explored: server folder move and edit inside, a file added in a subfolder here")
            << QByteArray("a/@n1 a/D/@n2 a/Y.txt@n3") << QByteArray("a/@n1 a/D/@n2 a/D/z@v2 a/Y.txt@n3")
            << QByteArray("A/@n1 A/D/@n2 A/Y.txt@v3,n3") << none << "L:a:RENAME>A L:a/D:RENAME>A/D L:a/D/z:NEW R:A/Y.txt:SYNC";
        QTest::newRow("explored: server folder move and edit in a subfolder, a file added there here")
            << QByteArray("D/@n1 D/B/@n2 D/B/x@n3") << QByteArray("D/@n1 D/B/@n2 D/B/X@v2 D/B/x@n3")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@v3,n3") << none << "L:D:RENAME>A L:D/B:RENAME>A/B L:D/B/X:NEW R:A/B/x:SYNC";
        // Here it is the flags that matter: the record is as new as the file, and the bytes were
        // changed with size and time kept. The local edit has to be found at the old path p in
        // order to meet the server's version at the new one.
        QTest::newRow("explored: server folder move and edit inside, the same file edited here within the recorded second")
            << QByteArray("a/@n1 a/y.txt@n2,fresh") << QByteArray("a/@n1 a/y.txt@n2,alt") << QByteArray("A/@n1 A/y.txt@v2,n2") << none
            << "L:a:RENAME>A R:A/y.txt:CONFLICT";
        QTest::newRow("explored: server folder move and edit inside, an excluded file inside on both sides")
            << QByteArray("a/ a/C/@n2 a/C/Y.txt@n3 a/C/j.tmp@v2,n4") << QByteArray("a/ a/C/@n2 a/C/Y.txt@n3 a/C/j.tmp@v2,n4")
            << QByteArray("a/ a/B/@n2 a/B/Y.txt@v3,n3 a/B/j.tmp@v2,n4") << none << "L:a/C:RENAME>a/B L:a/C/j.tmp:IGNORE R:a:META R:a/B/Y.txt:SYNC R:a/B/j.tmp:IGNORE";
        QTest::newRow("explored: server folder move and edit inside, the same file added on both sides")
            << QByteArray("A/@n1 A/Y.txt@n2") << QByteArray("A/@n1 A/Y.txt@n2 A/x@v2,n3") << QByteArray("B/@n1 B/Y.txt@v3,n2 B/x@v2,n3")
            << none << "L:A:RENAME>B R:B/Y.txt:SYNC R:B/x:CONFLICT";
        QTest::newRow("explored: server folder moved into its former subfolder, a file edited there and another here")
            << QByteArray("C/@n1 C/D/@n2 C/X@n3 C/x@v2,n4") << QByteArray("C/@n1 C/D/@n2 C/X@v3,n3 C/x@v2,n4")
            << QByteArray("D/@n2 D/C/@n1 D/C/X@n3 D/C/x@v4,n4") << none << "L:C:RENAME>D/C L:C/D:RENAME>D L:C/X:SYNC R:D/C/x:SYNC";
        // Moved within the folder here, the file ends up inside the subfolder that trades places
        // with it. It is not followed as a rename: it goes up from C/D/z, and the server's copy at
        // D/C/X is removed.
        QTest::newRow("explored: server folder moved into its former subfolder, a file edited there, another moved into the subfolder here")
            << QByteArray("C/@n1 C/D/@n2 C/X@n3 C/z@v2,n4") << QByteArray("C/@n1 C/D/@n2 C/D/z@n3 C/z@v2,n4")
            << QByteArray("D/@n2 D/C/@n1 D/C/X@n3 D/C/z@v3,n4") << none << "L:C:RENAME>D/C L:C/D:RENAME>D L:C/D/z:NEW R:D/C/X:REMOVE R:D/C/z:SYNC";
        QTest::newRow("explored: server folder moved into its former subfolder, a file edited there, renamed and edited here")
            << QByteArray("a/@n1 a/B/@n2 a/z@n3") << QByteArray("a/@n1 a/B/@n2 a/y.txt@v2,n3") << QByteArray("B/@n2 B/a/@n1 B/a/z@v3,n3")
            << none << "L:a:RENAME>B/a L:a/B:RENAME>B L:a/y.txt:NEW R:B/a/z:NEW";
        // The two names differ in case only and are two files. The record of x must not be used
        // for the X added here, or one of the two would pass for the other.
        QTest::newRow("explored: server folder move and edit inside, a file added here whose name differs only in case")
            << QByteArray("A/@n1 A/x@n2") << QByteArray("A/@n1 A/X@v2 A/x@n2") << QByteArray("a/@n1 a/x@v3,n2") << none << "L:A:RENAME>a L:A/X:NEW R:a/x:SYNC";
        QTest::newRow("explored: server folder moved into its former subfolder with a deeper folder, a file edited here")
            << QByteArray("A/@n1 A/D/@n2 A/D/C/@n3 A/D/x@n4") << QByteArray("A/@n1 A/D/@n2 A/D/C/@n3 A/D/x@v2,n4")
            << QByteArray("D/@n2 D/A/@n1 D/C/@n3 D/x@n4") << none << "L:A:RENAME>D/A L:A/D:RENAME>D L:A/D/C:RENAME>D/C L:A/D/x:SYNC";
        QTest::newRow("explored: server folder moved into its former subfolder with a deeper folder, another subfolder renamed here")
            << QByteArray("B/@n1 B/B/@n2 B/D/@n3 B/D/C/@n4") << QByteArray("B/@n1 B/D/@n3 B/D/C/@n4 B/b/@n2")
            << QByteArray("D/@n3 D/B/@n1 D/B/B/@n2 D/C/@n4") << none << "L:B:RENAME>D/B L:B/D:RENAME>D L:B/D/C:RENAME>D/C R:D/B/B:RENAME>D/B/b";
        // The server's addition lies in the folder that moved out, so B/A/x is fetched to A/x.
        // None of the three renames is given up for it.
        QTest::newRow("explored: local folder moved into its former subfolder with a deeper folder, a file added on the server to the inner one")
            << QByteArray("B/@n1 B/A/@n2 B/A/A/@n3") << QByteArray("A/@n2 A/A/@n3 A/B/@n1") << QByteArray("B/@n1 B/A/@n2 B/A/A/@n3 B/A/x")
            << none << "R:B:RENAME>A/B R:B/A:RENAME>A R:B/A/A:RENAME>A/A R:B/A/x:NEW";
        QTest::newRow("explored: local folder moved into its former subfolder with a deeper folder, a file added on the server to the outer one")
            << QByteArray("D/@n1 D/B/@n2 D/B/A/@n3") << QByteArray("B/@n2 B/A/@n3 B/D/@n1") << QByteArray("D/@n1 D/B/@n2 D/B/A/@n3 D/X")
            << none << "R:D:RENAME>B/D R:D/B:RENAME>B R:D/B/A:RENAME>B/A R:D/X:NEW";
        // Besides the two folders trading places, an excluded folder sits in the inner one. It is
        // ignored on both sides at its two different paths while its parent is renamed.
        QTest::newRow("explored: local folder moved into its former subfolder, an excluded folder moved along, a file added on the server")
            << QByteArray("D/ D/B/@n2 D/B/a/@n3 D/B/a/k.tmp/@n4") << QByteArray("D/ D/a/@n3 D/a/B/@n2 D/a/k.tmp/@n4")
            << QByteArray("D/ D/B/@n2 D/B/a/@n3 D/B/a/k.tmp/@n4 D/B/z") << none << "L:D/a/k.tmp:IGNORE R:D:META R:D/B:RENAME>D/a/B R:D/B/a:RENAME>D/a R:D/B/a/k.tmp:IGNORE R:D/B/z:NEW";
        QTest::newRow("explored: local folder moved into its former subfolder, an excluded folder inside renamed on both sides")
            << QByteArray("A/@n1 A/B/@n2 A/k.tmp/@n3") << QByteArray("B/@n2 B/A/@n1 B/A/K.tmp/@n3") << QByteArray("A/@n1 A/B/@n2 A/K.tmp/@n3")
            << none << "L:B/A/K.tmp:IGNORE R:A:RENAME>B/A R:A/B:RENAME>B R:A/K.tmp:IGNORE";
        // Core seed 7171684, shrunk: both sides removed A/C/A; the file the server added in A's new place went down
        // as new beside this device's, which went up as new over it, as if the server's A/C/A/X record were its own.
        QTest::newRow("explored: server folder moved into its former subfolder in place of one removed on both sides, a file added on both")
            << QByteArray("A/@n1 A/C/@n2 A/C/A/ A/C/A/X") << QByteArray("A/@n1 A/C/@n2 A/X@v2") << QByteArray("C/@n2 C/A/@n1 C/A/X@v3")
            << none << "L:A:RENAME>C/A L:A/C:RENAME>C R:C/A/X:CONFLICT";
        QTest::newRow("explored: local folder moved into its former subfolder in place of one removed on both sides, a file added on both")
            << QByteArray("A/@n1 A/C/@n2 A/C/A/ A/C/A/X") << QByteArray("C/@n2 C/A/@n1 C/A/X@v3") << QByteArray("A/@n1 A/C/@n2 A/X@v2")
            << none << "R:A:RENAME>C/A R:A/C:RENAME>C R:A/X:CONFLICT";
        // Two files with the same bytes, y removed on both sides, and x then renamed to y on one: taken for y's
        // record unchanged but for its id, the file went with the removal, and x as removed: both lost.
        QTest::newRow("server file renamed onto the name of a copy removed on both sides")
            << QByteArray("x@n1 y@n2") << QByteArray("x@n1") << QByteArray("y@n1") << none << "L:x:RENAME>y";
        QTest::newRow("local file renamed onto the name of a copy removed on both sides")
            << QByteArray("x@n1 y@n2") << QByteArray("y@n1") << QByteArray("x@n1") << none << "R:x:RENAME>y";
        // Copies y and z swapped on the server, and z (the former y) edited there; y edited here. The server's y is
        // z's file, not y's with new metadata: the edit here meets it as a conflict. It went up over it.
        QTest::newRow("copies swapped on the server and edited on both sides")
            << QByteArray("y.txt@n1 z@n2") << QByteArray("y.txt@v2,n1 z@n2") << QByteArray("y.txt@n2 z@v3,n1") << none << "R:y.txt:CONFLICT R:z:SYNC";
        // The mirror of the row above. The copies have the same bytes, so time, size and checksum
        // cannot tell them apart; the inode is the one sign that the local y.txt is the former z.
        QTest::newRow("copies swapped here and edited on both sides")
            << QByteArray("y.txt@n1 z@n2") << QByteArray("y.txt@n2 z@v3,n1") << QByteArray("y.txt@v2,n1 z@n2") << none << "L:z:SYNC R:y.txt:CONFLICT";
        // The same inside a folder renamed here (core seed 8120041): the edit here went up over the server's x,
        // the other copy, whose bytes the server's edit of Y.txt then replaced here as well.
        QTest::newRow("explored: local folder move, copies swapped inside on the server and edited on both sides")
            << QByteArray("a/@n1 a/Y.txt@n2 a/x@n3") << QByteArray("C/@n1 C/Y.txt@n2 C/x@v2,n3") << QByteArray("a/@n1 a/Y.txt@v3,n3 a/x@n2")
            << none << "R:a:RENAME>C R:a/Y.txt:SYNC R:a/x:CONFLICT";
        QTest::newRow("explored: server folder move, copies swapped inside here and edited on both sides")
            << QByteArray("a/@n1 a/Y.txt@n2 a/x@n3") << QByteArray("a/@n1 a/Y.txt@v3,n3 a/x@n2") << QByteArray("C/@n1 C/Y.txt@n2 C/x@v2,n3")
            << none << "L:a:RENAME>C L:a/Y.txt:SYNC R:C/x:CONFLICT";
        // A copy moved onto the name of a file the other side replaced by a folder (core seed 8100885): the folder
        // went up over it as if it were the file it replaced.
        QTest::newRow("explored: server copy moved onto the name of a file replaced here by a folder")
            << QByteArray("Y.txt@v2,n2 x@v2,n3") << QByteArray("Y.txt/@n4 x@v2,n3") << QByteArray("Y.txt@v2,n3") << none << "L:x:REMOVE R:Y.txt:CONFLICT";
        // The same inside a folder renamed on one side (core seed 8336928): both sides removed y.txt, the journal
        // not told, and x was then renamed onto its name where A was renamed. Taken for y's file, it was removed.
        QTest::newRow("explored: local folder move, a file renamed inside onto the name of a copy both sides removed")
            << QByteArray("A/@n1 A/C/@n2 A/C/x@n3 A/C/y.txt") << QByteArray("a/@n1 a/C/@n2 a/C/y.txt@n3") << QByteArray("A/@n1 A/C/@n2 A/C/x@n3")
            << none << "R:A:RENAME>a R:A/C:RENAME>a/C R:A/C/x:RENAME>a/C/y.txt";
        QTest::newRow("explored: server folder move, a file renamed inside onto the name of a copy both sides removed")
            << QByteArray("A/@n1 A/C/@n2 A/C/x@n3 A/C/y.txt") << QByteArray("A/@n1 A/C/@n2 A/C/x@n3") << QByteArray("a/@n1 a/C/@n2 a/C/y.txt@n3")
            << none << "L:A:RENAME>a L:A/C:RENAME>a/C L:A/C/x:RENAME>a/C/y.txt";
        // Other bytes: the file was sent anew as an edit of y, and x removed.
        QTest::newRow("server file renamed onto the name of another file removed on both sides")
            << QByteArray("x@v1,n1 y@v2,n2") << QByteArray("x@v1,n1") << QByteArray("y@v1,n1") << none << "L:x:RENAME>y";
        QTest::newRow("explored: local folder move with an excluded file the server does not hold, a file added on both sides")
            << QByteArray("C/@n1 C/j.tmp@n2") << QByteArray("c/@n1 c/j.tmp@n2 c/z@v2,n3") << QByteArray("C/@n1 C/z@v2,n3") << none << "L:c/j.tmp:IGNORE R:C:RENAME>c R:C/z:CONFLICT";
        // The record of a still has the id of the folder that is B on both sides by now. It says
        // nothing about the folder the server calls a today, which is the recorded C, so a single
        // rename is left to do.
        QTest::newRow("explored: server folder moved onto a name both sides had moved another folder away from")
            << QByteArray("C/@n1 a/@n2") << QByteArray("B/@n2 C/@n1") << QByteArray("B/@n2 a/@n1") << none << "L:C:RENAME>a";
        QTest::newRow("explored: local folder moved onto the name of a folder removed on both sides, a file inside saved anew with other bytes of the same size and time")
            << QByteArray("B/ B/D/@n2 B/D/z@n3 B/a/") << QByteArray("B/ B/a/@n2 B/a/z@n3,alt,meta") << QByteArray("B/ B/D/@n2 B/D/z@n3")
            << none << "L:B/a/z:NEW R:B:META R:B/D:RENAME>B/a";
        QTest::newRow("explored: local folder moved onto the name of a folder both sides moved away, a file inside saved anew with other bytes of the same size and time")
            << QByteArray("B/@n1 C/ C/B/@n3 C/B/x@n4") << QByteArray("A/@n1 B/@n3 B/x@n4,alt,meta C/") << QByteArray("A/@n1 C/ C/B/@n3 C/B/x@n4")
            << none << "L:B/x:NEW R:C/B:RENAME>B";
        QTest::newRow("explored: local folder moved onto the name of a folder removed here, a file added inside on the server")
            << QByteArray("B/@n1 a/") << QByteArray("a/@n1") << QByteArray("B/@n1 B/C a/") << none << "R:a:REMOVE";
        QTest::newRow("explored: server folder moved onto the name of a folder removed there, a file added inside here")
            << QByteArray("A/@n1 C/") << QByteArray("A/@n1 A/z C/") << QByteArray("C/@n1") << none << "L:C:REMOVE";
        QTest::newRow("explored: local folder moved onto the name of a folder removed here, a file inside removed here and edited on the server")
            << QByteArray("A/ a/@n2 a/X") << QByteArray("A/@n2") << QByteArray("A/ a/@n2 a/X@v2") << none << "R:A:REMOVE";
        QTest::newRow("explored: server folder moved onto the name of a file removed there, a file added inside here")
            << QByteArray("a/@n1 z") << QByteArray("a/@n1 a/X@v2 z") << QByteArray("z/@n1") << none << "L:z:REMOVE";
        QTest::newRow("explored: server subfolder moved onto the name of a folder removed there, its folder moved into it, a file added here")
            << QByteArray("D/ a/@n2 a/D/@n3") << QByteArray("D/ a/@n2 a/D/@n3 a/X") << QByteArray("D/@n3 D/a/@n2") << none << "L:D:REMOVE";
        // Its folder moved elsewhere instead: that move goes now, so nothing waits (the subfolder goes as removal
        // and new), or the folder would come down anew at its new place while its old one waited.
        QTest::newRow("explored: server subfolder moved onto the name of a folder removed there, its folder moved elsewhere")
            << QByteArray("B/@n3 a/@n2 a/B/@n4 a/B/f@n6") << QByteArray("B/@n3 a/@n2 a/B/@n4 a/B/f@n6") << QByteArray("B/@n4 B/f@n6 D/@n2")
            << none << "L:a:RENAME>D L:a/B:REMOVE L:a/B/f:REMOVE R:B:META R:B/f:NEW";
        // A folder moved on both sides, the journal not told, while a name left out inside differs between the sides
        // or a new entry took the old name: the move is followed all the same, and what was removed stays removed.
        QTest::newRow("explored: moved on both sides, the journal not told, a file removed here, a record of an excluded folder neither side has")
            << QByteArray("C/@n1 C/Y.txt@n2 C/k.tmp/") << QByteArray("a/@n1") << QByteArray("a/@n1 a/Y.txt@n2") << none << "R:a:META R:a/Y.txt:REMOVE";
        QTest::newRow("explored: moved on both sides, the journal not told, a file removed here, an excluded file only the server has")
            << QByteArray("A/@n1 A/j.tmp@n2 A/z@v2,n3 B/") << QByteArray("B/ B/a/@n1") << QByteArray("B/ B/a/@n1 B/a/j.tmp@n2 B/a/z@v2,n3")
            << none << "R:B:META R:B/a:META R:B/a/j.tmp:IGNORE R:B/a/z:REMOVE";
        QTest::newRow("explored: moved on both sides, the journal not told, files removed on the server, an excluded folder only here")
            << QByteArray("B/@n1 B/a/@n2 B/a/a/@n3 B/a/a/y.txt@n4 B/k.tmp/@n5") << QByteArray("D/@n1 D/a/@n2 D/a/a/@n3 D/a/a/y.txt@n4 D/k.tmp/@n5")
            << QByteArray("D/@n1") << none << "L:D/a:REMOVE L:D/a/a:REMOVE L:D/a/a/y.txt:REMOVE L:D/k.tmp:IGNORE";
        QTest::newRow("explored: moved on both sides, the journal not told, a file removed on the server, a folder made here at the old name")
            << QByteArray("C/@n1 C/X@n2") << QByteArray("C/ a/@n1 a/X@n2") << QByteArray("a/@n1") << none << "L:C:NEW L:a/X:REMOVE R:a:META";
        QTest::newRow("explored: moved on both sides, the journal not told, a file removed on the server, a folder made there at the old name")
            << QByteArray("C/@n1 C/x@n2") << QByteArray("c/@n1 c/x@n2") << QByteArray("C/ c/@n1") << none << "L:c/x:REMOVE R:C:NEW R:c:META";
        // Three things are kept apart: the move from D to C that both sides have made, the
        // removals inside it made here, and the other folder that took the free name D. The last
        // is a plain rename on the server.
        QTest::newRow("explored: moved on both sides, the journal not told, removed inside here, another folder moved here onto the old name")
            << QByteArray("D/@n1 D/D/@n2 D/D/X@n3 a/@n4") << QByteArray("C/@n1 D/@n4") << QByteArray("C/@n1 C/D/@n2 C/D/X@n3 a/@n4") << none
            << "R:C/D:REMOVE R:C/D/X:REMOVE R:a:RENAME>D";
        QTest::newRow("explored: server folder move, a subfolder removed here whose file the server removed, the same file added on both sides")
            << QByteArray("B/@n1 B/B/@n2 B/B/y.txt") << QByteArray("B/@n1 B/Y.txt@v2,n4") << QByteArray("A/@n1 A/B/@n2 A/Y.txt@v2,n4") << none
            << "L:B:RENAME>A R:A/B:REMOVE R:A/Y.txt:CONFLICT";
        // Each side rearranged the inside in its own way, and that cannot be carried out as
        // renames. The outer move is still followed. The file here goes up, the server's edited
        // one comes down, and so neither content depends on the other.
        QTest::newRow("explored: local folder move with a file moved up, the server moved a subfolder into its own and edited inside")
            << QByteArray("A/@n1 A/D/@n2 A/D/D/@n3 A/D/D/Y.txt@n4") << QByteArray("c/@n1 c/D/@n2 c/D/D/@n3 c/D/Y.txt@n4")
            << QByteArray("A/@n1 A/a/@n3 A/a/D/@n2 A/a/D/y.txt@v2,n4") << none
            << "L:c/D:NEW L:c/D/D:REMOVE L:c/D/Y.txt:NEW R:A:RENAME>c R:A/a:NEW R:A/a/D:NEW R:A/a/D/y.txt:NEW";
        QTest::newRow("explored: server folder moved into its former subfolder and edited in another, that one removed here")
            << QByteArray("A/@n1 A/A/@n2 A/a/@n3 A/a/x@n4") << QByteArray("A/@n1 A/A/@n2 A/X@v2") << QByteArray("D/@n2 D/A/@n1 D/A/a/@n3 D/A/a/x@v3,n4")
            << none << "L:A:RENAME>D/A L:A/A:RENAME>D L:A/X:NEW R:D/A/a:NEW R:D/A/a/x:NEW";

        // A folder moved on one side, a subfolder of it removed on the other: what the mover changed inside that
        // subfolder keeps it at the new place, the rest of it goes; the move itself is followed.
        QTest::newRow("server folder move, a file edited in a subfolder removed here")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3 A/B/y@n4") << QByteArray("A/@n1") << QByteArray("C/@n1 C/B/@n2 C/B/x@v2,n3 C/B/y@n4") << none
            << "L:A:RENAME>C R:C/B:NEW R:C/B/x:NEW R:C/B/y:REMOVE";
        QTest::newRow("server folder move, a file added in a subfolder removed here")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3 A/B/y@n4") << QByteArray("A/@n1") << QByteArray("C/@n1 C/B/@n2 C/B/x@n3 C/B/y@n4 C/B/z") << none
            << "L:A:RENAME>C R:C/B:NEW R:C/B/x:REMOVE R:C/B/y:REMOVE R:C/B/z:NEW";
        // A removal on the mover's side is no change worth keeping the subfolder for: both sides
        // took something away. So the rest of C/B goes as well, unlike in the two rows above.
        QTest::newRow("server folder move, a file removed in a subfolder removed here")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3 A/B/y@n4") << QByteArray("A/@n1") << QByteArray("C/@n1 C/B/@n2 C/B/y@n4") << none
            << "L:A:RENAME>C R:C/B:REMOVE R:C/B/y:REMOVE";
        // The way down to the edited file is kept, C/B and C/B/D, while the neighbouring C/B/E
        // goes. It is the rule for a removed folder without any move, applied at the new place.
        QTest::newRow("server folder move, a file edited deeper in a subfolder removed here")
            << QByteArray("A/@n1 A/B/@n2 A/B/D/@n3 A/B/D/x@n4 A/B/E/@n5 A/B/E/y@n6") << QByteArray("A/@n1")
            << QByteArray("C/@n1 C/B/@n2 C/B/D/@n3 C/B/D/x@v2,n4 C/B/E/@n5 C/B/E/y@n6") << none
            << "L:A:RENAME>C R:C/B:NEW R:C/B/D:NEW R:C/B/D/x:NEW R:C/B/E:REMOVE R:C/B/E/y:REMOVE";
        QTest::newRow("local folder move, a file edited in a subfolder removed on the server")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3 A/B/y@n4") << QByteArray("C/@n1 C/B/@n2 C/B/x@v2,n3 C/B/y@n4") << QByteArray("A/@n1") << none
            << "L:C/B:NEW L:C/B/x:NEW L:C/B/y:REMOVE R:A:RENAME>C";
        QTest::newRow("local folder move, a file added in a subfolder removed on the server")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3 A/B/y@n4") << QByteArray("C/@n1 C/B/@n2 C/B/x@n3 C/B/y@n4 C/B/z") << QByteArray("A/@n1") << none
            << "L:C/B:NEW L:C/B/x:REMOVE L:C/B/y:REMOVE L:C/B/z:NEW R:A:RENAME>C";
        QTest::newRow("local folder move, a file edited deeper in a subfolder removed on the server")
            << QByteArray("A/@n1 A/B/@n2 A/B/D/@n3 A/B/D/x@n4 A/B/E/@n5 A/B/E/y@n6")
            << QByteArray("C/@n1 C/B/@n2 C/B/D/@n3 C/B/D/x@v2,n4 C/B/E/@n5 C/B/E/y@n6") << QByteArray("A/@n1") << none
            << "L:C/B:NEW L:C/B/D:NEW L:C/B/D/x:NEW L:C/B/E:REMOVE L:C/B/E/y:REMOVE R:A:RENAME>C";
        QTest::newRow("explored: local folder move with an excluded folder in a subfolder the server renamed and moved it out of")
            << QByteArray("A/@n1 A/D/@n2 A/D/k.tmp/@n3") << QByteArray("a/@n1 a/D/@n2 a/D/k.tmp/@n3") << QByteArray("A/@n1 A/C/@n2 x/@n3") << none
            << "L:a/D:NEW L:a/D/k.tmp:IGNORE R:A:RENAME>a R:A/C:NEW R:x:NEW";
        QTest::newRow("local folder move, an excluded file in a subfolder removed on the server")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3") << QByteArray("C/@n1 C/B/@n2 C/B/x@n3 C/B/j.tmp") << QByteArray("A/@n1") << none << "L:C/B:NEW L:C/B/j.tmp:IGNORE L:C/B/x:REMOVE R:A:RENAME>C";
        QTest::newRow("server folder move, an excluded file in a subfolder removed here")
            << QByteArray("A/@n1 A/B/@n2 A/B/x@n3") << QByteArray("A/@n1") << QByteArray("C/@n1 C/B/@n2 C/B/x@n3 C/B/j.tmp") << none << "L:A:RENAME>C R:C/B:NEW R:C/B/j.tmp:IGNORE R:C/B/x:REMOVE";
        QTest::newRow("explored: server subfolder rename, a folder deep inside replaced by a file here")
            << QByteArray("a/ a/a/@n2 a/a/C/@n3 a/a/C/a/@n4") << QByteArray("a/ a/a/@n2 a/a/C/@n3 a/a/C/a")
            << QByteArray("a/ a/A/@n2 a/A/C/@n3 a/A/C/a/@n4") << none << "L:a/a:RENAME>a/A L:a/a/C:RENAME>a/A/C L:a/a/C/a:TYPE_CHANGE";
        // Inside the moved folder the server's X is the former a and its a the former X. No rename
        // can go onto a name in use by the other kind, so both are replaced in place.
        QTest::newRow("explored: local folder move, a file and a folder inside swapped on the server")
            << QByteArray("C/@n1 C/X@n2 C/a/@n3") << QByteArray("D/@n1 D/X@n2 D/a/@n3") << QByteArray("C/@n1 C/X/@n3 C/a@n2") << none
            << "R:C:RENAME>D R:C/X:TYPE_CHANGE R:C/a:TYPE_CHANGE";
        QTest::newRow("explored: server folder moved into its former subfolder, another subfolder replaced by a file there")
            << QByteArray("B/@n1 B/A/@n2 B/D/") << QByteArray("B/@n1 B/A/@n2 B/D/ B/z") << QByteArray("A/@n2 A/B/@n1 A/B/D@v2") << none
            << "L:B:RENAME>A/B L:B/A:RENAME>A L:B/z:NEW R:A/B/D:TYPE_CHANGE";
        QTest::newRow("explored: server folder move with a file renamed inside, replaced by a folder here")
            << QByteArray("a/ a/B/@n2 a/B/x@n3") << QByteArray("a/ a/B/@n2 a/B/x/") << QByteArray("B/@n2 B/Y.txt@n3 a/") << none
            << "L:a/B:RENAME>B L:a/B/x:NEW R:B/Y.txt:NEW R:a:META";
        // Both sides made the same folder in a folder that one of them moved, and the journal missed it.
        QTest::newRow("explored: local folder move, the same folder added inside on both sides")
            << QByteArray("D/ D/D/@n2") << QByteArray("D/ D/A/@n2 D/A/a/@n3") << QByteArray("D/ D/D/@n2 D/D/a/@n3") << none
            << "R:D:META R:D/D:RENAME>D/A R:D/D/a:META";
        QTest::newRow("explored: local rename in case only, the same folder added inside on both sides")
            << QByteArray("c/@n1") << QByteArray("C/@n1 C/C/@n2") << QByteArray("c/@n1 c/C/@n2") << none
            << "R:c:RENAME>C R:c/C:META";
        QTest::newRow("explored: server rename in case only, the same folders added deep inside on both sides")
            << QByteArray("C/@n1 C/B/@n2 C/B/D/@n3") << QByteArray("C/@n1 C/B/@n2 C/B/D/@n3 C/B/D/B/@n4")
            << QByteArray("c/@n1 c/B/@n2 c/B/D/@n3 c/B/D/B/@n4") << none
            << "L:C:RENAME>c L:C/B:RENAME>c/B L:C/B/D:RENAME>c/B/D R:c/B/D/B:META";
        QTest::newRow("explored: local folder move, a folder inside renamed alike on both sides")
            << QByteArray("C/@n1 C/B/@n2") << QByteArray("D/@n1 D/A/@n2") << QByteArray("C/@n1 C/A/@n2") << none
            << "R:C:RENAME>D R:C/A:META";
        QTest::newRow("explored: local folder move, a folder moved into it alike on both sides")
            << QByteArray("B/@n1 a/@n2") << QByteArray("D/@n1 D/A/@n2") << QByteArray("B/@n1 B/A/@n2") << none
            << "R:B:RENAME>D R:B/A:META";
        // A file and a folder made under one name on the two sides, in a folder that one of them moved: the move is
        // followed and the pair is a conflict at the new place, the server's entry carrying it. A local folder in the
        // way is set aside whole with what it holds; a server folder in the way of a local file comes with its contents.
        QTest::newRow("explored: server folder move, a file here and a folder there added inside")
            << QByteArray("C/@n1") << QByteArray("C/@n1 C/X") << QByteArray("D/@n1 D/X/") << none
            << "L:C:RENAME>D R:D/X:CONFLICT";
        QTest::newRow("explored: local folder move, a file here and a folder on the server added inside")
            << QByteArray("B/@n1") << QByteArray("C/@n1 C/X") << QByteArray("B/@n1 B/X/") << none
            << "R:B:RENAME>C R:B/X:CONFLICT";
        QTest::newRow("explored: server folder move, a folder here and a file there added inside")
            << QByteArray("B/@n1") << QByteArray("B/@n1 B/x/") << QByteArray("A/@n1 A/x") << none
            << "L:B:RENAME>A R:A/x:CONFLICT";
        QTest::newRow("explored: local folder move, a folder here and a file on the server added inside")
            << QByteArray("A/@n1") << QByteArray("C/@n1 C/x/") << QByteArray("A/@n1 A/x") << none
            << "R:A:RENAME>C R:A/x:CONFLICT";
        QTest::newRow("explored: server rename in case only, a folder here and a file there added inside")
            << QByteArray("a/@n1") << QByteArray("a/@n1 a/x/") << QByteArray("A/@n1 A/x") << none
            << "L:a:RENAME>A R:A/x:CONFLICT";
        QTest::newRow("explored: server folder moved into a new one, a folder here and a file there added inside")
            << QByteArray("a/@n1") << QByteArray("a/@n1 a/x/") << QByteArray("D/ D/a/@n1 D/a/x") << none
            << "L:a:RENAME>D/a R:D:NEW R:D/a/x:CONFLICT";
        QTest::newRow("explored: server folder rename, a subfolder renamed here onto the name of a file added there")
            << QByteArray("D/@n1 D/C/@n2") << QByteArray("D/@n1 D/D/@n2") << QByteArray("d/@n1 d/D") << none
            << "L:D:RENAME>d R:d/D:CONFLICT";
        // The file moved in here cannot reach its place, which is a folder on the server. As with
        // a move onto a taken name, its source X comes back, so that the content is not left in a
        // local conflict copy only.
        QTest::newRow("explored: local folder rename, a file moved into it here onto the name of a folder made there")
            << QByteArray("D/ D/a/@n2 X@n3") << QByteArray("D/ D/D/@n2 D/D/y.txt@n3") << QByteArray("D/ D/a/@n2 D/a/y.txt/ X@n3")
            << none << "R:D:META R:D/a:RENAME>D/D R:D/a/y.txt:CONFLICT R:X:NEW";
        // Its source inside the moved folder is paired at its own place there, where another file took the name: no
        // second instruction for that place.
        QTest::newRow("explored: local folder rename, two files inside moved onto each other's names, one also renamed there")
            << QByteArray("C/ C/C/@n2 C/C/X@n3 C/C/Y.txt@v2,n4") << QByteArray("C/ C/c/@n2 C/c/Y.txt@n3 C/c/x@v2,n4")
            << QByteArray("C/ C/C/@n2 C/C/Y.txt@v2,n4 C/C/x@n3") << none << "L:C/c/Y.txt:NEW R:C:META R:C/C:RENAME>C/c R:C/C/x:CONFLICT";
        QTest::newRow("server folder move, a file here and a folder with a file there added inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2 p/n") << QByteArray("q/@n1 q/x@n2 q/n/ q/n/b") << none
            << "L:p:RENAME>q L:p/x:RENAME>q/x R:q/n:CONFLICT R:q/n/b:NEW";
        QTest::newRow("local folder move, a folder with a file here and a file on the server added inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/n/ q/n/b") << QByteArray("p/@n1 p/x@n2 p/n") << none
            << "R:p:RENAME>q R:p/n:CONFLICT R:p/x:RENAME>q/x";
        // A folder moved into its former subfolder, where a subfolder of that one, moved elsewhere on both sides, had
        // the name the folder took: the folder is no record's removal, it goes with its own move.
        QTest::newRow("explored: local folder moved into its former subfolder onto the name of one moved away on both sides")
            << QByteArray("B/@n1 B/C/@n2 B/C/B/@n3") << QByteArray("D/@n2 D/A/@n3 D/B/@n1") << QByteArray("B/@n1 B/C/@n2 B/D/@n3")
            << none << "L:D/A:NEW R:B:RENAME>D/B R:B/C:RENAME>D R:B/D:NEW";
        // Two subfolders' names swapped, one of them then moved out to the top and their folder into it: the
        // folder moved out takes what is below it along, and the place below the new name that it left goes
        // with the other subfolder's move, not with the outer folder's.
        QTest::newRow("explored: local folder moved into a subfolder it held, whose name another subfolder took")
            << QByteArray("D/@n1 D/Ax/@n2 D/Ax/f1@n3 D/Ax/f2@n6 D/Cx/@n5 D/Cx/f2@n4")
            << QByteArray("Axy/@n5 Axy/f1@n3 Axy/f2@alt,n6 Axy/D/@n1 Axy/D/Cx/@n2 Axy/D/Cx/f2@v2,n4")
            << QByteArray("D/@n1 D/Ax/@n2 D/Ax/f1@n3 D/Ax/f2@n6 D/Cx/@n5 D/Cx/f2@n4") << none
            << "L:Axy/D/Cx/f2:NEW L:Axy/f1:NEW L:Axy/f2:NEW R:D:RENAME>Axy/D R:D/Ax:RENAME>Axy/D/Cx R:D/Ax/f1:REMOVE R:D/Cx:RENAME>Axy";
        QTest::newRow("explored: server folder moved onto the name of a file removed on both sides, a file added inside here")
            << QByteArray("D/@n1 Y.txt") << QByteArray("D/@n1 D/a@v2") << QByteArray("Y.txt/@n1") << none
            << "L:D:RENAME>Y.txt L:D/a:NEW";
        QTest::newRow("explored: local folder and file traded names, the file's name removed on the server, a file inside touched")
            << QByteArray("Y.txt@n1 a/@n2 a/Y.txt@v2,n3") << QByteArray("Y.txt/@n2 Y.txt/Y.txt@v2,n3,touch a@n1")
            << QByteArray("a/@n2 a/Y.txt@v2,n3") << none << "R:a:RENAME>Y.txt R:a/Y.txt:RENAME>Y.txt/Y.txt";
        // In a moved folder, a file with another record's inode and the time and size of the record it is paired
        // with may hold anything: it goes up.
        QTest::newRow("local folder move, two files inside swapped, the same size and time")
            << QByteArray("A/@n1 A/x@n2 A/y@n3") << QByteArray("B/@n1 B/x@alt,n3 B/y@alt,n2") << QByteArray("A/@n1 A/x@n2 A/y@n3")
            << none << "L:B/x:NEW L:B/y:NEW R:A:RENAME>B";
    }

    // Runs one row from the three states to the plan. It checks the plan twice, by the rules that
    // hold for every plan and against the text of the row, and then checks the tree walk that
    // hands the plan to the engine.
    void testScenario()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        QFETCH(QByteArray, options);
        QFETCH(QString, expected);

        Fixture f;
        // Has to come before the update: the context fields and the discovery hook are read while
        // the trees are built.
        f.setOptions(options);
        QVERIFY(f.createLocal(local));
        QVERIFY(f.createJournal(journal));
        f.bridge.server.load(remote);

        QCOMPARE(runUpdate(f.ctx.get()), 0);
        // Taken between the two steps, because the reconcile writes its decisions into the same
        // entries. The checker needs the trees as the update found them to tell what was changed
        // on which side.
        const KZM::Test::TrelkInput before = KZM::Test::captureInput(f.ctx.get(), f.ctx->run->journal);
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
        // Independent of the expected text and checked before it, so that a row whose expectation
        // is itself mistaken still fails when something would be lost.
        const QStringList problems = KZM::Test::checkOutcome(before, f.ctx.get());
        if (!problems.isEmpty())
            QFAIL(qPrintable(problems.join(QLatin1Char('\n'))));
        QCOMPARE(KZM::Test::describeInstructions(f.ctx.get()), expected);
        // A server entry never carries the placeholder: it would be written back as the folder's ETag.
        for (const auto &e : f.ctx->remote.entries())
            QVERIFY2(e->etag != "_invalid_", e->path.constData());

        // Every entry of both trees is visited, with its counterpart: the other side's entry of the same path,
        // or below a folder renamed in this run, of the same place.
        int visited = 0;
        // Makes the visitor for one tree. A wrong counterpart makes it return -1, which the walk
        // below then does not report as 0.
        auto counter = [&visited, &f](bool local) {
            return [&visited, &f, local](trelk_file_stat_s *cur, trelk_file_stat_s *other) {
                ++visited;
                const trelk_tree &otherTree = local ? f.ctx->remote : f.ctx->local;
                // The same path is tried first, the place translated through this run's folder
                // moves only after that. Below a folder renamed from p to q, the server's p/x has
                // no entry of that path here and is expected to come with q/x.
                const trelk_file_stat_s *expected = otherTree.findFile(cur->path);
                if (!expected)
                    expected = otherTree.findFile(KZM::Test::counterpartPath(f.ctx.get(), local, cur->path));
                return other == expected ? 0 : -1;
            };
        };
        QCOMPARE(trelk_walk_local_tree(f.ctx.get(), counter(true)), 0);
        QCOMPARE(trelk_walk_remote_tree(f.ctx.get(), counter(false)), 0);
        // The sum over both trees: an entry that a walk skips or visits twice shows here.
        QCOMPARE(visited, int(f.ctx->local.size() + f.ctx->remote.size()));
    }

    // A folder move not followed costs a transfer of all it holds and may bring its old name back: the log says
    // at info level which entry stopped it, so that such a run can be read from the log.
    // A server move out of a folder is followed by a rename that runs within the folders above its target: the
    // folders it leaves may be done before it, and a run that stops in between must not leave them recorded as
    // current, or the next run would take them from the journal and keep the old copy for good. Their records
    // take the server's metadata but no ETag.
    void testFolderLeftByAServerMove_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("remote"); // the local side is the journal's
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QByteArray>("unsettled"); // server folders whose ETag is not recorded

        // The folder went from t01 to t07. Both get META, but only t01, the folder it left, goes
        // without an ETag: the next run lists it, whatever became of the rename.
        QTest::newRow("folder moved out of a folder")
            << QByteArray("t01/ t01/F/@n1 t01/F/m0@n2 t07/") << QByteArray("t01/ t07/ t07/F-moved/@n1 t07/F-moved/m0@n2")
            << "L:t01/F:RENAME>t07/F-moved L:t01/F/m0:RENAME>t07/F-moved/m0 R:t01:META R:t07:META" << QByteArray("t01");
        // Every folder on the way out of the old place is affected, t01/F as well as t01 above it.
        QTest::newRow("file moved out of two folders")
            << QByteArray("t01/ t01/F/ t01/F/m0@n2 t01/F/m1 t07/") << QByteArray("t01/ t01/F/ t01/F/m1 t07/ t07/m0-moved@n2")
            << "L:t01/F/m0:RENAME>t07/m0-moved R:t01:META R:t01/F:META R:t07:META" << QByteArray("t01 t01/F");
        // a lies above both the old and the new place, and the rename happens inside it. Only a/b
        // was left, so only a/b has to be listed again.
        QTest::newRow("file moved up out of a folder")
            << QByteArray("a/ a/b/ a/b/f@n2 a/b/g") << QByteArray("a/ a/b/ a/b/g a/f@n2") << "L:a/b/f:RENAME>a/f R:a:META R:a/b:META"
            << QByteArray("a/b");
        // No folder was left, so each one may record its ETag at once.
        QTest::newRow("file renamed within its folder")
            << QByteArray("a/ a/b/ a/b/f@n2") << QByteArray("a/ a/b/ a/b/g@n2") << "L:a/b/f:RENAME>a/b/g R:a:META R:a/b:META"
            << QByteArray();
    }

    void testFolderLeftByAServerMove()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, remote);
        QFETCH(QString, expected);
        QFETCH(QByteArray, unsettled);

        Fixture f;
        // Files and records are made from the same text: nothing changed here, and each
        // instruction comes from the server's side.
        QVERIFY(f.createLocal(journal));
        QVERIFY(f.createJournal(journal));
        f.bridge.server.load(remote);
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
        QCOMPARE(KZM::Test::describeInstructions(f.ctx.get()), expected);
        QCOMPARE(serverFoldersWithoutEtag(f.ctx.get()), unsettled.isEmpty() ? QList<QByteArray>() : unsettled.split(' '));
    }

    // A folder moved onto the name of one the same side removed, which the other side left alone: the run removes
    // that one there and holds the move for a run that must follow at once. Nothing of the moved folder may be
    // recorded as current meanwhile, or that run would take it from the journal.
    void testMoveOntoARemovedNameWaits_data()
    {
        addWaitingPlanColumns();

        // p/B was moved here onto the name of q/a, which the server still has. The only
        // instruction frees that name. The added p/B/y waits, and both places stay without an ETag
        // along with their parents, so that the next run lists the folder where it is and finds y.
        QTest::newRow("local folder moved, a file added inside on the server")
            << QByteArray("p/ p/B/@n1 p/B/x@n2 q/ q/a/@n3") << QByteArray("p/ q/ q/a/@n1 q/a/x@n2")
            << QByteArray("p/ p/B/@n1 p/B/x@n2 p/B/y q/ q/a/@n3") << "R:q/a:REMOVE" << QByteArray("p p/B q q/a") << true;
        // The server's tree has no p/B any more, so only p, q and the new q/a can be left without
        // an ETag. The file added here, p/B/y, gets no instruction yet.
        QTest::newRow("server folder moved, a file added inside here")
            << QByteArray("p/ p/B/@n1 p/B/x@n2 q/ q/a/@n3") << QByteArray("p/ p/B/@n1 p/B/x@n2 p/B/y q/ q/a/@n3")
            << QByteArray("p/ q/ q/a/@n1 q/a/x@n2") << "L:q/a:REMOVE" << QByteArray("p q q/a") << true;
        // The counter-example: the server changed q/a/z, so q/a stays and its name will not become
        // free. Waiting would lead nowhere; the folders merge, the old place is removed, and all
        // ETags may be recorded.
        QTest::newRow("local folder moved, the removed one changed inside on the server")
            << QByteArray("p/ p/B/@n1 q/ q/a/@n3 q/a/z@n4") << QByteArray("p/ q/ q/a/@n1")
            << QByteArray("p/ p/B/@n1 q/ q/a/@n3 q/a/z@v2,n4") << "R:p/B:REMOVE R:q:META R:q/a:META R:q/a/z:NEW" << QByteArray() << false;
    }

    void testMoveOntoARemovedNameWaits() { verifyWaitingPlan(); }

    // An entry moved away while one of the other kind took its old name (made anew, moved there, or the one it traded
    // names with): neither side can rename onto a name in use, so the move goes first and the entry that took the
    // name follows in a run that must follow at once, with what it was moved from. Traded names take one run more:
    // the first one frees the folder's new name (see above).
    void testOtherKindAtAMovedNameWaits_data()
    {
        addWaitingPlanColumns();

        const QByteArray journal = "D/@n1 D/x@n2 f@n3";
        // The rename frees the name D on the server. The new file D has no instruction in this
        // plan; the flag alone makes sure that the next run takes it up.
        QTest::newRow("local: a file made at the old name")
            << journal << QByteArray("D@n9 E/@n1 E/x@n2 f@n3") << journal << "R:D:RENAME>E R:D/x:RENAME>E/x" << QByteArray() << true;
        QTest::newRow("server: a file made at the old name")
            << journal << journal << QByteArray("D@n9 E/@n1 E/x@n2 f@n3") << "L:D:RENAME>E L:D/x:RENAME>E/x" << QByteArray() << true;
        // One level down the waiting shows in the ETags as well. The file p/D is not fetched yet,
        // and with p recorded as current the next run would take p from the journal and not see
        // it.
        QTest::newRow("server: a file made at the old name, in a folder")
            << QByteArray("p/ p/D/@n1 p/D/x@n2") << QByteArray("p/ p/D/@n1 p/D/x@n2") << QByteArray("p/ p/D@n9 p/E/@n1 p/E/x@n2")
            << "L:p/D:RENAME>p/E L:p/D/x:RENAME>p/E/x" << QByteArray("p") << true;
        // The file at the old name is the former f. It must not be removed on the server now: f
        // carries no instruction, so that the next run can still rename it to D.
        QTest::newRow("local: a file moved to the old name")
            << journal << QByteArray("D@n3 E/@n1 E/x@n2") << journal << "R:D:RENAME>E R:D/x:RENAME>E/x" << QByteArray() << true;
        const QByteArray chain = "a/ a/D/@n2 a/z@n3";
        // Two moves in a row: the file leaves the name z, then the folder takes it. Only the first
        // is planned. The folder a/D stays without an ETag, as the file added to it on the server
        // is not fetched before the folder has its new place.
        QTest::newRow("local: a folder moved to the old name of a file, a file added inside on the server")
            << chain << QByteArray("a/ a/X@n3 a/z/@n2") << QByteArray("a/ a/D/@n2 a/D/B a/z@n3") << "R:a/z:RENAME>a/X"
            << QByteArray("a a/D") << true;
        QTest::newRow("server: a folder moved to the old name of a file, a file added inside here")
            << chain << QByteArray("a/ a/D/@n2 a/D/B a/z@n3") << QByteArray("a/ a/X@n3 a/z/@n2") << "L:a/z:RENAME>a/X"
            << QByteArray("a") << true;
        // Each name is held by the other entry, so no rename can go first. Removing the server's f
        // breaks the circle; its content is not lost, as the file is here under the name D.
        QTest::newRow("local: folder and file traded names")
            << journal << QByteArray("D@n3 f/@n1 f/x@n2") << journal << "R:f:REMOVE" << QByteArray("D") << true;
        QTest::newRow("server: folder and file traded names")
            << journal << journal << QByteArray("D@n3 f/@n1 f/x@n2") << "L:f:REMOVE" << QByteArray("f") << true;
        QTest::newRow("local: folder and file traded names, a file added inside on the server")
            << journal << QByteArray("D@n3 f/@n1 f/x@n2") << QByteArray("D/@n1 D/x@n2 D/y f@n3") << "R:f:REMOVE" << QByteArray("D")
            << true;
        // The circle cannot be broken by a removal here, since f on the server has a version
        // nobody else has. The plan does without the move, makes f a conflict and asks for no
        // further run.
        QTest::newRow("local: folder and file traded names, the file edited on the server: not held")
            << journal << QByteArray("D@n3 f/@n1 f/x@n2") << QByteArray("D/@n1 D/x@n2 f@v2,n3")
            << "L:D:TYPE_CHANGE R:D/x:REMOVE R:f:CONFLICT" << QByteArray() << false;
        // Found by the seeded explorer (testtrelkexplore), shrunk; each row undid the folder's move before its fix.
        QTest::newRow("explored: local folder and file traded names, a file inside renamed on the server")
            << QByteArray("C/@n1 C/C/@n2 C/z@n3 Y.txt@v2,n4") << QByteArray("C@v2,n4 Y.txt/@n1 Y.txt/C/@n2 Y.txt/z@n3")
            << QByteArray("C/@n1 C/C/@n2 C/X@n3 Y.txt@v2,n4") << "R:Y.txt:REMOVE" << QByteArray("C C/C") << true;
        QTest::newRow("explored: local folder and file traded names, an excluded folder inside renamed")
            << QByteArray("C/@n1 C/k.tmp/@n2 y.txt@n3") << QByteArray("C@n3 y.txt/@n1 y.txt/D/@n2")
            << QByteArray("C/@n1 C/k.tmp/@n2 y.txt@n3") << "R:C/k.tmp:IGNORE R:y.txt:REMOVE" << QByteArray("C C/k.tmp") << true;
        // A folder at the old name is of the same kind as the one that left, and the two merge.
        // There is nothing to wait for: E is made, x is renamed into it, and D stays.
        QTest::newRow("local: a folder made at the old name: not followed")
            << journal << QByteArray("D/@n9 E/@n1 E/x@n2 f@n3") << journal << "L:E:NEW R:D/x:RENAME>E/x" << QByteArray() << false;
    }

    void testOtherKindAtAMovedNameWaits() { verifyWaitingPlan(); }

    // A folder moved out of a folder, which then moved itself: the engine cannot take the inner folder from below
    // the outer one's new name. The run carries out the move out and holds the outer move for a run that must follow
    // at once, nothing of either place recorded as current meanwhile.
    void testMoveBehindAFolderMovedOutWaits_data()
    {
        addWaitingPlanColumns();

        const QByteArray journal = "a/@n1 b/@n2 b/x/@n3 b/x/f@n4 b/y@n5";
        // x went from b to a, then b became c. Only the first move is planned; b and its file y
        // have no instruction. b, b/x and the target's parent a keep no ETag, so that the next run
        // sees the server as it is by then.
        QTest::newRow("local: a folder moved out, then its folder")
            << journal << QByteArray("a/@n1 a/x/@n3 a/x/f@n4 c/@n2 c/y@n5") << journal
            << "R:b/x:RENAME>a/x R:b/x/f:RENAME>a/x/f" << QByteArray("a b b/x") << true;
        // The unsettled folders are named by the server's present paths, so here they are the new
        // places a/x and c. a gets META for its other metadata and still goes without an ETag.
        QTest::newRow("server: a folder moved out, then its folder")
            << journal << journal << QByteArray("a/@n1 a/x/@n3 a/x/f@n4 c/@n2 c/y@n5")
            << "L:b/x:RENAME>a/x L:b/x/f:RENAME>a/x/f R:a:META" << QByteArray("a a/x c") << true;
        // Version 2 of b/y is not fetched in this run. The missing ETag of b is what brings the
        // edit back: the next run lists b, follows its move and fetches the file to its new place.
        QTest::newRow("local: a folder moved out, then its folder, an edit inside on the server waits")
            << journal << QByteArray("a/@n1 a/x/@n3 a/x/f@n4 c/@n2 c/y@n5") << QByteArray("a/@n1 b/@n2 b/x/@n3 b/x/f@n4 b/y@v2,n5")
            << "R:b/x:RENAME>a/x R:b/x/f:RENAME>a/x/f" << QByteArray("a b b/x") << true;
        // A file from a, outside the moved folder, went into c. It could not be renamed there
        // while c did not exist on the server, so nothing is held: c is made as a new folder, both
        // entries are renamed, and b goes.
        QTest::newRow("local: a folder moved out, then its folder, a file moved in from elsewhere: not held")
            << QByteArray("a/@n1 a/z@n6 b/@n2 b/x/@n3 b/x/f@n4") << QByteArray("a/@n1 a/x/@n3 a/x/f@n4 c/@n2 c/z@n6")
            << QByteArray("a/@n1 a/z@n6 b/@n2 b/x/@n3 b/x/f@n4")
            << "L:c:NEW R:a/z:RENAME>c/z R:b:REMOVE R:b/x:RENAME>a/x R:b/x/f:RENAME>a/x/f" << QByteArray() << false;
        // Found by the seeded explorer (testtrelkexplore), shrunk; each row undid the outer move before its fix.
        QTest::newRow("explored: local folder moved out of its folder, which moved too, a file inside edited on the server")
            << QByteArray("A/ A/B/@n2 A/B/C/@n3 A/B/Y.txt@n4") << QByteArray("A/ A/C/@n3 B/@n2 B/Y.txt@n4")
            << QByteArray("A/ A/B/@n2 A/B/C/@n3 A/B/Y.txt@v2,n4") << "R:A/B/C:RENAME>A/C" << QByteArray("A A/B A/B/C") << true;
        // Both subfolders leave a, one into the other, and a itself went into one of them. The
        // moves out are carried out now. The move of a waits, and so does the edit of a/X made
        // here, which has no instruction.
        QTest::newRow("explored: server folders moved out of a folder, which moved into one of them, a file inside edited here")
            << QByteArray("a/@n1 a/C/@n2 a/D/@n3 a/D/C/@n4 a/X@n5") << QByteArray("a/@n1 a/C/@n2 a/D/@n3 a/D/C/@n4 a/X@v2,n5")
            << QByteArray("D/@n3 D/C/@n4 D/C/C/@n2 D/a/@n1 D/a/X@n5") << "L:a/C:RENAME>D/C/C L:a/D:RENAME>D L:a/D/C:RENAME>D/C"
            << QByteArray("D D/C D/C/C D/a") << true;
        // Engine seed 24809, shrunk: what the folder moved out takes along waits too, at its new place.
        QTest::newRow("explored: server folder moved out of its folder, which moved on twice, a file inside removed")
            << QByteArray("B/@n1 B/A/@n2 B/A/f@n3 Dx/@n4") << QByteArray("B/@n1 B/A/@n2 B/A/f@n3 Dx/@n4")
            << QByteArray("Ay/@n2 Dx/@n4 Dx/Bx/@n1") << "L:B/A:RENAME>Ay" << QByteArray("Ay Dx Dx/Bx") << true;
    }

    void testMoveBehindAFolderMovedOutWaits() { verifyWaitingPlan(); }

    // A move into a folder that its side made where the other side still has the recorded file: that side can take
    // the move only once the folder is there. The run makes it and holds the move for a run that must follow at once.
    void testMoveIntoAFileReplacedByAFolderWaits_data()
    {
        addWaitingPlanColumns();

        const QByteArray journal = "D/@n1 D/x@n3 f@n4 t@n2";
        // t was a file and is a folder here, and f went into it. The server can make the folder in
        // this run but has no place for f before that, so f has no instruction, not even a REMOVE,
        // which would cost its content a second upload.
        QTest::newRow("local: a file moved in")
            << journal << QByteArray("D/@n1 D/x@n3 t/@n9 t/f@n4") << journal << "L:t:TYPE_CHANGE" << QByteArray() << true;
        QTest::newRow("server: a file moved in")
            << journal << journal << QByteArray("D/@n1 D/x@n3 t/@n9 t/f@n4") << "R:t:TYPE_CHANGE" << QByteArray("t") << true;
        // The folder was made on the inode of the file it replaced, so both have the tag n2. The
        // same number must not make it pass for the recorded file. D, which waits for its move,
        // has to be listed again.
        QTest::newRow("local: a folder moved in, the folder made on the file's inode")
            << journal << QByteArray("f@n4 t/@n2 t/D/@n1 t/D/x@n3") << journal << "L:t:TYPE_CHANGE" << QByteArray("D") << true;
        // The whole way down to the target is made first, t and t/u. The moved folder has no
        // instruction at t/u/E and no ETag either, so its contents are looked at again when the
        // move is done.
        QTest::newRow("server: a folder moved in, deeper")
            << journal << journal << QByteArray("f@n4 t/@n9 t/u/ t/u/E/@n1 t/u/E/x@n3")
            << "R:t:TYPE_CHANGE R:t/u:NEW" << QByteArray("t t/u t/u/E") << true;
        // The server's t has an unseen version and becomes a conflict, so it is not simply
        // replaced by the folder. f goes as a removal instead of waiting for a rename into it.
        QTest::newRow("local: a file moved in, the replaced file edited on the server: not held")
            << journal << QByteArray("D/@n1 D/x@n3 t/@n9 t/f@n4") << QByteArray("D/@n1 D/x@n3 f@n4 t@v2,n2")
            << "R:f:REMOVE R:t:CONFLICT" << QByteArray() << false;
        // Here the moved folder itself has the name of the file. Making a folder there first would
        // only put another one in its way, so the file is removed and the next run renames D to t.
        QTest::newRow("local: a folder moved onto the file's name: the name is freed first")
            << journal << QByteArray("f@n4 t/@n1 t/x@n3") << journal << "R:t:REMOVE" << QByteArray("D") << true;
        // D is taken apart here: the folder went into t and its file to the top as y. Such a
        // folder is not moved as a whole, so everything goes as new and removed, and no other run
        // is asked for.
        QTest::newRow("local: a folder moved in, a file moved out of it elsewhere: not held")
            << journal << QByteArray("f@n4 t/@n9 t/D/@n1 y@n3") << journal << "L:t:TYPE_CHANGE L:t/D:NEW L:y:NEW R:D:REMOVE R:D/x:REMOVE" << QByteArray() << false;
    }

    void testMoveIntoAFileReplacedByAFolderWaits() { verifyWaitingPlan(); }

    // Inside a moved folder an entry traded places with one of another kind from outside it. The folder moves with
    // both as they are, and the outside place waits as well: the next run meets the swap inside the new place, on
    // its own, nothing of the moved folder sent again.
    void testSwapWithAnEntryFromOutsideAMovedFolderWaits_data()
    {
        addWaitingPlanColumns();

        // The folder a/a holds the folder D, and beside it lies the file a/y.txt. These two, of
        // different kinds, are what trades places. The states below differ only in whether a/a was
        // renamed to a/D, whether the two were swapped, or both.
        const QByteArray journal = "a/ a/a/@n2 a/a/D/@n3 a/a/D/x@n5 a/y.txt@n4";
        const QByteArray moved = "a/ a/D/@n2 a/D/D/@n3 a/D/D/x@n5 a/y.txt@n4";
        const QByteArray swapped = "a/ a/a/@n2 a/a/D@n4 a/y.txt/@n3 a/y.txt/x@n5";
        const QByteArray movedAndSwapped = "a/ a/D/@n2 a/D/D@n4 a/y.txt/@n3 a/y.txt/x@n5";
        // Seed 3468, shrunk: the folder's move was undone, all it held sent anew.
        QTest::newRow("explored: local folder move, a folder inside and a file outside swapped on the server")
            << journal << moved << swapped << "R:a/a:RENAME>a/D" << QByteArray("a a/a a/y.txt") << true;
        // Only the rename is planned. The swapped places are left without an ETag by their names
        // on the server, a/D/D, and a above it, so that the next run lists them and meets the swap
        // by itself.
        QTest::newRow("server folder move, a folder inside and a file outside swapped here")
            << journal << swapped << moved << "L:a/a:RENAME>a/D" << QByteArray("a a/D a/D/D") << true;
        QTest::newRow("local folder move, and a folder inside swapped with a file outside here too")
            << journal << movedAndSwapped << journal << "R:a/a:RENAME>a/D" << QByteArray("a a/a a/a/D") << true;
        // Both changes were made on the server, and the plan is still the rename alone. The folder
        // from inside is a/y.txt there by now, so that is the place that must be listed again.
        QTest::newRow("server folder move, and a folder inside swapped with a file outside there too")
            << journal << journal << movedAndSwapped << "L:a/a:RENAME>a/D" << QByteArray("a a/D a/y.txt") << true;
    }

    void testSwapWithAnEntryFromOutsideAMovedFolderWaits() { verifyWaitingPlan(); }

    // The expected text is part of the logged message: the move as old and new place, the reason,
    // and in most rows the path below the folder that stopped it.
    void testRefusedFolderMoveIsLogged_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");
        QTest::addColumn<QString>("logged");

        QTest::newRow("server folder moved out of its folder, which moved into it onto the name of a folder made here")
            << QByteArray("D/ D/A/@n2 D/A/C/@n3") << QByteArray("D/ D/A/@n2 D/A/C/@n3 D/A/C/A/")
            << QByteArray("D/ D/C/@n3 D/C/A/@n2")
            << R"(Not a folder move: "D/A/C" -> "D/C" : folders of unclear origin took the same name on the two sides "A")";
        // Here the whole folder D ended up inside its former subfolder under the name X. The
        // server made a file at just that place, D/C/A/X, so following the move would put a folder
        // onto it.
        QTest::newRow("local folder moved out of its folder, which moved into it onto the name of a file made there")
            << QByteArray("D/@n1 D/C/@n2 D/C/A/@n3") << QByteArray("C/@n2 C/A/@n3 C/A/X/@n1")
            << QByteArray("D/@n1 D/C/@n2 D/C/A/@n3 D/C/A/X")
            << R"(Not a folder move: "D/C" -> "C" : a folder moved in from elsewhere took the name of a file added on the other side "A/X")";
        // p/s cannot be listed, so changes inside it cannot be ruled out. Moving p on the server
        // would carry an unknown state along as if it had been compared.
        QTest::newRow("local folder move, a folder inside unavailable on the server")
            << QByteArray("p/@n1 p/x@n2 p/s/@n3") << QByteArray("q/@n1 q/x@n2 q/s/@n3") << QByteArray("p/@n1 p/x@n2 p/s/@n3,unk")
            << R"(Not a folder move: "p" -> "q" : an entry at the old place is unknown or unreadable "s")";
        QTest::newRow("server folder moved into its former subfolder, onto the name of a file there")
            << QByteArray("a/@n1 a/B/@n2 a/B/Y.txt@n3") << QByteArray("a/@n1 a/B/@n2 a/B/Y.txt@n3") << QByteArray("B/@n2 B/Y.txt/@n1 B/a@n3")
            << R"(Not a folder move: "a/B" -> "B" : an entry moved in from outside took the place of one of another kind "Y.txt")";
        // t was removed here and is not coming back, so p has no place at t/q to go to. The
        // message names no entry below the folder, because the obstacle is outside it.
        QTest::newRow("server folder move into a folder removed here")
            << QByteArray("p/@n1 p/x@n2 t/@n3") << QByteArray("p/@n1 p/x@n2") << QByteArray("t/@n3 t/q/@n1 t/q/x@n2")
            << R"(Not a folder move: "p" -> "t/q" : the folder it went into does not stay here)";
    }

    void testRefusedFolderMoveIsLogged()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        QFETCH(QString, logged);

        Fixture f;
        QVERIFY(f.createLocal(local));
        QVERIFY(f.createJournal(journal));
        f.bridge.server.load(remote);
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        // QtTest fails the test if an announced message does not come, which is the actual check
        // here. It is set after the update, so that only the reconcile can satisfy it. The text is
        // escaped because it contains brackets and the like, and the pattern may match anywhere in
        // the message.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QRegularExpression::escape(logged)));
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
    }

    // Every combination of small states on the three sides: whatever the instructions, one carrier per item
    // and nothing lost.
    void testEveryCombination_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");

        // Three tables multiplied out: 5 journals by 18 local by 17 server states make 1530 rows,
        // the file moves add 7 by 7 and the folder moves 11 by 11, together 1700. A state added to
        // one of the lists adds rows for every state of the others.
        QList<std::array<QByteArray, 4>> rows; // the journal as the row's name gives it, journal, local, remote
        // d is nothing, a file, an empty folder, a folder with a file, and one with a subfolder as
        // well. Local and server states below use the same names, so that each of them can agree
        // with the journal, differ from it or be of the other kind.
        const QList<QByteArray> journals = { "", "d", "d/", "d/ d/x", "d/ d/x d/s/ d/s/y" };
        const QList<QByteArray> locals = { "", "d", "d@v2", "d@touch", "d@meta", "d@link", "d/", "d/ d/x", "d/ d/x@v2",
            "d/ d/x@touch", "d/ d/n", "d/ d/x d/j.tmp", "d/@unk d/x", "d/@noexec d/x", "d/ d/x d/s/ d/s/y",
            "d/ d/x d/s/ d/s/y@v2", "d/ d/s/@unk d/s/y", "d/ d/s" };
        const QList<QByteArray> remotes = { "", "d", "d@v2", "d@retag", "d@meta", "d/", "d/ d/x", "d/ d/x@v2", "d/ d/x@retag",
            "d/ d/n", "d/ d/x d/j.tmp", "d/@unk", "d/@forb", "d/ d/x d/s/ d/s/y", "d/ d/x d/s/ d/s/y@v2", "d/ d/x d/s/@unk",
            "d/ d/s" };
        for (const QByteArray &j : journals) {
            for (const QByteArray &l : locals) {
                for (const QByteArray &r : remotes)
                    rows.append({ j, j, l, r });
            }
        }
        // Moves of a file and of a folder, against changes of every kind on both sides.
        const QList<QByteArray> fileSides = { "", "a@n5", "a@n5,v2", "b@n5", "b@n5,v2", "a@n5 b@n5", "b@n7" };
        for (const QByteArray &l : fileSides) {
            for (const QByteArray &r : fileSides)
                rows.append({ "a@n5", "a@n5", l, r });
        }
        const QList<QByteArray> folderSides = { "", "p/@n1 p/x@n2 p/y@n3", "p/@n1 p/x@n2,v2 p/y@n3", "p/@n1 p/x@n2", "q/@n1 q/x@n2 q/y@n3",
            "q/@n1 q/x@n2,v2 q/y@n3", "q/@n1 q/x@n2 q/y@n3 q/z", "q/@n1 q/y@n3", "q/@n1 q/x@n2 q/y@n3 q/i.tmp",
            "p/@n1 p/x@n2 p/y@n3 q/@n1", "q/@n1 q/x@n2 q/y/@n3" };
        for (const QByteArray &l : folderSides) {
            for (const QByteArray &r : folderSides)
                rows.append({ "p", "p/@n1 p/x@n2 p/y@n3", l, r });
        }
        // The suite spreads the table over several entries.
        for (int i = 0; i < rows.size(); ++i) {
            // Goes by the row's index in the full table, so that the entries of the suite divide
            // the same table between them and rows keep their names whichever entry runs them.
            if (!KZM::Test::inTestShard(i, rows.size()))
                continue;
            const auto &row = rows.at(i);
            // The first column of the row serves its name only. For the folder moves it is just
            // "p", while the journal used is the full text in the second one.
            QTest::newRow(QByteArray("J[" + row[0] + "] L[" + row[2] + "] R[" + row[3] + "]").constData())
                << row[1] << row[2] << row[3];
        }
    }

    // There is no expected plan here, only the rules every plan has to keep. On a failure the plan
    // is printed along with the problems, as the row itself does not show it.
    void testEveryCombination()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);

        Fixture f;
        f.setOptions(QByteArray());
        QVERIFY(f.createLocal(local));
        QVERIFY(f.createJournal(journal));
        f.bridge.server.load(remote);
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        const KZM::Test::TrelkInput before = KZM::Test::captureInput(f.ctx.get(), f.ctx->run->journal);
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
        const QStringList problems = KZM::Test::checkOutcome(before, f.ctx.get());
        if (!problems.isEmpty())
            QFAIL(qPrintable(KZM::Test::describeInstructions(f.ctx.get()) + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
    }

    // A name from a listing becomes part of a local path. One with a slash, a dot name or a NUL
    // byte would lead out of its folder or to another name than the one listed, so the update has
    // to leave it out while the rest of the listing goes on as usual.
    void testHostileServerNamesAreDropped()
    {
        Fixture f;
        f.setOptions(QByteArray());
        f.bridge.server.load("ok d/");
        // The length is given for the name with the NUL byte, since the constructor would
        // otherwise stop at it and make the harmless name "x".
        f.bridge.server.extraRootNames = { "..", ".", "", "a/b", QByteArray("x\0y", 3), "../../etc", "ok" };
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        QStringList paths;
        for (const auto &e : f.ctx->remote.entries())
            paths << QString::fromUtf8(e->path);
        QCOMPARE(paths, QStringList({ "d", "ok" })); // the second "ok" is dropped as well
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
        QCOMPARE(KZM::Test::describeInstructions(f.ctx.get()), QStringLiteral("R:d:NEW R:ok:NEW"));
    }

    // A name listed twice keeps the entry listed first, whatever the size of the listing: the same listing
    // always gives the same tree, so that runs do not flip between the two.
    void testSecondEntryOfANameIsDropped()
    {
        // A sort that does not keep the order of equal names may still do so by chance in a short
        // list. The longer ones make such a sort show.
        for (int size : { 3, 40, 200 }) {
            Fixture f;
            f.setOptions(QByteArray());
            QByteArray names; // all after "m", so that sorting moves the two "m" entries from the end
            for (int i = 0; i < size; ++i)
                names += "z" + QByteArray::number(i).rightJustified(3, '0') + " ";
            f.bridge.server.load(names + "m");
            // Listed after the m of the tree, so the one from the tree is first and has to win.
            // The ETag given to raw names tells the two apart below.
            f.bridge.server.extraRootNames = { "m" };
            QCOMPARE(runUpdate(f.ctx.get()), 0);
            // All the z names and one m: the second m is gone, and nothing else went with it.
            QCOMPARE(f.ctx->remote.size(), size_t(size + 1));
            const trelk_file_stat_s *m = f.ctx->remote.findFile("m");
            QVERIFY(m);
            QVERIFY2(m->etag != "hostile", qPrintable(QString::number(size)));
        }
    }

    void testAbortDuringListing_data()
    {
        QTest::addColumn<bool>("answerWithError");
        QTest::addColumn<bool>("abortBeforeStart");
        QTest::newRow("listing fails because of the abort") << true << false;
        QTest::newRow("listing succeeds after the abort") << false << false;
        QTest::newRow("abort requested before the update") << false << true;
    }

    // Aborts a run at a listing or before its start, checks what is left behind, and then runs the
    // same context again after a resume.
    void testAbortDuringListing()
    {
        QFETCH(bool, answerWithError);
        QFETCH(bool, abortBeforeStart);

        Fixture f;
        f.setOptions("listall");
        f.bridge.server.load("a/ a/x b/ b/y");
        // By the time a is asked for, the root has been listed and b is known but not yet asked
        // for. That b is never listed afterwards shows that the abort took effect between two
        // folders.
        f.bridge.server.beforeAnswer = [&](const QByteArray &dir) {
            if (dir != "a")
                return;
            // The main thread aborts while the worker waits for this listing.
            trelk_request_abort(f.ctx.get());
            // Still in time for this same listing, as list() looks at the failures only after the
            // hook. The status has to be that of the abort, not that of the I/O error that came
            // with it.
            if (answerWithError)
                f.bridge.server.failures.insert("a", qMakePair(int(EIO), QByteArray("Aborted by the user")));
        };
        if (abortBeforeStart)
            trelk_request_abort(f.ctx.get());
        QCOMPARE(runUpdate(f.ctx.get()), -1);
        QCOMPARE(trelk_get_status(f.ctx.get()), TRELK_STATUS_ABORTED);
        QVERIFY(!f.bridge.server.listed.contains("b"));
        // A half-read tree would look like a tree with files removed, so an aborted update must
        // not leave one for a reconcile.
        QVERIFY(f.ctx->local.empty() && f.ctx->remote.empty());

        // The next run goes on after a resume.
        trelk_resume(f.ctx.get());
        // Both have to go, or the next run would be aborted at the same folder again.
        f.bridge.server.beforeAnswer = nullptr;
        f.bridge.server.failures.clear();
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        QCOMPARE(trelk_get_status(f.ctx.get()), TRELK_STATUS_OK);
    }

    // A failure at the root always ends the run, as nothing can be compared without it. Below the
    // root it depends: refused access or an unavailable storage concerns one folder and the run
    // goes on, while an unavailable service, a time-out or an I/O error concerns the server and
    // ends it.
    void testListingFailures_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("status"); // of the run, or of the folder's entry when the run goes on

        QTest::newRow("root forbidden") << QByteArray() << int(TRELK_ERRNO_FORBIDDEN) << -1 << int(TRELK_STATUS_FORBIDDEN);
        QTest::newRow("root storage unavailable") << QByteArray() << int(TRELK_ERRNO_STORAGE_UNAVAILABLE) << -1
                                                  << int(TRELK_STATUS_STORAGE_UNAVAILABLE);
        QTest::newRow("root service unavailable") << QByteArray() << int(TRELK_ERRNO_SERVICE_UNAVAILABLE) << -1
                                                  << int(TRELK_STATUS_SERVICE_UNAVAILABLE);
        QTest::newRow("root reply not as expected") << QByteArray() << int(TRELK_ERRNO_WRONG_CONTENT) << -1
                                                    << int(TRELK_STATUS_DISCOVERY_ERROR);
        QTest::newRow("root not found") << QByteArray() << int(ENOENT) << -1 << int(TRELK_STATUS_NOT_FOUND);
        QTest::newRow("sub-folder forbidden") << QByteArray("d") << int(TRELK_ERRNO_FORBIDDEN) << 0 << int(TRELK_STATUS_FORBIDDEN);
        QTest::newRow("sub-folder storage unavailable") << QByteArray("d") << int(TRELK_ERRNO_STORAGE_UNAVAILABLE) << 0
                                                        << int(TRELK_STATUS_STORAGE_UNAVAILABLE);
        QTest::newRow("sub-folder service unavailable") << QByteArray("d") << int(TRELK_ERRNO_SERVICE_UNAVAILABLE) << -1
                                                        << int(TRELK_STATUS_SERVICE_UNAVAILABLE);
        QTest::newRow("sub-folder time-out") << QByteArray("d") << int(EAGAIN) << -1 << int(TRELK_STATUS_TIMEOUT);
        QTest::newRow("sub-folder I/O error") << QByteArray("d") << int(EIO) << -1 << int(TRELK_STATUS_HTTP_ERROR);
    }

    void testListingFailures()
    {
        QFETCH(QByteArray, folder);
        QFETCH(int, code);
        QFETCH(int, result);
        QFETCH(int, status);

        Fixture f;
        // d is unchanged and would otherwise be taken from the journal. It has to be listed, or
        // the failure set for it would never be met.
        f.setOptions("listall");
        QVERIFY(f.createLocal("d/ d/x"));
        QVERIFY(f.createJournal("d/ d/x"));
        f.bridge.server.load("d/ d/x");
        f.bridge.server.failures.insert(folder, qMakePair(code, QByteArray("the server's words")));
        QCOMPARE(runUpdate(f.ctx.get()), result);
        if (result < 0) {
            QCOMPARE(int(trelk_get_status(f.ctx.get())), status);
            // The message goes from the server through openDir() into the context and has to come
            // out unchanged, as it is what the user gets to read.
            QCOMPARE(QByteArray(trelk_get_status_string(f.ctx.get())), QByteArray("the server's words"));
            return;
        }
        const trelk_file_stat_s *entry = f.ctx->remote.findFile(folder);
        QVERIFY(entry);
        QCOMPARE(int(entry->errorStatus), status);
        // The journal has d/x, but the listing that would confirm it failed. The records below a
        // folder in that state must not be used as if they were the server's answer.
        QVERIFY(!f.ctx->remote.findFile("d/x"));
        QCOMPARE(trelk_reconcile(f.ctx.get()), 0);
        QCOMPARE(KZM::Test::describeInstructions(f.ctx.get()), QStringLiteral("L:d:IGNORE R:d:IGNORE"));
    }

    // A missing root folder and one without permissions are told apart by status. In both cases
    // the run ends instead of taking the local side for empty, which would mean removing
    // everything on the server.
    void testLocalRootFailures()
    {
        Fixture f;
        f.setOptions(QByteArray());
        f.bridge.server.load("a");
        QVERIFY(QDir(f.root).removeRecursively());
        QCOMPARE(runUpdate(f.ctx.get()), -1);
        QCOMPARE(trelk_get_status(f.ctx.get()), TRELK_STATUS_OPENDIR_ERROR);
        // The root folder of the fixture is called sync, so this checks that the message names the
        // folder.
        QVERIFY(QByteArray(trelk_get_status_string(f.ctx.get())).contains("sync"));

        QVERIFY(QDir().mkpath(f.root));
        QCOMPARE(::chmod(QFile::encodeName(f.root).constData(), 0), 0);
        // Noted by hand because the permissions were taken away here and not by createLocal().
        f.localTree.lockedFolders << f.root;
        // Fails for root as well, since the worker has given up its permission override before it
        // starts the update.
        QCOMPARE(runUpdate(f.ctx.get()), -1);
        QCOMPARE(trelk_get_status(f.ctx.get()), TRELK_STATUS_PERMISSION_DENIED);
    }

    // One run with a folder for every reason to list or not to list: same is unchanged, changed
    // has a new version inside, inv has an invalid ETag, b is black-listed, moved is the recorded
    // old by its id, new has no record, and gone.tmp is excluded.
    void testWhatIsListedAndAsked()
    {
        Fixture f;
        f.setOptions("black=b");
        QVERIFY(f.createLocal("same/ same/x changed/ changed/x inv/ inv/x b/ moved/@n1"));
        QVERIFY(f.createJournal("same/ same/x same/s/ same/s/y changed/ changed/x inv/@inv inv/x b/ b/z old/@n1 gone.tmp/ gone.tmp/x"));
        f.bridge.server.load("same/ same/x same/s/ same/s/y changed/ changed/x@v2 inv/ inv/x b/ b/z moved/@n1 new/ new/n gone.tmp/ gone.tmp/x@v2");
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        // The root always; changed, invalid, moved and new folders; never an unchanged or black-listed one.
        QCOMPARE(f.bridge.server.listed, QList<QByteArray>({ "", "changed", "inv", "moved", "new" }));
        QVERIFY(f.ctx->remote.findFile("same/s/y")); // from the journal
        QVERIFY(f.ctx->remote.findFile("gone.tmp/x")); // an excluded folder is not listed, its records stay
        QVERIFY(!f.ctx->remote.findFile("b"));
        // Only the folder that is new to the client is offered to the new-folder check.
        QCOMPARE(f.options.askedNewFolders, QList<QByteArray>({ "new" }));
        // Only the folder recorded as old counts as moved. The look-up below translates a path at
        // the new place back to the recorded one, as the black-list hook does.
        QCOMPARE(trelk_rename_count(f.ctx.get()), 1);
        QCOMPARE(trelk_rename_adjust_parent_path_source(f.ctx.get(), "moved/k"), QByteArray("old/k"));

        // The same question with the journal not to be used for the server side: both folders are
        // unchanged, and they are listed nevertheless.
        Fixture all;
        all.setOptions("listall");
        all.bridge.server.load("same/ same/s/");
        QVERIFY(all.createJournal("same/ same/s/"));
        QCOMPARE(runUpdate(all.ctx.get()), 0);
        QCOMPARE(all.bridge.server.listed, QList<QByteArray>({ "", "same", "same/s" }));
    }

    // More folders than are read ahead of the walk: an excluded folder full of folders read ahead for nothing,
    // a big folder whose sub-folder becomes known only after many folders behind it were read, an unreadable
    // folder among them. The local tree is what the disk holds.
    void testLocalTreeOfManyFolders()
    {
        // The expected list has 804 entries: the excluded folder, a with its two subfolders and
        // 500 files, and the 300 folders named b. The 300 folders inside 0skip.tmp must not be
        // among them, even if they were read ahead.
        Fixture f;
        f.setOptions(QByteArray());
        QByteArray text = "0skip.tmp/ a/ a/x/ a/x/y ";
        QStringList expected { "0skip.tmp", "a", "a/x", "a/x/y" };
        for (int i = 0; i < 300; ++i)
            text += "0skip.tmp/d" + QByteArray::number(i) + "/ ";
        // The many files lie beside a/x, so that the subfolder is reported late, while the readers
        // are already busy with the folders named b.
        for (int i = 0; i < 500; ++i) {
            text += "a/f" + QByteArray::number(i) + " ";
            expected << "a/f" + QString::number(i);
        }
        for (int i = 0; i < 300; ++i) {
            const QByteArray folder = "b" + QByteArray::number(i);
            // One folder in the middle fails to open. It has to keep its own entry with the error
            // and must not shift the results of its neighbours, which is checked at the end.
            const bool locked = i == 150;
            text += folder + (locked ? "/@unk " : "/ ");
            expected << folder;
        }
        QVERIFY(f.createLocal(text));
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        QStringList paths;
        for (const auto &e : f.ctx->local.entries())
            paths << QString::fromUtf8(e->path);
        // Written down in the order of creation, b10 after b9, so the list is sorted by the
        // comparison the core itself uses for paths before the two are compared.
        std::sort(expected.begin(), expected.end(),
            [](const QString &a, const QString &b) { return trelk_path_compare(a.toUtf8(), b.toUtf8()) < 0; });
        QCOMPARE(paths, expected);
        QCOMPARE(f.ctx->local.findFile("0skip.tmp")->instruction, TRELK_INSTRUCTION_IGNORE);
        QCOMPARE(f.ctx->local.findFile("b150")->errorStatus, TRELK_STATUS_PERMISSION_DENIED);
    }

    // The folder readers are the same few threads run after run: a reader made anew for every run allocated
    // in a malloc arena of its own each time, and a long-running program kept each arena's freed memory.
    void testFolderReadersServeEveryRun()
    {
        Fixture f;
        f.setOptions(QByteArray());
        QByteArray text;
        for (int i = 0; i < 40; ++i)
            text += "d" + QByteArray::number(i) + "/ d" + QByteArray::number(i) + "/f ";
        QVERIFY(f.createLocal(text));
        QMutex mutex;
        QSet<int> readers;
        // The hook is asked on the threads that read the folders, which makes it a way to count
        // them. A thread draws its number the first time it comes by and keeps it, so threads made
        // anew for every run would draw a new number each time.
        f.ctx->hooks.shouldDiscoverLocally = [&](const QByteArray &) {
            static std::atomic<int> threads { 0 };
            thread_local const int thread = ++threads;
            // Several readers may be in the hook at once, and the set is shared between them.
            QMutexLocker locker(&mutex);
            readers.insert(thread);
            return true;
        };
        for (int run = 0; run < 5; ++run)
            QCOMPARE(runUpdate(f.ctx.get()), 0);
        QVERIFY(!readers.isEmpty());
        // Five runs with new readers would give at least five numbers. The limit of three holds
        // over all runs together, not for each of them.
        QVERIFY2(readers.size() <= 3, qPrintable(QStringLiteral("%1 reader threads").arg(readers.size())));
    }

    void testLocalDetails()
    {
        Fixture f;
        f.setOptions(QByteArray());
        QStringList reported;
        // A plain function pointer without captures; the list is reached through the data pointer
        // set below. Reports for the server's folders arrive here as well and are passed over.
        f.ctx->hooks.directoryReported = [](bool local, const char *dirUrl, void *data) {
            if (local)
                static_cast<QStringList *>(data)->append(QString::fromUtf8(dirUrl));
        };
        f.ctx->hooks.directoryReportedData = &reported;
        QVERIFY(f.createLocal("same touched@touch changed@v2 d/ d/e/"));
        QVERIFY(f.createJournal("same touched changed d/ d/e/"));
        f.bridge.server.load("same touched changed d/ d/e/");
        QCOMPARE(runUpdate(f.ctx.get()), 0);
        // Full paths, each folder before its subfolders. The root has its closing slash, the
        // others have none.
        QCOMPARE(reported, QStringList({ f.root, f.root + "d", f.root + "d/e" }));

        // A local checksum only where it describes what is on the disk now.
        QCOMPARE(f.ctx->local.findFile("same")->checksumHeader, specChecksum(1));
        // The time differs from the record, so the file had to be read, and its checksum turned
        // out to be the recorded one. For the changed file there must be none: the record's would
        // describe the old bytes.
        QCOMPARE(f.ctx->local.findFile("touched")->checksumHeader, specChecksum(1));
        QVERIFY(f.ctx->local.findFile("changed")->checksumHeader.isEmpty());
        QVERIFY(f.ctx->local.findFile("d")->inode != 0);
        QCOMPARE(f.ctx->phase, int(TRELK_PHASE_UPDATED));

        // Gives up the trees and goes back to the first phase. The hooks have to survive it, as
        // they are installed once by the owner of the context and used for every run after that.
        f.ctx->reinitialize();
        QVERIFY(f.ctx->local.empty() && f.ctx->remote.empty());
        QCOMPARE(f.ctx->phase, int(TRELK_PHASE_INIT));
        QVERIFY(f.ctx->hooks.openRemoteDir);
    }
};

// No window system is needed, but the application object is: runUpdate() runs an event loop, and
// the posted listings are delivered through it.
QTEST_GUILESS_MAIN(TestTrelkScenario)
#include "testtrelkscenario.moc"
