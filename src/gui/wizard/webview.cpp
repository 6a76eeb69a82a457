/*
 * Runs a web login inside a widget and turns its result into a signal carrying user, password and
 * server. WebView builds one profile and hangs the request interceptor and the "cb" handler on it,
 * so both act on whatever the page loads. A navigation first passes WebEnginePage, which lets it
 * load, hands it to the desktop or drops it; one to "cb" goes on to the handler, whose urlCatched
 * WebView forwards. Certificate errors are settled against the account from setAccount(), which
 * therefore has to be set before the first address is loaded.
 */
#include "webview.h"

#include "account.h"
#include "sslerrordialog.h"
#include "utility.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLocale>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

namespace KZM {

Q_LOGGING_CATEGORY(lcWizardWebiew, "gui.wizard.webview", QtInfoMsg)

class Ui_WebView
{
public:
    QGridLayout *gridLayout;
    QVBoxLayout *verticalLayout;
    QProgressBar *progressBar;
    QHBoxLayout *resultLayout;

    // Leaves verticalLayout with the thin progress bar on top and an empty resultLayout under it;
    // the WebView constructor appends the web view below both. Widgets and layouts end up owned by
    // w, so this object only holds plain pointers to them.
    void setupUi(QWidget *w)
    {
        w->setObjectName(QStringLiteral("WebView"));
        w->resize(800, 700);
        w->setMinimumSize(800, 650);
        w->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
        gridLayout = new QGridLayout(w);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        gridLayout->setContentsMargins(0, 0, 0, 0);
        verticalLayout = new QVBoxLayout;
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        progressBar = new QProgressBar(w);
        progressBar->setObjectName(QStringLiteral("progressBar"));
        progressBar->setMaximumHeight(5);
        progressBar->setValue(0);
        progressBar->setTextVisible(false);
        progressBar->setStyleSheet(QStringLiteral("QProgressBar::chunk {\n    background-color: rgba(0, 130, 201, 255);\n}"));
        verticalLayout->addWidget(progressBar);
        resultLayout = new QHBoxLayout;
        resultLayout->setObjectName(QStringLiteral("resultLayout"));
        resultLayout->setSpacing(0);
        verticalLayout->addLayout(resultLayout);
        gridLayout->addLayout(verticalLayout, 1, 0);
    }
};

WebView::WebView(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui_WebView)
{
    _ui->setupUi(this);
    _webview = new QWebEngineView(this);
    // No storage name: nothing of the login (cookies, cache) is written to disk.
    _profile = new QWebEngineProfile(this);
    // Created without a parent, so nothing but the destructor deletes it; that is what lets the
    // destructor choose the moment.
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(this);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    // The default profile is shared by the whole process, so this also changes the user agent of
    // pages that do not use _profile.
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    // The name must match the one given to registerLoginScheme(). The handler has to sit on the
    // profile the page was created with, or the redirect with the login data would not reach it.
    _profile->installUrlSchemeHandler("cb", _schemeHandler);
    _profile->setHttpAcceptLanguage(acceptLanguageFor(QLocale::system().name()));

    _webview->setPage(_page);
    _ui->verticalLayout->addWidget(_webview);

    connect(_webview, &QWebEngineView::loadProgress, _ui->progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
}

WebView::~WebView()
{
    // A page must go before its profile.
    delete _page;
    _page = nullptr;
    // Not a QObject, so it has no parent to delete it; the view, profile, interceptor and handler
    // are children of this widget and go with it.
    delete _ui;
}

void WebView::setUrl(const QUrl &url)
{
    _page->setUrl(url);
}

void WebView::setAccount(Account *account)
{
    _page->setAccount(account);
}

void WebView::registerLoginScheme()
{
    QWebEngineUrlScheme scheme("cb");
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Turns the underscore into the hyphen HTTP expects and adds fallbacks: "de_DE" gives
// "de-DE,en,*", "en_US" gives "en-US,*" because English is already first, and "C", which is no
// language, gives "en,*".
QString WebView::acceptLanguageFor(const QString &localeName)
{
    const QString name = QString(localeName).replace(QLatin1Char('_'), QLatin1Char('-'));
    if (name == QLatin1String("C"))
        return QStringLiteral("en,*");
    if (name.startsWith(QLatin1String("en-")))
        return name + QLatin1String(",*");
    return name + QLatin1String(",en,*");
}

WebViewPageUrlRequestInterceptor::WebViewPageUrlRequestInterceptor(QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent)
{
}

void WebViewPageUrlRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    info.setHttpHeader("OCS-APIREQUEST", "true");
}

WebViewPageUrlSchemeHandler::WebViewPageUrlSchemeHandler(QObject *parent)
    : QWebEngineUrlSchemeHandler(parent)
{
}

// Cuts the path into its fields first and decodes user and password afterwards. The order of the
// fields does not matter, a repeated field keeps its last value, parts with an unknown prefix are
// skipped and a missing user or password stays empty.
WebViewPageUrlSchemeHandler::Login WebViewPageUrlSchemeHandler::parseLoginUrl(const QUrl &url)
{
    QString path = url.path(QUrl::PrettyDecoded);
    path.remove(0, 1); // the leading "/"
    const QStringList parts = path.split(QLatin1Char('&'));

    Login login;
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("server:")))
            login.server = part.mid(7);
        else if (part.startsWith(QLatin1String("user:")))
            login.user = part.mid(5);
        else if (part.startsWith(QLatin1String("password:")))
            login.password = part.mid(9);
    }

    qCDebug(lcWizardWebiew) << "Got raw user from request path: " << login.user;

    // Plus signs must become spaces before the percent decoding: "a+b%2Bc" turns into "a b%2Bc"
    // and then "a b+c". The other way round, the encoded plus would be lost as a space too.
    login.user = login.user.replace(QLatin1Char('+'), QLatin1Char(' '));
    login.password = login.password.replace(QLatin1Char('+'), QLatin1Char(' '));
    login.user = QUrl::fromPercentEncoding(login.user.toUtf8());
    login.password = QUrl::fromPercentEncoding(login.password.toUtf8());

    login.server = login.server.trimmed();
    if (!login.server.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        && !login.server.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        login.server = QLatin1String("https://") + login.server;
    return login;
}

