#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "steadyclock.h"

class QNetworkReply;

namespace KZM {

class Account;

/**
 * The server's browser login flow that ends with an app password: opens a login attempt, sends the browser to
 * its login page, and polls the server until the user has finished there. Main thread only; deleting the
 * object stops the polling.
 */
class Flow2Auth : public QObject
{
    Q_OBJECT
public:
    enum Result { NotSupported, LoggedIn, Error };
    Q_ENUM(Result)

    /**
     * Stores @p account (not owned, must outlive this object); nothing is sent yet. Polls every few seconds
     * until the server's lifetime of a login attempt (twenty minutes by @p clock) has passed.
     */
    Flow2Auth(Account *account, QObject *parent, SteadyClock clock = systemSteadyClock());
    ~Flow2Auth() override;

    /**
     * With @p adopt, a login moves the account to the server address the answer names (a new account, whose
     * address is only what the user typed). Off by default: a re-login keeps the account's address and refuses
     * an answer that names another server.
     */
    void setAdoptServerAddress(bool adopt) { _adoptServerAddress = adopt; }

    /** The same as openBrowser(). */
    void start();
    /** Stops polling and opens a new login attempt; the outcome arrives through result() or polling. */
    void openBrowser();
    /** The login page of the latest login attempt the server opened; empty before. */
    QUrl authorisationLink() const;
    /** What to tell the user about the last Error result; empty when there is nothing particular to say. */
    QString errorString() const { return _errorString; }

Q_SIGNALS:
    /**
     * Error: the attempt could not be opened, expired, or was refused (errorString() then says why).
     * NotSupported: the browser could not be started (polling goes on).
     * LoggedIn: the login name and the app password; with setAdoptServerAddress() the account's URL is then the
     * server's own address.
     */
    void result(KZM::Flow2Auth::Result result, const QString &user = QString(), const QString &appPassword = QString());

private Q_SLOTS:
    void slotPollTimerTimeout();

private:
    Q_DISABLE_COPY(Flow2Auth)

    void handleStartReply(QNetworkReply *reply);
    void handlePollReply(QNetworkReply *reply);
    /** Ends the attempt with Error when @p url would leave the account's https for plain http. */
    bool refuseDowngrade(const QUrl &url);
    /** Ends the attempt with Error when @p url names another server than the account's. */
    bool refuseOtherServer(const QUrl &url);

    Account *_account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    SteadyClock _clock;
    std::chrono::milliseconds _openedAt{ 0 };
    QString _errorString;
    bool _loggedIn = false; // polling is over until the next openBrowser()
    bool _adoptServerAddress = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::Flow2Auth::Result)
