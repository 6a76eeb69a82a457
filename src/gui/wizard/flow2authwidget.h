#pragma once

#include "creds/flow2auth.h"

#include <QPointer>
#include <QWidget>

namespace KZM {

class Account;
class Ui_Flow2AuthWidget;

/**
 * A panel that signs an existing account in again through the browser login flow: it starts the flow when it
 * is created, offers to re-open the browser or copy the login link, and reports the login it receives.
 */
class Flow2AuthWidget : public QWidget
{
    Q_OBJECT
public:
    /** Starts the flow for @p account (not owned; it must outlive the panel). */
    explicit Flow2AuthWidget(Account *account, QWidget *parent = nullptr);
    /** Stops the flow and forgets the secrets. */
    ~Flow2AuthWidget() override;

    /** Shows @p error; an empty text hides the error line. */
    void setError(const QString &error);

public Q_SLOTS:
    void asyncAuthResult(KZM::Flow2Auth::Result r, const QString &user, const QString &appPassword);

Q_SIGNALS:
    /** A login as @p user with @p pass; @p host is always empty (the flow set the account's URL already). */
    void urlCatched(const QString &user, const QString &pass, const QString &host);

protected Q_SLOTS:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    Q_DISABLE_COPY(Flow2AuthWidget)

    Account *_account;
    QString _user;
    QString _appPassword;
    QPointer<Flow2Auth> _asyncAuth;
    Ui_Flow2AuthWidget *_ui;
};

} // namespace KZM
