/*
 * Wizard page that signs in through the server's own login page. initializePage() loads the login
 * address into a WebView that is created on first use; when the login ends, urlCatched() checks
 * the named server, stores user and password, updates the account's address and emits
 * connectToKZUrl(). getCredentials() gives useful credentials only after that. The wizard pointer
 * may be null, and the code that uses it checks for this.
 */
#include "webviewpage.h"

#include "creds/webflowcredentials.h"
#include "guiutility.h"
#include "kestrumwizard.h"
#include "webview.h"
#include "wizardcommon.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QVBoxLayout>

namespace KZM {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _kzWizard(qobject_cast<KestrumWizard *>(parent))
{
    auto *layout = new QVBoxLayout(this);
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    // The error text quotes a host that the login page supplied; as plain text, markup in it is
    // shown literally.
    _errorLabel->setTextFormat(Qt::PlainText);
    WizardCommon::initErrorLabel(_errorLabel);
    layout->addWidget(_errorLabel);
    setLayout(layout);
}

WebView *WebViewPage::webView()
{
    // The web engine starts with its first view: only when the server wants this login.
    if (!_webView) {
        qCInfo(lcWizardWebiewPage) << "Time for a webview!";
        _webView = new WebView(this);
        // Index 0 puts the view above the error label, which the constructor has already added.
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, _webView);
        connect(_webView, &WebView::urlCatched, this, &WebViewPage::urlCatched);
    }
    return _webView;
}

WebViewPage::~WebViewPage() = default;

QString WebViewPage::loginFlowUrl(const QString &serverUrl)
{
    QString url = serverUrl;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + QLatin1String("index.php/login/flow");
}

void WebViewPage::initializePage()
{
    const QString url = loginFlowUrl(_kzWizard ? _kzWizard->kzUrl() : QString());
    qCInfo(lcWizardWebiewPage) << "Url to auth at: " << url;
    _errorLabel->hide();
    // The account comes first: loading can raise a certificate error at once, and without an
    // account the page refuses it.
    webView()->setAccount(_kzWizard ? _kzWizard->account().data() : nullptr);
    webView()->setUrl(QUrl(url));
}

int WebViewPage::nextId() const
{
    return KestrumWizard::Page_AdvancedSetup;
}

// Never complete, so the wizard offers no Next step here; the login's own end moves things on
// through connectToKZUrl().
bool WebViewPage::isComplete() const
{
    return false;
}

// Builds a new object on each call from the last accepted login; without a wizard there is no
// client certificate to add.
AbstractCredentials *WebViewPage::getCredentials() const
{
    if (!_kzWizard)
        return new WebFlowCredentials(_user, _pass);
    return new WebFlowCredentials(_user, _pass, _kzWizard->clientCertificate, _kzWizard->clientKey);
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebiewPage) << "YAY! we are connected!";
}

void WebViewPage::urlCatched(const QString &user, const QString &pass, const QString &host)
{
    qCInfo(lcWizardWebiewPage) << "Got user: " << user << ", server: " << host;
    // Checked before anything is stored, so a refused login leaves the earlier user, password and
    // account address untouched.
    if (_kzWizard && _kzWizard->account() && Utility::isDowngrade(_kzWizard->account()->url(), QUrl(host))) {
        qCWarning(lcWizardWebiewPage) << "Refusing the login: the login page named a plain http address" << host
                                      << "for" << _kzWizard->account()->url().toString();
        _errorLabel->setText(tr("The login page named %1 as the server, which would leave the encrypted connection "
                                "to %2. The login was refused; please check the server's configuration.")
                                 .arg(host, _kzWizard->account()->url().toString()));
        _errorLabel->show();
        return;
    }
    _errorLabel->hide();
    _user = user;
    _pass = pass;
    if (_kzWizard && _kzWizard->account()) {
        // Set before the signal below, so its receivers already find the new address in the
        // account.
        _kzWizard->account()->setUrl(QUrl(host));
        qCInfo(lcWizardWebiewPage) << "URL: " << _kzWizard->field(QStringLiteral("KZUrl")).toString();
    }
    emit connectToKZUrl(host);
}

} // namespace KZM
