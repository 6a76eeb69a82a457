#include "propagateremotemove.h"

#include "kestrumpropagator_p.h"
#include "propagateuploadencrypted.h"
#include "softassert.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcMoveJob, "corbelle.sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "corbelle.sync.propagator.remotemove", QtInfoMsg)

// ---- MoveJob --------------------------------------------------------------------------------------------

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MoveJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Destination", QUrl::toPercentEncoding(_destination, "/"));
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    sendRequest("MOVE", _url.isValid() ? _url : makeDavUrl(path()), req);
    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPropagateRemoteMove) << " Network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal();
    return true;
}

// ---- PropagateRemoteMove --------------------------------------------------------------------------------

void PropagateRemoteMove::start()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    qCDebug(lcPropagateRemoteMove) << _item->file << _item->renameTarget;
    if (_item->file == _item->renameTarget) {
        // Moved along with its folder: only the journal record changes.
        finalize();
        return;
    }

    if (!_item->encryptedFileName.isEmpty()) {
        // The server knows the file only under its random name, and its plain name lives in the metadata.
        done(SyncFileItem::NormalError, tr("Renaming files in end-to-end encrypted folders is not supported"));
        return;
    }

    if (!EncryptedFolderCheck::isNeeded(prop)) {
        sendMove();
        return;
    }
    // A plain name must not land in an encrypted folder, nor what it names go up there unencrypted.
    _folderCheck = std::make_unique<EncryptedFolderCheck>(prop);
    connect(_folderCheck.get(), &EncryptedFolderCheck::answered, this, [this](EncryptedFolderCheck::Result result) {
        if (result == EncryptedFolderCheck::Result::Plain) {
            sendMove();
        } else if (result == EncryptedFolderCheck::Result::Unflagged) {
            // Nothing can go there now; the move is tried again, and the entry stays where it is meanwhile.
            done(SyncFileItem::NormalError,
                EncryptedFolderCheck::unflaggedText(propagator(), _folderCheck->encryptedAncestor(), tr("nothing is moved into it")));
        } else if (result == EncryptedFolderCheck::Result::InsidePlain) {
            // Nor into a plain folder inside an encrypted one, where an upload would not go either.
            done(SyncFileItem::NormalError,
                tr("The folder %1 lies in the encrypted folder %2 on the server but is not encrypted itself: nothing "
                   "is moved into it")
                    .arg(_folderCheck->folder(), _folderCheck->encryptedAncestor()));
        } else {
            refuseMoveIntoEncryptedFolder();
        }
    });
    connect(_folderCheck.get(), &EncryptedFolderCheck::failed, this, [this](int httpStatus) {
        done(SyncFileItem::NormalError,
            tr("Whether the folder %1 is encrypted could not be asked on the server (status %2)")
                .arg(_folderCheck->folder())
                .arg(httpStatus));
    });
    const QString targetFolder = EncryptedFolder::serverPathOf(prop, EncryptedFolder::parentOf(_item->renameTarget));
    _folderCheck->start(EncryptedFolder::remoteFolderOf(prop, targetFolder));
}

void PropagateRemoteMove::refuseMoveIntoEncryptedFolder()
{
    // The next run takes the move for a removal here and a new item there, which goes up encrypted.
    KestrumPropagator *prop = propagator();
    prop->_journal->avoidRenamesOnNextSync(journalPath(*_item).toUtf8());
    prop->_journal->commit(QStringLiteral("move into an encrypted folder"));
    prop->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftError,
        tr("%1 is not moved into the encrypted folder on the server, where it would keep its plain name: the next "
           "sync uploads it there encrypted and removes it from its old place")
            .arg(_item->renameTarget));
}

