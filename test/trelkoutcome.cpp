#include "trelkoutcome.h"

namespace KZM {
namespace Test {

const char *instructionName(trelk_instructions_e instruction)
{
    switch (instruction) {
    case TRELK_INSTRUCTION_NONE: return "NONE";
    case TRELK_INSTRUCTION_EVAL: return "EVAL";
    case TRELK_INSTRUCTION_REMOVE: return "REMOVE";
    case TRELK_INSTRUCTION_RENAME: return "RENAME";
    case TRELK_INSTRUCTION_NEW: return "NEW";
    case TRELK_INSTRUCTION_CONFLICT: return "CONFLICT";
    case TRELK_INSTRUCTION_IGNORE: return "IGNORE";
    case TRELK_INSTRUCTION_SYNC: return "SYNC";
    case TRELK_INSTRUCTION_STAT_ERROR: return "STAT_ERROR";
    case TRELK_INSTRUCTION_ERROR: return "ERROR";
    case TRELK_INSTRUCTION_TYPE_CHANGE: return "TYPE_CHANGE";
    case TRELK_INSTRUCTION_UPDATE_METADATA: return "META";
    case TRELK_INSTRUCTION_EVAL_RENAME: return "EVAL_RENAME";
    }
    return "?";
}

trelk_file_stat_s *Listing::read(void *handle, void *)
{
    auto *listing = static_cast<Listing *>(handle);
    if (listing->entries.empty())
        return nullptr;
    trelk_file_stat_s *e = listing->entries.front().release();
    listing->entries.pop_front();
    return e;
}

void Listing::close(void *handle, void *)
{
    delete static_cast<Listing *>(handle);
}

namespace {

    bool below(const QByteArray &path, const QByteArray &dir)
    {
        return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == '/';
    }

    // @p path moved with the deepest folder of @p tree renamed in this run whose old name (@p fromOld) or new
    // name holds it; null when there is none.
    QByteArray throughRenamedFolder(const trelk_tree &tree, const QByteArray &path, bool fromOld)
    {
        QByteArray best;
        int bestLength = -1;
        for (const auto &e : tree.entries()) {
            if (e->instruction != TRELK_INSTRUCTION_RENAME || e->type != ItemTypeDirectory)
                continue;
            const QByteArray &from = fromOld ? e->path : e->renamePath;
            const QByteArray &to = fromOld ? e->renamePath : e->path;
            if (below(path, from) && from.size() > bestLength) {
                best = to + path.mid(from.size());
                bestLength = from.size();
            }
        }
        return best;
    }

    bool blocked(const trelk_file_stat_s &e)
    {
        return e.instruction == TRELK_INSTRUCTION_IGNORE || e.instruction == TRELK_INSTRUCTION_ERROR;
    }

    // Whether the local entry still holds exactly what the journal says was synced.
    bool localUnchanged(const trelk_file_stat_s &l, const SyncJournalFileRecord *j)
    {
        if (!j || blocked(l) || l.type != j->type)
            return false;
        if (l.type == ItemTypeDirectory)
            return true;
        if (l.size != j->size)
            return false;
        const bool sameChecksum = !j->checksumHeader.isEmpty() && l.checksumHeader == j->checksumHeader;
        // Where time and size could not tell, discovery read the content.
        if (l.contentChecked)
            return sameChecksum;
        return l.modtime == j->modtime || sameChecksum;
    }

    bool remoteUnchanged(const trelk_file_stat_s &r, const SyncJournalFileRecord *j)
    {
        if (!j || blocked(r) || r.type != j->type)
            return false;
        if (r.type == ItemTypeDirectory)
            return !r.hasIgnoredFiles;
        if (r.etag == j->etag && (r.fileId.isEmpty() || j->fileId.isEmpty() || r.fileId == j->fileId))
            return true;
        return !j->checksumHeader.isEmpty() && r.checksumHeader == j->checksumHeader && r.size == j->size;
    }

    class Checker
    {
    public:
        Checker(const TrelkInput &in, const trelk_s *ctx)
            : _in(in)
            , _ctx(ctx)
        {
        }

        QStringList run()
        {
            checkCarriers();
            for (const auto &e : _ctx->local.entries())
                checkLocal(*e);
            for (const auto &e : _ctx->remote.entries())
                checkRemote(*e);
            return _problems;
        }

    private:
        const TrelkInput &_in;
        const trelk_s *_ctx;
        QStringList _problems;

