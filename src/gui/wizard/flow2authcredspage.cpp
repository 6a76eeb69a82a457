/*
 * Runs the browser login inside the setup wizard and hands the resulting credentials on. Entering
 * the page creates a Flow2Auth for the wizard's account and starts it; its result arrives queued
 * in asyncAuthResult, which shows an error or stores the user and app password and emits
 * connectToKZUrl. From then on getCredentials can build credentials from the stored pair. Going
 * back drops both the flow and the pair.
 */
#include "flow2authcredspage.h"

#include "browsercredsform.h"
#include "creds/webflowcredentials.h"
#include "kestrumwizard.h"
#include "theme.h"
#include "wizardcommon.h"

#include <QApplication>
#include <QClipboard>

namespace KZM {

Flow2AuthCredsPage::Flow2AuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _ui(new BrowserCredsForm)
{
    _ui->setupUi(this, QStringLiteral("Flow2AuthCredsPage"));
    _ui->retranslateUi(this);
    setWindowTitle(tr("Browser Authentication"));
    QFont copyFont = _ui->copyLinkButton->font();
    copyFont.setFamily(QStringLiteral("Segoe UI"));
    _ui->copyLinkButton->setFont(copyFont);

    Theme *theme = Theme::instance();
    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupTop), _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Login in your browser (Login Flow v2)")));

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthCredsPage::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthCredsPage::slotCopyLinkToClipboard);
}

Flow2AuthCredsPage::~Flow2AuthCredsPage()
{
    // The flow is a child of the page and is also held by the scoped pointer. Deleting it here
    // removes it from the page's children, so QObject's destructor does not delete it a second
    // time.
    _asyncAuth.reset();
    delete _ui;
}

KestrumWizard *Flow2AuthCredsPage::kzWizard() const
{
    return qobject_cast<KestrumWizard *>(wizard());
}

void Flow2AuthCredsPage::initializePage()
{
    KestrumWizard *w = kzWizard();
    if (!w || !w->account())
        return;
    _asyncAuth.reset(new Flow2Auth(w->account().data(), this));
    // A new account: the server's own address replaces the one the user typed.
    _asyncAuth->setAdoptServerAddress(true);
    // Queued, so the handler runs from the event loop and not inside the flow's own emit; a
    // reaction that deletes the flow then does not pull it away under its running code.
    connect(_asyncAuth.data(), &Flow2Auth::result, this, &Flow2AuthCredsPage::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

void Flow2AuthCredsPage::cleanupPage()
{
    if (wizard())
        wizard()->show();
    _asyncAuth.reset();
    _appPassword.clear();
    _user.clear();
}

void Flow2AuthCredsPage::asyncAuthResult(Flow2Auth::Result r, const QString &user, const QString &appPassword)
{
    switch (r) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        // A queued result can still be delivered after cleanupPage has deleted the flow, hence the
        // null check before its error text is read.
        _ui->errorLabel->setText(_asyncAuth && !_asyncAuth->errorString().isEmpty()
                ? _asyncAuth->errorString()
                : tr("An error occurred while connecting. Please try again."));
        _ui->errorLabel->show();
        if (wizard())
            wizard()->show();
        break;
    case Flow2Auth::LoggedIn: {
        // Stored before the signal goes out, because a receiver may call getCredentials straight
        // away.
        _user = user;
        _appPassword = appPassword;
        KestrumWizard *w = kzWizard();
        if (w && w->account())
            emit connectToKZUrl(w->account()->url().toString());
        break;
    }
    }
}

int Flow2AuthCredsPage::nextId() const
{
    return KestrumWizard::Page_AdvancedSetup;
}

void Flow2AuthCredsPage::setConnected()
{
    if (wizard())
        wizard()->show();
}

// The caller owns the returned object.
AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    KestrumWizard *w = kzWizard();
    if (!w)
        return new WebFlowCredentials(_user, _appPassword);
    return new WebFlowCredentials(_user, _appPassword, w->clientCertificate, w->clientKey, w->clientCaCertificates);
}

bool Flow2AuthCredsPage::isComplete() const
{
    // Next stays disabled, so a click cannot skip the login. QWizard::next() called from code asks
    // validatePage() and is not held up by this.
    return false;
}

void Flow2AuthCredsPage::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthCredsPage::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        QApplication::clipboard()->setText(_asyncAuth->authorisationLink().toString(QUrl::FullyEncoded));
}

} // namespace KZM
