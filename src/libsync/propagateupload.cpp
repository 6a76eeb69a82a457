/*
 * Takes one local file from the first checks to its journal record. Control runs from start(),
 * with a detour through the encryption helper if the run needs one, over the content and
 * transmission checksums to slotStartUpload(), which hands over to doStartUpload(). The body
 * travels through an UploadDevice inside a PUTFileJob; an upload that the server completes later
 * is followed by a PollJob. The steps share _item (time, checksum, status) and _fileToUpload (what
 * is really sent), so their order matters: the modification time must be taken before the
 * checksums that it vouches for. finalize() records success, and done() ends the upload.
 */
#include "propagateupload.h"

#include "logger.h"
#include "propagateuploadencrypted.h"

#include "accessmanager.h"
#include "bandwidthmanager.h"
#include "checksums.h"
#include "encryptedfoldercheck.h"
#include "filesystem.h"
#include "kestrumpropagator_p.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "softassert.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

#include <limits>

#include <sys/stat.h>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcPutJob, "corbelle.sync.networkjob.put", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPollJob, "corbelle.sync.networkjob.poll", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPropagateUpload, "corbelle.sync.propagator.upload", QtInfoMsg)

    const int pollTimeoutMsec = 120 * 1000;

    // headers() looks for this text anywhere in the item's path, folder names included, and sends
    // it as the value of "KZ-Tag" when it is found.
    const char recallFileName[] = ".sys.admin#recall#";

    /** The folder of @p path, as the folder quota guesses are keyed. */
    QString parentFolder(const QString &path)
    {
        // "a/b.txt" gives "a", and a file at the top level gives ".", not an empty string. Lookups
        // and updates of _folderQuota must both go through this function, or their keys would not
        // meet.
        return QFileInfo(path).path();
    }

} // namespace

// ---- UploadDevice ----------------------------------------------------------------------------------------

const qint64 UploadDevice::maxSize = qint64(1) << 30;
// What one loadBlock() call holds in memory at most. A body at the limit of maxSize, 1 GiB, is
// thus read in 1024 blocks of 1 MiB instead of being loaded whole.
const qint64 UploadDevice::blockSize = 1024 * 1024;

UploadDevice::UploadDevice(BandwidthManager *manager)
    : _bandwidthManager(manager)
{
    if (_bandwidthManager) {
        _bandwidthManager->registerUploadDevice(this);
        _registered = true;
    }
}

UploadDevice::~UploadDevice()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterUploadDevice(this);
}

// Opens the range of @p size bytes from @p start, cut off at the end of the file: 1 MiB asked for
// at 2 MiB of a 2.5 MiB file gives a body of 0.5 MiB. The first block is read here, so an
// unreadable file makes this return false before a request exists. The reason is then in
// errorString().
bool UploadDevice::prepareAndOpen(const QString &fileName, qint64 start, qint64 size)
{
    // The state of an earlier opening is dropped first. _readFailed in particular is cleared
    // nowhere else, and while it stands readData() delivers nothing.
    _block.clear();
    _read = 0;
    _readFailed = false;
    _fileChanged = false;
    _file.close();
    _file.setFileName(fileName);

    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, start)) {
        setErrorString(openError);
        return false;
    }

    _start = start;
    // The reference for the whole sending: loadBlock() compares the file with this stamp after
    // each full read. It has to be taken before the first block is loaded.
    _prepared = stamp();
    // A start beyond the end of the file would give a negative length; it becomes an empty body,
    // which opens without reading a block.
    _size = qMax<qint64>(0, qMin(size, _prepared.size - start));
    if (_size > maxSize) {
        setErrorString(tr("%1 bytes of %2 are more than one request can hold").arg(_size).arg(fileName));
        _file.close();
        return false;
    }
    if (_size > 0 && !loadBlock(0)) {
        _file.close();
        return false;
    }

    return QIODevice::open(QIODevice::ReadOnly);
}

// Fills _block with the bytes from @p position, counted from the start of the range and not of the
// file. Blocks need not lie on multiples of blockSize: in a body of 2.5 MiB, a read after seek()
// to 1 MiB + 100 loads 1 MiB from just there, and the block after it holds the rest. Returns
// false, with the error text set, if the bytes are missing or no longer belong to the prepared
// version.
bool UploadDevice::loadBlock(qint64 position)
{
    const qint64 length = qMin(blockSize, _size - position);
    _block.resize(static_cast<int>(length));
    _blockStart = position;
    const qint64 read = _file.seek(_start + position) ? _file.read(_block.data(), length) : -1;
    // Asked after the read: a write that reached the bytes just read has already stamped the file.
    _fileChanged = read == length && !(stamp() == _prepared);
    // A short read leaves _fileChanged false even if the file was truncated. It is reported below
    // as a read error or as a file that became shorter, and handleBodyReadFailure() then looks at
    // the file itself.
    if (read == length && !_fileChanged)
        return true;
    if (_fileChanged) {
        qCInfo(lcPropagateUpload) << _file.fileName() << "was written to while it was sent";
        setErrorString(tr("The file %1 changed while it was read").arg(_file.fileName()));
    } else {
        qCWarning(lcPropagateUpload) << "Could not read" << length << "bytes of" << _file.fileName() << "at"
                                     << _start + position << "got" << read << _file.errorString();
        setErrorString(_file.error() != QFileDevice::NoError
                ? _file.errorString()
                : tr("The file %1 became shorter while it was read").arg(_file.fileName()));
    }
    // The block may mix old and new content, so it is dropped before readData() can copy from it.
    // _readFailed outlasts a seek(): a re-send of the same body fails too, until prepareAndOpen()
    // is called again.
    _block.clear();
    _readFailed = true;
    return false;
}

