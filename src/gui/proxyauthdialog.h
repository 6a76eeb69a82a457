#pragma once

#include <QDialog>

#include <memory>

namespace KZM {

namespace Ui {
    class ProxyAuthDialog;
}

/** Asks for the user name and password of a proxy. */
class ProxyAuthDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    /** Shows the proxy as "<host>:<port>", as plain text. */
    void setProxyAddress(const QString &address);
    QString username() const;
    QString password() const;
    /** Empties both fields and puts the focus on the user name. */
    void reset();

private:
    Q_DISABLE_COPY(ProxyAuthDialog)

    std::unique_ptr<Ui::ProxyAuthDialog> ui;
};

} // namespace KZM
