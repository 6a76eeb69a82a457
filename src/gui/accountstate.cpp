#include "accountstate.h"

#include "abstractcredentials.h"
#include "configfile.h"
#include "httpcredentials.h"
#include "remotewipe.h"

#include <QLoggingCategory>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QSettings>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccountState, "corbelle.gui.account.state", QtInfoMsg)

using namespace std::chrono_literals;

AccountState::AccountState(AccountPtr account, SteadyClock clock)
    : QObject()
    , _account(std::move(account))
    , _notificationsEtagResponseHeader("*")
    , _maintenanceToConnectedDelay(60000ms + std::chrono::milliseconds(QRandomGenerator::global()->bounded(240000)))
    , _clock(std::move(clock))
    , _reconnectTimer(this)
{
    qRegisterMetaType<AccountState *>("AccountState*");

    // It may still have to tell the server about a wipe after this state is gone; it goes by itself.
    _remoteWipe = new RemoteWipe(_account);

    _reconnectTimer.setObjectName(QStringLiteral("reconnectTimer"));
    _reconnectTimer.setSingleShot(true);
    connect(&_reconnectTimer, &QTimer::timeout, this, &AccountState::checkConnectivity);

    connect(_account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(_account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(_account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
    connect(_account.data(), &Account::serverCertificateRefused, this, &AccountState::slotServerCertificateRefused);
}

AccountState::~AccountState()
{
    _remoteWipe->accountStateGone();
}

AccountState *AccountState::loadFromSettings(AccountPtr account, QSettings &settings)
{
    Q_UNUSED(settings);
    return new AccountState(std::move(account));
}

void AccountState::writeToSettings(QSettings &settings)
{
    Q_UNUSED(settings);
}

AccountPtr AccountState::account() const
{
    return _account;
}

ConnectionValidator::Status AccountState::connectionStatus() const
{
    return _connectionStatus;
}

QStringList AccountState::connectionErrors() const
{
    return _connectionErrors;
}

AccountState::State AccountState::state() const
{
    return _state;
}

bool AccountState::isSignedOut() const
{
    return _state == SignedOut;
}

bool AccountState::isConnected() const
{
    return _state == Connected;
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    }
    return tr("Unknown account state");
}

void AccountState::setState(State state)
{
    const State oldState = _state;
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        _state = state;

        // A certificate the user did not trust signs the account out: its pages say so until the next login.
        if (_state == SignedOut && _connectionStatus != ConnectionValidator::SslError) {
            _connectionStatus = ConnectionValidator::Undefined;
            _connectionErrors.clear();
        } else if (oldState == SignedOut && _state == Disconnected) {
            checkConnectivity();
        } else if (_state == ServiceUnavailable) {
            checkConnectivity();
        }
    }

    // The state may have moved on inside the steps above.
    if (oldState == Connected || _state == Connected)
        emit isConnectedChanged();
    emit stateChanged(_state);
}

void AccountState::signOutByUi()
{
    if (AbstractCredentials *creds = _account->credentials())
        creds->forgetSensitiveData();
    _connectionStatus = ConnectionValidator::Undefined;
    _connectionErrors.clear();
    setState(SignedOut);
}

void AccountState::signIn()
{
    if (_state == SignedOut) {
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

void AccountState::signInByUi()
{
    // An account signed out for a certificate the user did not trust would fail the same way without a word.
    _account->resetRejectedCertificates();
    signIn();
}

void AccountState::freshConnectionAttempt()
{
    if (isConnected())
        setState(Disconnected);
    checkConnectivity();
}

void AccountState::tagLastSuccessfullETagRequest()
{
    _timeOfLastETagCheck = _clock();
}

void AccountState::forgetLastSuccessfulETagRequest()
{
    _timeOfLastETagCheck.reset();
}

QByteArray AccountState::notificationsEtagResponseHeader() const
{
    return _notificationsEtagResponseHeader;
}

void AccountState::setNotificationsEtagResponseHeader(const QByteArray &value)
{
    _notificationsEtagResponseHeader = value;
}

QByteArray AccountState::navigationAppsEtagResponseHeader() const
{
    return _navigationAppsEtagResponseHeader;
}

void AccountState::setNavigationAppsEtagResponseHeader(const QByteArray &value)
{
    _navigationAppsEtagResponseHeader = value;
}

std::unique_ptr<QSettings> AccountState::settings()
{
    auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    s->beginGroup(_account->id());
    return s;
}

bool AccountState::elapsedSince(const std::optional<std::chrono::milliseconds> &start,
    std::chrono::milliseconds *elapsed) const
{
    if (!start)
        return false;
    *elapsed = _clock() - *start;
    return true;
}

void AccountState::checkConnectivity()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->fetchStarted()) {
        _waitingForNewCredentials = true;
        creds->fetchFromKeychain();
        return;
    }

    // Folders that fetched their ETags lately have shown that the connection works.
    const std::chrono::milliseconds polltime = ConfigFile().remotePollInterval();
    std::chrono::milliseconds sinceLastETag{};
    if (isConnected() && elapsedSince(_timeOfLastETagCheck, &sinceLastETag) && sinceLastETag < polltime) {
        qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                << std::chrono::duration_cast<std::chrono::seconds>(polltime).count()
                                << " secs. No connection check needed!";
        return;
    }

    // A child, so that a check still running goes with its account state.
    auto conValidator = new ConnectionValidator(_account, this);
    _connectionValidator = conValidator;
    connect(conValidator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);
    if (isConnected()) {
        conValidator->checkAuthentication();
    } else {
        // A fresh manager drops connections and TLS sessions that may have gone stale.
        _account->resetNetworkAccessManager();
        _account->setSslConfiguration(QSslConfiguration());
        conValidator->checkServerAndAuth();
    }
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    // The validator that reported is done, though its deletion is still queued: a new check may start at once.
    if (sender() == _connectionValidator)
        _connectionValidator.clear();

    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << status << _account->url().toString();
        return;
    }

    // Come back slowly after an outage, so that not every client hits the server the moment it returns.
    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::ServiceUnavailable
            || _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        std::chrono::milliseconds elapsed{};
        if (!elapsedSince(_timeSinceMaintenanceOver, &elapsed)) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay.count()
                                   << "ms";
            _timeSinceMaintenanceOver = _clock();
            _reconnectTimer.start(_maintenanceToConnectedDelay + 100ms);
            return;
        }
        if (elapsed < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << elapsed.count() << "ms have passed";
            return;
        }
    }

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << _connectionStatus << "->" << status;
        _connectionStatus = status;
    }
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected)
            setState(Connected);
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        break;
    case ConnectionValidator::ServerVersionMismatch:
        setState(ConfigurationError);
        break;
    case ConnectionValidator::StatusNotFound:
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        setState(SignedOut);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _timeSinceMaintenanceOver.reset();
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _timeSinceMaintenanceOver.reset();
        setState(MaintenanceMode);
        break;
    }
}

