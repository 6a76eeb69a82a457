#pragma once

#include <QDialog>

namespace KZM {

namespace Ui {
    class AddCertificateDialog;
}

/**
 * Asks for a TLS client certificate: the path of a PKCS#12 file and its password. Checks nothing itself;
 * whoever shows it loads the file and reports a failure through showErrorMessage().
 */
class AddCertificateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);
    ~AddCertificateDialog() override;

    QString getCertificatePath();
    QString getCertificatePasswd();
    void showErrorMessage(const QString &text);
    /** Empties the error text, the path and the password. */
    void reinit();

private Q_SLOTS:
    void on_pushButtonBrowseCertificate_clicked();

private:
    Q_DISABLE_COPY(AddCertificateDialog)
    Ui::AddCertificateDialog *ui;
};

} // namespace KZM
