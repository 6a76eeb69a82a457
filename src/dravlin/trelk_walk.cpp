#include "trelk_p.h"

namespace {

// Visits every entry of @p tree in path order, pairing it with the entry of the same path in @p other.
int walk(trelk_tree &tree, trelk_tree &other, const trelk_treewalk_visitor &visitor)
{
    if (!visitor)
        return -1;
    const auto &entries = tree.entries();
    const auto &others = other.entries();
    size_t k = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        trelk_file_stat_s *cur = entries[i].get();
        while (k < others.size() && trelk_path_compare(others[k]->path, cur->path) < 0)
            ++k;
        trelk_file_stat_s *match = (k < others.size() && others[k]->path == cur->path) ? others[k].get() : nullptr;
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
