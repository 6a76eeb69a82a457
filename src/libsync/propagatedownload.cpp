#include "propagatedownload.h"

#include "propagatedownloadencrypted.h"

#include "bandwidthmanager.h"
#include "checksums.h"
#include "encodedbody.h"
#include "encryptedfoldercheck.h"
#include "filesystem.h"
#include "kestrumpropagator_p.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtConcurrent>

#include <atomic>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcGetJob, "corbelle.sync.networkjob.get", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPropagator, "corbelle.sync.propagator", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPropagateDownload, "corbelle.sync.propagator.download", QtInfoMsg)

    // Throttled or choked, the reply holds little, and no more than a limited job's quota: the socket then stops
    // reading at once and a limit is kept from the first byte on.
    const qint64 throttledReadBufferSize = 16 * 1024;
    const qint64 minThrottledReadBufferSize = 1024;
    // Pieces that stay in the processor's cache from the read to the write (larger writes copy markedly
    // slower into the page cache).
    const qint64 maxReadSize = 64 * 1024;
    // Bytes written but not yet in the checksums: reading pauses beyond them.
    const qint64 maxPendingChecksumBytes = 8 * 1024 * 1024;
    // Read buffers the checksums let go of that are kept for the next pieces: as many as may wait for them.
    const int maxSpareBuffers = int(maxPendingChecksumBytes / maxReadSize);

    // Bytes of the file name kept in a temporary name: with ".", ".~" and eight hex digits it stays within
    // the 255 bytes a Linux file system allows for a name.
    const int maxTmpNameBytes = 242;
    // Longest path the system takes, in bytes.
    const int maxPathBytes = PATH_MAX - 1;

    const char recallFileName[] = ".sys.admin#recall#";

    /**
     * Writes all of @p data to @p device, as far as it goes; the bytes written. A write that a full disk cuts
     * short sets no error: the write of the rest, which then fails, leaves the system's reason on the device.
     */
    qint64 writeAll(QIODevice *device, const char *data, qint64 size)
    {
        qint64 written = 0;
        while (written < size) {
            const qint64 more = device->write(data + written, size - written);
            if (more <= 0)
                break;
            written += more;
        }
        return written;
    }

    /** "MD5:<hex>" from a Content-MD5 value, written in hex or, as the header is defined, in Base64. */
    QByteArray checksumHeaderFromContentMd5(const QByteArray &value)
    {
        const QByteArray trimmed = value.trimmed();
        QByteArray hex;
        if (trimmed.size() == 32 && QByteArray::fromHex(trimmed).size() == 16)
            hex = trimmed;
        else if (QByteArray::fromBase64(trimmed).size() == 16)
            hex = QByteArray::fromBase64(trimmed).toHex();
        return hex.isEmpty() ? QByteArray() : findBestChecksum("MD5:" + hex);
    }

    /** @p path with "_.sys.admin#recall#-<@p stamp>" before its extension, or at its end. */
    QString makeRecallFileName(const QString &path, const QString &stamp)
    {
        const QString suffix = QStringLiteral("_.sys.admin#recall#-") + stamp;
        const int dot = path.lastIndexOf(QLatin1Char('.'));
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (dot <= slash + 1)
            return path + suffix;
        QString recall = path;
        recall.insert(dot, suffix);
        return recall;
    }

    /**
     * Makes a dated copy of every file the recall file @p filePath lists that lies in the recall file's own
     * folder (or below it) inside the sync folder @p folderPath and that the journal knows.
     */
    void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal)
    {
        qCDebug(lcPropagateDownload) << "handleRecallFile: " << filePath;
        FileSystem::setFileHidden(filePath, true);

        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcPropagateDownload) << "Could not open recall file" << file.errorString();
            return;
        }
        const QString base = QFileInfo(filePath).dir().path();
        const QString canonicalFolder = QFileInfo(folderPath).canonicalFilePath() + QLatin1Char('/');
        // One time for the whole recall: a file it lists twice gets one copy, however long the copies take.
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));

        while (!file.atEnd()) {
            QByteArray line = file.readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            const QString recalledFile = QDir::cleanPath(QDir(base).filePath(QString::fromUtf8(line.constData())));
            // Only files of the recall file's folder, and never through a link that leads elsewhere.
            const QString canonical = QFileInfo(recalledFile).canonicalFilePath();
            if (!recalledFile.startsWith(folderPath) || !recalledFile.startsWith(base + QLatin1Char('/'))
                || canonical.isEmpty() || !canonical.startsWith(canonicalFolder)) {
                qCWarning(lcPropagateDownload) << "Ignoring recall of " << recalledFile;
                continue;
            }

            const QString localRecalledFile = recalledFile.mid(folderPath.size());
            SyncJournalFileRecord record;
            if (!journal.getFileRecord(localRecalledFile.toUtf8(), &record) || !record.isValid()) {
                qCWarning(lcPropagateDownload) << "No db entry for recall of" << localRecalledFile;
                continue;
            }

            qCInfo(lcPropagateDownload) << "Recalling" << localRecalledFile << "Checksum:" << record.checksumHeader;
            const QString targetPath = makeRecallFileName(recalledFile, stamp);
            qCDebug(lcPropagateDownload) << "Copy recall file: " << recalledFile << " -> " << targetPath;
            FileSystem::remove(targetPath);
            QFile::copy(recalledFile, targetPath);
        }
    }

} // namespace

QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    return Utility::normalizeEtag(QByteArray(header));
}

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    const QByteArray kzEtag = parseEtag(reply->rawHeader("KZ-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    if (!kzEtag.isEmpty() && kzEtag != etag)
        qCDebug(lcPropagator) << "Server KZ-ETag" << kzEtag << "differs from ETag" << etag;
    return kzEtag.isEmpty() ? etag : kzEtag;
}

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, quint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{
    setMaxReplySize(0); // the body goes to the device as it comes
    // The file's content comes from where it was asked for, not from wherever that server points.
    setRedirectsStayOnOrigin(true);
}

GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, quint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, QString::fromUtf8(url.toEncoded()), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
    setMaxReplySize(0);
    setRedirectsStayOnOrigin(true);
}

GETFileJob::~GETFileJob()
{
    unregisterFromBandwidthManager();
}

void GETFileJob::setBandwidthManager(BandwidthManager *manager)
{
    _bandwidthManager = manager;
}

void GETFileJob::unregisterFromBandwidthManager()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
}

