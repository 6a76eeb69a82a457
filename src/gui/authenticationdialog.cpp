/*
 * Builds a modal-style form from a prompt, two line edits and an OK/Cancel box whose signals end
 * the dialog through accept() or reject(). user() and password() read the live fields, so they
 * return the typed text whichever button closed the dialog.
 */
#include "authenticationdialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace KZM {

AuthenticationDialog::AuthenticationDialog(const QString &realm, const QString &domain, QWidget *parent)
    : QDialog(parent)
    , _user(new QLineEdit)
    , _password(new QLineEdit)
{
    setWindowTitle(tr("Authentication Required"));
    auto *lay = new QVBoxLayout(this);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the realm stays as it
    // is.
    auto *label = new QLabel(tr("Enter username and password for '%1' at %2.").arg(realm, domain));
    // Both texts come from elsewhere (a server's realm): never interpreted as markup.
    label->setTextFormat(Qt::PlainText);
    lay->addWidget(label);

    auto *form = new QFormLayout;
    form->addRow(tr("&User:"), _user);
    form->addRow(tr("&Password:"), _password);
    // Adding the form to the window's layout also gives the fields this dialog as parent, which
    // then deletes them.
    lay->addLayout(form);
    _password->setEchoMode(QLineEdit::Password);

    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(box);
}

QString AuthenticationDialog::user() const
{
    return _user->text();
}

QString AuthenticationDialog::password() const
{
    return _password->text();
}

} // namespace KZM
