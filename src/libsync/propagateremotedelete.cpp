#include "propagateremotedelete.h"

#include "kestrumpropagator_p.h"
#include "propagateremotedeleteencrypted.h"

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcDeleteJob, "corbelle.sync.networkjob.delete", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "corbelle.sync.propagator.remotedelete", QtInfoMsg)

// ---- DeleteJob ------------------------------------------------------------------------------------------

DeleteJob::DeleteJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
}

void DeleteJob::start()
{
    QNetworkRequest req;
    if (!_folderToken.isEmpty())
        req.setRawHeader("e2e-token", _folderToken);
    if (!_ifMatch.isEmpty())
        req.setRawHeader("If-Match", '"' + _ifMatch + '"');
    sendRequest("DELETE", _url.isValid() ? _url : makeDavUrl(path()), req);
    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcDeleteJob) << " Network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool DeleteJob::finished()
{
    qCInfo(lcDeleteJob) << "DELETE of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal();
    return true;
}

// ---- PropagateRemoteDelete ------------------------------------------------------------------------------

void PropagateRemoteDelete::start()
{
    if (propagator()->isAborting())
        return;

    if (!_item->encryptedFileName.isEmpty()) {
        // The file goes under its name on the server either way, under the folder's lock when the step holds it
        // (another change of the folder may lock it meanwhile); then the folder's metadata forgets it.
        _encryptedStep = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
        connect(_encryptedStep.data(), &PropagateRemoteDeleteEncrypted::finished, this, [this](bool prepared) {
            if (propagator()->isAborting())
                return;
            _encryptedStepPrepared = prepared;
            createDeleteJob(_item->encryptedFileName);
        });
        _encryptedStep->start();
        return;
    }
    createDeleteJob(_item->file);
}

void PropagateRemoteDelete::createDeleteJob(const QString &fileName)
{
    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->file << "remote" << fileName;
    // Until the removal is recorded, the record claims the entry on both sides. Should the run stop once the
    // DELETE went out, an entry put back here meanwhile (the removal taken back, a file moved back) would look
    // unchanged next time and be removed as gone from the server: the records forget the local entries first, so
    // that whatever stands there then counts as changed here and goes up again.
    KestrumPropagator *prop = propagator();
    if (!prop->_journal->forgetLocalState(journalPath(*_item).toUtf8())) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    prop->_journal->commit(QStringLiteral("Remote Remove begins"));
    _job = new DeleteJob(prop->account(), prop->_remoteFolder + fileName, this);
    if (_encryptedStep)
        _job->setFolderToken(_encryptedStep->folderToken());
    // Another client's edit made since the listing must not go with the file: only the version listed is
    // deleted. A folder's ETag changes with whatever happens below it, this run's own work included: it goes
    // without a condition.
    if (!_item->isDirectory() && !_item->etag.isEmpty())
        _job->setIfMatch(_item->etag);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    prop->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    // A metadata step under way stops; the run gives the folder's lock back.
    if (!_job && _encryptedStep)
        _encryptedStep->stop();
    abortRequest(_job, abortType);
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);

    QNetworkReply *reply = _job ? _job->reply() : nullptr;
    if (!reply) {
        done(SyncFileItem::NormalError, tr("The delete request ended without a reply"));
        return;
    }
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->httpErrorCode = quint16(httpStatus);

    if (httpStatus == 412 && !_item->isDirectory()) {
        // Changed on the server since the listing: it stays there, and the next run brings the new version.
        prop->_journal->avoidReadFromDbOnNextSync(_item->file);
        prop->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("The file changed on the server since the sync run looked at it and was not "
                                         "deleted; its new version comes down in the next run"));
        return;
    }
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const SyncFileItem::Status status = classifyError(reply, httpStatus, &prop->_anotherSyncNeeded);
        done(status, _job->errorString());
        return;
    }

    _item->responseTimestamp = _job->responseTimestamp();

    // Already gone on the server counts as done.
    if (httpStatus != 204 && httpStatus != 404) {
        done(SyncFileItem::NormalError,
            wrongHttpCodeError(204, *reply));
        return;
    }

    if (_encryptedStep) {
        // Gone only when its folder, read under the lock, neither lists nor names it: a name that missed the
        // file leaves it on the server, and counted as done, its record and metadata entry would go.
        if (httpStatus == 404
            && (!_encryptedStepPrepared || _encryptedStep->listed() || _encryptedStep->stillNamed())) {
            done(SyncFileItem::NormalError,
                tr("The server has no file %1 to delete for %2, but its encrypted folder may still hold it; nothing "
                   "was deleted")
                    .arg(_item->encryptedFileName, _item->file));
            return;
        }
        if (_encryptedStepPrepared && _encryptedStep->named()) {
            connect(_encryptedStep.data(), &PropagateRemoteDeleteEncrypted::forgotten, this, [this](bool) {
                // An entry left behind names nothing: the file is gone either way.
                finishDelete();
            });
            _encryptedStep->forgetFile();
            return;
        }
    }
    finishDelete();
}

void PropagateRemoteDelete::finishDelete()
{
    KestrumPropagator *prop = propagator();
    prop->_journal->deleteFileRecord(journalPath(*_item), _item->isDirectory());
    prop->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success);
}

void PropagateRemoteDelete::done(SyncFileItem::Status status, const QString &errorString)
{
    if (_state == Finished)
        return;
    if (_encryptedStep)
        _encryptedStep->stop();
    PropagateItemJob::done(status, errorString);
}

} // namespace KZM