void GETFileJob::start()
{
    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);

    // Registered before the reply exists, so that it is made with the throttled read buffer: a size changed
    // later reaches the network thread only after it may have taken a whole body off the connection.
    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);
    qCDebug(lcGetJob) << "manager" << _bandwidthManager.data() << "choked" << _bandwidthChoked << "limited"
                      << _bandwidthLimited;

    if (_directDownloadUrl.isEmpty())
        sendRequest("GET", makeDavUrl(path()), req);
    else
        sendRequest("GET", _directDownloadUrl, req);

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcGetJob) << " Network error: " << errorString();

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

qint64 GETFileJob::readBufferSize() const
{
    if (!_bandwidthLimited && !_bandwidthChoked)
        return unthrottledReadBufferSize;
    if (_bandwidthLimited && _grantedQuota > 0)
        return qBound(minThrottledReadBufferSize, _grantedQuota, throttledReadBufferSize);
    return throttledReadBufferSize;
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    reply->setReadBufferSize(readBufferSize());
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failWith(const QString &text, SyncFileItem::Status status)
{
    _errorString = text;
    _errorStatus = status;
    if (reply())
        reply()->abort();
}

void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;
    // Every reply of a redirect chain needs its buffer size again.
    reply->setReadBufferSize(readBufferSize());
    _bodyEncoding.clear();

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308)
        return;
    if (httpStatus / 100 != 2) {
        // The body is an error page: it never reaches the file. The owner judges the error.
        _device->close();
        return;
    }
    if (reply->error() != QNetworkReply::NoError)
        return;

    _etag = getEtagFromReply(reply);

    if (!_directDownloadUrl.isEmpty()) {
        if (!_etag.isEmpty()) {
            qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
            _etag.clear();
        }
    } else if (_etag.isEmpty()) {
        qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
        failWith(tr("No E-Tag received from server, check Proxy/Gateway"));
        return;
    } else if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
        qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs"
                            << _etag;
        failWith(tr("We received a different E-Tag for resuming. Retrying next time."));
        return;
    }

    quint64 start = 0;
    const QByteArray ranges = reply->rawHeader("Content-Range");
    if (!ranges.isEmpty()) {
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const QRegularExpressionMatch match = rx.match(QString::fromLatin1(ranges));
        if (match.hasMatch())
            start = match.captured(1).toULongLong();
    }
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << ranges << " while expecting start was" << _resumeStart;
        if (!ranges.isEmpty()) {
            _wrongContentRange = true;
            failWith(tr("Server returned wrong content-range"));
            return;
        }
        // The server ignored the range and sends the whole file: start the file over.
        _device->close();
        if (!_device->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            failWith(_device->errorString());
            return;
        }
        _resumeStart = 0;
    }

    bool announced = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
    // A negative length announces nothing: the listed size stays the bound.
    announced = announced && length >= 0;
    if (announced && !_etag.isEmpty() && !_listedEtag.isEmpty() && _etag != _listedEtag) {
        _expectedFileSize = static_cast<qint64>(_resumeStart) + length; // a newer version than the listed one
        emit newerVersionAnnounced(_expectedFileSize);
        if (_errorStatus != SyncFileItem::NoStatus)
            return;
    }

    const QDateTime lastModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (lastModified.isValid())
        _lastModified = Utility::qDateTimeToTime_t(lastModified);

    _saveBodyToFile = true;
    _bodyEncoding = KZM::bodyEncoding(*reply);
    _checksums.reset();
    if (_resumeStart == 0 && !_checksumTypes.isEmpty()) {
        _checksums = std::make_unique<BackgroundChecksums>(_checksumTypes,
            [this] { QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection); });
    }
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;

    const qint64 bufferSize = qMin(maxReadSize, reply->bytesAvailable());
    QByteArray buffer = pieceBuffer(static_cast<int>(bufferSize));

    while (reply->bytesAvailable() > 0) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            _stallWatch.heldBack();
            break;
        }
        if (_checksums && _checksums->pendingBytes() >= maxPendingChecksumBytes) {
            _stallWatch.heldBack();
            break; // read on once the checksums caught up
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCWarning(lcGetJob) << "Out of quota";
                _stallWatch.heldBack();
                break;
            }
            _bandwidthQuota -= toRead;
        }

        const qint64 read = reply->read(buffer.data(), toRead);
        if (read < 0) {
            _errorString = networkReplyErrorString(*reply);
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            reply->abort();
            return;
        }

        if (!_device->isOpen() || !_saveBodyToFile) {
            // A redirect's or an error's page, or an answer refused: taken like any reply, up to the usual size.
            _dropped += read;
            if (_dropped > defaultMaxReplySize) {
                refuseReply(ReplyGuard::Refusal::TooLarge, defaultMaxReplySize);
                return;
            }
        } else {
            if (exceedsExpectedFileSize(read)) {
                qCWarning(lcGetJob) << "More than the expected" << _expectedFileSize << "bytes from"
                                    << reply->request().url().toString();
                _partialFileUnusable = true;
                failWith(tr("The server sent more than the %1 it announced for this file")
                             .arg(Utility::octetsToString(_expectedFileSize)));
                return;
            }
            const qint64 written = writeAll(_device, buffer.constData(), read);
            if (written != read) {
                // A full disk: what was written would only hold the space that every later run needs.
                _partialFileUnusable = true;
                _errorString = tr("The downloaded file could not be written: %1").arg(_device->errorString());
                _errorStatus = SyncFileItem::NormalError;
                qCWarning(lcGetJob) << "Error while writing to file" << written << read << _errorString;
                reply->abort();
                return;
            }
            _written += written;
            if (_checksums) {
                buffer.resize(static_cast<int>(read));
                _checksums->addData(buffer);
                _lentBuffers.push_back(std::move(buffer));
                buffer = pieceBuffer(static_cast<int>(bufferSize));
            }
        }

        if (_stallWatch.bytesArrived(read)) {
            qCWarning(lcGetJob) << "Download stalled:" << reply->request().url().toString();
            failWith(tr("The download stalled: the server sent less than %1 in %2")
                         .arg(Utility::octetsToString(StallWatch::minimumBytes),
                             Utility::durationToDescriptiveString1(static_cast<quint64>(StallWatch::windowMsec))));
            return;
        }
    }
    _lentBuffers.push_front(std::move(buffer)); // ours: the next read takes it

    if (reply->isFinished() && reply->bytesAvailable() == 0 && !checksumsPending()) {
        qCDebug(lcGetJob) << "Actually finished!";
        unregisterFromBandwidthManager();
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << reply->request().url().toString() << "FINISHED WITH STATUS"
                             << replyStatusString() << reply->rawHeader("Content-Range")
                             << reply->rawHeader("Content-Length");
            reportFinished();
        }
        deleteLater();
    }
}

