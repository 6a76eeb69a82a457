#include "propagatedownloadencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateuploadencrypted.h"

#include <QFile>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "corbelle.sync.propagator.download.encrypted", QtInfoMsg)

PropagateDownloadEncrypted::PropagateDownloadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item)
    : _propagator(propagator)
    , _item(std::move(item))
    , _info(_item->file)
{
}

void PropagateDownloadEncrypted::start()
{
    checkFolderEncryptedStatus();
}

void PropagateDownloadEncrypted::checkFolderEncryptedStatus()
{
    auto job = new GetFolderEncryptStatusJob(_propagator->account(),
        EncryptedFolder::remoteFolderOf(_propagator, _item->file));
    connect(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived, this,
        &PropagateDownloadEncrypted::folderStatusReceived);
    connect(job, &GetFolderEncryptStatusJob::encryptStatusError, this, &PropagateDownloadEncrypted::folderStatusError);
    job->start();
}

void PropagateDownloadEncrypted::folderStatusReceived(const QString &folder, bool isEncrypted)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Get Folder is Encrypted Received" << folder << isEncrypted;
    if (!isEncrypted) {
        emit folderStatusNotEncrypted();
        return;
    }
    auto job = new LsColJob(_propagator->account(), folder, this);
    job->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &PropagateDownloadEncrypted::checkFolderId);
    connect(job, &LsColJob::finishedWithError, this, &PropagateDownloadEncrypted::folderIdError);
    job->start();
}

void PropagateDownloadEncrypted::folderStatusError(int httpErrorCode)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted status of folder" << httpErrorCode;
    emit failed();
}

void PropagateDownloadEncrypted::folderIdError()
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted metadata of folder";
    emit failed();
}

void PropagateDownloadEncrypted::checkFolderId(const QStringList &list)
{
    auto job = qobject_cast<LsColJob *>(sender());
    const QString folder = list.isEmpty() ? QString() : list.first();
    qCDebug(lcPropagateDownloadEncrypted) << "Received id of folder" << folder;
    const QByteArray fileId = job ? job->_folderInfos.value(folder).fileId : QByteArray();
    if (!EncryptedFolder::isUsableFileId(fileId)) {
        qCWarning(lcPropagateDownloadEncrypted) << "The server listed no usable id for the folder of" << _item->file;
        emit failed();
        return;
    }
    auto metadataJob = new GetMetadataApiJob(_propagator->account(), fileId);
    connect(metadataJob, &GetMetadataApiJob::jsonReceived, this,
        [this](const QJsonDocument &json, int) { checkFolderEncryptedMetadata(json); });
    connect(metadataJob, &GetMetadataApiJob::error, this, [this](const QByteArray &, int httpCode) {
        qCWarning(lcPropagateDownloadEncrypted) << "The folder's metadata could not be fetched:" << httpCode;
        emit failed();
    });
    metadataJob->start();
}

void PropagateDownloadEncrypted::checkFolderEncryptedMetadata(const QJsonDocument &json)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Metadata Received reading"
                                          << trelk_instruction_str(static_cast<trelk_instructions_e>(_item->instruction))
                                          << _item->file << _item->encryptedFileName;
    const FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), -1);
    const QString filename = _item->instruction == TRELK_INSTRUCTION_NEW
        ? _info.fileName()
        : QFileInfo(_item->encryptedFileName).fileName();
    for (const EncryptedFile &file : metadata.files()) {
        if (file.encryptedFilename != filename)
            continue;
        if (!EncryptedFolder::isSafeName(file.filename) || file.encryptionKey.size() != 16
            || file.initializationVector.isEmpty()) {
            qCWarning(lcPropagateDownloadEncrypted) << "The metadata entry of" << filename << "is not usable";
            break;
        }
        _encryptedInfo = file;
        qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
        emit folderStatusEncrypted();
        return;
    }
    qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file"
                                             << _info.fileName();
    emit failed();
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    const QString folder = EncryptedFolder::parentOf(_item->file);
    const QString tmpFileName = createDownloadTmpFileName(_item->file + QLatin1String("_dec"));
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption" << tmpFileName;

    tmpFile.close();
    QFile output(_propagator->getFilePath(tmpFileName));
    if (!EncryptionHelper::fileDecryption(_encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, &tmpFile,
            &output)) {
        // Unverified bytes must never reach the folder.
        output.remove();
        _errorString = tr("The file %1 could not be decrypted.").arg(_item->file);
        return false;
    }
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished" << tmpFile.fileName() << output.fileName();

    if (!tmpFile.remove()) {
        qCDebug(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << tmpFile.errorString();
        _errorString = tmpFile.errorString();
        output.remove();
        return false;
    }
    tmpFile.setFileName(output.fileName());

    _item->encryptedFileName = EncryptedFolder::join(folder, _encryptedInfo.encryptedFilename);
    // A file known under its plain name keeps it; a new one takes the name the metadata gives.
    if (_item->instruction == TRELK_INSTRUCTION_NEW)
        _item->file = EncryptedFolder::join(folder, _encryptedInfo.filename);
    return true;
}

} // namespace KZM
