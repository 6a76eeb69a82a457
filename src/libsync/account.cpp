/*
 * Holds the state of one server connection for one user and sends its requests through a single
 * access manager. create() builds the object and gives it a weak pointer to itself;
 * setCredentials() must then run before anything is sent, because the manager comes from the
 * credentials. Replacing the manager carries the cookie jar over and connects its signals again.
 * Certificate errors of that manager arrive in slotHandleSslErrors(), which goes by the rejected
 * and approved lists and asks the handler only when neither settles it. App passwords are kept in
 * the keychain, whose jobs answer through signals.
 */
#include "account.h"

#include "abstractcredentials.h"
#include "configfile.h"
#include "cookiejar.h"
#include "replyguard.h"
#include "simplenetworkjob.h"
#include "softassert.h"
#include "theme.h"
#include "utility.h"

#include <qt5keychain/keychain.h>

#include <algorithm>

#include <QAuthenticator>
#include <QDebug>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslSocket>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccount, "corbelle.sync.account", QtInfoMsg)

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

NetworkJobTimeoutPauser::NetworkJobTimeoutPauser(QNetworkReply *reply)
{
    if (!reply)
        return;
    _timer = reply->property("timer").value<QTimer *>();
    if (_timer)
        _timer->stop();
    _guard = ReplyGuard::of(*reply);
    if (_guard)
        _guard->pauseWatch();
}

NetworkJobTimeoutPauser::~NetworkJobTimeoutPauser()
{
    // Both members are QPointers: a timer or guard destroyed during the pause reads as null here
    // and is left alone.
    if (_timer)
        _timer->start();
    if (_guard)
        _guard->resumeWatch();
}

Account::Account(QObject *parent)
    : QObject(parent)
    , _davPath(Theme::instance()->webDavPath())
{
    qRegisterMetaType<AccountPtr>("AccountPtr");
    // The credential signals name the type without its namespace; queued receivers need that spelling known.
    qRegisterMetaType<AbstractCredentials *>("AbstractCredentials*");
}

Account::~Account() = default;

AccountPtr Account::create()
{
    AccountPtr acc(new Account);
    // The account keeps only a weak pointer to itself, since a strong one would hold it alive
    // forever. It is set first, so that sharedFromThis() works for whatever runs next.
    acc->setSharedThis(acc);
    acc->_e2e.setAccount(acc);
    return acc;
}

AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

void Account::setSharedThis(AccountPtr sharedThis)
{
    _sharedThis = sharedThis.toWeakRef();
}

QString Account::id() const
{
    return _id;
}

void Account::setId(const QString &id)
{
    _id = id;
}

QString Account::davUser() const
{
    if (_davUser.isEmpty() && _credentials)
        return _credentials->user();
    return _davUser;
}

void Account::setDavUser(const QString &newDavUser)
{
    _davUser = newDavUser;
}

QString Account::davDisplayName() const
{
    return _displayName;
}

void Account::setDavDisplayName(const QString &newDisplayName)
{
    _displayName = newDisplayName;
    emit accountChangedDisplayName();
}

QImage Account::avatar() const
{
    return _avatarImg;
}

void Account::setAvatar(const QImage &img)
{
    _avatarImg = img;
    emit accountChangedAvatar();
}

QString Account::displayName() const
{
    const QString user = _credentials ? _credentials->user() : QString();
    QString name = QStringLiteral("%1@%2").arg(user, _url.host(QUrl::FullyDecoded));
    // port() is -1 when the URL names none, and then nothing is appended. User anna on port 8443
    // gives "anna@host:8443", on port 443 just "anna@host".
    const int port = _url.port();
    if (port > 0 && port != 80 && port != 443)
        name += QLatin1Char(':') + QString::number(port);
    return name;
}

void Account::setUrl(const QUrl &url)
{
    _url = url;
    // Overwrites a host set by setUserVisibleHost(), so that call has to come after this one.
    _userVisibleUrl = url;
}