QByteArray GETFileJob::pieceBuffer(int size)
{
    // Fresh memory for every piece costs a page fault per 4 KiB: a buffer the checksums are done with is used
    // again. They take pieces in the order they were lent, so those they let go of are at the front; beyond a
    // few spare ones they are freed.
    int released = 0;
    while (released < int(_lentBuffers.size()) && _lentBuffers[size_t(released)].isDetached())
        ++released;
    if (released == 0)
        return QByteArray(size, Qt::Uninitialized);
    std::atomic_thread_fence(std::memory_order_acquire); // their last read of a buffer came before they let go
    for (; released > maxSpareBuffers + 1; --released)
        _lentBuffers.pop_front();
    QByteArray buffer = std::move(_lentBuffers.front());
    _lentBuffers.pop_front();
    if (buffer.capacity() < size)
        return QByteArray(size, Qt::Uninitialized);
    buffer.resize(size);
    return buffer;
}

bool GETFileJob::exceedsExpectedFileSize(qint64 more) const
{
    if (_expectedFileSize < 0)
        return false;
    // Compressed, bytes that do not compress come out a little longer than they are.
    const qint64 limit = _bodyEncoding.isEmpty() ? _expectedFileSize : _expectedFileSize + _expectedFileSize / 1024 + 1024;
    return static_cast<qint64>(_resumeStart) + _written + more > limit;
}

bool GETFileJob::finished()
{
    if (reply()->bytesAvailable() > 0 || checksumsPending()) {
        // slotReadyRead drains the rest and reports.
        return false;
    }
    unregisterFromBandwidthManager();
    if (!_hasEmittedFinishedSignal)
        reportFinished();
    return true;
}

void GETFileJob::reportFinished()
{
    // A connection closed before the announced end may reach us as a complete reply (the network stack
    // had read everything before it saw the close): it is a cut transfer all the same.
    QNetworkReply *reply = this->reply();
    if (_saveBodyToFile && _errorStatus == SyncFileItem::NoStatus && reply && reply->error() == QNetworkReply::NoError) {
        bool ok = false;
        const qint64 announced = reply->rawHeader("Content-Length").toLongLong(&ok);
        if (ok && _written < announced) {
            qCWarning(lcGetJob) << "The connection closed after" << _written << "of" << announced << "bytes";
            _errorString = tr("The connection was closed before the whole file arrived");
            _errorStatus = SyncFileItem::NormalError;
        }
    }
    // Stopped for what this one answer brought (a redirect loop, an endless error page): the run goes on with
    // the other files; stopped for an answer that did not go on (or one held back after such): the run stops.
    if (refusal() != ReplyGuard::Refusal::None && _errorStatus == SyncFileItem::NoStatus)
        _errorStatus = classifyError(reply, 0);
    // A redirect that was not followed brought no file.
    const QUrl target = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();
    if (_errorStatus == SyncFileItem::NoStatus && reply && reply->error() == QNetworkReply::NoError && !target.isEmpty()) {
        _errorString = tr("The server redirected the download to %1, which is not followed")
                           .arg(reply->request().url().resolved(target).toString(QUrl::RemoveUserInfo));
        _errorStatus = SyncFileItem::NormalError;
    }
    _hasEmittedFinishedSignal = true;
    emit finishedSignal();
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? reply()->request().url().toString() : path());
    if (!reply())
        return;
    _errorString = tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalError;
    reply()->abort();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    return AbstractNetworkJob::errorString();
}

void GETFileJob::setChecksumTypes(const QByteArrayList &types)
{
    _checksumTypes = types;
}

QHash<QByteArray, QByteArray> GETFileJob::takeChecksums()
{
    QHash<QByteArray, QByteArray> result;
    if (_checksums)
        result = _checksums->results();
    _checksums.reset();
    return result;
}

bool GETFileJob::checksumsPending()
{
    if (!_checksums)
        return false;
    if (reply()->error() != QNetworkReply::NoError || _errorStatus != SyncFileItem::NoStatus) {
        _checksums.reset(); // a failed transfer's checksums are not wanted
        return false;
    }
    _checksums->flush();
    return _checksums->pendingBytes() > 0;
}

qint64 GETFileJob::currentDownloadPosition() const
{
    const qint64 resumeStart = static_cast<qint64>(_resumeStart);
    if (_device && _device->pos() > 0 && _device->pos() > resumeStart)
        return _device->pos();
    return resumeStart;
}

void GETFileJob::scheduleRead()
{
    // One queued read serves every hook called before it runs (the manager sets three at a registration).
    if (_readScheduled)
        return;
    _readScheduled = true;
    QMetaObject::invokeMethod(this, [this] {
        _readScheduled = false;
        slotReadyRead();
    }, Qt::QueuedConnection);
}

void GETFileJob::applyReadBufferSize()
{
    // Each change is a message to the network thread: only a new size is sent.
    if (reply() && reply()->readBufferSize() != readBufferSize())
        reply()->setReadBufferSize(readBufferSize());
}

void GETFileJob::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    applyReadBufferSize();
    scheduleRead();
}

void GETFileJob::setChoked(bool choked)
{
    _bandwidthChoked = choked;
    applyReadBufferSize();
    scheduleRead();
}

void GETFileJob::giveBandwidthQuota(qint64 quota)
{
    _bandwidthQuota = quota;
    if (quota > 0)
        _grantedQuota = quota;
    qCDebug(lcGetJob) << "Got" << quota << "bytes";
    applyReadBufferSize();
    scheduleRead();
}


// ---- PropagateDownloadFile --------------------------------------------------------------------------------

QString createDownloadTmpFileName(const QString &path, const QString &localDir)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const quint32 random = QRandomGenerator::global()->generate() & 0x7fffffff;
    const QString suffix = QLatin1String(".~") + QString::number(random, 16);
    // The name is cut as far as the whole path needs to stay within the limit. Where not even one character of
    // it fits beside the file, the temporary file lies in the sync folder itself.
    const auto named = [&](const QString &folder, bool withinPathLimit) {
        const int room = withinPathLimit ? maxPathBytes - (localDir + folder).toUtf8().size() - 1 - suffix.size()
                                         : maxTmpNameBytes;
        const QString cut = Utility::cutToUtf8Bytes(name, qMin(maxTmpNameBytes, room));
        return cut.isEmpty() ? QString() : folder + QLatin1Char('.') + cut + suffix;
    };
    const QString folder = path.left(slash + 1);
    if (localDir.isEmpty())
        return named(folder, false);
    for (const QString &candidate : { named(folder, true), named(QString(), true) }) {
        if (!candidate.isEmpty())
            return candidate;
    }
    return named(folder, false); // a sync folder this deep holds nothing at all
}

