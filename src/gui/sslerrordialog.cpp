/*
 * Decides whether a request that failed TLS verification may go on. handleErrors() lets a dialog
 * object sort the errors first and shows it only when the account's approvals do not cover them.
 * Open questions sit in one shared list, so a second request about the same certificate waits for
 * the first answer instead of asking again. checkFailingCertsKnown() has to run before
 * unknownCerts() or trustConnection() mean anything, because it fills the certificate list and the
 * view. The list holds plain pointers to dialogs on the stack, so each is taken out before its
 * call returns.
 */
#include "sslerrordialog.h"
#include "ui_sslerrordialog.h"

#include "utility.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>

namespace KZM {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "corbelle.gui.sslerrordialog", QtInfoMsg)

QString Utility::escape(const QStringList &values)
{
    // Joining comes first, so the QString overload escapes the whole text once: "a" and "b" reach
    // it as "a;b".
    return escape(values.join(QLatin1Char(';')));
}

namespace {
    // The questions on screen; at most one per account and certificate.
    QList<SslErrorDialog *> &openQuestions()
    {
        // Built on first use and shared by all calls. It owns nothing and has no lock, so it
        // relies on all calls coming from the GUI thread.
        static QList<SslErrorDialog *> questions;
        return questions;
    }

    // One shared certificate is enough for a match: with {A, B} on screen, a request that fails on
    // {B, C} gets that question back and has to deal with C later. An empty certs list matches
    // nothing, so errors that name no certificate never wait for another question.
    SslErrorDialog *questionAbout(const AccountPtr &account, const QList<QSslCertificate> &certs)
    {
        for (SslErrorDialog *question : qAsConst(openQuestions())) {
            const QList<QSslCertificate> asked = question->unknownCerts();
            if (question->account() == account
                && std::any_of(certs.cbegin(), certs.cend(), [&](const QSslCertificate &c) { return asked.contains(c); }))
                return question;
        }
        return nullptr;
    }

    // Waits in a nested event loop for the user's answer to @p question; true when it trusts its certificates.
    bool waitForAnswer(SslErrorDialog *question)
    {
        // The loop below runs arbitrary events, so the dialog may be gone when it ends; the
        // guarded pointer is then null and the answer counts as no.
        QPointer<SslErrorDialog> answered = question;
        QEventLoop loop;
        QObject::connect(question, &QDialog::finished, &loop, &QEventLoop::quit);
        // Without this connection, a dialog destroyed before it is finished would leave the loop
        // running for good.
        QObject::connect(question, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
        return answered && answered->result() == QDialog::Accepted && answered->trustConnection();
    }
}

// On success certs receives what the user newly trusted, which is an empty list when the approvals
// covered everything. On refusal it returns false and leaves certs untouched.
bool SslDialogErrorHandler::handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
    QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(configuration)
    if (!certs) {
        qCCritical(lcSslErrorDialog) << "Certs parameter required but is NULL!";
        return false;
    }

    // Created even if no question follows, since it also does the checking; it stays invisible
    // until exec().
    SslErrorDialog dialog(account);
    if (dialog.checkFailingCertsKnown(errors)) {
        *certs = dialog.unknownCerts();
        return true;
    }

    // One question per account and certificate at a time: a request that meets a certificate the user is being
    // asked about waits for that answer and takes it; what it has besides is asked about afterwards.
    QList<QSslCertificate> trustedMeanwhile;
    // Each round settles one open question. Say the errors name A, B and no certificate, and A is
    // being asked about: after a yes, B and the nameless error remain. If B is on screen elsewhere
    // by then, the loop waits again; otherwise this dialog asks about both.
    while (SslErrorDialog *asking = questionAbout(account, dialog.unknownCerts())) {
        qCInfo(lcSslErrorDialog) << "A request to" << account->url().host()
                                 << "waits for the answer about its certificate";
        // Copied before the wait, because the other dialog may no longer exist afterwards.
        const QList<QSslCertificate> asked = asking->unknownCerts();
        if (!waitForAnswer(asking))
            return false;
        trustedMeanwhile += asked;
        // Errors without a certificate always stay in the rest, as no answer about a certificate
        // can cover them.
        QList<QSslError> rest;
        for (const QSslError &error : qAsConst(errors)) {
            if (error.certificate().isNull() || !trustedMeanwhile.contains(error.certificate()))
                rest.append(error);
        }
        errors = rest;
        // Checks again with the shorter list, which also rebuilds the view, so the user is not
        // asked twice about what was just trusted. Approvals are read afresh from the account
        // here.
        if (dialog.checkFailingCertsKnown(errors)) {
            *certs = trustedMeanwhile + dialog.unknownCerts();
            return true;
        }
    }

