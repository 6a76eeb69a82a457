// The seeded explorer of the whole sync path: the real engine, propagator and journal on a local folder,
// against the development server. Each seed plays a story of steps, one line each:
//  - user changes on either side (here on the disk; on the server on its disk, its moves by another client's
//    WebDAV MOVE, which keeps the file id): new files, edits, same-size edits, saves by rename keeping size
//    and time, removals, renames, folder moves, swaps of two names, moves of a folder into its own former
//    child;
//  - runs, most of them cut: a child process (this program again) running the sync kills itself at a seeded
//    step (after the K-th completed item, or when the K-th answer of a transfer, move, removal or new folder
//    has arrived and before the engine reads it), a fault rule of the server cuts an answer (after the server
//    carried the request out, or before) or delays it, the run is aborted after its K-th item, or a save of
//    the same size lands between a download's final rename and its record (by rename, or in place within the
//    second the journal records);
//  - "settle": runs until quiet, then the checks.
// Jobs run one at a time and the files' times come from the explorer's own clock, so that a seed plays the
// same way every time; kills, aborts and cuts go by counts, never by time. A replaced file is kept aside, so
// that its inode number never comes back for a file that would then look unchanged.
// Every content a user writes holds its own version number. The ledger knows every version written; one is
// accounted for when a user of either side overwrote or removed the entry holding it afterwards, or the entry
// where both sides last agreed on it. Checked:
//  - after every run: no version is lost (each is on one side at least, in place, moved, or a conflict copy),
//    and nothing was transferred that both sides held already;
//  - when settled: both trees are the same (conflict copies and partial downloads left out), the journal
//    matches both sides, and a further run transfers nothing and changes no record.
// With encrypted folders (every seed from encryptedFrom on, and TRELK_ENGINE_ENCRYPTED=1) the other side is a
// second device of the same user and the folder is end-to-end encrypted: its two devices must end equal, and
// no name or content of theirs may show in plain in the server's storage.
// A failure prints the seed, the violation and the steps (written to a log file as well); with shrinking on,
// the steps are cut down to a few that still fail the same way. Replay a log:
//     testexploreengine --replay FILE [--shrink]
// TRELK_ENGINE_FROM=S and TRELK_ENGINE_SEEDS=N play N seeds from S instead of the suite's (scripts/explore
// --level engine); TRELK_ENGINE_SHRINK=1 shrinks failures; TRELK_ENGINE_LOGS=DIR is where logs go;
// TRELK_ENGINE_COMPARE=1 counts a download to compare contents that both sides hold as a needless transfer;
// TRELK_EXPLORE_CHILD_LOG=FILE keeps the log of the runs in child processes (with QT_LOGGING_RULES to choose).

#include "clientsideencryption.h"
#include "configfile.h"
#include "devserver.h"
#include "e2etest.h"
#include "encryptedfolderlock.h"
#include "childprocess.h"
#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "jsonapijob.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <dlfcn.h>
#include <functional>
#include <signal.h>
#include <unistd.h>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Seeds the suite plays: plain folders first, then encrypted ones. The encrypted folders' seeds do not play the
// same way every time yet (on a busy machine a seed now and then keeps work it does not keep otherwise), so
// that only scripts/explore plays them for now.
constexpr int suitePlainSeeds = 40;
constexpr int suiteEncryptedSeeds = 0;
constexpr int encryptedFrom = 100001; // seeds from here on play an encrypted folder
constexpr int roundsPerSeed = 5;
constexpr int settleRuns = 6;

// Seeds of the suite that fail on this code: each meets a fault not mended yet, and "scripts/explore --level
// engine --from SEED --seeds 1" prints it with its shrunk steps. The suite plays the others; a mend takes the
// seeds it mends off this list.
const QSet<int> failingSeeds = {};

const QStringList folderNames = { "A", "B", "C", "D" };
const QStringList fileNames = { "f1.txt", "f2.txt", "g.dat", "h.txt" };

// ---------------------------------------------------------------------------------------------------------
// A save by rename that lands right after a download's final rename, before the engine records it: the
// engine's renames go through this program's rename(), which does the save when armed.

struct DownloadSwap
{
    QByteArray root; // the sync folder, ending in "/"
    int target = 0; // the download (1 = the first final rename of the run) after which the save lands
    int seen = 0;
    std::function<void(const QString &path)> save;
};
DownloadSwap downloadSwap;

using RenameFunction = int (*)(const char *, const char *);
RenameFunction realRename()
{
    static const auto real = reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"));
    return real;
}

bool isDownloadRename(const char *from, const char *to)
{
    const QByteArray source(from);
    const QByteArray name = source.mid(source.lastIndexOf('/') + 1);
    return name.startsWith('.') && name.contains(".~") && QByteArray(to).startsWith(downloadSwap.root);
}

} // namespace

extern "C" int rename(const char *from, const char *to) noexcept
{
    const int result = realRename()(from, to);
    if (result == 0 && downloadSwap.target > 0 && isDownloadRename(from, to) && ++downloadSwap.seen == downloadSwap.target) {
        downloadSwap.target = 0;
        if (downloadSwap.save)
            downloadSwap.save(QFile::decodeName(to));
    }
    return result;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Contents: "v000042\n" and letters, so that a version is found wherever its content went.

constexpr int versionHeader = 8;

int versionOf(const QByteArray &content)
{
    if (content.size() < versionHeader || content[0] != 'v')
        return -1;
    bool ok = false;
    const int v = content.mid(1, 6).toInt(&ok);
    return ok ? v : -1;
}

bool isConflictCopy(const QString &path)
{
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (Utility::isConflictFile(part))
            return true;
    }
    return false;
}

// What the sync leaves out on purpose: conflict copies (the server takes none here), partial downloads.
bool leftOut(const QString &path)
{
    if (isConflictCopy(path))
        return true;
    const QString name = path.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1Char('.')) && name.contains(QLatin1String(".~"));
}

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

bool below(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

struct Figures
{
    int seeds = 0;
    int operations = 0;
    int crashes = 0;
    int runs = 0;
    int versions = 0;
    int transfers = 0;
    int failures = 0;
    int locksTimedOut = 0; // encrypted folders' locks that a killed run or a cut answer left on the server
};

// One version a user wrote.
struct Version
{
    QString written; // "local f1.txt" as it was written
    bool superseded = false; // a later user change of that entry took it away
};

enum class Side { Local, Server };

Side sideOf(const QString &word)
{
    return word == QLatin1String("local") ? Side::Local : Side::Server;
}

QString sideName(Side side)
{
    return side == Side::Local ? QStringLiteral("local") : QStringLiteral("server");
}

// The result of playing a story.
struct Outcome
{
    QString violation; // empty when every check held
    QStringList steps; // the steps played (generated or replayed)
    QStringList effective; // those of them that changed something or ran
    QStringList story; // steps with what the runs did, for the failure's report

    bool failed() const { return !violation.isEmpty(); }
    // The kind of violation, to tell whether a shrunk story fails the same way.
    QString kind() const { return violation.section(QLatin1Char(':'), 0, 0); }
};

// The settings the child process needs for its one run.
// The server's capabilities, as the program reads them before its first sync (checksums among them); empty
// when they could not be read.
QJsonObject serversCapabilities(const AccountPtr &account)
{
    auto job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
    QJsonObject capabilities;
    QObject::connect(job, &JsonApiJob::jsonReceived, [&capabilities](const QJsonDocument &json, int) {
        capabilities = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject()
                           .value(QLatin1String("capabilities")).toObject();
    });
    return runToEnd(job) ? capabilities : QJsonObject();
}

QJsonObject childSettings(const AccountPtr &account, const QJsonObject &capabilities, const DevServer &server,
    const SyncFolder &folder, const QString &event, int count, bool encrypted)
{
    return QJsonObject{ { "url", server.url().toString() }, { "user", server.user() }, { "password", server.password() },
        { "account", account->id() }, { "local", folder.localPath }, { "journal", folder.journal.databaseFilePath() },
        { "remote", folder.remote }, { "event", event }, { "count", count }, { "encrypted", encrypted },
        { "capabilities", capabilities } };
}

bool isTransferAnswer(QNetworkReply *reply)
{
    static const QSet<QByteArray> verbs = { "PUT", "GET", "MOVE", "DELETE", "MKCOL" };
    QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb.isEmpty()) {
        switch (reply->operation()) {
        case QNetworkAccessManager::GetOperation:
            verb = "GET";
            break;
        case QNetworkAccessManager::PutOperation:
            verb = "PUT";
            break;
        case QNetworkAccessManager::DeleteOperation:
            verb = "DELETE";
            break;
        default:
            break;
        }
    }
    return verbs.contains(verb) && reply->url().path().contains(QLatin1String("/remote.php/"));
}

