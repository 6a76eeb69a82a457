#include "trelk_p.h"

#include <QHash>

namespace {

using FolderMap = QHash<QByteArray, QByteArray>;

// @p path with the longest of its parent folders found in @p folders replaced by what it maps to; a null
// array when none is there.
QByteArray replaceFolder(const FolderMap &folders, const QByteArray &path)
{
    for (int slash = path.lastIndexOf('/'); slash > 0; slash = path.lastIndexOf('/', slash - 1)) {
        const auto it = folders.constFind(path.left(slash));
        if (it != folders.constEnd())
            return it.value() + path.mid(slash);
    }
    return QByteArray();
}

// The folders of @p tree renamed in this run, old path -> new path, or the other way round.
FolderMap renamedFolders(const trelk_tree &tree, bool newToOld)
{
    FolderMap folders;
    for (const auto &e : tree.entries()) {
        if (e->instruction == TRELK_INSTRUCTION_RENAME && e->type == ItemTypeDirectory)
            folders.insert(newToOld ? e->renamePath : e->path, newToOld ? e->path : e->renamePath);
    }
    return folders;
}

// Visits every entry of @p tree in path order, pairing it with the entry of the same path in @p other. An
// entry below a folder renamed in this run pairs with the other side's entry at the same place after the
// rename: below the folder's old name on the side that renames it, below the new name on the other.
int walk(trelk_tree &tree, trelk_tree &other, const trelk_treewalk_visitor &visitor)
{
    if (!visitor)
        return -1;
    const FolderMap renamedHere = renamedFolders(tree, false);
    const FolderMap renamedThere = renamedFolders(other, true);
    const auto &entries = tree.entries();
    const auto &others = other.entries();
    size_t k = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        trelk_file_stat_s *cur = entries[i].get();
        while (k < others.size() && trelk_path_compare(others[k]->path, cur->path) < 0)
            ++k;
        trelk_file_stat_s *match = (k < others.size() && others[k]->path == cur->path) ? others[k].get() : nullptr;
        if (!match && !(renamedHere.isEmpty() && renamedThere.isEmpty())) {
            QByteArray place = replaceFolder(renamedHere, cur->path);
            if (place.isNull())
                place = replaceFolder(renamedThere, cur->path);
            if (!place.isNull())
                match = other.findFile(place);
        }
        const int result = visitor(cur, match);
        if (result < 0)
            return result;
    }
    return 0;
}

} // namespace

int trelk_walk_local_tree(trelk_s *ctx, const trelk_treewalk_visitor &visitor)
{
    return walk(ctx->local, ctx->remote, visitor);
}

int trelk_walk_remote_tree(trelk_s *ctx, const trelk_treewalk_visitor &visitor)
{
    return walk(ctx->remote, ctx->local, visitor);
}
