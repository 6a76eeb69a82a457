#include "excludedfiles.h"
#include "helperthreads.h"
#include "syncjournaldb.h"
#include "trelk_p.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcUpdate, "dravlin.trelk.update", QtInfoMsg)

// Discovery. The remote tree is read first (the root always through the hooks, unchanged folders from the
// journal), then the local tree (from the disk, or from the journal where the engine says nothing changed
// locally, except where the server changed something: there the disk is read all the same, so that no
// removal or download is decided against a local state that is only assumed). The journal is only read.

namespace {

using Record = KZM::SyncJournalFileRecord;

constexpr int maxDepth = 100;
const char invalidEtag[] = "_invalid_";

trelk_status_codes_e statusOf(ExcludeKind kind)
{
    switch (kind) {
    case ExcludeKind::NotExcluded: return TRELK_STATUS_OK;
    case ExcludeKind::ExcludedByList: return TRELK_STATUS_ENTRY_EXCLUDED;
    case ExcludeKind::Internal: return TRELK_STATUS_ENTRY_EXCLUDED;
    case ExcludeKind::InvalidName: return TRELK_STATUS_ENTRY_INVALID_NAME;
    case ExcludeKind::TrailingSpace: return TRELK_STATUS_ENTRY_TRAILING_SPACE;
    case ExcludeKind::NameTooLong: return TRELK_STATUS_ENTRY_NAME_TOO_LONG;
    case ExcludeKind::Hidden: return TRELK_STATUS_ENTRY_HIDDEN;
    case ExcludeKind::ConflictFile: return TRELK_STATUS_ENTRY_CONFLICT_FILE;
    case ExcludeKind::CannotEncode: return TRELK_STATUS_ENTRY_UNENCODABLE;
    }
    return TRELK_STATUS_ENTRY_EXCLUDED;
}

QByteArray childPath(const QByteArray &dir, const QByteArray &name)
{
    if (dir.isEmpty())
        return name;
    QByteArray path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append('/').append(name);
    return path;
}

// A name from a server listing must name one entry inside the listed folder, nothing else.
bool isSafeName(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

bool isAscii(const QByteArray &name)
{
    return std::all_of(name.cbegin(), name.cend(), [](char c) { return uchar(c) < 0x80; });
}

bool isConflictName(const QByteArray &name)
{
    return name.contains(" (conflict ") && KZM::Utility::isConflictFile(name);
}

std::unique_ptr<trelk_file_stat_s> entryFromRecord(const Record &rec, bool remote)
{
    auto e = std::make_unique<trelk_file_stat_s>();
    e->path = rec.path;
    e->type = rec.type;
    e->modtime = rec.modtime;
    e->size = rec.size;
    e->checksumHeader = rec.checksumHeader;
    e->encryptedName = rec.encryptedName;
    if (remote) {
        e->etag = rec.etag;
        e->fileId = rec.fileId;
        e->remotePerm = rec.remotePerm;
        e->hasIgnoredFiles = rec.serverHasIgnoredFiles;
    } else {
        e->inode = rec.inode;
    }
    return e;
}

// What the walk uses of a name's stat, kept small: a scan waits in memory until the walk takes it.
struct DirEntry
{
    QByteArray name;
    qint64 size = 0;
    qint64 mtime = 0;
    quint64 inode = 0;
    mode_t mode = 0;
    int statError = 0;
};

struct FolderScan
{
    std::vector<DirEntry> names; ///< in path order
    int openError = 0;
    int readError = 0;
};

// One local folder read from the disk: its names with what stat says, in path order.
FolderScan scanFolder(const QByteArray &absolute, bool noFollow)
{
    FolderScan scan;
    // Below the root, a folder swapped for a link since it was examined is not followed.
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        scan.openError = errno;
        if (fd >= 0)
            ::close(fd);
        return scan;
    }
    scan.names.reserve(128);
    for (;;) {
        errno = 0;
        const dirent *de = ::readdir(d);
        if (!de) {
            scan.readError = errno;
            break;
        }
        if (de->d_name[0] == '.' && (de->d_name[1] == '\0' || (de->d_name[1] == '.' && de->d_name[2] == '\0')))
            continue;
        DirEntry entry;
        entry.name = QByteArray(de->d_name);
        struct stat st;
        entry.statError = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (!entry.statError) {
            entry.size = st.st_size;
            entry.mtime = st.st_mtim.tv_sec;
            entry.inode = st.st_ino;
            entry.mode = st.st_mode;
        }
        scan.names.push_back(std::move(entry));
    }
    ::closedir(d);
    // Names hold no "/": path order is plain byte order for them.
    std::sort(scan.names.begin(), scan.names.end(), [](const DirEntry &a, const DirEntry &b) {
        const int cmp = std::memcmp(a.name.constData(), b.name.constData(), size_t(std::min(a.name.size(), b.name.size())));
        return cmp < 0 || (cmp == 0 && a.name.size() < b.name.size());
    });
    return scan;
}

// Reads local folders on a few helper threads ahead of the walk, handing them over in the walk's order
// (path order, a folder before what is below it), so that the disk's latency overlaps the walk's own work and
// the journal's loading. A folder's sub-folders become known when it has been read; the workers take the
// first known folder not read yet. The walk takes a folder it reaches when it is ready, waits when it is
// coming, and reads it itself when the scanner passed it by (a folder it could not read or was told to
// leave, or one that appeared meanwhile).
class FolderScanner
{
public:
    FolderScanner(const QByteArray &localPath, const std::function<bool(const QByteArray &)> &shouldRead)
        : _localPath(localPath)
        , _shouldRead(shouldRead)
    {
        _slots.emplace_back(QByteArray(), 0);
        _next = _slots.begin();
        for (int i = 0; i < workers; ++i)
            _workers[i] = KZM::HelperThreads::start(readerRoles[i], [this] { work(); });
    }

    ~FolderScanner()
    {
        {
            QMutexLocker locker(&_mutex);
            _stop = true;
            _changed.wakeAll();
        }
        for (auto &worker : _workers)
            worker.wait();
    }

