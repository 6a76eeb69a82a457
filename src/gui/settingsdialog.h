#pragma once

#include <QDialog>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QWidgetAction>

class QAction;
class QActionGroup;
class QToolBar;
class TestSettingsDialog;

namespace KZM {

class Account;
class AccountSettings;
class AccountState;
class ActivitySettings;

namespace Ui {
    class SettingsDialog;
}

namespace SettingsDialogCommon {
    /**
     * The two-line label of an account button: the user's display name (or the login name) and the server host,
     * with the port unless it is 80 or 443. A @p width above 0 elides both lines to that many pixels of the
     * application font: the user at its end, the host in its middle.
     */
    QString shortDisplayNameForSettings(Account *account, int width);
}

/** A page button of the settings tool bar: a tool button (text under icon) in the bar, a menu entry elsewhere. */
class ToolButtonAction : public QWidgetAction
{
    Q_OBJECT
public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent);

protected:
    QWidget *createWidget(QWidget *parent) override;
};

/**
 * The settings window: a tool bar of page buttons above a stack of pages. Every account has an account page and
 * an activity page; the general and network pages follow. While there is no account, a button in their place
 * asks the tray controller to start the setup wizard. Pages come and go
 * with the account manager's accounts. Made by the tray controller, which also decides when it is shown and
 * deleted. Main thread only.
 */
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    /**
     * @p gui is the tray controller, not owned: it receives folder changes, open-folder requests, optional tray
     * messages and the request for a new account, and F12 toggles its log window. May be null.
     */
    explicit SettingsDialog(QObject *gui, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    /** Set by the tray while a ransomware alarm holds syncing back; nothing in the window depends on it. */
    void setSyncBlock(bool block);
    bool syncBlock() const { return _syncBlock; }

signals:
    /** The window re-coloured itself after a palette, style or theme change. */
    void styleChanged();

public slots:
    void showFirstPage();
    void showActivityPage();
    void showIssuesList(KZM::AccountState *account);
    void slotSwitchPage(QAction *action);
    /** Refreshes the activity page of @p accountState when the account is connected. */
    void slotRefreshActivity(KZM::AccountState *accountState);
    void slotRefreshActivityAccountStateSender();
    void slotAccountAvatarChanged();
    void slotAccountDisplayNameChanged();

    void accept() override;
    void reject() override;

protected:
    void changeEvent(QEvent *event) override;
    /** Escape closes the window only where a tray leads back to it; without one, closing it quits. */
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void accountAdded(KZM::AccountState *accountState);
    void accountRemoved(KZM::AccountState *accountState);

private:
    Q_DISABLE_COPY(SettingsDialog)

    void customizeStyle();
    /** Shows the page @p step buttons on in the bar (backwards when negative), turning round at either end. */
    void showNeighbourPage(int step);
    void activityPageAdded(AccountState *accountState);
    QAction *createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath = QString());
    QAction *createColorAwareAction(const QString &iconPath, const QString &text);

    Ui::SettingsDialog *_ui;
    QToolBar *_toolBar;
    QActionGroup *_actionGroup;
    /** Shown while there is no account: starts the setup wizard. */
    QAction *_addAccountAction;
    QAction *_actionBefore;
    QHash<QAction *, QWidget *> _actionGroupWidgets;
    QHash<Account *, QAction *> _actionForAccount;
    QMap<AccountState *, ActivitySettings *> _activitySettings;
    QPointer<QObject> _gui;
    bool _syncBlock = false;

    friend class ::TestSettingsDialog;
};

} // namespace KZM

