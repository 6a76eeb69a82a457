/*
 * Shows on a tool button whether the account's connection is encrypted, and in its menu the
 * details of the session and its certificates. updateAccountState() sets icon and tooltip and
 * remembers the account state; slotUpdateMenu() reads that state each time the menu is about to
 * show and builds the content anew. For https it picks the certificates worth showing and has
 * buildCertMenu() make one sub-menu for each. Certificate text ends up in rich text, so it is
 * escaped on the way.
 */
#include "sslbutton.h"

#include "account.h"
#include "accountstate.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslConfiguration>
#include <QWidgetAction>

namespace KZM {

Q_LOGGING_CATEGORY(lcSsl, "corbelle.gui.ssl", QtInfoMsg)

namespace {

    // Makes one table row, or nothing for an empty value, so absent certificate fields leave no
    // blank line. Both arguments go in as HTML: the caller has to escape the value, and may
    // therefore pass line breaks as tags.
    QString addCertDetailsField(const QString &key, const QString &value)
    {
        if (value.isEmpty())
            return QString();
        return QLatin1String("<tr><td style=\"vertical-align: top;\"><b>") + key
            + QLatin1String("</b></td><td style=\"vertical-align: bottom;\">") + value + QLatin1String("</td></tr>");
    }

    // Compares names only, common name and organizational unit of issuer and subject; no signature
    // is verified. The result does no more than choose the menu label.
    bool isSelfSigned(const QSslCertificate &cert)
    {
        return cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
            && cert.issuerInfo(QSslCertificate::OrganizationalUnitName)
            == cert.subjectInfo(QSslCertificate::OrganizationalUnitName);
    }

    // A certificate may carry a field several times: the units "A" and "B" become "A;B", and no
    // entry gives an empty string.
    QString joined(const QStringList &values)
    {
        return values.join(QLatin1Char(';'));
    }

} // namespace

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

// Builds the sub-menu for one certificate. Everything made here hangs below the given parent,
// which slotUpdateMenu() relies on when it clears the previous content. The position affects only
// the indentation of the title.
QMenu *SslButton::buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
    int pos, const QList<QSslCertificate> &systemCaCertificates)
{
    const QString cn = joined(cert.subjectInfo(QSslCertificate::CommonName));
    const QString ou = joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName));
    const QString org = joined(cert.subjectInfo(QSslCertificate::Organization));
    const QString country = joined(cert.subjectInfo(QSslCertificate::CountryName));
    const QString state = joined(cert.subjectInfo(QSslCertificate::StateOrProvinceName));
    QString issuer = joined(cert.issuerInfo(QSslCertificate::CommonName));
    if (issuer.isEmpty())
        issuer = joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName));

    const QString sha1 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false);
    // The 64 hex digits are split into two halves of 32, shown on two lines. Each half is escaped
    // before joining, so that the line break tag stays a tag.
    const QByteArray sha256hex = cert.digest(QCryptographicHash::Sha256).toHex();
    const QString sha256escaped = Utility::escape(Utility::formatFingerprint(sha256hex.left(sha256hex.length() / 2), false))
        + QLatin1String("<br/>")
        + Utility::escape(Utility::formatFingerprint(sha256hex.mid(sha256hex.length() / 2), false));
    const QString serial = QString::fromUtf8(cert.serialNumber().constData());
    const QString effectiveDate = cert.effectiveDate().date().toString(Qt::TextDate);
    const QString expiryDate = cert.expiryDate().date().toString(Qt::TextDate);
    const QString sna = QStringList(cert.subjectAlternativeNames().values()).join(QLatin1Char(' '));

    QString details;
    details += QLatin1String("<html><body>");
    details += tr("<h3>Certificate Details</h3>");
    details += QLatin1String("<table>");
    details += addCertDetailsField(tr("Common Name (CN):"), Utility::escape(cn));
    // Escaping comes first, then each separating blank becomes a line break; the other way round
    // the tags would be shown as text.
    details += addCertDetailsField(tr("Subject Alternative Names:"),
        Utility::escape(sna).replace(QLatin1Char(' '), QLatin1String("<br/>")));
    details += addCertDetailsField(tr("Organization (O):"), Utility::escape(org));
    details += addCertDetailsField(tr("Organizational Unit (OU):"), Utility::escape(ou));
    details += addCertDetailsField(tr("State/Province:"), Utility::escape(state));
    details += addCertDetailsField(tr("Country:"), Utility::escape(country));
    details += addCertDetailsField(tr("Serial:"), Utility::escape(serial));
    details += QLatin1String("</table>");

    details += tr("<h3>Issuer</h3>");
    details += QLatin1String("<table>");
    details += addCertDetailsField(tr("Issuer:"), Utility::escape(issuer));
    details += addCertDetailsField(tr("Issued on:"), Utility::escape(effectiveDate));
    details += addCertDetailsField(tr("Expires on:"), Utility::escape(expiryDate));
    details += QLatin1String("</table>");

    details += tr("<h3>Fingerprints</h3>");
    details += QLatin1String("<table>");
    details += addCertDetailsField(tr("SHA-256:"), sha256escaped);
    details += addCertDetailsField(tr("SHA-1:"), Utility::escape(sha1));
    details += QLatin1String("</table>");

    if (userApproved.contains(cert))
        details += tr("<p><b>Note:</b> This certificate was manually approved</p>");
    details += QLatin1String("</body></html>");

    QString txt;
    if (pos > 0) {
        // Position 0 has no prefix; position 2 gets four blanks, the arrow and one more blank.
        txt += QString(2 * pos, QLatin1Char(' '));
        txt += QChar(0x21AA);
        txt += QLatin1Char(' ');
    }
    const QString certId = cn.isEmpty() ? ou : cn;
    // Asked before the self-signed test because root certificates of the system are normally
    // self-signed too, and should appear by plain name.
    if (systemCaCertificates.contains(cert))
        txt += certId;
    else if (isSelfSigned(cert))
        txt += tr("%1 (self-signed)").arg(certId);
    else
        txt += tr("%1").arg(certId);

    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(details);

    // A widget action can hold the formatted label, which a plain menu entry cannot; it takes over
    // ownership of the label.
    auto *action = new QWidgetAction(parent);
    action->setDefaultWidget(label);

    auto *menu = new QMenu(parent);
    menu->menuAction()->setText(txt);
    menu->addAction(action);
    return menu;
}

