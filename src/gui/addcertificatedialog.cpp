/*
 * Hands out the text of the form's two input fields as typed, with no check of path or password.
 * The fields keep their contents, password included, until reinit() clears them, so an owner that
 * shows the same dialog again has to call it first.
 */
#include "addcertificatedialog.h"
#include "ui_addcertificatedialog.h"

#include <QFileDialog>

namespace KZM {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::AddCertificateDialog)
{
    ui->setupUi(this);
    ui->retranslateUi(this);
    // Blanks whatever text the form gives this label, so nothing reads as an error before
    // showErrorMessage() is called.
    ui->labelErrorCertif->setText(QString());
}

AddCertificateDialog::~AddCertificateDialog()
{
    delete ui;
}

QString AddCertificateDialog::getCertificatePath()
{
    return ui->lineEditCertificatePath->text();
}

QString AddCertificateDialog::getCertificatePasswd()
{
    return ui->lineEditPWDCertificate->text();
}

void AddCertificateDialog::showErrorMessage(const QString &text)
{
    ui->labelErrorCertif->setText(text);
}

void AddCertificateDialog::reinit()
{
    ui->labelErrorCertif->clear();
    ui->lineEditCertificatePath->clear();
    ui->lineEditPWDCertificate->clear();
}

void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    // A cancelled choice empties the field on purpose: what stays there is what will be loaded.
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Select a certificate"), QString(),
        tr("Certificate files (*.p12 *.pfx)"));
    ui->lineEditCertificatePath->setText(fileName);
}

} // namespace KZM