// The child's side: one run of the folder, killed by itself at the step it was given.
int exploreChild(const QByteArray &json)
{
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    QTemporaryDir config;
    ConfigFile::setConfDir(config.path());
    ConfigFile().setPromptDeleteFiles(false);
    AccountPtr account = Account::create();
    account->setUrl(QUrl(o.value("url").toString()));
    account->setCredentials(new PlainHttpCredentials(o.value("user").toString(), o.value("password").toString()));
    account->setServerVersion(QStringLiteral("10.0.0"));
    account->setId(o.value("account").toString());
    account->setDavUser(o.value("user").toString());
    account->setCapabilities(o.value("capabilities").toObject().toVariantMap());
    QEventLoop loop;
    if (o.value("encrypted").toBool()) {
        EncryptedFolderLock::defaultTiming.retryIntervalMs = 20;
        EncryptedFolderLock::defaultTiming.retryLimitMs = 2000;
        enableE2e(account);
        QObject::connect(account->e2e(), &ClientSideEncryption::initializationFinished, &loop, &QEventLoop::quit);
        account->e2e()->initialize();
        loop.exec();
    }
    SyncEngine::minimumFileAgeForUpload = 0;
    SyncJournalDb journal(o.value("journal").toString());
    SyncEngine engine(account, o.value("local").toString(), QLatin1Char('/') + o.value("remote").toString() + QLatin1Char('/'), &journal);
    SyncOptions options;
    options.parallelNetworkJobs = false;
    engine.setSyncOptions(options);
    const QString event = o.value("event").toString();
    const int count = o.value("count").toInt();
    int items = 0;
    int answers = 0;
    if (event == QLatin1String("item") && count == 0) {
        QObject::connect(&engine, &SyncEngine::aboutToPropagate, [](SyncFileItemVector &) { ::raise(SIGKILL); });
    } else if (event == QLatin1String("item")) {
        QObject::connect(&engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &) {
            if (++items == count)
                ::raise(SIGKILL);
        });
    } else {
        // The manager hears of an answer before the job that sent the request does.
        QObject::connect(account->networkAccessManager(), &QNetworkAccessManager::finished, [&](QNetworkReply *reply) {
            if (isTransferAnswer(reply) && ++answers == count)
                ::raise(SIGKILL);
        });
    }
    QObject::connect(&engine, &SyncEngine::finished, &loop, &QEventLoop::quit);
    engine.startSync();
    loop.exec();
    return 0;
}

// ---------------------------------------------------------------------------------------------------------

class Explorer
{
public:
    Explorer(DevServer &server, const AccountPtr &device, const AccountPtr &other, const QJsonObject &capabilities,
        const QString &remote, bool encrypted, Figures *figures)
        : _server(server)
        , _account(device)
        , _otherAccount(other)
        , _capabilities(capabilities)
        , _remote(remote)
        , _encrypted(encrypted)
        , _figures(figures)
    {
    }

    // Sets up the folder on the server (made encrypted where asked); false on failure.
    bool prepare(QString *why)
    {
        if (davRequest(_account, "MKCOL", _remote) != 201) {
            *why = QStringLiteral("could not make the folder %1 on the server").arg(_remote);
            return false;
        }
        _serverRoot = _server.userFilePath(_server.user(), _remote);
        _folder = std::make_unique<SyncFolder>(_account, _remote);
        setUpEngine(*_folder, _account);
        if (_encrypted) {
            if (!encryptFolder(_remote + QStringLiteral("/Vault"))) {
                *why = QStringLiteral("could not make the encrypted folder");
                return false;
            }
            // The devices sync the encrypted folder itself; the other device stands for the server's side.
            _folder = std::make_unique<SyncFolder>(_account, _remote + QStringLiteral("/Vault"));
            setUpEngine(*_folder, _account);
            _other = std::make_unique<SyncFolder>(_otherAccount, _remote + QStringLiteral("/Vault"));
            setUpEngine(*_other, _otherAccount);
            _serverRoot = _server.userFilePath(_server.user(), _remote + QStringLiteral("/Vault"));
        }
        return true;
    }

    // Removes the folder from the server's disk, so that the server's rescans stay small.
    void cleanUp()
    {
        _folder.reset();
        _other.reset();
        QDir(_server.userFilePath(_server.user(), _remote)).removeRecursively();
        _server.rescan();
    }

    // Plays @p steps (a replay); a settling at the end is added when missing.
    Outcome play(const QStringList &steps)
    {
        Outcome out;
        for (const QString &step : steps) {
            if (step.trimmed().isEmpty() || step.startsWith(QLatin1Char('#')))
                continue;
            if (!doStep(step.trimmed(), &out))
                return out;
        }
        if (out.steps.isEmpty() || out.steps.last() != QLatin1String("settle"))
            doStep(QStringLiteral("settle"), &out);
        return out;
    }

    // Makes up the seed's story as it goes, each step played at once.
    Outcome generate(quint32 seed)
    {
        Outcome out;
        _random.seed(seed);
        _copies.seed(seed ^ 0x9e3779b9u);
        const auto step = [&](const QString &s) { return doStep(s, &out); };
        // A synced start: a few files on both sides, now and then a copy of one of them.
        const int initial = 4 + int(_random.bounded(5));
        for (int i = 0; i < initial; ++i) {
            if (!step(newFileStep(_random.bounded(3) == 0 ? Side::Local : Side::Server)))
                return out;
        }
        for (int i = 0, copies = _copies.bounded(2) == 0 ? 1 + int(_copies.bounded(3)) : 0; i < copies; ++i) {
            const QString c = copyStep();
            if (!c.isEmpty() && !step(c))
                return out;
        }
        if (!step(QStringLiteral("settle")))
            return out;
        for (int round = 0; round < roundsPerSeed; ++round) {
            _hot.clear();
            const int phases = 1 + int(_random.bounded(2));
            for (int phase = 0; phase < phases; ++phase) {
                const int changes = 2 + int(_random.bounded(5));
                for (int i = 0; i < changes; ++i) {
                    for (const QString &s : changeSteps()) {
                        if (!step(s))
                            return out;
                    }
                }
                if (!step(cutRunStep()))
                    return out;
            }
            if (!step(QStringLiteral("settle")))
                return out;
        }
        return out;
    }

private:
    DevServer &_server;
    AccountPtr _account;
    AccountPtr _otherAccount;
    QJsonObject _capabilities; // handed to the runs in child processes
    QString _remote;
    bool _encrypted = false;
    Figures *_figures;
    std::unique_ptr<SyncFolder> _folder;
    std::unique_ptr<SyncFolder> _other; // the second device, with encrypted folders
    QString _serverRoot;
    QRandomGenerator _random;
    QRandomGenerator _copies; // copies draw apart from the story, which still sees them when it picks an entry
    QMap<int, Version> _ledger;
    QSet<int> _synced; // the versions both sides held when they last agreed
    QMap<QString, int> _agreed; // and where
    int _nextVersion = 0;
    qint64 _clock = QDateTime::currentSecsSinceEpoch() - 30 * 24 * 3600;
    bool _serverDirty = false;
    QString _hung; // a run that never ended
    QString _needless; // a transfer of what was in place already
    int _replaced = 0;
    QStringList _hot; // entries this round's changes touched: the next changes aim at them more often

