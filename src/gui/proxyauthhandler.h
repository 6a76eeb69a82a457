#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QAuthenticator;
class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

namespace KZM {

class ConfigFile;
class ProxyAuthDialog;

/**
 * Answers every account's proxy login requests: from the credentials it holds for the current proxy, then
 * from the keychain, then by asking the user; what the user typed is stored (user name in the settings file,
 * password in the keychain). A proxy configured as HTTP or SOCKS5 takes its login from the settings, so it is
 * never asked about here.
 *
 * Qt wants the answer before the slot returns, so the handler waits for the keychain and the dialog in nested
 * event loops; calls that arrive meanwhile join the running wait. Main thread only.
 */
class ProxyAuthHandler : public QObject
{
    Q_OBJECT
public:
    /** The handler; made on first use, it lives until the process ends. */
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

public Q_SLOTS:
    /** Fills in @p authenticator for @p proxy, or leaves it empty when there is nothing to give. */
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private Q_SLOTS:
    void slotKeychainJobDone();
    void slotSenderDestroyed(QObject *obj);

private:
    ProxyAuthHandler();
    Q_DISABLE_COPY(ProxyAuthHandler)

    bool getCredsFromKeychain();
    bool getCredsFromDialog();
    void storeCredsInKeychain();
    /** Runs the event loop until @p done holds. */
    template <typename Condition>
    void waitUntil(Condition done, bool withSockets);

    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;

    QString _proxy; // "<host>:<port>"
    QString _proxyHost;
    quint16 _proxyPort = 0;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    bool _keychainJobRunning = false;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;
};

} // namespace KZM