bool isDownloadTmpFileName(const QString &name)
{
    const int tilde = name.lastIndexOf(QLatin1String(".~"));
    if (!name.startsWith(QLatin1Char('.')) || tilde < 2 || tilde + 2 >= name.size())
        return false;
    for (int i = tilde + 2; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

PropagateDownloadFile::PropagateDownloadFile(KestrumPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

PropagateDownloadFile::~PropagateDownloadFile() = default;

bool PropagateDownloadFile::isLikelyFinishedQuickly()
{
    return _item->size < KestrumPropagator::smallFileSize();
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state != Running)
        return 0;
    const quint64 size = static_cast<quint64>(_announcedSize >= 0 ? _announcedSize : _item->size);
    const quint64 done = _resumeStart + static_cast<quint64>(_downloadProgress);
    // More than announced counts as all of it, not as nothing.
    return static_cast<qint64>(done > size ? size : size - done);
}

void PropagateDownloadFile::start()
{
    if (propagator()->isAborting())
        return;
    qCDebug(lcPropagateDownload) << _item->file << propagator()->_activeJobList.count();

    _isEncrypted = false;
    if (!EncryptedFolderCheck::isNeeded(propagator())) {
        startAfterIsEncryptedIsChecked();
        return;
    }
    _downloadEncryptedHelper = std::make_unique<PropagateDownloadEncrypted>(propagator(), _item);
    connect(_downloadEncryptedHelper.get(), &PropagateDownloadEncrypted::folderStatusNotEncrypted, this,
        &PropagateDownloadFile::startAfterIsEncryptedIsChecked);
    connect(_downloadEncryptedHelper.get(), &PropagateDownloadEncrypted::folderStatusEncrypted, this, [this] {
        _isEncrypted = true;
        startAfterIsEncryptedIsChecked();
    });
    connect(_downloadEncryptedHelper.get(), &PropagateDownloadEncrypted::failed, this, [this] {
        const QString reason = _downloadEncryptedHelper->errorString();
        done(_downloadEncryptedHelper->errorStatus(),
            reason.isEmpty() ? tr("File %1 can not be downloaded because encryption information is missing.")
                                   .arg(QDir::toNativeSeparators(_item->file))
                             : reason);
    });
    _downloadEncryptedHelper->start();
}

// Whether everything below the local folder @p folder is what the journal recorded in the last sync, unchanged
// (changedSinceRecorded()). A link or anything the journal does not know says no.
static bool holdsOnlySyncedEntries(SyncJournalDb &journal, const QString &localDir, const QString &folder)
{
    QDirIterator it(localDir + folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !(info.isDir() || info.isFile())
            || changedSinceRecorded(&journal, it.filePath(), it.filePath().mid(localDir.size())))
            return false;
    }
    return true;
}

bool PropagateDownloadFile::removeExistingFolder()
{
    const QString target = propagator()->getFilePath(_item->file);
    if (!QFileInfo(target).isDir())
        return true;
    const QDir dir(target);
    if (dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty() && QDir().rmdir(target))
        return true;
    // The server replaced a folder that had no changes here: it goes, unless something in it changed since.
    if (holdsOnlySyncedEntries(*propagator()->_journal, propagator()->_localDir, _item->file)
        && QDir(target).removeRecursively()) {
        emit propagator()->touchedFile(target);
        return true;
    }

    QString error;
    if (!propagator()->createConflict(_item, _associatedComposite, &error)) {
        done(SyncFileItem::NormalError, error);
        return false;
    }
    return true;
}

void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    _stopwatch.start();

    if (_deleteExistingFolder && !removeExistingFolder())
        return;
    if (_state == Finished)
        return;

    // A conflict whose local file already holds the server's content needs no transfer: only a checksum the
    // server lists can tell that without the bytes. Without one, the file is downloaded and compared, also
    // when a partial-download entry of this version suggests that an earlier run put it in place.
    if (_item->instruction == TRELK_INSTRUCTION_CONFLICT && _item->size == _item->otherSize
        && !_item->checksumHeader.isEmpty()
        && (trelk_is_collision_safe_hash(_item->checksumHeader) || _item->modtime == _item->otherModtime)) {
        qCDebug(lcPropagateDownload) << _item->file << "may not need download, computing checksum";
        // The record of equal content names the file that was read, whatever may stand at the path later.
        trelk_file_stat_s st;
        _item->inode = trelk_vio_local_stat(propagator()->getFilePath(_item->file).toUtf8().constData(), &st) == 0 ? st.inode : 0;
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
        computeChecksum->start(propagator()->getFilePath(_item->file));
        return;
    }

    startDownload();
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (makeChecksumHeader(checksumType, checksum) != _item->checksumHeader) {
        startDownload();
        return;
    }

    qCDebug(lcPropagateDownload) << _item->file << "remote and local checksum match";
    const QString fn = propagator()->getFilePath(_item->file);
    if (_item->modtime != _item->otherModtime) {
        FileSystem::setModTime(fn, _item->modtime);
        emit propagator()->touchedFile(fn);
    }
    _item->modtime = FileSystem::getModTime(fn);
    updateMetadata(false);
}

