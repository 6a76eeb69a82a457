#include "trelk_p.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include <array>
#include <tuple>

Q_LOGGING_CATEGORY(lcReconcile, "dravlin.trelk.reconcile", QtInfoMsg)

// The three-way reconcile. Every path met in the journal (J), the local tree (L) or the remote tree (R)
// becomes one node; the nodes are in path order, so a folder's descendants are the nodes right after it.
// The passes, in order:
//  1. blocked paths: an ignored, unreadable or unstatable entry on either side freezes its path and
//     everything below it on both sides;
//  2. moves: a file or folder that vanished on one side and reappeared under a new path there;
//  3. the rule table for everything else, folder by folder from the top.
// Whatever a pass decides is final for the later ones. At the end at most one entry of a path carries an
// instruction other than NONE (both may be IGNORE), and nothing the other side changed is removed or
// overwritten: a folder removed on one side survives when anything below it changed on the other.

namespace {

using Record = KZM::SyncJournalFileRecord;

const char invalidEtag[] = "_invalid_";

enum class Change {
    Absent, ///< no entry on this side
    New, ///< an entry without journal record
    Same,
    Meta, ///< only metadata differs; the content is the journal's
    Changed, ///< the content differs
    Type, ///< file <-> folder
    Blocked, ///< ignored, unreadable or unstatable: unknown
};

bool isDir(const trelk_file_stat_s *e)
{
    return e->type == ItemTypeDirectory;
}

// A file of an end-to-end-encrypted folder: the server knows it by a random name, its plain name lives only in
// the folder's metadata. A move of it is no server MOVE: it goes as a removal and a new file on either side.
bool hasEncryptedName(const Record *j)
{
    return !j->encryptedName.isEmpty() && j->encryptedName != j->path;
}

bool isBlocked(const trelk_file_stat_s *e)
{
    return e && (e->instruction == TRELK_INSTRUCTION_IGNORE || e->instruction == TRELK_INSTRUCTION_ERROR);
}

Change localChange(const Record *j, const trelk_file_stat_s *l)
{
    if (!l)
        return Change::Absent;
    if (isBlocked(l))
        return Change::Blocked;
    if (!j)
        return Change::New;
    if (l->type != j->type)
        return Change::Type;
    if (isDir(l))
        return Change::Same;
    const bool sameContent = !j->checksumHeader.isEmpty() && l->checksumHeader == j->checksumHeader;
    if (l->size != j->size || l->modtime != j->modtime) {
        // Touched but identical: discovery computed the checksum the journal has.
        return l->size == j->size && sameContent ? Change::Meta : Change::Changed;
    }
    // Where time and size cannot tell, discovery compared the content; a file it found the same is recorded
    // anew, which also settles a record as new as its file.
    if (l->contentChecked)
        return sameContent ? Change::Meta : Change::Changed;
    // Another inode with the content unread: a file paired with the record of another place (a moved folder's
    // entries go by their names), perhaps saved anew there. Only a journal that forgot the inode takes it again.
    if (l->inode != j->inode && j->inode != 0 && !sameContent)
        return Change::Changed;
    return l->inode != j->inode ? Change::Meta : Change::Same;
}

// The server's entry @p r is another one than the recorded @p j, by their file ids.
bool hasOtherFileId(const Record *j, const trelk_file_stat_s *r)
{
    return !r->fileId.isEmpty() && !j->fileId.isEmpty() && r->fileId != j->fileId;
}

// How the server's entry differs from the journal, whether this run takes it or leaves it out.
Change remoteContentChange(const Record *j, const trelk_file_stat_s *r)
{
    if (!j)
        return Change::New;
    if (r->type != j->type)
        return Change::Type;
    const bool otherId = hasOtherFileId(j, r);
    if (isDir(r)) {
        const bool differs = r->etag != j->etag || j->etag == invalidEtag || otherId || r->remotePerm != j->remotePerm;
        return differs ? Change::Meta : Change::Same;
    }
    if (r->etag != j->etag || otherId) {
        if (!r->checksumHeader.isEmpty() && r->checksumHeader == j->checksumHeader && r->size == j->size)
            return Change::Meta;
        return Change::Changed;
    }
    return r->remotePerm != j->remotePerm ? Change::Meta : Change::Same;
}

Change remoteChange(const Record *j, const trelk_file_stat_s *r)
{
    if (!r)
        return Change::Absent;
    if (isBlocked(r))
        return Change::Blocked;
    return remoteContentChange(j, r);
}

// Statuses of entries the name rules keep out of the sync for good: names this file system cannot hold.
bool isLastingExclusion(trelk_status_codes_e status)
{
    switch (status) {
    case TRELK_STATUS_ENTRY_INVALID_NAME:
    case TRELK_STATUS_ENTRY_TRAILING_SPACE:
    case TRELK_STATUS_ENTRY_NAME_TOO_LONG:
    case TRELK_STATUS_ENTRY_TOO_DEEP:
    case TRELK_STATUS_ENTRY_UNENCODABLE:
        return true;
    default:
        return false;
    }
}

// Statuses of entries left out by a setting the user may change at any time: the exclude lists, the
// hidden-files switch, and conflict copies while the server takes none.
bool isSettingExclusion(trelk_status_codes_e status)
{
    return status == TRELK_STATUS_ENTRY_EXCLUDED || status == TRELK_STATUS_ENTRY_HIDDEN
        || status == TRELK_STATUS_ENTRY_CONFLICT_FILE;
}

bool isLeftOutOnPurpose(trelk_status_codes_e status)
{
    return isLastingExclusion(status) || isSettingExclusion(status);
}

bool isChange(Change c)
{
    return c == Change::New || c == Change::Changed || c == Change::Type || c == Change::Blocked;
}

void set(trelk_file_stat_s *e, trelk_instructions_e instruction)
{
    if (e)
        e->instruction = instruction;
}

struct Node
{
    QByteArray path;
    const Record *j = nullptr;
    trelk_file_stat_s *l = nullptr;
    trelk_file_stat_s *r = nullptr;
    int end = 0; ///< one past the last node below this one
    Change ls = Change::Absent;
    Change rs = Change::Absent;
    bool decided = false;
    bool inMove = false; ///< decided as part of a move
    bool lChangedBelow = false; ///< something below changed, appeared or is unknown on the local side
    bool rChangedBelow = false; ///< the same on the remote side, or the server holds entries we ignore
    /// Something below stays out of this run while the server's side of it differs from the journal:
    /// the folder's new ETag must not be recorded, or the next run would take its contents from the journal.
    bool remoteUnsyncedBelow = false;
};

enum class Side { Local, Remote };

class Reconciler
{
public:
    Reconciler(const std::vector<Record> &journal, trelk_tree &local, trelk_tree &remote, bool serverTakesConflictCopies,
        const QSet<QByteArray> &uploadsBegun)
        : _serverTakesConflictCopies(serverTakesConflictCopies)
        , _uploadsBegun(uploadsBegun)
    {
        buildNodes(journal, local, remote);
        takeEntriesMovedOntoRecordedNames();
        buildStructure();
    }

    void run()
    {
        holdEncryptedEntriesOutside();
        freezeBlocked();
        holdMovesOntoRemovedNames();
        detectMoves();
        applyRules();
        undoEndangeredMoves();
        holdBackFolderEtags();
        forgetUnsettledFolderEtags();
    }

    /** Part of the plan waits for the next run, which must follow at once. */
    bool waitsForNextRun() const { return _waitsForNextRun; }

    /** Recorded folders whose place on the server another folder took. */
    std::vector<QByteArray> foldersReplacedOnServer() const
    {
        std::vector<QByteArray> paths;
        for (const Node &nd : _nodes) {
            if (nd.j && nd.j->type == ItemTypeDirectory && nd.r && isDir(nd.r) && !isBlocked(nd.r) && hasOtherFileId(nd.j, nd.r))
                paths.push_back(nd.path);
        }
        return paths;
    }

private:
    const bool _serverTakesConflictCopies;
    const QSet<QByteArray> &_uploadsBegun;
    bool _waitsForNextRun = false;
    std::vector<Node> _nodes;
    QHash<quint64, int> _byInode; // journal inode -> node, -1 when ambiguous
    QHash<QByteArray, int> _byFileId; // journal file id -> node, -1 when ambiguous
    QHash<quint64, int> _localFileByInode; // local file's inode -> node, -1 when ambiguous
    bool _indexed = false;

    void buildNodes(const std::vector<Record> &journal, trelk_tree &local, trelk_tree &remote);
    Change remoteChangeMeeting(const Record *j, const trelk_file_stat_s *r) const;
    Change localChangeMeeting(const Record *j, const trelk_file_stat_s *l, const trelk_file_stat_s *r, Change rs) const;
    void takeEntriesMovedOntoRecordedNames();
    bool anotherRecordsEntry(const Record *j, const trelk_file_stat_s *e, bool local);
    bool recordedFileElsewhere(const Record *j, const trelk_file_stat_s *l);
    void meetAsChanged(const Record *j, const trelk_file_stat_s *l, const trelk_file_stat_s *r, Change *ls, Change *rs);
    void buildStructure();
    void holdEncryptedEntriesOutside();
    void freezeBlocked();
    void holdMovesOntoRemovedNames();
    int sourceOfMoveOntoRemovedName(int q, Side mover);
    bool movesOnlyBetween(int held, int q, int p, Side mover);
    bool holdMoveIntoReplacedFile(int p, int q, Side mover);
    void holdForNextRun(int top);
    void holdAboveForNextRun(int k);
    bool otherKindTookName(const Node &np, Side mover) const;
    void holdEntryAtMovedName(int p, Side mover);
    int recordOf(const trelk_file_stat_s *e, bool local) const;
    int outermostTakenAway(int p, Side mover) const;
    bool holdBehindMovesOut(int p, int q, Side mover);
    void detectMoves();
    void applyRules();

    const Node *findNode(const QByteArray &path, int limit) const;
    void buildIndexes();
    int localMoveSource(int q, bool nameMayBeTaken = false);
    void tryLocalMove(int q);
    void keepSourceOfClashingMove(int q);
    void tryRemoteMove(int q);
    bool targetFolderStays(int q, Side renamingSide) const;
    const Node *knownPlaceAbove(int q, Side renamingSide) const;
    bool goesAlongWithParent(const trelk_file_stat_s *e, Side renamingSide, int limit) const;
    bool staysInMovedFolder(int p, int q, Side renamingSide) const;
    bool keptItsPlaceInMovedFolder(int p, int q) const;
    bool undoMoveOutOfPlace(const Node &taken, const Node &target, Side mover,
        std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan) const;
    bool movesIntoFolderMovedOut(const Node &taken, const Node *source, const Node &from, const Node &target, Side mover) const;
    void undoEndangeredMoves();
    void holdBackFolderEtags();
    void forgetMovedFolderEtag(const Node &nd);
    void forgetUnsettledFolderEtags();
    bool planFolderMove(int p, int q, Side mover, std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan,
        std::vector<QByteArray> *renames, std::vector<int> *touched, std::vector<int> *held, bool *behindMoveOut);
    void applyFolderMove(const std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> &plan,
        const std::vector<QByteArray> &renames, const std::vector<int> &touched, const std::vector<int> &held);
    bool movedInFromOutside(const trelk_file_stat_s *e, bool local, int ib, const Node &from) const;
    bool changedBelowInMove(int k, const Node &from, const Node &to, Side side, Side mover) const;
    bool planTypeChangeInMove(int ia, int ib, const Node &from, const Node &to, Side mover,
        std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan,
        std::pair<trelk_instructions_e, trelk_instructions_e> *below) const;