// Asks the open handle, not the path. A file that is replaced by a rename is therefore not noticed
// here, and the device goes on reading the one it opened; writing into the open file does change
// the stamp.
UploadDevice::Stamp UploadDevice::stamp() const
{
    Stamp stamp;
    struct stat st;
    if (::fstat(_file.handle(), &st) == 0) {
        stamp.size = st.st_size;
        // Nanoseconds, so that two writes within one second can differ: 5 s and 20 ns become
        // 5000000020. How fine the steps really are depends on the file system.
        stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    KZ_ASSERT(false && "write to read only device");
    return 0;
}

// The return value steers the request: -1 ends the body, after its last byte or after a failed
// read, while 0 means "nothing now" and relies on a later readyRead() to be asked again. That
// signal comes from giveBandwidthQuota(), setBandwidthLimited() or setChoked().
qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_read >= _size || _readFailed) {
        // A body that is over needs no further share of the bandwidth. _registered remembers this,
        // so that seek() can register the device again for a re-send.
        if (_bandwidthManager && _registered) {
            _bandwidthManager->unregisterUploadDevice(this);
            _registered = false;
        }
        return -1;
    }

    qint64 wanted = qMin(maxlen, _size - _read);
    if (wanted == 0)
        return 0;
    if (_choked)
        return 0;
    if (_bandwidthLimited) {
        // With 10000 bytes of quota and room for 16384, this call copies 10000 and uses the quota
        // up. The next one returns 0 until giveBandwidthQuota() brings more.
        wanted = qMin(wanted, _bandwidthQuota);
        if (wanted <= 0)
            return 0;
    }

    qint64 copied = 0;
    while (copied < wanted) {
        // Loads on demand, both when reading runs off the end of the block and after a seek() to a
        // place outside it. A read of 16384 bytes that starts 4096 bytes before the end of a block
        // takes those 4096, loads the next block and copies the other 12288 from it.
        if (_read < _blockStart || _read >= _blockStart + _block.size()) {
            if (!loadBlock(_read))
                break; // the request ends with the next read; the upload sees readFailed()
        }
        const qint64 n = qMin(wanted - copied, _blockStart + _block.size() - _read);
        memcpy(data + copied, _block.constData() + (_read - _blockStart), static_cast<size_t>(n));
        _read += n;
        copied += n;
    }
    if (_bandwidthLimited)
        _bandwidthQuota -= copied;
    // Bytes copied before a failed load are still handed out, and the next call then returns -1
    // because of _readFailed. At this point wanted was above 0, so nothing copied means that the
    // very first load failed.
    return copied > 0 ? copied : -1;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    // Zeros are skipped so that _progress keeps the last real count.
    if (sent == 0 || total == 0)
        return;
    _progress = sent;
}

bool UploadDevice::atEnd() const
{
    return _read >= _size;
}

qint64 UploadDevice::size() const
{
    return _size;
}

qint64 UploadDevice::bytesAvailable() const
{
    return _size - _read + QIODevice::bytesAvailable();
}

// Random access lets Qt rewind the body with seek() when a request has to be sent again, for
// instance after an authentication challenge.
bool UploadDevice::isSequential() const
{
    return false;
}

// Accepts 0 up to and including the size. The base class goes first, because it keeps a position
// and a read buffer of its own that must agree with _read. No block is loaded here; the next
// readData() does that if the new position lies outside the current one.
bool UploadDevice::seek(qint64 pos)
{
    if (pos < 0 || pos > _size)
        return false;
    if (!QIODevice::seek(pos))
        return false;
    _read = pos;
    // A re-send after the end was reached must be throttled again, or a limited device would wait for ever.
    if (_bandwidthManager && !_registered && !atEnd()) {
        _bandwidthManager->registerUploadDevice(this);
        _registered = true;
    }
    return true;
}

// Queued, so that a reader woken by the signal runs from the event loop and not inside the setter
// that called this.
void UploadDevice::emitReadyReadLater()
{
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

// Replaces what is left of the old quota and does not add to it: with 3000 bytes unused and 10000
// given, the next reads may copy 10000, not 13000.
void UploadDevice::giveBandwidthQuota(qint64 quota)
{
    // Kept also before the device is opened: a new device gets its share as soon as it is registered.
    _bandwidthQuota = quota;
    if (!atEnd())
        emitReadyReadLater();
}

// Wakes the reader in both directions: after a limit is lifted, a reader that got 0 for want of
// quota would otherwise not learn that it may go on.
void UploadDevice::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    emitReadyReadLater();
}

void UploadDevice::setChoked(bool choked)
{
    _choked = choked;
    if (!_choked)
        emitReadyReadLater();
}