void Account::setUserVisibleHost(const QString &host)
{
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

bool Account::isOwnOrigin(const QUrl &url) const
{
    const QString scheme = _url.scheme().toLower();
    if (scheme.isEmpty() || url.scheme().toLower() != scheme)
        return false;
    if (url.host().compare(_url.host(), Qt::CaseInsensitive) != 0)
        return false;
    // A port left out equals the default one: https without a port matches https on 443, but not
    // on 8443.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return url.port(defaultPort) == _url.port(defaultPort);
}

bool Account::mayMoveTo(const QUrl &url) const
{
    if (isOwnOrigin(url))
        return true;
    if (_url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0
        || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty()
        || url.host().compare(_url.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Each scheme's default port counts as such, written out or not; any other port must stay the same.
    const bool fromDefault = _url.port(80) == 80;
    // From http without a port, https without a port or on 443 passes, while https on 8443 does
    // not. From http on 8080, only https written with 8080 passes.
    const bool toDefault = url.port(443) == 443;
    return (fromDefault && toDefault) || (_url.port() != -1 && url.port() == _url.port());
}

QString Account::davPath() const
{
    // The capabilities choose the path, so it can change after setCapabilities(); it is worked out
    // anew on each call.
    if (capabilities().chunkingNg())
        return QLatin1String("/remote.php/dav/files/") + davUser() + QLatin1Char('/');

    QString path = _davPath;
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    return path;
}

void Account::setNonShib(bool nonShib)
{
    _davPath = nonShib ? Theme::instance()->webDavPathNonShib() : Theme::instance()->webDavPath();
}

QUrl Account::davUrl() const
{
    QUrl url = Utility::concatUrlPath(_url, davPath());
    url.setQuery(QString());
    return url;
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    // The join takes the path decoded and percent-encodes it itself.
    QUrl url = Utility::concatUrlPath(_userVisibleUrl, QLatin1String("/index.php/f/") + QString::fromLatin1(numericFileId));
    url.setQuery(QString());
    return url;
}

ClientSideEncryption *Account::e2e()
{
    return &_e2e;
}

AbstractCredentials *Account::credentials() const
{
    return _credentials.get();
}

void Account::setCredentials(AbstractCredentials *cred)
{
    // The jar outlives the manager: cookies survive a change of credentials.
    QNetworkCookieJar *jar = nullptr;
    if (_am) {
        jar = _am->cookieJar();
        // The manager owns its jar as a child object; with the parent left in place the jar would
        // be deleted along with it.
        jar->setParent(nullptr);
        _am.reset();
    }

    // Resetting a unique_ptr to the pointer it already holds would delete the object and keep a
    // dangling pointer, hence the comparison. cred must not be null: it is used right below.
    if (cred != _credentials.get()) {
        _credentials.reset(cred);
        // Binding happens once per credentials object; handing the same object in again only rebuilds the manager.
        _credentials->setAccount(this);
    }

    // deleteLater as the deleter puts destruction off until the event loop runs, so a manager can
    // be replaced from within one of its own signals.
    _am = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    if (jar)
        _am->setCookieJar(jar);

    connectNetworkAccessManager();
    // The same credentials can pass here repeatedly; a unique connection keeps one signal from
    // calling the slot several times.
    connect(_credentials.get(), &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched,
        Qt::UniqueConnection);
    connect(_credentials.get(), &AbstractCredentials::asked, this, &Account::slotCredentialsAsked,
        Qt::UniqueConnection);
}

void Account::connectNetworkAccessManager()
{
    // These connections belong to one manager object, so code that creates a new manager has to
    // call this again.
    connect(_am.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(_am.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
        &Account::proxyAuthenticationRequired);
}

QNetworkAccessManager *Account::networkAccessManager()
{
    return _am.data();
}

QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager()
{
    return _am;
}

namespace {
    QString listingKey(const QUrl &url)
    {
        // Different spellings of one folder share a key: /dav/a/, /dav/./a and /dav/a give the
        // same, and a user name in the URL does not count.
        return url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString();
    }
}

void Account::noteListingRefused(const QUrl &url, const RefusedListing &refused)
{
    // Without its ETag nothing would tell when the folder changed: such a listing is asked again next time.
    if (refused.etag.isEmpty())
        _refusedListings.remove(listingKey(url));
    else
        _refusedListings.insert(listingKey(url), refused);
}

// On a miss, refused stays untouched. The ETag is not compared here; the caller has to hold the
// stored one against the folder's current one to see whether the refusal still applies.
bool Account::listingRefused(const QUrl &url, RefusedListing *refused) const
{
    const auto it = _refusedListings.constFind(listingKey(url));
    if (it == _refusedListings.cend())
        return false;
    *refused = *it;
    return true;
}

void Account::forgetListingRefused(const QUrl &url)
{
    _refusedListings.remove(listingKey(url));
}

void Account::resetNetworkAccessManager()
{
    if (!_credentials || !_am)
        return;

    qCDebug(lcAccount) << "Resetting QNAM";
    QNetworkCookieJar *jar = _am->cookieJar();
    // Dropping the old manager only schedules its deletion, so the jar it still owns survives
    // until the next line hands it to the new manager.
    _am = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    _am->setCookieJar(jar);
    connectNetworkAccessManager();
}

void Account::clearQNAMCache()
{
    if (_am)
        _am->clearAccessCache();
}

QString Account::cookieJarPath()
{
    // Beside the settings in use: a configuration folder given on the command line holds its own cookies.
    return ConfigFile().configPath() + QLatin1String("cookies") + _id + QLatin1String(".db");
}

void Account::clearCookieJar()
{
    auto jar = _am ? qobject_cast<CookieJar *>(_am->cookieJar()) : nullptr;
    KZ_ASSERT(jar);
    if (!jar)
        return;
    jar->setAllCookies(QList<QNetworkCookie>());
    emit wantsAccountSaved(this);
}

void Account::lendCookieJarTo(QNetworkAccessManager *guest)
{
    QNetworkCookieJar *jar = _am->cookieJar();
    // setCookieJar() makes the guest the jar's parent, and the jar would then die with the guest.
    // The owner is noted before that and restored after.
    QObject *owner = jar->parent();
    guest->setCookieJar(jar);
    jar->setParent(owner);
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    req.setUrl(url);
    req.setSslConfiguration(getOrCreateSslConfig());
    if (!isOwnOrigin(url)) {
        // The jar matches cookies by host and path alone: another port or scheme of the host would get the
        // account's session, and could set cookies that then go to the account's server.
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    if (verb == "HEAD" && !data)
        return _am->head(req);
    if (verb == "GET" && !data)
        return _am->get(req);
    if (verb == "POST")
        return _am->post(req, data);
    if (verb == "PUT")
        return _am->put(req, data);
    if (verb == "DELETE" && !data)
        return _am->deleteResource(req);
    // Verbs without a branch above, such as PROPFIND, end up here; so does a lower-case "get",
    // since the comparisons are case sensitive.
    return _am->sendCustomRequest(req, verb, data);
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    auto job = new SimpleNetworkJob(sharedFromThis(), this);
    job->startRequest(verb, url, req, data);
    return job;
}

QSslConfiguration Account::getOrCreateSslConfig()
{
    if (!_sslConfiguration.isNull())
        return _sslConfiguration;

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // These options disable something, so false switches tickets, sharing and persistence on.
    config.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    config.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    // The copy is not stored, so a later change of the default configuration still reaches the
    // next request.
    return config;
}

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts = certs;
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    // Requests that waited for the same question hand in the same certificates: each is kept once.
    for (const QSslCertificate &cert : certs) {
        if (!_approvedCerts.contains(cert))
            _approvedCerts.append(cert);
    }
}

void Account::resetRejectedCertificates()
{
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // Passing the current handler again must do nothing, since reset() would delete the very
    // object it was given.
    if (handler != _sslErrorHandler.get())
        _sslErrorHandler.reset(handler);
}

bool Account::isPinned(const QList<QSslError> &errors) const
{
    if (errors.isEmpty())
        return false;
    // Every error must be covered: with certificate A approved and B not, errors for both give
    // false. An error that names no certificate gives false as well.
    for (const QSslError &error : errors) {
        if (error.certificate().isNull() || !_approvedCerts.contains(error.certificate()))
            return false;
    }
    return true;
}

void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Keeps the job from timing out while the user decides; the pause ends with this method,
    // whichever return is taken.
    NetworkJobTimeoutPauser pauser(reply);

    QString out;
    QDebug(&out) << "SSL-Errors happened for url " << reply->url().toString(QUrl::RemovePassword);
    for (const QSslError &error : qAsConst(errors)) {
        QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "("
                     << error.error() << ")" << "\n";
    }

    const bool allRejected = std::all_of(errors.cbegin(), errors.cend(),
        [this](const QSslError &error) { return _rejectedCertificates.contains(error.certificate()); });
    // Checked before the approved list, so a certificate found in both stays refused until
    // resetRejectedCertificates(). Returning without ignoreSslErrors() makes the request fail.
    if (allRejected) {
        qCInfo(lcAccount) << out << "Certs not trusted by user decision, returning.";
        reportRefusedCertificate(reply->url(), errors);
        return;
    }

    // Certificates approved earlier are trusted for this account only, and only by exact match.
    if (isPinned(errors)) {
        qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        // Passing the list limits the exception to these errors; others still break the
        // connection.
        reply->ignoreSslErrors(errors);
        return;
    }

    // With nobody to ask, the request fails and the certificates go on neither list, so a later
    // request can still ask.
    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << out << "called without valid SSL error handler for account" << url();
        return;
    }

    // The handler may run a nested event loop: the reply may vanish and the manager may be replaced meanwhile.
    QPointer<QNetworkReply> guard = reply;
    const QUrl url = reply->url();
    QSharedPointer<QNetworkAccessManager> keepManager = _am;

    // The user's answer holds whatever became of the reply meanwhile: a later request meets the same certificate.
    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approvedCerts, sharedFromThis())) {
        addApprovedCerts(approvedCerts);
        emit wantsAccountSaved(this);
        qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        if (guard)
            guard->ignoreSslErrors(errors);
    } else {
        for (const QSslError &error : qAsConst(errors)) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
        reportRefusedCertificate(url, errors);
    }
}

