#include "kestrumconnectionmethoddialog.h"

#include "ui_kestrumconnectionmethoddialog.h"

namespace KZM {

KestrumConnectionMethodDialog::KestrumConnectionMethodDialog(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
    , ui(new Ui::KestrumConnectionMethodDialog)
{
    ui->setupUi(this);
    connect(ui->btnNoTLS, &QAbstractButton::clicked, this, &KestrumConnectionMethodDialog::returnNoTLS);
    connect(ui->btnClientSideTLS, &QAbstractButton::clicked, this, &KestrumConnectionMethodDialog::returnClientSideTLS);
    connect(ui->btnBack, &QAbstractButton::clicked, this, &KestrumConnectionMethodDialog::returnBack);
}

KestrumConnectionMethodDialog::~KestrumConnectionMethodDialog()
{
    delete ui;
}

void KestrumConnectionMethodDialog::setUrl(const QUrl &url)
{
    // The address is shown as text: markup in it (an "&" of a query) must not be interpreted.
    ui->label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you wish to proceed?</p></body></html>")
                           .arg(url.toDisplayString().toHtmlEscaped()));
}

void KestrumConnectionMethodDialog::returnNoTLS()
{
    done(NoTLS);
}

void KestrumConnectionMethodDialog::returnClientSideTLS()
{
    done(ClientSideTLS);
}

void KestrumConnectionMethodDialog::returnBack()
{
    done(Back);
}

} // namespace KZM
