/*
 * Authenticates an account's requests with a login name and app password, plus an optional client
 * certificate, and keeps these in the system keychain. Reading is a chain of jobs in which each
 * finished slot starts the next: client certificate, key, CA certificates, app password; persist()
 * writes in the same order. createRequest() puts the login on outgoing requests, and after a
 * refusal askFromUser() opens a dialog whose result replaces the password and is stored again. The
 * steps of a chain pass their progress on in members such as the key buffer and the CA list, and
 * setAccount() has to come before either chain.
 */
#include "webflowcredentials.h"

#include "account.h"
#include "creds/webflowcredentialsdialog.h"
#include "determineauthtypejob.h"
#include "httpcredentials.h"
#include "theme.h"

#include <qt5keychain/keychain.h>

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcWebFlowCredentials, "sync.credentials.webflow", QtInfoMsg)

namespace {

    const char userC[] = "user";
    // These names become part of the keychain keys: changing one makes entries stored by earlier
    // runs unreachable.
    const char clientCertificatePEMC[] = "_clientCertificatePEM";
    const char clientKeyPEMC[] = "_clientKeyPEM";
    const char clientCaCertificatePEMC[] = "_clientCaCertificatePEM";
    // Bounds the read and the write chain alike, so CA certificates occupy the slots 0 to 9.
    const int maxCaCertificates = 10;

    // QSslKey has to be told the algorithm and yields a null key when it does not match, so they
    // are tried in turn until one loads. No passphrase is supplied; the result is null when none
    // fits.
    QSslKey keyFromPem(const QByteArray &pem)
    {
        for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
            if (!key.isNull())
                return key;
        }
        return QSslKey();
    }

    // The server's web login page below the account's address, with exactly one "/" before it.
    QUrl webLoginUrl(QUrl url)
    {
        // setPath() takes decoded text by default: an encoded path would have its percent signs
        // encoded again, "%20" becoming "%2520".
        QString path = url.path(QUrl::FullyDecoded);
        // Both "/cloud/" and "/cloud//" end as "/cloud/index.php/login/flow"; a bare "/" becomes
        // empty and gives "/index.php/login/flow".
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        url.setPath(path + QLatin1String("/index.php/login/flow"));
        return url;
    }

    // Slots count from 0, so the first name is "_clientCaCertificatePEM0".
    QString caCertificateName(int number)
    {
        return QLatin1String(clientCaCertificatePEMC) + QString::number(number);
    }

} // namespace

// ---- WebFlowCredentialsAccessManager --------------------------------------------------------------------

WebFlowCredentialsAccessManager::WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent)
    : AccessManager(parent)
    , _cred(cred)
{
}

// Works on a copy, because the caller's request is const, and hands that to the base class. The
// credentials are looked up anew for each request, so a changed or cleared password takes effect
// with the next one.
QNetworkReply *WebFlowCredentialsAccessManager::createRequest(Operation op, const QNetworkRequest &request,
    QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // The app password goes to the account's server only, and never with requests marked anonymous.
    if (_cred && !_cred->_password.isEmpty() && _cred->mayAuthenticate(req)) {
        // Basic authentication joins name and password with a colon before encoding: "ann" and
        // "pw" become "ann:pw" and then "YW5uOnB3". The first colon separates the two, so the
        // password may contain more of them.
        const QByteArray credHash = (_cred->_user.toUtf8() + ":" + _cred->_password.toUtf8()).toBase64();
        req.setRawHeader("Authorization", "Basic " + credHash);
    }

    if (_cred && !_cred->_clientSslKey.isNull() && !_cred->_clientSslCertificate.isNull() && _cred->_account
        && _cred->_account->isOwnOrigin(req.url())) {
        // Trusted for this request only, never process-wide.
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_cred->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_cred->_clientSslKey);
        // setCaCertificates() replaces the whole list, so without the system's certificates a
        // server with an ordinary public certificate would fail verification.
        sslConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + _cred->_clientSslCaCertificates);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

// ---- WebFlowCredentials ---------------------------------------------------------------------------------

WebFlowCredentials::WebFlowCredentials() = default;

// Being ready from the start, such credentials make fetchFromKeychain() skip the keychain. Nothing
// is stored until persist(), which needs the account from setAccount().
WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
    , _clientSslCaCertificates(caCertificates)
    , _ready(true)
    , _credentialsValid(true)
{
}

