/*
 * Authenticates an account's requests with a password or an OAuth access token, and keeps the
 * lasting secrets in the keychain. Reading runs as a chain of jobs in which each slot starts the
 * next: client certificate, client key, then password or refresh token; writing follows the same
 * order. A refresh token is first exchanged at the server, and _password then holds the access
 * token. The access manager looks at these members on each request, so a renewed secret takes
 * effect without a new manager.
 */
#include "httpcredentials.h"

#include "account.h"
#include "configfile.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <qt5keychain/keychain.h>

#include <QAuthenticator>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcHttpCredentials, "corbelle.sync.credentials.http", QtInfoMsg)

namespace {

    const char userC[] = "user";
    const char isOAuthC[] = "oauth";
    // This suffix and the next become part of the keychain key, so a changed spelling would no
    // longer find entries already stored.
    const char clientCertificatePEMC[] = "_clientCertificatePEM";
    const char clientKeyPEMC[] = "_clientKeyPEM";
    // Property name shared by slotAuthentication(), which sets it on a reply, and stillValid(),
    // which reads it.
    const char authenticationFailedC[] = "kestrum-authentication-failed";
    const int refreshTimeoutMsec = 30 * 1000;

    // The algorithm is not stored beside the key, so each one is tried until the PEM data parses.
    // A null key means that none fitted.
    QSslKey keyFromPem(const QByteArray &pem)
    {
        for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
            if (!key.isNull())
                return key;
        }
        return QSslKey();
    }

} // namespace

// QKeychain uses these settings for its plain-text fallback, so this has to run before the job
// starts. The settings object gets the job as parent and is released from the unique_ptr, which
// leaves it a single owner.
void addSettingsToJob(Account *account, QKeychain::Job *job)
{
    Q_UNUSED(account)
    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(Theme::instance()->appName(), job);
    job->setSettings(settings.release()); // owned by the job
}

// ---- HttpCredentialsAccessManager -----------------------------------------------------------------------

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *cred, QObject *parent)
    : AccessManager(parent)
    , _cred(cred)
{
}

QNetworkReply *HttpCredentialsAccessManager::createRequest(Operation op, const QNetworkRequest &request,
    QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // Requests marked this way, such as the token refresh, keep whatever Authorization header they
    // brought.
    if (!req.attribute(QNetworkRequest::User).toBool()) {
        // Credentials in the URL count only while no password is held. Once there is one, they are
        // not consulted, even for a request that mayAuthenticate() turns down.
        if (_cred && !_cred->_password.isEmpty()) {
            // The account's secret goes to the account's server only.
            if (_cred->mayAuthenticate(req)) {
                if (_cred->usesOAuth()) {
                    req.setRawHeader("Authorization", "Bearer " + _cred->_password.toUtf8());
                } else {
                    // User and password are joined before encoding: "ann" and "pw" become "ann:pw"
                    // and are sent as "YW5uOnB3".
                    const QByteArray credHash = (_cred->_user.toUtf8() + ":" + _cred->_password.toUtf8()).toBase64();
                    req.setRawHeader("Authorization", "Basic " + credHash);
                }
            }
        } else if (!req.url().password().isEmpty()) {
            // Credentials written into the URL itself.
            req.setRawHeader("Authorization", "Basic " + req.url().userInfo().toUtf8().toBase64());
        }
    }

    // Certificate and key are useful only as a pair, so with either one missing the request keeps
    // its TLS configuration.
    if (_cred && !_cred->clientKey.isNull() && !_cred->clientCertificate.isNull() && _cred->_account
        && _cred->_account->isOwnOrigin(req.url())) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_cred->clientCertificate);
        sslConfiguration.setPrivateKey(_cred->clientKey);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

// ---- HttpCredentials ------------------------------------------------------------------------------------

HttpCredentials::HttpCredentials() = default;

// Credentials built from a known password are ready at once: fetchFromKeychain() then emits
// fetched() without a keychain read, and nothing is stored until persist() is called.
HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key)
    : _user(user)
    , _password(password)
    , _ready(true)
    , clientKey(key)
    , clientCertificate(certificate)
{
}

void HttpCredentials::setAccount(Account *account)
{
    // The base class must bind the account first, because fetchUser() reads the name from it. A
    // user name given to the constructor is kept here.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto qnam = new HttpCredentialsAccessManager(this);
    // This connection turns a refused login into the mark that stillValid() looks for.
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return qnam;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    _user = _account->credentialSetting(QLatin1String(userC)).toString();
    return _user;
}

// With user "ann", suffix "_clientKeyPEM", url "U" and id "7" the key is "ann_clientKeyPEM:U/:7";
// without the id it is "ann_clientKeyPEM:U/", the legacy form. Needs a bound account.
QString HttpCredentials::keychainKeyFor(const QString &suffix, bool withAccountId) const
{
    return keychainKey(_account->url().toString(), _user + suffix, withAccountId ? _account->id() : QString());
}

