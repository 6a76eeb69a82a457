#pragma once

// Checks a reconciled sync-core run against what it started from: one instruction carrier per path, and
// nothing that changed on one side is removed, replaced or overwritten from the other.

#include "syncjournalfilerecord.h"
#include "trelk.h"

#include <QMap>
#include <QStringList>

#include <vector>

namespace KZM {
namespace Test {

    /** The state of a run before the reconcile: both trees and the journal, by path. */
    struct TrelkInput
    {
        QMap<QByteArray, trelk_file_stat_s> local;
        QMap<QByteArray, trelk_file_stat_s> remote;
        QMap<QByteArray, SyncJournalFileRecord> journal;
    };

    TrelkInput captureInput(const trelk_s *ctx, const std::vector<SyncJournalFileRecord> &journal);

    /**
     * Every rule the reconciled trees of @p ctx break, as readable lines; empty when the outcome is sound.
     * Checked: at most one entry per item path (rename target for renames) carries an instruction other
     * than NONE unless both are IGNORE; no EVAL, EVAL_RENAME or STAT_ERROR is left; and no instruction
     * deletes, replaces or overwrites an entry that differs from the journal on the side it acts on.
     */
    QStringList checkOutcome(const TrelkInput &before, const trelk_s *ctx);

    /** "L:a/b:NEW R:c:RENAME>d …": every entry with an instruction, in path order, local first. */
    QString describeInstructions(const trelk_s *ctx);

} // namespace Test
} // namespace KZM
