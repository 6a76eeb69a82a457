#pragma once

// The sync core's run over one sync folder: the context, the two trees, discovery (update), the three-way
// reconcile and the tree walks. Included by trelk.h; include that one.

#include "dravlinlib.h"
#include "remotepermissions.h"
#include "trelk.h"

#include <QByteArray>
#include <QSet>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

enum class ExcludeKind; // excludedfiles.h

namespace KZM {
class SyncJournalDb;
}

struct trelk_run;

/**
 * Compares paths byte-wise with "/" sorting before every other byte, so that a folder's contents follow
 * the folder directly and form one contiguous range ("a", "a/x", "a-b"). Negative, zero or positive.
 */
DRAVLIN_EXPORT int trelk_path_compare(const QByteArray &a, const QByteArray &b);

/** True when @p path lies below @p dir ("" is the root and holds everything). */
DRAVLIN_EXPORT bool trelk_path_is_below(const QByteArray &path, const QByteArray &dir);

/** The entries of one side of a run, kept in trelk_path_compare order with unique paths. */
class DRAVLIN_EXPORT trelk_tree
{
public:
    using Entries = std::vector<std::unique_ptr<trelk_file_stat_s>>;

    trelk_tree();
    ~trelk_tree();
    trelk_tree(trelk_tree &&) noexcept;
    trelk_tree &operator=(trelk_tree &&) noexcept;
    Q_DISABLE_COPY(trelk_tree)

    /** The entry of @p path (UTF-8, relative), or null. */
    trelk_file_stat_s *findFile(const QByteArray &path) const;

    /**
     * Takes @p entry into the tree at its place (cheap when it sorts after every entry so far).
     * Returns the stored entry, or null (and drops @p entry) when the path is already there.
     */
    trelk_file_stat_s *insert(std::unique_ptr<trelk_file_stat_s> entry);

    /** Takes @p entries, in path order with unique paths, into the tree; one whose path is there is dropped. */
    void merge(Entries entries);

    const Entries &entries() const { return _entries; }
    size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    void clear();

    /** Removes every entry for which @p drop is true, keeping the order. */
    void removeIf(const std::function<bool(const trelk_file_stat_s &)> &drop);

private:
    Entries _entries;
};

/** Phases of a context's run (the context's phase field). */
enum trelk_phase_e {
    TRELK_PHASE_INIT = 1 << 0, ///< nothing ran since construction or reinitialize()
    TRELK_PHASE_UPDATED = 1 << 1,
    TRELK_PHASE_RECONCILED = 1 << 2,
};

/**
 * The sync core's context of one sync folder, exclusively owned by its engine for the engine's life.
 *
 * Threads: trelk_update() runs on the engine's worker thread. Meanwhile the main thread may only call
 * trelk_request_abort() and, while the worker is blocked inside a remote directory hook, write
 * remoteRootPerms; the hooks write errorString on the worker. Everything else happens on the main thread
 * after the update returned.
 */
struct DRAVLIN_EXPORT trelk_s
{
    /** @p localPath: the folder's absolute path in UTF-8, ending in "/". The journal is not owned. */
    trelk_s(const char *localPath, KZM::SyncJournalDb *journal);
    ~trelk_s();
    Q_DISABLE_COPY(trelk_s)

    /**
     * Drops the trees and everything else of the last run (phase, status, status text, renames, root
     * permissions) and keeps the context usable for the next one. Hooks, flags, user data and an abort
     * request stay.
     */
    void reinitialize();

    /**
     * reinitialize(), handing the last run's trees and journal snapshot to the caller instead of freeing
     * them: they are freed when the returned object is destroyed, on whichever thread drops it last.
     */
    std::shared_ptr<void> takeRunAndReinitialize();

    struct Hooks
    {
        /** Called for every local directory read from the disk, with its absolute path. */
        void (*directoryReported)(bool local, const char *dirUrl, void *userdata) = nullptr;
        void *directoryReportedData = nullptr;

        /**
         * Selective sync, both called with selectiveSyncData and a folder path (relative, no trailing "/").
         * isBlackListed true: the remote folder is not synchronised (left out with everything below).
         * checkNewFolder is asked for each remote folder new to the client; true: leave it out likewise.
         */
        bool (*isBlackListed)(void *data, const QByteArray &path) = nullptr;
        bool (*checkNewFolder)(void *data, const QByteArray &path, KZM::RemotePermissions perms,
            const QByteArray &owner) = nullptr;
        void *selectiveSyncData = nullptr;

        /**
         * Remote directory reading, all called with remoteDirData. openRemoteDir gets the directory's path
         * relative to the folder's remote root (empty for the root) as the server names it (inside encrypted
         * folders: the random names) and blocks until the listing is in; null means failure, with the thread's
         * errno holding the code and errorString the message. readRemoteDir hands out one entry (name only in
         * path; when the listing named it in plain, its name on the server in encryptedName) that the caller
         * owns, null at the end; closeRemoteDir releases the handle.
         */
        void *(*openRemoteDir)(const char *url, void *data) = nullptr;
        trelk_file_stat_s *(*readRemoteDir)(void *handle, void *data) = nullptr;
        void (*closeRemoteDir)(void *handle, void *data) = nullptr;
        void *remoteDirData = nullptr;