void PropagateRemoteMove::sendMove()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;
    const QString source = prop->_remoteFolder + EncryptedFolder::serverPathOf(prop, _item->file);
    const AccountPtr account = prop->account();
    const QString destination = QDir::cleanPath(account->url().path(QUrl::FullyDecoded) + QLatin1Char('/')
        + account->davPath() + prop->_remoteFolder + _item->renameTarget);

    _job = new MoveJob(account, source, destination, this);
    // Whatever another client put at the target since discovery stays: the server refuses with 412, and the
    // next run sees both.
    _job->addRawHeader("Overwrite", "F");
    connect(_job.data(), &MoveJob::finishedSignal, this, &PropagateRemoteMove::slotMoveJobFinished);
    prop->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    abortRequest(_job, abortType);
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);

    QNetworkReply *reply = _job ? _job->reply() : nullptr;
    if (!reply) {
        done(SyncFileItem::NormalError, tr("The move request ended without a reply"));
        return;
    }
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->httpErrorCode = quint16(httpStatus);

    if (err != QNetworkReply::NoError) {
        done(classifyError(reply, httpStatus, &prop->_anotherSyncNeeded), _job->errorString());
        return;
    }

    _item->responseTimestamp = _job->responseTimestamp();

    if (httpStatus != 201) {
        done(SyncFileItem::NormalError,
            wrongHttpCodeError(201, *reply));
        return;
    }
    finalize();
}

void PropagateRemoteMove::finalize()
{
    KestrumPropagator *prop = propagator();
    SyncJournalDb *journal = prop->_journal;

    const SyncJournalFileRecord oldRecord = recordBeforeMove(journal, *_item);
    journal->deleteFileRecord(journalPath(*_item));

    if (!_item->encryptedFileName.isEmpty()) {
        // Moved along with a folder above it: its name on the server now lies in that folder's new place.
        _item->encryptedFileName = EncryptedFolder::join(
            EncryptedFolder::serverPathOf(prop, EncryptedFolder::parentOf(_item->renameTarget)),
            _item->encryptedFileName.mid(_item->encryptedFileName.lastIndexOf(QLatin1Char('/')) + 1));
        if (_item->isDirectory())
            prop->_serverNames.insert(_item->renameTarget, _item->encryptedFileName);
    }
    // The local entry discovery compared (the engine gives its inode): another one may stand there by now.
    SyncJournalFileRecord record = _item->inode != 0
        ? _item->toSyncJournalFileRecord()
        : _item->toSyncJournalFileRecordWithInode(prop->getFilePath(_item->renameTarget));
    record.path = _item->renameTarget.toUtf8();
    if (oldRecord.isValid()) {
        record.checksumHeader = oldRecord.checksumHeader;
        // A move reads nothing: the record keeps the moment its local state was last compared.
        record.recordedAt = oldRecord.recordedAt;
        // The item carries the server's time; the journal keeps the local file's, which a rename leaves alone.
        // Otherwise the next run takes the file for edited wherever the two times differ.
        if (!_item->isDirectory())
            record.modtime = oldRecord.modtime;
        if (record.size != oldRecord.size) {
            qCWarning(lcPropagateRemoteMove) << "File sizes differ on server vs sync journal: " << record.size
                                             << oldRecord.size;
            // The journal's size is what the local file was compared against.
            record.size = oldRecord.size;
        }
    }

    // A moved folder's ETag is recorded by its directory job once the content is done; until then the next
    // run must list it again, or a failure below it would stay hidden. The records of its content move with
    // its own, in the same commit: a crash before its content's jobs ran leaves the old or the new paths, never
    // a folder at its new place whose files the journal knows only at the old one.
    if (_item->isDirectory()) {
        record.etag = QByteArrayLiteral("_invalid_");
        const QString from = journalPath(*_item);
        if (from != _item->renameTarget
            && !prop->moveRecordsBelow(from, _item->renameTarget, QString::fromUtf8(oldRecord.encryptedName),
                _item->encryptedFileName)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
    }
    if (!journal->setFileRecord(record)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    if (_item->isDirectory() && !adjustSelectiveSync(journal, _item->file, _item->renameTarget)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }

    prop->_movesOutPending.remove(_item);
    journal->commit(QStringLiteral("Remote Rename"));
    done(SyncFileItem::Success);
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return false;

    KZ_ASSERT(!from_.endsWith(QLatin1Char('/')));
    KZ_ASSERT(!to_.endsWith(QLatin1Char('/')));
    const QString from = from_ + QLatin1Char('/');
    const QString to = to_ + QLatin1Char('/');

    bool changed = false;
    for (QString &entry : list) {
        if (entry.startsWith(from)) {
            entry.replace(0, from.size(), to);
            changed = true;
        }
    }
    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    return true;
}

} // namespace KZM
