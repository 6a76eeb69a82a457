#include "propagateremotedeleteencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "corbelle.sync.propagator.remove.encrypted", QtInfoMsg)

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item,
    QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
    , _folderLock(propagator->account())
{
    connect(&_folderLock, &EncryptedFolderLock::locked, this,
        &PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully);
    connect(&_folderLock, &EncryptedFolderLock::lockFailed, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    connect(&_folderLock, &EncryptedFolderLock::released, this, [this] {
        if (_stopped) {
            emit folderUnlocked();
            return;
        }
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder successfully unlocked" << _folderId;
        finish(!_failed);
    });
}

void PropagateRemoteDeleteEncrypted::start()
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's get the Id from it.";
    _remoteFolder = EncryptedFolder::remoteFolderOf(_propagator, *_item);
    _remoteName = QFileInfo(_item->encryptedFileName).fileName();
    auto job = new LsColJob(_propagator->account(), _remoteFolder, this);
    job->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingIterated, this, [this](const QString &name, const QMap<QString, QString> &) {
        if (name.mid(name.lastIndexOf(QLatin1Char('/')) + 1) == _remoteName)
            _listed = true;
    });
    connect(job, &LsColJob::directoryListingSubfolders, this, &PropagateRemoteDeleteEncrypted::slotFolderEncryptedIdReceived);
    connect(job, &LsColJob::finishedWithError, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedIdReceived(const QStringList &list)
{
    if (_stopped)
        return;
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Received id of folder, trying to lock it so we can prepare the metadata";
    auto job = qobject_cast<LsColJob *>(sender());
    const QByteArray folderId = job && !list.isEmpty() ? job->_folderInfos.value(list.first()).fileId : QByteArray();
    if (!EncryptedFolder::isUsableFileId(folderId))
        return taskFailed();
    slotTryLock(folderId);
}

void PropagateRemoteDeleteEncrypted::slotTryLock(const QByteArray &folderId)
{
    // A lock held by another change of the folder is waited for, within the lock's limit.
    _folderLock.setJournal(_propagator->_journal, _remoteFolder);
    _folderLock.lock(folderId);
}

void PropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    _folderToken = token;
    _folderId = folderId;
    auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &PropagateRemoteDeleteEncrypted::taskFailed);
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    if (_stopped)
        return;
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata Received, Preparing it for the new file.";
    _metadata = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);

    // The entry is the one of the name the file has on the server.
    const QString plainName = _item->file.mid(_item->file.lastIndexOf(QLatin1Char('/')) + 1);
    for (const EncryptedFile &file : _metadata->files()) {
        if (file.encryptedFilename == _remoteName && !_named) {
            _entry = file;
            _named = true;
        }
        if (file.filename == plainName)
            _namedInPlain = true;
    }
    // The file goes first, then its entry: an entry without its file is a leftover that harms nothing, a file
    // without its entry could never be read again.
    finish(true);
}

void PropagateRemoteDeleteEncrypted::forgetFile()
{
    if (_stopped)
        return;
    if (!_named || !_metadata) {
        emit forgotten(true);
        return;
    }
    _metadata->removeEncryptedFile(_entry);
    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty()) {
        emit forgotten(false);
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
    auto job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken);
    connect(job, &UpdateMetadataApiJob::success, this, [this] {
        if (!_stopped)
            emit forgotten(true);
    });
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "The metadata of" << _remoteFolder << "still names the deleted"
                                                    << _remoteName << httpStatus;
        if (!_stopped)
            emit forgotten(false);
    });
    job->start();
}

void PropagateRemoteDeleteEncrypted::unlockFolder()
{
    if (_stopped)
        return;
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Unlocking folder" << _folderId;
    // The lock asks the server again a few times; what it cannot give back the next run does.
    if (!_folderLock.release())
        finish(!_failed);
}

void PropagateRemoteDeleteEncrypted::taskFailed()
{
    if (_stopped)
        return;
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Task failed of job" << sender();
    _failed = true;
    unlockFolder();
}

bool PropagateRemoteDeleteEncrypted::stop()
{
    _stopped = true;
    return _folderLock.release();
}

void PropagateRemoteDeleteEncrypted::finish(bool success)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(success);
}

} // namespace KZM
