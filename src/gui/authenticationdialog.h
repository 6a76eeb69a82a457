#pragma once

#include <QDialog>

class QLineEdit;

namespace KZM {

/** Asks for a user name and a password for @p realm at @p domain; read them after the dialog was accepted. */
class AuthenticationDialog : public QDialog
{
    Q_OBJECT
public:
    AuthenticationDialog(const QString &realm, const QString &domain, QWidget *parent = nullptr);

    QString user() const;
    QString password() const;

private:
    Q_DISABLE_COPY(AuthenticationDialog)
    QLineEdit *_user;
    QLineEdit *_password;
};

} // namespace KZM
