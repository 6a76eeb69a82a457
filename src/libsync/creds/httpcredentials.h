#pragma once

#include "tallowmeresynclib.h"

#include "abstractcredentials.h"
#include "accessmanager.h"

#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace KZM {

class HttpCredentials;

/**
 * The access manager of HttpCredentials: puts the Authorization header (Bearer under OAuth, else Basic) on
 * every request to the account's own server that is not marked anonymous (attribute QNetworkRequest::User),
 * and presents the client certificate to the account's server, anonymous requests included. Adds nothing once
 * the credentials are gone.
 */
class TALLOWMERESYNC_EXPORT HttpCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *cred, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const HttpCredentials> _cred;
};

/**
 * User name with password (HTTP Basic) or an OAuth2 access token (HTTP Bearer) renewed from a refresh token,
 * optionally with a TLS client certificate and key. Secrets live in the system keychain (certificate, key,
 * then the secret: the refresh token under OAuth, else the password); the user name and the OAuth switch in
 * the account's credential settings. The program's GUI kind derives from it and supplies askFromUser().
 * GUI thread only.
 */
class TALLOWMERESYNC_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    HttpCredentials();
    /** Ready credentials holding the given values (@p password is the access token under OAuth). */
    HttpCredentials(const QString &user, const QString &password, const QSslCertificate &certificate = QSslCertificate(),
        const QSslKey &key = QSslKey());

    /** Binds, then reads the user name from the account's settings when none is held. */
    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    /** The password, or the current access token under OAuth. */
    QString password() const;
    /** A new HttpCredentialsAccessManager bound to these credentials; the caller takes ownership. */
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    /**
     * Ready already: fetched() at once. With a refresh token: renews the access token. Else reads certificate,
     * key and secret from the keychain, falling back once to the keys of old versions (without account id) and
     * moving what it finds there to the current keys. Ends with one fetched().
     */
    void fetchFromKeychain() override;
    bool stillValid(QNetworkReply *reply) override;
    /** Stores "user" and "oauth" on the account, asks it to be saved, and writes certificate, key and secret. */
    void persist() override;
    /** Drops the password or access token; deletes the keychain secret unless a refresh token is held. */
    void invalidateToken() override;
    /** Drops the refresh token too, so that the keychain secret is deleted as well. */
    void forgetSensitiveData() override;
    virtual bool sslIsTrusted() { return false; }

    /** Reads the credential setting "user" into the user name and returns it. */
    QString fetchUser();

    /**
     * Asks the server for a new access token with the refresh token; false (and nothing happens) without one.
     * The outcome arrives as fetched(): ready with the new token, or not ready.
     */
    bool refreshAccessToken();

    /** OAuth exactly when a refresh token is set (even an empty one). */
    bool usesOAuth() const { return !refreshToken.isNull(); }

protected:
    QString _user;
    QString _password; // the access token under OAuth
    QString refreshToken;
    QString lastPassword; // the password before the last invalidateToken()
    QString keychainErrorText; // empty when the secret simply was not there
    bool _ready = false;
    QSslKey clientKey;
    QSslCertificate clientCertificate;
    bool legacyKeyMode = false; // reading the keys of old versions, without account id

private Q_SLOTS:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);

    void slotReadClientCertPEMJobDone(QKeychain::Job *incoming);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *incoming);
    void slotReadJobDone(QKeychain::Job *incoming);

    void slotWriteClientCertPEMJobDone();
    void slotWriteClientKeyPEMJobDone();
    void slotWriteJobDone(QKeychain::Job *incoming);

private:
    Q_DISABLE_COPY(HttpCredentials)

    void fetchFromKeychainHelper();
    void deleteOldKeychainEntries();
    void slotRefreshReply(QNetworkReply *reply);
    QString keychainKeyFor(const QString &suffix, bool withAccountId) const;
    void startReadJob(const QString &suffix, void (HttpCredentials::*slot)(QKeychain::Job *));
};

/** Hands the keychain @p job the settings group the keychain's fallback storage uses. */
TALLOWMERESYNC_EXPORT void addSettingsToJob(Account *account, QKeychain::Job *job);

} // namespace KZM
