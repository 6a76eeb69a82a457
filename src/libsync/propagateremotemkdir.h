#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "encryptedfoldercheck.h"
#include "kestrumpropagator.h"

#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace KZM {

class PropagateRemoteMkdirEncrypted;

/**
 * Creates one folder on the server and records it, with the file id the server gave it and, when this job made
 * it, its ETag. Inside an encrypted folder the folder is made encrypted, under a random name.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort(KZM::PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return true; }

    /** Whatever stands at the path on the server is deleted first (a file became a folder locally). */
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

private Q_SLOTS:
    void slotFolderChecked(KZM::EncryptedFolderCheck::Result result);
    void slotStartMkcolJob();
    void slotMkcolJobFinished();
    void propfindResult(const QVariantMap &values);
    void propfindError();
    void success();

private:
    QString remotePath() const;
    void startPlain();

    QPointer<AbstractNetworkJob> _job;
    std::unique_ptr<EncryptedFolderCheck> _folderCheck;
    QString _serverParent; // the folder's folder on the server, relative to the sync folder
    QPointer<PropagateRemoteMkdirEncrypted> _encryptedStep;
    bool _deleteExisting = false;
    bool _createdHere = false; ///< the MKCOL made the folder (201), rather than finding it (405)
    /// The DELETE of what stood in the way failed: a 405 then means it is still there. Empty when it did not.
    QString _deleteError;
    SyncFileItem::Status _deleteStatus = SyncFileItem::NoStatus;
    quint16 _deleteHttpCode = 0;
};

} // namespace KZM
