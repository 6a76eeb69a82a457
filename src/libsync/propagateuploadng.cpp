/*
 * Uploads one file as numbered chunks into an upload folder on the server, then has the server
 * join them into the destination with a MOVE. doStartUpload() either lists the folder of an
 * earlier attempt and continues after its unbroken run of chunks, or creates a new one; from there
 * startNextChunk() is the hub that starts chunks and, once all are acknowledged, the assembly.
 * _sent counts bytes handed to jobs, _confirmed those the server acknowledged. Each request or
 * group of deletions holds one entry for this job in the propagator's _activeJobList, which the
 * answering slot takes out again or passes on to the next request.
 */
#include "propagateupload.h"

#include "filesystem.h"
#include "kestrumpropagator_p.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcPropagateUploadNG, "corbelle.sync.propagator.upload", QtInfoMsg)

} // namespace

// Without a chunk number the URL is the upload folder itself, with one it is a file inside it:
// chunk 7 becomes "00000007", while 123456789 keeps its nine digits.
QUrl PropagateUploadFileNG::chunkUrl(int chunk) const
{
    QString path = QLatin1String("remote.php/dav/uploads/") + propagator()->account()->davUser() + QLatin1Char('/')
        + QString::number(_transferId);
    if (chunk >= 0) {
        // Eight digits, so that the server's listing sorts; longer numbers are never cut.
        path += QLatin1Char('/') + QStringLiteral("%1").arg(chunk, 8, 10, QLatin1Char('0'));
    }
    return Utility::concatUrlPath(propagator()->account()->url(), path);
}

// The entry added to _activeJobList here covers the first request, be it the listing or the MKCOL
// of startNewUpload(). The slot that handles the answer has to release it or hand it on.
void PropagateUploadFileNG::doStartUpload()
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.append(this);

    const SyncJournalDb::UploadInfo progressInfo = prop->_journal->getUploadInfo(_item->file);
    // A transfer id of 0 counts as no earlier upload. The stored modification time and checksum
    // decide whether the chunks on the server still belong to the content about to be sent; mixing
    // two versions would assemble a broken file.
    if (progressInfo.valid && progressInfo.transferId != 0) {
        _transferId = progressInfo.transferId;
        if (isResumeOfThisVersion(progressInfo.modtime, progressInfo.contentChecksum)) {
            _resumed = true;
            auto job = new LsColJob(prop->account(), chunkUrl(), this);
            addNetworkJob(job);
            job->setProperties({ "resourcetype", "getcontentlength" });
            connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
            connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
            connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
            job->start();
            return;
        }
        // The stored chunks belong to an older version of the file.
        auto job = new DeleteJob(prop->account(), chunkUrl(), this);
        // Nothing waits for this deletion or looks at its result: the new upload gets a folder
        // under another id, so leftovers of the old one cannot mix with its chunks.
        job->start();
    }
    startNewUpload();
}

// Collects the chunks already on the server, keyed by number. Entries whose last path segment is
// not a plain number, or is too large for an int key, are skipped. A missing length reads as 0,
// which slotPropfindFinished() treats as unusable.
void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    if (name == chunkUrl().path(QUrl::FullyDecoded))
        return; // the upload folder itself
    const QString chunkName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    bool ok = false;
    const uint chunkId = chunkName.toUInt(&ok);
    if (!ok || chunkId > static_cast<uint>(std::numeric_limits<int>::max()))
        return;
    ServerChunkInfo chunkInfo;
    chunkInfo.size = static_cast<qint64>(properties.value(QStringLiteral("getcontentlength")).toULongLong());
    // The server's own spelling is kept because the deletion must address exactly that name;
    // "00000007" and "7" give the same key.
    chunkInfo.originalName = chunkName;
    _serverChunks[static_cast<int>(chunkId)] = chunkInfo;
}

