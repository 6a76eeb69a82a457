/*
 * Builds the re-login window around one of two login widgets, chosen once in the constructor: the
 * login-flow panel or the embedded web page. Whichever exists forwards its urlCatched signal
 * unchanged through the dialog's own. Closing the window gives up the widget, so the other methods
 * check its pointer before using it.
 */
#include "webflowcredentialsdialog.h"

#include "wizard/flow2authwidget.h"
#include "wizard/webview.h"
#include "wizard/wizardcommon.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace KZM {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _useFlow2(useFlow2)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _layout = new QVBoxLayout(this);
    _infoLabel = new QLabel();
    _layout->addWidget(_infoLabel);

    if (_useFlow2) {
        _flow2AuthWidget = new Flow2AuthWidget(account);
        _layout->addWidget(_flow2AuthWidget);
        connect(_flow2AuthWidget, &Flow2AuthWidget::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    } else {
        _webView = new WebView;
        _webView->setAccount(account);
        _layout->addWidget(_webView);
        connect(_webView, &WebView::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    }

    _errorLabel = new QLabel();
    _errorLabel->hide();
    _layout->addWidget(_errorLabel);
    WizardCommon::initErrorLabel(_errorLabel);

    setLayout(_layout);
}

void WebFlowCredentialsDialog::closeEvent(QCloseEvent *e)
{
    // The hosted widget may still be inside the emission that closes us.
    if (_flow2AuthWidget)
        _flow2AuthWidget->deleteLater();
    if (_webView)
        _webView->deleteLater();
    // Deletion is still pending here; clearing the pointers at once turns a later setUrl() into a
    // no-op and keeps a second close from touching the widgets.
    _flow2AuthWidget = nullptr;
    _webView = nullptr;
    e->accept();
}

void WebFlowCredentialsDialog::setUrl(const QUrl &url)
{
    if (_webView)
        _webView->setUrl(url);
}

void WebFlowCredentialsDialog::setInfo(const QString &msg)
{
    _infoLabel->setText(msg);
}

// Once the panel has been released by a close, the text goes to the dialog's own label even in
// login-flow mode.
void WebFlowCredentialsDialog::setError(const QString &error)
{
    if (_useFlow2 && _flow2AuthWidget) {
        _flow2AuthWidget->setError(error);
        return;
    }
    if (error.isEmpty()) {
        _errorLabel->hide();
    } else {
        _errorLabel->setText(error);
        _errorLabel->show();
    }
}

} // namespace KZM
