#include "propagatedownloadencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfoldercheck.h"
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
    _serverFolder = EncryptedFolder::serverFolderOf(_propagator, *_item);
    _remoteFolder = EncryptedFolder::remoteFolderOf(_propagator, _serverFolder);
    if (!_propagator->account()->capabilities().clientSideEncryptionAvaliable()) {
        folderStatusReceived(_remoteFolder, false);
        return;
    }
    auto job = new GetFolderEncryptStatusJob(_propagator->account(), _remoteFolder);
    connect(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived, this,
        &PropagateDownloadEncrypted::folderStatusReceived);
    connect(job, &GetFolderEncryptStatusJob::encryptStatusError, this, &PropagateDownloadEncrypted::folderStatusError);
    job->start();
}

void PropagateDownloadEncrypted::folderStatusReceived(const QString &folder, bool isEncrypted)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Get Folder is Encrypted Received" << folder << isEncrypted;
    if (!isEncrypted) {
        // What lies in a folder the journal knows as encrypted is stored encrypted, whatever the server says.
        const QString known = EncryptedFolderCheck::knownEncryptedAt(_propagator, _remoteFolder);
        if (known.isEmpty()) {
            emit folderStatusNotEncrypted();
            return;
        }
        if (known == _remoteFolder || !_propagator->account()->capabilities().clientSideEncryptionAvaliable())
            return fail(EncryptedFolderCheck::unflaggedText(_propagator, known, tr("nothing is downloaded from it")));
        // A plain folder inside it (another client made it so) holds bytes the server has in plain: they come
        // down as they are, as long as the server still flags the folder the journal knows.
        const auto judge = [this, known](bool knownFlagged) {
            if (!knownFlagged)
                return fail(EncryptedFolderCheck::unflaggedText(_propagator, known, tr("nothing is downloaded from it")));
            emit folderStatusNotEncrypted();
        };
        const auto cached = _propagator->_encryptedFolders.constFind(known);
        if (cached != _propagator->_encryptedFolders.constEnd())
            return judge(cached.value());
        auto job = new GetFolderEncryptStatusJob(_propagator->account(), known);
        connect(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived, this,
            [this, judge](const QString &asked, bool flagged) {
                _propagator->_encryptedFolders.insert(asked, flagged);
                judge(flagged);
            });
        connect(job, &GetFolderEncryptStatusJob::encryptStatusError, this, [this, known](int httpStatus) {
            fail(tr("Whether the folder %1 is encrypted could not be asked on the server (status %2)").arg(known).arg(httpStatus));
        });
        job->start();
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
    fail(tr("Whether the folder %1 is encrypted could not be asked on the server (status %2)")
             .arg(_remoteFolder)
             .arg(httpErrorCode));
}

void PropagateDownloadEncrypted::folderIdError()
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted metadata of folder";
    fail(tr("The encrypted folder %1 could not be listed on the server").arg(_remoteFolder));
}

void PropagateDownloadEncrypted::fail(const QString &text)
{
    qCWarning(lcPropagateDownloadEncrypted) << "Encrypted download of" << _item->file << "failed:" << text;
    _errorString = text;
    emit failed();
}

void PropagateDownloadEncrypted::checkFolderId(const QStringList &list)
{
    auto job = qobject_cast<LsColJob *>(sender());
    const QString folder = list.isEmpty() ? QString() : list.first();
    qCDebug(lcPropagateDownloadEncrypted) << "Received id of folder" << folder;
    const QByteArray fileId = job ? job->_folderInfos.value(folder).fileId : QByteArray();
    if (!EncryptedFolder::isUsableFileId(fileId)) {
        fail(tr("The server listed no usable id for the encrypted folder %1").arg(_remoteFolder));
        return;
    }
    auto metadataJob = new GetMetadataApiJob(_propagator->account(), fileId);
    connect(metadataJob, &GetMetadataApiJob::jsonReceived, this,
        [this](const QJsonDocument &json, int) { checkFolderEncryptedMetadata(json); });
    connect(metadataJob, &GetMetadataApiJob::error, this, [this, metadataJob] {
        fail(tr("The metadata of the encrypted folder %1 could not be fetched: %2")
                 .arg(_remoteFolder, metadataJob->errorString()));
    });
    metadataJob->start();
}