// Finds where to resume by walking the listed chunks from 0 to the first gap, taking each counted
// one out of _serverChunks. With chunks 0, 1 and 3 of 10 bytes each, _sent becomes 20,
// _currentChunk becomes 2, and chunk 3 is left over for deletion.
void PropagateUploadFileNG::slotPropfindFinished()
{
    KestrumPropagator *prop = propagator();
    slotJobDestroyed(sender());
    prop->_activeJobList.removeOne(this);

    _currentChunk = 0;
    _sent = 0;
    // A chunk listed without a size cannot be counted on (none is sent empty): it goes, with all after it.
    while (_serverChunks.contains(_currentChunk) && _serverChunks[_currentChunk].size > 0) {
        _sent += static_cast<quint64>(_serverChunks[_currentChunk].size);
        _serverChunks.remove(_currentChunk);
        ++_currentChunk;
    }

    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG).nospace()
            << "Inconsistency while resuming " << _item->file << ": the size on the server (" << _sent
            << ") is bigger than the size of the file (" << _fileToUpload._size << ")";
        // startNewUpload() expects its caller to hold an entry in _activeJobList, since
        // slotMkColFinished() removes one; the entry released above is therefore taken again.
        prop->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    _confirmed = _sent;
    qCInfo(lcPropagateUploadNG) << "Resuming " << _item->file << " from chunk " << _currentChunk << "; sent ="
                                << _sent;

    // With no leftovers the upload goes on at once. If the server already holds every byte,
    // startNextChunk() goes straight to the assembly.
    if (_serverChunks.isEmpty()) {
        startNextChunk();
        return;
    }

    // Everything after the first gap is sent again.
    qCInfo(lcPropagateUploadNG) << "To Delete" << _serverChunks.keys();
    // One entry stands for all the deletions together; slotDeleteJobFinished() acts on it only
    // when the last of them has answered. No chunk is sent before that, as a leftover with a
    // higher number could otherwise end up in the assembled file.
    prop->_activeJobList.append(this);
    _removeJobError = false;
    for (auto it = _serverChunks.cbegin(); it != _serverChunks.cend(); ++it) {
        auto job = new DeleteJob(prop->account(), Utility::concatUrlPath(chunkUrl(), it->originalName), this);
        connect(job, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
        addNetworkJob(job);
        job->start();
    }
    _serverChunks.clear();
}

// Only a fatal error ends the upload here. After other failures, such as a folder that no longer
// exists, the file is sent from the beginning, and the entry in _activeJobList passes on to the
// new MKCOL.
void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    QNetworkReply *reply = job ? job->reply() : nullptr;
    const int httpErrorCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (classifyError(reply, httpErrorCode) == SyncFileItem::FatalError) {
        propagator()->_activeJobList.removeOne(this);
        done(SyncFileItem::FatalError, job ? job->errorStringParsingBody() : QString());
        return;
    }
    if (httpErrorCode == 423)
        propagator()->_anotherSyncNeeded = true;
    startNewUpload();
}

// Runs once for each leftover chunk. The job is taken off the list first, so that an empty _jobs
// means this was the last answer and the next step can be chosen.
void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    if (!job)
        return;
    slotJobDestroyed(job);

    QNetworkReply::NetworkError err = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
    // A chunk that is already gone is as good as a deleted one. Other errors that are not fatal
    // are only remembered, because the remaining deletions are still running.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const int httpStatus = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        if (classifyError(job->reply(), httpStatus) == SyncFileItem::FatalError) {
            done(SyncFileItem::FatalError, job->errorString());
            return;
        }
        qCWarning(lcPropagateUploadNG) << "DeleteJob errored out" << job->errorString()
                                       << (job->reply() ? job->reply()->url() : QUrl());
        _removeJobError = true;
    }

    if (_jobs.isEmpty()) {
        if (_removeJobError) {
            // The folder holds chunks that could not be removed: start over in a new one.
            startNewUpload();
        } else {
            propagator()->_activeJobList.removeOne(this);
            startNextChunk();
        }
    }
}