    bool take(const QByteArray &dir, FolderScan *scan)
    {
        QMutexLocker locker(&_mutex);
        for (;;) {
            while (!_slots.empty() && trelk_path_compare(_slots.front().dir, dir) < 0)
                drop(_slots.begin()); // a folder the walk does not enter
            if (_slots.empty() || _slots.front().dir != dir)
                return false;
            Slot &slot = _slots.front();
            if (slot.state == Slot::Read) {
                *scan = std::move(slot.scan);
                drop(_slots.begin());
                return true;
            }
            _changed.wait(&_mutex);
        }
    }

private:
    static constexpr size_t lead = 256; // folders being read or waiting for the walk, at most
    static constexpr int workers = 3;
    static constexpr KZM::HelperThreads::Role readerRoles[workers] = { KZM::HelperThreads::FolderReader,
        KZM::HelperThreads::FolderReader2, KZM::HelperThreads::FolderReader3 };

    struct Slot
    {
        Slot(const QByteArray &dir, int depth)
            : dir(dir)
            , depth(depth)
        {
        }
        QByteArray dir;
        int depth;
        enum { Known, Reading, Read } state = Known;
        bool dropped = false; // the walk went past it while it was being read
        FolderScan scan;
    };
    using Slots = std::list<Slot>;

    // Called with the mutex held.
    void drop(Slots::iterator it)
    {
        if (it == _next)
            advanceNext();
        if (it->state == Slot::Reading) {
            it->dropped = true;
            _dropped.splice(_dropped.end(), _slots, it); // its worker removes it
        } else {
            if (it->state == Slot::Read)
                --_busy;
            _slots.erase(it);
        }
        _changed.wakeAll();
    }

    void advanceNext()
    {
        do
            ++_next;
        while (_next != _slots.end() && _next->state != Slot::Known);
    }

    void work()
    {
        QMutexLocker locker(&_mutex);
        for (;;) {
            // The folder the walk waits for is always read, whatever is read ahead.
            while (!_stop && (_next == _slots.end() ? _reading > 0 : (_busy >= lead && _next != _slots.begin())))
                _changed.wait(&_mutex);
            if (_stop || _next == _slots.end())
                return;
            const Slots::iterator it = _next;
            it->state = Slot::Reading;
            ++_busy;
            ++_reading;
            advanceNext();
            const QByteArray dir = it->dir;
            const int depth = it->depth;
            locker.unlock();

            const bool read = dir.isEmpty() || !_shouldRead || _shouldRead(dir);
            FolderScan scan;
            if (read)
                scan = scanFolder(_localPath + dir, !dir.isEmpty());
            const bool usable = read && !scan.openError && !scan.readError;

            locker.relock();
            --_reading;
            _changed.wakeAll();
            if (it->dropped || !usable) {
                --_busy;
                (it->dropped ? _dropped : _slots).erase(it);
                continue;
            }
            it->state = Slot::Read;
            const Slots::iterator after = std::next(it);
            Slots::iterator first = after;
            if (depth < maxDepth) {
                for (const DirEntry &e : scan.names) {
                    if (e.statError || !S_ISDIR(e.mode))
                        continue;
                    const Slots::iterator child = _slots.emplace(after, childPath(dir, e.name), depth + 1);
                    if (first == after)
                        first = child;
                }
            }
            it->scan = std::move(scan);
            if (first != after && (_next == _slots.end() || trelk_path_compare(first->dir, _next->dir) < 0))
                _next = first;
        }
    }

    const QByteArray _localPath;
    const std::function<bool(const QByteArray &)> _shouldRead;
    KZM::HelperThreads::Work _workers[workers];
    QMutex _mutex;
    QWaitCondition _changed;
    Slots _slots; ///< folders known and not taken by the walk, in the walk's order
    Slots _dropped; ///< folders being read that the walk went past
    Slots::iterator _next; ///< the first folder in _slots nobody reads yet, or the end
    size_t _busy = 0; ///< folders being read or read and not taken
    int _reading = 0;
    bool _stop = false;
};

class Updater
{
public:
    explicit Updater(trelk_s *ctx)
        : _ctx(ctx)
        , _run(*ctx->run)
    {
    }

    int run()
    {
        if (!aborted())
            _scanner = std::make_unique<FolderScanner>(_ctx->localPath, _ctx->hooks.shouldDiscoverLocally);
        if (aborted() || !loadJournal())
            return -1;
        if (!listRemote(QByteArray(), nullptr, 0, QByteArray()))
            return -1;
        startRemoteFromJournal();
        markRemoteDifferences();
        const bool localRead = readLocal(QByteArray(), nullptr, 0);
        _scanner.reset();
        finishRemoteFromJournal();
        if (!localRead)
            return -1;
        followMovesMadeOnBothSides();
        qCInfo(lcUpdate) << "Discovered" << _ctx->local.size() << "local and" << _ctx->remote.size()
                         << "remote entries against" << _run.journal.size() << "journal records";
        return 0;
    }

private:
    trelk_s *_ctx;
    trelk_run &_run;
    std::unique_ptr<FolderScanner> _scanner;
    std::vector<size_t> _remoteFromJournal; // records standing for unchanged server entries, in path order
    trelk_tree::Entries _journalEntries; // their entries, built while the local side is read
    KZM::HelperThreads::Work _journalEntriesBuilder;
    QSet<QByteArray> _readFromDisk; // local folders whose remote side changed at or below them
    QHash<QByteArray, QByteArray> _folderById; // journal folder file id -> path, built on first need
    bool _folderByIdBuilt = false;
    QHash<QByteArray, const Record *> _fileById; // journal file records by file id, null for a shared one; built on first need
    bool _fileByIdBuilt = false;
    QHash<QByteArray, const Record *> _byEncryptedName; // file records by encrypted name, built on first need
    bool _byEncryptedNameBuilt = false;
    QHash<quint64, const Record *> _byInode; // records by local inode, null for a shared one; built on first need
    bool _byInodeBuilt = false;
    QHash<quint64, const Record *> _folderByInode; // folder records by local inode, likewise
    bool _folderByInodeBuilt = false;
    QSet<QByteArray> _unsettledBelow; // folders listed whatever their ETag: above a folder record without one, or a record not taken

    bool fail(trelk_status_codes_e code, const QByteArray &text = QByteArray())
    {
        _ctx->statusCode = code;
        if (!text.isEmpty())
            _ctx->errorString = text;
        return false;
    }

    bool aborted()
    {
        if (!_ctx->abortRequested)
            return false;
        qCInfo(lcUpdate) << "Update aborted";
        fail(TRELK_STATUS_ABORTED);
        return true;
    }

