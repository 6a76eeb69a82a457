#pragma once

#include "abstractcredswizardpage.h"
#include "creds/oauth.h"

#include <QPointer>

namespace KZM {

class BrowserCredsForm;
class KestrumWizard;

/** Sign-in through the OAuth2 browser login; moves on by itself once the login was tested. */
class KestrumOAuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    KestrumOAuthCredsPage();
    ~KestrumOAuthCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override;

    /** The login in progress; none outside this page. */
    OAuth *oauth() const { return _asyncAuth.data(); }

public Q_SLOTS:
    void asyncAuthResult(KZM::OAuth::Result r, const QString &user, const QString &token, const QString &refreshToken);

Q_SIGNALS:
    void connectToKZUrl(const QString &url);

protected Q_SLOTS:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    KestrumWizard *kzWizard() const;

    QString _user;
    QString _token;
    QString _refreshToken;
    QScopedPointer<OAuth> _asyncAuth;
    BrowserCredsForm *_ui;
};

} // namespace KZM