// Resets the counters and opens a fresh upload folder. It serves both first uploads and resumes
// that cannot go on, so nothing of an earlier attempt may remain in _sent, _confirmed or
// _currentChunk.
void PropagateUploadFileNG::startNewUpload()
{
    KestrumPropagator *prop = propagator();
    // The random part keeps two attempts at the same file from sharing a folder; time, size and
    // name are mixed in on top.
    _transferId = QRandomGenerator::global()->generate() ^ static_cast<uint>(_item->modtime)
        ^ (static_cast<uint>(_fileToUpload._size) << 16) ^ qHash(_fileToUpload._file);
    _sent = 0;
    _confirmed = 0;
    _currentChunk = 0;
    prop->reportProgress(*_item, 0);

    // The id is committed to the journal before the folder is requested, so a run cut short at any
    // later point can find its chunks again. If the folder never came to be, the next run's
    // listing fails and a new upload starts.
    SyncJournalDb::UploadInfo pi;
    pi.valid = true;
    pi.transferId = _transferId;
    pi.modtime = _item->modtime;
    pi.contentChecksum = _item->checksumHeader;
    prop->_journal->setUploadInfo(_item->file, pi);
    prop->_journal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers["KZ-Total-Length"] = QByteArray::number(static_cast<qulonglong>(_fileToUpload._size));
    auto job = new MkColJob(prop->account(), chunkUrl(), headers, this);
    connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
        &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished(QNetworkReply::NetworkError)
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);
    auto job = qobject_cast<MkColJob *>(sender());
    slotJobDestroyed(job);
    QNetworkReply *reply = job ? job->reply() : nullptr;
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    _item->httpErrorCode = reply ? static_cast<quint16>(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) : 0;

    // Only 201, folder created, lets chunks follow. Any other status ends the upload, even when
    // the reply reports no network error.
    if (err != QNetworkReply::NoError || _item->httpErrorCode != 201) {
        SyncFileItem::Status status = classifyError(reply, _item->httpErrorCode, &prop->_anotherSyncNeeded);
        done(status, job ? job->errorStringParsingBody() : QString());
        return;
    }
    startNextChunk();
}

// Decides what comes next, and is called after the folder is ready, after leftovers are deleted
// and after each successful chunk. It may be called while chunks are running: it then fills free
// slots, or does nothing until the last of them is answered.
void PropagateUploadFileNG::startNextChunk()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    const quint64 fileSize = _fileToUpload._size;
    if (fileSize < _sent) {
        qCCritical(lcPropagateUploadNG) << "ENFORCE: fileSize >= _sent: Sent data exceeds file size";
        done(SyncFileItem::NormalError, tr("Sent data exceeds file size"));
        return;
    }

    // All bytes are handed out, though not necessarily acknowledged. An empty file arrives here
    // directly with 0 of 0 bytes and is assembled without any chunk.
    if (_sent == fileSize) {
        // The server assembles what it has: every chunk must have arrived first.
        if (_runningChunks.isEmpty())
            startAssembly();
        return;
    }

    // One chunk of this upload always runs; more when transfer slots are free.
    const bool parallel = parallelChunksAllowed(*prop->account());
    // startChunk() raises both _sent and the count of active jobs, which ends the loop. With a
    // limit of 6 and 4 entries in the list, two chunks start; with the list full, one still starts
    // if this upload has none running.
    while (_sent < fileSize
        && (_runningChunks.isEmpty()
            || (parallel && prop->_activeJobList.count() < prop->maximumActiveTransferJob()))) {
        if (!startChunk())
            return;
    }
}

// Sends the next piece of the file, starting at _sent, and returns false when the upload was ended
// because the piece could not be opened. The remaining size bounds the last chunk: 25 MB in chunks
// of 10 MB goes out as 10, 10 and 5.
bool PropagateUploadFileNG::startChunk()
{
    KestrumPropagator *prop = propagator();
    // Never 0: a size of 0 would assemble the file before its bytes are sent.
    const quint64 chunkSize =
        std::min({ static_cast<quint64>(usableChunkSize(prop->_chunkSize)), chunkCap(), _fileToUpload._size - _sent });

    auto device = std::make_unique<UploadDevice>(&prop->_bandwidthManager);
    if (!device->prepareAndOpen(_fileToUpload._path, static_cast<qint64>(_sent), static_cast<qint64>(chunkSize))) {
        qCWarning(lcPropagateUploadNG) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(_fileToUpload._path))
            emit prop->seenLockedFile(_fileToUpload._path);
        done(SyncFileItem::SoftError, device->errorString());
        return false;
    }

    QMap<QByteArray, QByteArray> headers;
    // The offset is where this chunk begins, so it has to be written before _sent moves past the
    // chunk.
    headers["KZ-Chunk-Offset"] = QByteArray::number(static_cast<qulonglong>(_sent));
    _sent += chunkSize;

    // The raw pointer is fetched before the job takes over the device; afterwards the unique_ptr
    // is empty, yet the progress signal still has to be connected to the device.
    UploadDevice *devicePtr = device.get();
    auto job = new PUTFileJob(prop->account(), chunkUrl(_currentChunk), std::move(device), headers, _currentChunk, this);
    addNetworkJob(job);
    // The size is remembered per job because the shared chunk size may change before the answer
    // comes, and parallel chunks can finish in any order.
    _runningChunks.insert(job, RunningChunk { chunkSize, 0 });
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    job->start();
    prop->_activeJobList.append(this);
    _currentChunk++;
    return true;
}