    bool loadJournal()
    {
        if (!_ctx->journal)
            return fail(TRELK_STATUS_JOURNAL_ERROR, "No journal");
        if (!_ctx->journal->getAllFileRecords(&_run.journal))
            return fail(TRELK_STATUS_JOURNAL_ERROR, "The journal's file records could not be read");
        _run.sortJournal();
        // Records below a record that is not a folder are left from a folder that a file replaced (the
        // jobs below a type change are folded into it): they describe nothing on either side any more.
        QByteArray file;
        size_t kept = 0;
        for (size_t i = 0; i < _run.journal.size(); ++i) {
            const Record &rec = _run.journal[i];
            if (!file.isNull() && trelk_path_is_below(rec.path, file))
                continue;
            file = rec.type == ItemTypeDirectory ? QByteArray() : rec.path;
            if (kept != i)
                _run.journal[kept] = std::move(_run.journal[i]);
            ++kept;
        }
        _run.journal.resize(kept);
        forgetRecordsSharingAFile();
        // A folder record still waiting for its ETag ("_invalid_" or none) lies below a folder whose record
        // may well be current: taking that one's contents from the journal would never list it again.
        for (const Record &rec : _run.journal) {
            if (rec.type != ItemTypeDirectory || (!rec.etag.isEmpty() && rec.etag != invalidEtag))
                continue;
            for (QByteArray dir = rec.path; dir.contains('/');) {
                dir.truncate(dir.lastIndexOf('/'));
                if (_unsettledBelow.contains(dir))
                    break;
                _unsettledBelow.insert(dir);
            }
        }
        return true;
    }

    // Two file records with one local inode and one server file id: a run cut short recorded the file at its new
    // place and left the record of its old one. Which place either side still has is no sign of what it did there:
    // taken for unchanged at one place, removed at the other, the file could go from both. Neither is believed; the
    // file is compared as new wherever it lies, which keeps every content. The folders above it are listed again:
    // their ETags vouch for records that are not taken.
    void forgetRecordsSharingAFile()
    {
        using Identity = QPair<quint64, QByteArray>;
        const auto identity = [](const Record &rec) {
            return rec.type == ItemTypeFile && rec.inode != 0 && !rec.fileId.isEmpty() ? qMakePair(rec.inode, rec.fileId)
                                                                                       : Identity();
        };
        QHash<Identity, int> count;
        for (const Record &rec : _run.journal) {
            if (!identity(rec).second.isEmpty())
                ++count[identity(rec)];
        }
        // A record of a name now left out describes nothing the sync touches: it stays as it is, and counts not.
        // Asked only of the few records that share an identity.
        const auto leftOut = [this](const Record &rec) {
            return _ctx->hooks.exclude && _ctx->hooks.exclude(rec.path, rec.type) != ExcludeKind::NotExcluded;
        };
        for (const Record &rec : _run.journal) {
            if (count.value(identity(rec)) > 1 && leftOut(rec))
                --count[identity(rec)];
        }
        const auto shared = [&](const Record &rec) {
            return count.value(identity(rec)) > 1 && !leftOut(rec);
        };
        const auto from = std::remove_if(_run.journal.begin(), _run.journal.end(), [this, &shared](const Record &rec) {
            if (!shared(rec))
                return false;
            qCWarning(lcUpdate) << "Another record names the same file; taken as unknown:" << rec.path;
            for (QByteArray dir = rec.path; dir.contains('/');) {
                dir.truncate(dir.lastIndexOf('/'));
                _unsettledBelow.insert(dir);
            }
            return true;
        });
        _run.journal.erase(from, _run.journal.end());
    }

    // Exclusion, hidden names, depth and conflict copies: the same rules on both sides. False for the
    // client's own files, which are left out of the trees altogether.
    bool classify(trelk_file_stat_s *e, const QByteArray &name, int depth)
    {
        if (depth > maxDepth) {
            e->instruction = TRELK_INSTRUCTION_IGNORE;
            e->errorStatus = TRELK_STATUS_ENTRY_TOO_DEEP;
            return true;
        }
        if (_ctx->hooks.exclude) {
            const ExcludeKind kind = _ctx->hooks.exclude(e->path, e->type);
            if (kind == ExcludeKind::Internal)
                return false;
            if (kind != ExcludeKind::NotExcluded) {
                e->instruction = TRELK_INSTRUCTION_IGNORE;
                e->errorStatus = statusOf(kind);
                return true;
            }
        }
        if (_ctx->ignoreHiddenFiles && name.startsWith('.')) {
            e->instruction = TRELK_INSTRUCTION_IGNORE;
            e->errorStatus = TRELK_STATUS_ENTRY_HIDDEN;
            return true;
        }
        if (!isAscii(name) && !KZM::Utility::decodeUtf8(name)) {
            // No name on the other side can stand for it; it stays where it is, like an excluded one.
            e->instruction = TRELK_INSTRUCTION_IGNORE;
            e->errorStatus = TRELK_STATUS_ENTRY_UNENCODABLE;
            return true;
        }
        if (_ctx->uploadConflictFiles && isConflictName(name))
            e->errorStatus = TRELK_STATUS_ENTRY_CONFLICT_FILE;
        return true;
    }

    // The server's entry a record stands for in a folder taken from the journal: the name rules hold for it as
    // for a listed one, so that the record of a name left out since it was synchronised (an exclude list that
    // grew) never makes the run remove or replace what either side holds under that name. Null for the client's
    // own files. Called on the helper thread that makes these entries.
    std::unique_ptr<trelk_file_stat_s> remoteJournalEntry(const Record &rec)
    {
        auto e = entryFromRecord(rec, true);
        const int slash = rec.path.lastIndexOf('/');
        if (!classify(e.get(), rec.path.mid(slash + 1), int(rec.path.count('/')) + 1))
            return nullptr;
        return e;
    }

    bool isBlackListed(const QByteArray &path)
    {
        return _ctx->hooks.isBlackListed && _ctx->hooks.isBlackListed(_ctx->hooks.selectiveSyncData, path);
    }