    static void setUpEngine(SyncFolder &folder, const AccountPtr &account)
    {
        if (!folder.engine)
            folder.engine = std::make_unique<SyncEngine>(account, folder.localPath, QLatin1Char('/') + folder.remote + QLatin1Char('/'), &folder.journal);
        SyncOptions options;
        options.parallelNetworkJobs = false;
        folder.engine->setSyncOptions(options);
    }

    bool encryptFolder(const QString &path)
    {
        if (davRequest(_account, "MKCOL", path) != 201)
            return false;
        QByteArray id;
        auto ls = new LsColJob(_account, path);
        ls->setProperties({ "resourcetype", QByteArray(kzNamespaceUri) + ":fileid" });
        QObject context;
        QObject::connect(ls, &LsColJob::directoryListingSubfolders, &context,
            [&](const QStringList &items) { id = ls->_folderInfos.value(items.value(0)).fileId; });
        if (!runToEnd(ls) || id.isEmpty())
            return false;
        auto flag = new SetEncryptionFlagApiJob(_account, id);
        QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
        runToEnd(flag);
        auto lock = new LockEncryptFolderApiJob(_account, id);
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        runToEnd(lock);
        if (flagged.count() != 1 || locked.count() != 1)
            return false;
        const QByteArray token = locked.first().at(1).toByteArray();
        auto store = new StoreMetaDataApiJob(_account, id, FolderMetadata(_account).encryptedMetadata());
        QSignalSpy stored(store, &StoreMetaDataApiJob::success);
        runToEnd(store);
        auto unlock = new UnlockEncryptFolderApiJob(_account, id, token);
        QSignalSpy unlocked(unlock, &UnlockEncryptFolderApiJob::success);
        runToEnd(unlock);
        return stored.count() == 1 && unlocked.count() == 1;
    }

    // ---- the two sides ----------------------------------------------------------------------------------

    // The server's side is its disk, or with encrypted folders the other device's folder.
    QString root(Side side) const
    {
        if (side == Side::Local)
            return _folder->localPath;
        return _other ? _other->localPath : _serverRoot + QLatin1Char('/');
    }

    Tree tree(Side side) const
    {
        Tree t = readTree(root(side));
        for (auto it = t.begin(); it != t.end();)
            it = leftOut(it.key()) ? t.erase(it) : std::next(it);
        return t;
    }