// Upper bound for one chunk, whatever size the measured speed suggests. A new upload may go up to
// a tenth of the file: with an initial size of 10 MB, a 5 GB file allows 500 MB, a 50 MB file
// stays at 10 MB. A resumed one keeps to the initial size.
quint64 PropagateUploadFileNG::chunkCap() const
{
    const auto initial = static_cast<quint64>(usableChunkSize(propagator()->syncOptions().initialChunkSize));
    if (_resumed)
        return initial;
    return qMax(initial, _fileToUpload._size / 10);
}

// Asks the server to join the chunks by moving the folder's ".file" to the destination. Must run
// only when no chunk is on its way, which startNextChunk() checks.
void PropagateUploadFileNG::startAssembly()
{
    KestrumPropagator *prop = propagator();
    const quint64 fileSize = _fileToUpload._size;
    // Usually set by the last chunk's answer already, but not when no chunk was sent in this run:
    // an empty file, or a resume that found everything on the server.
    _finished = true;
    // The destination as the server sees it, decoded: MOVE takes it as a path.
    const QString destination = QDir::cleanPath(prop->account()->url().path(QUrl::FullyDecoded) + QLatin1Char('/')
        + prop->account()->davPath() + prop->_remoteFolder + _fileToUpload._file);

    QMap<QByteArray, QByteArray> headers = this->headers();
    // The assembly checks the ETag through "If" on the destination, not through If-Match on ".file".
    // Encoded like the Destination header: a name must not break the header or add lines to the request.
    const QByteArray ifMatch = headers.take("If-Match");
    // For the destination "/dav/a b.txt" and the ETag "e1" in quotes, the header reads
    // </dav/a%20b.txt> (["e1"]). Without an expected ETag no condition is sent.
    if (!ifMatch.isEmpty())
        headers["If"] = "<" + QUrl::toPercentEncoding(destination, "/") + "> ([" + ifMatch + "])";
    if (!_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << destination << _transmissionChecksumHeader;
        headers["KZ-Checksum"] = _transmissionChecksumHeader;
    }
    headers["KZ-Total-Length"] = QByteArray::number(static_cast<qulonglong>(fileSize));

    auto job = new MoveJob(prop->account(), Utility::concatUrlPath(chunkUrl(), QStringLiteral("/.file")),
        destination, headers, this);
    addNetworkJob(job);
    connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
    prop->_activeJobList.append(this);
    adjustLastJobTimeout(job, fileSize);
    job->start();
}

// Books an answered chunk, adapts the chunk size, checks that the local file is still the one
// being sent, and lets startNextChunk() go on. The chunk leaves _runningChunks first, since the
// assembly waits for that map to be empty.
void PropagateUploadFileNG::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    if (!job)
        return;
    KestrumPropagator *prop = propagator();
    slotJobDestroyed(job);
    prop->_activeJobList.removeOne(this);
    const RunningChunk chunk = _runningChunks.take(job);

    if (_finished)
        return; // the upload has already ended

    QNetworkReply *reply = job->reply();
    if (reply->error() != QNetworkReply::NoError) {
        if (handleBodyReadFailure(job))
            return;
        _item->httpErrorCode = static_cast<quint16>(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        commonErrorHandling(job);
        return;
    }

    const SyncOptions &options = prop->syncOptions();
    const qint64 targetDuration = options.targetChunkUploadDuration;
    if (targetDuration > 0) {
        const quint64 uploadTime = static_cast<quint64>(job->millisecondsSinceSend()) + 1; // never 0
        // A 10 MB chunk that took 20 s with a target of 60 s predicts 30 MB; from a current size
        // of 10 MB the next becomes 20 MB. The lower limit is applied last and so wins over the
        // upper one. The result is stored in the propagator and carries over to later chunks of
        // its other uploads too.
        const quint64 predictedGoodSize = chunk.size * static_cast<quint64>(targetDuration) / uploadTime;
        // Half-way towards the size that would have taken the wished duration.
        quint64 newChunkSize = (static_cast<quint64>(usableChunkSize(prop->_chunkSize)) + predictedGoodSize) / 2;
        newChunkSize = qMin(newChunkSize, static_cast<quint64>(options.maxChunkSize));
        newChunkSize = qMax(newChunkSize, static_cast<quint64>(options.minChunkSize));
        prop->_chunkSize = static_cast<qint64>(newChunkSize);
        qCInfo(lcPropagateUploadNG) << "Chunked upload of" << chunk.size << "bytes took" << uploadTime
                                    << "ms, desired is" << targetDuration << "ms, expected good chunk size is"
                                    << predictedGoodSize << "bytes and nudged next chunk size to "
                                    << prop->_chunkSize << "bytes";
    }

    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG) << "ENFORCE: _sent <= _fileToUpload._size: can't send more than size";
        done(SyncFileItem::NormalError, tr("Sent data exceeds file size"));
        return;
    }
    _confirmed += chunk.size;
    // Parallel chunks may be answered out of order, so only the sum of acknowledged bytes tells
    // that the content is complete; _sent reaches the file size earlier.
    _finished = _confirmed == _fileToUpload._size;

    // The check looks at the item's own local file, which need not be the file the bytes are read
    // from. A change midway stops the upload, as later chunks would belong to other content. Once
    // all chunks are in, the assembly goes ahead and another sync is requested to pick up the
    // change.
    const QString fullFilePath = prop->getFilePath(_item->file);
    if (!FileSystem::fileExists(fullFilePath)) {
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

    // An accepted chunk shows that the upload makes progress, so earlier failures no longer count
    // against the file: its blacklist entry goes and the error count returns to 0. The rest of the
    // journal record is kept for a resume.
    if (!_finished) {
        if (_item->hasBlacklistEntry) {
            prop->_journal->wipeErrorBlacklistEntry(_item->file);
            _item->hasBlacklistEntry = false;
        }
        SyncJournalDb::UploadInfo pi = prop->_journal->getUploadInfo(_item->file);
        pi.errorCount = 0;
        prop->_journal->setUploadInfo(_item->file, pi);
        prop->_journal->commit(QStringLiteral("Upload info"));
    }
    startNextChunk();
}

