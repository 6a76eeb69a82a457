#pragma once

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

namespace KZM {

class AccountState;

/**
 * The lock button of the account settings page: whether the account's connection is encrypted, and a menu
 * that describes it (server version, HTTP/2, cipher, session tickets, the certificate chain with details).
 * Everything it shows comes from what the account recorded; it sends nothing.
 */
class SslButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SslButton(QWidget *parent = nullptr);

    /** Shows the button with icon and tool tip for a connected @p accountState; hides it otherwise. */
    void updateAccountState(KZM::AccountState *accountState);

    /**
     * The sub-menu of @p cert, child of @p parent: its details as rich text, titled by its name, indented
     * by @p pos (0 for the trust anchor).
     */
    QMenu *buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int pos, const QList<QSslCertificate> &systemCaCertificates);

public Q_SLOTS:
    void slotUpdateMenu();

private:
    Q_DISABLE_COPY(SslButton)

    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

} // namespace KZM
