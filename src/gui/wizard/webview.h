#pragma once

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

class Account;

class Ui_WebView;
class WebEnginePage;
class WebViewPageUrlRequestInterceptor;
class WebViewPageUrlSchemeHandler;

/**
 * The server's own login page, embedded: a private, memory-only web profile whose requests all carry the
 * OCS header, and a handler for the "cb" scheme through which the page hands back server, user and password.
 */
class WebView : public QWidget
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    void setUrl(const QUrl &url);
    /**
     * The account whose approved certificates the login page may present (not owned; may go away). Without
     * one, a certificate the system does not trust is refused.
     */
    void setAccount(Account *account);

    /** Registers the "cb" scheme with the web engine; call before the application object exists. */
    static void registerLoginScheme();

    /** Accept-Language for a locale name such as "de_DE" or "C". */
    static QString acceptLanguageFor(const QString &localeName);

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    Ui_WebView *_ui;
    QWebEngineView *_webview;
    QWebEngineProfile *_profile;
    WebEnginePage *_page;
    WebViewPageUrlRequestInterceptor *_interceptor;
    WebViewPageUrlSchemeHandler *_schemeHandler;
};

/** Adds the OCS header to every request of the embedded login. */
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    explicit WebViewPageUrlRequestInterceptor(QObject *parent = nullptr);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};

/** Catches the login page's "cb:" redirect that carries server, user and password. */
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    struct Login
    {
        QString server;
        QString user;
        QString password;
    };

    explicit WebViewPageUrlSchemeHandler(QObject *parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob *request) override;

    /** What a "cb" URL carries: "server:", "user:" and "password:" parts of its path, split at "&". */
    static Login parseLoginUrl(const QUrl &url);

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

/**
 * The login page: a certificate the system does not trust passes only when the user approved it for the
 * account, silently when that happened before and otherwise through the untrusted-certificate dialog. New
 * windows go to the browser. Of the links the page follows itself, only web and "mailto:" addresses may
 * leave it for the desktop; links of any other scheme the web engine does not load itself are ignored.
 */
class WebEnginePage : public QWebEnginePage
{
public:
    WebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);
    void setAccount(Account *account);

    /** True for the addresses a login page may hand to the desktop: http, https and mailto. */
    static bool mayLeavePage(const QUrl &url);
    /**
     * What of @p url goes to the desktop: a web address as it is, a mail address with only the fields that fill
     * a message (to, cc, bcc, subject, body), none that would attach a file.
     */
    static QUrl forDesktop(const QUrl &url);

protected:
    QWebEnginePage *createWindow(QWebEnginePage::WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError &certificateError) override;
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;

private:
    QPointer<Account> _account;
};

/**
 * A page for a new window: every link it would load goes to the desktop instead, when
 * WebEnginePage::mayLeavePage() allows it; nothing is ever loaded in it.
 */
class ExternalWebEnginePage : public QWebEnginePage
{
public:
    ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
};

} // namespace KZM