void SslButton::updateAccountState(AccountState *accountState)
{
    // Returns before the state is stored, so the last connected one is kept while the button is
    // hidden.
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;

    AccountPtr account = _accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/resources/lock-https.png")));
        const QSslCipher cipher = account->_sessionCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/resources/lock-http.png")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

void SslButton::slotUpdateMenu()
{
    // The sub-menus and detail views of the last showing go with it; only its plain lines are the menu's own.
    const QList<QMenu *> oldMenus = _menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly);
    // Both lists are taken before anything is deleted. The widget actions are children of the top
    // menu although they are shown in the sub-menus, so deleting the sub-menus does not remove
    // them. Looking at direct children only keeps objects that die with their parent out of the
    // lists.
    const QList<QWidgetAction *> oldDetails = _menu->findChildren<QWidgetAction *>(QString(), Qt::FindDirectChildrenOnly);
    _menu->clear();
    qDeleteAll(oldMenus);
    qDeleteAll(oldDetails);
    if (!_accountState)
        return;

    AccountPtr account = _accountState->account();
    // This line and the other plain ones are disabled because they only inform and trigger
    // nothing.
    _menu->addAction(tr("Server version: %1").arg(account->serverVersion()))->setEnabled(false);
    if (account->isHttp2Supported())
        _menu->addAction(QStringLiteral("HTTP/2"))->setEnabled(false);

    if (account->url().scheme() != QLatin1String("https")) {
        _menu->addAction(tr("The connection is not secure"))->setEnabled(false);
        return;
    }

    const QSslCipher cipher = account->_sessionCipher;
    const QString cipherText = QStringList{ cipher.protocolString(), cipher.authenticationMethod(),
        cipher.keyExchangeMethod(), cipher.encryptionMethod() }
                                   .join(QLatin1String(", "));
    _menu->addAction(cipherText)->setEnabled(false);

    if (account->_sessionTicket.isEmpty())
        _menu->addAction(tr("No support for SSL session tickets/identifiers"))->setEnabled(false);

    const QList<QSslCertificate> chain = account->_peerCertificateChain;
    // The code below takes the last element of the list, which must not be done on an empty one.
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }

    _menu->addAction(tr("Certificate information:"))->setEnabled(false);

    // Fetched once per showing and handed to each buildCertMenu() call, which needs it for the
    // title.
    const QList<QSslCertificate> systemCerts = QSslConfiguration::systemCaCertificates();

    // Up to the first certificate the system trusts; what the server sent beyond it says nothing more.
    QList<QSslCertificate> shownChain;
    // With server, intermediate and root certificate in the chain and the intermediate in the
    // system's list, the first two are kept. If the system knows none of them, the whole chain is.
    for (const QSslCertificate &cert : chain) {
        shownChain.append(cert);
        if (systemCerts.contains(cert))
            break;
    }

    // The root the chain hangs from, when the system has it, is shown on top.
    const QSslCertificate last = shownChain.last();
    for (const QSslCertificate &cert : systemCerts) {
        if (cert.issuerInfo(QSslCertificate::CommonName) == last.issuerInfo(QSslCertificate::CommonName)
            && cert.issuerInfo(QSslCertificate::Organization) == last.issuerInfo(QSslCertificate::Organization)) {
            shownChain.append(cert);
            break;
        }
    }

    int i = 0;
    // The chain starts with the server's own certificate, so it is walked backwards: of three
    // entries the topmost issuer gets position 0 and the server's certificate position 2, the
    // deepest indentation.
    for (auto it = shownChain.crbegin(); it != shownChain.crend(); ++it)
        _menu->addMenu(buildCertMenu(_menu, *it, account->approvedCerts(), i++, systemCerts));
}

} // namespace KZM