void PropagateDownloadEncrypted::checkFolderEncryptedMetadata(const QJsonDocument &json)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Metadata Received reading"
                                          << trelk_instruction_str(static_cast<trelk_instructions_e>(_item->instruction))
                                          << _item->file << _item->encryptedFileName;
    const FolderMetadata metadata(_propagator->account(), json.toJson(QJsonDocument::Compact), -1);
    const QString filename = _item->instruction == TRELK_INSTRUCTION_NEW && _item->encryptedFileName.isEmpty()
        ? _info.fileName()
        : QFileInfo(_item->encryptedFileName).fileName();
    for (const EncryptedFile &file : metadata.files()) {
        if (file.encryptedFilename != filename)
            continue;
        if (!EncryptedFolder::isSafeName(file.filename) || file.encryptionKey.size() != 16
            || file.initializationVector.isEmpty()) {
            fail(file.filename.isEmpty()
                    ? tr("The entry of the file %1 in the metadata of the encrypted folder %2 cannot be read")
                          .arg(filename, _remoteFolder)
                    : tr("The entry of \"%1\" (the file %2 on the server) in the metadata of the encrypted folder %3 "
                         "cannot be used")
                          .arg(file.filename, filename, _remoteFolder));
            return;
        }
        // The plain name becomes a local path only as a listed name would: the journal's own name, an excluded
        // or a hidden one stays out of the folder.
        const QString plainPath = EncryptedFolder::join(EncryptedFolder::parentOf(_item->file), file.filename);
        const QString excluded = _item->instruction == TRELK_INSTRUCTION_NEW && _propagator->_excludedNameReason
            ? _propagator->_excludedNameReason(plainPath)
            : QString();
        if (!excluded.isEmpty()) {
            _errorStatus = SyncFileItem::FileIgnored;
            fail(tr("The encrypted file is named %1 in its folder's metadata and is not synced: %2")
                     .arg(file.filename, excluded));
            return;
        }
        // A file this device knows under another name on the server got new content under this name since the
        // listing: the next run takes it as the change of that file it is. Where the listing named it already,
        // discovery took it as that file's change, and it comes down (the file was removed here, say).
        SyncJournalFileRecord known;
        if (_item->instruction == TRELK_INSTRUCTION_NEW && _item->file != plainPath
            && _propagator->_journal->getFileRecord(plainPath, &known)
            && known.isValid() && known.type == ItemTypeFile && !known.encryptedName.isEmpty()
            && QFileInfo(QString::fromUtf8(known.encryptedName)).fileName() != filename) {
            _propagator->_anotherSyncNeeded = true;
            _errorStatus = SyncFileItem::SoftError;
            fail(tr("The encrypted file %1 changed on the server during the sync; it is synced again").arg(file.filename));
            return;
        }
        _encryptedInfo = file;
        qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
        emit folderStatusEncrypted();
        return;
    }
    qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file"
                                             << _info.fileName();
    // A new file that no entry names can be read by no one: the content of an upload that has yet to name it, or
    // that was cut short, which its device clears away. It is left out, not failed.
    if (_item->instruction == TRELK_INSTRUCTION_NEW)
        _errorStatus = SyncFileItem::FileIgnored;
    // A file this device knows keeps its plain name in the journal.
    fail(_item->instruction == TRELK_INSTRUCTION_NEW
            ? tr("The metadata of the encrypted folder %1 has no entry for the file %2 on the server")
                  .arg(_remoteFolder, filename)
            : tr("The metadata of the encrypted folder %1 has no entry for %2 (the file %3 on the server)")
                  .arg(_remoteFolder, _info.fileName(), filename));
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    const QString folder = EncryptedFolder::parentOf(_item->file);
    const QString tmpFileName = createDownloadTmpFileName(_item->file + QLatin1String("_dec"), _propagator->getFilePath(QString()));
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

    _item->encryptedFileName = EncryptedFolder::join(_serverFolder, _encryptedInfo.encryptedFilename);
    // A file known under its plain name keeps it; a new one takes the name the metadata gives.
    if (_item->instruction == TRELK_INSTRUCTION_NEW)
        _item->file = EncryptedFolder::join(folder, _encryptedInfo.filename);
    return true;
}

} // namespace KZM
