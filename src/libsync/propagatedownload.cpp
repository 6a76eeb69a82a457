#include "propagatedownload.h"

#include "utility.h"

#include <QDateTime>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcGetJob, "corbelle.sync.networkjob.get", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPropagator, "corbelle.sync.propagator", QtInfoMsg)

    // Small steps keep throttling and choking responsive.
    const qint64 replyReadBufferSize = 16 * 1024;
    const qint64 maxReadSize = 8 * 1024;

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
}

GETFileJob::~GETFileJob() = default;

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

    if (_directDownloadUrl.isEmpty())
        sendRequest("GET", makeDavUrl(path()), req);
    else
        sendRequest("GET", _directDownloadUrl, req);

    qCDebug(lcGetJob) << "choked" << _bandwidthChoked << "limited" << _bandwidthLimited;

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcGetJob) << " Network error: " << errorString();

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    reply->setReadBufferSize(replyReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failWith(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
}

void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;
    // Every reply of a redirect chain needs the small buffer again.
    reply->setReadBufferSize(replyReadBufferSize);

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

    const QDateTime lastModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (lastModified.isValid())
        _lastModified = Utility::qDateTimeToTime_t(lastModified);

    _saveBodyToFile = true;
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *reply = this->reply();
    if (!reply)
        return;

    const qint64 bufferSize = qMin(maxReadSize, reply->bytesAvailable());
    QByteArray buffer(static_cast<int>(bufferSize), Qt::Uninitialized);

    while (reply->bytesAvailable() > 0) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCWarning(lcGetJob) << "Out of quota";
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

        if (_device->isOpen() && _saveBodyToFile) {
            const qint64 written = _device->write(buffer.constData(), read);
            if (written != read) {
                _errorString = _device->errorString();
                _errorStatus = SyncFileItem::NormalError;
                qCWarning(lcGetJob) << "Error while writing to file" << written << read << _errorString;
                reply->abort();
                return;
            }
        }
    }

    if (reply->isFinished() && reply->bytesAvailable() == 0) {
        qCDebug(lcGetJob) << "Actually finished!";
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << reply->request().url().toString() << "FINISHED WITH STATUS"
                             << replyStatusString() << reply->rawHeader("Content-Range")
                             << reply->rawHeader("Content-Length");
            reportFinished();
        }
        deleteLater();
    }
}

bool GETFileJob::finished()
{
    if (reply()->bytesAvailable() > 0) {
        // slotReadyRead drains the rest and reports.
        return false;
    }
    if (!_hasEmittedFinishedSignal)
        reportFinished();
    return true;
}

void GETFileJob::reportFinished()
{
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

qint64 GETFileJob::currentDownloadPosition() const
{
    const qint64 resumeStart = static_cast<qint64>(_resumeStart);
    if (_device && _device->pos() > 0 && _device->pos() > resumeStart)
        return _device->pos();
    return resumeStart;
}

void GETFileJob::scheduleRead()
{
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    scheduleRead();
}

void GETFileJob::setChoked(bool choked)
{
    _bandwidthChoked = choked;
    scheduleRead();
}

void GETFileJob::giveBandwidthQuota(qint64 quota)
{
    _bandwidthQuota = quota;
    qCDebug(lcGetJob) << "Got" << quota << "bytes";
    scheduleRead();
}

// ---- PropagateDownloadFile ------------------------------------------------------------------------------

void PropagateDownloadFile::start()
{
    if (propagator()->isAborting())
        return;
    // Not built yet: the item fails visibly and is tried again by the next run.
    done(SyncFileItem::NormalError, tr("Downloading is not available in this version"));
}

} // namespace KZM
