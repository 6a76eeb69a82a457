#pragma once

#include "accountstate.h"
#include "progressdispatcher.h"
#include "sharedialog.h"
#include "systray.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVector>

#include <memory>

class TestTray;

namespace KZM {

class Account;
class AlertPermissionWidget;
class Application;
class DeclareRansomWidget;
class Folder;
class RansomAttackWidget;
class LogBrowser;
class SettingsDialog;

/**
 * The controller behind the tray icon: builds the tray menu for no, one or several accounts and rebuilds it
 * when accounts, folders or their states change; shows the overall sync status as icon, tool tip and status
 * line, the progress of the running sync and the recently synced files; passes messages on to the user; and
 * keeps the windows opened from the tray. Created once by the application; main thread only.
 */
class kestrumGui : public QObject
{
    Q_OBJECT
public:
    /** @p parent is also the application whose debug mode and setup-wizard result slot are used; may be null. */
    explicit kestrumGui(Application *parent);
    ~kestrumGui() override;

    /** Whether the tray menu is open. */
    bool contextMenuVisible() const;

    /** Shows @p raiseWidget normal, raised and active; nothing for null or for a widget with a parent. */
    static void raiseDialog(QWidget *raiseWidget);

    /** Warns that a sync folder could not take its honey files; a visible warning is left as it is. */
    void alertFolderPermission();
    /** Shows what the ransomware protection does; closing it places the honey files. */
    void showDeclareRansom();
    /** Raises the ransomware alarm: syncing stays held back until the user answers. */
    void alertRansomAttack();

signals:
    void setupProxy();
    void serverError(int code, const QString &message);
    /** The user closed the settings window (a hide on the program's behalf does not count). */
    void settingsWindowClosed();

public slots:
    void setupContextMenu();
    void updateContextMenu();
    void updateContextMenuNeeded();
    void slotContextMenuAboutToShow();
    void slotContextMenuAboutToHide();
    void slotComputeOverallSyncStatus();
    void slotShowTrayMessage(const QString &title, const QString &msg);
    void slotShowOptionalTrayMessage(const QString &title, const QString &msg);
    void slotFolderOpenAction(const QString &alias);
    void slotRebuildRecentMenus();
    void slotUpdateProgress(const QString &folder, const KZM::ProgressInfo &progress);
    void slotShowGuiMessage(const QString &title, const QString &message);
    void slotFoldersChanged();
    void slotShowSettings();
    void slotShowSyncProtocol();
    void slotShutdown();
    void slotSyncStateChange(KZM::Folder *folder);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotToggleLogBrowser();
    void slotOpenKestrum();
    void slotOpenSettingsDialog();
    void slotHelp();
    void slotOpenPath(const QString &path);
    void slotAccountStateChanged();
    void slotTrayMessageIfServerUnsupported(KZM::Account *account);
    void slotShowShareDialog(const QString &sharePath, const QString &localPath, KZM::ShareDialogStartPage startPage);
    void slotRemoveDestroyedShareDialogs();
    /** The user's answer to the ransomware alarm: true lets every folder sync again, false keeps them paused. */
    void slotRansomAttackConfrimSync(bool bSync);
    /** Starts the setup wizard, or brings the running one to the front. */
    void slotNewAccountWizard();
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected slots:
    void slotOcsError(int statusCode, const QString &message);

private slots:
    /** Brings every question that waits for the user's answer to the front. */
    void slotShowWaitingQuestions();
    void slotLogin();
    void slotLogout();
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();
    /** A burst of pop-ups has ended: one more pop-up counts those held back. */
    void slotPopupBurstEnded();

private:
    Q_DISABLE_COPY(kestrumGui)

    void setPauseOnAllFoldersHelper(bool pause);
    void setupActions();
    /** A settings window without parent that reports its closing as settingsWindowClosed(). */
    SettingsDialog *createSettingsDialog();
    void addAccountContextMenu(AccountStatePtr accountState, QMenu *menu, bool separateMenu);
    void fetchNavigationApps(AccountStatePtr account);
    void buildNavigationAppsMenu(AccountStatePtr account, QMenu *accountMenu);
    /**
     * Sets the status line unless a folder is syncing (its progress is shown there then); while a folder waits
     * for an answer, the line says so and brings its question to the front.
     */
    void setStatusText(const QString &text);
    /** Shows a run's progress on the status line, unless it says that a folder waits for an answer. */
    void setProgressText(const QString &text);

    QPointer<Systray> _tray;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<LogBrowser> _logBrowser;
    QPointer<DeclareRansomWidget> _declareRansomWidget;
    QPointer<RansomAttackWidget> _ransomAttackWidget;
    QPointer<AlertPermissionWidget> _alertPermissionWidget;
    std::unique_ptr<QMenu> _contextMenu;
    bool _contextMenuVisibleManual = false;
    QMenu *_recentActionsMenu = nullptr;
    QVector<QMenu *> _accountMenus;
    bool _qdbusmenuWorkaround = false;
    bool _workaroundNoAboutToShowUpdate = false;
    bool _workaroundFakeDoubleClick = false;
    bool _workaroundManualVisibility = false;
    QTimer _delayedTrayUpdateTimer;
    // Pop-ups: a few per burst go out, the rest are counted and announced by one when the burst ends.
    QTimer _popupBurst;
    int _popupsInBurst = 0;
    int _popupsHeld = 0;
    // Share dialogs by local path; the dialogs come with sharing.
    QMap<QString, QPointer<QWidget>> _shareDialogs;
    QAction *_actionNewAccountWizard = nullptr;
    QAction *_actionSettings = nullptr;
    QAction *_actionStatus = nullptr;
    QAction *_actionRecent = nullptr;
    QAction *_actionHelp = nullptr;
    QAction *_actionQuit = nullptr;
    QAction *_actionCrash = nullptr;
    QMenu *_navLinksMenu = nullptr;
    // The last list each account's server sent, by account state.
    QMap<AccountState *, QJsonArray> _navApps;
    QList<QAction *> _recentItemsActions;
    Application *_app;

    friend class ::TestTray;
};

} // namespace KZM
