/*
 * Obtains a password or OAuth2 tokens from the user. askFromUser() leads through a short timer to
 * a probe of the server, whose answer selects the modal password dialog or an OAuth object that
 * runs the browser login; a login without listener or browser falls back to the dialog. Both ways
 * store their outcome in the inherited password, refresh token and ready flag, persist it and emit
 * asked(). A failure or a cancelled dialog also ends with asked(), so the signal alone does not
 * mean success.
 */
#include "httpcredentialsgui.h"

#include "account.h"
#include "determineauthtypejob.h"
#include "theme.h"
#include "utility.h"

#include <QInputDialog>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "corbelle.sync.credentials.http.gui", QtInfoMsg)

HttpCredentialsGui::HttpCredentialsGui() = default;

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password,
    const QSslCertificate &certificate, const QSslKey &key)
    : HttpCredentials(user, password, certificate, key)
{
}

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
    const QSslCertificate &certificate, const QSslKey &key)
    : HttpCredentials(user, password, certificate, key)
{
    // The parameter hides the inherited member, hence this->. The base constructor takes no
    // refresh token, so it is set afterwards.
    this->refreshToken = refreshToken;
}

HttpCredentialsGui::~HttpCredentialsGui()
{
    setOAuth(nullptr);
}

void HttpCredentialsGui::setOAuth(OAuth *oauth)
{
    // Setting the same object again must not schedule it for deletion. The pointer is replaced at
    // once, so authorisationLink() stops reporting the old login before its object is gone.
    if (_asyncAuth && _asyncAuth != oauth)
        _asyncAuth->deleteLater(); // it may be inside its own result() emission
    _asyncAuth = oauth;
}

void HttpCredentialsGui::askFromUser()
{
    // Bound to this object: nothing runs when the credentials are gone by then.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    // Not a child of these credentials: the probe holds the account, so its own deletion may be what ends
    // the account and with it these credentials; as their child it would then be deleted twice.
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), nullptr);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        if (type == DetermineAuthTypeJob::AuthBasic) {
            // Queued, so that the probe's signal handler returns before the modal dialog starts
            // its own event loop.
            QMetaObject::invokeMethod(this, "showDialog", Qt::QueuedConnection);
        } else if (type == DetermineAuthTypeJob::AuthOAuth) {
            auto oauth = new OAuth(_account, this);
            // Stored and connected before start(), which can emit NotSupported synchronously;
            // asyncAuthResult() then releases the object while start() is still on the stack. The
            // expected user must be set by then too, as start() builds the browser address from
            // it.
            setOAuth(oauth);
            oauth->_expectedUser = _user;
            connect(oauth, &OAuth::result, this, &HttpCredentialsGui::asyncAuthResult);
            connect(oauth, &QObject::destroyed, this, &HttpCredentialsGui::authorisationLinkChanged);
            oauth->start();
            emit authorisationLinkChanged();
        } else {
            qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << int(type);
            emit asked();
        }
    });
    job->start();
}

void HttpCredentialsGui::asyncAuthResult(OAuth::Result result, const QString &user, const QString &accessToken,
    const QString &refreshToken)
{
    switch (result) {
    case OAuth::NotSupported:
        // No listener or no browser: the password dialog is the way left.
        QMetaObject::invokeMethod(this, "showDialog", Qt::QueuedConnection);
        setOAuth(nullptr);
        return;
    case OAuth::Error:
        setOAuth(nullptr);
        emit asked();
        return;
    case OAuth::LoggedIn:
        break;
    }

    if (user != _user)
        qCWarning(lcHttpCredentialsGui) << "ASSERT: the browser login reported another user than" << _user;
    _password = accessToken;
    this->refreshToken = refreshToken;
    _ready = true;
    persist();
    setOAuth(nullptr);
    emit asked();
}

void HttpCredentialsGui::showDialog()
{
    // The label is shown as rich text, so names and error texts are escaped; the app password text
    // goes in as it is because it carries a link.
    QString msg = tr("Please enter %1 password:<br><br>User: %2<br>Account: %3<br>")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(_user),
                          Utility::escape(_account->displayName()));

    const QString reqTxt = requestAppPasswordText(_account);
    if (!reqTxt.isEmpty())
        msg += QLatin1String("<br>") + reqTxt + QLatin1String("<br>");
    if (!keychainErrorText.isEmpty()) {
        msg += QLatin1String("<br>")
            + tr("Reading from keychain failed with error: '%1'").arg(Utility::escape(keychainErrorText))
            + QLatin1String("<br>");
    }

    QInputDialog dialog;
    dialog.setWindowTitle(tr("Enter Password"));
    dialog.setLabelText(msg);
    dialog.setTextValue(lastPassword);
    dialog.setTextEchoMode(QLineEdit::Password);
    if (auto *dialogLabel = dialog.findChild<QLabel *>()) {
        dialogLabel->setOpenExternalLinks(true);
        dialogLabel->setTextFormat(Qt::RichText);
    }

    if (dialog.exec() == QDialog::Accepted) {
        _password = dialog.textValue();
        this->refreshToken.clear(); // a typed password ends OAuth for this account
        _ready = true;
        persist();
    }
    emit asked();
}

QUrl HttpCredentialsGui::authorisationLink() const
{
    return _asyncAuth ? _asyncAuth->authorisationLink() : QUrl();
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    const int version = account->serverVersionInt();
    QString url = account->url().toString();
    // Each path below begins with a slash, so one at the end of the base address would double it.
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);

    // Newest first, because a version 13 server would also pass the tests for 12 and 11. Version
    // 12.0.4, for example, fails the first test and takes the second path.
    if (version >= Account::makeServerVersion(13, 0, 0))
        url += QLatin1String("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        url += QLatin1String("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        url += QLatin1String("/index.php/settings/user/security#security");
    else
        return QString();

    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(url);
}

} // namespace KZM