WebFlowCredentials::~WebFlowCredentials()
{
    // The dialog's login flow uses the account, which may go with these credentials.
    delete _askDialog;
}

void WebFlowCredentials::setAccount(Account *account)
{
    // The base class comes first because fetchUser() reads through _account.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::password() const
{
    return _password;
}

// Replaces the held name even when the setting is absent, in which case it becomes empty. The name
// is part of the keychain keys, so it has to be loaded before a job is started.
QString WebFlowCredentials::fetchUser()
{
    _user = _account->credentialSetting(QLatin1String(userC)).toString();
    return _user;
}

// The two connections work together on _credentialsValid: slotAuthentication() clears it after
// answering a challenge, and slotFinished() sets it again after a success.
QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    auto qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &WebFlowCredentials::slotAuthentication);
    connect(qnam, &QNetworkAccessManager::finished, this, &WebFlowCredentials::slotFinished);
    return qnam;
}

bool WebFlowCredentials::ready() const
{
    return _ready;
}

// Returning without filling in the authenticator lets the request fail with
// AuthenticationRequiredError, which stillValid() then reports. Answering a second challenge with
// the same rejected password would just repeat the refusal.
void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!_ready || !_credentialsValid)
        return;
    // A challenge from another server (after a redirect) gets nothing of this account.
    if (!mayAuthenticate(reply->request()))
        return;

    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    // At most one challenge per password until a request succeeds with it.
    _credentialsValid = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    qCInfo(lcWebFlowCredentials) << "request finished";
    // A failed reply, whatever the cause, leaves _credentialsValid as it is and so does not earn
    // the password another attempt.
    if (reply->error() == QNetworkReply::NoError) {
        _credentialsValid = true;
        _account->writeAppPasswordOnce(_password);
    }
}

bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcWebFlowCredentials) << "Request failed with error" << reply->error();
        qCWarning(lcWebFlowCredentials) << "Error string:" << reply->errorString();
    }
    // A 401 counts as a rejected login; an unknown host, a timeout or a 403 still returns true, so
    // being offline is not mistaken for a bad password.
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

// The timer is bound to the account rather than to these credentials: the call still happens if
// they are deleted first, and is dropped together with the account.
void WebFlowCredentials::invalidateToken()
{
    // Session cookies would go on authenticating with the old app password.
    _account->clearCookieJar();
    // Never inside this call: the access manager may be in the middle of a request's signals.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

// ---- Re-login ---------------------------------------------------------------------------------------------

void WebFlowCredentials::askFromUser()
{
    // Not a child of these credentials: the probe holds the account, whose end would take these credentials
    // and so, as their child, the probe in the middle of its own deletion.
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), nullptr);
    // Connected before start() so that no answer is missed. The connection ends with these
    // credentials, so a probe that outlives them opens no dialog.
    connect(job, &DetermineAuthTypeJob::authType, this,
        [this](DetermineAuthTypeJob::AuthType type) { showReloginDialog(type); }, Qt::DirectConnection);
    job->start();
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

void WebFlowCredentials::showReloginDialog(int authType)
{
    // Every other answer, basic and OAuth included, gets the browser login flow.
    const bool useFlow2 = authType != DetermineAuthTypeJob::AuthWebFlow;

    if (_askDialog) {
        // One re-login window per account: an earlier one would only log in a second time.
        _askDialog->close();
        // close() hides the window and releases its hosted panel, but the dialog object itself
        // still has to be deleted.
        _askDialog->deleteLater();
    }
    // Without a parent the dialog is owned through this pointer; the destructor deletes it if it
    // still exists.
    _askDialog = new WebFlowCredentialsDialog(_account, useFlow2);

    if (!useFlow2)
        _askDialog->setUrl(webLoginUrl(_account->url()));

    _askDialog->setInfo(tr("You have been logged out of %1 as user %2. Please login again")
                            .arg(_account->displayName(), _user));
    _askDialog->show();
    connect(_askDialog.data(), &WebFlowCredentialsDialog::urlCatched, this,
        &WebFlowCredentials::slotAskFromUserCredentialsProvided);
}

