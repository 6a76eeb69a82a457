#pragma once

#include "tallowmeresynclib.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace KZM {

class Account;

/**
 * Base of every credential kind. An account owns exactly one credentials object; it asks it for the user name,
 * for a network access manager that authenticates the account's requests, and to fetch, ask for, persist and
 * forget its secrets. Lives on the GUI thread.
 */
class TALLOWMERESYNC_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT
public:
    AbstractCredentials();
    ~AbstractCredentials() override;

    /** Binds the credentials to their account (not owned). Allowed once per object; a second call is fatal. */
    virtual void setAccount(Account *account);

    /** The kind's fixed name ("dummy", "http", "webflow"); prefixes the kind's credential settings. */
    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    /** A new parentless manager whose requests carry this kind's authentication; the caller takes ownership. */
    virtual QNetworkAccessManager *createQNAM() const = 0;
    /** True when requests can be authenticated now, without fetching or asking. */
    virtual bool ready() const = 0;
    /** Sets fetchStarted(), then obtains the secrets; ends with exactly one fetched() per call. */
    virtual void fetchFromKeychain() = 0;
    /** Obtains the secrets from the user; ends with one asked(). */
    virtual void askFromUser() = 0;
    /** False when @p reply shows that the server refused these credentials. */
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;

    /** Whether fetchFromKeychain() was started on this object. */
    bool fetchStarted() const { return _wasFetched; }

    /**
     * Whether a request may carry this account's Authorization header: it is not marked anonymous (attribute
     * QNetworkRequest::User set to true) and it goes to the scheme, host and port of the account URL. Every
     * access manager that authenticates asks this first. A client certificate, which anonymous requests to the
     * account's server present too, goes only where Account::isOwnOrigin() holds.
     */
    bool mayAuthenticate(const QNetworkRequest &request) const;

    /**
     * The key of a keychain entry: @p user, ":", @p url with a trailing "/" ensured and, when @p accountId is not
     * empty, ":" and the id. Empty (with a warning) when the url or the user is empty.
     */
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

Q_SIGNALS:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;

private:
    Q_DISABLE_COPY(AbstractCredentials)
};

} // namespace KZM
