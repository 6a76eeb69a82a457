#pragma once

#include "tallowmeresynclib.h"

#include "capabilities.h"
#include "clientsideencryption.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QAuthenticator;
class QIODevice;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QTimer;

namespace KZM {

class AbstractCredentials;
class Account;
class AbstractSslErrorHandler;
class ReplyGuard;
class SimpleNetworkJob;

/** Decides about the TLS errors of one reply of an account; implemented by the program (a dialog). */
class TALLOWMERESYNC_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler();
    /**
     * True when @p errors are to be ignored; @p certs then receives the certificates to trust from now on for
     * @p account. False refuses the connection.
     */
    virtual bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
        QList<QSslCertificate> *certs, AccountPtr account) = 0;
};

/**
 * Stops the time-out timer of the job that sent @p reply (its "timer" property) and the watch of its ReplyGuard
 * for the pauser's lifetime, and restarts both with their full intervals afterwards: a question to the user about
 * the reply does not count against them. A reply without either pauses nothing of it.
 */
class TALLOWMERESYNC_EXPORT NetworkJobTimeoutPauser
{
public:
    explicit NetworkJobTimeoutPauser(QNetworkReply *reply);
    ~NetworkJobTimeoutPauser();

private:
    Q_DISABLE_COPY(NetworkJobTimeoutPauser)
    QPointer<QTimer> _timer;
    QPointer<ReplyGuard> _guard;
};

/**
 * One connection to one server for one user: server URLs and WebDAV path, credentials and the access manager
 * every request goes through, TLS decisions, capabilities and version, the encryption object, per-account
 * settings and the app password in the keychain. Made only by create(), always held as AccountPtr; lives on the
 * GUI thread.
 */
class TALLOWMERESYNC_EXPORT Account : public QObject
{
    Q_OBJECT
public:
    static AccountPtr create();
    ~Account() override;

    /** A strong pointer to this account; null when not made by create() or while being destroyed. */
    AccountPtr sharedFromThis();
    void setSharedThis(AccountPtr sharedThis);

    /** The account id; names the keychain entries, the settings group and the cookie file. */
    QString id() const;
    /** Set by the account manager when the account is added or loaded. */
    void setId(const QString &id);

    /** The WebDAV user as the server reports it, else the credentials' user. */
    QString davUser() const;
    void setDavUser(const QString &newDavUser);
    QString davDisplayName() const;
    void setDavDisplayName(const QString &newDisplayName);
    QImage avatar() const;
    void setAvatar(const QImage &img);
    /** "user@host", with ":port" for a port other than 80 and 443. */
    QString displayName() const;

    /** Sets the server URL and the URL shown to the user. */
    void setUrl(const QUrl &url);
    QUrl url() const { return _url; }
    /** Replaces the host of the user-visible URL; url() stays. */
    void setUserVisibleHost(const QString &host);
    /** True when @p url has the scheme, host and port (defaults applied) of url(). */
    bool isOwnOrigin(const QUrl &url) const;
    /**
     * True when the server may move to @p url and take the account's login along: the own origin
     * (isOwnOrigin()), or up from http to https on the same host: from http's default port to https's (each
     * written out or not), or on the same port number.
     */
    bool mayMoveTo(const QUrl &url) const;

    /** "/remote.php/dav/files/<user>/" with new chunking, else the configured path ending in "/". */
    QString davPath() const;
    void setNonShib(bool nonShib);
    QUrl davUrl() const;
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    ClientSideEncryption *e2e();

    /** Free per-account settings; the account manager stores and loads them with the account. */
    QVariantMap settingsMap() const { return _settingsMap; }
    void setSettingsMap(const QVariantMap &settings) { _settingsMap = settings; }

    AbstractCredentials *credentials() const;
    /** Takes ownership of @p cred, binds it, and builds a new access manager from it; the cookie jar moves over. */
    void setCredentials(AbstractCredentials *cred);

    QNetworkAccessManager *networkAccessManager();
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager();
    /** A fresh access manager from the credentials, keeping the cookie jar; nothing without both. */
    void resetNetworkAccessManager();

    /** AppConfigLocation + "/cookies" + id + ".db". */
    QString cookieJarPath();
    /** Removes every cookie, then asks to be saved. */
    void clearCookieJar();
    /** Lets @p guest use this account's cookie jar; the jar keeps its owner. */
    void lendCookieJarTo(QNetworkAccessManager *guest);