// The name must match the held one exactly, case included: a login as "Ann" while "ann" is held
// changes nothing and leaves the dialog open with an error. A match replaces the password and
// makes the credentials usable again.
void WebFlowCredentials::slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host)
{
    Q_UNUSED(host)
    if (_user == user) {
        qCInfo(lcWebFlowCredentials) << "Obtained a new password";
        _password = pass;
        _ready = true;
        _credentialsValid = true;
        // Returns before the keychain jobs are done, so asked() may be emitted while the new
        // password is not yet stored.
        persist();
        emit asked();

        if (_askDialog) {
            _askDialog->close();
            // Its panel is still inside the emission that brought us here.
            _askDialog->deleteLater();
            // deleteLater() leaves the pointer set until the event loop runs, so it is reset here
            // to keep a new re-login from closing this dialog again.
            _askDialog = nullptr;
        }
        return;
    }

    qCInfo(lcWebFlowCredentials) << "Authed with the wrong user!";
    if (!_askDialog)
        return;
    _askDialog->setError(tr("Please login with the user: %1").arg(_user));
    // The embedded page has already completed a login, so it is sent back to the start for another
    // try; the login-flow panel just gets the error.
    if (!_askDialog->usesLoginFlow())
        _askDialog->setUrl(webLoginUrl(_account->url()));
}

// ---- Keychain -------------------------------------------------------------------------------------------

QString WebFlowCredentials::keychainKeyFor(const QString &name, bool withAccountId) const
{
    // The app password has an empty name, so for user "ann" its entry is named "ann", and that of
    // the private key "ann_clientKeyPEM". An empty account id asks for the key form of old
    // versions.
    return keychainKey(_account->url().toString(), _user + name, withAccountId ? _account->id() : QString());
}

void WebFlowCredentials::startReadJob(const QString &name, void (WebFlowCredentials::*slot)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    // Makes the job fail when no keychain is available instead of falling back to plain-text
    // storage.
    job->setInsecureFallback(false);
    // The migration flag selects the key form for the whole chain: with account id on the first
    // pass, without it on the second.
    job->setKey(keychainKeyFor(name, !_keychainMigration));
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

void WebFlowCredentials::fetchFromKeychain()
{
    // Set before any job has finished, so it records that a fetch was begun, not that it
    // succeeded.
    _wasFetched = true;
    fetchUser();

    if (ready()) {
        emit fetched();
        return;
    }
    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    fetchFromKeychainHelper();
}

void WebFlowCredentials::fetchFromKeychainHelper()
{
    startReadJob(QLatin1String(clientCertificatePEMC), &WebFlowCredentials::slotReadClientCertPEMJobDone);
}

// A missing or unreadable certificate does not stop the chain, since accounts without one are
// normal. If the entry holds several certificates, the first is used.
void WebFlowCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *incomingJob)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!sslCertificateList.isEmpty())
            _clientSslCertificate = sslCertificateList.first();
    }

    // The second pass of a migration comes through here too, and must not append to what an
    // earlier read left in the buffer.
    _keyChunkReadWriteCount = 0;
    _clientSslKeyChunkBufferPEM.clear();
    startReadJob(QLatin1String(clientKeyPEMC), &WebFlowCredentials::slotReadClientKeyPEMJobDone);
}

// Reads a single entry, then parses the buffer. If nothing could be read, the key held so far
// stays and the chain goes on to the CA certificates.
void WebFlowCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *incomingJob)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        _clientSslKeyChunkBufferPEM.append(readJob->binaryData());
        _keyChunkReadWriteCount++;
    } else {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key chunk slot"
                                        << QString::number(_keyChunkReadWriteCount) << readJob->errorString();
    }

    if (!_clientSslKeyChunkBufferPEM.isEmpty()) {
        _clientSslKey = keyFromPem(_clientSslKeyChunkBufferPEM);
        if (_clientSslKey.isNull())
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        _clientSslKeyChunkBufferPEM.clear();
    }

    // The size of this list is the number of the next slot to read, so each pass has to begin with
    // an empty one.
    _clientSslCaCertificates.clear();
    readSingleClientCaCertPEM();
}

// Asks for the slot after those already held: with three certificates in the list, slot 3. With
// ten held it passes a null job instead, which moves the chain on to the password.
void WebFlowCredentials::readSingleClientCaCertPEM()
{
    if (_clientSslCaCertificates.size() > maxCaCertificates - 1) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after"
                                        << maxCaCertificates;
        slotReadClientCaCertsPEMJobDone(nullptr);
        return;
    }
    startReadJob(caCertificateName(_clientSslCaCertificates.size()), &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
}