// ---- PUTFileJob ------------------------------------------------------------------------------------------

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device.release())
    , _headers(headers)
    , _chunk(chunk)
{
    // The unique_ptr let go of the device in the initialiser list. From here the QObject parent
    // owns it, which also covers a job that is destroyed without having been started.
    _device->setParent(this);
}

PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
}

// The base releases the reply first (deferred); the device goes with it, or with this job if never sent.
PUTFileJob::~PUTFileJob() = default;

// A valid _url wins over path(), which the URL constructor leaves empty. The signals of the reply
// can be connected only after sendRequest(), as there is no reply before it.
void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);

    if (_url.isValid())
        sendRequest("PUT", _url, req, _device);
    else
        sendRequest("PUT", makeDavUrl(path()), req, _device);

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();

    connect(reply(), &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toString() << "FINISHED WITH STATUS"
                     << replyStatusString() << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    // Emitted before returning, so that a directly connected receiver still finds reply() with its
    // status, headers and body.
    emit finishedSignal();
    return true;
}

// ---- PollJob ---------------------------------------------------------------------------------------------

int PollJob::firstPauseMsec = 1000;
int PollJob::longestPauseMsec = 30 * 1000;

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{
}

// Sends one question. pollAgainLater() calls it again on the same job, so everything that belongs
// to a single reply is set up here.
void PollJob::start()
{
    setTimeout(pollTimeoutMsec);
    // Only scheme and authority of the account's URL are used: the poll path counts from the root
    // of the host, and a folder in the account's URL is not put before it. "poll/7" and "/poll/7"
    // lead to the same address.
    const QUrl accountUrl = account()->url();
    const QString slash = path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    const QUrl finalUrl = QUrl::fromUserInput(accountUrl.scheme() + QLatin1String("://") + accountUrl.authority()
        + slash + path());
    sendRequest("GET", finalUrl);
    // Arriving data restarts the 120 seconds, so they measure silence and not the length of the
    // whole answer.
    connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout);
    AbstractNetworkJob::start();
}

