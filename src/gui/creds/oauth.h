#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QNetworkReply;
class QTcpSocket;

namespace KZM {

class Account;

/**
 * Signs a user in with the OAuth2 authorisation-code grant through the desktop's browser: a listener on
 * 127.0.0.1 receives the browser's redirect, the code is exchanged for an access and a refresh token at the
 * server, and result() reports the outcome. The redirect must carry the random state of this login; once a
 * login has ended (LoggedIn or Error) the listener is closed. Main thread only.
 *
 * Calling order: construct, set expectedUser if needed, connect result(), start(); the owner deletes the
 * object when done with it.
 */
class OAuth : public QObject
{
    Q_OBJECT
public:
    enum Result { NotSupported, LoggedIn, Error };
    Q_ENUM(Result)

    /** Stores @p account (not owned, must outlive this object); nothing is opened before start(). */
    OAuth(Account *account, QObject *parent);
    ~OAuth() override;

    /** Opens the listener and the browser; failures arrive as result(NotSupported). */
    void start();
    /** Opens authorisationLink() in the desktop browser; false, after result(NotSupported), when that fails. */
    bool openBrowser();
    /** The server's authorisation page for the current listener port and state; empty before start(). */
    QUrl authorisationLink() const;

    /** When not null: the only user whose login is accepted, also passed to the server as a hint. */
    QString _expectedUser;

Q_SIGNALS:
    /** Once per finished login; user, token and refresh token are filled only for LoggedIn. */
    void result(KZM::OAuth::Result result, const QString &user = QString(), const QString &token = QString(),
        const QString &refreshToken = QString());

private:
    Q_DISABLE_COPY(OAuth)

    void acceptConnections();
    void readRedirect(const QPointer<QTcpSocket> &socket);
    void requestToken(const QString &code, const QPointer<QTcpSocket> &socket);
    void handleTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket);
    QString redirectUri() const;
    void finish();

    Account *_account;
    QTcpServer _server;
    quint16 _port = 0; // kept after the listener closes: the link stays the same for the object's life
    QString _state;
    bool _exchanging = false; // a code is being exchanged; further redirects wait for the outcome
    bool _finished = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::OAuth::Result)
