#include "replyguard.h"

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace KZM {

Q_LOGGING_CATEGORY(lcReplyGuard, "corbelle.sync.replyguard", QtInfoMsg)

qint64 ReplyGuard::answerMsec()
{
    // A quarter more than a job's own time-out: where nothing else of the account runs, that one ends such an
    // answer first, as a time-out; this watch ends it where other transfers keep restarting the job's.
    const qint64 timeout = AbstractNetworkJob::defaultTimeoutMsec();
    return timeout + timeout / 4;
}

bool answeredAtOnce(const QByteArray &verb)
{
    return verb == "GET" || verb == "HEAD" || verb == "PROPFIND" || verb == "OPTIONS";
}

ReplyGuard *ReplyGuard::watch(QNetworkReply *reply, qint64 maxBytes, bool watchProgress)
{
    if (ReplyGuard *guard = of(*reply)) {
        guard->_maxBytes = maxBytes;
        guard->_watchProgress = watchProgress;
        guard->applyReadBufferSize();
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
    // Looked up once: keepReading() runs at every read.
    const int freed = reply->metaObject()->indexOfSignal("readBufferFreed(qint64)");
    if (freed >= 0)
        _readBufferFreed = reply->metaObject()->method(freed);

    // The network thread learns a read buffer's size only from a change made once the request has started,
    // which is at once for a request without body and a turn of the event loop later for one with a body;
    // one whose body is buffered first starts once its first bytes go out.
    applyReadBufferSize();
    QTimer::singleShot(0, this, &ReplyGuard::applyReadBufferSize);
    connect(reply, &QNetworkReply::uploadProgress, this, &ReplyGuard::requestSending);

    if (answeredAtOnce(requestVerb(*reply))) {
        _answerMsec = answerMsec();
        _headTimer.setSingleShot(true);
        _headTimer.setInterval(static_cast<int>(_answerMsec));
        connect(&_headTimer, &QTimer::timeout, this, &ReplyGuard::noAnswer);
        connect(reply, &QNetworkReply::finished, this, &ReplyGuard::answerBegan);
        _headTimer.start();
    }
}

void ReplyGuard::setReadAhead(qint64 bytes)
{
    _readAhead = bytes;
    applyReadBufferSize();
}

void ReplyGuard::applyReadBufferSize()
{
    // Without a size the network thread reads on at line speed for as long as the server sends, a refused
    // reply too, until the abort reaches it. Owners of replies without a limit set their own size.
    if (_maxBytes > 0 && _refusal == Refusal::None && _reply->isRunning())
        _reply->setReadBufferSize((_readAhead > 0 ? qMin(_readAhead, _maxBytes) : _maxBytes) + 1);
}

void ReplyGuard::keepReading()
{
    // Qt's network thread may stop handing over a reply's body short of its read buffer, with a piece left
    // that it hands over only once the reader frees some of the buffer: a reply that is read only when it has
    // finished would wait for ever. Telling it that nothing was freed makes it hand over what it holds and
    // read on, still no further than the buffer (Qt 5's HTTP reply; others have no such signal).
    if (_readBufferFreed.isValid())
        _readBufferFreed.invoke(_reply, Qt::DirectConnection, Q_ARG(qint64, 0));
}

void ReplyGuard::requestSending()
{
    if (!_sending) {
        _sending = true;
        applyReadBufferSize();
    }
    // The answer begins once the request is out.
    if (_headTimer.isActive())
        _headTimer.start();
}

void ReplyGuard::headArrived()
{
    // The answer goes on: its content gets the whole time again. (Requests held back go out again only once
    // content comes: a head alone may be all a hostile server ever sends.)
    if (_answerMsec == 0 || _answerBegun || _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() < 200)
        return;
    if (_headTimer.isActive())
        _headTimer.start();
}

void ReplyGuard::answerBegan()
{
    if (_answerMsec == 0 || _answerBegun || _refusal != Refusal::None)
        return;
    _answerBegun = true;
    _headTimer.stop();
    // A reply aborted before its head came says nothing of the server.
    auto manager = qobject_cast<AccessManager *>(_reply->manager());
    if (manager && _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        manager->noteAnswered(*_reply);
}

void ReplyGuard::pauseWatch()
{
    ++_paused;
    _headTimer.stop();
}

void ReplyGuard::resumeWatch()
{
    if (_paused > 0 && --_paused == 0 && _answerMsec > 0 && !_answerBegun && _refusal == Refusal::None
        && _reply->isRunning()) {
        _headTimer.start();
    }
}

void ReplyGuard::noAnswer()
{
    if (_paused > 0)
        return;
    qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": the answer did not go on within"
                            << _answerMsec << "ms";
    if (auto manager = qobject_cast<AccessManager *>(_reply->manager()))
        manager->noteUnanswered(*_reply);
    refuse(Refusal::NoAnswer, _answerMsec);
}

void ReplyGuard::checkHeaders()
{
    headArrived();
    // A Content-Encoding is no reason to stop a reply: Qt inflates nothing (the request names the encoding it
    // accepts), so the limits count the bytes as sent. A download stores them as they are (a ".gz" file served
    // as gzip-encoded is the file itself); a reader that cannot read them says so.
    checkSize();
}

void ReplyGuard::checkSize()
{
    if (_refusal != Refusal::None)
        return;
    if (_reply->bytesAvailable() > 0)
        answerBegan();
    if (_maxBytes <= 0)
        return;
    // What came is kept until the reader takes it at the end: the buffer is the size so far. The answer to a
    // HEAD announces the length of a body it does not bring.
    const qint64 announced = _reply->operation() == QNetworkAccessManager::HeadOperation
        ? 0
        : _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (announced <= _maxBytes && _reply->bytesAvailable() <= _maxBytes) {
        keepReading();
        return;
    }
    qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": it is larger than" << _maxBytes
                            << "bytes";
    refuse(Refusal::TooLarge, _maxBytes);
}

void ReplyGuard::checkProgress(qint64 received)
{
    if (_refusal != Refusal::None || received <= 0)
        return;
    answerBegan();
    // A reader that takes the body as it comes keeps little of it buffered: all that came counts.
    if (_maxBytes > 0 && received > _maxBytes) {
        qCWarning(lcReplyGuard) << "Stopping the reply to" << _reply->request().url() << ": it is larger than"
                                << _maxBytes << "bytes";
        refuse(Refusal::TooLarge, _maxBytes);
        return;
    }
    if (!_watchProgress || received <= _received)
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
    _headTimer.stop();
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
    case Refusal::Stalled:
        return tr("The server's reply stalled: less than %1 arrived in %2")
            .arg(Utility::octetsToString(StallWatch::minimumBytes),
                Utility::durationToDescriptiveString1(static_cast<quint64>(StallWatch::windowMsec)));
    case Refusal::TooManyRedirects:
        return tr("The server redirected the request too often");
    case Refusal::NoAnswer:
        return tr("The server's answer did not begin within %1")
            .arg(Utility::durationToDescriptiveString1(static_cast<quint64>(_refusedLimit)));
    case Refusal::HeldBack:
        return tr("Not sent: the server left such a request without an answer a short time ago; the next one "
                  "goes out in %1")
            .arg(Utility::durationToDescriptiveString1(static_cast<quint64>(_refusedLimit)));
    }
    return QString();
}

} // namespace KZM