// The pause doubles from 1 s up to the limit: 1, 2, 4, 8, 16, then 30 s each time. It goes on
// growing over the life of the job; an answer that says "unfinished" resets the count of dropped
// connections but not the pause.
void PollJob::pollAgainLater()
{
    // A server that works on a big file, or keeps dropping the connection, is not asked in a tight loop.
    _pauseMsec = _pauseMsec == 0 ? firstPauseMsec : qMin(2 * _pauseMsec, longestPauseMsec);
    QTimer::singleShot(_pauseMsec, this, &PollJob::start);
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info.file = _item->file;
    // An empty URL removes the entry.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

// Leaves the journal's poll entry alone, so that the next run can ask again. Returns true for the
// caller to pass on as the result of finished().
bool PollJob::finishWithError(SyncFileItem::Status status, const QString &text)
{
    _item->status = status;
    _item->errorString = text;
    emit finishedSignal();
    return true;
}

// Returns false only after another question has been scheduled, since the job has to live on for
// it. Otherwise the outcome is in _item, finishedSignal() has been emitted and the result is true.
bool PollJob::finished()
{
    QNetworkReply::NetworkError err = reply()->error();
    if (err != QNetworkReply::NoError) {
        // Without an HTTP answer the attribute is invalid and the code becomes 0, which is why the
        // test for "below 400" further down also catches a connection that broke off.
        _item->httpErrorCode = static_cast<quint16>(reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        _item->status = classifyError(reply(), _item->httpErrorCode);
        _item->errorString = errorString();

        // An answer stopped for what it brought is no answer to ask again at once; as with an unreadable one,
        // the entry stays and the next run asks again.
        if (refusal() != ReplyGuard::Refusal::None)
            return finishWithError(_item->status, _item->errorString);
        if (_item->status != SyncFileItem::FatalError && _item->httpErrorCode < 400) {
            // No answer: asked again, but not for ever. The entry stays, so the next run asks again.
            if (++_droppedConnections < maximumDroppedConnections) {
                pollAgainLater();
                return false;
            }
            return finishWithError(SyncFileItem::NormalError,
                tr("The server gave no answer %1 times in a row while it finished the upload (%2); the next sync "
                   "asks again")
                    .arg(_droppedConnections)
                    .arg(errorString()));
        }
        // Decides whether the next run asks again. After a 404 that was not classed as fatal the
        // entry goes, as the server has given its answer about this URL; a 503 or a fatal error
        // says nothing final about the upload, so the entry stays.
        if (_item->status != SyncFileItem::FatalError && _item->httpErrorCode != 503)
            removePollInfo();
        emit finishedSignal();
        return true;
    }

    // Only drops in a row count towards the limit; one answer starts the count afresh.
    _droppedConnections = 0;
    const QByteArray jsonData = reply()->readAll().trimmed();
    qCInfo(lcPollJob) << ">" << logExcerpt(jsonData) << "<" << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError jsonParseError;
    const QJsonDocument document = QJsonDocument::fromJson(jsonData, &jsonParseError);
    if (jsonParseError.error != QJsonParseError::NoError || !document.isObject()) {
        // The entry stays: the next run asks again.
        const QString encoded = encodedBodyText(*reply());
        return finishWithError(SyncFileItem::NormalError, encoded.isEmpty() ? tr("Invalid JSON reply from the poll URL") : encoded);
    }
    const QJsonObject status = document.object();

    // A missing key reads as false, so an object without "unfinished" counts as the final answer,
    // and one without "error" as success.
    if (status.value(QStringLiteral("unfinished")).toBool()) {
        pollAgainLater();
        return false;
    }

    _item->errorString = status.value(QStringLiteral("error")).toString();
    _item->status = _item->errorString.isEmpty() ? SyncFileItem::Success : SyncFileItem::NormalError;
    _item->fileId = status.value(QStringLiteral("fileid")).toString().toUtf8();
    // Kept as listings and replies give it (no quotes): the journal compares it with the next listing.
    _item->etag = parseEtag(status.value(QStringLiteral("etag")).toString().toUtf8().constData());
    _item->responseTimestamp = responseTimestamp();

    // Done for a failure reported by the server too: the answer was final, and asking the same URL
    // again would bring nothing new. The entry is gone before the receiver of the signal writes
    // the file record.
    removePollInfo();
    emit finishedSignal();
    return true;
}

// ---- PropagateUploadFileCommon ---------------------------------------------------------------------------

PropagateUploadFileCommon::PropagateUploadFileCommon(KestrumPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

PropagateUploadFileCommon::~PropagateUploadFileCommon() = default;

bool PropagateUploadFileCommon::isLikelyFinishedQuickly()
{
    return _item->size < KestrumPropagator::smallFileSize();
}

void PropagateUploadFileCommon::start()
{
    if (!EncryptedFolderCheck::isNeeded(propagator())) {
        setupUnencryptedFile();
        return;
    }
    // Kept as a member beyond the preparation: headers() takes the folder token from it,
    // finalize() has it store the metadata, and abortNetworkJobs() ends it.
    _uploadEncryptedHelper = std::make_unique<PropagateUploadEncrypted>(propagator(), _item, this);
    connect(_uploadEncryptedHelper.get(), &PropagateUploadEncrypted::folerNotEncrypted, this,
        &PropagateUploadFileCommon::setupUnencryptedFile);
    connect(_uploadEncryptedHelper.get(), &PropagateUploadEncrypted::finalized, this,
        &PropagateUploadFileCommon::setupEncryptedFile);
    connect(_uploadEncryptedHelper.get(), &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcPropagateUpload) << "Error setting up encryption.";
        const QString reason = _uploadEncryptedHelper->errorString();
        done(_uploadEncryptedHelper->errorStatus(),
            reason.isEmpty() ? tr("The file could not be prepared for the encrypted folder") : reason);
    });
    _uploadEncryptedHelper->start();
}

// From here on two files are in play. _fileToUpload names what is sent (name on the server, local
// path and size of the encrypted data), while _item->file stays the user's own file, whose time,
// content checksum and journal record are used.
void PropagateUploadFileCommon::setupEncryptedFile(const QString &path, const QString &filename, qulonglong size)
{
    qCDebug(lcPropagateUpload) << "Starting to upload encrypted file" << path << filename << size;
    _uploadingEncrypted = true;
    _fileToUpload._file = filename;
    _fileToUpload._path = path;
    _fileToUpload._size = size;
    startUploadFile();
}

void PropagateUploadFileCommon::setupUnencryptedFile()
{
    _fileToUpload._file = _item->file;
    _fileToUpload._path = propagator()->getFilePath(_item->file);
    _fileToUpload._size = static_cast<quint64>(_item->size);
    startUploadFile();
}

void PropagateUploadFileCommon::startUploadFile()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    if (prop->hasCaseClashAccessibilityProblem(_fileToUpload._file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(_item->file)));
        return;
    }

    // A folder without a guess counts as unlimited.
    const quint64 quotaGuess = prop->_folderQuota.value(parentFolder(_fileToUpload._file),
        std::numeric_limits<quint64>::max());
    // After a 507 for 1000 bytes the guess is 999: another file of 1000 bytes is refused here
    // without a request, and one of 999 still goes out. The item gets the code 507 as if the
    // server had answered.
    if (_fileToUpload._size > quotaGuess) {
        _item->httpErrorCode = 507;
        emit prop->insufficientRemoteStorage();
        done(SyncFileItem::DetailError,
            tr("Upload of %1 exceeds the quota for the folder")
                .arg(Utility::octetsToString(static_cast<qint64>(_fileToUpload._size))));
        return;
    }

    // Counted as active while the delete and the checksums run; slotStartUpload() takes it out
    // again.
    prop->_activeJobList.append(this);

    // The old entry is deleted first and the upload waits for the answer. headers() leaves out
    // "If-Match" in this case, since there is no version left to match.
    if (_deleteExisting) {
        qCDebug(lcPropagateUpload) << "Deleting the current" << _fileToUpload._file;
        auto job = new DeleteJob(prop->account(), prop->_remoteFolder + _fileToUpload._file, this);
        addNetworkJob(job);
        // Whatever the delete's outcome: a failure shows in the upload.
        connect(job, &DeleteJob::finishedSignal, this, [this, job] {
            // Done, though not yet destroyed: it must not count as a running request of the upload.
            slotJobDestroyed(job);
            slotComputeContentChecksum();
        });
        job->start();
        return;
    }

    qCDebug(lcPropagateUpload) << "Running the compute checksum";
    slotComputeContentChecksum();
}

