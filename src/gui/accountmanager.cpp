/*
 * Keeps the list of configured accounts and moves them between memory and the "Accounts" section
 * of the settings, where each account has a group named after its id. restore() rebuilds them
 * through loadAccountHelper() or takes one over from older settings, while the save functions
 * write them back, with saveAccountHelper() doing the account's own part. Accounts enter the list
 * through addAccountState(), which also connects their wish to be saved to saveAccount().
 * deleteAccount() and shutdown() take them out again, but only deleteAccount() erases what is
 * stored.
 */
#include "accountmanager.h"

#include "abstractcredentials.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/credentialsfactory.h"
#include "proxyauthhandler.h"
#include "sslerrordialog.h"
#include "theme.h"

#include "ui_mnemonicdialog.h"

#include <algorithm>

#include <QAuthenticator>
#include <QDir>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSslCertificate>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccountManager, "corbelle.gui.account.manager", QtInfoMsg)

namespace {
    // These names are the format on disk: changing one makes values that were saved under it
    // unreadable.
    const char urlC[] = "url";
    const char authTypeC[] = "authType";
    const char userC[] = "user";
    const char httpUserC[] = "http_user";
    const char caCertsKeyC[] = "CaCertificates";
    const char accountsC[] = "Accounts";
    const char versionC[] = "version";
    const char serverVersionC[] = "serverVersion";
    const char generalC[] = "General";

    // Version of the "Accounts" section; only its presence is checked when restoring.
    constexpr int maxAccountsVersion = 2;

    QString key(const char *name)
    {
        return QString::fromLatin1(name);
    }
}

AccountManager *AccountManager::instance()
{
    // Allocated on the first call and not deleted by this function; shutdown() is what releases
    // the accounts.
    static AccountManager *instance = new AccountManager;
    return instance;
}

AccountManager::~AccountManager() = default;

bool AccountManager::restore()
{
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // A file that can be read but not written counts as a failure too, and nothing is loaded from
    // it.
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return false;
    }

    // An empty "Accounts" section means an older version wrote the settings.
    if (settings->childGroups().isEmpty() && !settings->contains(key(versionC))) {
        // The result is not passed on: finding no older account is a normal first start, not a
        // failure to read the settings.
        restoreFromLegacySettings();
        return true;
    }

    const QStringList groups = settings->childGroups();
    for (const QString &accountId : groups) {
        settings->beginGroup(accountId);
        // Reads relative to the group opened above. An entry without a URL gives null and is
        // skipped, while the others still load.
        if (AccountPtr acc = loadAccountHelper(*settings)) {
            // The group's name becomes the id, so that later saves go back to the same group.
            // addAccount() is not used here because it may hand out a new id.
            acc->setId(accountId);
            if (AccountState *accState = AccountState::loadFromSettings(acc, *settings))
                addAccountState(accState);
        }
        // Needed for skipped entries as well; otherwise the next beginGroup() would open a group
        // inside this one.
        settings->endGroup();
    }
    return true;
}