        // The journal record a path is compared with: its own, or, below the new name of a folder moved
        // in this run, the record of its old place.
        const SyncJournalFileRecord *record(const QByteArray &path) const
        {
            auto it = _in.journal.constFind(path);
            if (it != _in.journal.constEnd())
                return &it.value();
            for (const trelk_tree *tree : { &_ctx->local, &_ctx->remote }) {
                const QByteArray old = throughRenamedFolder(*tree, path, false);
                it = old.isNull() ? _in.journal.constEnd() : _in.journal.constFind(old);
                if (it != _in.journal.constEnd())
                    return &it.value();
            }
            return nullptr;
        }

        void fail(const char *side, const trelk_file_stat_s &e, const QString &why)
        {
            _problems << QStringLiteral("%1:%2:%3 %4").arg(QLatin1String(side), QString::fromUtf8(e.path),
                             QLatin1String(instructionName(e.instruction)), why);
        }

        // Every entry at or below @p path on one side (as it was before the reconcile) is unchanged.
        bool subtreeUnchanged(const QMap<QByteArray, trelk_file_stat_s> &side, const QByteArray &path, bool local,
            QByteArray *offender) const
        {
            for (auto it = side.lowerBound(path); it != side.constEnd(); ++it) {
                if (it.key() != path && !below(it.key(), path)) {
                    if (it.key() > path + "/\xff")
                        break;
                    continue;
                }
                // An entry that moves away before the removal is not lost.
                if (movedAway(it.key(), local))
                    continue;
                const bool same = local ? localUnchanged(it.value(), record(it.key()))
                                        : remoteUnchanged(it.value(), record(it.key()));
                if (!same) {
                    *offender = it.key();
                    return false;
                }
            }
            return true;
        }

        // Whether the plan moves the entry at @p path of @p tree itself out of its place.
        static bool renamedAway(const trelk_tree &tree, const QByteArray &path)
        {
            const trelk_file_stat_s *e = tree.findFile(path);
            return e && e->instruction == TRELK_INSTRUCTION_RENAME && !e->renamePath.isEmpty() && !below(e->renamePath, path);
        }

        bool movedAway(const QByteArray &path, bool local) const
        {
            const trelk_tree &tree = local ? _ctx->local : _ctx->remote;
            for (QByteArray p = path; !p.isEmpty(); p = p.left(qMax(0, p.lastIndexOf('/')))) {
                if (renamedAway(tree, p))
                    return true;
                if (p.lastIndexOf('/') < 0)
                    break;
            }
            return false;
        }

        void checkCarriers()
        {
            QMap<QByteArray, QPair<const char *, trelk_instructions_e>> carriers;
            auto visit = [&](const char *side, const trelk_tree &tree) {
                for (const auto &e : tree.entries()) {
                    const trelk_instructions_e ins = e->instruction;
                    if (ins == TRELK_INSTRUCTION_EVAL || ins == TRELK_INSTRUCTION_EVAL_RENAME || ins == TRELK_INSTRUCTION_STAT_ERROR)
                        fail(side, *e, QStringLiteral("is left with an internal instruction"));
                    if (ins == TRELK_INSTRUCTION_NONE)
                        continue;
                    const QByteArray key = ins == TRELK_INSTRUCTION_RENAME ? e->renamePath
                                                                           : placeAfterRenames(_ctx, &tree == &_ctx->local, e->path);
                    if (ins == TRELK_INSTRUCTION_RENAME && key.isEmpty())
                        fail(side, *e, QStringLiteral("renames without a target"));
                    const auto it = carriers.constFind(key);
                    if (it != carriers.constEnd()
                        && !(it->second == TRELK_INSTRUCTION_IGNORE && ins == TRELK_INSTRUCTION_IGNORE)) {
                        fail(side, *e, QStringLiteral("shares the item %1 with %2 %3")
                                           .arg(QString::fromUtf8(key), QLatin1String(it->first), QLatin1String(instructionName(it->second))));
                    }
                    carriers.insert(key, qMakePair(side, ins));
                }
            };
            visit("L", _ctx->local);
            visit("R", _ctx->remote);
        }

        const trelk_file_stat_s *before(bool local, const QByteArray &path) const
        {
            const auto &side = local ? _in.local : _in.remote;
            const auto it = side.constFind(path);
            return it == side.constEnd() ? nullptr : &it.value();
        }

