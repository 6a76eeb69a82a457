/*
 * Fetches status.php and decides from the reply whether a usable server answers there. start()
 * sends the request, redirects pass through slotRedirected(), which may change the server URL to
 * report, and finished() judges the reply or starts one more request in a subdirectory. The TLS
 * slots copy connection data to the account on the way. _done marks that the outcome is settled,
 * so a late time-out has no effect.
 */
#include "checkserverjob.h"

#include "account.h"
#include "logger.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcCheckServerJob, "corbelle.sync.networkjob.checkserver", QtInfoMsg)

namespace {

    const char statusphpC[] = "status.php";
    const char fallbackDirC[] = "corbelle/";
    // Limits the peek in finished() to 4096 bytes; a longer status document is cut there and then
    // does not parse.
    const qint64 maxStatusBytes = 4 * 1024;
    // What may come at all; only the start of it is read.
    const qint64 maxStatusReplyBytes = qint64(1) << 20;

} // namespace

void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account)
{
    // Each part is copied only when present, so a later configuration without a ticket or chain
    // does not wipe what an earlier one brought.
    if (config.peerCertificateChain().length() > 0)
        account->_peerCertificateChain = config.peerCertificateChain();
    if (!config.sessionCipher().isNull())
        account->_sessionCipher = config.sessionCipher();
    if (config.sessionTicket().length() > 0)
        account->_sessionTicket = config.sessionTicket();
}

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QLatin1String(statusphpC), parent)
{
    setIgnoreCredentialFailure(true);
    setMaxReplySize(maxStatusReplyBytes);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

void CheckServerJob::start()
{
    // The retry from finished() comes through here as well and begins again at the account URL;
    // only path() differs then.
    _serverUrl = account()->url();
    sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    // The reply exists only after sendRequest(), so these connections have to be made anew for
    // every request.
    connect(reply(), &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
    connect(reply(), &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    AbstractNetworkJob::start();
}

void CheckServerJob::onTimedOut()
{
    // Only the first time-out counts; account activity may restart the timer of a job on its way out.
    if (_done)
        return;
    // Set before the signal, so that a second time-out during the emission returns at once.
    _done = true;

    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
        // The reply goes with the job; its late end must not report as well.
        reply()->disconnect(this);
    } else if (!reply()) {
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    }
    deleteLater();
}

QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    // Joined with the slash so that a target such as "/mystatus.php" does not match.
    const QByteArray slashStatusPhp = QByteArray("/") + statusphpC;

    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Decoded here and written back with DecodedMode below; mixing the modes would change paths
    // that hold percent signs.
    QString path = targetUrl.path(QUrl::FullyDecoded);
    // Only an unbroken chain of permanent moves from the first request moves the server.
    if ((httpCode == 301 || httpCode == 308) && redirectCount == _permanentRedirects
        && path.endsWith(QLatin1String(slashStatusPhp))) {
        QUrl serverUrl = targetUrl;
        // Cuts the 11 characters of "/status.php": "/cloud/status.php" leaves "/cloud" as the base
        // path of the server.
        path.chop(slashStatusPhp.size());
        serverUrl.setPath(path, QUrl::DecodedMode);
        if (!_adoptAnyMove && !account()->mayMoveTo(serverUrl)) {
            // Another server than the one the user chose: neither the login nor the files go there.
            qCWarning(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl
                                        << "on another server; not following";
            // finished() reads this and reports instanceNotFound(); redirects are switched off so
            // that the request ends with this reply.
            _refusedMove = serverUrl;
            setFollowRedirects(false);
            return;
        }
        _serverUrl = serverUrl;
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl << "new server url is"
                                 << _serverUrl;
        // Counts adopted moves only. With redirects numbered from 0, a chain 301, 302, 301 adopts
        // just the first: the third arrives as 2 while the counter stands at 1.
        ++_permanentRedirects;
    }
}

void CheckServerJob::metaDataChangedSlot()
{
    account()->setSslConfiguration(reply()->sslConfiguration());
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

void CheckServerJob::encryptedSlot()
{
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

bool CheckServerJob::finished()
{
    if (reply()->request().url().scheme() == QLatin1String("https")
        && reply()->sslConfiguration().sessionTicket().isEmpty() && reply()->error() == QNetworkReply::NoError) {
        qCWarning(lcCheckServerJob)
            << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    // Merged once more at the end, because under TLS 1.3 the session ticket arrives only after the
    // handshake.
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());

    if (!_refusedMove.isEmpty()) {
        _done = true;
        emit instanceNotFound(reply());
        return true;
    }

    // The flag allows one retry; a second 404 falls through to the status check below. Returning
    // false keeps the job alive for the new request.
    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_subdirFallback) {
        _subdirFallback = true;
        setPath(QLatin1String(fallbackDirC) + QLatin1String(statusphpC));
        start();
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url();
        return false;
    }

    // Peeking leaves the body in the reply, so receivers of instanceNotFound() can still read it.
    const QByteArray body = reply()->peek(maxStatusBytes);
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body.isEmpty() || httpStatus != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatus << logExcerpt(body);
        _done = true;
        emit instanceNotFound(reply());
        return true;
    }

    QJsonParseError error{};
    const QJsonDocument status = QJsonDocument::fromJson(body, &error);
    // Only logged: a document that failed to parse has an empty object, which ends in
    // instanceNotFound() below.
    if (error.error != QJsonParseError::NoError || status.isNull()) {
        qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << logExcerpt(body) << reply()->request().url()
                                    << error.errorString();
    }

    qCInfo(lcCheckServerJob) << "status.php returns: " << logExcerpt(status) << " " << reply()->error() << " Reply: " << reply();
    _done = true;
    // Only the presence of the key is tested. A server answering "installed": false is still
    // reported as found, and the receiver has to look at the value through installed().
    if (status.object().contains(QLatin1String("installed"))) {
        emit instanceFound(_serverUrl, status.object());
    } else {
        qCWarning(lcCheckServerJob) << "No proper answer on " << reply()->url();
        emit instanceNotFound(reply());
    }
    return true;
}

} // namespace KZM
