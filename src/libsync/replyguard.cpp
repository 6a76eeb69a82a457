#include "replyguard.h"

#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace KZM {

Q_LOGGING_CATEGORY(lcReplyGuard, "corbelle.sync.replyguard", QtInfoMsg)

ReplyGuard *ReplyGuard::watch(QNetworkReply *reply, qint64 maxBytes, bool watchProgress)
{
    if (ReplyGuard *guard = of(*reply)) {
        guard->_maxBytes = maxBytes;
        guard->_watchProgress = watchProgress;
        return guard;
    }
    return new ReplyGuard(reply, maxBytes, watchProgress);
}

ReplyGuard *ReplyGuard::of(const QNetworkReply &reply)
{
    return reply.findChild<ReplyGuard *>(QString(), Qt::FindDirectChildrenOnly);
}

ReplyGuard::ReplyGuard(QNetworkReply *reply, qint64 maxBytes, bool watchProgress)
    : QObject(reply)
    , _reply(reply)
    , _maxBytes(maxBytes)
    , _watchProgress(watchProgress)
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyGuard::checkHeaders);
    connect(reply, &QIODevice::readyRead, this, &ReplyGuard::checkSize);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyGuard::checkProgress);
}

void ReplyGuard::checkHeaders()
{
    if (_refusal != Refusal::None)
        return;
    // The request asked for the body as it is (the access manager says so): anything else would be inflated
    // whole before a limit could be checked, or would be taken for the content itself.
    const QByteArray encoding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": compressed with" << encoding
                                << "though no compression was asked for";
        refuse(Refusal::Compressed);
        return;
    }
    checkSize();
}

void ReplyGuard::checkSize()
{
    if (_refusal != Refusal::None || _maxBytes <= 0)
        return;
    // What came is kept until the reader takes it at the end: the buffer is the size so far. The answer to a
    // HEAD announces the length of a body it does not bring.
    const qint64 announced = _reply->operation() == QNetworkAccessManager::HeadOperation
        ? 0
        : _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (announced <= _maxBytes && _reply->bytesAvailable() <= _maxBytes)
        return;
    qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": it is larger than" << _maxBytes
                            << "bytes";
    refuse(Refusal::TooLarge, _maxBytes);
}

void ReplyGuard::checkProgress(qint64 received)
{
    if (_refusal != Refusal::None || !_watchProgress || received <= _received)
        return;
    const qint64 more = received - _received;
    _received = received;
    // Every byte restarts a job's time-out: without this a byte now and then would keep the reply for ever.
    if (_stallWatch.bytesArrived(more)) {
        qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": it stalled";
        refuse(Refusal::Stalled);
    }
}

void ReplyGuard::refuse(Refusal refusal, qint64 limit)
{
    if (_refusal != Refusal::None)
        return;
    _refusal = refusal;
    _refusedLimit = limit;
    if (_reply->isRunning())
        _reply->abort();
}

QString ReplyGuard::refusalText() const
{
    switch (_refusal) {
    case Refusal::None:
        break;
    case Refusal::TooLarge:
        return tr("The server's reply is larger than %1 and was not read").arg(Utility::octetsToString(_refusedLimit));
    case Refusal::Compressed:
        return tr("The server sent its reply compressed, which was not asked for");
    case Refusal::Stalled:
        return tr("The server's reply stalled: less than %1 arrived in %2")
            .arg(Utility::octetsToString(StallWatch::minimumBytes),
                Utility::durationToDescriptiveString1(static_cast<quint64>(StallWatch::windowMsec)));
    case Refusal::TooManyRedirects:
        return tr("The server redirected the request too often");
    }
    return QString();
}

} // namespace KZM