// Takes the result of the assembly into the item. Success needs 201 (created) or 204 (replaced),
// plus a file id and an ETag in the reply; lacking one of these the item ends with an error and
// finalize() is not reached.
void PropagateUploadFileNG::slotMoveJobFinished()
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);
    auto job = qobject_cast<MoveJob *>(sender());
    if (!job)
        return;
    slotJobDestroyed(job);
    QNetworkReply *reply = job->reply();
    _item->httpErrorCode = static_cast<quint16>(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());

    if (reply->error() != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }
    if (_item->httpErrorCode != 201 && _item->httpErrorCode != 204) {
        done(SyncFileItem::NormalError,
            tr("Unexpected return code from server (%1)").arg(_item->httpErrorCode));
        return;
    }

    const QByteArray fid = reply->rawHeader("KZ-FileID");
    if (fid.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return a KZ-FileID" << _item->file;
        done(SyncFileItem::NormalError, tr("Missing File ID from server"));
        return;
    }
    // A differing id is only logged; the one the server sent now replaces it.
    if (!_item->fileId.isEmpty() && _item->fileId != fid)
        qCWarning(lcPropagateUploadNG) << "File ID changed!" << _item->fileId << fid;
    _item->fileId = fid;

    _item->etag = getEtagFromReply(reply);
    if (_item->etag.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return an ETAG" << _item->file;
        done(SyncFileItem::NormalError, tr("Missing ETag from server"));
        return;
    }
    _item->responseTimestamp = job->responseTimestamp();
    finalize();
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    // A report of 0 of 0 bytes says nothing about the chunk and would set its count back to 0.
    if (sent == 0 && total == 0)
        return;
    const auto chunk = _runningChunks.find(qobject_cast<PUTFileJob *>(sender()));
    // A chunk that slotPutFinished() has already taken out is ignored, because its bytes are
    // counted in _confirmed from then on.
    if (chunk == _runningChunks.end())
        return;
    chunk->sent = static_cast<quint64>(sent);
    // The acknowledged chunks and what of the running ones went out so far.
    quint64 progress = _confirmed;
    // With 20 MB acknowledged and two chunks at 4 and 3 MB, 27 MB is reported.
    for (const RunningChunk &running : qAsConst(_runningChunks))
        progress += running.sent;
    propagator()->reportProgress(*_item, progress);
}

// The filter returns true for jobs that are to be aborted. A MoveJob is spared only in the
// asynchronous case; any other abort type stops it as well.
void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [abortType](AbstractNetworkJob *job) {
        // An asynchronous abort lets a running assembly finish.
        return abortType != Asynchronous || !qobject_cast<MoveJob *>(job);
    });
}

} // namespace KZM