    // An entry of an end-to-end-encrypted folder is listed under its random name; the journal knows which plain
    // name in the same folder it stands for: the record's folder and the last part of its name on the server
    // find it. A folder listed under a new name is looked up where the journal had it, so that its content
    // keeps its plain names after a rename on the server. A file's new content comes under a new name: the name
    // the metadata gives it (@p named: all such names of the listing) is a file the journal knows under another
    // name on the server, and what may be left of that one then stands for nothing. Other names stay as they are.
    QByteArray plainNameOf(const QByteArray &dir, const trelk_file_stat_s *dirEntry, const trelk_file_stat_s &entry,
        const QSet<QByteArray> &named)
    {
        const QByteArray &name = entry.path;
        if (!_byEncryptedNameBuilt) {
            _byEncryptedNameBuilt = true;
            for (const Record &rec : _run.journal) {
                if (rec.encryptedName.isEmpty() || rec.encryptedName == rec.path)
                    continue;
                const int slash = rec.path.lastIndexOf('/');
                const QByteArray recDir = slash < 0 ? QByteArray() : rec.path.left(slash);
                _byEncryptedName.insert(childPath(recDir, rec.encryptedName.mid(rec.encryptedName.lastIndexOf('/') + 1)), &rec);
            }
        }
        if (_byEncryptedName.isEmpty())
            return name;
        const QByteArray source = dirEntry ? movedFolderSource(*dirEntry) : QByteArray();
        const QByteArray journalDir = source.isNull() ? dir : source;
        if (_run.findRecord(childPath(dir, name)))
            return name;
        const Record *rec = _byEncryptedName.value(childPath(journalDir, name));
        if (rec && rec->type == entry.type) {
            const QByteArray plain = rec->path.mid(rec->path.lastIndexOf('/') + 1);
            // Another entry is that file now: this one is what is left of its old content.
            if (entry.type == ItemTypeFile && entry.metadataName != plain && named.contains(plain))
                return name;
            return isSafeName(plain) ? plain : name;
        }
        if (entry.type != ItemTypeFile || !isSafeName(entry.metadataName))
            return name;
        const Record *known = _run.findRecord(childPath(journalDir, entry.metadataName));
        if (!known || known->type != ItemTypeFile || known->encryptedName.isEmpty() || known->encryptedName == known->path)
            return name;
        return entry.metadataName;
    }

    // The journal folder a new server folder came from, judged by its file id; null when none.
    QByteArray movedFolderSource(const trelk_file_stat_s &folder)
    {
        if (folder.fileId.isEmpty())
            return QByteArray();
        if (!_folderByIdBuilt) {
            _folderByIdBuilt = true;
            for (const Record &rec : _run.journal) {
                if (rec.type == ItemTypeDirectory && !rec.fileId.isEmpty())
                    _folderById.insert(rec.fileId, rec.path);
            }
        }
        const QByteArray source = _folderById.value(folder.fileId);
        return source == folder.path ? QByteArray() : source;
    }

    // A server file listed without a checksum holds the content of the record with its file id and ETag, at
    // whatever path: the server gives a file a new ETag with every new content. A file the server moved onto a
    // recorded name (two swapped, say) is then compared by its content instead of fetched to find out.
    void takeRecordedChecksum(trelk_file_stat_s *e)
    {
        if (e->type != ItemTypeFile || !e->checksumHeader.isEmpty() || e->fileId.isEmpty() || !e->encryptedName.isEmpty())
            return;
        if (!_fileByIdBuilt) {
            _fileByIdBuilt = true;
            for (const Record &rec : _run.journal) {
                if (rec.type == ItemTypeFile && !rec.fileId.isEmpty())
                    _fileById.insert(rec.fileId, _fileById.contains(rec.fileId) ? nullptr : &rec);
            }
        }
        const Record *rec = _fileById.value(e->fileId);
        if (rec && rec->etag == e->etag && rec->etag != invalidEtag && !rec->etag.isEmpty() && rec->size == e->size
            && rec->encryptedName.isEmpty())
            e->checksumHeader = rec->checksumHeader;
    }

    // @p serverDir: the folder's path on the server, relative to the remote root; inside encrypted folders its
    // names are the random ones that @p dir, the path in the tree, has in plain.
    bool listRemote(const QByteArray &dir, trelk_file_stat_s *dirEntry, int depth, const QByteArray &serverDir)
    {
        if (aborted())
            return false;
        const trelk_s::Hooks &hooks = _ctx->hooks;
        if (!hooks.openRemoteDir || !hooks.readRemoteDir || !hooks.closeRemoteDir)
            return fail(TRELK_STATUS_UNSPECIFIED, "No remote directory hooks");

        errno = 0;
        void *handle = hooks.openRemoteDir(serverDir.constData(), hooks.remoteDirData);
        const int err = errno ? errno : EIO;
        if (!handle) {
            // A listing cut short by the abort is the abort, whatever error it reports.
            if (aborted())
                return false;
            if (dirEntry && trelk_errno_is_soft_for_subfolder(err)) {
                qCWarning(lcUpdate) << "Server folder not available, left as it is:" << dir << err;
                dirEntry->instruction = TRELK_INSTRUCTION_IGNORE;
                dirEntry->errorStatus = trelk_status_from_errno(err);
                return true;
            }
            qCWarning(lcUpdate) << "Listing the server folder" << dir << "failed:" << err << _ctx->errorString;
            return fail(trelk_status_from_errno(err));
        }

        std::vector<std::unique_ptr<trelk_file_stat_s>> children;
        while (trelk_file_stat_s *raw = hooks.readRemoteDir(handle, hooks.remoteDirData)) {
            std::unique_ptr<trelk_file_stat_s> e(raw);
            if (!isSafeName(e->path)) {
                qCWarning(lcUpdate) << "Dropping a server entry with an unusable name in" << dir << e->path.toPercentEncoding();
                continue;
            }
            if (e->type != ItemTypeFile && e->type != ItemTypeDirectory) {
                qCWarning(lcUpdate) << "Dropping a server entry of unknown kind:" << dir << e->path;
                continue;
            }
            children.push_back(std::move(e));
        }
        hooks.closeRemoteDir(handle, hooks.remoteDirData);
        if (aborted())
            return false;

        // The plain names the folder's metadata gives listed files: one of them may be a known file's new
        // content under a new name, beside what is left of the old one.
        QSet<QByteArray> named;
        for (const auto &e : children) {
            if (e->type == ItemTypeFile && isSafeName(e->metadataName))
                named.insert(e->metadataName);
        }
        for (auto it = children.begin(); it != children.end();) {
            trelk_file_stat_s *e = it->get();
            // The listing may have named the entry in plain already (a folder, from the folder's metadata); it
            // then says its name on the server. Otherwise the name listed is the one on the server.
            QByteArray serverName = e->path;
            if (!e->encryptedName.isEmpty()) {
                serverName = e->encryptedName.mid(e->encryptedName.lastIndexOf('/') + 1);
                if (!isSafeName(serverName)) {
                    qCWarning(lcUpdate) << "Dropping a server entry with an unusable name in" << dir << serverName.toPercentEncoding();
                    it = children.erase(it);
                    continue;
                }
            } else {
                e->path = plainNameOf(dir, dirEntry, *e, named);
            }
            e->encryptedName = childPath(serverDir, serverName);
            ++it;
        }

        // Stable: of a name listed twice the first entry stays, so one listing always gives one tree.
        std::stable_sort(children.begin(), children.end(),
            [](const std::unique_ptr<trelk_file_stat_s> &a, const std::unique_ptr<trelk_file_stat_s> &b) {
                return trelk_path_compare(a->path, b->path) < 0;
            });
        QByteArray previousName;
        for (auto &child : children) {
            const QByteArray name = child->path;
            if (name == previousName) {
                qCWarning(lcUpdate) << "Dropping a second server entry of the same name:" << dir << name;
                continue;
            }
            previousName = name;
            child->path = childPath(dir, name);
            if (child->type == ItemTypeDirectory)
                child->size = 0;
            const Record *rec = _run.findRecord(child->path);
            // The name on the server as listed, where it is not the path: what the journal had may be an older one.
            if (child->encryptedName == child->path)
                child->encryptedName = QByteArray();
            takeRecordedChecksum(child.get());
            if (!classify(child.get(), name, depth + 1)) {
                if (dirEntry)
                    dirEntry->hasIgnoredFiles = true; // never delete a server folder holding such a file
                continue;
            }

            const bool folder = child->type == ItemTypeDirectory && child->instruction != TRELK_INSTRUCTION_IGNORE;
            const bool known = rec && rec->type == ItemTypeDirectory;
            if (child->instruction == TRELK_INSTRUCTION_IGNORE && dirEntry)
                dirEntry->hasIgnoredFiles = true;
            if (folder && leaveOutFolder(*child, known)) {
                if (dirEntry)
                    dirEntry->hasIgnoredFiles = true; // the server holds more here than this client sees
                continue;
            }
            const bool excludedKnownFolder = known && child->type == ItemTypeDirectory && !folder;
            trelk_file_stat_s *stored = _ctx->remote.insert(std::move(child));
            if (stored && excludedKnownFolder) {
                // Not listed, but its records must outlive the run: should the exclusion go, they are what
                // was synchronised, and without them the server's files would look new and be overwritten.
                addRemoteFromJournal(stored->path);
            }
            if (!stored || !folder)
                continue;
            if (known && _ctx->readRemoteFromJournal && !rec->etag.isEmpty() && rec->etag != invalidEtag
                && rec->etag == stored->etag && !_unsettledBelow.contains(stored->path)) {
                stored->hasIgnoredFiles = rec->serverHasIgnoredFiles;
                addRemoteFromJournal(stored->path);
            } else if (!listRemote(stored->path, stored, depth + 1,
                           stored->encryptedName.isEmpty() ? stored->path : stored->encryptedName)) {
                return false;
            }
        }
        return true;
    }

