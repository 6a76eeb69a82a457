/*
 * Uploads one local file with PUT requests: a single one when it fits in one chunk, otherwise a
 * series of chunks that may run in parallel. doStartUpload fixes the chunk count and looks for a
 * resume point in the journal, then startNextChunk opens a slice of the file and sends it. Each
 * reply reaches slotPutFinished, which stores a new resume point and asks for the next chunk,
 * starts polling, fails the item or finalizes it. The methods share _startChunk, the chunk this
 * run began with, and _currentChunk, the number of chunks started since; their sum modulo
 * _chunkCount is the chunk's number on the server.
 */
#include "propagateupload.h"

#include "filesystem.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <cmath>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcPropagateUploadV1, "corbelle.sync.propagator.upload", QtInfoMsg)

} // namespace

// The result must stay the same while an upload runs: _chunkCount is computed once from it, but
// offsets, lengths and the remote transfer id ask for it again with each chunk.
qint64 PropagateUploadFileV1::chunkSize() const
{
    return usableChunkSize(propagator()->syncOptions().initialChunkSize);
}

void PropagateUploadFileV1::doStartUpload()
{
    KestrumPropagator *prop = propagator();
    const qint64 size = static_cast<qint64>(_fileToUpload._size);
    // Rounds up so that a partial chunk counts: 25 MB in 10 MB chunks gives 3. An empty file gives
    // 0 and is still sent, as one plain request.
    _chunkCount = static_cast<int>(std::ceil(static_cast<double>(size) / static_cast<double>(chunkSize())));
    _startChunk = 0;
    // The random part differs at each start, so an interrupted upload can be continued only with
    // the id kept in the journal.
    _transferId = QRandomGenerator::global()->generate() ^ static_cast<uint>(_item->modtime)
        ^ (static_cast<uint>(_fileToUpload._size) << 16);

    const SyncJournalDb::UploadInfo progressInfo = prop->_journal->getUploadInfo(_item->file);
    // A stored chunk outside this file's chunks belongs to another upload.
    const bool chunkFits = progressInfo.chunk >= 0 && progressInfo.chunk < _chunkCount;
    // A transfer id of 0 marks a record of an unchunked upload, which has no chunks to continue
    // from.
    if (progressInfo.valid && progressInfo.transferId != 0
        && isResumeOfThisVersion(progressInfo.modtime, progressInfo.contentChecksum) && chunkFits) {
        _startChunk = progressInfo.chunk;
        _transferId = progressInfo.transferId;
        qCInfo(lcPropagateUploadV1) << _item->file << ": Resuming from chunk " << _startChunk;
    } else if (_chunkCount <= 1 && !_item->checksumHeader.isEmpty()) {
        SyncJournalDb::UploadInfo pi;
        pi.valid = true;
        pi.chunk = 0;
        pi.transferId = 0; // not chunked
        pi.modtime = _item->modtime;
        pi.errorCount = 0;
        pi.contentChecksum = _item->checksumHeader;
        prop->_journal->setUploadInfo(_item->file, pi);
        prop->_journal->commit(QStringLiteral("Upload info"));
    }

    _currentChunk = 0;
    prop->reportProgress(*_item, 0);
    startNextChunk();
}

