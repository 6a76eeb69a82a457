#include "kestrumwizard.h"

#include "abstractcredswizardpage.h"
#include "flow2authcredspage.h"
#include "kestrumadvancedsetuppage.h"
#include "kestrumhttpcredspage.h"
#include "kestrumoauthcredspage.h"
#include "kestrumsetuppage.h"
#include "kestrumwizardresultpage.h"
#include "theme.h"
#include "webviewpage.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcWizard, "corbelle.gui.wizard", QtInfoMsg)

KestrumWizard::KestrumWizard(QWidget *parent)
    : QWizard(parent)
    , _setupPage(new KestrumSetupPage(this))
    , _httpCredsPage(new KestrumHttpCredsPage(this))
    , _browserCredsPage(new KestrumOAuthCredsPage)
    , _flow2CredsPage(new Flow2AuthCredsPage)
    , _advancedSetupPage(new KestrumAdvancedSetupPage)
    , _resultPage(new KestrumWizardResultPage)
    , _webViewPage(new WebViewPage(this))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_ServerSetup, _setupPage);
    setPage(Page_HttpCreds, _httpCredsPage);
    setPage(Page_OAuthCreds, _browserCredsPage);
    setPage(Page_Flow2AuthCreds, _flow2CredsPage);
    setPage(Page_AdvancedSetup, _advancedSetupPage);
    setPage(Page_Result, _resultPage);
    setPage(Page_WebView, _webViewPage);

    connect(this, &QDialog::finished, this, &KestrumWizard::basicSetupFinished);
    setWizardStyle(QWizard::ModernStyle);
    connect(this, &QWizard::currentIdChanged, this, &KestrumWizard::slotCurrentPageChanged);
    connect(_setupPage, &KestrumSetupPage::determineAuthType, this, &KestrumWizard::determineAuthType);
    connect(_httpCredsPage, &KestrumHttpCredsPage::connectToKZUrl, this, &KestrumWizard::connectToKZUrl);
    connect(_browserCredsPage, &KestrumOAuthCredsPage::connectToKZUrl, this, &KestrumWizard::connectToKZUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToKZUrl, this, &KestrumWizard::connectToKZUrl);
    connect(_webViewPage, &WebViewPage::connectToKZUrl, this, &KestrumWizard::connectToKZUrl);
    connect(_advancedSetupPage, &KestrumAdvancedSetupPage::createLocalAndRemoteFolders,
        this, &KestrumWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &KestrumWizard::skipFolderConfiguration);
    connect(_advancedSetupPage, &QWizardPage::completeChanged, this, &KestrumWizard::keepBackDisabledAfterBrowserLogin);

    Theme *theme = Theme::instance();
    setWindowTitle(tr("%1 Connection Wizard").arg(theme->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    setPixmap(QWizard::BannerPixmap, theme->wizardHeaderBanner());
    setPixmap(QWizard::LogoPixmap, theme->wizardHeaderLogo());
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoBackButtonOnLastPage);
    setOption(QWizard::NoCancelButton);
    setTitleFormat(Qt::RichText);
    setSubTitleFormat(Qt::RichText);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
}

KestrumWizard::~KestrumWizard() = default;

bool KestrumWizard::event(QEvent *event)
{
    const bool result = QWizard::event(event);
    // A page's texts changed what it needs.
    if (event->type() == QEvent::LayoutRequest)
        fitBannerToPage();
    return result;
}

void KestrumWizard::fitBannerToPage()
{
    // The window is exactly as wide as the header, and the header as wide as its banner: a page wider than the
    // banner would have its texts cut.
    const QPixmap banner = pixmap(QWizard::BannerPixmap);
    const int missing = sizeHint().width() - maximumWidth();
    if (banner.isNull() || missing <= 0)
        return;
    setPixmap(QWizard::BannerPixmap, banner.scaled(banner.width() + missing, banner.height()));
}

void KestrumWizard::setAccount(AccountPtr account)
{
    _account = account;
}

AccountPtr KestrumWizard::account() const
{
    return _account;
}

