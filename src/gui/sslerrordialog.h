#pragma once

#include "account.h"

#include <QDialog>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

namespace KZM {

namespace Utility {
    /** The values joined with ";", made safe to place into HTML. */
    QString escape(const QStringList &values);
}

namespace Ui {
    class SslErrorDialog;
}

/**
 * The program's answer when a request of an account fails TLS verification: certificates the user approved
 * for this account before pass without a question; anything else is shown in the untrusted-certificate
 * dialog, and only an explicit "trust" lets the request go on. A certificate is asked about once at a time per
 * account: requests that meet it while the question is open wait for its answer (in a nested event loop).
 */
class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
        QList<QSslCertificate> *certs, AccountPtr account) override;
};

/** The modal "Untrusted Certificate" dialog: what failed, for which certificate, and a trust check box. */
class SslErrorDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    /**
     * True when every error belongs to a certificate the account approved; otherwise fills the view with the
     * unknown certificates and what is wrong with them and returns false.
     */
    bool checkFailingCertsKnown(const QList<QSslError> &errors);
    /** True when nothing was left to ask about, or the user ticked the trust box. */
    bool trustConnection();
    /** The certificates of the last check that are neither approved nor repeated, in the order met. */
    QList<QSslCertificate> unknownCerts() const { return _unknownCerts; }
    AccountPtr account() const { return _account; }

    QString certDiv(QSslCertificate cert) const;
    /** The style of the error view (its "format.css"). */
    QString styleSheet() const;

private:
    Q_DISABLE_COPY(SslErrorDialog)

    bool _allTrusted = false;
    QList<QSslCertificate> _unknownCerts;
    Ui::SslErrorDialog *_ui;
    AccountPtr _account;
};

} // namespace KZM
