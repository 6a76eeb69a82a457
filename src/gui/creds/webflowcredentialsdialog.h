#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QVBoxLayout;

namespace KZM {

class Account;
class Flow2AuthWidget;
class WebView;

/**
 * The small window in which a browser-login account signs in again: an explanation, the Login Flow v2 panel
 * (or, for servers with the older web login, the server's login page embedded) and an error line. Not modal;
 * nothing owns it but whoever keeps the pointer.
 */
class WebFlowCredentialsDialog : public QDialog
{
    Q_OBJECT
public:
    /** @p account (not owned) goes to the panel, which starts its login at once in login-flow mode. */
    WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent = nullptr);

    /** Loads @p url into the embedded login page; nothing in login-flow mode. */
    void setUrl(const QUrl &url);
    void setInfo(const QString &msg);
    /** In login-flow mode the panel shows it; otherwise the error line, hidden for an empty text. */
    void setError(const QString &error);

    bool usesLoginFlow() const { return _useFlow2; }

Q_SIGNALS:
    /** A login reported user, app password and server (the panel reports no server). */
    void urlCatched(const QString &user, const QString &pass, const QString &host);

protected:
    void closeEvent(QCloseEvent *e) override;

private:
    bool _useFlow2;
    Flow2AuthWidget *_flow2AuthWidget = nullptr;
    WebView *_webView = nullptr;
    QLabel *_errorLabel;
    QLabel *_infoLabel;
    QVBoxLayout *_layout;
};

} // namespace KZM
