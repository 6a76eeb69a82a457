#pragma once

#include "accessmanager.h"
#include "account.h"
#include "accountstate.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;

namespace KZM {

/**
 * Asks the server whether an account whose credentials stopped working is to be wiped, and carries the wipe
 * out: the account goes from the client, the folder manager deletes its local folders, and the server is told
 * once that succeeded. Otherwise the account state asks for credentials again. The check starts when the
 * account reports its app password; the requests go through a manager of this object's own, so neither the
 * account's credentials nor its cookies go with them. One per account state; main thread only.
 */
class RemoteWipe : public QObject
{
    Q_OBJECT
public:
    /** Always without a parent: the object must outlive a removed account's state until the server knows. */
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);

    /**
     * The account's state is being destroyed: the object deletes itself (later) once no request of its own
     * is running, which releases the account.
     */
    void accountStateGone();

Q_SIGNALS:
    /** The server ordered the wipe and @p accountState was removed; its folders are to be wiped now. */
    void authorized(KZM::AccountState *accountState);
    void askUserCredentials();

public Q_SLOTS:
    /** Asks the server about a wipe, with @p password as the device's token; nothing for an empty one. */
    void startCheckJobWithAppPassword(QString password);

private Q_SLOTS:
    void checkJobSlot();
    /** The folder manager is done with @p accountState; @p dataWiped tells whether its folders are gone. */
    void notifyServerSuccessJob(KZM::AccountState *accountState, bool dataWiped);
    void notifyServerSuccessJobSlot();

private:
    Q_DISABLE_COPY(RemoteWipe)

    QNetworkReply *post(const QString &path);
    AccountStatePtr findAccountState() const;
    void deleteWhenIdle();

    AccountPtr _account;
    QString _appPassword;
    bool _accountRemoved = false;
    AccessManager _networkManager; // its own: no cookies or login of the account
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;
    // The removed account's state, kept alive until the server has been told.
    AccountStatePtr _wipedAccountState;
    bool _accountStateGone = false;
};

} // namespace KZM
