/*
 * Derives what the journal's records do not store directly: the number in a file id, whether a
 * file's time is too recent to prove it unchanged, and equality.
 */
#include "syncjournalfilerecord.h"

#include <QDateTime>

namespace KZM {

QByteArray SyncJournalFileRecord::numericFileId() const
{
    int end = 0;
    while (end < fileId.size() && fileId.at(end) >= '0' && fileId.at(end) <= '9')
        ++end;
    if (end == 0)
        return QByteArray();
    // Stopping one short of the end keeps a last zero, so "000" gives "0"; for "00000042kzdev"
    // start reaches 6, end is 8.
    int start = 0;
    while (start < end - 1 && fileId.at(start) == '0')
        ++start;
    return fileId.mid(start, end - start);
}

bool SyncJournalFileRecord::fileAsNewAsRecord() const
{
    // With recordedAt 101 the limit is 100, so 100 passes and 99 fails; with 100 it stays 100.
    if (recordedAt == 0 || modtime < recordedAt - recordedAt % 2)
        return false;
    // Times later than the record pass whatever the clock says; the others must have been reached
    // by it.
    return modtime > recordedAt || modtime <= QDateTime::currentSecsSinceEpoch();
}

bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b)
{
    return a.path == b.path && a.inode == b.inode && a.modtime == b.modtime && a.type == b.type
        && a.etag == b.etag && a.fileId == b.fileId && a.size == b.size && a.remotePerm == b.remotePerm
        && a.serverHasIgnoredFiles == b.serverHasIgnoredFiles && a.checksumHeader == b.checksumHeader
        && a.encryptedName == b.encryptedName;
}

bool operator==(const SyncJournalErrorBlacklistRecord &a, const SyncJournalErrorBlacklistRecord &b)
{
    return a.retryCount == b.retryCount && a.errorString == b.errorString && a.errorCategory == b.errorCategory
        && a.lastTryModtime == b.lastTryModtime && a.lastTryEtag == b.lastTryEtag
        && a.lastTryTime == b.lastTryTime && a.ignoreDuration == b.ignoreDuration && a.file == b.file
        && a.renameTarget == b.renameTarget;
}

bool operator==(const ConflictRecord &a, const ConflictRecord &b)
{
    return a.path == b.path && a.baseFileId == b.baseFileId && a.baseModtime == b.baseModtime
        && a.baseEtag == b.baseEtag;
}

} // namespace KZM