// Reached only because acceptNavigationRequest() lists "cb" among the schemes that stay in the
// page.
void WebViewPageUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob *request)
{
    const Login login = parseLoginUrl(request->requestUrl());
    qCInfo(lcWizardWebiew) << "Got user: " << login.user << ", server: " << login.server;
    // The job stays unanswered: the view keeps showing the last page it loaded.
    emit urlCatched(login.user, login.password, login.server);
}

WebEnginePage::WebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

// The engine passes only the window type here, not the address. The returned page learns the
// address in its own acceptNavigationRequest() and decides there.
QWebEnginePage *WebEnginePage::createWindow(QWebEnginePage::WebWindowType)
{
    // Owned by this page, so that it never outlives the profile the page (and the view) is deleted before.
    return new ExternalWebEnginePage(profile(), this);
}

// Kept in a QPointer: once the account is destroyed it reads as null, and certificateError() then
// refuses as if none had been set.
void WebEnginePage::setAccount(Account *account)
{
    _account = account;
}

bool WebEnginePage::mayLeavePage(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

// Only the query of a mail address is filtered; the recipient in its path stays. A query of
// "subject=Hi&attach=x" comes out as "subject=Hi".
QUrl WebEnginePage::forDesktop(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0)
        return url;
    // Mail programs honour fields of their own, such as one that attaches a local file to the message.
    static const QStringList messageFields = { QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
        QStringLiteral("subject"), QStringLiteral("body") };
    QUrlQuery kept;
    // Names and values are read and written back fully encoded, so an encoded "&" inside a body
    // text does not turn into a separator that starts a new field.
    for (const auto &item : QUrlQuery(url).queryItems(QUrl::FullyEncoded)) {
        if (messageFields.contains(item.first.toLower()))
            kept.addQueryItem(item.first, item.second);
        else
            qCWarning(lcWizardWebiew) << "Leaving out the field" << item.first << "of a mail address of the login page";
    }
    QUrl result = url;
    // A null string removes the query altogether, so no lone "?" is left when every field was
    // dropped.
    result.setQuery(kept.isEmpty() ? QString() : kept.query(QUrl::FullyEncoded));
    return result;
}

