#pragma once

// Helpers of the sync-core tests. The outcome checker compares a reconciled run with what it started from:
// one instruction carrier per path, and nothing that changed on one side is removed, replaced or overwritten
// from the other. A scripted server's listings reach the core through the Listing hooks.

#include "syncjournalfilerecord.h"
#include "trelk.h"

#include <QMap>
#include <QStringList>

#include <deque>
#include <memory>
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
     * Where the entry at @p path of one side (@p local) stands once this run's folder renames are done: below
     * a folder its own side renames, under the folder's new name; else @p path.
     */
    QByteArray placeAfterRenames(const trelk_s *ctx, bool local, const QByteArray &path);

    /**
     * The path at which the other side holds the counterpart of the entry at @p path of one side (@p local):
     * its place after the renames, or, below the new name of a folder the other side renames, the same place
     * under the old name.
     */
    QByteArray counterpartPath(const trelk_s *ctx, bool local, const QByteArray &path);

    /**
     * Every rule the reconciled trees of @p ctx break, as readable lines; empty when the outcome is sound.
     * Checked: at most one entry per item path (rename target for renames, place after the folder renames
     * for the others) carries an instruction other than NONE unless both are IGNORE; no EVAL, EVAL_RENAME or STAT_ERROR is left; and no instruction
     * deletes, replaces or overwrites an entry that differs from the journal on the side it acts on.
     */
    QStringList checkOutcome(const TrelkInput &before, const trelk_s *ctx);

    /** A remote folder's listing as a scripted server hands it to the core's directory hooks. */
    struct Listing
    {
        std::deque<std::unique_ptr<trelk_file_stat_s>> entries;

        /** The hooks for a Listing as the handle: one entry at a time (the core owns it), then null. */
        static trelk_file_stat_s *read(void *handle, void *data);
        static void close(void *handle, void *data);
    };

    /** A short name of an instruction ("NEW", "META", …). */
    const char *instructionName(trelk_instructions_e instruction);

    /** "L:a/b:NEW R:c:RENAME>d …": every entry with an instruction, in path order, local first. */
    QString describeInstructions(const trelk_s *ctx);

} // namespace Test
} // namespace KZM