void PropagateDownloadFile::startDownload()
{
    if (propagator()->isAborting())
        return;

    if (propagator()->localFileNameClash(_item->file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 can not be downloaded because of a local file name clash!")
                .arg(QDir::toNativeSeparators(_item->file)));
        return;
    }

    propagator()->reportProgress(*_item, 0);
    _streamedChecksums.clear();
    _announcedSize = -1;

    SyncJournalDb *journal = propagator()->_journal;
    QString tmpFileName;
    QByteArray expectedEtagForResume;
    _downloadInfoKey = _item->file;
    const SyncJournalDb::DownloadInfo progressInfo = journal->getDownloadInfo(_downloadInfoKey);
    if (progressInfo.valid) {
        // The partial file only helps when it holds the start of the version the server has now.
        const qint64 partialSize = FileSystem::getSize(propagator()->getFilePath(progressInfo.tmpfile));
        if (progressInfo.etag != _item->etag || (_item->size >= 0 && partialSize > _item->size)) {
            FileSystem::remove(propagator()->getFilePath(progressInfo.tmpfile));
            journal->setDownloadInfo(_downloadInfoKey, SyncJournalDb::DownloadInfo());
        } else {
            tmpFileName = progressInfo.tmpfile;
            expectedEtagForResume = progressInfo.etag;
        }
    }
    if (tmpFileName.isEmpty())
        tmpFileName = createDownloadTmpFileName(_item->file, propagator()->getFilePath(QString()));

    _tmpFile.setFileName(propagator()->getFilePath(tmpFileName));
    if (!_tmpFile.open(QIODevice::Append | QIODevice::Unbuffered) && !expectedEtagForResume.isEmpty()) {
        // A partial file that cannot be continued (left read-only by a failed final rename, or replaced) would
        // fail every run: it goes, and the download starts over.
        qCWarning(lcPropagateDownload) << "could not reopen partial download" << _tmpFile.fileName()
                                       << _tmpFile.errorString();
        FileSystem::remove(_tmpFile.fileName());
        journal->setDownloadInfo(_downloadInfoKey, SyncJournalDb::DownloadInfo());
        expectedEtagForResume.clear();
        tmpFileName = createDownloadTmpFileName(_item->file, propagator()->getFilePath(QString()));
        _tmpFile.setFileName(propagator()->getFilePath(tmpFileName));
        _tmpFile.open(QIODevice::Append | QIODevice::Unbuffered);
    }
    if (!_tmpFile.isOpen()) {
        qCWarning(lcPropagateDownload) << "could not open temporary file" << _tmpFile.fileName();
        done(SyncFileItem::NormalError, _tmpFile.errorString());
        return;
    }
    FileSystem::setFileHidden(_tmpFile.fileName(), true);
    _resumeStart = static_cast<quint64>(_tmpFile.size());

    if (_resumeStart > 0 && _resumeStart == static_cast<quint64>(_item->size)) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        _tmpFile.close();
        // What an earlier run left must still match the checksum the server listed.
        validateChecksum(findBestChecksum(_item->checksumHeader));
        return;
    }

    SyncFileItem::Status refusal = SyncFileItem::NoStatus;
    QString refusalText;
    if (lacksDiskSpace(&refusal, &refusalText)) {
        if (_resumeStart == 0)
            discardTemporaryFile();
        done(refusal, refusalText);
        return;
    }

    SyncJournalDb::DownloadInfo pi;
    pi.etag = _item->etag;
    pi.tmpfile = tmpFileName;
    pi.valid = true;
    journal->setDownloadInfo(_downloadInfoKey, pi);
    journal->commit(QStringLiteral("download file start"));

    if (!_item->directDownloadUrl.isEmpty()) {
        // The server names the URL: only the web may be asked, never a local file or another scheme.
        const QString scheme = QUrl::fromUserInput(_item->directDownloadUrl).scheme();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            qCWarning(lcPropagateDownload) << "Ignoring the direct download URL of" << _item->file
                                           << "with the scheme" << scheme;
            _item->directDownloadUrl.clear();
        }
    }

    QMap<QByteArray, QByteArray> headers;
    if (!_item->directDownloadUrl.isEmpty() && !_item->directDownloadCookies.isEmpty())
        headers["Cookie"] = _item->directDownloadCookies.toUtf8();

    if (_item->directDownloadUrl.isEmpty()) {
        _job = new GETFileJob(propagator()->account(), propagator()->_remoteFolder + remotePath(), &_tmpFile,
            headers, expectedEtagForResume, _resumeStart, this);
    } else {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->file << _item->directDownloadUrl;
        _job = new GETFileJob(propagator()->account(), QUrl::fromUserInput(_item->directDownloadUrl), &_tmpFile,
            headers, expectedEtagForResume, _resumeStart, this);
    }
    _job->setExpectedFileSize(_item->size, _item->etag);
    _job->setBandwidthManager(&propagator()->_bandwidthManager);
    // Computed while the bytes arrive: the file need not be read again to validate it and to record it.
    QByteArrayList checksumTypes { contentChecksumType() };
    const QByteArray listedType = parseChecksumHeaderType(findBestChecksum(_item->checksumHeader));
    if (!listedType.isEmpty() && !checksumTypes.contains(listedType))
        checksumTypes.append(listedType);
    _job->setChecksumTypes(checksumTypes);
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    connect(_job.data(), &GETFileJob::newerVersionAnnounced, this, &PropagateDownloadFile::slotNewerVersionAnnounced);
    propagator()->_activeJobList.append(this);
    _job->start();
}

bool PropagateDownloadFile::lacksDiskSpace(SyncFileItem::Status *status, QString *text)
{
    const KestrumPropagator::DiskSpaceResult diskSpace = propagator()->diskSpaceCheck();
    if (diskSpace == KestrumPropagator::DiskSpaceOk)
        return false;
    if (diskSpace == KestrumPropagator::DiskSpaceCritical) {
        *status = SyncFileItem::FatalError;
        *text = tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit()));
    } else {
        *status = SyncFileItem::DetailError;
        *text = tr("The download would reduce free local disk space below the limit");
        emit propagator()->insufficientLocalStorage();
    }
    return true;
}

void PropagateDownloadFile::slotNewerVersionAnnounced(qint64 fileSize)
{
    // The run has to hold room for the version that comes, not for the one that was listed.
    _announcedSize = fileSize;
    SyncFileItem::Status refusal = SyncFileItem::NoStatus;
    QString refusalText;
    if (lacksDiskSpace(&refusal, &refusalText) && _job)
        _job->failWith(refusalText, refusal);
}

QString PropagateDownloadFile::remotePath() const
{
    // A file of an encrypted folder has its plain path here (or its folders have) but random names on the server.
    if (!_item->encryptedFileName.isEmpty())
        return _item->encryptedFileName;
    return _item->file;
}

void PropagateDownloadFile::discardTemporaryFile()
{
    _tmpFile.close();
    FileSystem::remove(_tmpFile.fileName());
    propagator()->_journal->setDownloadInfo(_downloadInfoKey.isEmpty() ? _item->file : _downloadInfoKey,
        SyncJournalDb::DownloadInfo());
}

