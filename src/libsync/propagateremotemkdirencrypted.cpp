#include "propagateremotemkdirencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagateremotedelete.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdirEncrypted, "corbelle.sync.propagator.remotemkdir.encrypted", QtInfoMsg)

namespace {
    // What a folder's entry in its parent's metadata names as its type.
    const QByteArray folderMimeType = QByteArrayLiteral("inode/directory");

    int statusOf(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }
} // namespace

PropagateRemoteMkdirEncrypted::PropagateRemoteMkdirEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item,
    const QString &serverParent, Parent parentKind, bool replaceFile, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
    , _serverParent(serverParent)
    , _remoteParent(EncryptedFolder::remoteFolderOf(propagator, serverParent))
    , _name(_item->destination().mid(_item->destination().lastIndexOf(QLatin1Char('/')) + 1))
    , _parentKind(parentKind)
    , _replaceFile(replaceFile)
    , _parentLock(propagator->account())
    , _folderLock(propagator->account())
{
    connect(&_parentLock, &EncryptedFolderLock::locked, this, &PropagateRemoteMkdirEncrypted::parentLocked);
    connect(&_parentLock, &EncryptedFolderLock::lockFailed, this, [this](const QByteArray &, int httpStatus) {
        fail(tr("The encrypted folder %1 could not be locked on the server (status %2)").arg(_remoteParent).arg(httpStatus));
    });
    connect(&_folderLock, &EncryptedFolderLock::locked, this, [this] {
        auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
        connect(job, &GetMetadataApiJob::jsonReceived, this, [this] { folderMetadataReceived(200); });
        connect(job, &GetMetadataApiJob::error, this,
            [this](const QByteArray &, int httpStatus) { folderMetadataReceived(httpStatus); });
        job->start();
    });
    connect(&_folderLock, &EncryptedFolderLock::lockFailed, this, [this](const QByteArray &, int httpStatus) {
        fail(tr("The new encrypted folder %1 could not be locked on the server (status %2)")
                 .arg(_item->destination())
                 .arg(httpStatus));
    });
}

