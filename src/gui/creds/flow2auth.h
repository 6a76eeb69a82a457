#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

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

    /** Stores @p account (not owned, must outlive this object); nothing is sent yet. */
    Flow2Auth(Account *account, QObject *parent);
    ~Flow2Auth() override;

    /** The same as openBrowser(). */
    void start();
    /** Stops polling and opens a new login attempt; the outcome arrives through result() or polling. */
    void openBrowser();
    /** The login page of the latest login attempt the server opened; empty before. */
    QUrl authorisationLink() const;

Q_SIGNALS:
    /**
     * Error: the attempt could not be opened. NotSupported: the browser could not be started (polling goes on).
     * LoggedIn: the login name and the app password; the account's URL is then the server's own address.
     */
    void result(KZM::Flow2Auth::Result result, const QString &user = QString(), const QString &appPassword = QString());

private Q_SLOTS:
    void slotPollTimerTimeout();

private:
    Q_DISABLE_COPY(Flow2Auth)

    void handleStartReply(QNetworkReply *reply);
    void handlePollReply(QNetworkReply *reply);

    Account *_account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    bool _loggedIn = false; // polling is over until the next openBrowser()
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::Flow2Auth::Result)