void PropagateDownloadFile::slotGetFinished()
{
    propagator()->_activeJobList.removeOne(this);

    GETFileJob *job = _job;
    if (!job || !job->reply()) {
        done(SyncFileItem::NormalError, tr("The download ended without an answer from the server"));
        return;
    }
    // A server that ignored the range restarted the file from its first byte.
    _resumeStart = job->resumeStart();

    if (job->reply()->error() != QNetworkReply::NoError || job->errorStatus() != SyncFileItem::NoStatus) {
        handleGetError(job);
        return;
    }

    const QByteArray discoveredEtag = _item->etag;
    if (!job->etag().isEmpty())
        _item->etag = parseEtag(job->etag().constData());
    if (job->lastModified())
        _item->modtime = job->lastModified();
    _item->responseTimestamp = job->responseTimestamp();

    _tmpFile.close();
    const qint64 tmpSize = _tmpFile.size();
    const QNetworkReply *reply = job->reply();

    const QByteArray sizeHeader = reply->rawHeader("Content-Length");
    bool sizeOk = false;
    const quint64 bodySize = sizeHeader.toULongLong(&sizeOk);
    const quint64 announced = sizeOk ? bodySize : 0;
    if (!sizeHeader.isEmpty() && sizeOk && announced == 0 && tmpSize > 0) {
        discardTemporaryFile();
        done(SyncFileItem::SoftError,
            QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"));
        return;
    }
    if (announced != 0 && announced != static_cast<quint64>(tmpSize) - _resumeStart) {
        qCDebug(lcPropagateDownload) << announced << static_cast<quint64>(tmpSize) - _resumeStart;
        // Encoded bytes are no start of the file to continue.
        if (!job->bodyEncoding().isEmpty())
            discardTemporaryFile();
        propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."));
        return;
    }

    if (reply->rawHeader("KZ-Conflict") == "1") {
        _conflictRecord.path = _item->file.toUtf8();
        _conflictRecord.baseFileId = reply->rawHeader("KZ-ConflictBaseFileId");
        _conflictRecord.baseEtag = reply->rawHeader("KZ-ConflictBaseEtag");
        const QByteArray baseMtime = reply->rawHeader("KZ-ConflictBaseMtime");
        if (!baseMtime.isEmpty())
            _conflictRecord.baseModtime = baseMtime.toLongLong();
    }

    QByteArray checksumHeader = findBestChecksum(reply->rawHeader("KZ-Checksum"));
    if (checksumHeader.isEmpty() && reply->hasRawHeader("Content-MD5"))
        checksumHeader = checksumHeaderFromContentMd5(reply->rawHeader("Content-MD5"));
    _streamedChecksums = job->takeChecksums();

    const bool sameEtag = !discoveredEtag.isEmpty() && _item->etag == discoveredEtag;
    const bool listedVersion = sameEtag || job->isDirectDownload();
    if (!job->bodyEncoding().isEmpty()) {
        EncodedBodyCheck check;
        check.path = _tmpFile.fileName();
        check.decodedPath = _tmpFile.fileName() + QLatin1String(".decoded");
        check.encoding = job->bodyEncoding();
        check.size = listedVersion ? _item->size : -1;
        check.checksumHeader = checksumHeader.isEmpty() && listedVersion ? _item->checksumHeader : checksumHeader;
        check.wholeBody = _resumeStart == 0;
        judgeBody(check, sameEtag, checksumHeader);
        return;
    }
    checkDownloadedFile(sameEtag, checksumHeader);
}

void PropagateDownloadFile::judgeBody(const EncodedBodyCheck &check, bool sameEtag, const QByteArray &checksumHeader)
{
    // The bytes are read whole, and maybe decoded: off the main thread.
    auto watcher = new QFutureWatcher<EncodedBody>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [=] {
        watcher->deleteLater();
        const EncodedBody judged = watcher->result();
        qCInfo(lcPropagateDownload) << _item->file << "came with the content encoding" << check.encoding << "judged"
                                    << int(judged);
        if (judged == EncodedBody::AsSent || judged == EncodedBody::Decoded) {
            QString error;
            if (judged == EncodedBody::Decoded) {
                _streamedChecksums.clear(); // those of the bytes as sent
                if (!FileSystem::uncheckedRenameReplace(check.decodedPath, check.path, &error)) {
                    QFile::remove(check.decodedPath);
                    discardTemporaryFile();
                    done(SyncFileItem::NormalError, error);
                    return;
                }
            }
            checkDownloadedFile(sameEtag, checksumHeader);
            return;
        }
        // Never kept to be resumed: what follows would be appended to bytes that are not the file's.
        discardTemporaryFile();
        const QString encoding = QString::fromLatin1(check.encoding.left(64));
        if (judged == EncodedBody::CannotDecode) {
            done(SyncFileItem::NormalError,
                tr("The server sent the file with the content encoding \"%1\", which is not decoded here, and its bytes "
                   "are not the file's").arg(encoding));
        } else if (check.size < 0) {
            propagator()->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError,
                tr("The server sent a newer version of the file than listed with the content encoding \"%1\": it "
                   "is checked against the next listing").arg(encoding));
        } else if (!check.wholeBody) {
            propagator()->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError,
                tr("The server sent the rest of the file with the content encoding \"%1\", which cannot be "
                   "continued: the download starts over").arg(encoding));
        } else {
            done(SyncFileItem::NormalError,
                tr("The server sent the file with the content encoding \"%1\", and neither its bytes nor the "
                   "decoded ones are the file it listed").arg(encoding));
        }
    });
    watcher->setFuture(QtConcurrent::run([check] { return judgeEncodedBody(check); }));
}

void PropagateDownloadFile::checkDownloadedFile(bool sameEtag, const QByteArray &checksumHeader)
{
    const qint64 tmpSize = _tmpFile.size();
    if (tmpSize == 0 && _item->size > 0) {
        discardTemporaryFile();
        done(SyncFileItem::NormalError,
            tr("The downloaded file is empty despite that the server announced it should have been %1.")
                .arg(Utility::octetsToString(_item->size)));
        return;
    }

    // The version that was listed must arrive whole: a shorter file stays to be resumed, a longer one goes.
    if (sameEtag && tmpSize != _item->size) {
        qCWarning(lcPropagateDownload) << "Size of" << _item->file << "is" << tmpSize << "but was listed as"
                                       << _item->size << "for the same ETag";
        if (tmpSize > _item->size)
            discardTemporaryFile();
        propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."));
        return;
    }

    validateChecksum(checksumHeader);
}

