#include "propagateremotemkdir.h"

#include "kestrumpropagator_p.h"
#include "networkjobs.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdirencrypted.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "corbelle.sync.propagator.remotemkdir", QtInfoMsg)

QString PropagateRemoteMkdir::remotePath() const
{
    return propagator()->_remoteFolder + _item->file;
}

void PropagateRemoteMkdir::start()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->file;
    prop->_activeJobList.append(this);

    if (!EncryptedFolderCheck::isNeeded(prop)) {
        startPlain();
        return;
    }
    // Inside an encrypted folder the folder is made encrypted, never under its plain name.
    _serverParent = EncryptedFolder::serverPathOf(prop, EncryptedFolder::parentOf(_item->destination()));
    _folderCheck = std::make_unique<EncryptedFolderCheck>(prop);
    connect(_folderCheck.get(), &EncryptedFolderCheck::answered, this, &PropagateRemoteMkdir::slotFolderChecked);
    connect(_folderCheck.get(), &EncryptedFolderCheck::failed, this, [this](int httpStatus) {
        propagator()->_activeJobList.removeOne(this);
        done(SyncFileItem::NormalError,
            tr("Whether the folder %1 is encrypted could not be asked on the server (status %2)")
                .arg(_folderCheck->folder())
                .arg(httpStatus));
    });
    _folderCheck->start(EncryptedFolder::remoteFolderOf(prop, _serverParent));
}

void PropagateRemoteMkdir::slotFolderChecked(EncryptedFolderCheck::Result result)
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;
    auto parent = PropagateRemoteMkdirEncrypted::Parent::Encrypted;
    if (result == EncryptedFolderCheck::Result::Plain) {
        // An encrypted folder that the journal knows, gone from the server or moved here to where the server has
        // none, is made again encrypted.
        const QString folder = EncryptedFolder::remoteFolderOf(prop,
            EncryptedFolder::join(_serverParent, _item->destination().section(QLatin1Char('/'), -1)));
        if (!prop->_knownEncryptedFolders.contains(folder)) {
            startPlain();
            return;
        }
        if (!prop->account()->capabilities().clientSideEncryptionAvaliable()) {
            prop->_activeJobList.removeOne(this);
            done(SyncFileItem::NormalError, EncryptedFolderCheck::unflaggedText(prop, folder, tr("it is not made on the server")));
            return;
        }
        parent = PropagateRemoteMkdirEncrypted::Parent::Plain;
    }
    if (result == EncryptedFolderCheck::Result::InsidePlain) {
        prop->_activeJobList.removeOne(this);
        done(SyncFileItem::NormalError,
            tr("The folder %1 lies in the encrypted folder %2 on the server but is not encrypted itself: nothing is "
               "made in it")
                .arg(_folderCheck->folder(), _folderCheck->encryptedAncestor()));
        return;
    }
    if (result == EncryptedFolderCheck::Result::Unflagged) {
        prop->_activeJobList.removeOne(this);
        done(SyncFileItem::NormalError,
            EncryptedFolderCheck::unflaggedText(prop, _folderCheck->encryptedAncestor(), tr("nothing is made in it")));
        return;
    }
    _encryptedStep = new PropagateRemoteMkdirEncrypted(prop, _item, _serverParent, parent, _deleteExisting, this);
    connect(_encryptedStep.data(), &PropagateRemoteMkdirEncrypted::finished, this, [this](bool made) {
        propagator()->_activeJobList.removeOne(this);
        if (!made) {
            done(_encryptedStep->errorStatus(), _encryptedStep->errorString());
            return;
        }
        _createdHere = !_item->etag.isEmpty();
        success();
    });
    _encryptedStep->start();
}

