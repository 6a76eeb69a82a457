/*
 * Takes one account through a chain of asynchronous requests, where the handler of one reply
 * starts the next, and ends in a single connectionResult(). The full chain settles the proxy, then
 * passes through slotCheckServerAndAuth(), slotStatusFound(), checkAuthentication(),
 * slotAuthSuccess(), checkServerCapabilities(), fetchUser() and slotAvatarImage() to
 * reportConnected(). A step that ends the check early calls reportResult(), with any text for the
 * user gathered in _errors, and must then return. Address, version, capabilities and user are
 * written into the shared account along the way, so a check that fails late leaves the earlier
 * values there.
 */
#include "connectionvalidator.h"

#include "abstractcredentials.h"
#include "avatarjob.h"
#include "checkserverjob.h"
#include "clientproxy.h"
#include "clientsideencryption.h"
#include "jsonapijob.h"
#include "logger.h"
#include "networkjobs.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcConnectionValidator, "corbelle.sync.connectionvalidator", QtInfoMsg)

namespace {
    // Each step of the chain gets this long; the avatar is a nicety and gets less.
    constexpr qint64 timeoutToUseMsec = 27000;
    constexpr qint64 avatarTimeoutMsec = 20000;
    constexpr int avatarSize = 128;

    // A missing or wrongly typed level yields an empty object instead of an error, so callers see
    // empty strings and objects for a malformed reply.
    QJsonObject ocsData(const QJsonDocument &json)
    {
        return json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    }
}

ConnectionValidator::ConnectionValidator(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    // Needed for the status to travel through queued connections.
    qRegisterMetaType<KZM::ConnectionValidator::Status>("KZM::ConnectionValidator::Status");
}