    // Selective sync: a black-listed folder, or a new one the engine holds back, is left out whole. A new
    // folder that is a known one under a new name is recorded first, so that the black list follows it.
    bool leaveOutFolder(const trelk_file_stat_s &folder, bool known)
    {
        const QByteArray source = known ? QByteArray() : movedFolderSource(folder);
        if (!source.isNull())
            _run.renamedFolders.insert(folder.path, source);
        if (isBlackListed(folder.path)) {
            qCInfo(lcUpdate) << "Server folder on the selective-sync black list:" << folder.path;
            return true;
        }
        if (known || !source.isNull())
            return false;
        if (_ctx->hooks.checkNewFolder
            && _ctx->hooks.checkNewFolder(_ctx->hooks.selectiveSyncData, folder.path, folder.remotePerm, folder.owner)) {
            qCInfo(lcUpdate) << "New server folder left out:" << folder.path;
            return true;
        }
        return false;
    }

    // An unchanged server folder: its contents are the journal's, less black-listed folders. Their entries
    // are made on a thread of their own (startRemoteFromJournal()).
    void addRemoteFromJournal(const QByteArray &dir)
    {
        const auto range = _run.recordsBelow(dir);
        QByteArray skipped;
        for (size_t i = range.first; i < range.second; ++i) {
            const Record &rec = _run.journal[i];
            if (!skipped.isNull() && trelk_path_is_below(rec.path, skipped))
                continue;
            skipped = QByteArray();
            if (rec.type == ItemTypeDirectory && isBlackListed(rec.path)) {
                qCInfo(lcUpdate) << "Server folder on the selective-sync black list:" << rec.path;
                skipped = rec.path;
                continue;
            }
            _remoteFromJournal.push_back(i);
        }
    }

    void startRemoteFromJournal()
    {
        if (_remoteFromJournal.empty())
            return;
        if (!std::is_sorted(_remoteFromJournal.begin(), _remoteFromJournal.end())) {
            std::sort(_remoteFromJournal.begin(), _remoteFromJournal.end());
            _remoteFromJournal.erase(std::unique(_remoteFromJournal.begin(), _remoteFromJournal.end()), _remoteFromJournal.end());
        }
        _journalEntriesBuilder = KZM::HelperThreads::start(KZM::HelperThreads::JournalEntryMaker, [this] {
            _journalEntries.reserve(_remoteFromJournal.size());
            for (size_t i : _remoteFromJournal) {
                if (auto e = remoteJournalEntry(_run.journal[i]))
                    _journalEntries.push_back(std::move(e));
            }
        });
    }

    void finishRemoteFromJournal()
    {
        if (_remoteFromJournal.empty())
            return;
        _journalEntriesBuilder.wait();
        _ctx->remote.merge(std::move(_journalEntries));
    }