// Each certificate found starts the read of the next slot, and the first slot without one ends the
// list. Slots must therefore be stored without gaps: with 0, 1 and 3 present, 3 is not read.
void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(QKeychain::Job *incomingJob)
{
    auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    if (readJob) {
        if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
            const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
            if (!sslCertificateList.isEmpty()) {
                _clientSslCaCertificates.append(sslCertificateList.first());
                readSingleClientCaCertPEM();
                return;
            }
            // An entry that holds no certificate would be asked for again and again: the list ends here.
            qCWarning(lcWebFlowCredentials) << "Unreadable client CA cert slot"
                                            << QString::number(_clientSslCaCertificates.size());
        } else if (readJob->error() != QKeychain::EntryNotFound || _clientSslCaCertificates.isEmpty()) {
            // Running out of slots after at least one certificate is the normal end and stays
            // silent; other errors, or nothing in slot 0, are logged.
            qCWarning(lcWebFlowCredentials) << "Unable to read client CA cert slot"
                                            << QString::number(_clientSslCaCertificates.size()) << readJob->errorString();
        }
    }

    startReadJob(QString(), &WebFlowCredentials::slotReadPasswordJobDone);
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incomingJob)
{
    auto job = static_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    const QKeychain::Error error = job->error();

    // Restarts the whole chain with the old keys, once at most because the flag is then set. Other
    // errors, such as a denied access, do not start a migration, as they do not show that the
    // entry is missing.
    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    if (_user.isEmpty())
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";

    if (error == QKeychain::NoError) {
        _password = job->textData();
        _ready = true;
        _credentialsValid = true;
    } else {
        _ready = false;
    }
    // Emitted on failure as well, so that whoever waits can go on; ready() tells the two cases
    // apart.
    emit fetched();

    if (_keychainMigration && _ready) {
        _keychainMigration = false;
        // Not before the password is safe under its current name: a write that fails, or a quit in the middle
        // of the chain, would otherwise lose it.
        _oldEntriesToDelete = true;
        // Writes use the keys with account id, so this stores under the new names what was just
        // read under the old ones.
        persist();
    }
}

// The binary flag has to match the reading side: certificates and key are read back with
// binaryData(), the password with textData(). The handler runs on failure too and must check the
// job's error itself.
void WebFlowCredentials::startWriteJob(const QString &name, const QByteArray &data, bool binary,
    const std::function<void(QKeychain::Job *)> &done)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    job->setKey(keychainKeyFor(name, true));
    if (binary)
        job->setBinaryData(data);
    else
        job->setTextData(QString::fromUtf8(data));
    connect(job, &QKeychain::Job::finished, this, done);
    job->start();
}

