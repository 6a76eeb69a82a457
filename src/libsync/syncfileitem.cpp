/*
 * Converts sync items to and from journal records and defines the order of items. Paths are
 * QString in an item and UTF-8 bytes in a record, so both directions convert them and copy the
 * other fields unchanged. Direction, status and instruction are not carried over, so an item built
 * from a record starts with their defaults.
 */
#include "syncfileitem.h"

#include "utility.h"

#include <QLoggingCategory>

#include <algorithm>

namespace KZM {

Q_LOGGING_CATEGORY(lcFileItem, "corbelle.sync.fileitem", QtInfoMsg)

SyncFileItem::SyncFileItem()
    : type(ItemTypeSkip)
    , direction(None)
    , serverHasIgnoredFiles(false)
    , hasBlacklistEntry(false)
    , errorMayBeBlacklisted(false)
    , status(NoStatus)
    , isRestoration(false)
{
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecord() const
{
    SyncJournalFileRecord rec;
    rec.path = file.toUtf8();
    rec.modtime = modtime;
    rec.type = type;
    rec.etag = etag;
    rec.fileId = fileId;
    rec.size = size;
    rec.remotePerm = remotePermissions;
    rec.serverHasIgnoredFiles = serverHasIgnoredFiles;
    rec.checksumHeader = checksumHeader;
    rec.encryptedName = encryptedFileName.toUtf8();
    rec.inode = inode;
    return rec;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec = toSyncJournalFileRecord();

    // Entries whose inode the run never learnt: a folder it made, one the server moved.
    trelk_file_stat_s st;
    // On failure the inode copied from the item stays in place, so the caller gets a usable record
    // either way.
    if (trelk_vio_local_stat(localFileName.toUtf8().constData(), &st) == 0) {
        rec.inode = st.inode;
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    return rec;
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec)
{
    auto item = SyncFileItemPtr::create();
    item->file = Utility::fromUtf8Exact(rec.path);
    item->inode = rec.inode;
    item->modtime = rec.modtime;
    item->type = rec.type;
    item->etag = rec.etag;
    item->fileId = rec.fileId;
    item->size = rec.size;
    item->remotePermissions = rec.remotePerm;
    item->serverHasIgnoredFiles = rec.serverHasIgnoredFiles;
    item->checksumHeader = rec.checksumHeader;
    item->encryptedFileName = QString::fromUtf8(rec.encryptedName);
    return item;
}

bool operator<(const SyncFileItem &item1, const SyncFileItem &item2)
{
    // Comparing destinations sorts a renamed item at its new place; the two locals also keep the
    // buffers behind a and b alive.
    const QString d1 = item1.destination();
    const QString d2 = item2.destination();
    const QChar *a = d1.constData();
    const QChar *b = d2.constData();
    const int len1 = d1.size();
    const int len2 = d2.size();
    const int common = std::min(len1, len2);

    int i = 0;
    while (i < common && a[i] == b[i])
        ++i;

    // Must precede the len1 test: equal paths satisfy both, and a strict ordering has to answer
    // false for them.
    if (i == len2) // equal, or d2 is a prefix of d1
        return false;
    if (i == len1) // d1 is a proper prefix of d2
        return true;
    // For "dir/x" and "dir-a" the first difference is at index 3; by plain code units '-' (0x2D)
    // precedes '/' (0x2F), which would put "dir-a" between "dir" and its contents.
    if (a[i] == QLatin1Char('/'))
        return true;
    if (b[i] == QLatin1Char('/'))
        return false;
    return a[i].unicode() < b[i].unicode();
}

} // namespace KZM
