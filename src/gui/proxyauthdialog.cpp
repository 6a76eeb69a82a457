/*
 * Wraps the generated form for a proxy login; callers use reset() and setProxyAddress() before
 * showing it and read the fields afterwards.
 */
#include "proxyauthdialog.h"

#include "ui_proxyauthdialog.h"

namespace KZM {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::ProxyAuthDialog>())
{
    ui->setupUi(this);
}

// Defined here because the unique_ptr needs the complete form class to delete it, and the header
// only declares it.
ProxyAuthDialog::~ProxyAuthDialog() = default;

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    ui->proxyAddress->setText(address);
}

QString ProxyAuthDialog::username() const
{
    return ui->usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return ui->passwordEdit->text();
}

void ProxyAuthDialog::reset()
{
    ui->usernameEdit->setFocus(Qt::OtherFocusReason);
    ui->usernameEdit->clear();
    ui->passwordEdit->clear();
}

} // namespace KZM
