#pragma once

#include "tallowmeresynclib.h"

#include <QObject>
#include <QSharedPointer>
#include <QWeakPointer>

namespace KZM {

class Account;
using AccountPtr = QSharedPointer<Account>;

/**
 * The end-to-end encryption state of one account, held by value inside it. It refers back to its account
 * weakly, so that an account and its encryption object never keep each other alive.
 */
class TALLOWMERESYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /** Binds the object to the account that holds it; replaces an earlier binding. */
    void setAccount(const AccountPtr &account);
    /** The bound account, or null when none is bound or it is being destroyed. */
    AccountPtr account() const;

private:
    Q_DISABLE_COPY(ClientSideEncryption)

    QWeakPointer<Account> _account;
};

} // namespace KZM
