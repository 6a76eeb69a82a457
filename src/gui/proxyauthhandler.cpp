/*
 * Supplies proxy logins from memory, the keychain or a dialog, in that order, while the requesting
 * signal waits. handleProxyAuthenticationRequired() drives it all; the helpers fill _username and
 * _password and spin nested event loops, so the same slot can be entered again before an outer
 * call has returned. The two waiting counters tell such calls that a wait is running, and _proxy
 * must not change during one, since the storage keys are built from it.
 */
#include "proxyauthhandler.h"

#include "account.h"
#include "configfile.h"
#include "proxyauthdialog.h"
#include "theme.h"

#include <qt5keychain/keychain.h>

#include <QApplication>
#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>

namespace KZM {

Q_LOGGING_CATEGORY(lcProxy, "corbelle.gui.credentials.proxy", QtInfoMsg)

namespace {
    // The dialog goes while widgets still may be deleted, before the application object does.
    QPointer<ProxyAuthDialog> *dialogToDelete = nullptr;
    void deleteDialogAtTeardown()
    {
        if (dialogToDelete)
            delete dialogToDelete->data();
    }
}

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    // The application object must exist by the first call: the constructor decides once whether
    // there will be a dialog.
    static ProxyAuthHandler inst;
    return &inst;
}

ProxyAuthHandler::ProxyAuthHandler()
    : _configFile(std::make_unique<ConfigFile>())
{
    // Without widgets there is nobody to ask: requests then stay unanswered.
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        _dialog = new ProxyAuthDialog;
        dialogToDelete = &_dialog;
        qAddPostRoutine(deleteDialogAtTeardown);
    }

    // Both groups stay open for the object's lifetime, so later keys are relative to
    // "Proxy/Credentials".
    _settings = std::make_unique<QSettings>(_configFile->configFile(), QSettings::IniFormat);
    _settings->beginGroup(QStringLiteral("Proxy"));
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    // Cleared first so that the teardown routine cannot reach into a destroyed member; if that
    // routine ran earlier, the QPointer is null and the delete does nothing.
    dialogToDelete = nullptr;
    delete _dialog;
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog)
        return;

    // Host "gw" with port 3128 gives "gw:3128"; the same host on another port counts as another
    // proxy.
    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    // The login being awaited belongs to the current proxy: another proxy's request must not take it.
    if (key != _proxy && (_waitingForDialog || _waitingForKeychain)) {
        qCInfo(lcProxy) << "Proxy auth required for" << key << "while the login for" << _proxy
                        << "is awaited; left unanswered";
        return;
    }

    // A new proxy: forget what belonged to the old one.
    if (key != _proxy) {
        _proxy = key;
        _proxyHost = proxy.hostName();
        _proxyPort = proxy.port();
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();

        // Manually configured proxies take their login from the settings.
        const int type = _configFile->proxyType();
        if (type == QNetworkProxy::HttpProxy || type == QNetworkProxy::Socks5Proxy)
            _blocked = true;
    }

    if (_blocked)
        return;

    // The sender's manager may go away while we wait below.
    QPointer<QObject> sendingQnam;
    // sender() names the account only while the slot runs from its signal. Without a manager, a
    // refusal shows only by the user name already in the authenticator.
    if (auto account = qobject_cast<Account *>(sender()))
        sendingQnam = account->sharedNetworkAccessManager().data();
    if (!sendingQnam)
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // Asked again by a manager that had our credentials (or with a user already tried): they were refused.
    bool invalidated = false;
    // Skipped while a wait is running, because clearing would then wipe a login that another call
    // is just obtaining.
    if (!_waitingForDialog && !_waitingForKeychain
        && (!authenticator->user().isEmpty() || (sendingQnam && _gaveCredentialsTo.contains(sendingQnam)))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        _gaveCredentialsTo.clear();
    }

    // During a keychain read the user name is already set but the password is not, so a filled
    // user name alone does not mean the login is complete.
    if (_username.isEmpty() || _waitingForKeychain) {
        // After a refusal the keychain is passed over, as it may hold the very login that was
        // refused; the user is asked instead.
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Not asked again until a request for another proxy arrives.
                _blocked = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (sendingQnam) {
        // Remembered so that the next request from this manager for the same proxy reads as a
        // refusal.
        _gaveCredentialsTo.insert(sendingQnam);
        // The set holds bare addresses: a new manager at a reused address would otherwise look as
        // if it had been refused. The unique connection keeps repeated answers from piling up
        // connections.
        connect(sendingQnam, &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed, Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *obj)
{
    _gaveCredentialsTo.remove(obj);
}

void ProxyAuthHandler::slotKeychainJobDone()
{
    _keychainJobRunning = false;
}

template <typename Condition>
void ProxyAuthHandler::waitUntil(Condition done, bool withSockets)
{
    // With sockets excluded, network traffic is held back while the user types. Keychain waits
    // need them, since a keychain service may answer over a socket such as D-Bus.
    const auto flags = withSockets ? QEventLoop::AllEvents : QEventLoop::ExcludeSocketNotifiers;
    while (!done())
        QCoreApplication::processEvents(flags, 200);
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    // Calls that arrive while the dialog is open join it instead of opening it again.
    if (!_waitingForDialog) {
        _dialog->reset();
        _dialog->setProxyAddress(_proxy);
        // open() returns at once; the wait below ends when the dialog is hidden or has been
        // deleted.
        _dialog->open();
    }

    // A counter, not a flag: with two nested calls it goes 1, 2, 1, 0, and the inner one leaving
    // does not end the outer one's wait.
    ++_waitingForDialog;
    waitUntil([this] { return !_dialog || !_dialog->isVisible(); }, false);
    --_waitingForDialog;

    if (_dialog && _dialog->result() == QDialog::Accepted) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
        _username = _dialog->username();
        _password = _dialog->password();
        return true;
    }
    return false;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    // An open dialog takes precedence; false sends the caller on to join it.
    if (_waitingForDialog)
        return false;

    qCDebug(lcProxy) << "trying to load" << _proxy;

    if (!_waitingForKeychain) {
        _username = _settings->value(keychainUsernameKey()).toString();
        // The user name in the settings tells whether a login was stored; without one the keychain
        // is not asked.
        if (_username.isEmpty())
            return false;

        _readPasswordJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        // The result is read after the job has finished, so the job must not delete itself; the
        // unique_ptr owns it.
        _readPasswordJob->setAutoDelete(false);
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, this, &ProxyAuthHandler::slotKeychainJobDone);
        // Set before start(), so that a job finishing at once is not marked as running afterwards,
        // which would make the wait endless.
        _keychainJobRunning = true;
        _readPasswordJob->start();
    }

    ++_waitingForKeychain;
    waitUntil([this] { return !_keychainJobRunning; }, true);
    --_waitingForKeychain;

    if (_readPasswordJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = _readPasswordJob->textData();
        return true;
    }

    // An empty user name means that no login is held; keeping it would hand out a name without its
    // password next time.
    _username.clear();
    if (_readPasswordJob->error() != QKeychain::EntryNotFound)
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readPasswordJob->errorString();
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    // A second job would share _keychainJobRunning, and the first to finish would end both waits.
    if (_waitingForKeychain)
        return;

    qCInfo(lcProxy) << "storing" << _proxy;

    _settings->setValue(keychainUsernameKey(), _username);
    _settings->sync();

    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);
    connect(job, &QKeychain::Job::finished, this, &ProxyAuthHandler::slotKeychainJobDone);
    _keychainJobRunning = true;
    job->start();

    ++_waitingForKeychain;
    waitUntil([this] { return !_keychainJobRunning; }, true);
    --_waitingForKeychain;

    // Deletion waits for the event loop, so error() can still be read below.
    job->deleteLater();
    if (job->error() != QKeychain::NoError)
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    // Proxy "gw:3128" gives "gw:3128/username" inside the open groups.
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    // The same entry the settings use for a configured proxy's password.
    return ConfigFile::proxyPasswordKeychainKey(_proxyHost, _proxyPort);
}

} // namespace KZM