    // Local folders at or above anything the server added, removed, replaced or changed.
    void markRemoteDifferences()
    {
        auto markAbove = [this](QByteArray path, bool self) {
            if (self && _readFromDisk.contains(path))
                return;
            if (self)
                _readFromDisk.insert(path);
            while (!path.isEmpty()) {
                path.truncate(qMax(0, path.lastIndexOf('/')));
                if (_readFromDisk.contains(path))
                    return;
                _readFromDisk.insert(path);
            }
        };
        const auto &remote = _ctx->remote.entries();
        const auto &journal = _run.journal;
        size_t ri = 0, ji = 0, fi = 0;
        QByteArray unknown; // a server folder that could not be listed: its records tell nothing
        while (ri < remote.size() || ji < journal.size()) {
            const int cmp = ri >= remote.size() ? 1 : (ji >= journal.size() ? -1 : trelk_path_compare(remote[ri]->path, journal[ji].path));
            const bool fromJournal = cmp >= 0 && fi < _remoteFromJournal.size() && _remoteFromJournal[fi] == ji;
            if (fromJournal)
                ++fi;
            if (fromJournal && cmp > 0) {
                // The server's entry is this record: nothing differs.
                const QByteArray &path = journal[ji++].path;
                if (unknown.isNull() || !trelk_path_is_below(path, unknown))
                    unknown = QByteArray();
                continue;
            }
            const trelk_file_stat_s *r = cmp <= 0 ? remote[ri++].get() : nullptr;
            const Record *j = cmp >= 0 ? &journal[ji++] : nullptr;
            const QByteArray &path = r ? r->path : j->path;
            if (!unknown.isNull() && trelk_path_is_below(path, unknown))
                continue;
            unknown = QByteArray();
            if (r && r->instruction == TRELK_INSTRUCTION_IGNORE) {
                if (r->type == ItemTypeDirectory)
                    unknown = r->path;
                continue;
            }
            if (!r) {
                markAbove(path, true);
            } else if (!j) {
                markAbove(path, false);
            } else if (r->type != j->type) {
                markAbove(path, true);
            } else if (r->type != ItemTypeDirectory && r->etag != j->etag) {
                markAbove(path, false);
            }
        }
    }

    bool takeLocalFromJournal(const QByteArray &dir)
    {
        if (!_ctx->hooks.shouldDiscoverLocally || _readFromDisk.contains(dir))
            return false;
        if (dir.isEmpty()) {
            if (_run.journal.empty())
                return false;
        } else {
            const Record *rec = _run.findRecord(dir);
            if (!rec || rec->type != ItemTypeDirectory)
                return false;
        }
        return !_ctx->hooks.shouldDiscoverLocally(dir);
    }

    void addLocalFromJournal(const QByteArray &dir)
    {
        const auto range = _run.recordsBelow(dir);
        // No name rules here: the local side is taken from the journal only where the server's side is the
        // journal's as well (its entries made by remoteJournalEntry()), or listed and left as it was.
        for (size_t i = range.first; i < range.second; ++i)
            _ctx->local.insert(entryFromRecord(_run.journal[i], false));
    }

    // A local folder that cannot be read: unknown, never taken for removed.
    void markUnreadable(trelk_file_stat_s *dirEntry, const QByteArray &absolute, int err)
    {
        qCWarning(lcUpdate) << "Cannot read the local folder" << absolute << strerror(err);
        dirEntry->instruction = TRELK_INSTRUCTION_IGNORE;
        dirEntry->errorStatus = TRELK_STATUS_PERMISSION_DENIED;
        addLocalFromJournal(dirEntry->path);
    }

    bool readLocal(const QByteArray &dir, trelk_file_stat_s *dirEntry, int depth)
    {
        if (aborted())
            return false;
        if (takeLocalFromJournal(dir)) {
            addLocalFromJournal(dir);
            return true;
        }
        const QByteArray absolute = _ctx->localPath + dir;
        if (_ctx->hooks.directoryReported)
            _ctx->hooks.directoryReported(true, absolute.constData(), _ctx->hooks.directoryReportedData);

        FolderScan scan;
        if (!_scanner || !_scanner->take(dir, &scan))
            scan = scanFolder(absolute, dirEntry != nullptr);
        if (scan.openError) {
            const int err = scan.openError;
            if (!dirEntry) {
                const trelk_status_codes_e code = (err == EACCES || err == EPERM) ? TRELK_STATUS_PERMISSION_DENIED : TRELK_STATUS_OPENDIR_ERROR;
                return fail(code, absolute + ": " + QByteArray(strerror(err)));
            }
            markUnreadable(dirEntry, absolute, err);
            return true;
        }
        if (scan.readError) {
            if (!dirEntry)
                return fail(TRELK_STATUS_READDIR_ERROR, absolute + ": " + QByteArray(strerror(scan.readError)));
            markUnreadable(dirEntry, absolute, scan.readError);
            return true;
        }

        // The children come in path order: their records are looked up among the folder's only, onwards.
        std::pair<size_t, size_t> records = _run.recordsBelow(dir);
        for (const DirEntry &de : scan.names) {
            if (de.statError == ENOENT)
                continue; // gone since the folder was read
            auto e = std::make_unique<trelk_file_stat_s>();
            const Record *rec = _run.findChildRecord(dir, de.name.constData(), de.name.size(), &records);
            e->path = rec ? rec->path : childPath(dir, de.name); // the record's bytes, shared: one copy less per entry
            if (rec)
                e->encryptedName = rec->encryptedName;
            if (de.statError) {
                qCWarning(lcUpdate) << "Cannot stat" << e->path << strerror(de.statError);
                e->instruction = TRELK_INSTRUCTION_ERROR;
                e->errorStatus = TRELK_STATUS_ENTRY_STAT_FAILED;
            } else if (!fillFromStat(e.get(), de, depth + 1, rec, dirEntry)) {
                continue;
            }
            trelk_file_stat_s *stored = _ctx->local.insert(std::move(e));
            if (stored && stored->type == ItemTypeDirectory && stored->instruction == TRELK_INSTRUCTION_NONE
                && !readLocal(stored->path, stored, depth + 1))
                return false;
        }
        return true;
    }

    // False for an entry left out of the tree (the client's own files).
    bool fillFromStat(trelk_file_stat_s *e, const DirEntry &de, int depth, const Record *rec, const trelk_file_stat_s *dirEntry)
    {
        e->modtime = de.mtime;
        e->inode = de.inode;
        if (S_ISLNK(de.mode)) {
            e->type = ItemTypeSoftLink;
            e->size = de.size;
            e->instruction = TRELK_INSTRUCTION_IGNORE;
            e->errorStatus = TRELK_STATUS_ENTRY_SYMLINK;
            return true;
        }
        if (S_ISDIR(de.mode)) {
            e->type = ItemTypeDirectory;
        } else if (S_ISREG(de.mode)) {
            e->type = ItemTypeFile;
            e->size = de.size;
        } else {
            e->type = ItemTypeSkip; // devices, pipes, sockets: never synchronised, never replaced
            e->instruction = TRELK_INSTRUCTION_IGNORE;
            return true;
        }
        if (!classify(e, de.name, depth))
            return false;
        if (e->type != ItemTypeFile || e->instruction != TRELK_INSTRUCTION_NONE)
            return true;
        if (!rec) {
            // A file that kept its name in a moved folder is what its record there says by the same rules as one
            // that stayed, even with the inode of another record: that may be a removed file's inode handed out
            // again to a save. The content read for it then also tells whether it came from that record.
            if (const Record *before = recordBeforeFolderMove(*e, dirEntry))
                compareWithRecord(e, *before);
            if (e->checksumHeader.isEmpty())
                checksumMoveCandidate(e);
            return true;
        }
        compareWithRecord(e, *rec);
        return true;
    }

