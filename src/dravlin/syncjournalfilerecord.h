#pragma once

// The records the journal stores and hands out. Plain values; their fields are read and written directly.

#include "dravlinlib.h"
#include "remotepermissions.h"
#include "trelk.h"

#include <QByteArray>
#include <QString>

namespace KZM {

/** The synced state of one file or folder. A default record is invalid (null path). */
class DRAVLIN_EXPORT SyncJournalFileRecord
{
public:
    /** Valid when the path is not empty; a journal look-up without a result leaves it invalid. */
    bool isValid() const { return !path.isEmpty(); }
    bool isDirectory() const { return type == ItemTypeDirectory; }

    /**
     * The number in the server's file id ("00000042kzdev" → "42"): its leading digits without leading
     * zeros, "0" when they are all zeros, empty when the id does not start with a digit.
     */
    QByteArray numericFileId() const;

    /**
     * True when the file's time is not older than the moment the record was written: an edit made in that
     * second keeps both time and size, so only the content tells whether the file is still what the record
     * says. File systems that keep even seconds only (FAT) round such an edit down, so a time one second
     * older than an odd moment counts too. A time still ahead of the clock that the moment already reaches
     * (a file dated in the future, compared before that time) is not: no edit can have kept it yet. False
     * for records of journals that did not keep that moment.
     */
    bool fileAsNewAsRecord() const;

    QByteArray path; ///< UTF-8, relative to the sync folder, no leading "/"
    quint64 inode = 0;
    qint64 modtime = 0; ///< seconds since the epoch
    ItemType type = ItemTypeSkip;
    QByteArray etag; ///< "_invalid_": list the folder again on the server
    QByteArray fileId;
    qint64 size = 0;
    RemotePermissions remotePerm;
    bool serverHasIgnoredFiles = false;
    QByteArray checksumHeader; ///< "TYPE:hexdigest"
    QByteArray encryptedName; ///< UTF-8
    /**
     * When the local state the record holds (inode, time, size) was written, in seconds since the epoch: at
     * the latest the moment of the write, at the earliest the start of the run that read that state; for a
     * compared file dated ahead of that, its own time. 0: not known. Bookkeeping of the journal, not part of
     * the synced state: records compare equal without it.
     */
    qint64 recordedAt = 0;
};

/** A path whose last failure holds back further tries for a while. */
class DRAVLIN_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    enum Category {
        Normal = 0,
        InsufficientRemoteStorage = 1,
    };

    /** Valid when it names a file; entries with an ignore duration of 0 are valid too. */
    bool isValid() const { return !file.isEmpty(); }

    int retryCount = 0;
    QString errorString;
    Category errorCategory = Normal;
    qint64 lastTryModtime = 0;
    QByteArray lastTryEtag;
    qint64 lastTryTime = 0; ///< seconds since the epoch
    qint64 ignoreDuration = 0; ///< seconds
    QString file;
    QString renameTarget;
};

/** A conflict copy and the server version it was made against. */
class DRAVLIN_EXPORT ConflictRecord
{
public:
    bool isValid() const { return !path.isEmpty(); }

    QByteArray path; ///< the conflict copy, relative to the sync folder
    QByteArray baseFileId;
    qint64 baseModtime = -1; ///< -1: not known
    QByteArray baseEtag;
};

DRAVLIN_EXPORT bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b);
inline bool operator!=(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b) { return !(a == b); }
DRAVLIN_EXPORT bool operator==(const SyncJournalErrorBlacklistRecord &a, const SyncJournalErrorBlacklistRecord &b);
inline bool operator!=(const SyncJournalErrorBlacklistRecord &a, const SyncJournalErrorBlacklistRecord &b) { return !(a == b); }
DRAVLIN_EXPORT bool operator==(const ConflictRecord &a, const ConflictRecord &b);
inline bool operator!=(const ConflictRecord &a, const ConflictRecord &b) { return !(a == b); }

} // namespace KZM
