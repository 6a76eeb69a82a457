#pragma once

#include "account.h"
#include "accountstate.h"

#include <QList>
#include <QObject>
#include <QString>

class QSettings;

namespace KZM {

/**
 * The process's list of configured accounts, in order of addition, and the one owner of the "Accounts"
 * section of the settings file: restores the accounts at start-up (migrating the old single-account settings),
 * gives new accounts their ids, saves them, and deletes an account with its secrets, cookie file and settings.
 * Main thread only.
 */
class AccountManager : public QObject
{
    Q_OBJECT
public:
    /** The account manager; made on first use, it lives until the process ends. */
    static AccountManager *instance();
    ~AccountManager() override;

    /** Loads every account from the settings; false when the settings file cannot be read or written. */
    bool restore();
    /** Writes every account; with @p saveCredentials the credentials also store their secrets. */
    void save(bool saveCredentials = true);

    /**
     * Gives @p newAccount an id (its own when set and free, else the first free number), makes its state and
     * appends it; returns the state, which the list shares.
     */
    AccountState *addAccount(const AccountPtr &newAccount);
    /** Removes @p account with its secrets, cookie file, settings group and encryption keys; unknown ones are ignored. */
    void deleteAccount(AccountState *account);
    /** Empties the list at program end, announcing every account as removed. */
    void shutdown();

    const QList<AccountStatePtr> &accounts() const { return _accounts; }
    /** The first account whose display name is @p name; null when none. */
    AccountStatePtr account(const QString &name);

    /** A new account routed to the process's certificate and proxy-login handling. */
    static AccountPtr createAccount();

public Q_SLOTS:
    /** Writes @p a without touching the keychain. */
    void saveAccount(KZM::Account *a);
    void saveAccountState(KZM::AccountState *a);
    /** Shows the end-to-end encryption mnemonic in a modal dialog. */
    static void displayMnemonic(const QString &mnemonic);

Q_SIGNALS:
    void accountAdded(KZM::AccountState *account);
    void accountRemoved(KZM::AccountState *account);
    void removeAccountFolders(KZM::AccountState *account);

private:
    AccountManager() = default;
    Q_DISABLE_COPY(AccountManager)

    bool restoreFromLegacySettings();
    AccountPtr loadAccountHelper(QSettings &settings);
    void saveAccountHelper(Account *account, QSettings &settings, bool saveCredentials = true);
    void addAccountState(AccountState *accountState);
    bool isAccountIdAvailable(const QString &id) const;
    QString generateFreeAccountId() const;

    QList<AccountStatePtr> _accounts;
};

} // namespace KZM