    // The local file @p e against the record of its place: where time and size cannot tell, the content does.
    void compareWithRecord(trelk_file_stat_s *e, const Record &rec) const
    {
        if (rec.type != ItemTypeFile || rec.size != e->size)
            return;
        // A checksum only when it describes the content on disk now.
        if (rec.modtime != e->modtime) {
            e->checksumHeader = localChecksum(*e, rec);
        } else if ((rec.inode != 0 && rec.inode != e->inode) || rec.fileAsNewAsRecord()) {
            // Time and size cannot tell: another file saved in its place (an editor's save), or an edit within
            // the second the record was written in. The content does.
            e->contentChecked = true;
            e->checksumHeader = localChecksum(*e, rec);
        } else {
            e->checksumHeader = rec.checksumHeader;
        }
    }

    // The record a file new at its path had before its folder @p dirEntry was moved here: the one of its name in
    // the recorded folder that has the folder's inode. Null when there is none. A folder moved onto a name the
    // journal still holds for another entry (a folder or a file, removed or moved away) came from there all the same.
    const Record *recordBeforeFolderMove(const trelk_file_stat_s &e, const trelk_file_stat_s *dirEntry)
    {
        if (!dirEntry || dirEntry->inode == 0)
            return nullptr;
        const Record *here = _run.findRecord(dirEntry->path);
        if (here && here->type == ItemTypeDirectory && here->inode == dirEntry->inode)
            return nullptr;
        if (!_folderByInodeBuilt) {
            _folderByInodeBuilt = true;
            for (const Record &rec : _run.journal) {
                if (rec.type != ItemTypeDirectory || rec.inode == 0)
                    continue;
                auto it = _folderByInode.find(rec.inode);
                if (it == _folderByInode.end())
                    _folderByInode.insert(rec.inode, &rec);
                else
                    it.value() = nullptr;
            }
        }
        const Record *folder = _folderByInode.value(dirEntry->inode);
        if (!folder)
            return nullptr;
        const Record *rec = _run.findRecord(childPath(folder->path, e.path.mid(e.path.lastIndexOf('/') + 1)));
        return rec && rec->type == ItemTypeFile ? rec : nullptr;
    }

    // The checksum of the local file of @p e of the type @p rec has; empty when there is none to compare with.
    QByteArray localChecksum(const trelk_file_stat_s &e, const Record &rec) const
    {
        if (rec.checksumHeader.isEmpty() || !_ctx->hooks.checksum)
            return QByteArray();
        return _ctx->hooks.checksum(_ctx->localPath + e.path, rec.checksumHeader, _ctx->hooks.checksumData);
    }

    // A file new at its path whose inode, size and time a file record elsewhere has: moved there, or made anew
    // where a removed file was, as the file system hands inodes out again. Only the content tells them apart:
    // the reconcile pairs the two only when this checksum is the record's.
    void checksumMoveCandidate(trelk_file_stat_s *e)
    {
        const Record *source = fileRecordOfInode(e->inode);
        if (!source || source->size != e->size || source->modtime != e->modtime || source->checksumHeader.isEmpty()
            || !_ctx->hooks.checksum) {
            return;
        }
        e->checksumHeader = localChecksum(*e, *source);
    }

    // The file record of @p inode; null when none, or when several records share it (hard links).
    const Record *fileRecordOfInode(quint64 inode)
    {
        if (!_byInodeBuilt) {
            _byInodeBuilt = true;
            for (const Record &rec : _run.journal) {
                if (rec.inode == 0)
                    continue;
                auto it = _byInode.find(rec.inode);
                if (it == _byInode.end())
                    _byInode.insert(rec.inode, &rec);
                else
                    it.value() = nullptr;
            }
        }
        const Record *rec = inode ? _byInode.value(inode) : nullptr;
        return rec && rec->type == ItemTypeFile ? rec : nullptr;
    }

    static bool hasEncryptedName(const Record &rec) { return !rec.encryptedName.isEmpty() && rec.encryptedName != rec.path; }

    static bool isBlocked(const trelk_file_stat_s *e)
    {
        return e && (e->instruction == TRELK_INSTRUCTION_IGNORE || e->instruction == TRELK_INSTRUCTION_ERROR);
    }

    // A move both sides made already that the journal never heard of: this client's MOVE that the server carried
    // out while its answer was lost (cut, timed out, the program killed while it waited). The entry is gone from
    // its recorded place on both sides, and a place without a record holds on both sides an entry with that
    // record's local inode and server file id. The records, a folder's with all below it, move there in the
    // journal, as the answer would have had them moved: what changed since on either side then shows against
    // them, and nothing is transferred to be compared.
    void followMovesMadeOnBothSides()
    {
        QHash<quint64, int> byInode; // -1: several records
        QHash<QByteArray, int> byFileId;
        const auto index = [&] {
            byInode.clear();
            byFileId.clear();
            for (int i = 0; i < int(_run.journal.size()); ++i) {
                const Record &rec = _run.journal[size_t(i)];
                if (rec.inode != 0)
                    byInode.insert(rec.inode, byInode.contains(rec.inode) ? -1 : i);
                if (!rec.fileId.isEmpty())
                    byFileId.insert(rec.fileId, byFileId.contains(rec.fileId) ? -1 : i);
            }
        };
        index();
        std::vector<QByteArray> moved; // new places, for the local entries' second look below
        for (size_t k = 0; k < _ctx->local.size(); ++k) {
            const trelk_file_stat_s *l = _ctx->local.entries()[k].get();
            const trelk_file_stat_s *r = isBlocked(l) || l->inode == 0 ? nullptr : _ctx->remote.findFile(l->path);
            if (!r || isBlocked(r) || r->fileId.isEmpty() || r->type != l->type || _run.findRecord(l->path))
                continue;
            const int p = byInode.value(l->inode, -1);
            if (p < 0 || byFileId.value(r->fileId, -1) != p)
                continue;
            const QByteArray from = _run.journal[size_t(p)].path;
            if (!movedOnBothSides(from, *l))
                continue;
            if (!moveRecords(from, l->path))
                return;
            moved.push_back(l->path);
            index(); // the paths changed
        }
        // The local files there were read without their records: compared now, as they would have been, unless
        // read already (a file that kept its name in the moved folder). A checksum read for a file moved alone,
        // time and size those of its record, tells its content.
        for (const QByteArray &to : moved) {
            const auto range = _run.recordsBelow(to);
            const Record *own = _run.findRecord(to);
            const auto compare = [this](const Record &rec) {
                trelk_file_stat_s *e = _ctx->local.findFile(rec.path);
                if (!e || e->type != ItemTypeFile || e->instruction != TRELK_INSTRUCTION_NONE)
                    return;
                if (e->checksumHeader.isEmpty())
                    compareWithRecord(e, rec);
                else if (e->size == rec.size && e->modtime == rec.modtime)
                    e->contentChecked = e->checksumHeader != rec.checksumHeader;
            };
            if (own)
                compare(*own);
            for (size_t i = range.first; i < range.second; ++i)
                compare(_run.journal[i]);
        }
    }