void PropagateDownloadFile::handleGetError(GETFileJob *job)
{
    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    _item->httpErrorCode = static_cast<quint16>(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    _tmpFile.close();

    const bool badRangeHeader = job->resumeStart() > 0 && _item->httpErrorCode == 416;
    if (badRangeHeader) {
        qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
        propagator()->_anotherSyncNeeded = true;
    }
    // The server would answer the same range the same way next time: the next run starts from the beginning.
    if (job->wrongContentRange())
        propagator()->_anotherSyncNeeded = true;
    const bool fileNotFound = _item->httpErrorCode == 404;
    if (fileNotFound)
        qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
    if (_item->httpErrorCode == 423)
        qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";

    // A partial file with data is kept for the next run, unless it cannot be continued: encoded bytes are no
    // start of the file.
    if (_tmpFile.size() == 0 || badRangeHeader || job->wrongContentRange() || job->partialFileUnusable() || fileNotFound
        || !job->bodyEncoding().isEmpty())
        discardTemporaryFile();

    if (!_item->directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
        qCWarning(lcPropagateDownload) << "Direct download of" << _item->directDownloadUrl
                                       << "failed. Retrying through the server.";
        _item->directDownloadUrl.clear();
        start();
        return;
    }

    SyncFileItem::Status status = job->errorStatus();
    if (err == QNetworkReply::OperationCanceledError
        && reply->property("kestrum-custom-soft-error-string").isValid()) {
        job->setErrorString(reply->property("kestrum-custom-soft-error-string").toString());
        status = SyncFileItem::SoftError;
    } else if (badRangeHeader) {
        status = SyncFileItem::SoftError;
    } else if (fileNotFound) {
        job->setErrorString(tr("File was deleted from server"));
        status = SyncFileItem::SoftError;
        propagator()->_journal->avoidReadFromDbOnNextSync(_item->file.toUtf8());
    }
    if (status == SyncFileItem::NoStatus)
        status = classifyError(reply, _item->httpErrorCode, &propagator()->_anotherSyncNeeded);

    done(status, job->errorString());
}

void PropagateDownloadFile::validateChecksum(const QByteArray &checksumHeader)
{
    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    validator->start(_tmpFile.fileName(), checksumHeader, _streamedChecksums);
}

void PropagateDownloadFile::slotChecksumFail(const QString &errorMessage)
{
    // The bytes are wrong: nothing of them may be resumed.
    discardTemporaryFile();
    propagator()->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftError, errorMessage);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = contentChecksumType();
    if (theContentChecksumType.isEmpty() || theContentChecksumType == checksumType) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    const auto streamed = _streamedChecksums.constFind(theContentChecksumType);
    if (streamed != _streamedChecksums.constEnd()) {
        contentChecksumComputed(theContentChecksumType, streamed.value());
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_tmpFile.fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    _item->checksumHeader = makeChecksumHeader(checksumType, checksum);
    if (_isEncrypted && _downloadEncryptedHelper) {
        if (!_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            // Bytes that do not decrypt never will: they go, and the file waits on the blacklist instead of
            // coming down again at every run (the answer that brought them carried no error code).
            discardTemporaryFile();
            _item->errorMayBeBlacklisted = true;
            done(SyncFileItem::NormalError, _downloadEncryptedHelper->errorString());
            return;
        }
        // The record describes the file on disk, as an upload's does: the plain bytes' checksum, not the
        // server's blob's, or every later comparison by content would take the file for edited.
        if (!checksumType.isEmpty())
            _item->checksumHeader = makeChecksumHeader(checksumType, computeChecksum(_tmpFile.fileName(), checksumType));
    }
    downloadFinished();
}

void PropagateDownloadFile::downloadFinished()
{
    KestrumPropagator *prop = propagator();
    const QString fn = prop->getFilePath(_item->file);

    if (prop->localFileNameClash(_item->file)) {
        failAfterDecryption(SyncFileItem::NormalError,
            tr("File %1 cannot be saved because of a local file name clash!").arg(QDir::toNativeSeparators(_item->file)));
        return;
    }

    // A new file of an encrypted folder learns its plain name only from the decryption: a local file of that
    // name was never paired with it, so it counts as a conflict too.
    const bool plainNameFound = _isEncrypted && _item->instruction == TRELK_INSTRUCTION_NEW && FileSystem::fileExists(fn);
    // Only a local file with other content is a real conflict; equal content is none.
    const bool isConflict = (_item->instruction == TRELK_INSTRUCTION_CONFLICT || plainNameFound)
        && FileSystem::fileExists(fn) && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile.fileName()));
    SyncJournalFileRecord synced;
    if (isConflict && _item->instruction == TRELK_INSTRUCTION_CONFLICT && !QFileInfo(fn).isDir() && serverTakesLocalEdit()
        && holdsLastSyncedContent(&synced)) {
        uploadLocalEdit(synced);
        return;
    }
    QString conflictText;
    if (isConflict) {
        const bool folderInTheWay = QFileInfo(fn).isDir();
        QString error;
        QString conflictFileName;
        if (!prop->createConflict(_item, _associatedComposite, &error, &conflictFileName)) {
            failAfterDecryption(SyncFileItem::SoftError, error);
            return;
        }
        conflictText = folderInTheWay
            ? tr("The local folder was moved aside as a conflict copy to make room for the server's file")
            : tr("Both versions changed: the local version was kept as the conflict copy %1")
                  .arg(QDir::toNativeSeparators(conflictFileName));
    }

    FileSystem::setModTime(_tmpFile.fileName(), _item->modtime);
    // The journal keeps what the disk holds: the file written here, taken before it goes into place, where
    // another file may take its place at any moment.
    trelk_file_stat_s written;
    if (trelk_vio_local_stat(_tmpFile.fileName().toUtf8().constData(), &written) != 0) {
        failAfterDecryption(SyncFileItem::SoftError, tr("The downloaded file could not be examined"));
        return;
    }
    _item->modtime = written.modtime;
    _item->size = written.size;
    _item->inode = written.inode;

    if (FileSystem::fileExists(fn)) {
        const QFile::Permissions existingPermissions = QFile::permissions(fn);
        if (existingPermissions != _tmpFile.permissions())
            _tmpFile.setPermissions(existingPermissions);

        const QFileInfo existing(fn);
        const QByteArray tmpName = QFile::encodeName(_tmpFile.fileName());
        if (::chown(tmpName.constData(), static_cast<uid_t>(-1), existing.groupId()) != 0) {
            qCWarning(lcPropagateDownload)
                << QStringLiteral("preserveGroupOwnership: chown error %1: setting group %2 failed on file %3")
                       .arg(QString::fromLocal8Bit(strerror(errno)))
                       .arg(existing.groupId())
                       .arg(_tmpFile.fileName());
        }

        // A user who edited the file since discovery keeps the edit. (A file found under the plain name has
        // just been compared: it holds the same content.)
        if (!plainNameFound
            && (!FileSystem::verifyFileUnchanged(fn, _item->otherSize, _item->otherModtime) || editedUnseen(fn))) {
            prop->_anotherSyncNeeded = true;
            failAfterDecryption(SyncFileItem::SoftError, tr("File has changed since discovery"));
            return;
        }
    }

    const bool readOnly = !_item->remotePermissions.isNull()
        && !_item->remotePermissions.hasPermission(RemotePermissions::CanWrite);
    FileSystem::setFileReadOnlyWeak(_tmpFile.fileName(), readOnly);

    emit prop->touchedFile(fn);
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_tmpFile.fileName(), fn, &error)) {
        qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
        if (isConflict) {
            // The local file became the conflict copy: the record must not make its absence look like a
            // local deletion.
            prop->_journal->deleteFileRecord(journalPath(*_item));
            prop->_journal->commit(QStringLiteral("download finished"));
        }
        if (FileSystem::isFileLocked(fn))
            emit prop->seenLockedFile(fn);
        else
            prop->_anotherSyncNeeded = true;
        failAfterDecryption(SyncFileItem::SoftError, error);
        return;
    }

    FileSystem::setFileHidden(fn, false);
    if (_conflictRecord.isValid())
        prop->_journal->setConflictRecord(_conflictRecord);

    updateMetadata(isConflict, conflictText);
}