        // One side's entry (@p local) at the place a move of the other side goes to, as it was before; found also
        // under its name before the plan renames a folder above it on its own side (a file moved on inside a folder
        // the other side moved goes to the folder's new place).
        const trelk_file_stat_s *atMoveTarget(bool local, const QByteArray &target) const
        {
            if (const trelk_file_stat_s *e = before(local, target))
                return e;
            const QByteArray old = throughRenamedFolder(local ? _ctx->local : _ctx->remote, target, false);
            return old.isNull() ? nullptr : before(local, old);
        }

        // The other side's entry that the one at @p path of one side (@p local) meets, as it was before.
        const trelk_file_stat_s *counterpart(bool local, const QByteArray &path) const
        {
            if (const trelk_file_stat_s *same = before(!local, path))
                return same;
            const QByteArray place = counterpartPath(_ctx, local, path);
            if (place == path)
                return nullptr;
            // Found through a moved folder, an entry the plan moves away itself, or with a folder of its own inside
            // the moved one, is gone before this one comes.
            const trelk_tree &other = local ? _ctx->remote : _ctx->local;
            for (QByteArray p = place; !p.isEmpty(); p.truncate(qMax(0, p.lastIndexOf('/')))) {
                const trelk_file_stat_s *e = other.findFile(p);
                if (e && e->instruction == TRELK_INSTRUCTION_RENAME && path == e->renamePath + place.mid(p.size()))
                    break; // the move it was found through
                if (renamedAway(other, p))
                    return nullptr;
            }
            return before(!local, place);
        }

        // What an instruction on a local entry does to the server (Up) or the local disk (Down).
        void checkLocal(const trelk_file_stat_s &e)
        {
            const SyncJournalFileRecord *j = record(e.path);
            const trelk_file_stat_s *remoteBefore = counterpart(true, e.path);
            QByteArray offender;
            switch (e.instruction) {
            case TRELK_INSTRUCTION_REMOVE: // deletes the local entry and everything below it
                if (!subtreeUnchanged(_in.local, e.path, true, &offender))
                    fail("L", e, QStringLiteral("deletes the local change at %1").arg(QString::fromUtf8(offender)));
                break;
            case TRELK_INSTRUCTION_RENAME: { // moves the local entry to the server's new place
                const trelk_file_stat_s *l = before(true, e.path);
                if (!l || !localUnchanged(*l, j))
                    fail("L", e, QStringLiteral("moves a changed local entry"));
                if (before(true, e.renamePath))
                    fail("L", e, QStringLiteral("moves onto an existing local entry"));
                const trelk_file_stat_s *target = atMoveTarget(false, e.renamePath);
                if (!target)
                    fail("L", e, QStringLiteral("moves to a place the server does not have"));
                else if (j && target->type != ItemTypeDirectory && !remoteUnchanged(*target, j))
                    fail("L", e, QStringLiteral("records the server's new content over the old one"));
                break;
            }
            case TRELK_INSTRUCTION_NEW: // creates it on the server, or replaces what the server did not change
                if (remoteBefore && !(remoteBefore->type == ItemTypeDirectory && e.type == ItemTypeDirectory)
                    && !remoteUnchanged(*remoteBefore, j))
                    fail("L", e, QStringLiteral("uploads over an entry the server has"));
                break;
            case TRELK_INSTRUCTION_SYNC: // overwrites the server's file
                if (!remoteBefore || !remoteUnchanged(*remoteBefore, j))
                    fail("L", e, QStringLiteral("overwrites the server's change"));
                break;
            case TRELK_INSTRUCTION_TYPE_CHANGE: // replaces the server's entry and all below it
                if (!subtreeUnchanged(_in.remote, e.path, false, &offender))
                    fail("L", e, QStringLiteral("replaces the server's change at %1").arg(QString::fromUtf8(offender)));
                break;
            case TRELK_INSTRUCTION_UPDATE_METADATA: {
                const trelk_file_stat_s *l = before(true, e.path);
                if (!l || !localUnchanged(*l, j) || !remoteBefore || !remoteUnchanged(*remoteBefore, j))
                    fail("L", e, QStringLiteral("records metadata over a content change"));
                break;
            }
            case TRELK_INSTRUCTION_CONFLICT:
                fail("L", e, QStringLiteral("conflicts belong on the server's entry"));
                break;
            default:
                break;
            }
        }

