#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "encryptedfoldercheck.h"
#include "kestrumpropagator.h"

#include <QMap>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace KZM {

class SyncJournalDb;

/**
 * One WebDAV MOVE of a path below the account's WebDAV URL (or of an absolute URL) to an absolute server
 * path, with optional extra headers. Reports once with finishedSignal() and then deletes itself; the caller
 * reads the outcome from reply().
 */
class TALLOWMERESYNC_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** @p destination is the absolute, unencoded server path. */
    MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent = nullptr);
    MoveJob(AccountPtr account, const QUrl &url, const QString &destination, QMap<QByteArray, QByteArray> extraHeaders,
        QObject *parent = nullptr);

    /** Adds a request header, sent after "Destination". */
    void addRawHeader(const QByteArray &name, const QByteArray &value) { _extraHeaders.insert(name, value); }

    void start() override;

Q_SIGNALS:
    void finishedSignal();

protected:
    bool finished() override;

private:
    QString _destination;
    QUrl _url; // empty: the path is the source
    QMap<QByteArray, QByteArray> _extraHeaders;
};

/** Renames or moves one file or folder on the server and moves its journal record along. */
class TALLOWMERESYNC_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort(KZM::PropagatorJob::AbortType abortType) override;
    /** A folder move runs alone: what lies inside it is addressed under the new name. */
    JobParallelism parallelism() override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

    /**
     * Rewrites the selective-sync black list after the folder @p from moved to @p to (both relative, without
     * trailing "/"). False only when the list cannot be read.
     */
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

private Q_SLOTS:
    void slotMoveJobFinished();
    void finalize();

private:
    void sendMove();
    void refuseMoveIntoEncryptedFolder();

    QPointer<MoveJob> _job;
    std::unique_ptr<EncryptedFolderCheck> _folderCheck;
};

} // namespace KZM