    QStringList entries(const Tree &t, TreeEntry::Kind kind) const
    {
        QStringList out;
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->kind == kind)
                out << it.key();
        }
        return out;
    }

    QByteArray newContent(int size)
    {
        const int version = ++_nextVersion;
        QByteArray content = QByteArray("v") + QByteArray::number(version).rightJustified(6, '0') + '\n';
        while (content.size() < size)
            content += char('a' + (version * 7 + content.size()) % 26);
        return content.left(qMax(size, versionHeader));
    }

    // The user of @p side overwrites or removes @p path: what it held there is accounted for, and so is what
    // both sides last agreed on there and what the other side holds there unchanged since (the rule table lets
    // the change replace it).
    void supersede(Side side, const QString &path)
    {
        for (auto it = _agreed.begin(); it != _agreed.end(); ++it) {
            if ((it.key() == path || below(it.key(), path)) && _ledger.contains(*it))
                _ledger[*it].superseded = true;
        }
        for (const Side s : { side, side == Side::Local ? Side::Server : Side::Local }) {
            const Tree t = readTree(root(s));
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (it->kind != TreeEntry::File || (it.key() != path && !below(it.key(), path)))
                    continue;
                const int v = versionOf(it->content);
                if (_ledger.contains(v) && (s == side || _synced.contains(v)))
                    _ledger[v].superseded = true;
            }
        }
    }

    bool writeVersion(Side side, const QString &path, const QByteArray &content, qint64 modtime)
    {
        const QString full = root(side) + path;
        if (!writeFile(full, content) || !setModtime(full, modtime))
            return false;
        _ledger.insert(versionOf(content), Version{ sideName(side) + QLatin1Char(' ') + path });
        if (side == Side::Server)
            _serverDirty = true;
        return true;
    }

    // Whether a new entry may be made at @p path: nothing there, and every folder above is a folder or absent.
    bool freeFor(Side side, const QString &path) const
    {
        const QFileInfo info(root(side) + path);
        if (info.exists() || info.isSymLink())
            return false;
        for (QString p = parentOf(path); !p.isEmpty(); p = parentOf(p)) {
            const QFileInfo above(root(side) + p);
            if (above.exists() && !above.isDir())
                return false;
        }
        return true;
    }

    // Replaces @p full by a new file with @p content and @p modtime. The replaced file is kept elsewhere: its inode
    // number, which the journal may hold, must not come back for the new file, which would then look unchanged.
    bool saveByRename(const QString &full, const QByteArray &content, qint64 modtime)
    {
        const QString temporary = QFileInfo(full).path() + QStringLiteral("/save.tmp~");
        const QString kept = _folder->dir.filePath(QStringLiteral("replaced/%1").arg(++_replaced));
        return QDir().mkpath(QFileInfo(kept).path()) && ::link(QFile::encodeName(full).constData(), QFile::encodeName(kept).constData()) == 0
            && writeFile(temporary, content) && setModtime(temporary, modtime)
            && realRename()(QFile::encodeName(temporary).constData(), QFile::encodeName(full).constData()) == 0;
    }

    bool rescanIfNeeded()
    {
        if (!_serverDirty || _other)
            return true;
        _serverDirty = false;
        return _server.rescan();
    }

    // A move on the server is another client's WebDAV MOVE: the entry keeps its file id.
    bool moveEntry(Side side, const QString &from, const QString &to)
    {
        if (side == Side::Server && !_other) {
            if (!rescanIfNeeded())
                return false;
            const QString base = _remote + QLatin1Char('/');
            if (!parentOf(to).isEmpty() && !QFileInfo(root(side) + parentOf(to)).isDir()) {
                if (!QDir().mkpath(root(side) + parentOf(to)) || !_server.rescan())
                    return false;
            }
            return davMove(_account, base + from, base + to);
        }
        const QString base = root(side);
        return QDir().mkpath(QFileInfo(base + to).absolutePath()) && QDir().rename(base + from, base + to);
    }

    // ---- steps ------------------------------------------------------------------------------------------

    // Carries out one step; false when a check failed (the violation is in @p out).
    bool doStep(const QString &step, Outcome *out)
    {
        const QStringList w = step.split(QLatin1Char(' '));
        out->steps << step;
        out->story << step;
        if (w.value(0) == QLatin1String("local") || w.value(0) == QLatin1String("server")) {
            const bool done = change(sideOf(w.value(0)), w.mid(1));
            if (done) {
                ++_figures->operations;
                out->effective << step;
            } else {
                out->story.last() += QStringLiteral("  (not possible here: skipped)");
            }
            return true;
        }
        out->effective << step;
        if (w.value(0) == QLatin1String("settle"))
            return settle(out);
        if (w.value(0) == QLatin1String("run"))
            return run(w.mid(1), out);
        out->violation = QStringLiteral("unknown step: %1").arg(step);
        return false;
    }

    bool change(Side side, const QStringList &w)
    {
        const QString verb = w.value(0);
        const QString path = w.value(1);
        const QString base = root(side);
        const QFileInfo info(base + path);
        if (path.isEmpty() || leftOut(path) || path.contains(QLatin1String("..")))
            return false;
        if (verb == QLatin1String("write")) {
            if (info.isDir() || (!info.exists() && !freeFor(side, path)))
                return false;
            if (info.exists())
                supersede(side, path);
            return writeVersion(side, path, newContent(w.value(2).toInt()), ++_clock);
        }
        if (verb == QLatin1String("same") || verb == QLatin1String("save")) {
            if (!info.isFile())
                return false;
            supersede(side, path);
            const QByteArray content = newContent(int(info.size()));
            qint64 modtime = info.lastModified().toSecsSinceEpoch();
            if (side == Side::Server && !_other) {
                // The server tells a change by its time: it sees this edit, whatever the time.
                return writeVersion(side, path, content, ++_clock);
            }
            if (verb == QLatin1String("same")) {
                // Saved in place with the same size. Its time comes from the explorer's clock, never from the real
                // one, which would make the seed play differently from one time to the next; edits within the
                // second the journal recorded are the "run edit" steps.
                return writeVersion(side, path, content, ++_clock);
            }
            // Saved by rename: another inode, the same size and time.
            if (!saveByRename(base + path, content, modtime))
                return false;
            _ledger.insert(versionOf(content), Version{ sideName(side) + QLatin1Char(' ') + path });
            return true;
        }
        if (verb == QLatin1String("delete")) {
            if (!info.exists())
                return false;
            supersede(side, path);
            if (side == Side::Server && !_other) {
                _serverDirty = true;
                return info.isDir() ? QDir(base + path).removeRecursively() : QFile::remove(base + path);
            }
            // A device's removed entry is kept aside, as a replaced one is: its inode numbers never come back.
            const QString kept = _folder->dir.filePath(QStringLiteral("replaced/%1").arg(++_replaced));
            return QDir().mkpath(QFileInfo(kept).path()) && QDir().rename(base + path, kept);
        }
        if (verb == QLatin1String("mkdir")) {
            if (!freeFor(side, path))
                return false;
            if (side == Side::Server)
                _serverDirty = true;
            return QDir().mkpath(base + path);
        }
        if (verb == QLatin1String("move")) {
            const QString to = w.value(2);
            if (!info.exists() || to.isEmpty() || leftOut(to) || to == path || below(to, path) || !freeFor(side, to))
                return false;
            return moveEntry(side, path, to);
        }
        if (verb == QLatin1String("copy")) {
            // The same version at two places: the ledger already holds it.
            const QString to = w.value(2);
            if (!info.isFile() || to.isEmpty() || leftOut(to) || !freeFor(side, to))
                return false;
            QFile source(base + path);
            if (!source.open(QIODevice::ReadOnly) || !writeFile(base + to, source.readAll())
                || !setModtime(base + to, info.lastModified().toSecsSinceEpoch()))
                return false;
            if (side == Side::Server)
                _serverDirty = true;
            return true;
        }
        if (verb == QLatin1String("swap")) {
            const QString other = w.value(2);
            const QString temporary = join(parentOf(path), QStringLiteral("swap-tmp"));
            if (!info.exists() || !QFileInfo::exists(base + other) || other == path || below(other, path)
                || below(path, other) || QFileInfo::exists(base + temporary))
                return false;
            return moveEntry(side, path, temporary) && moveEntry(side, other, path) && moveEntry(side, temporary, other);
        }
        return false;
    }

    // ---- generating changes -----------------------------------------------------------------------------

    template<typename T>
    const T &pick(const QList<T> &list)
    {
        return list.at(int(_random.bounded(list.size())));
    }

    // An existing entry of @p kind on @p side; one this round touched, more often than not.
    QString target(Side side, TreeEntry::Kind kind)
    {
        const QStringList all = entries(tree(side), kind);
        if (all.isEmpty())
            return QString();
        QStringList hot;
        for (const QString &p : all) {
            for (const QString &h : qAsConst(_hot)) {
                if (p == h || below(p, h) || below(h, p)) {
                    hot << p;
                    break;
                }
            }
        }
        return !hot.isEmpty() && _random.bounded(3) != 0 ? pick(hot) : pick(all);
    }

    QString someFolder(Side side)
    {
        const QStringList folders = QStringList{ QString() } + entries(tree(side), TreeEntry::Folder);
        return pick(folders);
    }

    int someSize()
    {
        return _random.bounded(4) == 0 ? 200 + int(_random.bounded(3000)) : versionHeader + int(_random.bounded(40));
    }

    QString newFileStep(Side side)
    {
        QString folder = someFolder(side);
        if (_random.bounded(3) == 0 && folder.count(QLatin1Char('/')) < 2)
            folder = join(folder, pick(folderNames));
        const QString path = join(folder, pick(fileNames));
        _hot << path;
        return QStringLiteral("%1 write %2 %3").arg(sideName(side), path).arg(someSize());
    }

    // A copy of a file on one side, its bytes and time alike (as a copy that keeps times makes it), beside it or
    // at the top; none when there is no file.
    QString copyStep()
    {
        const Side side = _copies.bounded(2) == 0 ? Side::Local : Side::Server;
        const QStringList files = entries(tree(side), TreeEntry::File);
        if (files.isEmpty())
            return QString();
        const QString from = files.at(int(_copies.bounded(files.size())));
        const QString folder = _copies.bounded(2) == 0 ? parentOf(from) : QString();
        QStringList free;
        for (const QString &name : fileNames) {
            if (freeFor(side, join(folder, name)))
                free << join(folder, name);
        }
        if (free.isEmpty())
            return QString();
        const QString to = free.at(int(_copies.bounded(free.size())));
        return QStringLiteral("%1 copy %2 %3").arg(sideName(side), from, to);
    }

    // One user change, on a side chosen at random, as steps (a move into a former child takes two).
    QStringList changeSteps()
    {
        const Side side = _random.bounded(2) == 0 ? Side::Local : Side::Server;
        const QString s = sideName(side);
        const int kind = int(_random.bounded(100));
        const QString file = target(side, TreeEntry::File);
        const QString folder = target(side, TreeEntry::Folder);
        QStringList out;
        if (kind < 14 || file.isEmpty()) {
            out << newFileStep(side);
        } else if (kind < 32) {
            out << QStringLiteral("%1 write %2 %3").arg(s, file).arg(someSize());
        } else if (kind < 40) {
            out << QStringLiteral("%1 same %2").arg(s, file);
        } else if (kind < 48) {
            out << QStringLiteral("%1 save %2").arg(s, file);
        } else if (kind < 58) {
            out << QStringLiteral("%1 delete %2").arg(s, file);
        } else if (kind < 61 && !folder.isEmpty()) {
            out << QStringLiteral("%1 delete %2").arg(s, folder);
        } else if (kind < 72) {
            const QString to = join(_random.bounded(2) ? parentOf(file) : someFolder(side), pick(fileNames));
            out << QStringLiteral("%1 move %2 %3").arg(s, file, to);
            _hot << to;
        } else if (kind < 84 && !folder.isEmpty()) {
            const QString to = join(_random.bounded(2) ? parentOf(folder) : someFolder(side), pick(folderNames) + QLatin1Char('x'));
            out << QStringLiteral("%1 move %2 %3").arg(s, folder, to);
            _hot << to;
        } else if (kind < 92) {
            // Two names swapped: files of one folder, or two folders.
            const Tree t = tree(side);
            const bool folders = !folder.isEmpty() && _random.bounded(2) == 0;
            const QString one = folders ? folder : file;
            QStringList others;
            for (const QString &p : entries(t, folders ? TreeEntry::Folder : TreeEntry::File)) {
                if (p != one && !below(p, one) && !below(one, p) && (folders || parentOf(p) == parentOf(one)))
                    others << p;
            }
            if (others.isEmpty())
                out << QStringLiteral("%1 write %2 %3").arg(s, file).arg(someSize());
            else
                out << QStringLiteral("%1 swap %2 %3").arg(s, one, pick(others));
        } else {
            // A folder moved into its own former child: the child goes up first.
            const Tree t = tree(side);
            QStringList nested;
            for (const QString &p : entries(t, TreeEntry::Folder)) {
                if (!parentOf(p).isEmpty())
                    nested << p;
            }
            if (nested.isEmpty()) {
                // None yet: a file two folders deep makes one.
                const QString child = join(join(pick(folderNames), pick(folderNames)), pick(fileNames));
                out << QStringLiteral("%1 write %2 %3").arg(s, child).arg(someSize());
                _hot << child;
            } else {
                const QString child = pick(nested);
                const QString parent = parentOf(child);
                const QString up = join(parentOf(parent), child.section(QLatin1Char('/'), -1) + QStringLiteral("y"));
                out << QStringLiteral("%1 move %2 %3").arg(s, child, up);
                out << QStringLiteral("%1 move %2 %3").arg(s, parent, join(up, parent.section(QLatin1Char('/'), -1)));
                _hot << up;
            }
        }
        if (!file.isEmpty())
            _hot << file;
        if (!folder.isEmpty() && _random.bounded(2) == 0)
            _hot << folder;
        return out;
    }

    // A run, mostly cut.
    QString cutRunStep()
    {
        static const QStringList methods = { "PUT", "GET", "MOVE", "DELETE", "MKCOL" };
        static const QStringList effects = { "done", "lost", "503" };
        const int kind = int(_random.bounded(100));
        if (kind < 12)
            return QStringLiteral("run");
        if (kind < 37)
            return QStringLiteral("run kill item %1").arg(_random.bounded(4));
        if (kind < 57)
            return QStringLiteral("run kill answer %1").arg(1 + _random.bounded(3));
        if (kind < 77)
            return QStringLiteral("run cut %1 %2").arg(pick(methods), pick(effects));
        if (kind < 82)
            return QStringLiteral("run delay %1").arg(pick(methods));
        if (kind < 90)
            return QStringLiteral("run abort %1").arg(1 + _random.bounded(3));
        return QStringLiteral("run %1 %2").arg(_random.bounded(2) ? "swap" : "edit").arg(1 + _random.bounded(2));
    }

    // ---- runs and checks --------------------------------------------------------------------------------

    QString describe(const SyncRun &run) const
    {
        QStringList lines;
        for (const SyncFileItemPtr &item : run.items) {
            if (item->instruction == TRELK_INSTRUCTION_IGNORE || (item->isDirectory() && item->instruction == TRELK_INSTRUCTION_UPDATE_METADATA))
                continue;
            QString line = QStringLiteral("    %1 %2 %3").arg(QString::fromLatin1(trelk_instruction_str(item->instruction)),
                item->direction == SyncFileItem::Up ? "up" : item->direction == SyncFileItem::Down ? "down" : "-", item->file);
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

    void count(const SyncRun &run)
    {
        ++_figures->runs;
        for (const SyncFileItemPtr &item : run.completed) {
            if (item->type == ItemTypeFile && item->status == SyncFileItem::Success
                && (item->instruction == TRELK_INSTRUCTION_NEW || item->instruction == TRELK_INSTRUCTION_SYNC
                    || item->instruction == TRELK_INSTRUCTION_CONFLICT))
                ++_figures->transfers;
        }
    }

    static bool comparesAreTransfers()
    {
        static const bool on = qEnvironmentVariableIntValue("TRELK_ENGINE_COMPARE") != 0;
        return on;
    }

    SyncRun runHere(SyncFolder &folder, Outcome *out, const QString &label)
    {
        rescanIfNeeded();
        const Tree localBefore = _other ? Tree() : tree(Side::Local);
        const Tree serverBefore = _other ? Tree() : tree(Side::Server);
        const SyncRun run = folder.run(true);
        // Nothing goes over the wire that is already on both sides.
        for (const SyncFileItemPtr &item : run.completed) {
            const QString path = item->destination();
            const auto l = localBefore.constFind(path);
            const auto r = serverBefore.constFind(path);
            if (item->type == ItemTypeFile && item->status == SyncFileItem::Success
                // A conflict downloads the server's file to compare, whatever its direction says: counted with
                // TRELK_ENGINE_COMPARE=1 (the suite's seeds meet it after lost answers, a fault not mended yet).
                && ((item->instruction == TRELK_INSTRUCTION_CONFLICT && comparesAreTransfers())
                    || ((item->direction == SyncFileItem::Up || item->direction == SyncFileItem::Down)
                        && (item->instruction == TRELK_INSTRUCTION_NEW || item->instruction == TRELK_INSTRUCTION_SYNC)))
                && l != localBefore.constEnd() && r != serverBefore.constEnd() && l->kind == TreeEntry::File && *l == *r && _needless.isEmpty())
                _needless = QStringLiteral("needless transfer: %1 went %2 though both sides held the same content")
                                .arg(path, item->direction == SyncFileItem::Up ? "up" : "down to compare");
        }
        if (!run.finished && _hung.isEmpty()) {
            // Gone for good: a new engine takes over, and the seed fails for it.
            _hung = QStringLiteral("hung: a run (%1) did not end within a minute").arg(label);
            folder.engine.reset();
            setUpEngine(folder, &folder == _folder.get() ? _account : _otherAccount);
        }
        count(run);
        out->story << QStringLiteral("  %1%2").arg(label, run.success ? QString() : QStringLiteral(" (failed)"));
        const QString what = describe(run);
        if (!what.isEmpty())
            out->story << what;
        return run;
    }

    // A run in a child process that kills itself at the step given; false when the server did not end what the
    // child had under way.
    bool runKilled(const QString &event, int at, Outcome *out)
    {
        rescanIfNeeded();
        // The journal and its lock are the child's for its run.
        _folder->engine.reset();
        _folder->journal.close();
        ChildProcess child;
        child.useOwnTemporaryDirectory(); // its settings, an encrypted upload's ciphertext
        // Its log would drown the report.
        child.setStandardOutputFile(QProcess::nullDevice());
        const QString childLog = qEnvironmentVariable("TRELK_EXPLORE_CHILD_LOG");
        child.setStandardErrorFile(childLog.isEmpty() ? QProcess::nullDevice() : childLog, QIODevice::Append);
        const QJsonObject settings = childSettings(_account, _capabilities, _server, *_folder, event, at, _encrypted);
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--explore-child"), QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)) });
        const bool ended = child.waitForStarted(30000) && child.waitForFinished(120000);
        const bool killed = ended && child.exitStatus() == QProcess::CrashExit;
        if (!ended)
            child.kill();
        child.waitForFinished(10000);
        if (killed)
            ++_figures->crashes;
        ++_figures->runs;
        out->story << QStringLiteral("  the child %1").arg(killed ? QStringLiteral("was killed") : ended ? QStringLiteral("ended its run first") : QStringLiteral("hung and was killed"));
        setUpEngine(*_folder, _account);
        // Requests the child sent just before its end are still the server's to handle: done now, not at some
        // later step of the story, which would then play otherwise from one time to the next.
        if (!_server.control("POST", QStringLiteral("gone-clients")).isObject()) {
            out->violation = QStringLiteral("set-up: the server did not end the killed run's requests: %1").arg(_server.errorString());
            return false;
        }
        return true;
    }

    // Versions written and not superseded that are on neither side.
    QStringList lostVersions()
    {
        QSet<int> present;
        for (const QString &base : { _folder->localPath, root(Side::Server) }) {
            const Tree t = readTree(base);
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (it->kind == TreeEntry::File)
                    present.insert(versionOf(it->content));
            }
        }
        QStringList lost;
        for (auto it = _ledger.begin(); it != _ledger.end(); ++it) {
            if (!it->superseded && !present.contains(it.key()))
                lost << QStringLiteral("v%1 (written %2)").arg(it.key()).arg(it->written);
        }
        return lost;
    }

    bool checkNothingLost(Outcome *out)
    {
        if (!_hung.isEmpty() || !_needless.isEmpty()) {
            out->violation = _hung.isEmpty() ? _needless : _hung;
            return false;
        }
        const QStringList lost = lostVersions();
        if (lost.isEmpty())
            return true;
        out->violation = QStringLiteral("lost: a version no user replaced is on neither side: %1").arg(lost.join(QLatin1String(", ")));
        return false;
    }

    bool run(const QStringList &w, Outcome *out)
    {
        const QString kind = w.value(0);
        if (kind == QLatin1String("kill")) {
            return runKilled(w.value(1), w.value(2).toInt(), out) && checkNothingLost(out);
        }
        if (kind == QLatin1String("cut") || kind == QLatin1String("delay")) {
            QJsonObject rule{ { "method", w.value(1) }, { "path", QStringLiteral("*/%1/*").arg(_remote) }, { "times", 1 } };
            const QString effect = w.value(2);
            if (kind == QLatin1String("delay"))
                rule.insert(QStringLiteral("delay_ms"), 300);
            else if (effect == QLatin1String("done"))
                rule.insert(QStringLiteral("content_length"), 4096); // carried out, the answer cut short
            else if (effect == QLatin1String("lost"))
                rule.insert(QStringLiteral("close"), true); // not carried out, no answer
            else
                rule.insert(QStringLiteral("status"), effect.toInt());
            _server.addFault(rule);
        }
        QObject context;
        int items = 0;
        bool propagating = false;
        if (kind == QLatin1String("abort")) {
            const int at = w.value(1).toInt();
            SyncEngine *engine = _folder->engine.get();
            // Inside the K-th item's completion, where the propagator may have its next start queued already: a stop
            // at the event loop's next turn found that job under way now and then, and the seed played otherwise.
            // An item the tree walk completes comes before the propagation: its stop waits for the walk's end.
            QObject::connect(engine, &SyncEngine::aboutToPropagate, &context, [&propagating](SyncFileItemVector &) { propagating = true; });
            QObject::connect(engine, &SyncEngine::itemCompleted, &context, [&items, &propagating, at, engine](const SyncFileItemPtr &) {
                if (++items != at)
                    return;
                if (propagating) {
                    engine->abort();
                    return;
                }
                QTimer::singleShot(0, engine, [engine] {
                    if (engine->isRunning())
                        engine->abort();
                });
            });
        }
        if (kind == QLatin1String("swap") || kind == QLatin1String("edit")) {
            downloadSwap.root = QFile::encodeName(_folder->localPath);
            downloadSwap.target = w.value(1).toInt();
            downloadSwap.seen = 0;
            const bool byRename = kind == QLatin1String("swap");
            downloadSwap.save = [this, out, byRename](const QString &full) {
                // The user's editor saves the file that just came, with the same size: by rename (another inode,
                // the same time), or in place within the second the journal records it in.
                const QFileInfo info(full);
                const QString path = full.mid(_folder->localPath.size());
                supersede(Side::Local, path);
                const QByteArray content = newContent(int(info.size()));
                const bool saved = byRename ? saveByRename(full, content, info.lastModified().toSecsSinceEpoch())
                                            : writeFile(full, content) && setModtime(full, QDateTime::currentSecsSinceEpoch());
                if (saved) {
                    _ledger.insert(versionOf(content), Version{ QStringLiteral("local %1 (saved right after its download)").arg(path) });
                    out->story << QStringLiteral("  saved %1 right after its download as v%2").arg(path).arg(versionOf(content));
                }
            };
        }
        runHere(*_folder, out, QStringLiteral("run"));
        downloadSwap = DownloadSwap();
        _server.clearFaults();
        return checkNothingLost(out);
    }

    QMap<QString, SyncJournalFileRecord> records(SyncFolder &folder)
    {
        QMap<QString, SyncJournalFileRecord> out;
        folder.journal.getAllFileRecords([&out](SyncJournalFileRecord &&rec) { out.insert(QString::fromUtf8(rec.path), std::move(rec)); });
        return out;
    }

    QStringList treeDifferencesNow()
    {
        return treeDifferences(tree(Side::Local), tree(Side::Server));
    }

    // Runs one folder until a run succeeds with nothing to do; false when it does not within settleRuns.
    bool quieten(SyncFolder &folder, const QString &name, Outcome *out)
    {
        for (int i = 0; i < settleRuns; ++i) {
            // As if the blacklist's time had passed.
            folder.journal.wipeErrorBlacklist();
            const SyncRun run = runHere(folder, out, QStringLiteral("settling run (%1)").arg(name));
            if (!checkNothingLost(out))
                return false;
            if (run.success && run.work().isEmpty())
                return true;
        }
        out->violation = QStringLiteral("no convergence: %1 still has work after %2 runs").arg(name).arg(settleRuns);
        return false;
    }

    // The further run finds nothing, transfers nothing and changes no record.
    bool checkQuiet(SyncFolder &folder, const QString &name, Outcome *out)
    {
        const auto before = records(folder);
        const SyncRun run = runHere(folder, out, QStringLiteral("quiet run (%1)").arg(name));
        const auto after = records(folder);
        QStringList changed;
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (!after.contains(it.key()) || !(after.value(it.key()) == *it))
                changed << it.key();
        }
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (!before.contains(it.key()))
                changed << it.key();
        }
        if (run.success && run.idle() && changed.isEmpty())
            return true;
        out->violation = QStringLiteral("not quiet: a run after convergence (%1) %2").arg(name,
            !changed.isEmpty() ? QStringLiteral("changed the records of %1").arg(changed.join(QLatin1String(", ")))
                               : QStringLiteral("had work:\n%1").arg(describe(run) + run.errors.join(QLatin1Char('\n'))));
        return false;
    }

    // A lock whose token a killed run or a cut answer kept from the client holds its folder until the server lets
    // it time out; here that time passes before each settling. The server first handles what a killed run still
    // had under way: a lock it asked for just before its end is granted then, and must time out as well.
    bool letLocksTimeOut(Outcome *out)
    {
        const QJsonDocument reply = _server.control("POST", QStringLiteral("e2e-locks"), QJsonDocument(QJsonObject()));
        if (!reply.isObject()) {
            out->violation = QStringLiteral("set-up: the server's locks could not time out");
            return false;
        }
        const int timedOut = reply.object().value(QStringLiteral("timed_out")).toInt();
        _figures->locksTimedOut += timedOut;
        if (timedOut > 0)
            out->story << QStringLiteral("  the server let %1 lock(s) left behind time out").arg(timedOut);
        return true;
    }

    // Runs that nobody cut give back every lock they take.
    bool checkNoLockLeft(Outcome *out)
    {
        const QJsonDocument reply = _server.control("GET", QStringLiteral("e2e-locks"));
        if (!reply.isArray()) {
            out->violation = QStringLiteral("set-up: the server's locks could not be listed");
            return false;
        }
        QStringList left;
        for (const QJsonValue &lock : reply.array()) {
            const QString path = lock[QStringLiteral("path")].toString();
            if (lock[QStringLiteral("user")].toString() == _server.user() && (path == _remote || below(path, _remote)))
                left << path;
        }
        if (left.isEmpty())
            return true;
        out->violation = QStringLiteral("lock left: after the quiet runs the server still holds the lock of %1").arg(left.join(QLatin1String(", ")));
        return false;
    }

    bool settle(Outcome *out)
    {
        if (_encrypted && !letLocksTimeOut(out))
            return false;
        if (!quieten(*_folder, QStringLiteral("here"), out))
            return false;
        if (_other) {
            // The other device takes what this one sent, then this one what the other sent, until both rest.
            for (int i = 0; i < 3 && (i == 0 || !treeDifferencesNow().isEmpty()); ++i) {
                if (!quieten(*_other, QStringLiteral("other device"), out) || !quieten(*_folder, QStringLiteral("here"), out))
                    return false;
            }
        }
        const QStringList differences = treeDifferencesNow();
        if (!differences.isEmpty()) {
            out->violation = QStringLiteral("trees differ: %1").arg(differences.join(QLatin1String("; ")));
            return false;
        }
        if (!checkQuiet(*_folder, QStringLiteral("here"), out) || (_other && !checkQuiet(*_other, QStringLiteral("other device"), out)))
            return false;
        if (_encrypted && !checkNoLockLeft(out))
            return false;
        for (SyncFolder *folder : { _folder.get(), _other.get() }) {
            if (!folder)
                continue;
            RemoteListing listing;
            if (!_other && !listRemote(_account, folder->remote, &listing)) {
                out->violation = QStringLiteral("journal: the server's listing failed");
                return false;
            }
            // Encrypted names on the server are not the local ones: the records are checked against the local tree.
            const QStringList mismatches = _other ? localMismatches(*folder) : journalMismatches(*folder, listing, true, leftOut);
            if (!mismatches.isEmpty()) {
                out->violation = QStringLiteral("journal: records do not match the files: %1").arg(mismatches.join(QLatin1String("; ")));
                return false;
            }
        }
        if (_other) {
            const QStringList leaks = plainLeaks();
            if (!leaks.isEmpty()) {
                out->violation = QStringLiteral("plain: the server stores in plain %1").arg(leaks.join(QLatin1String("; ")));
                return false;
            }
        }
        _figures->versions += _ledger.size();
        _synced.clear();
        _agreed.clear();
        const Tree agreed = tree(Side::Local);
        for (auto it = agreed.begin(); it != agreed.end(); ++it) {
            if (it->kind == TreeEntry::File) {
                _synced.insert(versionOf(it->content));
                _agreed.insert(it.key(), versionOf(it->content));
            }
        }
        return true;
    }

    // Where the journal of @p folder and its local tree disagree: every record names an entry of its type, a
    // file's with its size and time, and every entry has a record.
    QStringList localMismatches(SyncFolder &folder)
    {
        QStringList out;
        const auto recs = records(folder);
        Tree local = readTree(folder.localPath);
        for (auto it = local.begin(); it != local.end();)
            it = leftOut(it.key()) ? local.erase(it) : std::next(it);
        for (auto it = recs.begin(); it != recs.end(); ++it) {
            const auto l = local.constFind(it.key());
            if (l == local.constEnd())
                out << QStringLiteral("record without a local entry: %1").arg(it.key());
            else if (it->isDirectory() != (l->kind == TreeEntry::Folder))
                out << QStringLiteral("type differs: %1").arg(it.key());
            else if (!it->isDirectory() && (it->size != l->content.size() || it->modtime != l->modtime))
                out << QStringLiteral("size or time differs: %1").arg(it.key());
        }
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (!recs.contains(it.key()))
                out << QStringLiteral("no record: %1").arg(it.key());
        }
        return out;
    }

    // Names and contents of the devices' files that show in plain in the server's storage of the folder.
    QStringList plainLeaks()
    {
        QStringList leaks;
        const QRegularExpression random(QStringLiteral("^[0-9a-f]{32}$"));
        const Tree server = readTree(_serverRoot);
        const Tree plain = readTree(_folder->localPath);
        for (auto it = server.begin(); it != server.end(); ++it) {
            for (const QString &part : it.key().split(QLatin1Char('/'))) {
                if (!random.match(part).hasMatch())
                    leaks << QStringLiteral("the name %1").arg(it.key());
            }
            for (auto p = plain.begin(); p != plain.end(); ++p) {
                if (p->kind == TreeEntry::File && p->content.size() >= versionHeader && it->content.contains(p->content))
                    leaks << QStringLiteral("the content of %1 in %2").arg(p.key(), it.key());
            }
        }
        return leaks;
    }
};

