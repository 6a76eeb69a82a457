#include "pathset.h"

#include <algorithm>

namespace KZM {

void PathSet::insert(const QByteArray &path)
{
    // Every path in _others is below the last ordered one, so a path above it is new to both.
    if (_ordered.isEmpty() || _ordered.constLast() < path) {
        _ordered.append(path);
        return;
    }
    if (!std::binary_search(_ordered.cbegin(), _ordered.cend(), path))
        _others.insert(path);
}

bool PathSet::contains(const QByteArray &path) const
{
    return std::binary_search(_ordered.cbegin(), _ordered.cend(), path) || _others.contains(path);
}

void PathSet::clear()
{
    // The last one first, as a run frees its records (trelk_release_backwards()); a shared list is not ours
    // to free.
    while (_ordered.isDetached() && !_ordered.isEmpty())
        _ordered.removeLast();
    _ordered.clear();
    _others.clear();
}

bool PathSet::Cursor::contains(const QByteArray &path)
{
    const QVector<QByteArray> &ordered = _set._ordered;
    // Everything before _at is below the path asked last; a path not above that one starts a new search.
    if (_at > 0 && !(ordered.at(_at - 1) < path))
        _at = int(std::lower_bound(ordered.cbegin(), ordered.cend(), path) - ordered.cbegin());
    while (_at < ordered.size() && ordered.at(_at) < path)
        ++_at;
    if (_at < ordered.size() && ordered.at(_at) == path)
        return true;
    return _set._others.contains(path);
}

} // namespace KZM