// Sorts a navigation three ways: unknown schemes are dropped, mail addresses go to the desktop and
// are not loaded, and the rest is left to the base class. Frames inside the page are treated like
// the main frame.
bool WebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame)
{
    // What the engine loads itself stays in the page; the web engine hands any other scheme to the desktop,
    // which would start a file manager, a terminal or whatever program claims the scheme.
    static const QStringList inPage = { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("cb"),
        QStringLiteral("about"), QStringLiteral("data"), QStringLiteral("blob") };
    if (!mayLeavePage(url) && !inPage.contains(url.scheme().toLower())) {
        qCWarning(lcWizardWebiew) << "Not following a link of the login page:" << url.scheme();
        return false;
    }
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0) {
        // Handed over here, without the fields the engine would pass on as they are.
        QDesktopServices::openUrl(forDesktop(url));
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

namespace {
    // Translates the engine's error into the QSslError that the certificate dialog takes. It only
    // describes the problem; whether the certificate passes is decided in certificateError().
    QSslError::SslError sslErrorOf(const QWebEngineCertificateError &error, const QSslCertificate &certificate)
    {
        switch (error.error()) {
        case QWebEngineCertificateError::CertificateCommonNameInvalid:
            return QSslError::HostNameMismatch;
        case QWebEngineCertificateError::CertificateDateInvalid:
            return QSslError::CertificateExpired;
        case QWebEngineCertificateError::CertificateAuthorityInvalid:
            // The engine reports one error for both cases, so the certificate itself tells a
            // self-signed one from one whose issuer is unknown.
            return certificate.isSelfSigned() ? QSslError::SelfSignedCertificate
                                              : QSslError::UnableToGetLocalIssuerCertificate;
        case QWebEngineCertificateError::CertificateRevoked:
            return QSslError::CertificateRevoked;
        default:
            return QSslError::UnspecifiedError;
        }
    }
}

bool WebEnginePage::certificateError(const QWebEngineCertificateError &certificateError)
{
    const QList<QSslCertificate> chain = certificateError.certificateChain();
    // value(0) yields a null certificate for an empty chain, where at(0) would assert; the null is
    // refused just below.
    const QSslCertificate certificate = chain.value(0);
    if (!_account || certificate.isNull() || !certificateError.isOverridable()) {
        qCWarning(lcWizardWebiew) << "Refusing the certificate of" << certificateError.url().host() << ":"
                                  << certificateError.errorDescription();
        return false;
    }
    // The page where the password is typed: only the certificate this account's user approved.
    if (_account->approvedCerts().contains(certificate))
        return true;

    const QList<QSslError> errors{ QSslError(sslErrorOf(certificateError, certificate), certificate) };
    QList<QSslCertificate> approved;
    // Holds a strong reference for the rest of the method, since _account is only a weak pointer
    // and the account is still needed after the user has answered.
    const AccountPtr account = _account->sharedFromThis();
    if (!SslDialogErrorHandler().handleErrors(errors, QSslConfiguration(), &approved, account))
        return false;
    // Once added, the same certificate is found by the approvedCerts() check above and passes
    // without asking again; the signal announces that the account has changed and needs saving.
    account->addApprovedCerts(approved);
    emit account->wantsAccountSaved(account.data());
    return true;
}

ExternalWebEnginePage::ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

// This is where the address of a new window first becomes known. The answer is false in both
// branches, so the page stays empty whether or not the desktop took the link.
bool ExternalWebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType, bool)
{
    if (WebEnginePage::mayLeavePage(url))
        QDesktopServices::openUrl(WebEnginePage::forDesktop(url));
    else
        qCWarning(lcWizardWebiew) << "Not handing a link of the login page to the desktop:" << url.scheme();
    return false;
}

} // namespace KZM
