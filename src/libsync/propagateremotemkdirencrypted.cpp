/*
 * Runs a chain of server requests that ends with an encrypted folder on the server and a filled-in
 * sync item. start() goes through the parent's shared session, or past it when the parent is
 * plain, and both ways meet in makeFolder(). From there the answers lead through reading the
 * folder's id, marking it encrypted if needed, locking it and looking for its metadata under that
 * lock. Later steps use _remoteName and _folderId set by earlier ones, so the order is fixed.
 * Answers that arrive after fail() or stop() are dropped by the _failed and _stopped checks.
 */
#include "propagateremotemkdirencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfoldersession.h"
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
    // Gives 0 when there is no reply or it carries no HTTP status, as after a lost connection. 0
    // matches none of the codes the callers accept, so such a request counts as failed.
    int statusOf(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }
} // namespace

// The name is what follows the last slash of the destination: for "a/bc" the slash is at 1, so
// mid(2) gives "bc"; without a slash, -1 + 1 = 0 keeps the whole string. It is read through _item
// because the item parameter has been moved from by then, which relies on _item being declared
// before _name.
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
    , _folderLock(propagator->account())
{
    // Connected once here but first of use after lockFolder(), when _folderId is set. The metadata
    // is asked for under the lock, so no other client can store some between the question and the
    // answer's use. Its content is not needed, just whether it exists, so a received document is
    // passed on as a plain 200.
    connect(&_folderLock, &EncryptedFolderLock::locked, this, [this] {
        auto job = new GetMetadataApiJob(_propagator->account(), _folderId);
        connect(job, &GetMetadataApiJob::jsonReceived, this, [this] { folderMetadataReceived(200); });
        connect(job, &GetMetadataApiJob::error, this,
            [this](const QByteArray &, int httpStatus) { folderMetadataReceived(httpStatus); });
        job->start();
    });
    connect(&_folderLock, &EncryptedFolderLock::lockFailed, this, [this](const QByteArray &, int httpStatus) {
        fail(httpStatus == 200 ? tr("The new encrypted folder %1 was locked on the server, but the answer lost what "
                                    "gives the lock back; it is made once the server lets the lock go")
                                     .arg(_item->destination())
                               : tr("The new encrypted folder %1 could not be locked on the server (status %2)")
                                     .arg(_item->destination())
                                     .arg(httpStatus));
    });
}

// Covers a job destroyed half way. After a normal end _parent is already null and this does
// nothing.
PropagateRemoteMkdirEncrypted::~PropagateRemoteMkdirEncrypted()
{
    leaveParent();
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
    // The run's changes of the parent share its lock and metadata.
    _parent = EncryptedFolderSession::of(_propagator, _remoteParent, _serverParent);
    // Both callbacks may come later, so parentReady() checks the state again. On failure _parent
    // is cleared before fail(), which would otherwise call leave() on a session this step never
    // got into.
    _parent->join(this, qobject_cast<PropagatorJob *>(QObject::parent()), [this] { parentReady(); },
        [this](const QString &why) {
            _parent.clear();
            fail(why);
        });
}

