/*
 * Keeps the sorted arrays that both halves of a sync run are looked up in: a tree of owned entries
 * and the journal's records. One path order, in which a folder is followed directly by its whole
 * contents, underlies everything. It lets lookups be binary searches, makes a subtree one
 * contiguous range and lets two lists be merged in a single pass. The journal has to go through
 * sortJournal() before it is searched, while a tree keeps its order on insertion and expects
 * merge() to be given sorted entries.
 */
#include "trelk_p.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// "/" sorts before every other byte; otherwise plain unsigned byte order.
inline int byteRank(uchar c)
{
    // The shift by one keeps byte 0 from tying with "/". Plain byte order would put "a-b" (0x2D)
    // between "a" and "a/b" (0x2F) and so split a folder from its contents.
    return c == '/' ? 0 : int(c) + 1;
}

} // namespace

int trelk_path_compare(const char *a, int na, const char *b, int nb)
{
    const int n = std::min(na, nb);
    int i = 0;
    // Eight bytes at a time up to the first difference: paths share long prefixes.
    for (; i + 8 <= n; i += 8) {
        quint64 wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        if (wa != wb) {
            // Read as little-endian, the first byte in memory is the lowest, so the lowest set bit
            // of the XOR lies in the first differing byte. A first difference in byte 3 gives 24
            // to 31 trailing zeros, and dividing by 8 gives 3.
            const quint64 bits = qFromLittleEndian(wa) ^ qFromLittleEndian(wb);
            const int at = i + int(qCountTrailingZeroBits(bits) / 8);
            return byteRank(uchar(a[at])) - byteRank(uchar(b[at]));
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i])
            return byteRank(uchar(a[i])) - byteRank(uchar(b[i]));
    }
    // One path is a prefix of the other here; the shorter sorts first, which puts a folder before
    // its contents.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int trelk_path_compare(const QByteArray &a, const QByteArray &b)
{
    // Entries of both trees and the journal's records mostly share one path: equal without reading it.
    if (const_cast<QByteArray &>(a).data_ptr() == const_cast<QByteArray &>(b).data_ptr())
        return 0;
    return trelk_path_compare(a.constData(), a.size(), b.constData(), b.size());
}

bool trelk_path_is_below(const QByteArray &path, const QByteArray &dir)
{
    if (dir.isEmpty())
        return !path.isEmpty();
    // The size test must come first, as it keeps at() in range. The "/" test keeps "ab" from
    // counting as below "a".
    return path.size() > dir.size() && path.at(dir.size()) == '/' && path.startsWith(dir);
}

trelk_tree::trelk_tree() = default;
trelk_tree::~trelk_tree()
{
    clear();
}
trelk_tree::trelk_tree(trelk_tree &&) noexcept = default;
trelk_tree &trelk_tree::operator=(trelk_tree &&) noexcept = default;

trelk_file_stat_s *trelk_tree::findFile(const QByteArray &path) const
{
    const auto it = std::lower_bound(_entries.begin(), _entries.end(), path,
        [](const std::unique_ptr<trelk_file_stat_s> &e, const QByteArray &p) { return trelk_path_compare(e->path, p) < 0; });
    if (it != _entries.end() && (*it)->path == path)
        return it->get();
    return nullptr;
}

trelk_file_stat_s *trelk_tree::insert(std::unique_ptr<trelk_file_stat_s> entry)
{
    if (!entry)
        return nullptr;
    // Entries arriving in path order are appended without a search or a shift. Growth of the
    // vector moves only the owning pointers, so entry addresses handed out earlier stay valid.
    if (_entries.empty() || trelk_path_compare(_entries.back()->path, entry->path) < 0) {
        _entries.push_back(std::move(entry));
        return _entries.back().get();
    }
    const auto it = std::lower_bound(_entries.begin(), _entries.end(), entry->path,
        [](const std::unique_ptr<trelk_file_stat_s> &e, const QByteArray &p) { return trelk_path_compare(e->path, p) < 0; });
    // The entry already in the tree wins; the rejected one is destroyed with the parameter.
    if (it != _entries.end() && (*it)->path == entry->path)
        return nullptr;
    return _entries.insert(it, std::move(entry))->get();
}

// Linear merge of two lists that are each in path order without duplicates: a, c merged with b, c
// gives a, b, c.
void trelk_tree::merge(Entries entries)
{
    if (_entries.empty()) {
        _entries = std::move(entries);
        return;
    }
    Entries merged;
    merged.reserve(_entries.size() + entries.size());
    auto a = _entries.begin();
    auto b = entries.begin();
    while (a != _entries.end() && b != entries.end()) {
        const int cmp = trelk_path_compare((*a)->path, (*b)->path);
        if (cmp > 0) {
            merged.push_back(std::move(*b++));
            continue;
        }
        if (cmp == 0)
            ++b; // the tree's entry stays
        merged.push_back(std::move(*a++));
    }
    std::move(a, _entries.end(), std::back_inserter(merged));
    std::move(b, entries.end(), std::back_inserter(merged));
    _entries = std::move(merged);
}

