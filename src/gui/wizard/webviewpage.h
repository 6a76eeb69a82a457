#pragma once

#include <QLoggingCategory>
#include "abstractcredswizardpage.h"

class QLabel;

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiewPage)

class KestrumWizard;
class WebView;

/** Sign-in through the server's login page shown inside the wizard. */
class WebViewPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit WebViewPage(QWidget *parent = nullptr);
    ~WebViewPage() override;

    void initializePage() override;
    int nextId() const override;
    bool isComplete() const override;

    AbstractCredentials *getCredentials() const override;
    void setConnected();

    /** The login-flow address for the typed server address: exactly one "/" before "index.php/login/flow". */
    static QString loginFlowUrl(const QString &serverUrl);

Q_SIGNALS:
    void connectToKZUrl(const QString &url);

private Q_SLOTS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    WebView *webView();

    KestrumWizard *_kzWizard;
    WebView *_webView = nullptr;
    QLabel *_errorLabel;
    QString _user;
    QString _pass;
};

} // namespace KZM