bool AccountManager::restoreFromLegacySettings()
{
    const QString appName = Theme::instance()->appName();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << appName;

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(appName);

    if (settings->childKeys().isEmpty()) {
        // The old program kept its file in a sibling directory of ours.
        QString oCCfgFile = QDir::fromNativeSeparators(settings->fileName());
        // The first cut removes the file name and the second our own directory:
        // "/home/u/.config/App/app.cfg" becomes "/home/u/.config/App" and then "/home/u/.config".
        oCCfgFile = oCCfgFile.left(oCCfgFile.lastIndexOf(QLatin1Char('/')));
        oCCfgFile = oCCfgFile.left(oCCfgFile.lastIndexOf(QLatin1Char('/')));
        oCCfgFile += QLatin1String("/Kestrum/kestrum.cfg");
        qCInfo(lcAccountManager) << "Migrate: checking old config " << oCCfgFile;

        QFileInfo fi(oCCfgFile);
        if (fi.isReadable()) {
            auto oCSettings = std::make_unique<QSettings>(oCCfgFile, QSettings::IniFormat);
            oCSettings->beginGroup(QStringLiteral("Kestrum"));

            // Only a branded build that is bound to one server takes that server's old account over.
            QString overrideUrl = Theme::instance()->overrideServerUrl();
            if (!overrideUrl.isEmpty()) {
                // One trailing slash is dropped from both URLs, so that they compare equal when
                // they differ in nothing else.
                if (overrideUrl.endsWith(QLatin1Char('/')))
                    overrideUrl.chop(1);
                QString oCUrl = oCSettings->value(key(urlC)).toString();
                if (oCUrl.endsWith(QLatin1Char('/')))
                    oCUrl.chop(1);
                qCInfo(lcAccountManager) << "Migrate kZ config if " << oCUrl << " == " << overrideUrl << ":"
                                         << (oCUrl == overrideUrl ? "Yes" : "No");
                // The moved object keeps its opened group, so the code below reads from there.
                // Without a match, settings still points to the empty group and the function
                // returns false.
                if (oCUrl == overrideUrl)
                    settings = std::move(oCSettings);
            }
        }
    }

    if (!settings->childKeys().isEmpty()) {
        if (AccountPtr acc = loadAccountHelper(*settings)) {
            // loadAccountHelper() sets no id, so the account goes through addAccount(), which
            // gives it a free one. It exists only in memory until it is saved.
            addAccount(acc);
            return true;
        }
    }
    return false;
}

