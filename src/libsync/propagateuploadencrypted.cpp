#include "propagateuploadencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "corbelle.sync.propagator.upload.encrypted", QtInfoMsg)

namespace EncryptedFolder {

    QString parentOf(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

    QString join(const QString &folder, const QString &name)
    {
        if (folder.isEmpty())
            return name;
        if (name.isEmpty())
            return folder;
        return folder + QLatin1Char('/') + name;
    }

    static QString serverPathOf(SyncJournalDb *journal, const QHash<QString, QString> *runNames, const QString &path)
    {
        // The deepest of the path and its folders that has a name of its own on the server gives the start.
        for (QString prefix = path; !prefix.isEmpty(); prefix = parentOf(prefix)) {
            const auto named = runNames ? runNames->constFind(prefix) : QHash<QString, QString>::const_iterator();
            if (runNames && named != runNames->constEnd())
                return named.value() + path.mid(prefix.size());
            SyncJournalFileRecord record;
            if (journal && journal->getFileRecord(prefix, &record) && record.isValid() && !record.encryptedName.isEmpty()
                && record.encryptedName != record.path) {
                return QString::fromUtf8(record.encryptedName) + path.mid(prefix.size());
            }
        }
        return path;
    }

    QString serverPathOf(SyncJournalDb *journal, const QString &path)
    {
        return serverPathOf(journal, nullptr, path);
    }

    QString serverPathOf(const KestrumPropagator *propagator, const QString &path)
    {
        return serverPathOf(propagator->_journal, &propagator->_serverNames, path);
    }

    QString serverFolderOf(const KestrumPropagator *propagator, const SyncFileItem &item)
    {
        // A folder that got its name on the server in this run (made again, say) gives the path: the name the
        // item was recorded with may lie in the folder's old place.
        const QString folder = parentOf(item.file);
        bool namedInThisRun = false;
        for (QString at = folder; !at.isEmpty() && !namedInThisRun; at = parentOf(at))
            namedInThisRun = propagator->_serverNames.contains(at);
        if (!item.encryptedFileName.isEmpty() && !namedInThisRun)
            return parentOf(item.encryptedFileName);
        return serverPathOf(propagator, folder);
    }

    QString remoteFolderOf(const KestrumPropagator *propagator, const QString &folder)
    {
        const QStringList parts = (propagator->_remoteFolder + folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        return parts.join(QLatin1Char('/'));
    }

    QString remoteFolderOf(const KestrumPropagator *propagator, const SyncFileItem &item)
    {
        return remoteFolderOf(propagator, serverFolderOf(propagator, item));
    }

    bool isUsableFileId(const QByteArray &fileId)
    {
        if (fileId.isEmpty() || fileId.size() > 128)
            return false;
        for (const char c : fileId) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return false;
        }
        return true;
    }

    bool isSafeName(const QString &name)
    {
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
            && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
            && name.toUtf8().size() <= 255;
    }

} // namespace EncryptedFolder

PropagateUploadEncrypted::PropagateUploadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item)
    : _propagator(propagator)
    , _item(std::move(item))
    , _folderLock(propagator->account())
{
    connect(&_folderLock, &EncryptedFolderLock::locked, this, &PropagateUploadEncrypted::slotFolderLockedSuccessfully);
    connect(&_folderLock, &EncryptedFolderLock::lockFailed, this, &PropagateUploadEncrypted::slotFolderLockedError);
    connect(&_folderLock, &EncryptedFolderLock::released, this, &PropagateUploadEncrypted::folderUnlocked);
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    if (!_completeFileName.isEmpty())
        QFile::remove(_completeFileName);
}

void PropagateUploadEncrypted::start()
{
    qCDebug(lcPropagateUploadEncrypted) << "Starting to send an encrypted file!";
    _serverFolder = EncryptedFolder::serverFolderOf(_propagator, *_item);
    _remoteFolder = EncryptedFolder::remoteFolderOf(_propagator, _serverFolder);
    // Not only the file's own folder: below an encrypted folder nothing goes up in plain.
    _folderCheck = std::make_unique<EncryptedFolderCheck>(_propagator);
    connect(_folderCheck.get(), &EncryptedFolderCheck::answered, this, &PropagateUploadEncrypted::slotFolderChecked);
    connect(_folderCheck.get(), &EncryptedFolderCheck::failed, this,
        &PropagateUploadEncrypted::slotFolderEncryptedStatusError);
    _folderCheck->start(_remoteFolder);
}

