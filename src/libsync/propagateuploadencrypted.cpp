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

PropagateUploadEncrypted::PropagateUploadEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item,
    PropagatorJob *job)
    : _propagator(propagator)
    , _item(std::move(item))
    , _job(job)
{
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    if (!_completeFileName.isEmpty())
        QFile::remove(_completeFileName);
    end();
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
        _errorString = EncryptedFolderCheck::unflaggedText(_propagator, _folderCheck->encryptedAncestor(), tr("nothing is uploaded into it"));
        emit error();
        return;
    }
    // The uploads, deletes and new folders of this run share the folder's lock and metadata.
    _session = EncryptedFolderSession::of(_propagator, _remoteFolder, _serverFolder);
    _session->join(this, _job, [this] { prepareFile(); }, [this](const QString &why) {
        _session.clear();
        fail(why);
    });
}

void PropagateUploadEncrypted::prepareFile()
{
    if (_ended || !_session)
        return;
    const FolderMetadata &metadata = _session->metadata();
    const QFileInfo info(_propagator->getFilePath(_item->file));
    const QString fileName = info.fileName();
    bool found = false;
    for (const EncryptedFile &file : metadata.files()) {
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
    if (found && knownName != _encryptedFile.encryptedFilename && _session->holds(_encryptedFile.encryptedFilename)) {
        _propagator->_anotherSyncNeeded = true;
        _errorStatus = SyncFileItem::SoftError;
        return fail(tr("The encrypted folder on the server holds another file of this name; it is downloaded first"));
    }
    // A file the server holds gets its new content under a new name beside the old one: the old content stays
    // readable under its name until the metadata names the new one, whatever ends the upload, a crash included.
    const bool replacing = found && _session->holds(_encryptedFile.encryptedFilename);
    if (replacing) {
        // Under the lock the server's copy can only have changed before it: it must be the one this upload is
        // based on (the new name cannot be sent with the old copy's ETag to compare).
        const QByteArray listed = _session->listedEtag(_encryptedFile.encryptedFilename);
        if (!listed.isEmpty() && !_item->etag.isEmpty() && listed != _item->etag) {
            _propagator->_anotherSyncNeeded = true;
            _errorStatus = SyncFileItem::SoftError;
            return fail(tr("The file changed on the server meanwhile; it is synced first"));
        }
        _replacement = {_remoteFolder, _serverFolder, _encryptedFile.encryptedFilename,
            QString::fromUtf8(EncryptionHelper::generateRandomFilename())};
        if (!EncryptedFolder::isSafeName(_replacement.newName) || _session->holds(_replacement.newName))
            return fail(tr("No random name could be made for the file"));
        _encryptedFile.encryptedFilename = _replacement.newName;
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

    // The new content's entry replaces the old one only after the upload, still under the lock; until then the
    // journal knows both names, so that whatever is left of a cut-short upload is cleared away. A new file's
    // entry goes first, so that no file lies in the folder without one.
    if (replacing) {
        EncryptedFolderSession::noteReplacement(_propagator->_journal, _replacement);
        _replacementPending = true;
        _metadataAfterUpload = true;
        finalize();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    _session->change(this, {_encryptedFile}, {}, [this](bool stored, int httpStatus) {
        if (_ended)
            return;
        if (!stored) {
            qCDebug(lcPropagateUploadEncrypted) << "Update metadata error for folder" << _remoteFolder << "with error" << httpStatus;
            return fail(tr("The metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteFolder).arg(httpStatus));
        }
        finalize();
    });
}

void PropagateUploadEncrypted::finalize()
{
    const QFileInfo outputInfo(_completeFileName);
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actual uploader will take over"
                                        << outputInfo.fileName() << outputInfo.size();
    emit finalized(_completeFileName, _item->encryptedFileName, static_cast<qulonglong>(outputInfo.size()));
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

void PropagateUploadEncrypted::fail(const QString &why)
{
    qCWarning(lcPropagateUploadEncrypted) << "Encrypted upload of" << _item->file << "failed:" << why;
    _errorString = why;
    // The folder is no longer held for this file before the upload job hears of the failure.
    end();
    emit error();
}

QByteArray PropagateUploadEncrypted::folderToken() const
{
    return _session ? _session->token() : QByteArray();
}

bool PropagateUploadEncrypted::storeMetadataAfterUpload()
{
    if (_ended || !_session)
        return false;
    _session->noteStored(_encryptedFile.encryptedFilename);
    if (!_metadataAfterUpload)
        return false;
    _metadataAfterUpload = false;
    qCDebug(lcPropagateUploadEncrypted) << "The file is uploaded, sending the metadata to the server.";
    _session->change(this, {_encryptedFile}, {}, [this](bool stored, int httpStatus) {
        if (!stored)
            qCWarning(lcPropagateUploadEncrypted) << "The metadata of" << _item->file << "could not be stored after its upload" << httpStatus;
        if (_ended || !_session)
            return;
        // Whatever the answer said, the metadata as the server holds it tells which of the two names goes.
        _replacementPending = false;
        _session->settle(_replacement, this, [this](bool replaced) {
            if (_ended)
                return;
            if (replaced)
                emit metadataStored();
            else
                emit metadataFailed();
        });
    });
    return true;
}

void PropagateUploadEncrypted::end()
{
    _ended = true;
    if (_session && _replacementPending) {
        // The new content never got its entry: it goes (or, should the folder be gone, the next run clears it).
        _replacementPending = false;
        _session->settle(_replacement);
    }
    if (_session)
        _session->leave(this);
    _session.clear();
}

} // namespace KZM