// Takes the shortest way to a usable secret: one already in memory, then a refresh token in
// memory, then the keychain. In the first case fetched() is emitted before this returns.
void HttpCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();

    if (_ready) {
        emit fetched();
        return;
    }
    // invalidateToken() keeps the refresh token, so a fetch after it gets here and skips the
    // keychain.
    if (!refreshToken.isEmpty()) {
        refreshAccessToken();
        return;
    }

    // Each keychain fetch starts with the current keys, even if an earlier one ended with the
    // legacy ones.
    legacyKeyMode = false;
    fetchFromKeychainHelper();
}

// All three reads pass through here, so legacyKeyMode switches the key form for the whole chain.
void HttpCredentials::startReadJob(const QString &suffix, void (HttpCredentials::*slot)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    job->setKey(keychainKeyFor(suffix, !legacyKeyMode));
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

void HttpCredentials::fetchFromKeychainHelper()
{
    startReadJob(QLatin1String(clientCertificatePEMC), &HttpCredentials::slotReadClientCertPEMJobDone);
}

// A client certificate is optional, so a failed or empty read is no error: the chain goes on and
// clientCertificate keeps its value.
void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        // Only the first certificate is used when the entry holds several.
        if (!sslCertificateList.isEmpty())
            clientCertificate = sslCertificateList.first();
    }

    startReadJob(QLatin1String(clientKeyPEMC), &HttpCredentials::slotReadClientKeyPEMJobDone);
}

// A key that cannot be parsed stays null, which stops the certificate from being presented, but
// the password is still read.
void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *incoming)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        clientKey = keyFromPem(readJob->binaryData());
        if (clientKey.isNull())
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
    }

    startReadJob(QString(), &HttpCredentials::slotReadJobDone);
}

// Last step of the read chain: decides between a legacy retry, a token refresh, success and
// failure. Apart from the retry, each way leads to one fetched(), which on the refresh path comes
// later from slotRefreshReply().
void HttpCredentials::slotReadJobDone(QKeychain::Job *incoming)
{
    auto job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = job->error();

    // The flag is set before the chain restarts, so a second miss falls through to the failure
    // branch and there are at most two passes.
    if (!legacyKeyMode && error == QKeychain::EntryNotFound) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        legacyKeyMode = true;
        fetchFromKeychainHelper();
        return;
    }

    // Password and refresh token share one keychain key; the stored flag tells which of them the
    // entry holds.
    if (_account->credentialSetting(QLatin1String(isOAuthC)).toBool())
        refreshToken = job->textData();
    else
        _password = job->textData();

    if (_user.isEmpty())
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";

    if (!refreshToken.isEmpty() && error == QKeychain::NoError) {
        refreshAccessToken();
    } else if (!_password.isEmpty() && error == QKeychain::NoError) {
        _ready = true;
        emit fetched();
    } else {
        // A missing entry leaves the error text empty, which sets "nothing stored" apart from a
        // keychain that failed.
        keychainErrorText = error == QKeychain::EntryNotFound ? QString() : job->errorString();
        _password = QString();
        _ready = false;
        emit fetched();
    }

    // On the OAuth path _ready is still false here, as the token reply is pending, so
    // slotRefreshReply() does the migration there.
    if (legacyKeyMode && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

void HttpCredentials::deleteOldKeychainEntries()
{
    // Without an account id the old keys are the current ones.
    if (_account->id().isEmpty())
        return;
    // The empty suffix names the entry of the password or refresh token.
    for (const char *suffix : { "", clientKeyPEMC, clientCertificatePEMC }) {
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        addSettingsToJob(_account, job);
        // Unlike the reads and writes, deletion may use the plain-text fallback, as it stores no
        // secret there.
        job->setInsecureFallback(true);
        job->setKey(keychainKeyFor(QLatin1String(suffix), false));
        job->start();
    }
}

// Returns false, with no signal to follow, when there is no refresh token. True means that the
// request is on its way and slotRefreshReply() will emit fetched().
bool HttpCredentials::refreshAccessToken()
{
    if (refreshToken.isEmpty())
        return false;

    const QUrl requestToken = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/apps/oauth2/api/v1/token"));

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const ConfigFile cfg;
    const QString basicAuth = QStringLiteral("%1:%2").arg(cfg.oauthClientId(), cfg.oauthClientSecret());
    req.setRawHeader("Authorization", "Basic " + basicAuth.toUtf8().toBase64());
    // The token request proves the client, not the user: the access manager must not add the user's header.
    req.setAttribute(QNetworkRequest::User, true);

    // Form-encoded: a token holding "+", "&" or "=" reaches the server intact.
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
    auto requestBody = new QBuffer;
    requestBody->setData(body);
    requestBody->open(QIODevice::ReadOnly);

    SimpleNetworkJob *job = _account->sendRequest("POST", requestToken, req, requestBody);
    // The limit is only ever lowered: a job allowing 300 seconds is cut to 30, one allowing 20
    // keeps its 20.
    if (job->timeoutMsec() > refreshTimeoutMsec)
        job->setTimeout(refreshTimeoutMsec);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &HttpCredentials::slotRefreshReply);
    return true;
}

