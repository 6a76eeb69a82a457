#pragma once

#include "abstractcredswizardpage.h"
#include "creds/flow2auth.h"

namespace KZM {

class BrowserCredsForm;
class KestrumWizard;

/** Sign-in through the browser login flow that issues an app password; moves on once the login was tested. */
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    Flow2AuthCredsPage();
    ~Flow2AuthCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override;

    Flow2Auth *flow() const { return _asyncAuth.data(); }

public Q_SLOTS:
    void asyncAuthResult(KZM::Flow2Auth::Result r, const QString &user, const QString &appPassword);

Q_SIGNALS:
    void connectToKZUrl(const QString &url);

protected Q_SLOTS:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    KestrumWizard *kzWizard() const;

    QString _user;
    QString _appPassword;
    QScopedPointer<Flow2Auth> _asyncAuth;
    BrowserCredsForm *_ui;
};

} // namespace KZM
