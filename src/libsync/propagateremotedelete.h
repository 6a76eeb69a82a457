#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "kestrumpropagator.h"

#include <QPointer>
#include <QUrl>

namespace KZM {

class PropagateRemoteDeleteEncrypted;

/**
 * One WebDAV DELETE, of a path below the account's WebDAV URL or of an absolute URL. Reports once with
 * finishedSignal() and then deletes itself; the caller reads the outcome from reply().
 */
class TALLOWMERESYNC_EXPORT DeleteJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit DeleteJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit DeleteJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

    void start() override;
    /** The lock token of the encrypted folder the entry lies in, sent as "e2e-token"; none by default. */
    void setFolderToken(const QByteArray &token) { _folderToken = token; }
    /** Deletes only the version with this ETag (sent as "If-Match"); the server answers 412 to any other. */
    void setIfMatch(const QByteArray &etag) { _ifMatch = etag; }

Q_SIGNALS:
    void finishedSignal();

protected:
    bool finished() override;

private:
    QUrl _url; // empty: the path is used
    QByteArray _folderToken;
    QByteArray _ifMatch;
};

/** Removes one file or folder on the server and then its journal records. */
class TALLOWMERESYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort(KZM::PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }

    /** Sends the DELETE of @p fileName, relative to the sync folder's remote path. */
    void createDeleteJob(const QString &fileName);

protected:
    /** The encrypted folder, held for the DELETE, is no longer held for the file once the item is done. */
    void done(SyncFileItem::Status status, const QString &errorString = QString()) override;

private Q_SLOTS:
    void slotDeleteJobFinished();

private:
    void finishDelete();

    QPointer<DeleteJob> _job;
    QPointer<PropagateRemoteDeleteEncrypted> _encryptedStep;
    bool _encryptedStepPrepared = false; ///< the step holds the folder's lock and read its metadata
};

} // namespace KZM