void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    // The user's own file, for encrypted uploads as well: the content checksum and the time
    // describe what the next run will find on disk.
    const QString filePath = prop->getFilePath(_item->file);
    // The later checks compare against this time. The record names the file read from here on, whatever takes
    // its place before the server's answer.
    trelk_file_stat_s st;
    if (trelk_vio_local_stat(filePath.toUtf8().constData(), &st) == 0) {
        _item->modtime = st.modtime;
        _item->inode = st.inode;
    } else {
        _item->modtime = FileSystem::getModTime(filePath);
    }

    const QByteArray checksumType = contentChecksumType();
    QByteArray existingType;
    QByteArray existingChecksum;
    parseChecksumHeader(_item->checksumHeader, &existingType, &existingChecksum);
    // A checksum of the wanted type that the item already carries is reused, which saves reading
    // the file. The test for an empty type matters: an item without a checksum would otherwise
    // match a run that wants none.
    if (!checksumType.isEmpty() && existingType == checksumType) {
        slotComputeTransmissionChecksum(existingType, existingChecksum);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(filePath);
}

// Stores the content checksum for the journal, then settles the one for the request. An
// unencrypted file whose checksum type the server supports is not read twice. Otherwise a second
// pass reads the data that will be sent, with an empty type if uploads are to carry no checksum.
void PropagateUploadFileCommon::slotComputeTransmissionChecksum(const QByteArray &contentChecksumType,
    const QByteArray &contentChecksum)
{
    _item->checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    const Capabilities &capabilities = propagator()->account()->capabilities();
    // The server gets the encrypted bytes: the transmission checksum is theirs, never the plain file's.
    if (!_uploadingEncrypted && !contentChecksumType.isEmpty()
        && capabilities.supportedChecksumTypes().contains(contentChecksumType)) {
        // The content checksum doubles as the transmission checksum.
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(uploadChecksumEnabled() ? capabilities.uploadChecksumType() : QByteArray());
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotStartUpload);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_fileToUpload._path);
}

