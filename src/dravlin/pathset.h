#pragma once

#include "dravlinlib.h"

#include <QByteArray>
#include <QSet>
#include <QVector>

namespace KZM {

/**
 * A set of UTF-8 paths made for a sync run's seen paths: most are added in byte order (the order the
 * journal keys its records in) and are then kept in a plain sorted list, the rest in a hash. Looking up
 * paths that come in byte order, as the journal's records do, walks that list instead of hashing.
 */
class DRAVLIN_EXPORT PathSet
{
public:
    void reserve(int size) { _ordered.reserve(size); }
    void insert(const QByteArray &path);
    bool contains(const QByteArray &path) const;
    void clear();
    bool isEmpty() const { return _ordered.isEmpty() && _others.isEmpty(); }

    /** Calls @p visit once for every path. */
    template <typename Visitor>
    void forEach(Visitor visit) const
    {
        for (const QByteArray &path : _ordered)
            visit(path);
        for (const QByteArray &path : _others)
            visit(path);
    }

    /** Looks paths up in turn; cheapest when they come in byte order, right in any order. */
    class DRAVLIN_EXPORT Cursor
    {
    public:
        explicit Cursor(const PathSet &set) : _set(set) { }
        bool contains(const QByteArray &path);

    private:
        const PathSet &_set;
        int _at = 0;
    };

private:
    QVector<QByteArray> _ordered; ///< strictly ascending
    QSet<QByteArray> _others; ///< none of them in _ordered
};

} // namespace KZM
