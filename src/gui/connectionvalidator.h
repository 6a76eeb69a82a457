#pragma once

#include "account.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QStringList>

class QNetworkReply;

namespace KZM {

/**
 * Checks one account against its server once and reports one connectionResult(), then deletes itself.
 *
 * checkServerAndAuth() runs the whole chain: proxy, status probe, authenticated PROPFIND, capabilities,
 * configuration, user, avatar and the encryption set-up. checkAuthentication() runs the PROPFIND alone, for an
 * account that is connected already. Main thread only.
 */
class ConnectionValidator : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Undefined = 0,
        Connected = 1,
        NotConfigured = 2,
        ServerVersionMismatch = 3,
        CredentialsNotReady = 4,
        CredentialsWrong = 5,
        SslError = 6,
        StatusNotFound = 7,
        ServiceUnavailable = 8,
        MaintenanceMode = 9,
        Timeout = 10,
    };
    Q_ENUM(Status)

    explicit ConnectionValidator(AccountPtr account, QObject *parent = nullptr);

    /** Unwraps the "host" of an "ocs/v1.php/config" reply into the account's user-visible URL. */
    static void ocsConfigReceived(const QJsonDocument &json, AccountPtr account);

public Q_SLOTS:
    void checkServerAndAuth();
    void checkAuthentication();
    void systemProxyLookupDone(const QNetworkProxy &proxy);

Q_SIGNALS:
    void connectionResult(KZM::ConnectionValidator::Status status, const QStringList &errors);

protected Q_SLOTS:
    void slotCheckServerAndAuth();
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(const QJsonDocument &json);
    void slotAvatarImage(const QImage &img);

private:
    Q_DISABLE_COPY(ConnectionValidator)

    void reportResult(Status status);
    void reportConnected();
    bool setAndCheckServerVersion(const QString &version);
    void checkServerCapabilities();
    void fetchUser();

    QStringList _errors;
    AccountPtr _account;
    bool _isCheckingServerAndAuth = false;
    bool _reported = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::ConnectionValidator::Status)