// mayMoveTo() is wider than isOwnOrigin(): for an account on http, a refusal on the https side of
// the same host is reported too.
void Account::reportRefusedCertificate(const QUrl &url, const QList<QSslError> &errors)
{
    // Another server's certificate (an avatar or icon elsewhere) says nothing about the account's own.
    if (!mayMoveTo(url))
        return;
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    texts.removeDuplicates();
    emit serverCertificateRefused(texts);
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return QVariant();
    const QString prefix = _credentials->authType();
    // With auth type "x" and key "user", "x_user" is tried first; if it is missing or empty, plain
    // "user" decides.
    const QString value = _settingsMap.value(prefix + QLatin1Char('_') + key).toString();
    if (!value.isEmpty())
        return value;
    // A key found nowhere yields an empty string inside a valid QVariant, unlike the invalid one
    // returned without credentials.
    return _settingsMap.value(key).toString();
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &caps)
{
    _capabilities = Capabilities(caps);
}

QString Account::serverVersion() const
{
    return _serverVersion;
}

int Account::serverVersionInt() const
{
    const QStringList components = _serverVersion.split(QLatin1Char('.'));
    const auto part = [&components](int i) { return i < components.size() ? components.at(i).toInt() : 0; };
    return makeServerVersion(part(0), part(1), part(2));
}