    // Listed only just before exec(), so requests handled while the dialog is open can find it and
    // wait.
    openQuestions().append(&dialog);
    // Answered, it is no question any more, although the call that waits for it may return only later.
    QObject::connect(&dialog, &QDialog::finished, [&dialog] { openQuestions().removeAll(&dialog); });
    const bool trusted = dialog.exec() == QDialog::Accepted && dialog.trustConnection();
    // Removing it a second time does no harm, and it makes sure that no pointer to this stack
    // object outlives the call.
    openQuestions().removeAll(&dialog);
    if (!trusted)
        return false;
    *certs = trustedMeanwhile + dialog.unknownCerts();
    return true;
}

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SslErrorDialog)
    , _account(account)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);
    setWindowTitle(tr("Untrusted Certificate"));

    QPushButton *okButton = _ui->_dialogButtonBox->button(QDialogButtonBox::Ok);
    // Matches the unticked box at the start; unticking later disables the button again, as clicked
    // passes on the new state.
    okButton->setEnabled(false);
    // Only the user's own tick enables OK; nothing else may turn an unknown certificate into a trusted one.
    connect(_ui->_cbTrustConnect, &QAbstractButton::clicked, okButton, &QWidget::setEnabled);
    okButton->setDefault(true);
    connect(_ui->_dialogButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_ui->_dialogButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SslErrorDialog::~SslErrorDialog()
{
    // Frees only the structure of widget pointers; the widgets are children of the dialog and go
    // with it.
    delete _ui;
}

QString SslErrorDialog::styleSheet() const
{
    return QStringLiteral("#cert {margin-left: 5px;} "
                          "#ca_error { color:#a00011; margin-left:5px; margin-right:5px; }"
                          "#ca_error p { margin-top: 2px; margin-bottom:2px; }"
                          "#ccert { margin-left: 5px; }"
                          "#issuer { margin-left: 5px; }"
                          "tt { font-size: small; }");
}

bool SslErrorDialog::checkFailingCertsKnown(const QList<QSslError> &errors)
{
    // Starts from nothing on each call, so a repeated check does not carry over certificates from
    // the one before.
    _unknownCerts.clear();
    QStringList errorStrings;
    const QList<QSslCertificate> approved = _account->approvedCerts();

    // Finds out what is unknown. If B fails twice, the first error adds it and the second is
    // skipped as a repeat. An error without a certificate adds a string but no certificate, so it
    // forces a question even when the approvals cover all the others.
    for (const QSslError &error : errors) {
        const QSslCertificate cert = error.certificate();
        // A missing certificate is never one the user approved.
        if (!cert.isNull() && (approved.contains(cert) || _unknownCerts.contains(cert)))
            continue;
        errorStrings << error.errorString();
        if (!cert.isNull())
            _unknownCerts.append(cert);
    }

    // An empty errors list also ends here. The view is left alone, as there is nothing to show.
    if (errorStrings.isEmpty()) {
        _allTrusted = true;
        return true;
    }

    QString msg = QStringLiteral("<html><head>"
                                 "<link rel='stylesheet' type='text/css' href='format.css'>"
                                 "</head><body>");
    const QString host = _account->url().host();
    msg += QStringLiteral("<h3>") + tr("Cannot connect securely to <i>%1</i>:").arg(Utility::escape(host))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ca_errors\">");

    // Errors that name no certificate are shown too: the user must see everything the tick would accept.
    QString orphanErrors;
    for (const QSslError &error : errors) {
        if (error.certificate().isNull())
            orphanErrors += QStringLiteral("<p>") + Utility::escape(error.errorString()) + QStringLiteral("</p>");
    }
    if (!orphanErrors.isEmpty())
        msg += QStringLiteral("<div id=\"ca_error\">") + orphanErrors + QStringLiteral("</div>");

    for (const QSslCertificate &cert : qAsConst(_unknownCerts)) {
        msg += QStringLiteral("<div id=\"ca_error\">");
        // Goes through the full error list again, so the repeated errors skipped while collecting
        // are shown as well: both failures of B appear above its details.
        for (const QSslError &error : errors) {
            if (error.certificate() == cert)
                msg += QStringLiteral("<p>") + Utility::escape(error.errorString()) + QStringLiteral("</p>");
        }
        msg += QStringLiteral("</div>");
        msg += certDiv(cert);
        if (_unknownCerts.count() > 1)
            msg += QStringLiteral("<hr/>");
    }
    msg += QStringLiteral("</div></body></html>");

    // Owned by the view, which goes with the dialog.
    auto *doc = new QTextDocument(_ui->_tbErrors);
    // Has to come before setHtml(), which looks up the linked "format.css" among the document's
    // resources while it reads the HTML.
    doc->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")), styleSheet());
    doc->setHtml(msg);
    _ui->_tbErrors->setDocument(doc);
    _ui->_tbErrors->show();
    return false;
}