void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toString() << "asking user";
    _waitingForNewCredentials = true;
    setState(AskingCredentials);

    AbstractCredentials *creds = _account->credentials();
    if (!creds)
        return;
    if (creds->ready())
        creds->invalidateToken();
    if (auto httpCreds = qobject_cast<HttpCredentials *>(creds)) {
        if (httpCreds->refreshAccessToken())
            return;
    }
    creds->askFromUser();
}

void AccountState::slotHandleRemoteWipeCheck()
{
    // The account is reading its app password now; the remote-wipe check follows from that.
    signOutByUi();
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toString()
                           << "checking for remote wipe request";
    _waitingForNewCredentials = false;
    setState(SignedOut);
}

void AccountState::slotServerCertificateRefused(const QStringList &errors)
{
    // Every request fails the same way until the user logs in again and is asked anew: the account must not
    // look connected meanwhile, nor wait for the next check to say so.
    if (isSignedOut())
        return;
    qCInfo(lcAccountState) << "The certificate of" << _account->url().toString() << "was not trusted, signing out";
    // A check still running meets the same refusal; its late answer must not sign out a login that follows.
    dropConnectionCheck();
    _connectionStatus = ConnectionValidator::SslError;
    _connectionErrors = errors;
    setState(SignedOut);
}

void AccountState::slotCredentialsFetched(AbstractCredentials *credentials)
{
    Q_UNUSED(credentials);
    qCInfo(lcAccountState) << "Fetched credentials for" << _account->url().toString() << "attempting to connect";
    _waitingForNewCredentials = false;
    checkConnectivity();
}

void AccountState::slotCredentialsAsked(AbstractCredentials *credentials)
{
    qCInfo(lcAccountState) << "Credentials asked for" << _account->url().toString() << "are they ready?"
                           << (credentials && credentials->ready());
    _waitingForNewCredentials = false;

    if (!credentials || !credentials->ready()) {
        // The user cancelled or gave nothing.
        setState(SignedOut);
        return;
    }

    // A check's result about the old credentials, one already on its way too, must not count.
    dropConnectionCheck();
    checkConnectivity();
}

void AccountState::dropConnectionCheck()
{
    if (!_connectionValidator)
        return;
    disconnect(_connectionValidator.data(), nullptr, this, nullptr);
    _connectionValidator->deleteLater();
    _connectionValidator.clear();
}

} // namespace KZM