void KestrumWizard::setKZUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

QString KestrumWizard::kzUrl() const
{
    return field(QStringLiteral("KZUrl")).toString().simplified();
}

QString KestrumWizard::localFolder() const
{
    return _advancedSetupPage->localFolder();
}

QStringList KestrumWizard::selectiveSyncBlacklist() const
{
    return _advancedSetupPage->selectiveSyncBlacklist();
}

bool KestrumWizard::isConfirmBigFolderChecked() const
{
    return _advancedSetupPage->isConfirmBigFolderChecked();
}

void KestrumWizard::enableFinishOnResultWidget(bool enable)
{
    _resultPage->setComplete(enable);
}

void KestrumWizard::setRemoteFolder(const QString &remoteFolder)
{
    _advancedSetupPage->setRemoteFolder(remoteFolder);
    _resultPage->setRemoteFolder(remoteFolder);
}

void KestrumWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcWizard) << "Current Wizard page changed to " << id;

    if (id == Page_ServerSetup)
        emit clearPendingRequests();

    if (id == Page_Result) {
        disconnect(this, &QDialog::finished, this, &KestrumWizard::basicSetupFinished);
        emit basicSetupFinished(QDialog::Accepted);
        appendToConfigurationLog(QString());
        // The result page is the end: the dialog closes as soon as it is reached.
        done(QDialog::Accepted);
    }

    setOption(QWizard::HaveCustomButton1, id == Page_AdvancedSetup);

    if (id == Page_AdvancedSetup)
        keepBackDisabledAfterBrowserLogin();
}

void KestrumWizard::keepBackDisabledAfterBrowserLogin()
{
    // A browser login cannot be taken back; QWizard re-enables Back whenever the page's completeness changes,
    // so this runs again then.
    if (currentId() != Page_AdvancedSetup
        || (_credentialsPage != _browserCredsPage && _credentialsPage != _flow2CredsPage))
        return;
    if (QAbstractButton *back = button(QWizard::BackButton))
        back->setEnabled(false);
}

void KestrumWizard::successfulStep()
{
    const int id = currentId();
    switch (id) {
    case Page_HttpCreds:
        _httpCredsPage->setConnected();
        break;
    case Page_OAuthCreds:
        _browserCredsPage->setConnected();
        break;
    case Page_Flow2AuthCreds:
        _flow2CredsPage->setConnected();
        break;
    case Page_WebView:
        _webViewPage->setConnected();
        break;
    case Page_AdvancedSetup:
        _advancedSetupPage->directoriesCreated();
        break;
    case Page_ServerSetup:
    case Page_Result:
        qCWarning(lcWizard, "Should not happen at this stage.");
        break;
    default:
        break;
    }
    next();
}

void KestrumWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _setupPage->setAuthType(type);
    switch (type) {
    case DetermineAuthTypeJob::AuthOAuth:
        _credentialsPage = _browserCredsPage;
        break;
    case DetermineAuthTypeJob::AuthFlow2:
        _credentialsPage = _flow2CredsPage;
        break;
    case DetermineAuthTypeJob::AuthWebFlow:
        _credentialsPage = _webViewPage;
        break;
    default:
        _credentialsPage = _httpCredsPage;
        break;
    }
    next();
}

void KestrumWizard::displayError(const QString &msg, bool retryHTTPonly)
{
    switch (currentId()) {
    case Page_ServerSetup:
        _setupPage->setErrorString(msg, retryHTTPonly);
        break;
    case Page_HttpCreds:
        _httpCredsPage->setErrorString(msg);
        break;
    case Page_AdvancedSetup:
        _advancedSetupPage->setErrorString(msg);
        break;
    default:
        break;
    }
}

void KestrumWizard::appendToConfigurationLog(const QString &msg, LogType)
{
    _setupLog << msg;
    qCDebug(lcWizard) << "Setup-Log: " << msg;
}

AbstractCredentials *KestrumWizard::getCredentials() const
{
    if (_credentialsPage)
        return _credentialsPage->getCredentials();
    return nullptr;
}

} // namespace KZM