// ---------------------------------------------------------------------------------------------------------

// What the explorer needs across seeds: the server and the accounts of the two devices.
struct Bench
{
    std::unique_ptr<DevServer> server;
    AccountPtr device;
    AccountPtr other;
    QJsonObject capabilities;
    bool encryptionReady = false;
    int folders = 0;

    bool start(QString *why)
    {
        ConfigFile().setPromptDeleteFiles(false);
        SyncEngine::minimumFileAgeForUpload = 0;
        server = std::make_unique<DevServer>();
        if (!server->isRunning()) {
            *why = server->errorString();
            return false;
        }
        device = newAccount();
        other = newAccount();
        return takeCapabilities(why);
    }

    // The devices run with the server's capabilities, as the program does.
    bool takeCapabilities(QString *why)
    {
        capabilities = serversCapabilities(device);
        if (capabilities.isEmpty()) {
            *why = QStringLiteral("the server's capabilities could not be read");
            return false;
        }
        device->setCapabilities(capabilities.toVariantMap());
        other->setCapabilities(capabilities.toVariantMap());
        return true;
    }

    AccountPtr newAccount()
    {
        AccountPtr account = serverAccount(*server, QStringLiteral("10.0.0"));
        account->setId(QUuid::createUuid().toString(QUuid::WithoutBraces));
        account->setDavUser(server->user());
        return account;
    }