void PropagateRemoteMkdir::startPlain()
{
    KestrumPropagator *prop = propagator();
    if (!_deleteExisting) {
        slotStartMkcolJob();
        return;
    }
    // Whatever the delete answers, the MKCOL tells whether the folder can be made.
    auto *job = new DeleteJob(prop->account(), remotePath(), this);
    _job = job;
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotStartMkcolJob);
    job->start();
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    if (auto *deleteJob = qobject_cast<DeleteJob *>(sender())) {
        QNetworkReply *reply = deleteJob->reply();
        const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
            const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
            _deleteHttpCode = quint16(httpStatus);
            _deleteStatus = classifyError(reply, httpStatus, &prop->_anotherSyncNeeded);
            _deleteError = deleteJob->errorString();
        }
    }

    qCDebug(lcPropagateRemoteMkdir) << _item->file;
    auto *job = new MkColJob(prop->account(), remotePath(), this);
    _job = job;
    connect(job, static_cast<void (MkColJob::*)(QNetworkReply::NetworkError)>(&MkColJob::finished), this,
        &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    // An encrypted folder under way stops; the abort is over once the server has its locks back.
    if (_encryptedStep && _encryptedStep->stop()) {
        if (abortType == Asynchronous) {
            connect(_encryptedStep.data(), &PropagateRemoteMkdirEncrypted::folderUnlocked, this,
                [this] { emit abortFinished(); });
        }
        return;
    }
    abortRequest(_job, abortType);
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);

    auto *job = qobject_cast<MkColJob *>(sender());
    QNetworkReply *reply = job ? job->reply() : nullptr;
    if (!reply) {
        done(SyncFileItem::NormalError, tr("The folder creation request ended without a reply"));
        return;
    }
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->httpErrorCode = quint16(httpStatus);

    if (httpStatus == 405 && !_deleteError.isEmpty()) {
        // What stands there is the file the DELETE could not remove, not a folder.
        _item->httpErrorCode = _deleteHttpCode;
        done(_deleteStatus, _deleteError);
        return;
    }
    // 405: the folder exists already, which is what was wanted.
    if (httpStatus != 405) {
        if (err != QNetworkReply::NoError) {
            done(classifyError(reply, httpStatus, &prop->_anotherSyncNeeded), job->errorString());
            return;
        }
        if (httpStatus != 201) {
            done(SyncFileItem::NormalError,
                wrongHttpCodeError(201, *reply));
            return;
        }
    }

    _item->responseTimestamp = job->responseTimestamp();
    _item->fileId = reply->rawHeader("KZ-FileId");
    // Only a folder made just now is known to be empty. One that was there already may hold what no listing
    // has shown yet: without an ETag in its record, the next run lists it.
    _createdHere = httpStatus == 201;
    _item->etag = _createdHere ? Utility::normalizeEtag(reply->rawHeader("ETag")) : QByteArray();

    if (!_item->fileId.isEmpty()) {
        success();
        return;
    }

    // The server did not say which id the folder got: ask for it.
    prop->_activeJobList.append(this);
    auto *propfind = new PropfindJob(job->account(), job->path(), this);
    propfind->setProperties({ QByteArrayLiteral("getetag"), QByteArray(kzNamespaceUri) + ":id" });
    connect(propfind, &PropfindJob::result, this, &PropagateRemoteMkdir::propfindResult);
    connect(propfind, &PropfindJob::finishedWithError, this, &PropagateRemoteMkdir::propfindError);
    propfind->start();
    _job = propfind;
}

void PropagateRemoteMkdir::propfindResult(const QVariantMap &values)
{
    propagator()->_activeJobList.removeOne(this);
    if (_createdHere && values.contains(QStringLiteral("getetag")))
        _item->etag = Utility::normalizeEtag(values.value(QStringLiteral("getetag")).toString().toUtf8());
    if (values.contains(QStringLiteral("id")))
        _item->fileId = values.value(QStringLiteral("id")).toByteArray();
    success();
}

void PropagateRemoteMkdir::propfindError()
{
    // The folder exists; its directory job records it once its content is done.
    propagator()->_activeJobList.removeOne(this);
    done(SyncFileItem::Success);
}

void PropagateRemoteMkdir::success()
{
    KestrumPropagator *prop = propagator();
    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(prop->_localDir + _item->destination());
    // The ETag of the empty folder made now says the journal's picture of it is current, which holds only
    // while the journal has nothing in it either. Records left from before the server lost the folder wait for
    // this run's jobs; should the run end first, the next one lists the folder instead of believing them.
    if (_createdHere && !record.etag.isEmpty()) {
        bool holdsRecords = false;
        if (!prop->_journal->getFileRecordsInFolder(record.path, [&](SyncJournalFileRecord &&) { holdsRecords = true; })
            || holdsRecords) {
            record.etag.clear();
        }
    }
    if (!prop->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    // At once, as for a folder made here: a folder on the server that the journal does not know would be made
    // again on either side, or twice, should it be removed or renamed on one side before the next run.
    prop->_journal->commit(QStringLiteral("remoteMkdir"));
    done(SyncFileItem::Success);
}

} // namespace KZM
