#pragma once

#include "abstractcredentials.h"
#include "accessmanager.h"

#include <QList>
#include <QPointer>
#include <QQueue>
#include <QSslCertificate>
#include <QSslKey>

#include <functional>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace KZM {

class WebFlowCredentials;
class WebFlowCredentialsDialog;

/**
 * The access manager of WebFlowCredentials: puts the login's Basic Authorization on every request to the
 * account's own server that is not marked anonymous (attribute QNetworkRequest::User), and presents the client
 * certificate with the login's CA certificates to the account's server, anonymous requests included. Adds
 * nothing once the credentials are gone.
 */
class WebFlowCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const WebFlowCredentials> _cred;
};

/**
 * Credentials of accounts signed in through a browser: a login name with an app password the server issued,
 * optionally a TLS client certificate with its key and CA certificates. The user name lives in the account's
 * settings, everything else in the system keychain; a rejected app password is asked for again through a
 * browser login in a small dialog. GUI thread only.
 */
class WebFlowCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class WebFlowCredentialsAccessManager;

public:
    /** Empty credentials, not ready; the factory's kind. */
    WebFlowCredentials();
    /** Ready credentials from a finished browser login. */
    WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate = QSslCertificate(),
        const QSslKey &key = QSslKey(), const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());
    ~WebFlowCredentials() override;

    /** Binds, then reads the user name from the account's settings when none is held. */
    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const;
    /** A new WebFlowCredentialsAccessManager bound to these credentials; the caller takes ownership. */
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    /**
     * Ready already: fetched() at once. Else reads client certificate, key, CA certificates and the app password
     * from the keychain, falling back once to the keys of old versions (without account id) and moving what it
     * finds there to the current keys. Ends with one fetched().
     */
    void fetchFromKeychain() override;
    /** Probes the server's sign-in, then opens the re-login dialog; a login as the same user ends with asked(). */
    void askFromUser() override;
    /** False exactly when @p reply was refused for its credentials. */
    bool stillValid(QNetworkReply *reply) override;
    /** Stores the user name with the account and writes certificate, key, CA certificates and app password. */
    void persist() override;
    /** Drops the session cookies and, on the next turn of the event loop, the access manager's cached logins. */
    void invalidateToken() override;
    /** Drops the app password and deletes it from the keychain (after a remote wipe the certificates too). */
    void forgetSensitiveData() override;

    /** Reads the credential setting "user" into the user name and returns it. */
    QString fetchUser();

private Q_SLOTS:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);

    void slotReadClientCertPEMJobDone(QKeychain::Job *incomingJob);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *incomingJob);
    void slotReadClientCaCertsPEMJobDone(QKeychain::Job *incomingJob);
    void slotReadPasswordJobDone(QKeychain::Job *incomingJob);

    void slotWriteClientCertPEMJobDone();
    void slotWriteClientKeyPEMJobDone();
    void slotWriteClientCaCertsPEMJobDone(QKeychain::Job *incomingJob);
    void slotWriteJobDone(QKeychain::Job *incomingJob);

private:
    Q_DISABLE_COPY(WebFlowCredentials)

    void fetchFromKeychainHelper();
    void deleteKeychainEntries(bool oldKeychainEntries = false);
    void readSingleClientCaCertPEM();
    void writeSingleClientCaCertPEM();
    void writeSingleClientKeyChunkPEM(QKeychain::Job *incomingJob);
    void showReloginDialog(int authType);

    QString keychainKeyFor(const QString &name, bool withAccountId) const;
    void startReadJob(const QString &name, void (WebFlowCredentials::*slot)(QKeychain::Job *));
    void startWriteJob(const QString &name, const QByteArray &data, bool binary,
        const std::function<void(QKeychain::Job *)> &done);
    void startDeleteJob(const QString &name, bool withAccountId);

    QQueue<QSslCertificate> _clientSslCaCertificatesWriteQueue;
    int _keyChunkReadWriteCount = 0;
    QByteArray _clientSslKeyChunkBufferPEM;

    QString _user;
    QString _password;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;

    bool _ready = false;
    bool _credentialsValid = false;
    bool _keychainMigration = false;
    bool _oldEntriesToDelete = false; // migrated: the old entries go once the password is stored anew

    QPointer<WebFlowCredentialsDialog> _askDialog;
};

} // namespace KZM