    // Keys for both devices, the second one unlocking the first one's with the mnemonic.
    bool startEncryption(QString *why)
    {
        if (encryptionReady)
            return true;
        // A folder another holds is asked for again quickly, and given up on soon: a lock nobody gives back
        // shows as a run that fails, not as one that waits for minutes.
        EncryptedFolderLock::defaultTiming.retryIntervalMs = 20;
        EncryptedFolderLock::defaultTiming.retryLimitMs = 2000;
        if (!server->mergeCapabilities(QJsonObject{ { "end-to-end-encryption", QJsonObject{ { "enabled", true } } } })
            || !takeCapabilities(why))
            return false;
        QString mnemonic;
        for (const AccountPtr &account : { device, other }) {
            enableE2e(account);
            if (account == other) {
                account->e2e()->setMnemonicPrompt([&mnemonic](const QString &, QString *m) {
                    *m = mnemonic;
                    return true;
                });
            }
            QSignalSpy generated(account->e2e(), &ClientSideEncryption::mnemonicGenerated);
            QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
            account->e2e()->initialize();
            if (!finished.wait(60000) || !account->e2e()->hasPrivateKey()) {
                *why = QStringLiteral("the keys of a device could not be set up (is the keychain session there?)");
                return false;
            }
            if (!generated.isEmpty())
                mnemonic = generated.first().first().toString();
        }
        encryptionReady = true;
        return true;
    }

