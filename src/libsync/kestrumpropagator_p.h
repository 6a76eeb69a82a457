#pragma once

// Helpers the propagation jobs share; not part of the library's interface for the program.

#include "tallowmeresynclib.h"

#include "syncfileitem.h"

#include <QByteArray>
#include <QNetworkReply>

namespace KZM {

/** The path under which the journal knows @p item: the path the sync core found it at. */
inline QString journalPath(const SyncFileItem &item)
{
    return item.originalFile.isEmpty() ? item.file : item.originalFile;
}

class SyncJournalDb;

/**
 * The record a rename or move of @p item replaces: under journalPath(), or, below a folder renamed in this run,
 * at the item's rename target, where the folder's rename took the records below it. Invalid when there is none.
 */
SyncJournalFileRecord recordBeforeMove(SyncJournalDb *journal, const SyncFileItem &item);

/**
 * The item status of a failed transfer request: remote host closed -> NormalError; any other network or
 * proxy error (1…199) -> FatalError; HTTP 503 -> FatalError; 423 -> FileLocked and @p anotherSyncNeeded
 * (when given) set to true; 412 -> SoftError; anything else -> NormalError.
 */
TALLOWMERESYNC_EXPORT SyncFileItem::Status classifyError(QNetworkReply::NetworkError nerror, int httpCode,
    bool *anotherSyncNeeded = nullptr);

/**
 * The item status of a request that failed with @p reply (null: one that ended without a reply), as the table
 * above gives it for the reply's error and @p httpCode; but a reply stopped for what it brought (ReplyGuard:
 * too large, trickling, redirected in a loop) says nothing of the connection: NormalError, its item's failure
 * alone. An answer that did not go on in time, or a request held back after one, is the connection's:
 * FatalError, as a time-out. Every propagation job classifies its failed requests here.
 */
TALLOWMERESYNC_EXPORT SyncFileItem::Status classifyError(const QNetworkReply *reply, int httpCode,
    bool *anotherSyncNeeded = nullptr);

/**
 * The error of a request that answered @p reply's status where @p expected was wanted: "Wrong HTTP code
 * returned by server. Expected <expected>, but received "<status> <reason>".".
 */
TALLOWMERESYNC_EXPORT QString wrongHttpCodeError(int expected, const QNetworkReply &reply);

/** The shortest blacklist ignore time in seconds for the raw value of KESTRUM_BLACKLIST_TIME_MIN. */
TALLOWMERESYNC_EXPORT qint64 blacklistMinimumFromEnvironment(const QByteArray &value);

/** The longest blacklist ignore time in seconds for KESTRUM_BLACKLIST_TIME_MAX and the minimum in force. */
TALLOWMERESYNC_EXPORT qint64 blacklistMaximumFromEnvironment(const QByteArray &value, qint64 minimum);

/** The blacklist ignore times of this process, read from the environment on first use. */
TALLOWMERESYNC_EXPORT qint64 minimumBlacklistTime();
TALLOWMERESYNC_EXPORT qint64 maximumBlacklistTime();

/**
 * The ignore duration (seconds) of a new blacklist entry after a failure with @p httpCode, given the
 * duration of the previous entry (0 without one) and the limits in force.
 */
TALLOWMERESYNC_EXPORT qint64 nextBlacklistDuration(qint64 previousDuration, int httpCode, qint64 minimum,
    qint64 maximum);

/**
 * True when @p relativePath exists below @p localDir, but the disk spells the path differently (letter case,
 * a link inside the sync folder). Logs and answers false when nothing exists there.
 */
TALLOWMERESYNC_EXPORT bool localCaseClashOnDisk(const QString &localDir, const QString &relativePath);

/** True for a path relative to the sync folder: not empty, no leading "/", no empty, "." or ".." part. */
TALLOWMERESYNC_EXPORT bool isSafeRelativePath(const QString &path);

/**
 * True when every folder above @p relativePath, below @p localDir, is a real folder or does not exist: no
 * link and no file leads the path elsewhere.
 */
TALLOWMERESYNC_EXPORT bool parentsAreRealFolders(const QString &localDir, const QString &relativePath);

} // namespace KZM