    /**
     * The single road of every request of the account: sets @p url and the TLS configuration on @p req and
     * sends it through the access manager; "GET", "HEAD" and "DELETE" with a body go out as custom requests.
     * The cookie jar is neither read nor filled for a @p url outside the account's origin (isOwnOrigin()).
     */
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *data = nullptr);

    /**
     * Sends one request as a started KZM::SimpleNetworkJob, a child of the account, and returns it; the job
     * emits finishedSignal() once and then deletes itself. @p data moves to the reply.
     */
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *data = nullptr);

    /** The stored TLS configuration, or a copy of the default one with session tickets and sharing on. */
    QSslConfiguration getOrCreateSslConfig();
    void setSslConfiguration(const QSslConfiguration &config);
    /** Certificates the user accepted for this account; trusted for this account only, by exact match. */
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    /** Adds those of @p certs not approved yet. */
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    void resetRejectedCertificates();
    /** Takes ownership of @p handler; a different earlier handler is deleted. */
    void setSslErrorHandler(AbstractSslErrorHandler *handler);

    /** The credential setting "<authType>_<key>", else "<key>", as text; invalid without credentials. */
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);

    const Capabilities &capabilities() const;
    void setCapabilities(const QVariantMap &caps);

    QString serverVersion() const;
    /** The version packed by makeServerVersion(); missing or non-numeric parts count 0. */
    int serverVersionInt() const;
    /** major * 65536 + minor * 256 + patch, in wrapping 32-bit arithmetic. */
    static int makeServerVersion(int majorVersion, int minorVersion, int patchVersion);
    /** Stores @p version; emits serverVersionChanged() when it differs. */
    void setServerVersion(const QString &version);
    bool serverVersionUnsupported() const;
    bool rootEtagChangesNotOnlySubFolderEtags();

    /** A folder listing refused for its size, and the folder's ETag when it was. */
    struct RefusedListing
    {
        QString etag;
        QString text; ///< why it was refused
    };
    /**
     * The listing at @p url was refused for its size while the folder had @p etag (empty: not known): it is not
     * fetched again until the folder's ETag changes.
     */
    void noteListingRefused(const QUrl &url, const RefusedListing &refused);
    /** Whether the listing at @p url was refused for its size, and how (through @p refused). */
    bool listingRefused(const QUrl &url, RefusedListing *refused) const;
    void forgetListingRefused(const QUrl &url);

    bool isHttp2Supported() const { return _http2Supported; }
    void setHttp2Supported(bool value) { _http2Supported = value; }

    /** Starts reading the app password, then emits invalidCredentials(). */
    void handleInvalidCredentials();

    /** Reads the app password from the keychain; ends with appPasswordRetrieved(). */
    void retrieveAppPassword();
    /** Writes the app password once per account object (also when that write failed). */
    void writeAppPasswordOnce(QString appPassword);
    void deleteAppPassword();

    // TLS session of the last server probe; read by the connection-security display.
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;
    // Set by the remote-wipe check just before the account goes away.
    bool _remoteWipeRequested = false;

public Q_SLOTS:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);

Q_SIGNALS:
    /** Emitted by the transfer jobs of this account; every job of the account restarts its time-out on it. */
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(AbstractCredentials *credentials);
    void credentialsAsked(AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void wantsAccountSaved(Account *acc);
    void serverVersionChanged(Account *account, const QString &newVersion, const QString &oldVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void appPasswordRetrieved(QString password);
    /**
     * A request to the account's server failed for a certificate the user did not trust, now or before:
     * every request fails the same way until the user trusts it. @p errors are the verification errors.
     */
    void serverCertificateRefused(const QStringList &errors);

protected Q_SLOTS:
    void slotCredentialsFetched();
    void slotCredentialsAsked();

private:
    Account(QObject *parent = nullptr);
    Q_DISABLE_COPY(Account)

    void connectNetworkAccessManager();
    bool isPinned(const QList<QSslError> &errors) const;
    /** Emits serverCertificateRefused() when @p url is on the account's server. */
    void reportRefusedCertificate(const QUrl &url, const QList<QSslError> &errors);
    QString appPasswordKeychainKey() const;

    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QImage _avatarImg;
    QVariantMap _settingsMap;
    QUrl _url;
    QUrl _userVisibleUrl;
    QList<QSslCertificate> _approvedCerts;
    QSslConfiguration _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _am;
    std::unique_ptr<AbstractCredentials> _credentials;
    bool _http2Supported = false;
    QList<QSslCertificate> _rejectedCertificates;
    QString _davPath;
    ClientSideEncryption _e2e;
    bool _wroteAppPassword = false;
    QHash<QString, RefusedListing> _refusedListings; // by listing URL
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::AccountPtr)
