/*
 * Starts a browser login for an existing account as soon as the panel is built and passes the
 * outcome to its owner. The result comes back queued: a login is stored and sent out through
 * urlCatched, a failure appears in the error line, which the owner can also write through
 * setError. The buttons act on the running flow, and destroying the panel ends it.
 */
#include "flow2authwidget.h"

#include "theme.h"
#include "ui_flow2authwidget.h"
#include "wizard/wizardcommon.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcFlow2AuthWidget, "gui.wizard.flow2authwidget", QtInfoMsg)

Flow2AuthWidget::Flow2AuthWidget(Account *account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _ui(new Ui_Flow2AuthWidget)
{
    _ui->setupUi(this);

    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    Theme *theme = Theme::instance();
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupTop), _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
    WizardCommon::initErrorLabel(_ui->errorLabel);

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    delete _asyncAuth;
    _asyncAuth = new Flow2Auth(_account, this);
    // The flow starts within the constructor, so queued delivery matters: even an immediate result
    // waits for the event loop, and the owner has time to connect to urlCatched.
    connect(_asyncAuth.data(), &Flow2Auth::result, this, &Flow2AuthWidget::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // No poll and no result after this point.
    delete _asyncAuth;
    _appPassword.clear();
    _user.clear();
    delete _ui;
}

void Flow2AuthWidget::asyncAuthResult(Flow2Auth::Result r, const QString &user, const QString &appPassword)
{
    switch (r) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        // The flow's own message is preferred; the general text covers an empty one or a flow that
        // is already gone.
        _ui->errorLabel->setText(_asyncAuth && !_asyncAuth->errorString().isEmpty()
                ? _asyncAuth->errorString()
                : tr("An error occurred while connecting. Please try again."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _user = user;
        _appPassword = appPassword;
        emit urlCatched(_user, _appPassword, QString());
        break;
    }
}

void Flow2AuthWidget::setError(const QString &error)
{
    if (error.isEmpty()) {
        _ui->errorLabel->hide();
    } else {
        _ui->errorLabel->setText(error);
        _ui->errorLabel->show();
    }
}

void Flow2AuthWidget::slotOpenBrowser()
{
    // Takes away the message of the earlier attempt, so that an error seen afterwards belongs to
    // the new one.
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    if (_asyncAuth)
        QGuiApplication::clipboard()->setText(_asyncAuth->authorisationLink().toString(QUrl::FullyEncoded));
}

} // namespace KZM