void ConnectionValidator::checkServerAndAuth()
{
    // This result is emitted before checkServerAndAuth() returns, so connectionResult() has to be
    // connected before the call.
    if (!_account) {
        _errors << tr("No Kestrum account configured");
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";
    // Tells slotAuthSuccess() to go on to the capabilities. When checkAuthentication() is called
    // from outside instead, the flag stays false and the check ends after the PROPFIND.
    _isCheckingServerAndAuth = true;

    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, SLOT(systemProxyLookupDone(QNetworkProxy)));
    } else {
        // A DefaultProxy on the manager means: use the application proxy.
        if (QNetworkAccessManager *am = _account->networkAccessManager())
            am->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        // Queued, so the probe starts from the event loop here as well, just as it does after the
        // asynchronous proxy lookup.
        QMetaObject::invokeMethod(this, "slotCheckServerAndAuth", Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }

    if (proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(lcConnectionValidator).noquote() << "Setting QNAM proxy to be system proxy" << printQNetworkProxy(proxy);
    else
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    // The proxy is set on this account's manager before the first request, and the
    // application-wide proxy stays as it is. A NoProxy answer is set too, which makes the manager
    // connect directly.
    if (QNetworkAccessManager *am = _account->networkAccessManager())
        am->setProxy(proxy);

    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto checkJob = new CheckServerJob(_account, this);
    checkJob->setTimeout(timeoutToUseMsec);
    // The probe comes before the login is tested, so a credential failure here must not start the
    // account's invalid-credentials handling; checkAuthentication() leaves that to the PROPFIND.
    checkJob->setIgnoreCredentialFailure(true);
    connect(checkJob, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(checkJob, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(checkJob, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    checkJob->start();
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << "** Application: Kestrum found: " << url << " with version "
                                  << CheckServerJob::versionString(info) << "(" << version << ")";

    // The probe ended at another address. The account takes it over before the next step, so the
    // later requests are built on the new address, and asks to be saved.
    if (url != _account->url()) {
        qCInfo(lcConnectionValidator) << "status.php was redirected to" << url.toString();
        _account->setUrl(url);
        emit _account->wantsAccountSaved(_account.data());
    }

    // On false the helper has already reported ServerVersionMismatch, so returning is all that is
    // left. An empty version is not an error: the capabilities reply may still bring one.
    if (!version.isEmpty() && !setAndCheckServerVersion(version))
        return;

    // Servers send this as a JSON boolean or as the string "true".
    if (info.value(QLatin1String("maintenance")).toVariant().toBool()) {
        reportResult(MaintenanceMode);
        return;
    }

    // The zero timer lets the probe's signal handler return before the next job is created.
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    auto job = qobject_cast<CheckServerJob *>(sender());
    // sender() is null when the slot is called directly rather than by a signal; the reply's own
    // text serves then.
    const QString jobError = job ? job->errorString() : reply->errorString();
    // peek() leaves the body unread for later readers and limits the log to its first 1024 bytes.
    qCWarning(lcConnectionValidator) << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
                                     << jobError << reply->peek(1024);

    // Looked at before the general errors, because the new address tells the user more than the
    // error of the refused redirect.
    if (job && !job->refusedMove().isEmpty()) {
        _errors.append(tr("The server says it has moved to %1; check the address in the account settings")
                           .arg(job->refusedMove().toDisplayString()));
        reportResult(StatusNotFound);
        return;
    }

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        reportResult(SslError);
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    // The credentials decide which text the user sees; the status is StatusNotFound in both cases.
    if (creds && !creds->stillValid(reply))
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    else
        _errors.append(jobError);
    reportResult(StatusNotFound);
}

void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url);
    _errors.append(tr("timeout"));
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    AbstractCredentials *creds = _account->credentials();
    // Ends the check without sending a request, as a login without usable credentials could not
    // tell anything about the server.
    if (!creds || !creds->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }

    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    // Not ignoring credential failures: a refused login also starts the account's invalid-credentials handling.
    auto job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(timeoutToUseMsec);
    // Asking for one property of the root folder keeps the request small; what matters is whether
    // the login is accepted, and slotAuthSuccess() does not take the values.
    job->setProperties(QList<QByteArray>() << "getlastmodified");
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    auto job = qobject_cast<AbstractNetworkJob *>(sender());
    // Timeout is the result for whatever the branches below do not classify. That includes a reply
    // without a network error, which adds no text.
    Status stat = Timeout;

    // The handshake is tested first, so a failed one is reported as SslError whatever stillValid()
    // says about the reply.
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        stat = SslError;
    } else if (reply->error() == QNetworkReply::AuthenticationRequiredError
        || (_account->credentials() && !_account->credentials()->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!"
                                         << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
                                         << (job ? job->errorString() : reply->errorString());
        _errors << tr("The provided credentials are not correct");
        stat = CredentialsWrong;
    } else if (reply->error() != QNetworkReply::NoError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        // A 503 is reported as ServiceUnavailable with an empty error list, the text just added
        // being dropped again. A 500, in contrast, keeps its text and the status Timeout.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 503) {
            _errors.clear();
            stat = ServiceUnavailable;
        }
    }

    reportResult(stat);
}

void ConnectionValidator::slotAuthSuccess()
{
    // The list goes out with Connected too, so it must hold nothing from before.
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }
    checkServerCapabilities();
}

void ConnectionValidator::checkServerCapabilities()
{
    // Two requests start here side by side. This one carries the chain on through
    // slotCapabilitiesRecieved(); the result does not wait for the configuration request below.
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setMaxReplySize(maxCapabilitiesBytes);
    job->setTimeout(timeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();

    // The user-visible host may come after this check is over; it belongs to the account, not to the check.
    auto configJob = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/config"));
    configJob->setMaxReplySize(maxOcsSettingsBytes);
    configJob->setTimeout(timeoutToUseMsec);
    AccountPtr account = _account;
    // The account is the context object and the lambda holds its own reference instead of this, so
    // the handler does not depend on the validator's lifetime.
    connect(configJob, &JsonApiJob::jsonReceived, _account.data(),
        [account](const QJsonDocument &json) { ocsConfigReceived(json, account); });
    configJob->start();
}

void ConnectionValidator::ocsConfigReceived(const QJsonDocument &json, AccountPtr account)
{
    const QString host = ocsData(json).value(QLatin1String("host")).toString();
    // Without a host the account keeps the one it had, and the check's result is not affected.
    if (host.isEmpty()) {
        qCWarning(lcConnectionValidator) << "Could not extract 'host' from ocs config reply";
        return;
    }
    qCInfo(lcConnectionValidator) << "Determined user-visible host to be" << host;
    account->setUserVisibleHost(host);
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    // Taken without them, the account would connect as a server that offers nothing (no checksums, no sharing,
    // no encryption): the user learns why it does not connect instead.
    auto job = qobject_cast<JsonApiJob *>(sender());
    if (job && job->replyTooLarge()) {
        qCWarning(lcConnectionValidator) << "Server capabilities refused:" << job->errorString();
        _errors << tr("The server's capabilities could not be read: %1").arg(job->errorString());
        reportResult(Timeout);
        return;
    }
    // If a level is missing, caps is empty; the empty map is still stored and the chain goes on.
    const QJsonObject caps = ocsData(json).value(QLatin1String("capabilities")).toObject();
    qCInfo(lcConnectionValidator) << "Server capabilities" << logExcerpt(caps);
    _account->setCapabilities(caps.toVariantMap());

    const QString serverVersion = caps.value(QLatin1String("core"))
                                      .toObject()
                                      .value(QLatin1String("status"))
                                      .toObject()
                                      .value(QLatin1String("version"))
                                      .toString();
    // Second version test, after the one in slotStatusFound(). It catches a server whose status
    // reply named no version or a different one; as there, false means the result is already out.
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(serverVersion))
        return;

    fetchUser();
}