// The last gate before data is sent: the file must still be there, have the same time as before
// the checksums, and be old enough. The two refusals over time ask for another sync, so the file
// gets its turn later.
void PropagateUploadFileCommon::slotStartUpload(const QByteArray &transmissionChecksumType,
    const QByteArray &transmissionChecksum)
{
    KestrumPropagator *prop = propagator();
    prop->_activeJobList.removeOne(this);

    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    if (_item->checksumHeader.isEmpty())
        _item->checksumHeader = _transmissionChecksumHeader;

    const QString fullFilePath = _fileToUpload._path;
    if (!FileSystem::fileExists(fullFilePath)) {
        done(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }

    // Saved before the next line overwrites it. If the times differ, the checksum may belong to
    // older content than the body would, and the server would be told the wrong one.
    const qint64 prevModtime = _item->modtime;
    _item->modtime = FileSystem::getModTime(prop->getFilePath(_item->file));
    if (prevModtime != _item->modtime) {
        prop->_anotherSyncNeeded = true;
        qCDebug(lcPropagateUpload) << "prevModtime" << prevModtime << "Curr" << _item->modtime;
        done(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    _fileToUpload._size = static_cast<quint64>(FileSystem::getSize(fullFilePath));

    // A file still being written is put off.
    const qint64 msSinceMod =
        Utility::qDateTimeFromTime_t(_item->modtime).msecsTo(QDateTime::currentDateTimeUtc());
    // With a minimum age of 2000 ms, a file written 500 ms ago waits and one written 3 s ago goes.
    // A time up to 10 s ahead of the clock also waits; one further ahead is let through, or a file
    // dated far in the future would be put off in run after run.
    if (msSinceMod > -10000 && msSinceMod < SyncEngine::minimumFileAgeForUpload) {
        prop->_anotherSyncNeeded = true;
        qCDebug(lcPropagateUpload) << "file is too young to be uploaded" << _item->file << msSinceMod;
        done(SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }

    doStartUpload();
}

// Builds the headers from the current state of the item, so it must run after slotStartUpload()
// has settled the modification time. "If-Match" goes out only if the item has a usable ETag,
// replaces an existing file, and neither encryption nor a delete comes into it. The ETag is kept
// without quotes, hence they are added back. If the server then holds another version it answers
// 412, which commonErrorHandling() turns into a fresh look at the path.
QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> headers;
    headers["KZ-Async"] = "1";
    headers["Content-Type"] = "application/octet-stream";
    headers["X-KZ-Mtime"] = QByteArray::number(qint64(_item->modtime));

    if (_item->file.contains(QLatin1String(recallFileName)))
        headers["KZ-Tag"] = recallFileName;
    if (_uploadingEncrypted && _uploadEncryptedHelper)
        headers["e2e-token"] = _uploadEncryptedHelper->folderToken();

    // An encrypted upload never replaces what the server holds: it goes under a name of its own, and the step
    // compared the server's copy under the folder's lock.
    if (!_item->etag.isEmpty() && _item->etag != "empty_etag" && _item->instruction != TRELK_INSTRUCTION_NEW
        && _item->instruction != TRELK_INSTRUCTION_TYPE_CHANGE && !_deleteExisting && !_uploadingEncrypted) {
        // Only replace the version this upload was based on.
        headers["If-Match"] = '"' + _item->etag + '"';
    }

    // The base values go out only as far as they are known; -1 marks an unknown modification time.
    const ConflictRecord conflict = propagator()->_journal->conflictRecord(_item->file.toUtf8());
    if (conflict.isValid()) {
        headers["KZ-Conflict"] = "1";
        if (!conflict.baseFileId.isEmpty())
            headers["KZ-ConflictBaseFileId"] = conflict.baseFileId;
        if (conflict.baseModtime != -1)
            headers["KZ-ConflictBaseMtime"] = QByteArray::number(conflict.baseModtime);
        if (!conflict.baseEtag.isEmpty())
            headers["KZ-ConflictBaseEtag"] = conflict.baseEtag;
    }
    return headers;
}

void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    KestrumPropagator *prop = propagator();
    auto job = new PollJob(prop->account(), path, _item, prop->_journal, prop->_localDir, this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);

    SyncJournalDb::PollInfo info;
    info.file = _item->file;
    info.url = path;
    info.modtime = _item->modtime;
    // A later run that finishes the poll records the file read here, not what stands at the path by then.
    info.inode = _item->inode;
    info.size = _item->size;
    info.checksumHeader = _item->checksumHeader;
    // Written and committed before the job starts: if the program ends while the server is still
    // working, the next run finds the URL and can finish the upload without sending the file
    // again.
    prop->_journal->setPollInfo(info);
    prop->_journal->commit(QStringLiteral("add poll info"));

    prop->_activeJobList.append(this);
    job->start();
}

// The poll job has written its outcome into _item, so the status there decides between an error
// and finalize().
void PropagateUploadFileCommon::slotPollFinished()
{
    propagator()->_activeJobList.removeOne(this);
    if (_item->status != SyncFileItem::Success) {
        done(_item->status, _item->errorString);
        return;
    }
    finalize();
}

// Runs twice when encrypted metadata has to be stored: the first call starts that and returns, and
// metadataStored leads back here. The file record is thus written only after the metadata is in
// place, which slotMetadataFailed() relies on.
void PropagateUploadFileCommon::finalize()
{
    KestrumPropagator *prop = propagator();
    if (_uploadEncryptedHelper && _uploadEncryptedHelper->storeMetadataAfterUpload()) {
        connect(_uploadEncryptedHelper.get(), &PropagateUploadEncrypted::metadataStored, this,
            &PropagateUploadFileCommon::finalize);
        connect(_uploadEncryptedHelper.get(), &PropagateUploadEncrypted::metadataFailed, this,
            &PropagateUploadFileCommon::slotMetadataFailed);
        return;
    }
    // Only folders that already have a guess are adjusted: 5000 bytes left and 1200 uploaded make
    // 3800. Without an entry the folder still counts as unlimited.
    const QString folder = parentFolder(_item->file);
    auto quota = prop->_folderQuota.find(folder);
    if (quota != prop->_folderQuota.end())
        quota.value() -= _fileToUpload._size;

    if (KestrumPropagator::beforeTransferRecorded)
        KestrumPropagator::beforeTransferRecorded(*_item);
    if (!prop->_journal->setFileRecord(_item->toSyncJournalFileRecord())) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    // An empty UploadInfo clears the resume data, which has no further use once the file is
    // recorded.
    prop->_journal->setUploadInfo(_item->file, SyncJournalDb::UploadInfo());
    prop->_journal->commit(QStringLiteral("upload file start"));

    if (_item->remotePermissions.isNull()) {
        // The upload answer carries no permissions: the folder's job lists them once for all its new files.
        const QString destination = _item->destination();
        // The key is the folder in the local tree, "a" for "a/b.txt" and empty at the top level,
        // where lastIndexOf() gives -1 and qMax() makes it 0. The folder and names stored inside
        // come from _fileToUpload, because a listing shows the names used on the server.
        KestrumPropagator::PermissionsToFill &fill = prop->_permissionsToFill[destination.left(qMax(0, destination.lastIndexOf(QLatin1Char('/'))))];
        const int slash = _fileToUpload._file.lastIndexOf(QLatin1Char('/'));
        if (fill.uploads.isEmpty())
            fill.remoteFolder = _fileToUpload._file.left(qMax(0, slash));
        fill.uploads.insert(_fileToUpload._file.mid(slash + 1), _item);
    }

    done(SyncFileItem::Success);
}

void PropagateUploadFileCommon::slotMetadataFailed()
{
    // The server still holds the old content under its name, and the record still names it: the next run finds
    // the local file changed, and nothing else, and uploads it again.
    propagator()->_anotherSyncNeeded = true;
    done(SyncFileItem::NormalError, tr("The metadata of the encrypted folder could not be stored"));
}

void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString)
{
    // Set before the abort below, as aborted replies report at once and their handlers run inside
    // that call.
    _finished = true;
    if (_state == Finished) {
        // A reply ended by the abort that already ended this job.
        qCDebug(lcPropagateUpload) << "Ignoring a second end of" << _item->file << status << errorString;
        return;
    }
    // Nothing of this upload may go on after it ended: a request still on its way (a chunk beside the one whose
    // answer ended the upload) is aborted before the item counts as done. The encrypted folder is no longer
    // held for the file; the run gives its lock back once it needs it no more.
    abort(Synchronous);
    PropagateItemJob::done(status, errorString);
}

// Gives up on a partly sent upload that keeps failing. Only 412 and the codes named by the
// server's capabilities count. The first three such errors raise the stored count to 1, 2 and 3;
// the fourth finds 3 and clears the resume data, so the next attempt starts from the beginning.
void PropagateUploadFileCommon::checkResettingErrors()
{
    const Capabilities &capabilities = propagator()->account()->capabilities();
    if (_item->httpErrorCode != 412
        && !capabilities.httpErrorCodesThatResetFailingChunkedUploads().contains(_item->httpErrorCode)) {
        return;
    }
    SyncJournalDb *journal = propagator()->_journal;
    SyncJournalDb::UploadInfo uploadInfo = journal->getUploadInfo(_item->file);
    const int previousCount = uploadInfo.errorCount;
    uploadInfo.errorCount += 1;
    if (previousCount >= 3) {
        qCInfo(lcPropagateUpload) << "Reset transfer of" << _item->file << "due to repeated error"
                                  << _item->httpErrorCode;
        uploadInfo = SyncJournalDb::UploadInfo();
    } else {
        qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << _item->httpErrorCode << "on file"
                                  << _item->file << "is" << uploadInfo.errorCount;
    }
    journal->setUploadInfo(_item->file, uploadInfo);
    journal->commit(QStringLiteral("Upload info"));
}

// Turns a failed request into the end of the upload. The order counts: the general classification
// comes first, a connection lost during the body may then soften it to an error of this file, and
// a 507 overrides both.
void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    KestrumPropagator *prop = propagator();
    QByteArray replyContent;
    QString errorString = job->errorStringParsingBody(&replyContent);
    qCDebug(lcPropagateUpload) << logExcerpt(replyContent);

    if (_item->httpErrorCode == 412) {
        // The ETag or the checksum did not match: look at this path on the server again.
        prop->_journal->avoidReadFromDbOnNextSync(_item->file);
        prop->_anotherSyncNeeded = true;
    }

    checkResettingErrors();

    const QNetworkReply::NetworkError error = job->reply() ? job->reply()->error() : QNetworkReply::UnknownNetworkError;
    SyncFileItem::Status status = classifyError(job->reply(), _item->httpErrorCode, &prop->_anotherSyncNeeded);
    if ((error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::RemoteHostClosedError)
        && bodyWasSending(job)) {
        // The server was reached and dropped the connection during the upload, often with an answer (a 507
        // for a chunk it will not store) that a reset connection never delivers: this file failed, not the
        // connection to the server.
        status = SyncFileItem::NormalError;
        errorString = closedDuringUploadText(job->reply());
    }

    if (_item->httpErrorCode == 507) {
        const QString folder = parentFolder(_item->file);
        // One byte less than what was just refused: the same size is not tried again in this
        // folder, while smaller files still are. An existing lower guess stays, so after refusals
        // of 1000 and 800 bytes it is 799 in either order.
        const quint64 guess = _fileToUpload._size - 1;
        auto quota = prop->_folderQuota.find(folder);
        if (quota == prop->_folderQuota.end())
            prop->_folderQuota.insert(folder, guess);
        else
            quota.value() = qMin(quota.value(), guess);
        status = SyncFileItem::DetailError;
        errorString = tr("Upload of %1 exceeds the quota for the folder")
                          .arg(Utility::octetsToString(static_cast<qint64>(_fileToUpload._size)));
        emit prop->insufficientRemoteStorage();
    }

    done(status, errorString);
}