void PropagateUploadFileV1::startNextChunk()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    // The last chunk makes the server assemble the file: it goes alone, after all others.
    if (!_jobs.isEmpty() && _currentChunk + _startChunk >= _chunkCount - 1)
        return;

    const qint64 fileSize = static_cast<qint64>(_fileToUpload._size);
    QMap<QByteArray, QByteArray> headers = this->headers();
    headers["KZ-Total-Length"] = QByteArray::number(fileSize);
    headers["KZ-Chunk-Size"] = QByteArray::number(chunkSize());

    QString path = _fileToUpload._file;
    qint64 chunkStart = 0;
    qint64 currentChunkSize = fileSize;
    bool isFinalChunk = false;
    // A count of 0 or 1 keeps the plain path, offset 0 and the full length set above.
    if (_chunkCount > 1) {
        // A resumed upload wraps around: with 5 chunks and a start at 3 the order is 3, 4, 0, 1,
        // 2. The chunks after the wrap matter only if the server did not complete the file on
        // chunk 4.
        const int sendingChunk = (_currentChunk + _startChunk) % _chunkCount;
        // Mixing in the chunk size gives pieces cut at other offsets another name on the server,
        // so the two sets cannot be combined.
        const uint remoteTransferId = _transferId ^ static_cast<uint>(chunkSize());
        qCInfo(lcPropagateUploadV1) << "Upload chunk" << sendingChunk << "of" << _chunkCount
                                    << "transferid(remote)=" << remoteTransferId;
        path += QStringLiteral("-chunking-%1-%2-%3").arg(remoteTransferId).arg(_chunkCount).arg(sendingChunk);
        headers["KZ-Chunked"] = "1";
        chunkStart = chunkSize() * sendingChunk;
        currentChunkSize = chunkSize();
        if (sendingChunk == _chunkCount - 1) {
            // The last chunk holds the remainder: 5 MB of 25 MB in 10 MB chunks. For 20 MB the
            // remainder is 0, which means a full chunk, not an empty one.
            currentChunkSize = fileSize % chunkSize();
            if (currentChunkSize == 0)
                currentChunkSize = chunkSize();
            isFinalChunk = true;
        }
    } else {
        isFinalChunk = true;
    }

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadV1) << prop->_remoteFolder + path << _transmissionChecksumHeader;
        headers["KZ-Checksum"] = _transmissionChecksumHeader;
    }

    auto device = std::make_unique<UploadDevice>(&prop->_bandwidthManager);
    if (!device->prepareAndOpen(_fileToUpload._path, chunkStart, currentChunkSize)) {
        qCWarning(lcPropagateUploadV1) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(_fileToUpload._path))
            emit prop->seenLockedFile(_fileToUpload._path);
        done(SyncFileItem::SoftError, device->errorString());
        return;
    }

    // Taken before the move below, which hands the device to the job and leaves the unique_ptr
    // empty; the progress connection still needs the pointer.
    UploadDevice *devicePtr = device.get();
    // The job gets the index relative to _startChunk, so whoever reads chunkIndex() must add
    // _startChunk to get the number on the server.
    auto job = new PUTFileJob(prop->account(), prop->_remoteFolder + path, std::move(device), headers,
        _currentChunk, this);
    addNetworkJob(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    // The whole file's size counts here, not the chunk's, because the server assembles the
    // complete file during this request.
    if (isFinalChunk)
        adjustLastJobTimeout(job, _fileToUpload._size);
    job->start();
    // One entry per running request, so this upload can be in the list several times;
    // slotPutFinished removes one entry for each reply.
    prop->_activeJobList.append(this);
    _currentChunk++;

    // Stops short of the last chunk: with 5 chunks from 0, chunks 0 to 3 may overlap, and chunk 4
    // waits until a reply finds no other request running.
    if (_startChunk + _currentChunk < _chunkCount - 1 && parallelChunksAllowed(*prop->account())) {
        if (prop->_activeJobList.count() < prop->maximumActiveTransferJob() && _currentChunk < _chunkCount)
            startNextChunk();
        if (_currentChunk < _chunkCount)
            return;
    }
    prop->scheduleNextJob();
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    if (!job)
        return;
    KestrumPropagator *prop = propagator();
    // Must come before the code below that reads _jobs: the resume point and the check for a
    // missing ETag both count on this job being gone from it.
    slotJobDestroyed(job); // the list holds running requests only
    prop->_activeJobList.removeOne(this);

    if (_finished)
        return; // the upload has already ended

    QNetworkReply *reply = job->reply();
    _item->httpErrorCode = static_cast<quint16>(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());

    if (reply->error() != QNetworkReply::NoError) {
        if (!handleBodyReadFailure(job))
            commonErrorHandling(job);
        return;
    }

    if (_item->httpErrorCode == 202) {
        const QString path = QString::fromUtf8(reply->rawHeader("KZ-Finish-Poll"));
        if (path.isEmpty()) {
            done(SyncFileItem::NormalError, tr("Poll URL missing"));
            return;
        }
        // Set before polling starts, so that replies to other requests of this upload are ignored
        // from here on.
        _finished = true;
        startPollJob(path);
        return;
    }

    const QByteArray etag = getEtagFromReply(reply);
    // Only the last chunk, or the one that fills the last gap, can complete the file: an ETag on an earlier one
    // would record a file that the server does not have.
    const bool lastOfSeries = _chunkCount <= 1 || (job->chunkIndex() + _startChunk) % _chunkCount == _chunkCount - 1
        || _currentChunk >= _chunkCount;
    _finished = lastOfSeries && !etag.isEmpty();

    const QString fullFilePath = prop->getFilePath(_item->file);
    if (!FileSystem::fileExists(fullFilePath)) {
        // Once the server has the complete file, a local removal or change no longer stops the
        // upload: the result is recorded and another sync is requested. Before that, the remaining
        // chunks would come from a different file, so the upload ends.
        if (!_finished) {
            done(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return;
        }
        prop->_anotherSyncNeeded = true;
    }

    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->size, _item->modtime)) {
        prop->_anotherSyncNeeded = true;
        if (!_finished) {
            done(SyncFileItem::SoftError, tr("Local file changed during sync."));
            return;
        }
    }

    if (!_finished) {
        if (_currentChunk < _chunkCount) {
            if (_item->hasBlacklistEntry) {
                prop->_journal->wipeErrorBlacklistEntry(_item->file);
                _item->hasBlacklistEntry = false;
            }

            // The first chunk not known to be on the server: running requests may still fail.
            int currentChunk = job->chunkIndex();
            // If chunk 2 finishes while chunk 1 still runs, the minimum is 0 and the stored chunk
            // becomes 1, so a resume sends chunk 1 again rather than leaving a hole.
            for (AbstractNetworkJob *other : qAsConst(_jobs)) {
                if (auto put = qobject_cast<PUTFileJob *>(other))
                    currentChunk = qMin(currentChunk, put->chunkIndex() - 1);
            }
            SyncJournalDb::UploadInfo pi;
            pi.valid = true;
            pi.chunk = (currentChunk + _startChunk + 1) % _chunkCount;
            // The id before the chunk size is mixed in, since startNextChunk does that again after
            // a resume.
            pi.transferId = _transferId;
            pi.modtime = _item->modtime;
            pi.errorCount = 0;
            pi.contentChecksum = _item->checksumHeader;
            prop->_journal->setUploadInfo(_item->file, pi);
            prop->_journal->commit(QStringLiteral("Upload info"));
            startNextChunk();
            return;
        }
        // With requests still running nothing is decided yet: a later reply may carry the ETag.
        if (_jobs.isEmpty()) {
            done(SyncFileItem::NormalError, tr("The server did not acknowledge the last chunk. (No e-tag was present)"));
        }
        return;
    }

    const QByteArray fid = reply->rawHeader("KZ-FileID");
    if (!fid.isEmpty()) {
        if (!_item->fileId.isEmpty() && _item->fileId != fid)
            qCWarning(lcPropagateUploadV1) << "File ID changed!" << _item->fileId << fid;
        _item->fileId = fid;
    }
    _item->etag = etag;
    _item->responseTimestamp = job->responseTimestamp();

    if (reply->rawHeader("X-KZ-MTime") != "accepted") {
        // Without the modification time the record would not match the file on the server.
        qCWarning(lcPropagateUploadV1) << "Server does not support X-KZ-MTime" << reply->rawHeader("X-KZ-MTime");
        done(SyncFileItem::SoftError, QStringLiteral("Server does not support X-KZ-MTime"));
        return;
    }

    finalize();
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return;

    const int progressChunk = _currentChunk + _startChunk - 1;
    // After the wrap the sum exceeds the file's chunks, so only those sent in this run count: 5
    // chunks, start 3, third chunk under way gives 2 done.
    const int chunksDone = progressChunk >= _chunkCount ? _currentChunk - 1 : progressChunk;
    quint64 amount = static_cast<quint64>(chunksDone) * static_cast<quint64>(chunkSize());

    sender()->setProperty("byteWritten", sent);
    if (_jobs.count() > 1) {
        // chunksDone takes all started chunks but the newest as complete. With chunks 0, 1 and 2
        // running it is 2, so two full chunks are taken off again and the bytes each job really
        // sent are added.
        amount -= static_cast<quint64>(_jobs.count() - 1) * static_cast<quint64>(chunkSize());
        for (AbstractNetworkJob *job : qAsConst(_jobs))
            amount += job->property("byteWritten").toULongLong();
    } else {
        amount += static_cast<quint64>(sent);
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        // A last chunk that is sent completely may finish the file: an asynchronous abort lets it.
        if (auto put = qobject_cast<PUTFileJob *>(job)) {
            // The modulo is 0 once the last chunk has been started, as with 5 started of 5 from
            // chunk 0. The test for a positive count avoids a division by zero for an empty file.
            if (abortType == Asynchronous && _chunkCount > 0 && ((_currentChunk + _startChunk) % _chunkCount) == 0
                && put->bodyDevice() && put->bodyDevice()->atEnd()) {
                return false;
            }
        }
        return true;
    });
}

} // namespace KZM