// Chooses between three ways on: delete a file of this name first, take up an earlier try's entry,
// or add a new entry. An entry whose random name is not safe is passed over as if absent, because
// that name would become part of a server path.
void PropagateRemoteMkdirEncrypted::parentReady()
{
    if (_stopped || _failed || !_parent)
        return;
    EncryptedFile entry;
    bool found = false;
    for (const EncryptedFile &file : _parent->metadata().files()) {
        if (file.filename == _name && EncryptedFolder::isSafeName(file.encryptedFilename)) {
            entry = file;
            found = true;
        }
    }
    // An entry alone does not tell a file from a folder or a leftover; what the parent holds does.
    // If the random name stands there as something other than a folder, it is a file. If it stands
    // there as a folder, or nothing stands there because a try ended between storing the entry and
    // the MKCOL, the entry is used again.
    if (found && _parent->holds(entry.encryptedFilename) && !_parent->holdsFolder(entry.encryptedFilename)) {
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
    entry.mimetype = EncryptedFolder::folderMimeType;
    entry.encryptionKey = EncryptionHelper::generateRandom(16);
    entry.initializationVector = EncryptionHelper::generateRandom(16);
    entry.fileVersion = 1;
    entry.metadataKey = 1;
    // The name must be new in the parent: on a taken one the MKCOL would answer 405, which
    // makeFolder() accepts as the folder of an earlier try.
    if (!EncryptedFolder::isSafeName(entry.encryptedFilename) || _parent->holds(entry.encryptedFilename))
        return fail(tr("No random name could be made for the folder"));
    // Set before the change is sent, as makeFolder() builds its path from it once the entry is
    // stored.
    _remoteName = entry.encryptedFilename;
    // The entry first, so that nothing on the server lacks one; the entry of a file it replaces gives way.
    _parent->change(this, {entry}, {}, [this](bool stored, int httpStatus) {
        if (_stopped || _failed)
            return;
        if (!stored)
            return fail(tr("The metadata of the encrypted folder %1 could not be stored (status %2)").arg(_remoteParent).arg(httpStatus));
        makeFolder();
    });
}

// Removes the replaced file from the server before the new entry is written. If the DELETE fails,
// the metadata has not been touched and still names the file.
void PropagateRemoteMkdirEncrypted::deleteReplacedFile(const QString &name)
{
    auto job = new DeleteJob(_propagator->account(), _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, name), this);
    job->setFolderToken(_parent->token());
    connect(job, &DeleteJob::finishedSignal, this, [this, job, name] {
        const int httpStatus = statusOf(job->reply());
        if (_stopped || _failed || !_parent)
            return;
        // 404 is as good as 204: the file is gone, perhaps through an earlier try that stopped
        // after its DELETE.
        if (httpStatus != 204 && httpStatus != 404)
            return fail(tr("The file %1 that the folder replaces could not be deleted on the server: %2").arg(_name, job->errorString()));
        // Keeps the session's picture of the parent in step with the server before addEntry() asks
        // it what is held.
        _parent->noteGone(name);
        addEntry();
    });
    job->start();
}

// The counterpart of deleteReplacedFile() for a plain parent: the file stands under its plain
// name, there is no lock whose token must go along, and no entry is needed before makeFolder().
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

void PropagateRemoteMkdirEncrypted::makeFolder()
{
    // A missing session is normal for a plain parent. For an encrypted one it means the session
    // went away, and with it the token the request needs.
    if (_stopped || _failed || (_parentKind == Parent::Encrypted && !_parent))
        return;
    const QString path = _propagator->_remoteFolder + EncryptedFolder::join(_serverParent, _remoteName);
    QMap<QByteArray, QByteArray> headers;
    if (_parentKind == Parent::Encrypted)
        headers.insert(QByteArrayLiteral("e2e-token"), _parent->token());
    auto job = new MkColJob(_propagator->account(), Utility::concatUrlPath(_propagator->account()->davUrl(), path), headers, this);
    // The cast picks the signal that carries the network error from the overloads of finished().
    // No check for a stopped step is needed in the handler, since fail() and folderMade() both
    // make it themselves.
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
    // After a 201 the answer's ETag is kept; after a 405 it stays empty, and folderRead() does not
    // fill it in either, so the item never gets an ETag for content this run has not seen.
    _etag = _createdHere ? etag : QByteArray();
    // Must come before leaveParent(), which clears _parent.
    if (_parent)
        _parent->noteStored(_remoteName, true);
    // The parent is done with; the run gives its lock back once it needs it no more.
    leaveParent();
    readFolder();
}

// May be called repeatedly: folderMade(), fail(), stop() and the destructor all do. Clearing the
// pointer makes later calls do nothing.
void PropagateRemoteMkdirEncrypted::leaveParent()
{
    if (_parent)
        _parent->leave(this);
    _parent.clear();
}

