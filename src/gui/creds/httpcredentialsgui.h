#pragma once

#include "creds/oauth.h"
#include "httpcredentials.h"

#include <QPointer>

namespace KZM {

/**
 * The program's password and OAuth2 credentials: asking the user means probing which sign-in the server
 * offers, then showing a password dialog or running the OAuth2 browser login. GUI thread only.
 */
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    /** Empty credentials, not ready; the factory's kind. */
    HttpCredentialsGui();
    /** Ready credentials from the password page. */
    HttpCredentialsGui(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey());
    /** Ready OAuth2 credentials: @p password is the access token. */
    HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
        const QSslCertificate &certificate, const QSslKey &key);
    ~HttpCredentialsGui() override;

    /** Starts the question 100 ms later and returns; it ends with asked(). */
    void askFromUser() override;

    /** The address the running browser login opened; empty when none runs. */
    QUrl authorisationLink() const;

    /** Rich text with the link to the server page that issues app passwords; empty for servers before 11. */
    static QString requestAppPasswordText(const Account *account);

Q_SIGNALS:
    /** A browser login started, or its object went away. */
    void authorisationLinkChanged();

private Q_SLOTS:
    void askFromUserAsync();
    void asyncAuthResult(KZM::OAuth::Result result, const QString &user, const QString &accessToken,
        const QString &refreshToken);
    void showDialog();

private:
    Q_DISABLE_COPY(HttpCredentialsGui)

    void setOAuth(OAuth *oauth);

    QPointer<OAuth> _asyncAuth; // owned; released with deleteLater, never on the spot
};

} // namespace KZM
