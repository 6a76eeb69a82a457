#include "propagateremotedeleteencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "corbelle.sync.propagator.remove.encrypted", QtInfoMsg)

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item,
    QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's get the Id from it.";
    auto job = new LsColJob(_propagator->account(), EncryptedFolder::remoteFolderOf(_propagator, _item->file), this);
    job->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &PropagateRemoteDeleteEncrypted::slotFolderEncryptedIdReceived);
    connect(job, &LsColJob::finishedWithError, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedIdReceived(const QStringList &list)
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Received id of folder, trying to lock it so we can prepare the metadata";
    auto job = qobject_cast<LsColJob *>(sender());
    const QByteArray folderId = job && !list.isEmpty() ? job->_folderInfos.value(list.first()).fileId : QByteArray();
    if (!EncryptedFolder::isUsableFileId(folderId))
        return taskFailed();
    _lockFirstTry.start();
    slotTryLock(folderId);
}

void PropagateRemoteDeleteEncrypted::slotTryLock(const QByteArray &folderId)
{
    auto job = new LockEncryptFolderApiJob(_propagator->account(), folderId, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, [this, folderId](const QByteArray &, int httpCode) {
        // A lock held by another change of the folder is waited for, within the uploads' limit.
        if ((httpCode == 403 || httpCode == 423) && _lockFirstTry.elapsed() < PropagateUploadEncrypted::lockRetryLimitMs) {
            QTimer::singleShot(PropagateUploadEncrypted::lockFailureDelayMs, this, [this, folderId] { slotTryLock(folderId); });
            return;
        }
        taskFailed();
    });
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    _folderLocked = true;
    _folderToken = token;
    _folderId = folderId;
    auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata Received, Preparing it for the new file.";
    FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);

    // The entry is the one of the name the file has on the server.
    const QString remoteName = QFileInfo(_item->encryptedFileName).fileName();
    bool found = false;
    EncryptedFile entry;
    for (const EncryptedFile &file : metadata.files()) {
        if (file.encryptedFilename == remoteName) {
            entry = file;
            found = true;
            break;
        }
    }
    if (!found) {
        unlockFolder();
        return;
    }
    metadata.removeEncryptedFile(entry);
    const QByteArray document = metadata.encryptedMetadata();
    if (document.isEmpty())
        return taskFailed();
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
    auto job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken);
    connect(job, &UpdateMetadataApiJob::success, this, &PropagateRemoteDeleteEncrypted::unlockFolder);
    connect(job, &UpdateMetadataApiJob::error, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    job->start();
}

void PropagateRemoteDeleteEncrypted::unlockFolder()
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Unlocking folder" << _folderId;
    auto job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this] {
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder successfully unlocked" << _folderId;
        _folderLocked = false;
        finish(!_failed);
    });
    // A refused unlock is not tried again: the step ends, and the server's lock stays the server's business.
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int httpCode) {
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Unlocking" << _folderId << "failed:" << httpCode;
        finish(false);
    });
    job->start();
}

void PropagateRemoteDeleteEncrypted::taskFailed()
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Task failed of job" << sender();
    _failed = true;
    if (_folderLocked)
        unlockFolder();
    else
        finish(false);
}

void PropagateRemoteDeleteEncrypted::finish(bool success)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(success);
}

} // namespace KZM
