#include "propagateupload.h"

#include "filesystem.h"
#include "propagatedownload.h"
#include "softassert.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace KZM {

namespace {

    Q_LOGGING_CATEGORY(lcPutJob, "corbelle.sync.networkjob.put", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcPollJob, "corbelle.sync.networkjob.poll", QtInfoMsg)
    Q_LOGGING_CATEGORY(lcUploadDevice, "corbelle.sync.propagator.upload", QtInfoMsg)

    const int pollTimeoutMsec = 120 * 1000;

    /** The status of a failed transfer request, first matching row wins. */
    SyncFileItem::Status classifyReplyError(QNetworkReply::NetworkError error, int httpCode)
    {
        if (error == QNetworkReply::RemoteHostClosedError)
            return SyncFileItem::NormalError;
        if (error != QNetworkReply::NoError && static_cast<int>(error) < 200)
            return SyncFileItem::FatalError; // network layer and proxy errors
        if (httpCode == 503)
            return SyncFileItem::FatalError;
        if (httpCode == 423)
            return SyncFileItem::FileLocked;
        if (httpCode == 412)
            return SyncFileItem::SoftError;
        return SyncFileItem::NormalError;
    }

} // namespace

// ---- UploadDevice ----------------------------------------------------------------------------------------

UploadDevice::UploadDevice() = default;

UploadDevice::~UploadDevice() = default;

bool UploadDevice::prepareAndOpen(const QString &fileName, qint64 start, qint64 size)
{
    _data.clear();
    _read = 0;

    QFile file(fileName);
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&file, &openError, start)) {
        setErrorString(openError);
        return false;
    }

    const qint64 toRead = qMax<qint64>(0, qMin(size, FileSystem::getSize(fileName) - start));
    _data.resize(static_cast<int>(toRead));
    const qint64 read = file.read(_data.data(), toRead);
    if (read != toRead) {
        qCWarning(lcUploadDevice) << "Could not read" << toRead << "bytes of" << fileName << "at" << start
                                  << "got" << read << file.errorString();
        setErrorString(file.error() != QFileDevice::NoError
                ? file.errorString()
                : tr("The file %1 became shorter while it was read").arg(fileName));
        _data.clear();
        return false;
    }

    return QIODevice::open(QIODevice::ReadOnly);
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    KZ_ASSERT(false && "write to read only device");
    return 0;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_read >= _data.size())
        return -1;

    qint64 n = qMin(maxlen, _data.size() - _read);
    if (n == 0)
        return 0;
    if (_choked)
        return 0;
    if (_bandwidthLimited) {
        n = qMin(n, _bandwidthQuota);
        if (n <= 0)
            return 0;
        _bandwidthQuota -= n;
    }

    memcpy(data, _data.constData() + _read, static_cast<size_t>(n));
    _read += n;
    return n;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 || total == 0)
        return;
    _progress = sent;
}

bool UploadDevice::atEnd() const
{
    return _read >= _data.size();
}

qint64 UploadDevice::size() const
{
    return _data.size();
}

qint64 UploadDevice::bytesAvailable() const
{
    return _data.size() - _read + QIODevice::bytesAvailable();
}

bool UploadDevice::isSequential() const
{
    return false;
}

bool UploadDevice::seek(qint64 pos)
{
    if (pos < 0 || pos > _data.size())
        return false;
    if (!QIODevice::seek(pos))
        return false;
    _read = pos;
    return true;
}

void UploadDevice::emitReadyReadLater()
{
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::giveBandwidthQuota(qint64 quota)
{
    if (atEnd())
        return;
    _bandwidthQuota = quota;
    emitReadyReadLater();
}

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
    emit finishedSignal();
    return true;
}

// ---- PollJob ---------------------------------------------------------------------------------------------

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{
}

void PollJob::start()
{
    setTimeout(pollTimeoutMsec);
    const QUrl accountUrl = account()->url();
    const QString slash = path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    const QUrl finalUrl = QUrl::fromUserInput(accountUrl.scheme() + QLatin1String("://") + accountUrl.authority()
        + slash + path());
    sendRequest("GET", finalUrl);
    connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout);
    AbstractNetworkJob::start();
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info.file = _item->file;
    // An empty URL removes the entry.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::finishWithError(SyncFileItem::Status status, const QString &text)
{
    _item->status = status;
    _item->errorString = text;
    emit finishedSignal();
    return true;
}

bool PollJob::finished()
{
    QNetworkReply::NetworkError err = reply()->error();
    if (err != QNetworkReply::NoError) {
        _item->httpErrorCode = static_cast<quint16>(reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        _item->status = classifyReplyError(err, _item->httpErrorCode);
        _item->errorString = errorString();

        if (_item->status != SyncFileItem::FatalError && _item->httpErrorCode < 400) {
            start();
            return false;
        }
        if (_item->status != SyncFileItem::FatalError && _item->httpErrorCode != 503)
            removePollInfo();
        emit finishedSignal();
        return true;
    }

    const QByteArray jsonData = reply()->readAll().trimmed();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError jsonParseError;
    const QJsonDocument document = QJsonDocument::fromJson(jsonData, &jsonParseError);
    if (jsonParseError.error != QJsonParseError::NoError || !document.isObject()) {
        // The entry stays: the next run asks again.
        return finishWithError(SyncFileItem::NormalError, tr("Invalid JSON reply from the poll URL"));
    }
    const QJsonObject status = document.object();

    if (status.value(QStringLiteral("unfinished")).toBool()) {
        start();
        return false;
    }

    _item->errorString = status.value(QStringLiteral("error")).toString();
    _item->status = _item->errorString.isEmpty() ? SyncFileItem::Success : SyncFileItem::NormalError;
    _item->fileId = status.value(QStringLiteral("fileid")).toString().toUtf8();
    _item->etag = status.value(QStringLiteral("etag")).toString().toUtf8();
    _item->responseTimestamp = responseTimestamp();

    removePollInfo();
    emit finishedSignal();
    return true;
}

} // namespace KZM