bool PropagateDownloadFile::editedUnseen(const QString &fn) const
{
    // A server change replaces the recorded content. Where the record is as new as the file, or the file has
    // another inode, an edit since discovery may have kept time and size: the content tells.
    SyncJournalFileRecord record;
    if (_item->instruction != TRELK_INSTRUCTION_SYNC
        || !propagator()->_journal->getFileRecord(journalPath(*_item), &record) || !record.isValid()
        || record.type != ItemTypeFile || record.size != _item->otherSize || record.modtime != _item->otherModtime)
        return false;
    return fileDiffersFromRecord(fn, record);
}

bool PropagateDownloadFile::serverTakesLocalEdit() const
{
    // A restoration brings back what the server refused to take; a file we may not write there refuses the edit.
    return !_item->isRestoration
        && (_item->remotePermissions.isNull() || _item->remotePermissions.hasPermission(RemotePermissions::CanWrite));
}

bool PropagateDownloadFile::holdsLastSyncedContent(SyncJournalFileRecord *record) const
{
    // Only a checksum that no other content can have tells that the server still holds the synced version. After
    // an upload begun and never recorded it tells nothing: that upload may have reached the server, and the synced
    // version be back there since by someone's hand, which the local edit must not go up over unseen. Nor does it
    // tell of another file there (a copy with the same bytes, moved onto the name): that one is not the synced file.
    SyncJournalDb *journal = propagator()->_journal;
    if (journal->getUploadInfo(journalPath(*_item)).valid)
        return false;
    if (!journal->getFileRecord(journalPath(*_item), record) || !record->isValid()
        || record->type != ItemTypeFile || !trelk_is_collision_safe_hash(record->checksumHeader)
        || record->size != QFileInfo(_tmpFile.fileName()).size()
        || (!_item->fileId.isEmpty() && !record->fileId.isEmpty() && _item->fileId != record->fileId)) {
        return false;
    }
    const QByteArray type = parseChecksumHeaderType(record->checksumHeader);
    const QByteArray downloaded = !_isEncrypted && parseChecksumHeaderType(_item->checksumHeader) == type
        ? _item->checksumHeader
        : makeChecksumHeader(type, computeChecksum(_tmpFile.fileName(), type));
    return downloaded == record->checksumHeader;
}

void PropagateDownloadFile::uploadLocalEdit(SyncJournalFileRecord synced)
{
    KestrumPropagator *prop = propagator();
    qCInfo(lcPropagateDownload) << _item->file << "is the last synced content on the server: the local edit goes up";
    discardTemporaryFile();

    // The record takes the server's version of the synced content: should the upload not get through, a later
    // run still finds the local edit as the one change.
    synced.etag = _item->etag;
    if (!_item->fileId.isEmpty())
        synced.fileId = _item->fileId;
    if (!_item->remotePermissions.isNull())
        synced.remotePerm = _item->remotePermissions;
    if (!prop->_journal->setFileRecord(synced)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    prop->_journal->commit(QStringLiteral("local edit of synced content"));

    auto upload = SyncFileItemPtr::create();
    upload->file = _item->file;
    upload->originalFile = _item->file;
    upload->type = ItemTypeFile;
    upload->direction = SyncFileItem::Up;
    upload->instruction = TRELK_INSTRUCTION_SYNC;
    upload->etag = _item->etag; // the upload replaces exactly what was compared
    upload->fileId = synced.fileId;
    upload->remotePermissions = _item->remotePermissions;
    upload->encryptedFileName = _isEncrypted ? _item->encryptedFileName : QString();
    upload->size = _item->otherSize;
    upload->modtime = _item->otherModtime;
    if (_associatedComposite) {
        emit prop->newItem(upload);
        _associatedComposite->queueItem(upload);
    } else {
        prop->_anotherSyncNeeded = true;
    }
    done(SyncFileItem::Success);
}

void PropagateDownloadFile::failAfterDecryption(SyncFileItem::Status status, const QString &error)
{
    // Decrypted content is not left in a hidden file that no later run would pick up; the next run fetches
    // the encrypted file again.
    if (_isEncrypted)
        discardTemporaryFile();
    done(status, error);
}

void PropagateDownloadFile::updateMetadata(bool isConflict, const QString &conflictText)
{
    KestrumPropagator *prop = propagator();
    const QString fn = prop->getFilePath(_item->file);
    if (KestrumPropagator::beforeTransferRecorded)
        KestrumPropagator::beforeTransferRecorded(*_item);
    if (!prop->_journal->setFileRecord(_item->toSyncJournalFileRecord())) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    prop->_journal->setDownloadInfo(_downloadInfoKey.isEmpty() ? _item->file : _downloadInfoKey,
        SyncJournalDb::DownloadInfo());
    // Right after the final rename: a file in place that the journal does not know is one that a change on
    // either side before the next run would turn into a conflict, a resurrection or a duplicate.
    prop->_journal->commit(QStringLiteral("download file start2"));

    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, conflictText);

    const bool isRecall = _item->file == QLatin1String(recallFileName)
        || _item->file.endsWith(QLatin1Char('/') + QLatin1String(recallFileName));
    if (isRecall && !_item->remotePermissions.hasPermission(RemotePermissions::IsShared))
        handleRecallFile(fn, prop->_localDir, *prop->_journal);

    const qint64 duration = _stopwatch.elapsed();
    if (isLikelyFinishedQuickly() && duration > 5 * 1000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << duration << "msec for"
                                       << _item->size - static_cast<qint64>(_resumeStart) << "bytes for"
                                       << _item->file;
    }
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    // A reply this job aborted while reading can still report what it had read: the item is complete by then,
    // and a report would make it current again.
    if (!_job || _state != Running)
        return;
    _downloadProgress = received;
    propagator()->reportProgress(*_item, _resumeStart + static_cast<quint64>(received));
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == Asynchronous)
        emit abortFinished();
}

} // namespace KZM
