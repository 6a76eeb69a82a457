#pragma once

// Shared types and constants of the sync core: item types, instructions, status codes, the custom errno
// codes of failed remote listings, the entry record and the local stat helpers.

#include "dravlinlib.h"
#include "remotepermissions.h"

#include <QByteArray>

#include <sys/time.h>

/** Kind of a file-system entry; kept in 0…3 because items store it in three bits. */
enum ItemType {
    ItemTypeFile = 0,
    ItemTypeSoftLink = 1,
    ItemTypeDirectory = 2,
    ItemTypeSkip = 3, ///< not yet known
};

/** What the sync core decided for an entry; a bit flag whose values are shared with the program. */
enum trelk_instructions_e {
    TRELK_INSTRUCTION_NONE = 0,
    TRELK_INSTRUCTION_EVAL = 1 << 0,
    TRELK_INSTRUCTION_REMOVE = 1 << 1,
    TRELK_INSTRUCTION_RENAME = 1 << 2,
    TRELK_INSTRUCTION_NEW = 1 << 3,
    TRELK_INSTRUCTION_CONFLICT = 1 << 4,
    TRELK_INSTRUCTION_IGNORE = 1 << 5,
    TRELK_INSTRUCTION_SYNC = 1 << 6,
    TRELK_INSTRUCTION_STAT_ERROR = 1 << 7,
    TRELK_INSTRUCTION_ERROR = 1 << 8,
    TRELK_INSTRUCTION_TYPE_CHANGE = 1 << 9,
    TRELK_INSTRUCTION_UPDATE_METADATA = 1 << 10,
    TRELK_INSTRUCTION_EVAL_RENAME = 1 << 11,
};

/**
 * Status of a run step (read through trelk_get_status) and of a single entry (its errorStatus).
 * The numbers are fixed: the engine turns each into its own text.
 */
enum trelk_status_codes_e {
    TRELK_STATUS_OK = 0,

    TRELK_STATUS_ERROR = 1024,
    TRELK_STATUS_UNSPECIFIED = 1025,
    TRELK_STATUS_JOURNAL_ERROR = 1026,
    TRELK_STATUS_DISCOVERY_ERROR = 1027,
    TRELK_STATUS_TIMEOUT = 1028,
    TRELK_STATUS_HTTP_ERROR = 1029,
    TRELK_STATUS_PERMISSION_DENIED = 1030,
    TRELK_STATUS_NOT_FOUND = 1031,
    TRELK_STATUS_EXISTS = 1032,
    TRELK_STATUS_NO_SERVER_SPACE = 1033,
    TRELK_STATUS_SERVICE_UNAVAILABLE = 1034,
    TRELK_STATUS_STORAGE_UNAVAILABLE = 1035,
    TRELK_STATUS_OPENDIR_ERROR = 1037,
    TRELK_STATUS_READDIR_ERROR = 1038,
    TRELK_STATUS_ABORTED = 1040,
    TRELK_STATUS_ENTRY_SYMLINK = 1041,
    TRELK_STATUS_ENTRY_EXCLUDED = 1042,
    TRELK_STATUS_ENTRY_INVALID_NAME = 1043,
    TRELK_STATUS_ENTRY_TRAILING_SPACE = 1044,
    TRELK_STATUS_ENTRY_NAME_TOO_LONG = 1045,
    TRELK_STATUS_ENTRY_HIDDEN = 1046,
    TRELK_STATUS_INVALID_CHARACTERS = 1047,
    TRELK_STATUS_ENTRY_STAT_FAILED = 1048,
    TRELK_STATUS_FORBIDDEN = 1049,
    TRELK_STATUS_ENTRY_TOO_DEEP = 1050,
    TRELK_STATUS_ENTRY_CONFLICT_FILE = 1051,
    TRELK_STATUS_ENTRY_UNENCODABLE = 1052,
    /// Stored encrypted, under a name of the server's own, and put outside its encrypted folder by another
    /// client; and the local copy of what was so moved away.
    TRELK_STATUS_ENTRY_ENCRYPTED_OUTSIDE = 1053,
};

/** errno-style codes beyond the system's, handed to the core for a failed remote listing. */
enum trelk_custom_errno_e {
    TRELK_ERRNO_WRONG_CONTENT = 10011, ///< reply not as expected (not XML, missing data)
    TRELK_ERRNO_SERVICE_UNAVAILABLE = 10014, ///< HTTP 503
    TRELK_ERRNO_STORAGE_UNAVAILABLE = 10017, ///< HTTP 503 "Storage not available"
    TRELK_ERRNO_FORBIDDEN = 10018, ///< HTTP 403
};

/**
 * One entry of the local or the remote tree. A default entry has all numbers 0, null permissions,
 * type Skip and empty byte arrays.
 */
struct DRAVLIN_EXPORT trelk_file_stat_s
{
    QByteArray path; ///< UTF-8, relative to the sync folder, no leading "/"
    QByteArray renamePath;
    qint64 modtime = 0; ///< seconds since the epoch
    qint64 size = 0;
    quint64 inode = 0;
    KZM::RemotePermissions remotePerm;
    ItemType type = ItemTypeSkip;
    bool hasIgnoredFiles = false;
    /// Local: discovery read the file to compare it with the record's checksum, for time and size could not
    /// tell (a new inode, a record as new as its file); checksumHeader holds what it found (empty: unreadable).
    bool contentChecked = false;
    QByteArray etag;
    QByteArray fileId;
    QByteArray directDownloadUrl;
    QByteArray directDownloadCookies;
    QByteArray checksumHeader;
    QByteArray encryptedName; ///< the path on the server where it is not path (inside encrypted folders)
    /**
     * A listed file of an encrypted folder: the plain name the folder's metadata gives it; empty when the metadata
     * names it not, or was not read.
     */
    QByteArray metadataName;
    QByteArray owner;
    trelk_status_codes_e errorStatus = TRELK_STATUS_OK;
    trelk_instructions_e instruction = TRELK_INSTRUCTION_NONE;
};

/**
 * Stats the local entry at @p path (UTF-8) without following a final symbolic link and fills modtime,
 * size, inode and type of @p st. Returns 0 on success, -1 on failure (errno set); @p st is then untouched.
 */
DRAVLIN_EXPORT int trelk_vio_local_stat(const char *path, trelk_file_stat_s *st);

/** Sets access (times[0]) and modification time (times[1]) of @p path (UTF-8); 0 on success, else errno is set. */
DRAVLIN_EXPORT int c_utimes(const char *path, const struct timeval times[2]);

/** A label for log lines ("INST_SYNC", …); static storage. */
DRAVLIN_EXPORT const char *trelk_instruction_str(trelk_instructions_e instruction);

/**
 * The status a failed remote listing with errno-style code @p err ends in. The caller decides about an
 * abort first (1040 wins over any code).
 */
DRAVLIN_EXPORT trelk_status_codes_e trelk_status_from_errno(int err);

/** True when a sub-folder listing failing with @p err leaves that sub-tree unknown instead of failing the run. */
DRAVLIN_EXPORT bool trelk_errno_is_soft_for_subfolder(int err);

// The context, the trees and the run steps.
#include "trelk_core.h"