void AccountManager::save(bool saveCredentials)
{
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Written even when the list is empty. It tells restore() that there are simply no accounts,
    // so that it does not start the migration again.
    settings->setValue(key(versionC), maxAccountsVersion);
    // Only groups of listed accounts are written; the group of a removed account is not cleared
    // here but in deleteAccount().
    for (const AccountStatePtr &acc : qAsConst(_accounts)) {
        settings->beginGroup(acc->account()->id());
        saveAccountHelper(acc->account().data(), *settings, saveCredentials);
        acc->writeToSettings(*settings);
        settings->endGroup();
    }

    // Forces the write now, so that the status logged next covers it.
    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

void AccountManager::saveAccount(Account *a)
{
    // A removed account may still ask, from a request that was under way; its id may be another's by now.
    const bool listed = std::any_of(_accounts.cbegin(), _accounts.cend(),
        [a](const AccountStatePtr &state) { return state->account().data() == a; });
    if (!listed) {
        qCInfo(lcAccountManager) << "Not saving an account that is no longer configured" << a->url().toString();
        return;
    }

    qCDebug(lcAccountManager) << "Saving account" << a->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(a->id());
    // Credentials are not persisted on this path, but the account's settings map is still written
    // as it stands.
    saveAccountHelper(a, *settings, false);
    settings->endGroup();

    settings->sync();
    qCDebug(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

// Writes only the state's own values into the account's group, next to what saveAccountHelper()
// stores there.
void AccountManager::saveAccountState(AccountState *a)
{
    qCDebug(lcAccountManager) << "Saving account state" << a->account()->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(a->account()->id());
    a->writeToSettings(*settings);
    settings->endGroup();

    settings->sync();
    qCDebug(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

// The caller must have opened the account's group, since the keys are relative to it. An account
// without credentials still gets its URL, server version, certificates and cookies saved.
void AccountManager::saveAccountHelper(Account *acc, QSettings &settings, bool saveCredentials)
{
    settings.setValue(key(urlC), acc->url().toString());
    settings.setValue(key(serverVersionC), acc->serverVersion());

    if (AbstractCredentials *creds = acc->credentials()) {
        if (saveCredentials) {
            // Writes the secrets to the keychain and the user name into the account's settings map.
            creds->persist();
        }
        // Fetched only after persist(), so that the user name it puts into the map is written too.
        const QVariantMap settingsMap = acc->settingsMap();
        for (auto it = settingsMap.cbegin(); it != settingsMap.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.setValue(key(authTypeC), creds->authType());

        // Older versions read the user from here.
        if (settingsMap.contains(key(httpUserC)))
            settings.setValue(key(userC), settingsMap.value(key(httpUserC)));
    }

    // Certificates the user accepted for this server.
    settings.beginGroup(key(generalC));
    qCInfo(lcAccountManager) << "Saving " << acc->approvedCerts().count() << " unknown certs.";
    QByteArray certs;
    for (const QSslCertificate &cert : acc->approvedCerts())
        certs += cert.toPem() + '\n';
    if (!certs.isEmpty())
        settings.setValue(key(caCertsKeyC), certs);
    settings.endGroup();

    // Cookies of the account's own jar.
    if (QNetworkAccessManager *am = acc->networkAccessManager()) {
        // A jar of another class makes the cast yield null, and no cookies are saved.
        if (auto jar = qobject_cast<CookieJar *>(am->cookieJar())) {
            const QString path = acc->cookieJarPath();
            qCInfo(lcAccountManager) << "Saving cookies." << path;
            // The configuration folder may not exist yet when nothing else was saved.
            QDir().mkpath(QFileInfo(path).absolutePath());
            jar->save(path);
        }
    }
}

// Builds an account from the group the caller has opened, or returns null when that group has no
// URL. The result has no id and is not in the list yet; both are left to the caller.
AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlConfig = settings.value(key(urlC));
    // A stored URL is required even when the theme's own URL replaces it further down.
    if (!urlConfig.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return AccountPtr();
    }

    AccountPtr acc = createAccount();

    QString authType = settings.value(key(authTypeC)).toString();

    // Some versions saved "dummy" for accounts that had real credentials; their keys tell the kind.
    if (authType == QLatin1String("dummy")) {
        // With neither key present the type stays "dummy" and goes to the credentials factory like
        // that.
        if (settings.contains(key(httpUserC)))
            authType = QStringLiteral("http");
        else if (settings.contains(QStringLiteral("shibboleth_shib_user")))
            authType = QStringLiteral("shibboleth");
    }

    const QString overrideUrl = Theme::instance()->overrideServerUrl();
    const QString forceAuth = Theme::instance()->forceConfigAuthType();
    // When the theme sets only one of the two, it is ignored and the stored URL and type are used.
    if (!forceAuth.isEmpty() && !overrideUrl.isEmpty()) {
        // If the theme forces both, use them.
        authType = forceAuth;
        acc->setUrl(QUrl(overrideUrl));
    } else {
        acc->setUrl(urlConfig.toUrl());
    }

    qCInfo(lcAccountManager) << "Account for" << acc->url() << "using auth type" << authType;

    acc->setServerVersion(settings.value(key(serverVersionC)).toString());

    // Only this kind's own settings, plus the plain user.
    QVariantMap settingsMap;
    settingsMap.insert(key(userC), settings.value(key(userC)));
    // For the type "http" the prefix is "http_", so "http_user" is taken along while "url" and
    // "shibboleth_shib_user" are left out.
    const QString authTypePrefix = authType + QLatin1Char('_');
    const QStringList childKeys = settings.childKeys();
    for (const QString &childKey : childKeys) {
        if (!childKey.startsWith(authTypePrefix))
            continue;
        settingsMap.insert(childKey, settings.value(childKey));
    }
    acc->setSettingsMap(settingsMap);

    acc->setCredentials(CredentialsFactory::create(authType));

    // Certificates the user accepted for this server earlier.
    settings.beginGroup(key(generalC));
    // fromData() reads all the PEM blocks that saveAccountHelper() joined into one value; a
    // missing value gives an empty list.
    acc->setApprovedCerts(QSslCertificate::fromData(settings.value(key(caCertsKeyC)).toByteArray()));
    settings.endGroup();

    return acc;
}

// Searches by display name, not by id. When two accounts show the same name, the first in the list
// is returned; without a match the result is null.
AccountStatePtr AccountManager::account(const QString &name)
{
    for (const AccountStatePtr &acc : qAsConst(_accounts)) {
        if (acc->account()->displayName() == name)
            return acc;
    }
    return AccountStatePtr();
}

AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    // An id the account brings along is kept if no listed account has it. The new id must be set
    // before the account joins the list, or the search would meet the account itself.
    if (id.isEmpty() || !isAccountIdAvailable(id))
        id = generateFreeAccountId();
    newAccount->setId(id);

    auto newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    return newAccountState;
}

void AccountManager::deleteAccount(AccountState *account)
{
    // Looks for this very object; a state that is not in the list is left alone, along with its
    // stored data.
    auto it = std::find(_accounts.begin(), _accounts.end(), account);
    if (it == _accounts.end())
        return;

    // Kept alive until the end of this function: the list may hold the last reference.
    const AccountStatePtr copy = *it;
    // Leaving the list and disconnecting come before the clean-up: a save requested during the
    // steps below can then no longer write the group back into the settings.
    _accounts.erase(it);
    disconnect(account->account().data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);

    // The app password still works on the server: it must not stay behind either. Its key names the
    // credentials' user, so it goes first.
    account->account()->deleteAppPassword();
    if (AbstractCredentials *creds = account->account()->credentials())
        creds->forgetSensitiveData();
    QFile::remove(account->account()->cookieJarPath());

    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Removes the whole group of this id, including the certificates nested in it. A later account
    // that gets the same id thus starts without old values.
    settings->remove(account->account()->id());

    account->account()->e2e()->forgetSensitiveData();

    // Sent last, when the stored data has been dealt with; the local copy keeps the pointer valid
    // while receivers run.
    emit accountRemoved(account);
}

// Both loading and setting up should get accounts from here, since this is where the SSL error
// dialog and the proxy login are attached. The proxy handler is one shared object, whereas the SSL
// handler is new for each account.
AccountPtr AccountManager::createAccount()
{
    AccountPtr acc = Account::create();
    acc->setSslErrorHandler(new SslDialogErrorHandler);
    connect(acc.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    return acc;
}

void AccountManager::displayMnemonic(const QString &mnemonic)
{
    QDialog widget;
    Ui_Dialog ui;
    ui.setupUi(&widget);
    widget.setWindowTitle(tr("End to end encryption mnemonic"));
    ui.label->setText(tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary "
                         "words. Please note these down and keep them safe. They will be needed to add other "
                         "devices to your account (like your mobile phone or laptop)."));
    ui.textEdit->setText(mnemonic);
    ui.textEdit->setAlignment(Qt::AlignCenter);
    ui.textEdit->selectAll();
    // Blocks until the dialog is closed, which is why the dialog can live on the stack.
    widget.exec();
}

void AccountManager::shutdown()
{
    // The copy keeps the states alive while the signals run, and the list is emptied first, so
    // receivers that look up an account find none. Nothing stored is deleted, so the accounts are
    // there again at the next start.
    const QList<AccountStatePtr> accountsCopy = _accounts;
    _accounts.clear();
    for (const AccountStatePtr &acc : accountsCopy) {
        emit accountRemoved(acc.data());
        emit removeAccountFolders(acc.data());
    }
}

bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    for (const AccountStatePtr &acc : _accounts) {
        if (acc->account()->id() == id)
            return false;
    }
    return true;
}

// Returns the smallest number not in use: with "0" and "2" taken it gives "1". Numbers of deleted
// accounts are handed out again, so an id does not identify an account for good.
QString AccountManager::generateFreeAccountId() const
{
    for (int i = 0;; ++i) {
        const QString id = QString::number(i);
        if (isAccountIdAvailable(id))
            return id;
    }
}

void AccountManager::addAccountState(AccountState *accountState)
{
    // deleteAccount() undoes exactly this connection; the two must be changed together.
    connect(accountState->account().data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);

    AccountStatePtr ptr(accountState);
    // Added before the signal, so that receivers of accountAdded already find the account in the
    // list.
    _accounts << ptr;
    emit accountAdded(accountState);
}

} // namespace KZM