// With https a proxy only passes on a tunnel, so the closing cannot be put down to it and the
// general text is used, as it is without a reply.
QString PropagateUploadFileCommon::closedDuringUploadText(const QNetworkReply *reply)
{
    // A plain-http request through an HTTP proxy is sent to the proxy: it closed the connection, and a proxy
    // that refuses its login does so before it read the body.
    if (reply && reply->manager() && reply->url().scheme() == QLatin1String("http")) {
        const QNetworkProxy proxy = proxyForUrl(*reply->manager(), reply->url());
        if (proxy.type() == QNetworkProxy::HttpProxy)
            return tr("The proxy server %1 closed the connection during the upload").arg(proxyDisplayName(proxy));
    }
    return tr("The server closed the connection during the upload");
}

// A position above 0 means that Qt has taken at least one byte of the body. Requests other than a
// PUT give false, so a connection that fails before the body starts keeps its normal
// classification.
bool PropagateUploadFileCommon::bodyWasSending(AbstractNetworkJob *job)
{
    const auto put = qobject_cast<PUTFileJob *>(job);
    return put && put->bodyDevice() && put->bodyDevice()->pos() > 0;
}

// To be asked before the reply is judged, since a body cut short by a local read error looks like
// a network failure from outside. True means that the upload has been ended here with a soft error
// and another sync requested; the caller must not handle the reply any further.
bool PropagateUploadFileCommon::handleBodyReadFailure(PUTFileJob *job)
{
    auto device = qobject_cast<UploadDevice *>(job->bodyDevice());
    if (!device || !device->readFailed())
        return false;
    KestrumPropagator *prop = propagator();
    prop->_anotherSyncNeeded = true;
    // The user's file is examined even if the device was reading an encrypted copy, because that
    // is the file the next run will look at.
    const QString localFile = prop->getFilePath(_item->file);
    if (!FileSystem::fileExists(localFile))
        done(SyncFileItem::SoftError, tr("The local file was removed during sync."));
    else if (device->fileChanged() || !FileSystem::verifyFileUnchanged(localFile, _item->size, _item->modtime))
        done(SyncFileItem::SoftError, tr("Local file changed during sync."));
    else
        done(SyncFileItem::SoftError, device->errorString());
    return true;
}