void PropagateUploadEncrypted::slotFolderChecked(EncryptedFolderCheck::Result result)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Encrypted Status Fetched" << _remoteFolder << result;
    if (result == EncryptedFolderCheck::Result::Plain) {
        qCDebug(lcPropagateUploadEncrypted) << "Folder is not encrypted, getting back to default.";
        emit folerNotEncrypted();
        return;
    }
    if (result == EncryptedFolderCheck::Result::InsidePlain) {
        _errorString = tr("The folder %1 lies in the encrypted folder %2 on the server but is not encrypted itself: "
                          "nothing is uploaded into it")
                           .arg(_remoteFolder, _folderCheck->encryptedAncestor());
        emit error();
        return;
    }
    if (result == EncryptedFolderCheck::Result::Unflagged) {
        _errorString = EncryptedFolderCheck::unflaggedText(_folderCheck->encryptedAncestor(), tr("nothing is uploaded into it"));
        emit error();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Folder is encrypted, let's get the Id from it.";
    auto job = new LsColJob(_propagator->account(), _remoteFolder, this);
    job->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingIterated, this, [this](const QString &name, const QMap<QString, QString> &) {
        _remoteNames.insert(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1));
    });
    connect(job, &LsColJob::directoryListingSubfolders, this, &PropagateUploadEncrypted::slotFolderEncryptedIdReceived);
    connect(job, &LsColJob::finishedWithError, this, &PropagateUploadEncrypted::slotFolderEncryptedIdError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderEncryptedIdReceived(const QStringList &list)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Received id of folder, trying to lock it so we can prepare the metadata";
    auto job = qobject_cast<LsColJob *>(sender());
    const QByteArray fileId = job && !list.isEmpty() ? job->_folderInfos.value(list.first()).fileId : QByteArray();
    if (!EncryptedFolder::isUsableFileId(fileId))
        return fail(tr("The server listed no usable id for the encrypted folder %1").arg(_remoteFolder));
    slotTryLock(fileId);
}

void PropagateUploadEncrypted::slotTryLock(const QByteArray &fileId)
{
    _folderLock.setJournal(_propagator->_journal, _remoteFolder);
    _folderLock.lock(fileId);
}