// Tells three answers apart: an unreadable one keeps the refresh token for a later attempt, a
// readable one without an access token drops it, and a good one is stored. Listeners tell success
// from failure by ready().
void HttpCredentials::slotRefreshReply(QNetworkReply *reply)
{
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError{};
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const QString accessToken = json.value(QLatin1String("access_token")).toString();

    if (jsonParseError.error != QJsonParseError::NoError || json.isEmpty()) {
        // The body itself is not logged: a cut-off answer may still hold a token.
        qCWarning(lcHttpCredentials) << "Error while refreshing the token" << reply->errorString()
                                     << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                     << jsonData.size() << "bytes" << jsonParseError.errorString();
    } else if (accessToken.isEmpty()) {
        qCDebug(lcHttpCredentials) << "Expired refresh token. Logging out";
        refreshToken = QString();
    } else {
        _ready = true;
        _password = accessToken;
        // Servers that do not rotate refresh tokens send none: the old one stays valid.
        const QString newRefreshToken = json.value(QLatin1String("refresh_token")).toString();
        if (!newRefreshToken.isEmpty())
            refreshToken = newRefreshToken;
        // Has to follow the assignment above, so that a rotated refresh token is the one written
        // to the keychain.
        persist();
        if (legacyKeyMode) {
            // persist() wrote the refresh token under the current keys; the old copies must not linger.
            deleteOldKeychainEntries();
            qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
        }
    }
    emit fetched();
}

// Saves the user name and the kind of secret in the account's settings, then starts the chain of
// keychain writes. A missing certificate or key is skipped by calling the next slot directly, so
// the chain still reaches the password.
void HttpCredentials::persist()
{
    if (_user.isEmpty())
        return; // nothing was ever fetched or entered

    _account->setCredentialSetting(QLatin1String(userC), _user);
    _account->setCredentialSetting(QLatin1String(isOAuthC), usesOAuth());
    emit _account->wantsAccountSaved(_account);

    if (clientCertificate.isNull()) {
        slotWriteClientCertPEMJobDone();
        return;
    }
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteClientCertPEMJobDone);
    job->setKey(keychainKeyFor(QLatin1String(clientCertificatePEMC), true));
    job->setBinaryData(clientCertificate.toPem());
    job->start();
}

// Takes no job, so the chain goes on to the key whether or not the certificate could be written.
void HttpCredentials::slotWriteClientCertPEMJobDone()
{
    if (clientKey.isNull()) {
        slotWriteClientKeyPEMJobDone();
        return;
    }
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteClientKeyPEMJobDone);
    job->setKey(keychainKeyFor(QLatin1String(clientKeyPEMC), true));
    job->setBinaryData(clientKey.toPem());
    job->start();
}

void HttpCredentials::slotWriteClientKeyPEMJobDone()
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteJobDone);
    job->setKey(keychainKeyFor(QString(), true));
    // With OAuth the refresh token is stored and not the access token, matching the flag that
    // slotReadJobDone() checks when it reads the entry back.
    job->setTextData(usesOAuth() ? refreshToken : _password);
    job->start();
}

// A failed write is only logged; the secret in memory stays usable while this object lives.
void HttpCredentials::slotWriteJobDone(QKeychain::Job *incoming)
{
    if (incoming->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Error while writing password" << incoming->errorString();
}

// Drops the current secret, so that the next fetch has to obtain a new one. With a refresh token
// the work ends after the cookies are cleared; without one the keychain entry is deleted too.
void HttpCredentials::invalidateToken()
{
    // The check keeps a second call in a row from replacing the remembered password with an empty
    // one.
    if (!_password.isEmpty())
        lastPassword = _password;
    _password = QString();
    _ready = false;

    fetchUser();
    // The empty suffix matters for the check below: keychainKey() then sees an empty user name as
    // such and returns an empty key.
    const QString kck = keychainKeyFor(QString(), true);
    if (kck.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    // Session cookies would go on authenticating with the old secret.
    _account->clearCookieJar();

    // The refresh token stays, in memory and in the keychain: it brings the next access token.
    if (!refreshToken.isEmpty())
        return;

    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(true);
    job->setKey(kck);
    job->start();

    // Deferred to the next turn of the event loop, so that the cached manager is not cleared
    // inside a call that may have come from one of its own signals.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

// The order counts. With the refresh token still set, invalidateToken() would return before
// deleting the keychain entry, and as it copies the password to lastPassword, that member can be
// emptied only afterwards.
void HttpCredentials::forgetSensitiveData()
{
    refreshToken = QString();
    invalidateToken();
    lastPassword = QString();
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::AuthenticationRequiredError)
        return false;
    // A cancelled request alone is no refusal, since requests are also cancelled for other
    // reasons; it counts only with the mark from slotAuthentication().
    return !(reply->error() == QNetworkReply::OperationCanceledError
        && reply->property(authenticationFailedC).toBool());
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator)
    if (!_ready)
        return;
    // The header was refused; answering the challenge here would only repeat it.
    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for " << reply->url().toString();
    // The mark has to be set before close(), which can finish the reply at once with
    // OperationCanceledError and so lead straight to stillValid().
    reply->setProperty(authenticationFailedC, true);
    reply->close();
}

} // namespace KZM