        void checkRemote(const trelk_file_stat_s &e)
        {
            const SyncJournalFileRecord *j = record(e.path);
            const trelk_file_stat_s *localBefore = counterpart(false, e.path);
            QByteArray offender;
            switch (e.instruction) {
            case TRELK_INSTRUCTION_REMOVE: // deletes it on the server, with everything below
                if (!subtreeUnchanged(_in.remote, e.path, false, &offender))
                    fail("R", e, QStringLiteral("deletes the server's change at %1").arg(QString::fromUtf8(offender)));
                break;
            case TRELK_INSTRUCTION_RENAME: {
                // A server folder moves with everything in it, the entries the client ignores included.
                const trelk_file_stat_s *r = before(false, e.path);
                const bool folderMove = r && j && r->type == ItemTypeDirectory && j->type == ItemTypeDirectory
                    && r->instruction != TRELK_INSTRUCTION_IGNORE && r->instruction != TRELK_INSTRUCTION_ERROR;
                if (!r || !(folderMove || remoteUnchanged(*r, j)))
                    fail("R", e, QStringLiteral("moves a changed server entry"));
                if (before(false, e.renamePath))
                    fail("R", e, QStringLiteral("moves onto an existing server entry"));
                if (!atMoveTarget(true, e.renamePath))
                    fail("R", e, QStringLiteral("moves to a place the local side does not have"));
                break;
            }
            case TRELK_INSTRUCTION_NEW: // downloads it or creates the folder locally
                if (localBefore && !(localBefore->type == ItemTypeDirectory && e.type == ItemTypeDirectory))
                    fail("R", e, QStringLiteral("downloads over an existing local entry"));
                break;
            case TRELK_INSTRUCTION_SYNC:
                if (!localBefore || !localUnchanged(*localBefore, j))
                    fail("R", e, QStringLiteral("overwrites the local change"));
                break;
            case TRELK_INSTRUCTION_TYPE_CHANGE:
                if (!subtreeUnchanged(_in.local, e.path, true, &offender))
                    fail("R", e, QStringLiteral("replaces the local change at %1").arg(QString::fromUtf8(offender)));
                break;
            case TRELK_INSTRUCTION_UPDATE_METADATA:
                if (e.type != ItemTypeDirectory) {
                    const trelk_file_stat_s *r = before(false, e.path);
                    const bool remoteSame = r && j && r->type == j->type
                        && (r->etag == j->etag || (!j->checksumHeader.isEmpty() && r->checksumHeader == j->checksumHeader));
                    if (!localBefore || !localUnchanged(*localBefore, j) || !remoteSame)
                        fail("R", e, QStringLiteral("records metadata over a content change"));
                }
                break;
            default: // CONFLICT keeps both versions; IGNORE and ERROR touch nothing
                break;
            }
        }
    };

} // namespace

QByteArray placeAfterRenames(const trelk_s *ctx, bool local, const QByteArray &path)
{
    const QByteArray placed = throughRenamedFolder(local ? ctx->local : ctx->remote, path, true);
    return placed.isNull() ? path : placed;
}

QByteArray counterpartPath(const trelk_s *ctx, bool local, const QByteArray &path)
{
    const QByteArray placed = placeAfterRenames(ctx, local, path);
    if (placed != path)
        return placed;
    const QByteArray before = throughRenamedFolder(local ? ctx->remote : ctx->local, path, false);
    return before.isNull() ? path : before;
}

TrelkInput captureInput(const trelk_s *ctx, const std::vector<SyncJournalFileRecord> &journal)
{
    TrelkInput in;
    for (const auto &e : ctx->local.entries())
        in.local.insert(e->path, *e);
    for (const auto &e : ctx->remote.entries())
        in.remote.insert(e->path, *e);
    for (const auto &r : journal)
        in.journal.insert(r.path, r);
    return in;
}

QStringList checkOutcome(const TrelkInput &before, const trelk_s *ctx)
{
    return Checker(before, ctx).run();
}

QString describeInstructions(const trelk_s *ctx)
{
    QStringList parts;
    auto visit = [&parts](const char *side, const trelk_tree &tree) {
        for (const auto &e : tree.entries()) {
            if (e->instruction == TRELK_INSTRUCTION_NONE)
                continue;
            QString part = QStringLiteral("%1:%2:%3").arg(QLatin1String(side), QString::fromUtf8(e->path),
                QLatin1String(instructionName(e->instruction)));
            if (e->instruction == TRELK_INSTRUCTION_RENAME)
                part += QLatin1Char('>') + QString::fromUtf8(e->renamePath);
            parts << part;
        }
    };
    visit("L", ctx->local);
    visit("R", ctx->remote);
    return parts.join(QLatin1Char(' '));
}

} // namespace Test
} // namespace KZM