void trelk_tree::clear()
{
    trelk_release_backwards(&_entries);
    // Swapping with a temporary also gives the vector's memory back, which its own clear() need
    // not do.
    Entries().swap(_entries);
}

void trelk_tree::removeIf(const std::function<bool(const trelk_file_stat_s &)> &drop)
{
    _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                       [&drop](const std::unique_ptr<trelk_file_stat_s> &e) { return drop(*e); }),
        _entries.end());
}

const KZM::SyncJournalFileRecord *trelk_run::findRecord(const QByteArray &path) const
{
    const auto it = std::lower_bound(journal.begin(), journal.end(), path,
        [](const KZM::SyncJournalFileRecord &r, const QByteArray &p) { return trelk_path_compare(r.path, p) < 0; });
    if (it != journal.end() && it->path == path)
        return &*it;
    return nullptr;
}

// The range starts as recordsBelow(dir) and its start moves forward with each call, so names must
// be asked in ascending order: an earlier name would no longer be found.
const KZM::SyncJournalFileRecord *trelk_run::findChildRecord(const QByteArray &dir, const char *name, int nameSize,
    std::pair<size_t, size_t> *range) const
{
    // Records below dir all start with "dir/": only what follows is compared.
    const int skip = dir.isEmpty() ? 0 : dir.size() + 1;
    const auto less = [&](size_t i) {
        const QByteArray &p = journal[i].path;
        return trelk_path_compare(p.constData() + skip, p.size() - skip, name, nameSize) < 0;
    };
    // Children asked in path order are mostly found at or just after the last place: gallop from there.
    size_t lo = range->first;
    size_t hi = range->second;
    // Steps double from the last place: with lo at 10 and the target at 15, probes at 11 and 13
    // are less and 17 is not, leaving 14 to 17 for the binary search.
    if (lo < hi && less(lo)) {
        size_t known = lo; // less(known)
        for (size_t step = 1;; step *= 2) {
            const size_t probe = known + step;
            if (probe >= hi)
                break;
            if (!less(probe)) {
                hi = probe;
                break;
            }
            known = probe;
        }
        lo = known + 1;
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (less(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    // Stored on a miss too, so the next name resumes here.
    range->first = lo;
    if (lo >= range->second)
        return nullptr;
    const QByteArray &p = journal[lo].path;
    if (p.size() - skip != nameSize || std::memcmp(p.constData() + skip, name, size_t(nameSize)) != 0)
        return nullptr;
    return &journal[lo];
}

std::pair<size_t, size_t> trelk_run::recordsBelow(const QByteArray &dir) const
{
    if (dir.isEmpty())
        return { 0, journal.size() };
    // Everything below "dir" sorts after "dir" and before the first path that is not below it.
    const auto first = std::upper_bound(journal.begin(), journal.end(), dir,
        [](const QByteArray &p, const KZM::SyncJournalFileRecord &r) { return trelk_path_compare(p, r.path) < 0; });
    // Relies on the records below dir being contiguous from first; with none, both ends are equal
    // and the range is empty.
    const auto last = std::partition_point(first, journal.end(),
        [&dir](const KZM::SyncJournalFileRecord &r) { return trelk_path_is_below(r.path, dir); });
    return { size_t(first - journal.begin()), size_t(last - journal.begin()) };
}

trelk_run::~trelk_run()
{
    trelk_release_backwards(&journal);
}

void trelk_run::sortJournal()
{
    // Callers can also drop a record by clearing its path before calling this, as moveRecords()
    // does.
    journal.erase(std::remove_if(journal.begin(), journal.end(),
                      [](const KZM::SyncJournalFileRecord &r) { return r.path.isEmpty(); }),
        journal.end());
    const auto less = [](const KZM::SyncJournalFileRecord &a, const KZM::SyncJournalFileRecord &b) {
        return trelk_path_compare(a.path, b.path) < 0;
    };
    if (!std::is_sorted(journal.begin(), journal.end(), less))
        std::sort(journal.begin(), journal.end(), less);
    // A database keyed by path holds no duplicates; keep the first if one ever does.
    journal.erase(std::unique(journal.begin(), journal.end(),
                      [](const KZM::SyncJournalFileRecord &a, const KZM::SyncJournalFileRecord &b) { return a.path == b.path; }),
        journal.end());
}