void ConnectionValidator::fetchUser()
{
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"), this);
    job->setMaxReplySize(maxOcsSettingsBytes);
    job->setTimeout(timeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotUserFetched);
    job->start();
}

bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    // Stored first, because the comparison below reads the version back from the account as a
    // number. A version that is too old therefore stays on the account.
    _account->setServerVersion(version);

    // A version that does not parse counts 0 and passes.
    if (_account->serverVersionInt() && _account->serverVersionInt() < Account::makeServerVersion(7, 0, 0)) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        reportResult(ServerVersionMismatch);
        return false;
    }

    // Both callers are slots run by a job's signal, so sender() is that job here. Called from a
    // timer or directly, the cast would give null and the HTTP/2 flag would keep its value. The
    // later of the two calls decides the flag.
    if (auto job = qobject_cast<AbstractNetworkJob *>(sender())) {
        if (QNetworkReply *reply = job->reply())
            _account->setHttp2Supported(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
    }
    return true;
}

void ConnectionValidator::slotUserFetched(const QJsonDocument &json)
{
    const QJsonObject data = ocsData(json);
    const QString user = data.value(QLatin1String("id")).toString();
    // Empty fields leave the account's present values alone. The id must be stored before the
    // avatar job is made, since that job is given davUser().
    if (!user.isEmpty())
        _account->setDavUser(user);
    const QString displayName = data.value(QLatin1String("display-name")).toString();
    if (!displayName.isEmpty())
        _account->setDavDisplayName(displayName);

    auto job = new AvatarJob(_account, _account->davUser(), avatarSize, this);
    job->setTimeout(avatarTimeoutMsec);
    connect(job, &AvatarJob::avatarPixmap, this, &ConnectionValidator::slotAvatarImage);
    job->start();
}

void ConnectionValidator::slotAvatarImage(const QImage &img)
{
    _account->setAvatar(img);
    // Connected before initialize(), so that a set-up that finishes at once is not missed. The
    // image is stored without a test, so the avatar's content does not influence the result.
    connect(_account->e2e(), &ClientSideEncryption::initializationFinished, this,
        &ConnectionValidator::reportConnected);
    _account->e2e()->initialize();
}

void ConnectionValidator::reportConnected()
{
    reportResult(Connected);
}

void ConnectionValidator::reportResult(Status status)
{
    // The encryption set-up is shared by every check of the account: one of them finishing is not ours twice.
    if (_reported)
        return;
    // Set before the emit, so a receiver that causes another report during the signal finds the
    // check closed. The first status wins and later ones are dropped.
    _reported = true;
    // A receiver may end the account state that owns this check.
    QPointer<ConnectionValidator> self(this);
    // If a receiver deletes this object, self becomes null and no member may be touched
    // afterwards. Otherwise deleteLater() is used rather than delete, because the slot that
    // reported is still on the stack.
    emit connectionResult(status, _errors);
    if (self)
        deleteLater();
}

} // namespace KZM
