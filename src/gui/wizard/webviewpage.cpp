#include "webviewpage.h"

#include "creds/webflowcredentials.h"
#include "kestrumwizard.h"
#include "webview.h"

#include <QLoggingCategory>
#include <QVBoxLayout>

namespace KZM {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _kzWizard(qobject_cast<KestrumWizard *>(parent))
{
    auto *layout = new QVBoxLayout(this);
    setLayout(layout);
}

WebView *WebViewPage::webView()
{
    // The web engine starts with its first view: only when the server wants this login.
    if (!_webView) {
        qCInfo(lcWizardWebiewPage) << "Time for a webview!";
        _webView = new WebView(this);
        layout()->addWidget(_webView);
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
    webView()->setUrl(QUrl(url));
}

int WebViewPage::nextId() const
{
    return KestrumWizard::Page_AdvancedSetup;
}

bool WebViewPage::isComplete() const
{
    return false;
}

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
    _user = user;
    _pass = pass;
    if (_kzWizard && _kzWizard->account()) {
        _kzWizard->account()->setUrl(QUrl(host));
        qCInfo(lcWizardWebiewPage) << "URL: " << _kzWizard->field(QStringLiteral("KZUrl")).toString();
    }
    emit connectToKZUrl(host);
}

} // namespace KZM