// Only ever lengthens the timeout: 5 GB want 15 minutes, 20 GB would want 60 and get the cap of
// 30, and 1 MB wants 180 ms, so the job's own longer value stands.
void PropagateUploadFileCommon::adjustLastJobTimeout(AbstractNetworkJob *job, quint64 fileSize)
{
    const double threeMinutesPerGigabyte = 3.0 * 60 * 1000;
    const qint64 wanted = qMin(static_cast<qint64>(static_cast<double>(fileSize) * threeMinutesPerGigabyte / 1e9),
        qint64(30 * 60 * 1000));
    job->setTimeout(qMax(job->timeoutMsec(), wanted));
}

// If either side has no checksum, the equal time stamp has to be enough.
bool PropagateUploadFileCommon::isResumeOfThisVersion(qint64 modtime, const QByteArray &contentChecksum) const
{
    // A time stamp alone does not tell: a copy or a restore may keep it for other content.
    return modtime == _item->modtime
        && (contentChecksum == _item->checksumHeader || contentChecksum.isEmpty() || _item->checksumHeader.isEmpty());
}

// The server's capability has the last word, then the environment variable, then the version. An
// empty variable counts as unset, and values other than "false" and "0" switch parallel chunks on,
// "no" included.
bool PropagateUploadFileCommon::parallelChunksAllowed(const Account &account)
{
    if (account.capabilities().chunkingParallelUploadDisabled())
        return false;
    const QByteArray env = qgetenv("KESTRUM_PARALLEL_CHUNK");
    if (!env.isEmpty())
        return env != "false" && env != "0";
    return account.serverVersionInt() >= Account::makeServerVersion(8, 0, 3);
}

// Zero or a negative value falls back to the default of SyncOptions, and 2 GiB become 1 GiB,
// because UploadDevice refuses to open a larger range.
qint64 PropagateUploadFileCommon::usableChunkSize(qint64 chunkSize)
{
    return qMin(chunkSize > 0 ? chunkSize : SyncOptions().initialChunkSize, UploadDevice::maxSize);
}

void PropagateUploadFileCommon::addNetworkJob(AbstractNetworkJob *job)
{
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
}

// Also called directly for the finished delete job; the later destroyed() signal then finds
// nothing to remove. By the time of that signal only the QObject part of the job is left, so the
// pointers are compared and nothing is called on them.
void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    _jobs.erase(std::remove_if(_jobs.begin(), _jobs.end(),
                    [job](AbstractNetworkJob *j) { return static_cast<QObject *>(j) == job; }),
        _jobs.end());
}

// Aborts the running requests that @p mayAbortJob allows. In asynchronous mode abortFinished()
// comes after the last running request has ended, spared ones included: with three running and one
// spared, the two aborted replies bring the count to 1 and the third one triggers the signal.
void PropagateUploadFileCommon::abortNetworkJobs(AbortType abortType,
    const std::function<bool(AbstractNetworkJob *job)> &mayAbortJob)
{
    // Counted before anything is aborted: an aborted reply reports at once.
    QVector<QNetworkReply *> running;
    QVector<QNetworkReply *> toAbort;
    // A copy, because handlers that run during the abort can change _jobs.
    const QVector<AbstractNetworkJob *> jobs = _jobs;
    for (AbstractNetworkJob *job : jobs) {
        QNetworkReply *reply = job->reply();
        if (!reply || !reply->isRunning())
            continue;
        running.append(reply);
        if (mayAbortJob(job))
            toAbort.append(reply);
    }

    if (abortType == Asynchronous) {
        if (running.isEmpty()) {
            emit abortFinished();
            return;
        }
        // A spared request reports when it ends by itself.
        auto runningCount = QSharedPointer<int>::create(running.size());
        // Connected before the aborts below: abort() emits finished() at once, and a signal missed
        // here would keep the count above zero for good.
        for (QNetworkReply *reply : qAsConst(running)) {
            connect(reply, &QNetworkReply::finished, this, [this, runningCount] {
                if (--*runningCount == 0)
                    emit abortFinished();
            });
        }
    }
    for (QNetworkReply *reply : qAsConst(toAbort)) {
        // Asked again, as the handlers of a reply aborted earlier in this loop may have ended this
        // one already.
        if (reply->isRunning())
            reply->abort();
    }
    // Nothing of this upload runs any more that needs the folder's lock (an encryption step under way stops).
    if (abortType == Synchronous && _uploadEncryptedHelper)
        _uploadEncryptedHelper->end();
}

} // namespace KZM