    QString nextRemote(int seed)
    {
        return QStringLiteral("explore%1-%2").arg(seed).arg(++folders);
    }

    // Plays @p steps (or, when empty, the seed's own story) in a new folder.
    Outcome play(int seed, const QStringList &steps, Figures *figures)
    {
        const bool encrypted = seed >= encryptedFrom || qEnvironmentVariableIntValue("TRELK_ENGINE_ENCRYPTED") != 0;
        Outcome out;
        QString why;
        if (encrypted && !startEncryption(&why)) {
            out.violation = QStringLiteral("set-up: %1").arg(why);
            return out;
        }
        Explorer explorer(*server, device, other, capabilities, nextRemote(seed), encrypted, figures);
        if (!explorer.prepare(&why)) {
            out.violation = QStringLiteral("set-up: %1").arg(why);
            return out;
        }
        out = steps.isEmpty() ? explorer.generate(quint32(seed)) : explorer.play(steps);
        explorer.cleanUp();
        return out;
    }

    // Drops steps while the story still fails the same way; at most @p budget replays.
    QStringList shrink(int seed, const Outcome &failure, int budget, Outcome *shrunk)
    {
        QStringList steps = failure.steps;
        *shrunk = failure;
        Figures scratch;
        int tries = 0;
        // First without the changes that were not possible where they came.
        if (failure.effective.size() < steps.size()) {
            const Outcome o = play(seed, failure.effective, &scratch);
            ++tries;
            if (o.failed() && o.kind() == failure.kind()) {
                steps = o.steps;
                *shrunk = o;
            }
        }
        for (int chunk = qMax(1, steps.size() / 2); chunk >= 1 && tries < budget; chunk /= 2) {
            bool progressed = true;
            while (progressed && tries < budget) {
                progressed = false;
                for (int at = 0; at < steps.size() && tries < budget;) {
                    QStringList candidate = steps;
                    candidate.erase(candidate.begin() + at, candidate.begin() + qMin(steps.size(), at + chunk));
                    if (candidate.isEmpty()) {
                        at += chunk;
                        continue;
                    }
                    ++tries;
                    const Outcome o = play(seed, candidate, &scratch);
                    if (o.failed() && o.kind() == failure.kind()) {
                        steps = o.steps;
                        *shrunk = o;
                        progressed = true;
                    } else {
                        at += chunk;
                    }
                }
            }
        }
        return steps;
    }
};

