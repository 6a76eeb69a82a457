/*
 * Runs a two-request exchange with the server around the deletion of an account. The app password
 * starts the check request; its answer either removes the account and emits authorized(), or hands
 * the account state back to its handling of invalid credentials. The folder manager's wipeDone()
 * then triggers the success request, sent with the same password. The reply pointers and the held
 * account state together say whether the object is still busy, and each step that ends one of them
 * calls deleteWhenIdle().
 */
#include "remotewipe.h"

#include "accountmanager.h"
#include "folderman.h"
#include "logger.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcRemoteWipe, "corbelle.gui.remotewipe", QtInfoMsg)

namespace {
    const char checkPathC[] = "/index.php/core/wipe/check";
    const char successPathC[] = "/index.php/core/wipe/success";

    // The reply's JSON object; @p error tells whether it parsed.
    QJsonObject replyObject(QNetworkReply *reply, QJsonParseError *error)
    {
        // Text that does not parse gives an empty object, so callers may look up keys before they
        // check the error.
        return QJsonDocument::fromJson(reply->readAll(), error).object();
    }
}

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(nullptr)
    , _account(std::move(account))
{
    Q_UNUSED(parent);
    // The flag does not tell which account went; notifyServerSuccessJob() compares the account
    // itself.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this,
        [this](AccountState *) { _accountRemoved = true; });
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
    // The folder manager exists before any account is loaded.
    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(this, &RemoteWipe::authorized, folderMan, &FolderMan::slotWipeFolderForAccount);
        connect(folderMan, &FolderMan::wipeDone, this, &RemoteWipe::notifyServerSuccessJob);
    }
    // Certificate errors of our requests are decided like those of the account's own.
    connect(&_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors);
}

void RemoteWipe::accountStateGone()
{
    _accountStateGone = true;
    deleteWhenIdle();
}

void RemoteWipe::deleteWhenIdle()
{
    // A held account state counts as work too: between the order to wipe and wipeDone() no request
    // is running, yet the object must survive.
    if (_accountStateGone && !_networkReplyCheck && !_networkReplySuccess && !_wipedAccountState)
        deleteLater();
}

// Both requests carry the app password as a form field in the body: the password "a+b" goes out as
// "token=a%2Bb".
QNetworkReply *RemoteWipe::post(const QString &path)
{
    QNetworkRequest request(Utility::concatUrlPath(_account->url().toString(), path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    // Every character but letters, digits and "-._~" encoded, so that a "+" is not read as a blank.
    return _networkManager.post(request, QByteArrayLiteral("token=") + QUrl::toPercentEncoding(_appPassword));
}

void RemoteWipe::startCheckJobWithAppPassword(QString password)
{
    if (password.isEmpty())
        return;

    // Kept for the success request, which is sent after the account has been removed.
    _appPassword = password;
    _networkReplyCheck = post(QLatin1String(checkPathC));
    connect(_networkReplyCheck.data(), &QNetworkReply::finished, this, &RemoteWipe::checkJobSlot);
}

AccountStatePtr RemoteWipe::findAccountState() const
{
    // By identity: two accounts may share a display name, and only this one may be wiped.
    for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
        // Compares the account pointers. If none matches, the caller gets a null state and wipes
        // nothing.
        if (state->account() == _account)
            return state;
    }
    return AccountStatePtr();
}

void RemoteWipe::checkJobSlot()
{
    // Taken from the sender, not from _networkReplyCheck, which a newer check may have replaced by
    // now.
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    QJsonParseError jsonParseError;
    const QJsonObject json = replyObject(reply, &jsonParseError);
    // Stays false on every failure below, so a broken or unexpected answer leads to the
    // credentials path, not to a wipe.
    bool wipe = false;

    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError) {
        // A failed request may still bring a JSON body with the server's own message, which is
        // logged in preference to the network error. If the body did not parse, the value is empty
        // and the next cases apply.
        const QString errorFromJson = json.value(QLatin1String("error")).toString();
        if (!errorFromJson.isEmpty()) {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("Error returned from the server: <em>%1<em>").arg(logExcerpt(errorFromJson).toHtmlEscaped());
        } else if (reply->error() != QNetworkReply::NoError) {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("There was an error accessing the 'token' endpoint: <br><em>%1</em>")
                                           .arg(reply->errorString().toHtmlEscaped());
        } else {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
                                           .arg(jsonParseError.errorString());
        }
    } else if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); status != 200) {
        // Wiping deletes local data: only the endpoint's own answer orders it, not a redirect or the like.
        qCWarning(lcRemoteWipe) << "The 'token' endpoint answered with HTTP status" << status;
    } else if (json.contains(QLatin1String("wipe"))) {
        // toBool() gives false for anything but a JSON boolean, so neither "true" as a string nor
        // the number 1 orders a wipe.
        wipe = json.value(QLatin1String("wipe")).toBool();
    }

    const AccountStatePtr accountState = findAccountState();
    if (!accountState) {
        qCWarning(lcRemoteWipe) << "The account" << _account->displayName() << "is no longer configured";
    } else if (wipe) {
        _account->_remoteWipeRequested = true;
        // Held before the manager lets go of the account: authorized() passes a bare pointer, and
        // wipeDone() is compared with this state later.
        _wipedAccountState = accountState;
        AccountManager::instance()->deleteAccount(accountState.data());
        AccountManager::instance()->save();
        emit authorized(accountState.data());
    } else {
        accountState->handleInvalidCredentials();
    }

    reply->deleteLater();
    // Cleared only for the current check; otherwise the object would look idle while a newer
    // request is still running.
    if (reply == _networkReplyCheck)
        _networkReplyCheck.clear();
    deleteWhenIdle();
}

// wipeDone() reaches the RemoteWipe of every account, hence the comparisons. A failed wipe is not
// reported to the server, but the held state is released all the same.
void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    if (_accountRemoved && dataWiped && accountState && _account == accountState->account()) {
        // Set before the timer below can fire, so deleteWhenIdle() finds the request running and
        // waits for its answer.
        _networkReplySuccess = post(QLatin1String(successPathC));
        connect(_networkReplySuccess.data(), &QNetworkReply::finished, this, &RemoteWipe::notifyServerSuccessJobSlot);
    }
    if (accountState && accountState == _wipedAccountState.data()) {
        // Released later: the sender may still use the state after this slot.
        QTimer::singleShot(0, this, [this] {
            _wipedAccountState.reset();
            deleteWhenIdle();
        });
    }
}

void RemoteWipe::notifyServerSuccessJobSlot()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    QJsonParseError jsonParseError;
    const QJsonObject json = replyObject(reply, &jsonParseError);
    // Failures are only logged: nothing is sent again, and the object becomes idle either way.
    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError) {
        const QString errorFromJson = json.value(QLatin1String("error")).toString();
        if (!errorFromJson.isEmpty()) {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("Error returned from the server: <em>%1</em>").arg(logExcerpt(errorFromJson).toHtmlEscaped());
        } else if (reply->error() != QNetworkReply::NoError) {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("There was an error accessing the 'success' endpoint: <br><em>%1</em>")
                                           .arg(reply->errorString().toHtmlEscaped());
        } else {
            qCWarning(lcRemoteWipe).noquote() << QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
                                           .arg(jsonParseError.errorString());
        }
    }
    reply->deleteLater();
    if (reply == _networkReplySuccess)
        _networkReplySuccess.clear();
    deleteWhenIdle();
}

} // namespace KZM