    void newOnOneOrBoth(Node &nd);
    void presentOnBoth(Node &nd, int i);
    void typeChanged(Node &nd, int i);
    void goneRemotely(Node &nd, int i);
    void goneLocally(Node &nd, int i);
    void decideBelow(int i, trelk_instructions_e localInstruction, trelk_instructions_e remoteInstruction);
};

// How the server's entry @p r differs from the record @p j. An upload begun and never recorded may have reached the
// server: an entry there with another ETag came after it, whatever it holds. The recorded content there is then no
// sign that the server left the file alone (another client put it back, or moved a copy of it there), and the file
// here must not go up over it unseen.
Change Reconciler::remoteChangeMeeting(const Record *j, const trelk_file_stat_s *r) const
{
    const Change rs = remoteChange(j, r);
    if (rs == Change::Meta && !isDir(r) && r->etag != j->etag && _uploadsBegun.contains(j->path))
        return Change::Changed;
    return rs;
}

// The local change of the record @p j's entry @p l, where the server's entry @p r changed as @p rs. An upload begun
// and never recorded may have reached the server: a change there may be this client's own, of content the file here
// no longer holds (put back as recorded since, or the recorded file moved here with its folder). Compared as changed
// on both sides, the server's content and this one meet as a conflict, where equal bytes make no copy.
Change Reconciler::localChangeMeeting(const Record *j, const trelk_file_stat_s *l, const trelk_file_stat_s *r, Change rs) const
{
    const Change ls = localChange(j, l);
    if (rs == Change::Changed && (ls == Change::Same || ls == Change::Meta) && !isDir(l) && !isDir(r)
        && _uploadsBegun.contains(j->path))
        return Change::Changed;
    return ls;
}

void Reconciler::buildNodes(const std::vector<Record> &journal, trelk_tree &local, trelk_tree &remote)
{
    const auto &ls = local.entries();
    const auto &rs = remote.entries();
    _nodes.reserve(std::max({ journal.size(), ls.size(), rs.size() }) + 16);
    size_t ji = 0, li = 0, ri = 0;
    while (ji < journal.size() || li < ls.size() || ri < rs.size()) {
        const QByteArray *least = nullptr;
        if (ji < journal.size())
            least = &journal[ji].path;
        if (li < ls.size() && (!least || trelk_path_compare(ls[li]->path, *least) < 0))
            least = &ls[li]->path;
        if (ri < rs.size() && (!least || trelk_path_compare(rs[ri]->path, *least) < 0))
            least = &rs[ri]->path;
        Node nd;
        nd.path = *least;
        if (ji < journal.size() && journal[ji].path == nd.path)
            nd.j = &journal[ji++];
        if (li < ls.size() && ls[li]->path == nd.path)
            nd.l = ls[li++].get();
        if (ri < rs.size() && rs[ri]->path == nd.path)
            nd.r = rs[ri++].get();
        nd.rs = remoteChangeMeeting(nd.j, nd.r);
        nd.ls = localChangeMeeting(nd.j, nd.l, nd.r, nd.rs);
        _nodes.push_back(std::move(nd));
    }
}

// A folder with another recorded folder's inode or file id, at a name the journal knows for a folder of its
// own, was moved onto that name: it is new there, not the recorded folder unchanged, which would go wherever
// the other side removed that one, and with it what the move brought. So is a file with another record's
// identity, at a recorded file's name the other side has nothing at: taken for an edit of that file, it went
// with the other side's removal (or its content was sent anew), and the file at its old place went as removed
// on the mover's side, the content lost from both where the two files held the same bytes. So is a local file
// there while the recorded file is here under another name.
void Reconciler::takeEntriesMovedOntoRecordedNames()
{
    for (int i = 0; i < int(_nodes.size()); ++i) {
        Node &nd = _nodes[i];
        if (!nd.j || (nd.j->type != ItemTypeDirectory && nd.j->type != ItemTypeFile))
            continue;
        if (nd.j->type == ItemTypeFile) {
            if (nd.l && nd.r)
                meetAsChanged(nd.j, nd.l, nd.r, &nd.ls, &nd.rs);
            else if (nd.l && (nd.ls == Change::Meta || nd.ls == Change::Changed)
                     && (anotherRecordsEntry(nd.j, nd.l, true) || recordedFileElsewhere(nd.j, nd.l)))
                nd.ls = Change::New;
            else if (nd.r && (nd.rs == Change::Meta || nd.rs == Change::Changed) && anotherRecordsEntry(nd.j, nd.r, false))
                nd.rs = Change::New;
            continue;
        }
        if (nd.ls == Change::Same && isDir(nd.l) && anotherRecordsEntry(nd.j, nd.l, true))
            nd.ls = Change::New;
        if (nd.rs == Change::Meta && isDir(nd.r) && anotherRecordsEntry(nd.j, nd.r, false))
            nd.rs = Change::New;
    }
}

bool Reconciler::anotherRecordsEntry(const Record *j, const trelk_file_stat_s *e, bool local)
{
    if (local ? e->inode == 0 || e->inode == j->inode : !hasOtherFileId(j, e))
        return false;
    if (!_indexed)
        buildIndexes();
    const int k = local ? _byInode.value(e->inode, -1) : _byFileId.value(e->fileId, -1);
    return k >= 0 && _nodes[k].j != j;
}

// Whether the local file @p l at record @p j's name is another file than the recorded one, which is here under another
// name (its inode is there): a copy moved in, say, whose record no longer tells, as a run since recorded that
// inode at the recorded file's new name.
bool Reconciler::recordedFileElsewhere(const Record *j, const trelk_file_stat_s *l)
{
    if (j->inode == 0 || l->inode == 0 || l->inode == j->inode)
        return false;
    if (!_indexed)
        buildIndexes();
    const int k = _localFileByInode.value(j->inode, -1);
    return k >= 0 && _nodes[k].l != l;
}

// A file of another record at record @p j's name, where the other side changed its file there (edited it, or
// replaced it by a folder), is no metadata change of the recorded file, as the same bytes (a copy moved there)
// would make it look: that change would go over it unseen. The two meet as changed on both sides.
void Reconciler::meetAsChanged(const Record *j, const trelk_file_stat_s *l, const trelk_file_stat_s *r, Change *ls, Change *rs)
{
    const auto changed = [](Change c) { return c == Change::Changed || c == Change::Type; };
    if (*ls == Change::Meta && !isDir(l) && changed(*rs) && (anotherRecordsEntry(j, l, true) || recordedFileElsewhere(j, l)))
        *ls = Change::Changed;
    if (*rs == Change::Meta && !isDir(r) && changed(*ls) && anotherRecordsEntry(j, r, false))
        *rs = Change::Changed;
}

// Subtree ends, and which folders have changes below them on each side.
void Reconciler::buildStructure()
{
    std::vector<int> open; // the ancestors of the current node, outermost first
    const int n = int(_nodes.size());
    for (int i = 0; i < n; ++i) {
        Node &nd = _nodes[i];
        while (!open.empty() && !trelk_path_is_below(nd.path, _nodes[open.back()].path)) {
            _nodes[open.back()].end = i;
            open.pop_back();
        }
        const bool lChange = nd.l && isChange(nd.ls);
        const bool rChange = nd.r && (isChange(nd.rs) || (isDir(nd.r) && nd.r->hasIgnoredFiles));
        for (auto it = open.rbegin(); lChange && it != open.rend() && !_nodes[*it].lChangedBelow; ++it)
            _nodes[*it].lChangedBelow = true;
        for (auto it = open.rbegin(); rChange && it != open.rend() && !_nodes[*it].rChangedBelow; ++it)
            _nodes[*it].rChangedBelow = true;
        open.push_back(i);
    }
    for (int k : open)
        _nodes[k].end = n;
}

// An entry of an end-to-end-encrypted folder is stored encrypted, under a name of the server's own. Another client
// that knows nothing of encryption may move or copy one into a folder that is not encrypted: there its bytes are
// no file of the user's and can be read by nobody. A new server entry outside every folder known as encrypted
// whose file id or name on the server a record with such a name has is left out, and so is the local copy of
// the record it was moved away from, while that is unchanged: it is all that can still be read. Both are then
// frozen like any entry left out, the folders above them listed again at every run.
void Reconciler::holdEncryptedEntriesOutside()
{
    QSet<QByteArray> encryptedFolders; // in the tree; "" the sync folder itself
    QHash<QByteArray, int> byServerName; // the last part of a record's name on the server -> node, -1 when shared
    for (int i = 0; i < int(_nodes.size()); ++i) {
        const Record *j = _nodes[i].j;
        if (!j || !hasEncryptedName(j))
            continue;
        const int slash = j->path.lastIndexOf('/');
        encryptedFolders.insert(slash < 0 ? QByteArray("") : j->path.left(slash));
        const QByteArray name = j->encryptedName.mid(j->encryptedName.lastIndexOf('/') + 1);
        byServerName.insert(name, byServerName.contains(name) ? -1 : i);
    }
    if (encryptedFolders.isEmpty())
        return;
    if (!_indexed)
        buildIndexes();
    const auto insideEncryptedFolder = [&encryptedFolders](QByteArray dir) {
        for (int slash = dir.lastIndexOf('/');; slash = dir.lastIndexOf('/')) {
            dir = slash < 0 ? QByteArray("") : dir.left(slash);
            if (encryptedFolders.contains(dir))
                return true;
            if (slash < 0)
                return false;
        }
    };
    for (Node &nq : _nodes) {
        // An entry listed under a name other than its path lies in an encrypted folder.
        if (nq.j || !nq.r || nq.rs != Change::New || !nq.r->encryptedName.isEmpty() || insideEncryptedFolder(nq.path))
            continue;
        int p = _byFileId.value(nq.r->fileId, -1);
        if (p < 0 || !hasEncryptedName(_nodes[p].j))
            p = byServerName.value(nq.path.mid(nq.path.lastIndexOf('/') + 1), -1);
        if (p < 0)
            continue;
        qCInfo(lcReconcile) << "Stored encrypted, outside its encrypted folder:" << nq.path << "from" << _nodes[p].path;
        nq.r->instruction = TRELK_INSTRUCTION_IGNORE;
        nq.r->errorStatus = TRELK_STATUS_ENTRY_ENCRYPTED_OUTSIDE;
        Node &np = _nodes[p];
        const bool unchangedHere = np.l && !isBlocked(np.l) && np.l->type == np.j->type
            && (isDir(np.l) ? !np.lChangedBelow : (np.ls == Change::Same || np.ls == Change::Meta));
        if (!np.r && unchangedHere) {
            np.l->instruction = TRELK_INSTRUCTION_IGNORE;
            np.l->errorStatus = TRELK_STATUS_ENTRY_ENCRYPTED_OUTSIDE;
        }
    }
}

// An entry the user excluded, or one we could not read, must not be touched from the other side: both
// entries of its path get IGNORE (an unstatable one stays ERROR and its counterpart NONE), and everything
// below it on either side stays as it is.
void Reconciler::freezeBlocked()
{
    std::vector<int> open; // ancestors of the current node
    int frozenEnd = 0;
    for (int i = 0; i < int(_nodes.size()); ++i) {
        Node &nd = _nodes[i];
        while (!open.empty() && !trelk_path_is_below(nd.path, _nodes[open.back()].path))
            open.pop_back();
        open.push_back(i);
        if (i < frozenEnd) {
            set(nd.l, TRELK_INSTRUCTION_NONE);
            set(nd.r, TRELK_INSTRUCTION_NONE);
            nd.decided = true;
            continue;
        }
        const bool lb = isBlocked(nd.l);
        const bool rb = isBlocked(nd.r);
        if (!lb && !rb)
            continue;
        if (nd.l && !lb)
            nd.l->instruction = nd.r->instruction == TRELK_INSTRUCTION_ERROR ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_IGNORE;
        if (nd.r && !rb)
            nd.r->instruction = nd.l->instruction == TRELK_INSTRUCTION_ERROR ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_IGNORE;
        nd.decided = true;
        frozenEnd = nd.end;

        // A name left out on purpose counts as matching, whatever the server holds under it: one this file
        // system cannot hold stays out for good, and once the settings that leave names out change, the engine
        // lists every server folder again. Anything else left out here (unreadable, unavailable) is postponed:
        // when the server's side of it differs from the journal, the folders above must be listed again next time.
        const bool leftOutOnPurpose = (rb && isLeftOutOnPurpose(nd.r->errorStatus))
            || (!nd.r && lb && isLeftOutOnPurpose(nd.l->errorStatus));
        const bool serverDiffers = nd.r ? nd.rs != Change::Same : nd.j != nullptr;
        if (!leftOutOnPurpose && serverDiffers) {
            for (auto it = open.rbegin() + 1; it != open.rend() && !_nodes[*it].remoteUnsyncedBelow; ++it)
                _nodes[*it].remoteUnsyncedBelow = true;
        }
    }
}

// The node of @p path among the first @p limit nodes (a node's parents all come before it); null when none.
const Node *Reconciler::findNode(const QByteArray &path, int limit) const
{
    const auto end = _nodes.begin() + limit;
    const auto it = std::lower_bound(_nodes.begin(), end, path,
        [](const Node &nd, const QByteArray &p) { return trelk_path_compare(nd.path, p) < 0; });
    return it != end && it->path == path ? &*it : nullptr;
}

void Reconciler::buildIndexes()
{
    _indexed = true;
    for (int i = 0; i < int(_nodes.size()); ++i) {
        if (const trelk_file_stat_s *l = _nodes[i].l; l && l->type == ItemTypeFile && l->inode != 0) {
            auto it = _localFileByInode.find(l->inode);
            if (it == _localFileByInode.end())
                _localFileByInode.insert(l->inode, i);
            else
                it.value() = -1;
        }
        const Record *j = _nodes[i].j;
        if (!j)
            continue;
        if (j->inode != 0) {
            auto it = _byInode.find(j->inode);
            if (it == _byInode.end())
                _byInode.insert(j->inode, i);
            else
                it.value() = -1; // hard links: no way to tell which one moved
        }
        if (!j->fileId.isEmpty()) {
            auto it = _byFileId.find(j->fileId);
            if (it == _byFileId.end())
                _byFileId.insert(j->fileId, i);
            else
                it.value() = -1;
        }
    }
}

// A folder moved onto the name of an entry that the same side removed, where the other side left that entry
// alone: the entry goes on the other side, as the rule table would remove it, but the folder cannot be renamed
// onto its name in the same run (the engine removes last, and neither side renames onto a name in use). This run
// removes it and leaves the moved folder as it is on both sides, its folders' ETags unsaved; the next run, which
// must follow at once, finds the name free and follows the move as any other. When the other side changed the
// entry, or anything about the two places is unsettled, the rule table decides as for any record.
void Reconciler::holdMovesOntoRemovedNames()
{
    for (int q = 0; q < int(_nodes.size()); ++q) {
        for (const Side mover : { Side::Local, Side::Remote }) {
            const int p = sourceOfMoveOntoRemovedName(q, mover);
            if (p < 0)
                continue;
            const bool localMoved = mover == Side::Local;
            qCInfo(lcReconcile) << "Moved onto a name removed on the same side:" << _nodes[p].path << "->" << _nodes[q].path
                                << ": the name is freed first, the move follows in the next run";
            // Entries left out (decided already) stay as they are.
            for (int k = q; k < _nodes[q].end; ++k) {
                Node &nd = _nodes[k];
                if (!nd.decided) {
                    set(localMoved ? nd.r : nd.l, TRELK_INSTRUCTION_REMOVE);
                    nd.decided = true;
                }
            }
            holdForNextRun(p);
            holdForNextRun(q);
            break;
        }
    }
}

// @p top and all below it stay as they are on both sides, whatever the rules would do with them (what is decided
// already keeps its plan), for the run that must follow at once. Their folders, and those above them, record no
// ETag of the server's meanwhile, or that run would take them from the journal.
void Reconciler::holdForNextRun(int top)
{
    for (int k = top; k < _nodes[top].end; ++k) {
        Node &nd = _nodes[k];
        nd.decided = true;
        nd.remoteUnsyncedBelow = true;
    }
    holdAboveForNextRun(top);
}

// Something at @p k waits for the run that must follow at once: the folders above it record no ETag of the
// server's meanwhile, so that the run lists them again.
void Reconciler::holdAboveForNextRun(int k)
{
    QByteArray dir = _nodes[k].path;
    for (int slash = dir.lastIndexOf('/'); slash >= 0; slash = dir.lastIndexOf('/')) {
        dir.truncate(slash);
        if (const Node *it = findNode(dir, k))
            _nodes[size_t(it - _nodes.data())].remoteUnsyncedBelow = true;
    }
    _waitsForNextRun = true;
}

// The @p mover side has an entry of the other kind at the name of the record @p np: a file at a folder's name, or a
// folder at a file's, that took the name after the recorded entry moved away, or that it traded names with. Neither
// side can rename onto a name in use, so the move goes first and that entry waits for the next run, where it is new
// at a free name.
bool Reconciler::otherKindTookName(const Node &np, Side mover) const
{
    const trelk_file_stat_s *e = mover == Side::Local ? np.l : np.r;
    return e && np.j && isDir(e) != (np.j->type == ItemTypeDirectory) && !isBlocked(e);
}

// The entry at the old name of @p p, which this run moves, waits for the next run with all it holds.
void Reconciler::holdEntryAtMovedName(int p, Side mover)
{
    Node &np = _nodes[p];
    trelk_file_stat_s *taker = mover == Side::Local ? np.l : np.r;
    if (!taker)
        return;
    qCInfo(lcReconcile) << "Another entry took the name of one that moves:" << np.path << ": it follows in the next run";
    taker->instruction = TRELK_INSTRUCTION_NONE;
    // A folder at a file's old name: below it are only the mover's entries, none of them the target of a move (the
    // other side still has a file there). Below a folder's old name is what its move takes along.
    for (int k = p + 1; np.j->type != ItemTypeDirectory && k < np.end; ++k) {
        _nodes[k].decided = true;
        _nodes[k].remoteUnsyncedBelow = true;
    }
    holdAboveForNextRun(p);
    // What the waiting entries were moved from waits as well, where the other side still has it as recorded, or the
    // rules would take it for removed.
    const bool localMoved = mover == Side::Local;
    const int end = np.j->type != ItemTypeDirectory ? np.end : p + 1;
    for (int k = p; k < end; ++k) {
        const trelk_file_stat_s *e = localMoved ? _nodes[k].l : _nodes[k].r;
        const int from = e ? recordOf(e, localMoved) : -1;
        if (from < 0 || (from >= p && from < end))
            continue;
        const Node &source = _nodes[from];
        const Change kept = localMoved ? source.rs : source.ls;
        if (!source.decided && !(localMoved ? source.l : source.r) && (kept == Change::Same || kept == Change::Meta))
            holdForNextRun(from);
    }
}

// The node of the record whose entry the local (@p local) or server entry @p e is, by its inode or file id; -1 when
// none or unsure. The indexes must be built.
int Reconciler::recordOf(const trelk_file_stat_s *e, bool local) const
{
    Q_ASSERT(_indexed);
    if (local)
        return e->inode != 0 ? _byInode.value(e->inode, -1) : -1;
    return e->fileId.isEmpty() ? -1 : _byFileId.value(e->fileId, -1);
}

// The outermost of the recorded entry @p p, which the @p mover side no longer has, and the folders above it that
// the mover took away as well while the other side still has them.
int Reconciler::outermostTakenAway(int p, Side mover) const
{
    const bool localMoved = mover == Side::Local;
    int top = p;
    for (QByteArray dir = _nodes[p].path; dir.contains('/');) {
        dir.truncate(dir.lastIndexOf('/'));
        const Node *it = findNode(dir, top);
        if (!it || !it->j || (localMoved ? it->l : it->r) || !(localMoved ? it->r : it->l))
            break;
        top = int(it - _nodes.data());
    }
    return top;
}

// The @p mover moved a folder out of P, in a move this run carries out, and then P itself to Q. The engine renames
// one folder per job and cannot take the inner folder from below the outer one's new name: followed in one run,
// the outer move would be undone, all it holds transferred anew. This run carries out the moves out of P and
// leaves both places as they are; the next, which must follow at once, finds a plain folder move. Only when the
// mover brought nothing into Q from elsewhere and took nothing out of P that waits for its own move: both would
// lean on a place that this run leaves alone.
bool Reconciler::holdBehindMovesOut(int p, int q, Side mover)
{
    const bool localMoved = mover == Side::Local;
    const Node &np = _nodes[p];
    const Node &nq = _nodes[q];
    if (np.decided || nq.decided)
        return false;
    // The folders above P that the mover took away as well wait with it: they may have moved into the new place.
    const int held = outermostTakenAway(p, mover);
    if (_nodes[held].decided || trelk_path_is_below(nq.path, _nodes[held].path))
        return false;
    auto within = [this](int k, int top) { return k >= top && k < _nodes[top].end; };
    for (int k = 0; k < int(_nodes.size()); ++k) {
        const trelk_file_stat_s *e = localMoved ? _nodes[k].l : _nodes[k].r;
        const int from = e ? recordOf(e, localMoved) : -1;
        if (from < 0)
            continue;
        const bool fromHeld = within(from, held);
        if (within(k, q) ? !fromHeld : (within(from, q) || (fromHeld && !_nodes[from].inMove)))
            return false;
    }
    qCInfo(lcReconcile) << "Folder move behind a move out of it:" << np.path << "->" << nq.path
                        << ": the moves out go first, this one follows in the next run";
    holdForNextRun(held);
    holdForNextRun(q);
    return true;
}

// Where the @p mover side's folder at the recorded name Q came from, while that side has the entry of Q's record
// nowhere and the other side left it alone at Q, and left that folder P as recorded: the outermost of P and the
// folders above it that the mover took away as well. -1 when there is none.
int Reconciler::sourceOfMoveOntoRemovedName(int q, Side mover)
{
    const bool localMoved = mover == Side::Local;
    const Node &nq = _nodes[q];
    const trelk_file_stat_s *moved = localMoved ? nq.l : nq.r;
    const trelk_file_stat_s *other = localMoved ? nq.r : nq.l;
    const Change cm = localMoved ? nq.ls : nq.rs;
    const Change co = localMoved ? nq.rs : nq.ls;
    if (nq.decided || !nq.j || !moved || !other || !isDir(moved) || (cm != Change::New && cm != Change::Type)
        || isChange(co) || other->type != nq.j->type || hasEncryptedName(nq.j))
        return -1;
    if (isDir(other) && ((localMoved ? nq.rChangedBelow : nq.lChangedBelow) || other->hasIgnoredFiles))
        return -1;
    if (!_indexed)
        buildIndexes();
    const int p = recordOf(moved, localMoved);
    if (p < 0 || p == q)
        return -1;
    const Node &np = _nodes[p];
    const trelk_file_stat_s *left = localMoved ? np.r : np.l;
    const Change cl = localMoved ? np.rs : np.ls;
    if (np.decided || ((localMoved ? np.l : np.r) && !otherKindTookName(np, mover)) || !left || !isDir(left)
        || np.j->type != ItemTypeDirectory
        || (cl != Change::Same && cl != Change::Meta) || hasEncryptedName(np.j) || trelk_path_is_below(nq.path, np.path)
        || trelk_path_is_below(np.path, nq.path))
        return -1;
    // The folders around P that the mover took away as well wait with it: they may have moved into the new place.
    const int held = outermostTakenAway(p, mover);
    if (trelk_path_is_below(nq.path, _nodes[held].path))
        return -1;
    if (_nodes[held].decided)
        return -1;
    return movesOnlyBetween(held, q, p, mover) ? held : -1;
}

// Only moves between the held places @p held and @p q may wait: what the @p mover brought into the new place from
// elsewhere, or took from either place to somewhere else (the folders above the source included, and Q's own
// entry: a chain of moves), is left to the moves of this run, whose other end would go or come anew meanwhile.
// The entry at the source's own name @p p waits with it, whichever entry it is.
bool Reconciler::movesOnlyBetween(int held, int q, int p, Side mover)
{
    const bool localMoved = mover == Side::Local;
    if (!_indexed)
        buildIndexes();
    auto within = [this](int k, int top) { return k >= top && k < _nodes[top].end; };
    for (int k = 0; k < int(_nodes.size()); ++k) {
        const trelk_file_stat_s *e = localMoved ? _nodes[k].l : _nodes[k].r;
        const int from = e ? recordOf(e, localMoved) : -1;
        if (from < 0 || k == p)
            continue;
        const bool fromHeld = within(from, held);
        const bool toNewPlace = within(k, q);
        if ((toNewPlace && !fromHeld) || (!toNewPlace && (fromHeld || within(from, q))))
            return false;
    }
    return true;
}

// The @p mover moved P into Q, inside a folder it made where the other side still has the recorded file, unchanged:
// the file the mover replaced by that folder. The other side can take the move only once the folder is there, which
// this run makes; the move waits for the next run, which must follow at once, with both places left as they are.
// Otherwise P would count as removed and go there, and Q come anew. Only where the folder is made anew (not moved
// there), the folders above it stay, and no other move leans on the two places.
bool Reconciler::holdMoveIntoReplacedFile(int p, int q, Side mover)
{
    const bool localMoved = mover == Side::Local;
    const Node *t = knownPlaceAbove(q, localMoved ? Side::Remote : Side::Local);
    if (!t || t->decided || !t->j || t->j->type == ItemTypeDirectory || hasEncryptedName(t->j))
        return false;
    const trelk_file_stat_s *made = localMoved ? t->l : t->r;
    const trelk_file_stat_s *kept = localMoved ? t->r : t->l;
    const Change cm = localMoved ? t->ls : t->rs;
    const Change co = localMoved ? t->rs : t->ls;
    if (!made || !kept || !isDir(made) || isDir(kept) || cm != Change::Type || (co != Change::Same && co != Change::Meta)
        || isBlocked(made) || isBlocked(kept))
        return false;
    const int ti = int(t - _nodes.data());
    const int madeFrom = recordOf(made, localMoved);
    if (madeFrom >= 0 && madeFrom != ti) // moved there, not made: a move onto a file's name (its inode may be the file's)
        return false;
    if (!targetFolderStays(ti, localMoved ? Side::Remote : Side::Local))
        return false;
    const int held = outermostTakenAway(p, mover);
    if (_nodes[held].decided || trelk_path_is_below(_nodes[q].path, _nodes[held].path)
        || trelk_path_is_below(t->path, _nodes[held].path) || !movesOnlyBetween(held, q, p, mover))
        return false;
    qCInfo(lcReconcile) << "Moved into a folder that replaces a file on the other side:" << _nodes[p].path << "->"
                        << _nodes[q].path << ": the folder is made first, the move follows in the next run";
    holdForNextRun(held);
    holdForNextRun(q);
    return true;
}

void Reconciler::detectMoves()
{
    for (int q = 0; q < int(_nodes.size()); ++q) {
        const Node &nd = _nodes[q];
        // A folder moved onto a recorded name that the other side has no entry at any more is followed as a move
        // as well: a folder's (see takeEntriesMovedOntoRecordedNames()), or a file's that both sides removed.
        const auto movedIn = [](Change c, const trelk_file_stat_s *e) {
            return c == Change::New || (c == Change::Type && isDir(e));
        };
        const bool localIn = nd.l && !nd.r && movedIn(nd.ls, nd.l);
        const bool remoteIn = nd.r && !nd.l && movedIn(nd.rs, nd.r);
        if (nd.decided || (nd.j && !localIn && !remoteIn))
            continue;
        if (localIn && nd.l->inode != 0)
            tryLocalMove(q);
        else if (remoteIn && !nd.r->fileId.isEmpty())
            tryRemoteMove(q);
        else if (nd.l && nd.r && nd.ls == Change::New && nd.rs == Change::New && nd.l->inode != 0 && !(isDir(nd.l) && isDir(nd.r)))
            keepSourceOfClashingMove(q);
    }
}

// The folder a move of Q goes into must be there on the side that carries the move out: the folder the
// mover put it in, or one new to the journal (created before the move) inside such a folder. A folder that
// side removed or moved elsewhere would leave the move nowhere to go (the engine does not adjust targets).
bool Reconciler::targetFolderStays(int q, Side renamingSide) const
{
    const Node *it = knownPlaceAbove(q, renamingSide);
    const trelk_file_stat_s *e = !it ? nullptr : (renamingSide == Side::Local ? it->l : it->r);
    return !it || (e && isDir(e));
}

// The nearest place above Q that the @p renamingSide has an entry at or the journal records; the places between
// are new on the moving side. Null when there is none.
const Node *Reconciler::knownPlaceAbove(int q, Side renamingSide) const
{
    QByteArray path = _nodes[q].path;
    for (int slash = path.lastIndexOf('/'); slash >= 0; slash = path.lastIndexOf('/')) {
        path.truncate(slash);
        const Node *it = findNode(path, q);
        if (it && (it->j || (renamingSide == Side::Local ? it->l : it->r)))
            return it;
    }
    return nullptr;
}

// A folder renamed only because its parent is: same name, inside the parent's new place. The engine does not
// move it on its own, so it sets no bounds for the moves below it.
bool Reconciler::goesAlongWithParent(const trelk_file_stat_s *e, Side renamingSide, int limit) const
{
    const int slash = e->path.lastIndexOf('/');
    const int targetSlash = e->renamePath.lastIndexOf('/');
    if (slash < 0 || targetSlash < 0 || e->path.mid(slash + 1) != e->renamePath.mid(targetSlash + 1))
        return false;
    const Node *parent = findNode(e->path.left(slash), limit);
    const trelk_file_stat_s *pe = !parent ? nullptr : (renamingSide == Side::Local ? parent->l : parent->r);
    return pe && pe->instruction == TRELK_INSTRUCTION_RENAME && pe->renamePath == e->renamePath.left(targetSlash);
}

// A move of P from inside a folder that this run moves as well stays inside that folder's new place: the
// engine finds P under the folder's new name only within the folder's own job, after its rename.
bool Reconciler::staysInMovedFolder(int p, int q, Side renamingSide) const
{
    QByteArray dir = _nodes[p].path;
    for (int slash = dir.lastIndexOf('/'); slash >= 0; slash = dir.lastIndexOf('/')) {
        dir.truncate(slash);
        const Node *it = findNode(dir, p);
        if (!it)
            continue;
        const trelk_file_stat_s *e = renamingSide == Side::Local ? it->l : it->r;
        if (e && e->instruction == TRELK_INSTRUCTION_RENAME && isDir(e) && !goesAlongWithParent(e, renamingSide, p))
            return trelk_path_is_below(_nodes[q].path, e->renamePath);
    }
    return true;
}

// The folder @p taken, below the source of a folder move to @p target, was moved out of it already, by the same
// side, to a place that holds @p target, or went along with a folder that was: that move is the outer one, which
// the engine carries out first.
bool Reconciler::movesIntoFolderMovedOut(const Node &taken, const Node *source, const Node &from, const Node &target,
    Side mover) const
{
    if (&taken != source)
        return false; // below the move's target: not moved out of its source
    const int limit = int(&taken - _nodes.data()) + 1;
    for (QByteArray dir = taken.path; trelk_path_is_below(dir, from.path); dir.truncate(dir.lastIndexOf('/'))) {
        const Node *it = findNode(dir, limit);
        const trelk_file_stat_s *carrier = !it ? nullptr : (mover == Side::Local ? it->r : it->l);
        if (carrier && isDir(carrier) && carrier->instruction == TRELK_INSTRUCTION_RENAME
            && trelk_path_is_below(target.path, carrier->renamePath))
            return true;
    }
    return false;
}

// The file @p taken was moved out of a folder whose move to @p target is being planned, and its place there
// holds another entry of the mover: the engine would find the file at that place after the folder's rename, where
// the other entry is to land. Such a move out of a moving folder goes as a removal and a new file anyway (see
// undoEndangeredMoves()); planned so here, the place is planned as any other, with one job for it. False when the
// file stays inside the folder, or is no move of the mover's.
bool Reconciler::undoMoveOutOfPlace(const Node &taken, const Node &target, Side mover,
    std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan) const
{
    trelk_file_stat_s *carrier = mover == Side::Local ? taken.r : taken.l;
    if (!carrier || isDir(carrier) || carrier->instruction != TRELK_INSTRUCTION_RENAME
        || trelk_path_is_below(carrier->renamePath, target.path))
        return false;
    const Node *movedTo = findNode(carrier->renamePath, int(_nodes.size()));
    trelk_file_stat_s *moved = !movedTo ? nullptr : (mover == Side::Local ? movedTo->l : movedTo->r);
    if (!moved)
        return false;
    plan->emplace_back(carrier, TRELK_INSTRUCTION_NONE);
    plan->emplace_back(moved, TRELK_INSTRUCTION_NEW);
    return true;
}

// Q has P's name, in a local folder that has the inode of P's folder: it went along with its folder.
bool Reconciler::keptItsPlaceInMovedFolder(int p, int q) const
{
    const QByteArray &from = _nodes[p].path;
    const QByteArray &to = _nodes[q].path;
    const int fromSlash = from.lastIndexOf('/');
    const int toSlash = to.lastIndexOf('/');
    if (fromSlash < 0 || toSlash < 0 || from.mid(fromSlash + 1) != to.mid(toSlash + 1))
        return false;
    const Node *oldFolder = findNode(from.left(fromSlash), p);
    const Node *newFolder = findNode(to.left(toSlash), q);
    return oldFolder && newFolder && oldFolder->j && newFolder->l && oldFolder->j->inode != 0
        && oldFolder->j->inode == newFolder->l->inode;
}

// The record P that the local entry Q (without record of its own) was moved from: Q has P's inode, P is gone
// locally and unchanged on the server, and a file Q has P's content. -1 when there is none.
int Reconciler::localMoveSource(int q, bool nameMayBeTaken)
{
    if (!_indexed)
        buildIndexes();
    const Node &nq = _nodes[q];
    const int p = _byInode.value(nq.l->inode, -1);
    if (p < 0)
        return -1;
    const Node &np = _nodes[p];
    const bool nameTaken = np.l && !(nameMayBeTaken && otherKindTookName(np, Side::Local));
    if (np.decided || nameTaken || !np.r || (np.rs != Change::Same && np.rs != Change::Meta) || np.j->type != nq.l->type
        || trelk_path_is_below(nq.path, np.path) || trelk_path_is_below(np.path, nq.path))
        return -1;
    if (isDir(nq.l))
        return p;
    if (nq.l->size != np.j->size || nq.l->modtime != np.j->modtime)
        return -1; // changed while moving: upload the new file, delete the old one
    // The same inode, size and time may be a new file where a removed one was (inodes are handed out again):
    // discovery read its checksum, and anything but the recorded one is a new file. A file that kept its name
    // in a moved folder went along with it, as the files of a folder move do, where nothing was read to tell.
    const bool sameContent = !np.j->checksumHeader.isEmpty() && nq.l->checksumHeader == np.j->checksumHeader;
    const bool unread = nq.l->checksumHeader.isEmpty() && !nq.l->contentChecked;
    if (!sameContent && !(unread && keptItsPlaceInMovedFolder(p, q)))
        return -1;
    return p;
}

// A local entry Q moved from a record P, where Q's name is free on the server: the server's P is renamed to Q.
void Reconciler::tryLocalMove(int q)
{
    const int p = localMoveSource(q, true);
    if (p < 0 || hasEncryptedName(_nodes[p].j))
        return;
    Node &nq = _nodes[q];
    Node &np = _nodes[p];
    const bool targetStays = targetFolderStays(q, Side::Remote);
    if (!targetStays && holdMoveIntoReplacedFile(p, q, Side::Local))
        return;
    if (const char *why = !targetStays                        ? "the folder it went into does not stay on the server"
            : !staysInMovedFolder(p, q, Side::Remote)         ? "it leaves a folder that moves as well"
                                                              : nullptr) {
        if (isDir(nq.l))
            qCInfo(lcReconcile) << "Not a folder move:" << np.path << "->" << nq.path << ":" << why;
        return;
    }
    if (isDir(nq.l)) {
        std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> plan;
        std::vector<QByteArray> renames;
        std::vector<int> touched;
        std::vector<int> held;
        bool behindMoveOut = false;
        if (!planFolderMove(p, q, Side::Local, &plan, &renames, &touched, &held, &behindMoveOut)) {
            if (behindMoveOut)
                holdBehindMovesOut(p, q, Side::Local);
            return;
        }
        applyFolderMove(plan, renames, touched, held);
    }
    qCInfo(lcReconcile) << "Moved locally:" << np.path << "->" << nq.path;
    holdEntryAtMovedName(p, Side::Local);
    np.r->instruction = TRELK_INSTRUCTION_RENAME;
    np.r->renamePath = nq.path;
    nq.l->instruction = TRELK_INSTRUCTION_NONE;
    np.decided = nq.decided = np.inMove = nq.inMove = true;
}

// A local entry Q moved from a record P, where the server gave Q's name to an entry of its own meanwhile (not
// a folder where Q is a folder: those two merge). The server's entry keeps the name, and the rule table moves
// the local Q aside as a conflict copy. P, and the folders above it that went with it, must not count as
// removed: that copy may be all that holds them. A server that takes conflict copies gets the copy, and the
// next run finds P moved there; otherwise P comes back from the server, and the copy stays here.
void Reconciler::keepSourceOfClashingMove(int q)
{
    const int p = localMoveSource(q);
    if (p < 0)
        return;
    qCInfo(lcReconcile) << "Moved locally onto a name the server just took:" << _nodes[p].path << "->" << _nodes[q].path;
    const trelk_instructions_e kept = _serverTakesConflictCopies ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_NEW;
    _nodes[p].r->instruction = kept;
    _nodes[p].decided = true;
    decideBelow(p, TRELK_INSTRUCTION_NONE, kept);
    QByteArray dir = _nodes[p].path;
    for (int slash = dir.lastIndexOf('/'); slash >= 0; slash = dir.lastIndexOf('/')) {
        dir.truncate(slash);
        const Node *found = findNode(dir, p);
        if (!found || found->decided || found->l || !found->r || !found->j)
            break;
        Node &folder = _nodes[size_t(found - _nodes.data())];
        folder.r->instruction = kept;
        folder.decided = true;
    }
}

// A remote entry Q without record, whose file id a record P has, where P is gone on the server and unchanged
// locally: the local P is renamed to Q. A file only when its ETag is the recorded one: the rename stores the
// server's ETag, which would otherwise claim content that never arrived.
void Reconciler::tryRemoteMove(int q)
{
    if (!_indexed)
        buildIndexes();
    Node &nq = _nodes[q];
    const int p = _byFileId.value(nq.r->fileId, -1);
    if (p < 0)
        return;
    Node &np = _nodes[p];
    if (np.decided || (np.r && !otherKindTookName(np, Side::Remote)) || !np.l || np.j->type != nq.r->type
        || hasEncryptedName(np.j)
        || trelk_path_is_below(nq.path, np.path) || trelk_path_is_below(np.path, nq.path))
        return;
    const bool unchanged = np.ls == Change::Same || np.ls == Change::Meta;
    const bool targetStays = targetFolderStays(q, Side::Local);
    if (unchanged && !targetStays && (isDir(nq.r) || nq.r->etag == np.j->etag) && holdMoveIntoReplacedFile(p, q, Side::Remote))
        return;
    if (const char *why = !unchanged                                         ? "it changed here at the old place"
            : !targetStays                                                   ? "the folder it went into does not stay here"
            : !staysInMovedFolder(p, q, Side::Local)                         ? "it leaves a folder that moves as well"
                                                                             : nullptr) {
        if (isDir(nq.r))
            qCInfo(lcReconcile) << "Not a folder move:" << np.path << "->" << nq.path << ":" << why;
        return;
    }
    if (!isDir(nq.r)) {
        if (nq.r->etag != np.j->etag)
            return;
    } else {
        std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> plan;
        std::vector<QByteArray> renames;
        std::vector<int> touched;
        std::vector<int> held;
        bool behindMoveOut = false;
        if (!planFolderMove(p, q, Side::Remote, &plan, &renames, &touched, &held, &behindMoveOut)) {
            if (behindMoveOut)
                holdBehindMovesOut(p, q, Side::Remote);
            return;
        }
        applyFolderMove(plan, renames, touched, held);
    }
    qCInfo(lcReconcile) << "Moved on the server:" << np.path << "->" << nq.path;
    holdEntryAtMovedName(p, Side::Remote);
    np.l->instruction = TRELK_INSTRUCTION_RENAME;
    np.l->renamePath = nq.path;
    nq.r->instruction = TRELK_INSTRUCTION_NONE;
    np.decided = nq.decided = np.inMove = nq.inMove = true;
}

// Carries out what planFolderMove() planned.
void Reconciler::applyFolderMove(const std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> &plan,
    const std::vector<QByteArray> &renames, const std::vector<int> &touched, const std::vector<int> &held)
{
    size_t renameIndex = 0;
    for (const auto &step : plan) {
        step.first->instruction = step.second;
        if (step.second == TRELK_INSTRUCTION_RENAME)
            step.first->renamePath = renames[renameIndex++];
        else
            step.first->renamePath.clear();
    }
    for (int k : touched)
        _nodes[k].decided = _nodes[k].inMove = true;
    for (int k : held)
        holdForNextRun(k);
}

/*
 * Pairs the contents of a moved folder (P on the side that did not move it, Q on the side that did) by
 * their path relative to the folder and plans an instruction for each. The move is taken only when every
 * pair can be expressed without losing anything:
 *  - unchanged entries follow the move (RENAME on the non-moving side, each to its own new path);
 *  - a file changed on the non-moving side is transferred with SYNC from there; the engine carries it out
 *    at the new place, after the folder's rename;
 *  - a file changed on the moving side is transferred at its new path from there (the other side's copy
 *    moves along with the folder and is replaced);
 *  - a file changed on both sides is a conflict at the new place;
 *  - additions on either side are left to the rule table (the engine moves them with the folder);
 *  - a removal on the non-moving side becomes REMOVE of the moved entry, when it is unchanged; a folder
 *    removed there that has changes inside on the moving side becomes NEW, and what is below it is paired;
 *  - a file the non-moving side moved on inside the folder, unchanged, is renamed to match at the new place;
 *  - what is gone from the moving side is left to the move detection (it may have moved on inside the
 *    folder) and then to the rule table;
 *  - an ignored or unreadable entry on the moving side travels along untouched.
 *  - a file added on both sides under the same name, or a file on one side and a folder on the other, is a
 *    conflict at the new place as the rule table decides it (equal bytes make no copy);
 *  - an entry left out on purpose on the non-moving side (an excluded or hidden name) travels along with the
 *    folder's rename there, as does one on the moving side while the other side has nothing new for it;
 *  - an entry replaced by a folder or a file on either side is decided as the rule table decides it at the
 *    new place (see planTypeChangeInMove()).
 *  - a folder made on both sides under the same name is merged at the new place, its contents paired;
 * Anything else unknown on the non-moving side refuses the move (logged with the reason): the rule table then
 * treats P as removed and Q as new, which costs a transfer but loses nothing.
 */
bool Reconciler::planFolderMove(int p, int q, Side mover,
    std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan, std::vector<QByteArray> *renames,
    std::vector<int> *touched, std::vector<int> *held, bool *behindMoveOut)
{
    const Node &np = _nodes[p];
    const Node &nq = _nodes[q];
    const bool localMoved = mover == Side::Local;
    auto movedEntry = [localMoved](const Node &nd) { return localMoved ? nd.l : nd.r; };
    auto otherEntry = [localMoved](const Node &nd) { return localMoved ? nd.r : nd.l; };
    // A server folder holding entries this client ignores must stay: they would go with it.
    auto holdsUnsynced = [](const trelk_file_stat_s *e) { return e && isDir(e) && e->hasIgnoredFiles; };
    auto leftOutOnPurpose = [](const trelk_file_stat_s *e) { return isBlocked(e) && isLeftOutOnPurpose(e->errorStatus); };
    // The node whose record the entry is (-2 when none, -1 when several).
    auto recordOrNone = [this](const trelk_file_stat_s *e, bool local) {
        return local ? (e->inode != 0 ? _byInode.value(e->inode, -2) : -2) : (!e->fileId.isEmpty() ? _byFileId.value(e->fileId, -2) : -2);
    };
    // Made anew on both sides, one recorded folder moved here alike on both sides and gone from its old place, or
    // on each side a folder of another origin (one of them perhaps moved on inside the folder, onto a name the
    // other side gave a new folder): merged, as two folders meeting at one name are anywhere else.
    auto foldersMerge = [&](const trelk_file_stat_s *m, const trelk_file_stat_s *o) {
        const int km = recordOrNone(m, localMoved);
        const int ko = recordOrNone(o, !localMoved);
        if (km == -1 || ko == -1)
            return false;
        // Not the moved folder itself, nor one above it (a folder moved into its former subfolder): their own
        // moves decide them.
        for (const int k : { km, ko }) {
            if (k >= 0 && (_nodes[k].decided || k == p || trelk_path_is_below(np.path, _nodes[k].path)
                    || trelk_path_is_below(nq.path, _nodes[k].path)))
                return false;
        }
        if (km != ko || km == -2)
            return true;
        // Gone from its old place: what either side holds there now is another entry.
        const Node &old = _nodes[km];
        return (!old.l || (old.l->inode != 0 && old.l->inode != old.j->inode))
            && (!old.r || (!old.r->fileId.isEmpty() && old.r->fileId != old.j->fileId));
    };
    // The run then takes P as removed and Q as new: the log says why, so that such a run can be read from it.
    auto refuse = [&np, &nq](const char *why, const QByteArray &rel) {
        qCInfo(lcReconcile) << "Not a folder move:" << np.path << "->" << nq.path << ":" << why << rel;
        return false;
    };

    int a = q + 1; // below Q: the moved side's entries
    int b = p + 1; // below P: the journal and the other side's entries
    const int aEnd = nq.end;
    const int bEnd = np.end;
    QByteArray frozenRel; // an ignored or unreadable moved entry: everything below it travels along
    QByteArray movedOutRel; // a folder moved out already: what is below it goes with that move, not this one
    // Folders removed on the side that kept the old name, outermost first, with their step in the plan.
    std::vector<std::pair<QByteArray, size_t>> removed;
    // Removed at the old place, it goes at the new one as well, unless the mover changed it: then it stays, with
    // the folders above it that were removed (as the rule table would keep it on its own).
    auto keepRemoved = [plan, &removed] {
        for (const auto &folder : removed)
            (*plan)[folder.second].second = TRELK_INSTRUCTION_NEW;
    };
    auto removeMoved = [plan, &removed, &holdsUnsynced, &keepRemoved](trelk_file_stat_s *moved, Change cm, const QByteArray &rel) {
        const bool kept = (cm != Change::Same && cm != Change::Meta) || holdsUnsynced(moved);
        if (kept)
            keepRemoved();
        if (isDir(moved) && !kept)
            removed.emplace_back(rel, plan->size());
        plan->emplace_back(moved, kept ? TRELK_INSTRUCTION_NEW : TRELK_INSTRUCTION_REMOVE);
    };
    // A local entry here that was moved from a record the server still holds, onto a name the server just took: as
    // anywhere else (see keepSourceOfClashingMove()), that record does not count as removed.
    const trelk_instructions_e keptSource = _serverTakesConflictCopies ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_NEW;
    auto keepSourceOfClashingEntry = [&](int il) {
        const Node &nl = _nodes[il];
        const int source = nl.ls == Change::New && nl.l->inode != 0 ? localMoveSource(il) : -1;
        // A source inside the moved folder is paired at its own place there, which another entry may have taken.
        if (source < 0 || trelk_path_is_below(_nodes[source].path, np.path))
            return;
        for (int k = source; k < _nodes[source].end; ++k) {
            if (k != source && _nodes[k].decided)
                continue;
            if (_nodes[k].l)
                plan->emplace_back(_nodes[k].l, TRELK_INSTRUCTION_NONE);
            if (_nodes[k].r)
                plan->emplace_back(_nodes[k].r, keptSource);
            touched->push_back(k);
        }
        for (QByteArray dir = _nodes[source].path; dir.contains('/');) {
            dir.truncate(dir.lastIndexOf('/'));
            const Node *found = findNode(dir, source);
            if (!found || found->decided || found->l || !found->r || !found->j)
                break;
            plan->emplace_back(found->r, keptSource);
            touched->push_back(int(found - _nodes.data()));
        }
    };
    QByteArray typeChangedRel; // an entry replaced on one side: what is below it takes `below`
    std::pair<trelk_instructions_e, trelk_instructions_e> below { TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE }; // local, remote

    // The side that kept the old name may have moved an entry on inside the folder: gone from its place there, it
    // is not removed. Its new entries below P by identity (inode, or file id), looked up only once asked.
    QHash<QByteArray, int> newBelowOld; // -1 where several share one
    bool newBelowOldBuilt = false;
    QSet<int> movedOnInside; // the new entries such a move took
    auto identityOnOtherSide = [localMoved](const QByteArray &fileId, quint64 inode) {
        return localMoved ? fileId : (inode != 0 ? QByteArray::number(inode) : QByteArray());
    };
    // Whether the other side's entry @p e is the one of record @p j, as recorded (a folder: by its identity alone).
    auto sameOnOtherSide = [&](const Record *j, const trelk_file_stat_s *e) {
        if (!e || isBlocked(e) || isDir(e) != (j->type == ItemTypeDirectory) || hasEncryptedName(j)
            || (j->type != ItemTypeFile && j->type != ItemTypeDirectory))
            return false;
        const QByteArray id = identityOnOtherSide(j->fileId, j->inode);
        if (id.isEmpty() || identityOnOtherSide(e->fileId, e->inode) != id)
            return false;
        if (isDir(e))
            return true;
        return localMoved ? e->etag == j->etag
                          : e->size == j->size && e->modtime == j->modtime && !j->checksumHeader.isEmpty()
                && e->checksumHeader == j->checksumHeader;
    };
    // What lies below a folder the other side moved on inside P, from record node @p ib to node @p k: each record
    // below it has the mover's entry, unchanged, at its place below the folder's new place (node @p ia), and the other
    // side's, as recorded, at its place below @p k, and neither side has anything else there. The nodes go to
    // @p nodes, as (the mover's, the record's, the other side's), only when it returns true: false when anything
    // differs.
    auto sameBelowMovedOn = [&](int ia, int ib, int k, std::vector<std::array<int, 3>> *nodes) {
        const QByteArray &movedDir = _nodes[ia].path;
        const QByteArray &recordDir = _nodes[ib].path;
        const QByteArray &otherDir = _nodes[k].path;
        std::vector<std::array<int, 3>> found;
        int records = 0;
        for (int n = ib + 1; n < _nodes[ib].end; ++n) {
            const Node &nr = _nodes[n];
            if (otherEntry(nr))
                return false;
            if (!nr.j)
                continue;
            ++records;
            const QByteArray sub = nr.path.mid(recordDir.size());
            const Node *nm = findNode(movedDir + sub, int(_nodes.size()));
            const Node *no = findNode(otherDir + sub, int(_nodes.size()));
            const trelk_file_stat_s *m = nm ? movedEntry(*nm) : nullptr;
            if (!m || !no || nm->decided || no->decided || nm->j || no->j || isBlocked(m) || !sameOnOtherSide(nr.j, otherEntry(*no)))
                return false;
            const Change c = localMoved ? localChange(nr.j, m) : remoteChange(nr.j, m);
            if ((c != Change::Same && c != Change::Meta) || isDir(m) != (nr.j->type == ItemTypeDirectory))
                return false;
            found.push_back({ int(nm - _nodes.data()), n, int(no - _nodes.data()) });
        }
        auto entriesBelow = [&](int top, bool mover) {
            int count = 0;
            for (int n = top + 1; n < _nodes[top].end; ++n)
                count += (mover ? movedEntry(_nodes[n]) : otherEntry(_nodes[n])) != nullptr;
            return count;
        };
        if (entriesBelow(ia, true) != records || entriesBelow(k, false) != records)
            return false;
        *nodes = std::move(found);
        return true;
    };
    // The node of the new entry the other side moved the entry of record @p ib to, inside P, as recorded, where the
    // mover's side of the folder has room for it; -1 when there is none.
    auto movedOnByOtherSide = [&](int ib) {
        const Record *j = _nodes[ib].j;
        if (!newBelowOldBuilt) {
            newBelowOldBuilt = true;
            for (int k = p + 1; k < np.end; ++k) {
                const Node &nk = _nodes[k];
                const trelk_file_stat_s *e = otherEntry(nk);
                if (nk.j || !e || isBlocked(e) || nk.decided)
                    continue;
                const QByteArray key = identityOnOtherSide(e->fileId, e->inode);
                if (!key.isEmpty())
                    newBelowOld.insert(key, newBelowOld.contains(key) ? -1 : k);
            }
        }
        const int k = newBelowOld.value(identityOnOtherSide(j->fileId, j->inode), -1);
        if (k < 0 || movedOnInside.contains(k) || !sameOnOtherSide(j, otherEntry(_nodes[k])))
            return -1;
        // Its name free at the new place, and the folder it went into one that moves along on both sides.
        const QByteArray rel = _nodes[k].path.mid(np.path.size() + 1);
        const Node *target = findNode(nq.path + '/' + rel, int(_nodes.size()));
        if (target && (target->j || movedEntry(*target)))
            return -1;
        const int slash = rel.lastIndexOf('/');
        if (slash >= 0) {
            const Node *oldDir = findNode(np.path + '/' + rel.left(slash), k);
            const Node *newDir = findNode(nq.path + '/' + rel.left(slash), int(_nodes.size()));
            const trelk_file_stat_s *o = oldDir ? otherEntry(*oldDir) : nullptr;
            const trelk_file_stat_s *m = newDir ? movedEntry(*newDir) : nullptr;
            if (!oldDir || !oldDir->j || oldDir->inMove || !o || !isDir(o) || isBlocked(o) || !newDir || newDir->inMove
                || !m || !isDir(m) || isBlocked(m))
                return -1;
        }
        return k;
    };

    std::vector<std::array<int, 3>> movedOnBelow;
    while (a < aEnd || b < bEnd) {
        const QByteArray ra = a < aEnd ? _nodes[a].path.mid(nq.path.size() + 1) : QByteArray();
        const QByteArray rb = b < bEnd ? _nodes[b].path.mid(np.path.size() + 1) : QByteArray();
        const int cmp = a >= aEnd ? 1 : (b >= bEnd ? -1 : trelk_path_compare(ra, rb));
        const int ka = cmp <= 0 ? a++ : -1;
        const int ib = cmp >= 0 ? b++ : -1;
        const QByteArray rel = ka >= 0 ? ra : rb;
        // A record of an entry gone from both sides holds no place at the new name: the rule table drops it.
        const int ia = ka >= 0 && (_nodes[ka].l || _nodes[ka].r) ? ka : -1;
        if (ia < 0 && ib < 0)
            continue;
        const Node *na = ia >= 0 ? &_nodes[ia] : nullptr;
        const Node *nb = ib >= 0 ? &_nodes[ib] : nullptr;

        // Stale records below the new name, or entries below the old name on the moved side: not a clean move.
        if (na && (na->j || otherEntry(*na)))
            return refuse("the new place holds a record or an entry of the other side", na->path);
        if (nb && movedEntry(*nb))
            return refuse("the side that moved it still has an entry at the old place", nb->path);
        if (!movedOutRel.isNull() && trelk_path_is_below(rel, movedOutRel))
            continue;
        movedOutRel = QByteArray();
        // Taken by a move decided already: a file moved out stays with that move (made safe after the rule
        // table), unless another entry of the mover took its place here; a folder moved out refuses this move, as
        // the engine cannot order nested folder moves, unless this move goes into that folder's new place: the
        // engine renames that folder first, then this one inside it.
        const Node *taken = na && na->inMove ? na : (nb && nb->inMove ? nb : nullptr);
        if (taken && (isBlocked(taken->l) || isBlocked(taken->r)))
            taken = nullptr; // left out: it travels along with whichever folder holds it, and takes part in no move
        if (taken) {
            const bool folder = (taken->l && isDir(taken->l)) || (taken->r && isDir(taken->r));
            if (folder && !movesIntoFolderMovedOut(*taken, nb, np, nq, mover)) {
                *behindMoveOut = taken == nb;
                return refuse("a folder inside moved elsewhere", taken->path);
            }
            if (folder) {
                // Its entries are not at their old place below the new name: paired here, one of them would
                // take an instruction for the place that whatever the mover has there takes in its own move.
                movedOutRel = rel;
                continue;
            }
            if (!na || taken != nb || !undoMoveOutOfPlace(*nb, nq, mover, plan))
                continue;
        }
        trelk_file_stat_s *moved = na ? movedEntry(*na) : nullptr;
        const Record *j = nb ? nb->j : nullptr;
        trelk_file_stat_s *other = nb ? otherEntry(*nb) : nullptr;
        if (na)
            touched->push_back(ia);
        if (nb)
            touched->push_back(ib);

        if (!frozenRel.isNull() && trelk_path_is_below(rel, frozenRel)) {
            if (other)
                plan->emplace_back(other, TRELK_INSTRUCTION_NONE);
            continue;
        }
        frozenRel = QByteArray();

        const trelk_file_stat_s *l = localMoved ? moved : other;
        const trelk_file_stat_s *r = localMoved ? other : moved;
        Change rs = remoteChangeMeeting(j, r);
        Change ls = localChangeMeeting(j, l, r, rs);
        if (j && j->type == ItemTypeFile && l && r)
            meetAsChanged(j, l, r, &ls, &rs);
        const Change cm = localMoved ? ls : rs;
        const Change co = localMoved ? rs : ls;

        while (!removed.empty() && !trelk_path_is_below(rel, removed.back().first))
            removed.pop_back();
        if (!removed.empty()) {
            // An entry the mover replaced by another kind is a change there: kept, with the folders above it.
            if (other)
                return refuse("below a folder removed at the old place, an entry is there again", rel);
            if (cm == Change::Blocked) {
                // Left out or unreadable here: it stays as it is, with the folders above it.
                keepRemoved();
                frozenRel = rel;
            } else if (moved) {
                removeMoved(moved, cm, rel);
            }
            continue;
        }

        if (!typeChangedRel.isNull() && trelk_path_is_below(rel, typeChangedRel)) {
            for (trelk_file_stat_s *e : { moved, other }) {
                if (e && !isBlocked(e))
                    plan->emplace_back(e, (e == moved) == localMoved ? below.first : below.second);
            }
            continue;
        }
        typeChangedRel = QByteArray();

        if (moved && isBlocked(moved)) {
            // It travels along untouched, as long as the other side has nothing new for it (a name left out on
            // purpose is left out on both sides, whatever the other side holds of it).
            const bool otherUnchanged = other ? (j && co == Change::Same) || (leftOutOnPurpose(moved) && leftOutOnPurpose(other))
                                              : j == nullptr || leftOutOnPurpose(moved);
            if (!otherUnchanged)
                return refuse("an entry left out at the new place was changed at the old one", rel);
            if (other && !isBlocked(other))
                plan->emplace_back(other, TRELK_INSTRUCTION_NONE);
            frozenRel = rel;
            continue;
        }
        if (other && isBlocked(other)) {
            // Left out on purpose where the folder keeps its old name (an editor's lock file, say): it goes along
            // with the folder's rename there, and so does what is below it.
            if (moved || !leftOutOnPurpose(other))
                return refuse("an entry at the old place is unknown or unreadable", rel);
            frozenRel = rel;
            continue;
        }
        if (!j) {
            if (moved && other) {
                if (isDir(moved) && isDir(other) && foldersMerge(moved, other)) {
                    // Two folders at one name (see foldersMerge()): merged at the new place as on its own, the record
                    // written once what is below it, paired next, went through. A folder moved here is no addition:
                    // its old place is decided on its own.
                    const bool unsettled = (localMoved ? nb : na)->remoteUnsyncedBelow;
                    plan->emplace_back(localMoved ? moved : other, TRELK_INSTRUCTION_NONE);
                    plan->emplace_back(localMoved ? other : moved, unsettled ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_UPDATE_METADATA);
                    continue;
                }
                if (isDir(moved) && isDir(other))
                    return refuse("folders of unclear origin took the same name on the two sides", rel);
                // A folder moved in from outside is planned by its own move, which this one must not undo.
                if ((isDir(moved) && movedInFromOutside(moved, localMoved, ib, np))
                    || (isDir(other) && movedInFromOutside(other, !localMoved, ib, np)))
                    return refuse("a folder moved in from elsewhere took the name of a file added on the other side", rel);
                // The same name added on both sides, the server's copy perhaps by an upload of this one that was
                // taken for failed: at the new place as on its own, a conflict (equal bytes make no copy). A local
                // file in the way of a server folder is moved aside by the folder's creation; a local folder in the
                // way of a server file is moved aside whole by the download, and nothing below it is looked at.
                plan->emplace_back(localMoved ? other : moved, TRELK_INSTRUCTION_CONFLICT);
                plan->emplace_back(localMoved ? moved : other, TRELK_INSTRUCTION_NONE);
                keepSourceOfClashingEntry(localMoved ? ia : ib);
                if (isDir(localMoved ? moved : other)) {
                    typeChangedRel = rel;
                    below = { TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE };
                }
                continue;
            }
            if (moved)
                touched->pop_back(); // an addition: the rule table takes it at its new path
            else if (other)
                touched->pop_back(); // an addition at the old path: the engine moves it along
            continue;
        }
        if (!moved) {
            // Gone from the side that moved the folder: removed there, or moved on to another place that the
            // move detection may still find. Otherwise the rule table decides, at the folder's new place.
            touched->pop_back();
            continue;
        }
        if (other && (co == Change::Type || cm == Change::Type)) {
            const bool otherIn = co == Change::Type && movedInFromOutside(other, !localMoved, ib, np);
            const bool movedIn = cm == Change::Type && movedInFromOutside(moved, localMoved, ib, np);
            if (otherIn || movedIn) {
                // Traded places with an entry of another kind from outside (a swap): both go along with the
                // folder's rename as they are, and the places they came from wait, so that the next run meets the
                // swap inside the new place, on its own. Paired here, the swap would be taken apart and sent anew.
                for (const auto &[in, e, local] : { std::tuple(otherIn, other, !localMoved), std::tuple(movedIn, moved, localMoved) }) {
                    const int k = in ? recordOf(e, local) : -1;
                    if (k < 0)
                        continue;
                    if (_nodes[k].decided || k == p || trelk_path_is_below(np.path, _nodes[k].path)
                        || trelk_path_is_below(nq.path, _nodes[k].path))
                        return refuse("an entry moved in from outside took the place of one of another kind", rel);
                    held->push_back(k);
                }
                // Nor may the folders above record the server's ETag, which would have the next run take the
                // swapped place from the journal.
                held->push_back(ia);
                held->push_back(ib);
                plan->emplace_back(other, TRELK_INSTRUCTION_NONE);
                plan->emplace_back(moved, TRELK_INSTRUCTION_NONE);
                frozenRel = rel;
                continue;
            }
            if (planTypeChangeInMove(ia, ib, np, nq, mover, plan, &below))
                typeChangedRel = rel;
            continue;
        }
        if (other && co == Change::Changed && cm == Change::Changed) {
            // Changed on both sides: a conflict at the new place, once the folder is renamed there. The server's
            // entry carries it, whichever side moved the folder.
            plan->emplace_back(localMoved ? moved : other, TRELK_INSTRUCTION_NONE);
            plan->emplace_back(localMoved ? other : moved, TRELK_INSTRUCTION_CONFLICT);
        } else if (other && co == Change::Changed) {
            // Changed on the side that kept the old name: the change follows the folder, and the engine
            // carries it out at the new place once the folder is renamed.
            plan->emplace_back(moved, TRELK_INSTRUCTION_NONE);
            plan->emplace_back(other, TRELK_INSTRUCTION_SYNC);
        } else if (other && cm == Change::Changed) {
            // Changed on the side that moved the folder: the other side's copy travels with the folder's rename
            // and the change is transferred at the new place. Renamed itself, it would be recorded with content
            // that never arrived: a local edit with its old size and time, which a run that takes the folder
            // from the journal (local discovery style 1) would never look at again, or the server's new ETag.
            plan->emplace_back(other, TRELK_INSTRUCTION_NONE);
            plan->emplace_back(moved, localMoved ? TRELK_INSTRUCTION_NEW : TRELK_INSTRUCTION_SYNC);
        } else if (other) {
            plan->emplace_back(other, TRELK_INSTRUCTION_RENAME);
            renames->push_back(moved->path);
            plan->emplace_back(moved, TRELK_INSTRUCTION_NONE);
        } else if (movedInFromOutside(moved, localMoved, ib, np)) {
            // Another record's entry moved in from outside, where this record is gone from both sides: its own move
            // decides it, not this record's removal, and a folder's own move decides all it holds. Paired here with
            // this record's stale entries below, a file in it went as new beside the pairing of that move.
            touched->resize(touched->size() - 2);
            if (isDir(moved))
                movedOutRel = rel;
        } else if (const int k = (cm == Change::Same || cm == Change::Meta) && !isBlocked(moved) ? movedOnByOtherSide(ib) : -1;
                   k >= 0 && (!isDir(moved) || (recordOf(moved, localMoved) == ib && sameBelowMovedOn(ia, ib, k, &movedOnBelow)))) {
            // Moved on inside the folder by the side that kept the old name: the mover's entry follows, renamed at
            // the folder's new place once the folder is, and so does what a folder holds, as it was. As a removal
            // and a new entry it would be sent again, and a run stopped between the two would leave its record
            // believed at the old name.
            const QByteArray to = nq.path + _nodes[k].path.mid(np.path.size());
            plan->emplace_back(moved, TRELK_INSTRUCTION_RENAME);
            renames->push_back(to);
            plan->emplace_back(otherEntry(_nodes[k]), TRELK_INSTRUCTION_NONE);
            touched->push_back(k);
            movedOnInside.insert(k);
            for (const auto &[im, ir, io] : movedOnBelow) {
                plan->emplace_back(movedEntry(_nodes[im]), TRELK_INSTRUCTION_RENAME);
                renames->push_back(to + _nodes[im].path.mid(na->path.size()));
                plan->emplace_back(otherEntry(_nodes[io]), TRELK_INSTRUCTION_NONE);
                touched->insert(touched->end(), { im, ir, io });
                movedOnInside.insert(io);
            }
            movedOnBelow.clear();
            if (isDir(moved))
                movedOutRel = rel; // paired already
        } else if (const int own = recordOf(moved, localMoved); own >= 0 && own != ib) {
            // Another record's entry, moved here from inside the folder onto the name of one the other side took
            // away: its own move decides it, a folder's with all it holds. Taken for this record's entry, it went as
            // removed, and so did its old place on the other side: an empty folder, or a file with the bytes of
            // the one it replaced (a copy), was lost from both.
            touched->resize(touched->size() - 2);
            if (isDir(moved))
                movedOutRel = rel;
        } else { // removed on the side that kept the old name
            removeMoved(moved, cm, rel);
        }
    }
    return true;
}

// Whether the local (@p local) or server entry @p e, in the place of the record of node @p ib, is the recorded
// entry of a node outside the moved folder's old place @p from: moved in from there, not made anew in place.
bool Reconciler::movedInFromOutside(const trelk_file_stat_s *e, bool local, int ib, const Node &from) const
{
    const int k = recordOf(e, local);
    return k >= 0 && k != ib && !trelk_path_is_below(_nodes[k].path, from.path);
}

// Whether anything below the folder of node @p k on @p side changed, appeared or is unknown there, or the server
// holds entries there that the client ignores. @p from is the moved folder's old place, @p to its new one: the
// moving side's entries lie below @p to and are compared with the records below @p from.
bool Reconciler::changedBelowInMove(int k, const Node &from, const Node &to, Side side, Side mover) const
{
    auto entry = [side](const Node &nd) { return side == Side::Local ? nd.l : nd.r; };
    auto change = [side](const Record *j, const trelk_file_stat_s *e) {
        return side == Side::Local ? localChange(j, e) : remoteChange(j, e);
    };
    const Node &folder = _nodes[k];
    if (entry(folder) && entry(folder)->hasIgnoredFiles)
        return true;
    for (int i = k + 1; i < folder.end; ++i) {
        const Node &nd = _nodes[i];
        const trelk_file_stat_s *e = entry(nd);
        if (!e)
            continue;
        const Record *j = nd.j;
        if (side == mover) {
            const Node *recorded = findNode(from.path + nd.path.mid(to.path.size()), from.end);
            j = recorded ? recorded->j : nullptr;
        }
        if (isChange(change(j, e)) || (isDir(e) && e->hasIgnoredFiles))
            return true;
    }
    return false;
}

// An entry of a moved folder, present on both sides (node @p ia below the new place @p to on the moving side,
// @p ib below the old place @p from), that one side or both replaced by a folder or a file: planned as the rule
// table decides a type change, at the new place. The engine runs it there after the folder's rename. True when
// what lies below it takes @p below (the local and the remote entries' instruction), as the rule table decides
// it with its type change; false when the rest of the pairing decides it.
bool Reconciler::planTypeChangeInMove(int ia, int ib, const Node &from, const Node &to, Side mover,
    std::vector<std::pair<trelk_file_stat_s *, trelk_instructions_e>> *plan,
    std::pair<trelk_instructions_e, trelk_instructions_e> *below) const
{
    const bool localMoved = mover == Side::Local;
    const Node &na = _nodes[ia];
    const Node &nb = _nodes[ib];
    trelk_file_stat_s *moved = localMoved ? na.l : na.r;
    trelk_file_stat_s *other = localMoved ? nb.r : nb.l;
    trelk_file_stat_s *l = localMoved ? moved : other;
    trelk_file_stat_s *r = localMoved ? other : moved;
    const Change ls = localChange(nb.j, l);
    const Change rs = remoteChange(nb.j, r);
    const auto conflict = [&] {
        plan->emplace_back(l, TRELK_INSTRUCTION_NONE);
        plan->emplace_back(r, TRELK_INSTRUCTION_CONFLICT);
    };

    if (ls == Change::Type && rs == Change::Type) {
        if (!isDir(l)) {
            conflict(); // the same file name on both sides: equal bytes make no copy
            return false;
        }
        // A folder on both sides, as if both were new: recorded once its contents, paired below, went through.
        const bool unsettled = (localMoved ? nb : na).remoteUnsyncedBelow;
        plan->emplace_back(l, TRELK_INSTRUCTION_NONE);
        plan->emplace_back(r, unsettled ? TRELK_INSTRUCTION_NONE : TRELK_INSTRUCTION_UPDATE_METADATA);
        return false;
    }
    const bool localTyped = ls == Change::Type;
    trelk_file_stat_s *typed = localTyped ? l : r;
    trelk_file_stat_s *kept = localTyped ? r : l;
    if ((localTyped ? rs : ls) == Change::Changed) {
        // A file changed on one side, a folder in its place on the other: the folder's creation moves a local
        // file aside, a download moves a local folder aside whole.
        conflict();
        *below = { TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE };
        return isDir(l);
    }
    if (!isDir(typed)) {
        // A file in place of a folder: the folder goes unless something in it changed on the other side, which
        // then comes back whole and sets the file aside (or is set aside whole by its download).
        const bool keptMoved = kept == moved;
        if (changedBelowInMove(keptMoved ? ia : ib, from, to, localTyped ? Side::Remote : Side::Local, mover)) {
            conflict();
            *below = { TRELK_INSTRUCTION_NONE, isDir(r) ? TRELK_INSTRUCTION_NEW : TRELK_INSTRUCTION_NONE };
            return true;
        }
        plan->emplace_back(kept, TRELK_INSTRUCTION_NONE);
        plan->emplace_back(typed, TRELK_INSTRUCTION_TYPE_CHANGE);
        *below = localTyped ? std::make_pair(TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_REMOVE)
                            : std::make_pair(TRELK_INSTRUCTION_REMOVE, TRELK_INSTRUCTION_NONE);
        return true;
    }
    // A folder in place of an unchanged file: what is in it is new, for the rule table.
    plan->emplace_back(kept, TRELK_INSTRUCTION_NONE);
    plan->emplace_back(typed, TRELK_INSTRUCTION_TYPE_CHANGE);
    return false;
}

void Reconciler::applyRules()
{
    for (int i = 0; i < int(_nodes.size()); ++i) {
        Node &nd = _nodes[i];
        if (nd.decided)
            continue;
        nd.decided = true;
        if (!nd.j)
            newOnOneOrBoth(nd);
        else if (nd.l && nd.r)
            presentOnBoth(nd, i);
        else if (nd.l)
            goneRemotely(nd, i);
        else if (nd.r)
            goneLocally(nd, i);
        // Gone on both sides: nothing; the engine's clean-up drops the record.
    }
}

// A file moved out of a folder that itself goes in this run (removed, replaced, set aside or moved) is
// transferred anew instead: the engine runs removals and type changes of the sync folder's own entries
// before its files, and rewrites only the paths below a moved folder, so the move could find its source
// gone. The source goes with its folder; the target is new on the mover's side.
void Reconciler::undoEndangeredMoves()
{
    for (int i = 0; i < int(_nodes.size()); ++i) {
        Node &np = _nodes[i];
        trelk_file_stat_s *carrier = np.r && np.r->instruction == TRELK_INSTRUCTION_RENAME ? np.r
            : (np.l && np.l->instruction == TRELK_INSTRUCTION_RENAME ? np.l : nullptr);
        if (!carrier || isDir(carrier))
            continue;
        const bool remoteCarrier = carrier == np.r;
        bool endangered = false;
        bool inFolderMove = false;
        QByteArray dir = np.path;
        for (int slash = dir.lastIndexOf('/'); slash >= 0 && !endangered; slash = dir.lastIndexOf('/')) {
            dir.truncate(slash);
            const Node *it = findNode(dir, i);
            if (!it)
                continue;
            const trelk_file_stat_s *carrierSide = remoteCarrier ? it->r : it->l;
            const bool renamed = carrierSide && carrierSide->instruction == TRELK_INSTRUCTION_RENAME && isDir(carrierSide)
                && !goesAlongWithParent(carrierSide, remoteCarrier ? Side::Remote : Side::Local, i);
            if (renamed && trelk_path_is_below(carrier->renamePath, carrierSide->renamePath)) {
                // Moves with its folder, or within it: the engine takes the source from below the folder's
                // new name, inside the folder's job.
                inFolderMove = true;
                break;
            }
            if (renamed || (carrierSide && carrierSide->instruction == TRELK_INSTRUCTION_REMOVE))
                endangered = true;
            for (const trelk_file_stat_s *e : { it->l, it->r }) {
                if (e && (e->instruction == TRELK_INSTRUCTION_TYPE_CHANGE || e->instruction == TRELK_INSTRUCTION_CONFLICT))
                    endangered = true;
            }
        }
        if (inFolderMove || !endangered)
            continue;
        const Node *target = findNode(carrier->renamePath, int(_nodes.size()));
        trelk_file_stat_s *moved = !target ? nullptr : (remoteCarrier ? target->l : target->r);
        if (!moved)
            continue;
        qCInfo(lcReconcile) << "Not a move, its folder changes as well:" << np.path << "->" << carrier->renamePath;
        carrier->instruction = TRELK_INSTRUCTION_REMOVE;
        carrier->renamePath.clear();
        moved->instruction = TRELK_INSTRUCTION_NEW;
    }
}

// The engine runs the removal of a folder and the type change of a file as jobs of the sync folder itself,
// outside the folders above them, so their failure would not keep those folders' records from taking the
// server's new ETag; a later run would then take them from the journal and never retry what failed. The
// folders above such a job keep their old ETag in this run and are listed again next time; so do the folders
// moved in this run above a file's type change (see forgetMovedFolderEtag()).
// A server move is followed by a local rename that runs within the folders above its target: the folders it
// leaves may finish first, and a run that stops before the rename must not leave them recorded as current (the
// old copy would stay for good). Their records take what the server says of them but no ETag, so that the next
// run lists them, and the folders above them, again.
void Reconciler::holdBackFolderEtags()
{
    for (int i = 0; i < int(_nodes.size()); ++i) {
        const Node &nd = _nodes[i];
        bool outsideItsFolder = false;
        bool fileTypeChange = false; // also outside a folder moved in this run, whose removals run within its job
        for (const trelk_file_stat_s *e : { nd.l, nd.r }) {
            if (e && ((e->instruction == TRELK_INSTRUCTION_REMOVE && isDir(e)) || (e->instruction == TRELK_INSTRUCTION_TYPE_CHANGE && !isDir(e))))
                outsideItsFolder = true;
            fileTypeChange = fileTypeChange || (e && e->instruction == TRELK_INSTRUCTION_TYPE_CHANGE && !isDir(e));
        }
        QByteArray dir = nd.path;
        for (int slash = dir.lastIndexOf('/'); outsideItsFolder && slash >= 0; slash = dir.lastIndexOf('/')) {
            dir.truncate(slash);
            const Node *it = findNode(dir, i);
            if (it && it->r && it->r->instruction == TRELK_INSTRUCTION_UPDATE_METADATA && isDir(it->r))
                it->r->instruction = TRELK_INSTRUCTION_NONE;
            if (it && it->inMove && fileTypeChange)
                forgetMovedFolderEtag(*it);
        }
        const QByteArray movedTo = nd.l && nd.l->instruction == TRELK_INSTRUCTION_RENAME ? nd.l->renamePath : QByteArray();
        dir = nd.path;
        for (int slash = dir.lastIndexOf('/'); !movedTo.isEmpty() && slash >= 0; slash = dir.lastIndexOf('/')) {
            dir.truncate(slash);
            if (trelk_path_is_below(movedTo, dir))
                break;
            const Node *it = findNode(dir, i);
            if (it && it->r && isDir(it->r))
                it->r->etag.clear();
        }
    }
}

// A folder moved in this run (@p nd at its old or its new place) has its record written by its own job at the new
// place, with the server's ETag, before a job of the sync folder itself below it ran: the server's entries of both
// places forget their ETag, so that the next run lists the folder again.
void Reconciler::forgetMovedFolderEtag(const Node &nd)
{
    if (nd.r && isDir(nd.r))
        nd.r->etag.clear();
    if (nd.l && isDir(nd.l) && nd.l->instruction == TRELK_INSTRUCTION_RENAME) {
        const Node *to = findNode(nd.l->renamePath, int(_nodes.size()));
        if (to && to->r && isDir(to->r))
            to->r->etag.clear();
    }
    for (const Node &from : _nodes) {
        if (from.r && isDir(from.r) && from.r->instruction == TRELK_INSTRUCTION_RENAME && from.r->renamePath == nd.path)
            from.r->etag.clear();
    }
}

// Whatever this run does with a folder that keeps something of the server's out of it (creates it, moves it),
// its record must not take the server's ETag, or the next run would take what is below it from the journal.
void Reconciler::forgetUnsettledFolderEtags()
{
    for (Node &nd : _nodes) {
        if (!nd.remoteUnsyncedBelow)
            continue;
        if (nd.r && isDir(nd.r))
            nd.r->etag.clear();
        // Moved in this run, it is recorded at its new place, and what stays out went along: there, and in the
        // folders above, the server's ETags are not recorded either.
        for (const trelk_file_stat_s *e : { nd.l, nd.r }) {
            if (!e || !isDir(e) || e->instruction != TRELK_INSTRUCTION_RENAME || e->renamePath.isEmpty())
                continue;
            for (QByteArray dir = e->renamePath; !dir.isEmpty(); dir.truncate(qMax(0, dir.lastIndexOf('/')))) {
                const Node *to = findNode(dir, int(_nodes.size()));
                if (to && to->r && isDir(to->r))
                    to->r->etag.clear();
            }
        }
    }
}

void Reconciler::decideBelow(int i, trelk_instructions_e localInstruction, trelk_instructions_e remoteInstruction)
{
    for (int k = i + 1; k < _nodes[i].end; ++k) {
        Node &nd = _nodes[k];
        if (nd.decided)
            continue;
        set(nd.l, localInstruction);
        set(nd.r, remoteInstruction);
        nd.decided = true;
    }
}

void Reconciler::newOnOneOrBoth(Node &nd)
{
    if (nd.l && nd.r) {
        if (isDir(nd.l) && isDir(nd.r)) {
            if (!nd.remoteUnsyncedBelow)
                nd.r->instruction = TRELK_INSTRUCTION_UPDATE_METADATA; // record written after its contents
        } else {
            // Download and compare: equal content is no conflict. A file in the way of a server folder is
            // moved aside by the folder's creation; a local folder in the way of a server file is moved
            // aside whole by the download, and nothing below it is looked at in this run.
            nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
            if (isDir(nd.l))
                decideBelow(int(&nd - _nodes.data()), TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE);
        }
    } else if (nd.l) {
        nd.l->instruction = TRELK_INSTRUCTION_NEW;
    } else {
        nd.r->instruction = TRELK_INSTRUCTION_NEW;
    }
}

void Reconciler::presentOnBoth(Node &nd, int i)
{
    if (nd.ls == Change::Type || nd.rs == Change::Type) {
        typeChanged(nd, i);
        return;
    }
    if (isDir(nd.r)) {
        // A folder's new ETag is stored only once its contents went through.
        if ((nd.rs == Change::Meta || nd.rs == Change::New) && !nd.remoteUnsyncedBelow)
            nd.r->instruction = TRELK_INSTRUCTION_UPDATE_METADATA;
        return;
    }
    if (nd.ls == Change::Changed && nd.rs == Change::Changed)
        nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
    else if (nd.ls == Change::Changed)
        nd.l->instruction = TRELK_INSTRUCTION_SYNC;
    else if (nd.rs == Change::Changed)
        nd.r->instruction = TRELK_INSTRUCTION_SYNC;
    else if (nd.rs == Change::Meta)
        nd.r->instruction = TRELK_INSTRUCTION_UPDATE_METADATA; // also takes the local time and size
    else if (nd.ls == Change::Meta)
        nd.l->instruction = TRELK_INSTRUCTION_UPDATE_METADATA;
}

void Reconciler::typeChanged(Node &nd, int i)
{
    const bool wasDir = nd.j->type == ItemTypeDirectory;
    if (nd.ls == Change::Type && nd.rs == Change::Type) {
        if (nd.l->type == nd.r->type) {
            // Both sides made the same kind of change: as if both were new.
            if (!isDir(nd.r))
                nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
            else if (!nd.remoteUnsyncedBelow)
                nd.r->instruction = TRELK_INSTRUCTION_UPDATE_METADATA;
        } else {
            nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
            if (isDir(nd.l))
                decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE);
        }
        return;
    }
    if (nd.ls == Change::Type) {
        if (nd.rs == Change::Changed) {
            // A local folder replaced a file the server changed: the download moves the folder aside.
            nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
            decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE);
        } else if (wasDir) {
            if (nd.rChangedBelow || nd.r->hasIgnoredFiles) {
                // A local file replaced a folder that changed on the server: the folder's creation moves
                // the local file aside and the server's contents come back whole.
                nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
                decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NEW);
            } else {
                nd.l->instruction = TRELK_INSTRUCTION_TYPE_CHANGE;
                decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_REMOVE);
            }
        } else {
            nd.l->instruction = TRELK_INSTRUCTION_TYPE_CHANGE; // the new local contents follow as NEW
        }
        return;
    }
    // The server changed the kind.
    if (nd.ls == Change::Changed) {
        // A server folder replaced a file changed locally: the folder's creation moves the file aside.
        nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
    } else if (wasDir) {
        if (nd.lChangedBelow) {
            // A server file replaced a folder with local changes: the download moves the folder aside whole.
            nd.r->instruction = TRELK_INSTRUCTION_CONFLICT;
            decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_NONE);
        } else {
            nd.r->instruction = TRELK_INSTRUCTION_TYPE_CHANGE;
            decideBelow(i, TRELK_INSTRUCTION_REMOVE, TRELK_INSTRUCTION_NONE);
        }
    } else {
        nd.r->instruction = TRELK_INSTRUCTION_TYPE_CHANGE; // replaces an unchanged local file
    }
}