void PropagateUploadEncrypted::slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token)
{
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Locked Successfully for Upload, Fetching Metadata";
    _folderToken = token;
    _folderId = fileId;

    auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderLockedError(const QByteArray &fileId, int httpErrorCode)
{
    // The lock asked again while another change held the folder; this is the final refusal.
    QTimer::singleShot(_folderLock.timing().retryIntervalMs, this, [this, httpErrorCode] {
        if (_ended)
            return;
        qCDebug(lcPropagateUploadEncrypted) << "Error locking the folder while no other update is locking it up.";
        qCDebug(lcPropagateUploadEncrypted) << "Perhaps another client locked it.";
        qCDebug(lcPropagateUploadEncrypted) << "Abort";
        _errorString = httpErrorCode == 403 || httpErrorCode == 423
            ? tr("The encrypted folder %1 is locked on the server by another device or client; the file is uploaded "
                 "once it is free")
                  .arg(_remoteFolder)
            : tr("The encrypted folder %1 could not be locked on the server (status %2)").arg(_remoteFolder).arg(httpErrorCode);
        emit error();
    });
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Coundn't be locked." << httpErrorCode;
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Metadata Received, Preparing it for the new file.";
    _metadata = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
    prepareFile();
}

void PropagateUploadEncrypted::prepareFile()
{
    if (!_propagator->account()->e2e()->hasPrivateKey() || _metadata->metadataKeys().isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 cannot be read with this account's keys").arg(_remoteFolder));

    const QFileInfo info(_propagator->getFilePath(_item->file));
    const QString fileName = info.fileName();
    bool found = false;
    for (const EncryptedFile &file : _metadata->files()) {
        if (file.filename == fileName) {
            _encryptedFile = file;
            found = true;
        }
    }
    // A name or key from the server that could not be ours again is not reused.
    if (found
        && (!EncryptedFolder::isSafeName(_encryptedFile.encryptedFilename) || _encryptedFile.encryptionKey.size() != 16
            || _encryptedFile.initializationVector.isEmpty())) {
        found = false;
    }
    // An entry of this name that this file does not know, whose file is on the server, is another device's
    // file of the same name: it comes down (as a conflict where the contents differ) instead of being
    // overwritten here. An entry without a file on the server is a leftover and is taken over.
    const QString knownName = _item->encryptedFileName.mid(_item->encryptedFileName.lastIndexOf(QLatin1Char('/')) + 1);
    if (found && knownName != _encryptedFile.encryptedFilename && _remoteNames.contains(_encryptedFile.encryptedFilename)) {
        _propagator->_anotherSyncNeeded = true;
        _errorStatus = SyncFileItem::SoftError;
        return fail(tr("The encrypted folder on the server holds another file of this name; it is downloaded first"));
    }
    if (!found) {
        _encryptedFile = EncryptedFile();
        _encryptedFile.encryptedFilename = QString::fromUtf8(EncryptionHelper::generateRandomFilename());
        _encryptedFile.fileVersion = 1;
        _encryptedFile.metadataKey = 1;
        _encryptedFile.filename = fileName;
        _encryptedFile.mimetype = QMimeDatabase().mimeTypeForFile(info).name().toUtf8();
    }
    // Every content gets a key and IV of its own: AES-GCM must never see one IV twice under one key.
    _encryptedFile.encryptionKey = EncryptionHelper::generateRandom(16);
    _encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);
    if (_encryptedFile.encryptionKey.size() != 16 || _encryptedFile.initializationVector.size() != 16)
        return fail(tr("No random key could be made for the file"));

    _item->encryptedFileName = EncryptedFolder::join(_serverFolder, _encryptedFile.encryptedFilename);

    qCDebug(lcPropagateUploadEncrypted) << "Creating the encrypted file.";
    QFile input(info.absoluteFilePath());
    // A name of its own, so that two runs never share the file.
    QFile output(QDir::tempPath() + QDir::separator() + _encryptedFile.encryptedFilename + QLatin1Char('.')
        + QString::fromLatin1(EncryptionHelper::generateRandom(6).toHex()));
    QByteArray tag;
    if (!EncryptionHelper::fileEncryption(_encryptedFile.encryptionKey, _encryptedFile.initializationVector, &input,
            &output, tag)) {
        output.remove();
        qCDebug(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
        return fail(tr("The file could not be encrypted"));
    }
    _completeFileName = output.fileName();
    qCDebug(lcPropagateUploadEncrypted) << "Creating the metadata for the encrypted file.";
    _encryptedFile.authenticationTag = tag;
    _metadata->addEncryptedFile(_encryptedFile);

    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 could not be written").arg(_remoteFolder));
    // A file the server holds stays readable until its replacement is there: the new key goes into the
    // metadata only after the upload, still under the lock. A new file's entry goes first, so that no file
    // lies in the folder without one.
    if (found && _remoteNames.contains(_encryptedFile.encryptedFilename)) {
        _metadataAfterUpload = document;
        slotUpdateMetadataSuccess(_folderId);
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    auto job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken);
    connect(job, &UpdateMetadataApiJob::success, this, &PropagateUploadEncrypted::slotUpdateMetadataSuccess);
    connect(job, &UpdateMetadataApiJob::error, this, &PropagateUploadEncrypted::slotUpdateMetadataError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (_ended)
        return;
    if (httpReturnCode == 404) {
        // A folder marked encrypted whose making stopped before its first metadata: it gets it now, under the
        // lock this step holds.
        _metadata = std::make_unique<FolderMetadata>(_propagator->account());
        const QByteArray document = _metadata->encryptedMetadata();
        if (document.isEmpty())
            return fail(tr("The metadata of the encrypted folder %1 could not be written").arg(_remoteFolder));
        auto job = new StoreMetaDataApiJob(_propagator->account(), _folderId, document);
        connect(job, &StoreMetaDataApiJob::success, this, [this] {
            if (!_ended)
                prepareFile();
        });
        connect(job, &StoreMetaDataApiJob::error, this, [this](const QByteArray &, int status) {
            if (!_ended)
                fail(tr("The first metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteFolder).arg(status));
        });
        job->start();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Error Getting the encrypted metadata. unlock the folder." << fileId
                                        << httpReturnCode;
    auto job = qobject_cast<GetMetadataApiJob *>(sender());
    fail(tr("The metadata of the encrypted folder %1 could not be fetched: %2")
             .arg(_remoteFolder, job ? job->errorString() : QString::number(httpReturnCode)));
}

void PropagateUploadEncrypted::slotUpdateMetadataSuccess(const QByteArray &)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Uploading of the metadata success, Encrypting the file";
    const QFileInfo outputInfo(_completeFileName);
    qCDebug(lcPropagateUploadEncrypted) << "Encrypted Info:" << outputInfo.path() << outputInfo.fileName()
                                        << outputInfo.size();
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actuall uploader will take over";
    emit finalized(_completeFileName, _item->encryptedFileName, static_cast<qulonglong>(outputInfo.size()));
}

void PropagateUploadEncrypted::slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Update metadata error for folder" << fileId << "with error" << httpReturnCode;
    qCDebug(lcPropagateUploadEncrypted) << "Unlocking the folder.";
    fail(tr("The metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteFolder).arg(httpReturnCode));
}

void PropagateUploadEncrypted::slotFolderEncryptedStatusError(int error)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Failed to retrieve the status of the folders." << error;
    _errorString = tr("Whether the folder %1 is encrypted could not be asked on the server (status %2)")
                       .arg(_remoteFolder)
                       .arg(error);
    emit this->error();
}

void PropagateUploadEncrypted::slotFolderEncryptedIdError(QNetworkReply *)
{
    if (_ended)
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Error retrieving the Id of the encrypted folder.";
    _errorString = tr("The encrypted folder %1 could not be listed on the server").arg(_remoteFolder);
    emit error();
}

void PropagateUploadEncrypted::fail(const QString &why)
{
    qCWarning(lcPropagateUploadEncrypted) << "Encrypted upload of" << _item->file << "failed:" << why;
    _errorString = why;
    // The lock goes back before the upload job hears of the failure.
    unlockFolder();
    emit error();
}

bool PropagateUploadEncrypted::storeMetadataAfterUpload()
{
    if (_metadataAfterUpload.isEmpty() || _ended)
        return false;
    qCDebug(lcPropagateUploadEncrypted) << "The file is uploaded, sending the metadata to the server.";
    auto job = new UpdateMetadataApiJob(_propagator->account(), _folderId, _metadataAfterUpload, _folderToken);
    _metadataAfterUpload.clear();
    _storingMetadata = true;
    connect(job, &UpdateMetadataApiJob::success, this, [this] { metadataStoreEnded(true); });
    connect(job, &UpdateMetadataApiJob::error, this, [this] { metadataStoreEnded(false); });
    job->start();
    return true;
}

void PropagateUploadEncrypted::metadataStoreEnded(bool stored)
{
    _storingMetadata = false;
    if (_ended) {
        // The step was ended meanwhile; the lock waited for this answer.
        if (!_folderLock.release())
            emit folderUnlocked();
        return;
    }
    if (stored) {
        emit metadataStored();
    } else {
        qCWarning(lcPropagateUploadEncrypted) << "The metadata of" << _item->file << "could not be stored after its upload";
        emit metadataFailed();
    }
}

bool PropagateUploadEncrypted::unlockFolder()
{
    _ended = true;
    // Given back before the server answered a metadata store, the lock would make it refuse the store and
    // leave the uploaded content without its key.
    if (_storingMetadata)
        return true;
    return _folderLock.release();
}

} // namespace KZM
