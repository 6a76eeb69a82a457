#pragma once

#include "account.h"
#include "connectionvalidator.h"
#include "steadyclock.h"

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QSettings;

namespace KZM {

class AbstractCredentials;
class AccountState;
class RemoteWipe;

/** How the account list, folders and windows hold an account state. */
using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

/**
 * The program's view of one account's connection: signed out, connected, or kept from working by the server,
 * the network, the configuration or missing credentials. Decides when a connection check runs, turns its
 * result into a State, waits out a server outage before reconnecting, and asks for credentials when they are
 * refused. Everything that reacts to the connection listens to stateChanged(). Main thread only.
 */
class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
public:
    enum State {
        SignedOut = 0,
        Disconnected = 1,
        Connected = 2,
        ServiceUnavailable = 3,
        MaintenanceMode = 4,
        NetworkError = 5,
        ConfigurationError = 6,
        AskingCredentials = 7,
    };
    Q_ENUM(State)

    /** Starts nothing; the first checkConnectivity() does. @p clock times the outage back-off and ETag skip. */
    explicit AccountState(AccountPtr account, SteadyClock clock = systemSteadyClock());
    ~AccountState() override;

    /** A new state for @p account; nothing per state is stored in @p settings. */
    static AccountState *loadFromSettings(AccountPtr account, QSettings &settings);
    /** Nothing per state is stored. */
    void writeToSettings(QSettings &settings);

    AccountPtr account() const;
    ConnectionValidator::Status connectionStatus() const;
    /** The error texts delivered with the last check result. */
    QStringList connectionErrors() const;
    State state() const;
    /** Translated display text of @p state; "Unknown account state" outside the enumeration. */
    static QString stateString(State state);
    bool isSignedOut() const;
    bool isConnected() const;

    /** Forgets the secrets, then signs out. */
    void signOutByUi();
    /** Only when signed out: back to Disconnected, which starts a check. */
    void signIn();
    /**
     * The user's "Log in ...", wherever it is offered: certificates the account refused before are asked about
     * again, then signIn().
     */
    void signInByUi();
    /** A connected account goes Disconnected first; then a check starts. */
    void freshConnectionAttempt();
    /** Asks for new credentials: a token refresh when one is possible, else the user. */
    void handleInvalidCredentials();

    /** A folder of the account received a root ETag just now. */
    void tagLastSuccessfullETagRequest();
    /** A folder's run failed since: the next check runs instead of trusting that ETag. */
    void forgetLastSuccessfulETagRequest();

    QByteArray notificationsEtagResponseHeader() const;
    void setNotificationsEtagResponseHeader(const QByteArray &value);
    QByteArray navigationAppsEtagResponseHeader() const;
    void setNavigationAppsEtagResponseHeader(const QByteArray &value);

    /** A settings object positioned in this account's group inside "Accounts"; the caller owns it. */
    std::unique_ptr<QSettings> settings();

    /** The account's remote-wipe check; it may outlive this state. */
    RemoteWipe *remoteWipe() const { return _remoteWipe; }

    /** The pause after a server outage before the account counts as connected again (drawn per state). */
    std::chrono::milliseconds maintenanceDelay() const { return _maintenanceToConnectedDelay; }

public Q_SLOTS:
    /** Starts a connection check unless the account is signed out, waits for credentials, or checks already. */
    void checkConnectivity();

Q_SIGNALS:
    /** On every state assignment, also an unchanged one; carries a State. */
    void stateChanged(int state);
    /** The state entered or left Connected. */
    void isConnectedChanged();

protected Q_SLOTS:
    void slotConnectionValidatorResult(KZM::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(KZM::AbstractCredentials *credentials);
    void slotCredentialsAsked(KZM::AbstractCredentials *credentials);
    /** The user did not trust the server's certificate: signed out at once, as a connection check would do. */
    void slotServerCertificateRefused(const QStringList &errors);

private:
    Q_DISABLE_COPY(AccountState)

    void setState(State state);
    /** Forgets the running connection check: its result, even one on its way, is not heard. */
    void dropConnectionCheck();
    bool elapsedSince(const std::optional<std::chrono::milliseconds> &start, std::chrono::milliseconds *elapsed) const;

    AccountPtr _account;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    bool _waitingForNewCredentials = false;
    std::optional<std::chrono::milliseconds> _timeOfLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    std::optional<std::chrono::milliseconds> _timeSinceMaintenanceOver;
    std::chrono::milliseconds _maintenanceToConnectedDelay;
    SteadyClock _clock;
    QTimer _reconnectTimer;
    RemoteWipe *_remoteWipe = nullptr;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::AccountState *)
Q_DECLARE_METATYPE(KZM::AccountStatePtr)