// Present locally and in the journal, gone on the server.
void Reconciler::goneRemotely(Node &nd, int i)
{
    if (nd.ls != Change::Same && nd.ls != Change::Meta) {
        nd.l->instruction = TRELK_INSTRUCTION_NEW; // changed here: upload it again
        return;
    }
    if (isDir(nd.l) && nd.lChangedBelow) {
        nd.l->instruction = TRELK_INSTRUCTION_NEW; // keep it for what changed inside; the rest goes below
        return;
    }
    nd.l->instruction = TRELK_INSTRUCTION_REMOVE;
    if (isDir(nd.l))
        decideBelow(i, TRELK_INSTRUCTION_REMOVE, TRELK_INSTRUCTION_NONE);
}

// Present on the server and in the journal, gone locally.
void Reconciler::goneLocally(Node &nd, int i)
{
    if (nd.rs != Change::Same && nd.rs != Change::Meta) {
        nd.r->instruction = TRELK_INSTRUCTION_NEW; // changed on the server: download it again
        return;
    }
    if (isDir(nd.r) && (nd.rChangedBelow || nd.r->hasIgnoredFiles)) {
        nd.r->instruction = TRELK_INSTRUCTION_NEW;
        return;
    }
    nd.r->instruction = TRELK_INSTRUCTION_REMOVE;
    if (isDir(nd.r))
        decideBelow(i, TRELK_INSTRUCTION_NONE, TRELK_INSTRUCTION_REMOVE);
}

} // namespace

int trelk_reconcile(trelk_s *ctx)
{
    if (!(ctx->phase & TRELK_PHASE_UPDATED)) {
        ctx->statusCode = TRELK_STATUS_UNSPECIFIED;
        ctx->errorString = "Reconcile without a finished update step";
        return -1;
    }
    // Whatever the update left is recomputed; only the blocked entries' marks are input.
    for (trelk_tree *tree : { &ctx->local, &ctx->remote }) {
        for (const auto &e : tree->entries()) {
            if (e->instruction != TRELK_INSTRUCTION_IGNORE && e->instruction != TRELK_INSTRUCTION_ERROR)
                e->instruction = TRELK_INSTRUCTION_NONE;
            e->renamePath.clear();
        }
    }
    Reconciler reconciler(ctx->run->journal, ctx->local, ctx->remote, ctx->uploadConflictFiles, ctx->uploadsBegun);
    reconciler.run();
    ctx->anotherRunNeeded = reconciler.waitsForNextRun();
    ctx->foldersReplacedOnServer = reconciler.foldersReplacedOnServer();
    ctx->phase |= TRELK_PHASE_RECONCILED;
    return 0;
}
