#include "kestrumoauthcredspage.h"

#include "browsercredsform.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "kestrumwizard.h"
#include "theme.h"
#include "wizardcommon.h"

#include <QApplication>
#include <QClipboard>

namespace KZM {

KestrumOAuthCredsPage::KestrumOAuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _ui(new BrowserCredsForm)
{
    _ui->setupUi(this, QStringLiteral("KestrumOAuthCredsPage"));
    _ui->retranslateUi(this);

    Theme *theme = Theme::instance();
    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupTop), _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Login in your browser")));

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &KestrumOAuthCredsPage::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &KestrumOAuthCredsPage::slotCopyLinkToClipboard);
}

KestrumOAuthCredsPage::~KestrumOAuthCredsPage()
{
    _asyncAuth.reset();
    delete _ui;
}

KestrumWizard *KestrumOAuthCredsPage::kzWizard() const
{
    return qobject_cast<KestrumWizard *>(wizard());
}

void KestrumOAuthCredsPage::initializePage()
{
    KestrumWizard *w = kzWizard();
    if (!w || !w->account())
        return;
    AccountPtr account = w->account();
    account->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    _asyncAuth.reset(new OAuth(account.data(), this));
    connect(_asyncAuth.data(), &OAuth::result, this, &KestrumOAuthCredsPage::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

void KestrumOAuthCredsPage::cleanupPage()
{
    // Not the base's clean-up: the account's credentials are replaced when the page is entered again.
    if (wizard())
        wizard()->show();
    _asyncAuth.reset();
}

void KestrumOAuthCredsPage::asyncAuthResult(OAuth::Result r, const QString &user, const QString &token,
    const QString &refreshToken)
{
    switch (r) {
    case OAuth::NotSupported: {
        // No browser login possible: fall back to user and password.
        KestrumWizard *w = kzWizard();
        if (!w)
            return;
        w->back();
        w->setAuthType(DetermineAuthTypeJob::AuthBasic);
        break;
    }
    case OAuth::Error:
        _ui->errorLabel->show();
        if (wizard())
            wizard()->show();
        break;
    case OAuth::LoggedIn: {
        _token = token;
        _user = user;
        _refreshToken = refreshToken;
        KestrumWizard *w = kzWizard();
        if (w && w->account())
            emit connectToKZUrl(w->account()->url().toString());
        break;
    }
    }
}

int KestrumOAuthCredsPage::nextId() const
{
    return KestrumWizard::Page_AdvancedSetup;
}

void KestrumOAuthCredsPage::setConnected()
{
    if (wizard())
        wizard()->show();
}

AbstractCredentials *KestrumOAuthCredsPage::getCredentials() const
{
    KestrumWizard *w = kzWizard();
    QSslCertificate certificate;
    QSslKey key;
    if (w) {
        certificate = w->clientCertificate;
        key = w->clientKey;
    }
    return new HttpCredentialsGui(_user, _token, _refreshToken, certificate, key);
}

bool KestrumOAuthCredsPage::isComplete() const
{
    // Only the login's result moves the wizard on.
    return false;
}

void KestrumOAuthCredsPage::slotOpenBrowser()
{
    if (_ui->errorLabel)
        _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void KestrumOAuthCredsPage::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        QApplication::clipboard()->setText(_asyncAuth->authorisationLink().toString(QUrl::FullyEncoded));
}

} // namespace KZM