void WebFlowCredentials::persist()
{
    if (_user.isEmpty())
        return; // nothing was ever fetched or entered

    // The keychain keys contain the user name, so a later start can find the entries only after
    // reading this setting.
    _account->setCredentialSetting(QLatin1String(userC), _user);
    emit _account->wantsAccountSaved(_account);

    // A missing certificate skips its write but not the rest of the chain, which has to reach the
    // password.
    if (_clientSslCertificate.isNull()) {
        slotWriteClientCertPEMJobDone();
        return;
    }
    startWriteJob(QLatin1String(clientCertificatePEMC), _clientSslCertificate.toPem(), true,
        [this](QKeychain::Job *) { slotWriteClientCertPEMJobDone(); });
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone()
{
    if (_clientSslKey.isNull()) {
        slotWriteClientKeyPEMJobDone();
        return;
    }
    _clientSslKeyChunkBufferPEM = _clientSslKey.toPem();
    _keyChunkReadWriteCount = 0;
    writeSingleClientKeyChunkPEM(nullptr);
}

// Runs twice for a key: first with a null job to start the write, then as that write's handler,
// when the empty buffer sends the chain on. A failed write is logged and does not keep the
// password from being stored.
void WebFlowCredentials::writeSingleClientKeyChunkPEM(QKeychain::Job *incomingJob)
{
    if (incomingJob && incomingJob->error() != QKeychain::NoError) {
        qCWarning(lcWebFlowCredentials) << "Error while writing client CA key chunk" << incomingJob->errorString();
        _clientSslKeyChunkBufferPEM.clear();
    }

    if (_clientSslKeyChunkBufferPEM.isEmpty()) {
        slotWriteClientKeyPEMJobDone();
        return;
    }

    // The whole key fits into one entry.
    const QByteArray chunk = _clientSslKeyChunkBufferPEM;
    _clientSslKeyChunkBufferPEM.clear();
    _keyChunkReadWriteCount++;
    startWriteJob(QLatin1String(clientKeyPEMC), chunk, true,
        [this](QKeychain::Job *job) { writeSingleClientKeyChunkPEM(job); });
}

void WebFlowCredentials::slotWriteClientKeyPEMJobDone()
{
    // Drops whatever an unfinished earlier chain left, so that slot numbers match the list again.
    _clientSslCaCertificatesWriteQueue.clear();
    if (_clientSslCaCertificates.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    for (const QSslCertificate &cert : qAsConst(_clientSslCaCertificates))
        _clientSslCaCertificatesWriteQueue.enqueue(cert);
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_clientSslCaCertificatesWriteQueue.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }

    const QSslCertificate cert = _clientSslCaCertificatesWriteQueue.dequeue();
    // The slot follows from how many are still queued: with three certificates, the first leaves
    // two behind and gets 3 - 2 - 1 = 0, the last gets 3 - 0 - 1 = 2.
    const int index = _clientSslCaCertificates.size() - _clientSslCaCertificatesWriteQueue.size() - 1;
    // With twelve certificates the eleventh gets 12 - 1 - 1 = 10 and ends the list, so slots 0 to
    // 9 are written.
    if (index > maxCaCertificates - 1) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index
                                        << "cutting off after" << maxCaCertificates << "certs";
        _clientSslCaCertificatesWriteQueue.clear();
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    startWriteJob(caCertificateName(index), cert.toPem(), true,
        [this](QKeychain::Job *job) { slotWriteClientCaCertsPEMJobDone(job); });
}

// Handles a finished certificate write, or a null job when there is nothing more to write. A
// failed certificate is logged and the next one still gets its turn.
void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(QKeychain::Job *incomingJob)
{
    if (incomingJob && !_clientSslCaCertificates.isEmpty()) {
        if (incomingJob->error() != QKeychain::NoError)
            qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << incomingJob->errorString();
        if (!_clientSslCaCertificatesWriteQueue.isEmpty()) {
            writeSingleClientCaCertPEM();
            return;
        }
    }

    // The app password comes last and ends the chain.
    startWriteJob(QString(), _password.toUtf8(), false, [this](QKeychain::Job *job) { slotWriteJobDone(job); });
}

// On failure _oldEntriesToDelete stays set and the old entries remain, so a later successful
// persist() can still remove them.
void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *incomingJob)
{
    if (incomingJob->error() != QKeychain::NoError) {
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << incomingJob->errorString();
        return;
    }
    if (_oldEntriesToDelete) {
        _oldEntriesToDelete = false;
        deleteKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    }
}

// Nothing is connected to finished(), so a failed deletion goes unnoticed and callers cannot wait
// for it.
void WebFlowCredentials::startDeleteJob(const QString &name, bool withAccountId)
{
    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    addSettingsToJob(_account, job);
    job->setInsecureFallback(false);
    job->setKey(keychainKeyFor(name, withAccountId));
    job->start();
}

// The password in memory goes first, so that createRequest() stops sending it at once. The user
// name is then reloaded, because the keys of the entries to delete are built from it.
void WebFlowCredentials::forgetSensitiveData()
{
    _password = QString();
    _ready = false;
    fetchUser();

    _account->deleteAppPassword();

    const QString kck = keychainKeyFor(QString(), true);
    if (kck.isEmpty()) {
        qCDebug(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(kck);
    job->start();

    invalidateToken();
    deleteKeychainEntries();
}

// The flag is inverted on its way to startDeleteJob(): old entries are those without account id.
// The default removes the current ones.
void WebFlowCredentials::deleteKeychainEntries(bool oldKeychainEntries)
{
    // Without an account id the old names are the current ones: deleting them would lose what was just moved.
    if (oldKeychainEntries && _account->id().isEmpty())
        return;

    startDeleteJob(QString(), !oldKeychainEntries);

    // The certificates only go when the server asked to wipe this account's data.
    if (_account->_remoteWipeRequested) {
        startDeleteJob(QLatin1String(clientKeyPEMC), !oldKeychainEntries);
        startDeleteJob(QLatin1String(clientCertificatePEMC), !oldKeychainEntries);
        // The slots to delete are counted from the list in memory: three certificates held means
        // slots 0 to 2.
        for (int i = 0; i < _clientSslCaCertificates.size(); ++i)
            startDeleteJob(caCertificateName(i), !oldKeychainEntries);
    }
}

} // namespace KZM