        /**
         * The checksum header of the local file @p absolutePath computed with the type of
         * @p otherChecksumHeader; empty when it cannot be computed. Called on the worker thread.
         */
        QByteArray (*checksum)(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader,
            void *data) = nullptr;
        void *checksumData = nullptr;

        /** The exclusion check of each entry met on either side (ExcludedFiles::trelkTraversalMatchFun()). */
        std::function<ExcludeKind(const QByteArray &relativePath, ItemType type)> exclude;

        /**
         * Asked for each local directory about to be read (relative, "" for the root); false: take its
         * contents from the journal. Unset: everything is read from the disk.
         */
        std::function<bool(const QByteArray &relativeDir)> shouldDiscoverLocally;
    } hooks;

    /** Unchanged remote folders (same ETag as in the journal) may be taken from the journal. */
    bool readRemoteFromJournal = false;
    /** The server keeps conflict copies: they synchronise like other files, with status 1051. */
    bool uploadConflictFiles = false;
    /** Hidden entries (names starting with ".") are ignored on both sides (status 1046). */
    bool ignoreHiddenFiles = false;
    /**
     * Files whose upload a run began and never recorded: the server may hold the content it sent, which the local
     * file need not hold any more.
     */
    QSet<QByteArray> uploadsBegun;

    /** Stored for the engine; the core never reads it. */
    void *userdata = nullptr;

    /** The remote root folder's permissions; null until the main thread sets them from the root listing. */
    KZM::RemotePermissions remoteRootPerms;

    int phase = TRELK_PHASE_INIT;
    trelk_status_codes_e statusCode = TRELK_STATUS_OK;
    /** Text of the last failure (UTF-8); the remote directory hooks write it before failing. */
    QByteArray errorString;
    std::atomic<bool> abortRequested { false };

    const QByteArray localPath;
    KZM::SyncJournalDb *const journal;

    /** Set by trelk_reconcile(): part of the plan waits for a run that must follow this one at once. */
    bool anotherRunNeeded = false;
    /**
     * Set by trelk_reconcile(): recorded folders whose place on the server another folder took. Their recorded
     * ETags must not outlast this run's changes below them: the recorded folder, moved back, shows that ETag again.
     */
    std::vector<QByteArray> foldersReplacedOnServer;

    /** The run's trees; every entry carries its instruction after trelk_reconcile(). */
    trelk_tree local;
    trelk_tree remote;

    /** Run state behind the trees (journal snapshot, renames); internal. */
    std::unique_ptr<trelk_run> run;
};

using trelk_treewalk_visitor = std::function<int(trelk_file_stat_s *cur, trelk_file_stat_s *other)>;

/**
 * Discovery: builds the remote tree (root always listed, through the directory hooks) and the local tree
 * (from the disk, or from the journal where shouldDiscoverLocally says so), each against the journal.
 * It writes the journal only where both sides moved an entry already that the journal still has at its old
 * place (this client's MOVE whose answer was lost): the records go to the new place, as the answer would have
 * had them. Returns 0, or -1 with the status set (1040 after an abort request).
 */
DRAVLIN_EXPORT int trelk_update(trelk_s *ctx);

/** Gives every entry of both trees its instruction. 0, or -1 with the status set. Main thread. */
DRAVLIN_EXPORT int trelk_reconcile(trelk_s *ctx);

/**
 * Calls @p visitor for every entry of that tree in path order, with the other tree's entry of the same
 * path or null; below a folder renamed in this run, where the other side has nothing at that path, with
 * the other tree's entry at the same place after the rename. The visitor may change both entries'
 * instructions. Stops at and returns the first negative result; 0 otherwise.
 */
DRAVLIN_EXPORT int trelk_walk_local_tree(trelk_s *ctx, const trelk_treewalk_visitor &visitor);
DRAVLIN_EXPORT int trelk_walk_remote_tree(trelk_s *ctx, const trelk_treewalk_visitor &visitor);

/** The running or next update fails with 1040. Any thread. */
DRAVLIN_EXPORT void trelk_request_abort(trelk_s *ctx);
/** Clears an abort request. */
DRAVLIN_EXPORT void trelk_resume(trelk_s *ctx);
DRAVLIN_EXPORT void trelk_set_userdata(trelk_s *ctx, void *userdata);

/** The status of the last failed step. */
DRAVLIN_EXPORT trelk_status_codes_e trelk_get_status(trelk_s *ctx);
/** The text of the last failure (UTF-8), or null when there is none. Valid until the context changes. */
DRAVLIN_EXPORT const char *trelk_get_status_string(trelk_s *ctx);

/** How many folder moves the running update has recorded so far (worker thread, from the hooks). */
DRAVLIN_EXPORT int trelk_rename_count(trelk_s *ctx);
/**
 * @p path with the longest recorded moved folder among itself and its parents replaced by that folder's
 * old path; unchanged when none moved.
 */
DRAVLIN_EXPORT QByteArray trelk_rename_adjust_parent_path_source(trelk_s *ctx, const QByteArray &path);

/** Seconds since the epoch of an HTTP date (RFC 1123, RFC 850 or asctime form, GMT); 0 when unparsable. */
DRAVLIN_EXPORT time_t kz_httpdate_parse(const char *date);