int Account::makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
{
    // Unsigned arithmetic wraps like the 32-bit packing the stored values rely on, without overflow traps.
    const quint32 packed = quint32(majorVersion) * 65536u + quint32(minorVersion) * 256u + quint32(patchVersion);
    return static_cast<int>(packed);
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    const QString oldServerVersion = _serverVersion;
    // Stored before the signal, so that receivers calling serverVersion() already get the new one.
    _serverVersion = version;
    emit serverVersionChanged(this, version, oldServerVersion);
}

bool Account::serverVersionUnsupported() const
{
    return false;
}

bool Account::rootEtagChangesNotOnlySubFolderEtags()
{
    // The threshold is 8 * 65536 + 1 * 256 = 524544. A version not yet known counts as 0 and gives
    // false.
    return serverVersionInt() >= makeServerVersion(8, 1, 0);
}

void Account::handleInvalidCredentials()
{
    retrieveAppPassword();
    emit invalidCredentials();
}

QString Account::appPasswordKeychainKey() const
{
    // One user name for writing, reading and deleting, or the entry could never be found again.
    const QString user = _credentials ? _credentials->user() : _davUser;
    // For user anna the name passed on is "anna_app-password". URL and account id go in as well,
    // so an entry written before one of them changed may not be found afterwards.
    return AbstractCredentials::keychainKey(_url.toString(), user + QLatin1String("_app-password"), _id);
}

void Account::retrieveAppPassword()
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    // If no keychain is available, the job fails instead of falling back to unencrypted storage.
    job->setInsecureFallback(false);
    job->setKey(appPasswordKeychainKey());
    // Naming the account as context object drops the connection when it is destroyed, so the
    // lambda cannot run on a dead account.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString password;
        // An error or an empty entry leaves the password empty, yet the signal still goes out, so
        // waiting receivers get an answer.
        if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty())
            password = QString::fromUtf8(readJob->binaryData());
        emit appPasswordRetrieved(password);
    }, Qt::DirectConnection);
    job->start();
}

void Account::writeAppPasswordOnce(QString appPassword)
{
    // The id goes into the key: an entry written before setId() could be looked up under another
    // key later.
    if (_wroteAppPassword || _id.isEmpty() || appPassword.isEmpty())
        return;

    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(appPasswordKeychainKey());
    job->setBinaryData(appPassword.toUtf8());
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcAccount) << "Unable to store appPassword in keychain" << incoming->errorString();
        else
            qCInfo(lcAccount) << "appPassword stored in keychain";
        _wroteAppPassword = true;
    }, Qt::DirectConnection);
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = appPasswordKeychainKey();
    if (key.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }

    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcAccount) << "Unable to delete appPassword from keychain" << incoming->errorString();
        else
            qCInfo(lcAccount) << "appPassword deleted from keychain";
        // Cleared even when deleting failed, so the next writeAppPasswordOnce() writes again.
        _wroteAppPassword = false;
    }, Qt::DirectConnection);
    job->start();
}

void Account::slotCredentialsFetched()
{
    emit credentialsFetched(_credentials.get());
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials.get());
}

} // namespace KZM
