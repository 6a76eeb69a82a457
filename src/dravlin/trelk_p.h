#pragma once

// Internal run state of the sync core; not for callers of the library.

#include "syncjournalfilerecord.h"
#include "trelk.h"

#include <QMap>

/** trelk_path_compare() of two byte ranges. */
int trelk_path_compare(const char *a, int na, const char *b, int nb);

/**
 * Empties @p items, the last one first. A run's many small blocks are freed in the reverse order of their
 * making: the allocator hands freed blocks of a size out again last-freed first, so the next run, making its
 * records and entries in the same order, gets them back in that order, lying in memory as close together
 * as they did when they were new (freed first-made first, they came back in reverse and scattered).
 */
template <typename T>
void trelk_release_backwards(std::vector<T> *items)
{
    while (!items->empty())
        items->pop_back();
}

#include <utility>
#include <vector>

struct DRAVLIN_EXPORT trelk_run
{
    trelk_run() = default;
    ~trelk_run();
    Q_DISABLE_COPY(trelk_run)

    /** Every journal file record, read once at the update's start, in trelk_path_compare order. */
    std::vector<KZM::SyncJournalFileRecord> journal;

    /** Remote folder moves seen during the update: new path -> old path. */
    QMap<QByteArray, QByteArray> renamedFolders;

    /** The record of @p path, or null. */
    const KZM::SyncJournalFileRecord *findRecord(const QByteArray &path) const;

    /**
     * The record of the child @p name of @p dir within the index range @p range (records below @p dir), or
     * null; children asked in path order share one range, which this narrows to start at the child's place.
     */
    const KZM::SyncJournalFileRecord *findChildRecord(const QByteArray &dir, const char *name, int nameSize,
        std::pair<size_t, size_t> *range) const;

    /** Index range [first, second) of the records below @p dir ("" for all). */
    std::pair<size_t, size_t> recordsBelow(const QByteArray &dir) const;

    /** Sorts the journal records into path order and drops records with an empty path. */
    void sortJournal();
};
