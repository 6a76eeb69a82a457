#pragma once

#include <QDialog>
#include <QUrl>

namespace KZM {

namespace Ui {
    class KestrumConnectionMethodDialog;
}

/** Asks how to go on after a secure connection failed; the choice is the dialog's result code. */
class KestrumConnectionMethodDialog : public QDialog
{
    Q_OBJECT
public:
    enum Method {
        Closed = 0,
        NoTLS,
        ClientSideTLS,
        Back,
    };

    explicit KestrumConnectionMethodDialog(QWidget *parent = nullptr);
    ~KestrumConnectionMethodDialog() override;

    /** Names @p url (without its password) in the question. */
    void setUrl(const QUrl &url);

public Q_SLOTS:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    Ui::KestrumConnectionMethodDialog *ui;
};

} // namespace KZM