// The MKCOL's answer is used for status and ETag alone, but marking, locking and metadata requests
// address the folder by its file id, so it is asked for here. The same answer tells whether an
// earlier try already marked the folder.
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
    // A 405 proves that something stands at the path, not that it is a folder. After a 201 the
    // check is not needed.
    if (!values.value(QStringLiteral("resourcetype")).toString().contains(QLatin1String("collection")) && !_createdHere)
        return fail(tr("What stands under the folder's name in %1 on the server is no folder").arg(_remoteParent));
    _folderId = values.value(QStringLiteral("id")).toByteArray();
    if (!EncryptedFolder::isUsableFileId(_folderId))
        return fail(tr("The server gave no usable id for the new encrypted folder %1").arg(_item->destination()));
    if (_createdHere && values.contains(QStringLiteral("getetag")))
        _etag = Utility::normalizeEtag(values.value(QStringLiteral("getetag")).toByteArray());
    // A missing or empty property reads as 0, so the folder counts as not encrypted. With "1" the
    // marking is skipped and the folder goes straight to its lock.
    if (values.value(QStringLiteral("is-encrypted")).toString().toInt() != 0)
        return lockFolder();
    if (_parentKind == Parent::Plain && !_createdHere) {
        // Someone made it in plain meanwhile: it may hold plain files already, and is not taken over.
        _propagator->_anotherSyncNeeded = true;
        return fail(tr("The folder %1 was made again on the server, not encrypted; it is synced first").arg(_item->destination()),
            SyncFileItem::SoftError);
    }
    // Reached by a folder just made, and by one found unmarked in an encrypted parent, where an
    // earlier try can have stopped before this step.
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

// Reached from folderRead() or from the answer to the marking, which may come after a stop. The
// folder is noted as encrypted for the rest of the run, and the journal and path are handed over
// before lock() so that the lock has them from the start.
void PropagateRemoteMkdirEncrypted::lockFolder()
{
    if (_stopped || _failed)
        return;
    const QString folder = EncryptedFolder::remoteFolderOf(_propagator, EncryptedFolder::join(_serverParent, _remoteName));
    _propagator->_encryptedFolders.insert(folder, true);
    _folderLock.setJournal(_propagator->_journal, folder);
    _folderLock.lock(_folderId);
}

// 200 keeps the metadata that is there, since writing an empty one over it would lose the names
// and keys of files already in the folder. 404 means there is none, so an empty one is stored.
// With another status, such as 500 or 0, it is unknown whether metadata exists, so nothing is
// written.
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
    // Built from a fresh object that no file was added to. An empty result means the document
    // could not be produced, and is not sent.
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

// Runs after the folder's lock is back and fills in the item just before success is reported. In
// an encrypted parent "Docs", a folder "Docs/New" made as "3fa" gets the server name "Docs/3fa",
// which is also noted under its plain path for the run's later jobs. In a plain parent the two
// names are the same and neither is set.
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

// release() returning false means there is no answer to wait for, so next runs at once. Otherwise
// it waits for released(), which is connected after the call and so must not be emitted from
// within it.
void PropagateRemoteMkdirEncrypted::afterRelease(EncryptedFolderLock &lock, void (PropagateRemoteMkdirEncrypted::*next)())
{
    if (!lock.release()) {
        (this->*next)();
        return;
    }
    // Shared so that the handler can cut its own connection: without that, a later released() of
    // the same lock would run next again.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&lock, &EncryptedFolderLock::released, this, [this, next, connection] {
        disconnect(*connection);
        if (!_stopped)
            (this->*next)();
    });
}

// The first failure wins; later ones, and those after stop(), leave its text and status alone.
// Both are set before finished() is emitted, so a receiver can read them in its slot.
void PropagateRemoteMkdirEncrypted::fail(const QString &why, SyncFileItem::Status status)
{
    if (_failed || _stopped)
        return;
    qCWarning(lcPropagateRemoteMkdirEncrypted) << "Making" << _item->destination() << "encrypted failed:" << why;
    _failed = true;
    _errorStatus = status;
    _errorString = why;
    leaveParent();
    // The new folder's lock goes back before the job hears of the failure.
    if (!_folderLock.release()) {
        finish(false);
        return;
    }
    connect(&_folderLock, &EncryptedFolderLock::released, this, [this] {
        if (!_stopped)
            finish(false);
    });
}

// The guard keeps finished() to one emission even if two paths end here.
void PropagateRemoteMkdirEncrypted::finish(bool success)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(success);
}

// _stopped is set first, so that answers still under way, including a release that fail() or
// afterRelease() waits for, end without finished().
bool PropagateRemoteMkdirEncrypted::stop()
{
    _stopped = true;
    leaveParent();
    if (!_folderLock.release())
        return false;
    connect(&_folderLock, &EncryptedFolderLock::released, this, &PropagateRemoteMkdirEncrypted::folderUnlocked);
    return true;
}

} // namespace KZM