QString SslErrorDialog::certDiv(QSslCertificate cert) const
{
    // The placeholder is already HTML, so values are escaped before they get here; escaping the
    // result instead would show "&lt;" literally.
    const auto orNotSpecified = [](const QString &value) {
        return value.isEmpty() ? tr("&lt;not specified&gt;") : value;
    };

    QString msg;
    msg += QStringLiteral("<div id=\"cert\">");
    msg += QStringLiteral("<h3>") + tr("with Certificate %1").arg(Utility::escape(cert.subjectInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");

    msg += QStringLiteral("<div id=\"ccert\">");
    // Certificate fields are text from the other side and may hold several values, hence the list
    // overload of escape() on each one before it enters the HTML.
    const QStringList subject = {
        tr("Organization: %1").arg(orNotSpecified(Utility::escape(cert.subjectInfo(QSslCertificate::Organization)))),
        tr("Unit: %1").arg(orNotSpecified(Utility::escape(cert.subjectInfo(QSslCertificate::OrganizationalUnitName)))),
        tr("Country: %1").arg(orNotSpecified(Utility::escape(cert.subjectInfo(QSslCertificate::CountryName)))),
    };
    msg += QStringLiteral("<p>") + subject.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");

    msg += QStringLiteral("<p>");
    // SHA-1 certificates were phased out in 2016; the SHA-1 fingerprint only helps to recognise older ones.
    if (cert.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC)) {
        // The limit itself is excluded: a certificate effective from 2016-01-01 00:00 UTC gets no
        // SHA-1 line, one effective a second earlier does.
        msg += tr("Fingerprint (SHA1): <tt>%1</tt>")
                   .arg(Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), true))
            + QStringLiteral("<br/>");
    }
    msg += tr("Fingerprint (SHA-256): <tt>%1</tt>")
               .arg(Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha256).toHex(), true))
        + QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-512): <tt>%1</tt>")
               .arg(Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha512).toHex(), true))
        + QStringLiteral("<br/>");
    msg += QStringLiteral("<br/>");
    msg += tr("Effective Date: %1").arg(cert.effectiveDate().toString(Qt::TextDate)) + QStringLiteral("<br/>");
    msg += tr("Expiration Date: %1").arg(cert.expiryDate().toString(Qt::TextDate));
    msg += QStringLiteral("</p>");
    msg += QStringLiteral("</div>");

    msg += QStringLiteral("<h3>") + tr("Issuer: %1").arg(Utility::escape(cert.issuerInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"issuer\">");
    const QStringList issuer = {
        tr("Organization: %1").arg(Utility::escape(cert.issuerInfo(QSslCertificate::Organization))),
        tr("Unit: %1").arg(Utility::escape(cert.issuerInfo(QSslCertificate::OrganizationalUnitName))),
        tr("Country: %1").arg(Utility::escape(cert.issuerInfo(QSslCertificate::CountryName))),
    };
    msg += QStringLiteral("<p>") + issuer.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("</div>");
    return msg;
}

// After a check that found nothing unknown, the box was never shown and its state does not count.
// Otherwise the tick decides; callers test for Accepted first, so a ticked box in a cancelled
// dialog is not taken as trust.
bool SslErrorDialog::trustConnection()
{
    if (_allTrusted)
        return true;
    const bool stat = _ui->_cbTrustConnect->checkState() == Qt::Checked;
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << stat;
    return stat;
}

} // namespace KZM
