/*
 * Holds what the credential kinds share: the one binding to an account, the test whether a request
 * may carry that account's secret, and the form of the keychain keys. Until setAccount() has run,
 * mayAuthenticate() refuses every request.
 */
#include "abstractcredentials.h"

#include "account.h"

#include <QLoggingCategory>
#include <QNetworkRequest>

namespace KZM {

Q_LOGGING_CATEGORY(lcCredentials, "corbelle.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials() = default;

AbstractCredentials::~AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    if (_account) {
        // A credentials object serves one account for its whole life; rebinding is a programming error.
        qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", "!_account", __FILE__, __LINE__,
            "should only setAccount once");
    }
    _account = account;
}

bool AbstractCredentials::mayAuthenticate(const QNetworkRequest &request) const
{
    if (request.attribute(QNetworkRequest::User).toBool())
        return false;
    return _account && _account->isOwnOrigin(request.url());
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId)
{
    if (url.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return QString();
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return QString();
    }

    // The slash makes both spellings of a server URL lead to one entry: user "ann", url "U" or
    // "U/", and id "7" give "ann:U/:7"; without an id the key is "ann:U/".
    QString u = url;
    if (!u.endsWith(QLatin1Char('/')))
        u.append(QLatin1Char('/'));

    QString key = user + QLatin1Char(':') + u;
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

} // namespace KZM