    // Whether the record at @p from, whose local inode and server file id the entries at @p to have, went there on
    // both sides: gone from both (what either holds at the old name now is another entry, made anew there),
    // nothing above it unknown, nothing of it stored under an encrypted name, and for a folder, no record yet below
    // the new place.
    bool movedOnBothSides(const QByteArray &from, const trelk_file_stat_s &to) const
    {
        const Record *rec = _run.findRecord(from);
        if (!rec || rec->type != to.type || (rec->type != ItemTypeFile && rec->type != ItemTypeDirectory)
            || hasEncryptedName(*rec) || trelk_path_is_below(to.path, from) || trelk_path_is_below(from, to.path)) {
            return false;
        }
        const trelk_file_stat_s *l = _ctx->local.findFile(from);
        const trelk_file_stat_s *r = _ctx->remote.findFile(from);
        if ((l && (isBlocked(l) || l->inode == rec->inode)) || (r && (isBlocked(r) || r->fileId == rec->fileId)))
            return false;
        for (QByteArray dir = from; dir.contains('/');) {
            dir.truncate(dir.lastIndexOf('/'));
            if (isBlocked(_ctx->local.findFile(dir)) || isBlocked(_ctx->remote.findFile(dir)))
                return false;
        }
        if (rec->type != ItemTypeDirectory)
            return true;
        const auto target = _run.recordsBelow(to.path);
        if (target.first != target.second)
            return false;
        const auto range = _run.recordsBelow(from);
        for (size_t i = range.first; i < range.second; ++i) {
            if (hasEncryptedName(_run.journal[i]))
                return false;
        }
        return true;
    }

    // A record of a name left out (excluded, hidden) stands for what both sides hold there: its entries are not
    // looked at, and one that is missing on a side or replaced by another kind of entry must not come along.
    bool recordFitsWhereLeftOut(const Record &rec, const QByteArray &path) const
    {
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        const bool leftOut = (_ctx->ignoreHiddenFiles && name.startsWith('.'))
            || (_ctx->hooks.exclude && _ctx->hooks.exclude(path, rec.type) != ExcludeKind::NotExcluded);
        if (!leftOut)
            return true;
        const trelk_file_stat_s *l = _ctx->local.findFile(path);
        const trelk_file_stat_s *r = _ctx->remote.findFile(path);
        return l && r && l->type == rec.type && r->type == rec.type;
    }

    // Moves the records of @p from (and below it) to @p to, in the journal and in this run's copy of it, with the
    // folders left out below it on the selective-sync black list. False when the journal cannot be written.
    bool moveRecords(const QByteArray &from, const QByteArray &to)
    {
        KZM::SyncJournalDb *journal = _ctx->journal;
        Record rec = *_run.findRecord(from);
        rec.path = to;
        const bool dir = rec.type == ItemTypeDirectory;
        if ((dir && !journal->moveRecordsBelow(from, to)) || !journal->setFileRecord(rec)
            || !journal->deleteFileRecord(QString::fromUtf8(from))) {
            qCWarning(lcUpdate) << "The journal cannot take a move made on both sides:" << from << "->" << to;
            return false;
        }
        qCInfo(lcUpdate) << "Moved on both sides before, the journal not told:" << from << "->" << to;
        // Records of names left out that do not fit at the new place go, with what is below them: what either
        // side holds there is then new to the journal, and nothing is removed for it should the name come in.
        QByteArray dropped;
        for (Record &r : _run.journal) { // in path order, which the new prefix keeps
            if (r.path != from && !trelk_path_is_below(r.path, from))
                continue;
            r.path = to + r.path.mid(from.size());
            if (!dropped.isNull() && trelk_path_is_below(r.path, dropped)) {
                r.path.clear(); // sortJournal() drops it
            } else if (r.path != to && !recordFitsWhereLeftOut(r, r.path)) {
                qCInfo(lcUpdate) << "A record of a name left out does not fit where its folder went, dropped:" << r.path;
                if (!journal->deleteFileRecord(QString::fromUtf8(r.path), true))
                    return false;
                dropped = r.path;
                r.path.clear();
            }
        }
        _run.sortJournal();
        if (dir) {
            bool ok = false;
            QStringList list = journal->getSelectiveSyncList(KZM::SyncJournalDb::SelectiveSyncBlackList, &ok);
            const QString oldPlace = QString::fromUtf8(from + '/');
            bool changed = false;
            for (QString &entry : list) {
                if (entry.startsWith(oldPlace)) {
                    entry.replace(0, oldPlace.size(), QString::fromUtf8(to + '/'));
                    changed = true;
                }
            }
            if (ok && changed)
                journal->setSelectiveSyncList(KZM::SyncJournalDb::SelectiveSyncBlackList, list);
        }
        return true;
    }
};

} // namespace

int trelk_update(trelk_s *ctx)
{
    ctx->local.clear();
    ctx->remote.clear();
    ctx->run.reset(new trelk_run);
    ctx->phase = TRELK_PHASE_INIT;
    ctx->statusCode = TRELK_STATUS_OK;
    ctx->errorString.clear();
    if (Updater(ctx).run() < 0) {
        ctx->local.clear();
        ctx->remote.clear();
        return -1;
    }
    ctx->phase = TRELK_PHASE_UPDATED;
    return 0;
}