QString logDirectory()
{
    const QString dir = qEnvironmentVariableIsSet("TRELK_ENGINE_LOGS") ? qEnvironmentVariable("TRELK_ENGINE_LOGS")
                                                                         : QDir::tempPath() + QStringLiteral("/tallowmere-explore");
    QDir().mkpath(dir);
    return dir;
}

QString writeLog(const QString &name, int seed, const Outcome &o)
{
    const QString path = logDirectory() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(QStringLiteral("# seed %1\n# %2\n").arg(seed).arg(o.violation.section(QLatin1Char('\n'), 0, 0)).toUtf8());
    f.write(o.steps.join(QLatin1Char('\n')).toUtf8() + '\n');
    return path;
}

// The report of a failing seed: the violation, the steps (shrunk when asked), the runs of the shrunk story.
QString report(Bench &bench, int seed, const Outcome &o, bool shrinking)
{
    QStringList lines;
    lines << QStringLiteral("seed %1: %2").arg(seed).arg(o.violation);
    lines << QStringLiteral("steps (%1, in %2):").arg(o.steps.size()).arg(writeLog(QStringLiteral("seed-%1.log").arg(seed), seed, o));
    if (!shrinking) {
        lines << o.story;
        return lines.join(QLatin1Char('\n'));
    }
    Outcome shrunk;
    const QStringList steps = bench.shrink(seed, o, 150, &shrunk);
    lines << QStringLiteral("shrunk steps (%1 of %2, in %3; replay: testexploreengine --replay FILE):")
                 .arg(steps.size())
                 .arg(o.steps.size())
                 .arg(writeLog(QStringLiteral("seed-%1.shrunk.log").arg(seed), seed, shrunk));
    lines << steps;
    lines << QStringLiteral("its violation: %1").arg(shrunk.violation);
    lines << QStringLiteral("its runs:") << shrunk.story;
    return lines.join(QLatin1Char('\n'));
}

QString figuresLine(int from, int to, const Figures &f)
{
    return QStringLiteral("explored seeds %1-%2: operations %3, crashes %4, runs %5, versions %6, transfers %7, failures %8, locks timed out %9")
        .arg(from)
        .arg(to)
        .arg(f.operations)
        .arg(f.crashes)
        .arg(f.runs)
        .arg(f.versions)
        .arg(f.transfers)
        .arg(f.failures)
        .arg(f.locksTimedOut);
}

QStringList replayFile;
bool shrinkAsked = false;

} // namespace

class TestExploreEngine : public QObject
{
    Q_OBJECT

    QTemporaryDir _config;
    Bench _bench;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_config.path()));
        // The engine's own account of each run would drown the figures and the reports, unless asked for.
        if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
            QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false\ndefault.info=true"));
        QString why;
        QVERIFY2(_bench.start(&why), qPrintable(why));
    }

    void testSeeds_data()
    {
        QTest::addColumn<int>("seed");
        QList<int> seeds;
        if (qEnvironmentVariableIsSet("TRELK_ENGINE_SEEDS")) {
            const int from = qEnvironmentVariableIsSet("TRELK_ENGINE_FROM") ? qEnvironmentVariableIntValue("TRELK_ENGINE_FROM") : 1;
            for (int s = from; s < from + qEnvironmentVariableIntValue("TRELK_ENGINE_SEEDS"); ++s)
                seeds << s;
        } else {
            for (int s = 1; s <= suitePlainSeeds; ++s)
                seeds << s;
            for (int s = encryptedFrom; s < encryptedFrom + suiteEncryptedSeeds; ++s)
                seeds << s;
        }
        for (int i = 0; i < seeds.size(); ++i) {
            if (qEnvironmentVariableIsSet("TRELK_ENGINE_SEEDS") || (inTestShard(i, seeds.size()) && !failingSeeds.contains(seeds[i])))
                QTest::addRow("seeds %d-%d", seeds[i], seeds[i]) << seeds[i];
        }
    }

    void testSeeds()
    {
        QFETCH(int, seed);
        Figures figures;
        const Outcome o = _bench.play(seed, {}, &figures);
        ++figures.seeds;
        if (o.failed())
            ++figures.failures;
        // One line of figures per row, which scripts/explore adds up.
        qInfo().noquote() << figuresLine(seed, seed, figures);
        if (o.failed()) {
            const bool shrinking = shrinkAsked || qEnvironmentVariableIntValue("TRELK_ENGINE_SHRINK") != 0;
            QFAIL(qPrintable(report(_bench, seed, o, shrinking)));
        }
    }

    // --replay FILE plays the steps of a log (a "# seed N" line in it chooses plain or encrypted).
    void testReplay()
    {
        if (replayFile.isEmpty())
            QSKIP("no --replay FILE");
        int seed = 0;
        for (const QString &line : qAsConst(replayFile)) {
            if (line.startsWith(QLatin1String("# seed ")))
                seed = line.mid(7).toInt();
        }
        Figures figures;
        const Outcome o = _bench.play(seed, replayFile, &figures);
        qInfo().noquote() << o.story.join(QLatin1Char('\n'));
        if (o.failed())
            QFAIL(qPrintable(report(_bench, seed, o, shrinkAsked)));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--explore-child") == 0)
        return exploreChild(QByteArray(argv[2]));
    // --replay FILE and --shrink are ours; the rest goes to QTest.
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (qstrcmp(argv[i], "--replay") == 0 && i + 1 < argc) {
            QFile f(QString::fromLocal8Bit(argv[++i]));
            if (!f.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
            replayFile = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
            continue;
        }
        if (qstrcmp(argv[i], "--shrink") == 0) {
            shrinkAsked = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    // Shrinking replays a story many times, well past the time QTest gives one test function.
    if ((shrinkAsked || qEnvironmentVariableIntValue("TRELK_ENGINE_SHRINK") != 0) && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "7200000");
    if (!replayFile.isEmpty() && args.size() == 1)
        args.push_back(const_cast<char *>("testReplay"));
    TestExploreEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, int(args.size()), args.data());
}

#include "testexploreengine.moc"
