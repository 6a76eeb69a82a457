#pragma once

#include "tallowmeresynclib.h"

#include "remotepermissions.h"
#include "syncjournalfilerecord.h"
#include "trelk.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

namespace KZM {

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
using SyncFileItemVector = QVector<SyncFileItemPtr>;

/**
 * One file or directory a sync run looks at: what the sync core decided for it, where the change goes,
 * what the entry looks like and, after propagation, how it ended. A plain value; the library and the
 * program read and write its fields directly, so the layout is shared by both.
 */
class TALLOWMERESYNC_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum Direction {
        None = 0,
        Up = 1, ///< towards the server
        Down = 2, ///< towards the local disk
    };
    Q_ENUM(Direction)

    // Stored in four bits; the numbers are read by the program.
    enum Status {
        NoStatus = 0,
        FatalError = 1, ///< the run must stop
        NormalError = 2,
        SoftError = 3, ///< may pass by itself
        Success = 4,
        Conflict = 5,
        FileIgnored = 6,
        FileLocked = 7,
        Restoration = 8, ///< a restoring item that succeeded
        DetailError = 9,
        BlacklistedError = 10, ///< held back by the error blacklist
    };
    Q_ENUM(Status)

    SyncFileItem();

    /** The rename target when there is one, else the path. */
    QString destination() const { return renameTarget.isEmpty() ? file : renameTarget; }
    bool isDirectory() const { return type == ItemTypeDirectory; }

    /**
     * The journal record of this item. @p localFileName is the item's absolute local path and is only
     * stat'ed for the current inode; when that fails the item's own inode is used (and a warning logged).
     * For entries whose inode the run does not know; a transferred file's record is toSyncJournalFileRecord().
     */
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;
    /**
     * The journal record of a file this run wrote, read or compared, with the item's own inode: the job sets it
     * to the inode of that file. Nothing is read from the path: another file may stand there by now, and it
     * must not take the record of content it does not hold.
     */
    SyncJournalFileRecord toSyncJournalFileRecord() const;

    /** A new item with the record's path and metadata; everything else keeps its default. */
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &rec);

    QString file; ///< relative to the sync folder, "/"-separated, no leading "/"
    QString renameTarget; ///< destination of a rename or move, else empty
    QString encryptedFileName; ///< the name on the server inside an end-to-end-encrypted folder

    ItemType type : 3;
    Direction direction : 3;
    bool serverHasIgnoredFiles : 1;
    bool hasBlacklistEntry : 1;
    bool errorMayBeBlacklisted : 1; ///< a failure enters the blacklist whatever its status and HTTP code
    Status status : 4;
    bool isRestoration : 1; ///< undoes a local change the server does not permit
    quint16 httpErrorCode = 0;

    RemotePermissions remotePermissions;
    QString errorString; ///< user-visible reason of an error, ignore or restoration
    QByteArray responseTimestamp; ///< "Date" header of the last server reply for this item
    quint32 affectedItems = 1; ///< how many files the item counts for in the progress totals

    trelk_instructions_e instruction = TRELK_INSTRUCTION_NONE;
    QString originalFile; ///< the path as discovered; kept when a parent move rewrites file

    qint64 modtime = 0; ///< seconds since the epoch
    QByteArray etag;
    qint64 size = 0;
    quint64 inode = 0;
    QByteArray fileId;
    QByteArray checksumHeader; ///< "TYPE:hexdigest"

    // The same path in the other tree (local for a remote entry and the other way round).
    qint64 otherSize = 0;
    qint64 otherModtime = 0;

    QString directDownloadUrl;
    QString directDownloadCookies;
};

/**
 * Item order by destination: "/" sorts before every other character, so a directory's contents directly
 * follow it and come before siblings such as "dir-a" or "dir.b". Case-sensitive, no locale.
 */
TALLOWMERESYNC_EXPORT bool operator<(const SyncFileItem &item1, const SyncFileItem &item2);

} // namespace KZM

Q_DECLARE_METATYPE(KZM::SyncFileItem)
Q_DECLARE_METATYPE(KZM::SyncFileItemPtr)
Q_DECLARE_METATYPE(KZM::SyncFileItemVector)