void PropagateRemoteMkdirEncrypted::start()
{
    qCInfo(lcPropagateRemoteMkdirEncrypted) << "Making" << _item->destination() << "encrypted in" << _remoteParent;
    if (_parentKind == Parent::Plain) {
        // Its name on the server is its plain one, and no metadata above names it.
        _remoteName = _name;
        if (_replaceFile)
            deletePlainFile();
        else
            makeFolder();
        return;
    }
    auto job = new LsColJob(_propagator->account(), _remoteParent, this);
    job->setProperties({"resourcetype", QByteArray(kzNamespaceUri) + ":fileid"});
    connect(job, &LsColJob::directoryListingIterated, this, [this](const QString &href, const QMap<QString, QString> &props) {
        _listed.insert(href.mid(href.lastIndexOf(QLatin1Char('/')) + 1),
            props.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection")));
    });
    connect(job, &LsColJob::directoryListingSubfolders, this, [this, job](const QStringList &items) {
        parentListed(items.isEmpty() ? QByteArray() : job->_folderInfos.value(items.first()).fileId);
    });
    connect(job, &LsColJob::finishedWithError, this, [this] {
        fail(tr("The encrypted folder %1 could not be listed on the server").arg(_remoteParent));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::parentListed(const QByteArray &parentId)
{
    if (_stopped || _failed)
        return;
    if (!EncryptedFolder::isUsableFileId(parentId))
        return fail(tr("The server listed no usable id for the encrypted folder %1").arg(_remoteParent));
    _parentId = parentId;
    _parentLock.setJournal(_propagator->_journal, _remoteParent);
    _parentLock.lock(_parentId);
}

void PropagateRemoteMkdirEncrypted::parentLocked()
{
    if (_stopped || _failed)
        return;
    auto job = new GetMetadataApiJob(_propagator->account(), _parentId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &PropagateRemoteMkdirEncrypted::parentMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, [this, job](const QByteArray &, int httpStatus) {
        if (httpStatus == 404)
            return storeFirstParentMetadata();
        fail(tr("The metadata of the encrypted folder %1 could not be fetched: %2").arg(_remoteParent, job->errorString()));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::storeFirstParentMetadata()
{
    // The parent's making stopped before its first metadata: it gets it now, under the lock held here.
    if (_stopped || _failed)
        return;
    _parentMetadata = std::make_unique<FolderMetadata>(_propagator->account());
    const QByteArray document = _parentMetadata->encryptedMetadata();
    if (document.isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 could not be written").arg(_remoteParent));
    auto job = new StoreMetaDataApiJob(_propagator->account(), _parentId, document);
    connect(job, &StoreMetaDataApiJob::success, this, [this] {
        if (!_stopped && !_failed)
            addEntry();
    });
    connect(job, &StoreMetaDataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        fail(tr("The first metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteParent).arg(httpStatus));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::parentMetadataReceived(const QJsonDocument &json, int statusCode)
{
    if (_stopped || _failed)
        return;
    _parentMetadata = std::make_unique<FolderMetadata>(_propagator->account(), json.toJson(QJsonDocument::Compact), statusCode);
    if (!_propagator->account()->e2e()->hasPrivateKey() || _parentMetadata->metadataKeys().isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 cannot be read with this account's keys").arg(_remoteParent));

    EncryptedFile entry;
    bool found = false;
    for (const EncryptedFile &file : _parentMetadata->files()) {
        if (file.filename == _name && EncryptedFolder::isSafeName(file.encryptedFilename)) {
            entry = file;
            found = true;
        }
    }
    const auto listed = _listed.constFind(found ? entry.encryptedFilename : QString());
    if (found && listed != _listed.constEnd() && !listed.value()) {
        // A file of this name: the one this folder replaces, or another device's.
        if (!_replaceFile) {
            _propagator->_anotherSyncNeeded = true;
            return fail(tr("The encrypted folder %1 on the server holds a file named %2; it is synced first")
                            .arg(_remoteParent, _name),
                SyncFileItem::SoftError);
        }
        return deleteReplacedFile(entry.encryptedFilename);
    }
    if (found) {
        // An earlier try made the entry (and maybe the folder): both are taken up again.
        _remoteName = entry.encryptedFilename;
        return makeFolder();
    }
    addEntry();
}

void PropagateRemoteMkdirEncrypted::addEntry()
{
    EncryptedFile entry;
    entry.encryptedFilename = QString::fromUtf8(EncryptionHelper::generateRandomFilename());
    entry.filename = _name;
    entry.mimetype = folderMimeType;
    entry.encryptionKey = EncryptionHelper::generateRandom(16);
    entry.initializationVector = EncryptionHelper::generateRandom(16);
    entry.fileVersion = 1;
    entry.metadataKey = 1;
    if (!EncryptedFolder::isSafeName(entry.encryptedFilename) || _listed.contains(entry.encryptedFilename))
        return fail(tr("No random name could be made for the folder"));
    _remoteName = entry.encryptedFilename;
    _parentMetadata->addEncryptedFile(entry);
    storeParentMetadata();
}

void PropagateRemoteMkdirEncrypted::deleteReplacedFile(const QString &name)
{
    auto job = new DeleteJob(_propagator->account(), _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, name), this);
    job->setFolderToken(_parentLock.token());
    connect(job, &DeleteJob::finishedSignal, this, [this, job, name] {
        const int httpStatus = statusOf(job->reply());
        if (_stopped || _failed)
            return;
        if (httpStatus != 204 && httpStatus != 404)
            return fail(tr("The file %1 that the folder replaces could not be deleted on the server: %2").arg(_name, job->errorString()));
        _listed.remove(name);
        // The file's entry gives way to the folder's.
        EncryptedFile gone;
        gone.filename = _name;
        _parentMetadata->removeEncryptedFile(gone);
        addEntry();
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::deletePlainFile()
{
    auto job = new DeleteJob(_propagator->account(), _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, _name), this);
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        const int httpStatus = statusOf(job->reply());
        if (_stopped || _failed)
            return;
        if (httpStatus != 204 && httpStatus != 404)
            return fail(tr("The file %1 that the folder replaces could not be deleted on the server: %2").arg(_name, job->errorString()));
        makeFolder();
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::storeParentMetadata()
{
    const QByteArray document = _parentMetadata->encryptedMetadata();
    if (document.isEmpty())
        return fail(tr("The metadata of the encrypted folder %1 could not be written").arg(_remoteParent));
    auto job = new UpdateMetadataApiJob(_propagator->account(), _parentId, document, _parentLock.token());
    connect(job, &UpdateMetadataApiJob::success, this, &PropagateRemoteMkdirEncrypted::makeFolder);
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        fail(tr("The metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteParent).arg(httpStatus));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::makeFolder()
{
    if (_stopped || _failed)
        return;
    const QString path = _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, _remoteName);
    QMap<QByteArray, QByteArray> headers;
    if (_parentKind == Parent::Encrypted)
        headers.insert(QByteArrayLiteral("e2e-token"), _parentLock.token());
    auto job = new MkColJob(_propagator->account(), Utility::concatUrlPath(_propagator->account()->davUrl(), path), headers, this);
    connect(job, static_cast<void (MkColJob::*)(QNetworkReply::NetworkError)>(&MkColJob::finished), this, [this, job] {
        QNetworkReply *reply = job->reply();
        const int httpStatus = statusOf(reply);
        if (httpStatus != 201 && httpStatus != 405)
            return fail(_parentKind == Parent::Plain
                    ? tr("The encrypted folder %1 could not be made again on the server: %2").arg(_item->destination(), job->errorString())
                    : tr("The folder could not be made in the encrypted folder %1: %2").arg(_remoteParent, job->errorString()));
        folderMade(httpStatus, reply ? Utility::normalizeEtag(reply->rawHeader("ETag")) : QByteArray());
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::folderMade(int httpStatus, const QByteArray &etag)
{
    if (_stopped || _failed)
        return;
    // 405: an earlier try made it; what it holds is listed by the next run.
    _createdHere = httpStatus == 201;
    _etag = _createdHere ? etag : QByteArray();
    afterRelease(_parentLock, &PropagateRemoteMkdirEncrypted::readFolder);
}

void PropagateRemoteMkdirEncrypted::readFolder()
{
    if (_stopped || _failed)
        return;
    auto job = new PropfindJob(_propagator->account(),
        _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, _remoteName), this);
    job->setProperties({"resourcetype", "getetag", QByteArray(kzNamespaceUri) + ":id",
        QByteArray(cbNamespaceUri) + ":is-encrypted"});
    connect(job, &PropfindJob::result, this, &PropagateRemoteMkdirEncrypted::folderRead);
    connect(job, &PropfindJob::finishedWithError, this, [this] {
        fail(tr("The new encrypted folder %1 could not be read on the server").arg(_item->destination()));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::folderRead(const QVariantMap &values)
{
    if (_stopped || _failed)
        return;
    if (!values.value(QStringLiteral("resourcetype")).toString().contains(QLatin1String("collection")) && !_createdHere)
        return fail(tr("What stands under the folder's name in %1 on the server is no folder").arg(_remoteParent));
    _folderId = values.value(QStringLiteral("id")).toByteArray();
    if (!EncryptedFolder::isUsableFileId(_folderId))
        return fail(tr("The server gave no usable id for the new encrypted folder %1").arg(_item->destination()));
    if (_createdHere && values.contains(QStringLiteral("getetag")))
        _etag = Utility::normalizeEtag(values.value(QStringLiteral("getetag")).toByteArray());
    if (values.value(QStringLiteral("is-encrypted")).toString().toInt() != 0)
        return lockFolder();
    if (_parentKind == Parent::Plain && !_createdHere) {
        // Someone made it in plain meanwhile: it may hold plain files already, and is not taken over.
        _propagator->_anotherSyncNeeded = true;
        return fail(tr("The folder %1 was made again on the server, not encrypted; it is synced first").arg(_item->destination()),
            SyncFileItem::SoftError);
    }
    markEncrypted();
}

void PropagateRemoteMkdirEncrypted::markEncrypted()
{
    auto job = new SetEncryptionFlagApiJob(_propagator->account(), _folderId);
    connect(job, &SetEncryptionFlagApiJob::success, this, &PropagateRemoteMkdirEncrypted::lockFolder);
    connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        fail(tr("The new folder %1 could not be marked encrypted on the server (status %2)")
                 .arg(_item->destination())
                 .arg(httpStatus));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::lockFolder()
{
    if (_stopped || _failed)
        return;
    const QString folder = EncryptedFolder::remoteFolderOf(_propagator, EncryptedFolder::join(_serverParent, _remoteName));
    _propagator->_encryptedFolders.insert(folder, true);
    _folderLock.setJournal(_propagator->_journal, folder);
    _folderLock.lock(_folderId);
}

void PropagateRemoteMkdirEncrypted::folderMetadataReceived(int httpStatus)
{
    if (_stopped || _failed)
        return;
    if (httpStatus == 200) // an earlier try gave it its metadata
        return afterRelease(_folderLock, &PropagateRemoteMkdirEncrypted::releaseFolder);
    if (httpStatus != 404) {
        return fail(tr("The metadata of the new encrypted folder %1 could not be fetched (status %2)")
                        .arg(_item->destination())
                        .arg(httpStatus));
    }
    const QByteArray document = FolderMetadata(_propagator->account()).encryptedMetadata();
    if (document.isEmpty())
        return fail(tr("The metadata of the new encrypted folder %1 could not be written").arg(_item->destination()));
    auto job = new StoreMetaDataApiJob(_propagator->account(), _folderId, document);
    connect(job, &StoreMetaDataApiJob::success, this,
        [this] { afterRelease(_folderLock, &PropagateRemoteMkdirEncrypted::releaseFolder); });
    connect(job, &StoreMetaDataApiJob::error, this, [this](const QByteArray &, int status) {
        fail(tr("The metadata of the new encrypted folder %1 could not be stored (status %2)")
                 .arg(_item->destination())
                 .arg(status));
    });
    job->start();
}

void PropagateRemoteMkdirEncrypted::releaseFolder()
{
    if (_stopped || _failed)
        return;
    if (_parentKind == Parent::Encrypted) {
        _item->encryptedFileName = EncryptedFolder::join(_serverParent, _remoteName);
        _propagator->_serverNames.insert(_item->destination(), _item->encryptedFileName);
    }
    _item->fileId = _folderId;
    _item->etag = _etag;
    qCInfo(lcPropagateRemoteMkdirEncrypted) << "Made" << _item->destination() << "encrypted as" << _item->encryptedFileName;
    finish(true);
}

void PropagateRemoteMkdirEncrypted::afterRelease(EncryptedFolderLock &lock, void (PropagateRemoteMkdirEncrypted::*next)())
{
    if (!lock.release()) {
        (this->*next)();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&lock, &EncryptedFolderLock::released, this, [this, next, connection] {
        disconnect(*connection);
        if (!_stopped)
            (this->*next)();
    });
}

void PropagateRemoteMkdirEncrypted::fail(const QString &why, SyncFileItem::Status status)
{
    if (_failed || _stopped)
        return;
    qCWarning(lcPropagateRemoteMkdirEncrypted) << "Making" << _item->destination() << "encrypted failed:" << why;
    _failed = true;
    _errorStatus = status;
    _errorString = why;
    // The locks go back before the job hears of the failure.
    const bool parentPending = _parentLock.release();
    const bool folderPending = _folderLock.release();
    if (!parentPending && !folderPending) {
        finish(false);
        return;
    }
    auto waiting = std::make_shared<int>(int(parentPending) + int(folderPending));
    for (EncryptedFolderLock *lock : {&_parentLock, &_folderLock}) {
        connect(lock, &EncryptedFolderLock::released, this, [this, waiting] {
            if (--*waiting == 0 && !_stopped)
                finish(false);
        });
    }
}

void PropagateRemoteMkdirEncrypted::finish(bool success)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(success);
}

bool PropagateRemoteMkdirEncrypted::stop()
{
    _stopped = true;
    const bool parentPending = _parentLock.release();
    const bool folderPending = _folderLock.release();
    if (!parentPending && !folderPending)
        return false;
    auto waiting = std::make_shared<int>(int(parentPending) + int(folderPending));
    for (EncryptedFolderLock *lock : {&_parentLock, &_folderLock}) {
        connect(lock, &EncryptedFolderLock::released, this, [this, waiting] {
            if (--*waiting == 0)
                emit folderUnlocked();
        });
    }
    return true;
}

} // namespace KZM
