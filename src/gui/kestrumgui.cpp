/*
 * Turns the state of accounts and folders into the tray icon, its menu, the pop-ups and the
 * client's windows, and carries menu choices back to them. Signals lead to slots that recompute
 * icon, tooltip and status line at once, while a rebuild of the menu is normally put off to a
 * timer that joins several changes into one. Menu actions name their account in a dynamic
 * property, which the slots read from sender(); an action without it means every account. The
 * lists of server apps are fetched at each rebuild, kept per account state, and fill their submenu
 * when the answer arrives.
 */
#include "kestrumgui.h"

#include "accountmanager.h"
#include "alertpermissionwidget.h"
#include "configfile.h"
#include "declareransomwidget.h"
#include "ransomattackwidget.h"
#include "application.h"
#include "folder.h"
#include "folderman.h"
#include "kestrumsetupwizard.h"
#include "logbrowser.h"
#include "logger.h"
#include "ocsnavigationappsjob.h"
#include "openfilemanager.h"
#include "remotepermissions.h"
#include "settingsdialog.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMessageBox>

#include <algorithm>
#include <utility>

namespace KZM {

// With this default level the info and warning lines are written, while the debug line about the
// ETag appears only if a logging rule switches it on.
Q_LOGGING_CATEGORY(lcTray, "corbelle.gui.application", QtInfoMsg)

namespace {
    // The "Open in browser" entries store an AccountPtr under this name, the others and the
    // navigation jobs an AccountStatePtr. A slot must cast to the type its sender stored, or it
    // gets a null pointer and takes the wrong branch.
    const char propertyAccountC[] = "kz_account";

    // Tray switches from the environment, read once.
    bool minimalTrayMenu()
    {
        // Any non-empty value counts, so even "0" selects the minimal menu.
        static const bool minimal = !qgetenv("KESTRUM_MINIMAL_TRAY_MENU").isEmpty();
        return minimal;
    }

    // "1" switches @p flag on, "0" off; anything else leaves it.
    void applyTraySwitch(const QByteArray &value, bool *flag)
    {
        if (value == "1")
            *flag = true;
        else if (value == "0")
            *flag = false;
    }

    // Share permissions: read 1, update 2, create 4, delete 8, share 16.
    constexpr int allSharePermissions = 31;

    // Entries of the server's navigation list kept for the "Apps" menu, the first in its order.
    constexpr int maxNavigationApps = 200;

    // Pop-ups that go out in a burst (the time below from its first); one more counts the rest at its end.
    constexpr int popupsPerBurst = 4;
    constexpr int popupBurstMs = 10000;

    // The folders whose question waits for the user's answer, in alias order.
    QList<Folder *> foldersWaitingForAnswers()
    {
        QList<Folder *> waiting;
        // Without a folder manager the list stays empty, which the callers read as no question
        // waiting.
        if (FolderMan *folderMan = FolderMan::instance()) {
            for (Folder *folder : folderMan->map()) {
                if (folder->waitsForAnswer())
                    waiting.append(folder);
            }
        }
        return waiting;
    }
}

// Unlike the minimal menu's variable, only the exact value "1" counts here. The answer is fixed at
// the first call. When it is on, a change rebuilds the menu even while it is open, instead of
// waiting for it to close.
bool updateWhileVisible()
{
    static const bool update = qgetenv("KESTRUM_TRAY_UPDATE_WHILE_VISIBLE") == "1";
    return update;
}

kestrumGui::kestrumGui(Application *parent)
    : QObject(parent)
    , _app(parent)
{
    // Kept for the whole run: closing it only hides it.
    _settingsDialog = createSettingsDialog();

    _delayedTrayUpdateTimer.setObjectName(QStringLiteral("delayedTrayUpdateTimer"));
    // Single shot, because slotShowTrayMessage() and slotPopupBurstEnded() decide themselves when
    // a new burst begins.
    _popupBurst.setSingleShot(true);
    _popupBurst.setInterval(popupBurstMs);
    connect(&_popupBurst, &QTimer::timeout, this, &kestrumGui::slotPopupBurstEnded);

    _tray = new Systray();
    _tray->setParent(this);
    // Offline until an account is verified.
    _tray->setIcon(Theme::instance()->folderOfflineIcon(true, false));
    connect(_tray.data(), &QSystemTrayIcon::activated, this, &kestrumGui::slotTrayClicked);

    // The actions must exist first: setupContextMenu() ends with a rebuild that puts them into the
    // menu.
    setupActions();
    setupContextMenu();

    _tray->show();

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &kestrumGui::slotUpdateProgress);
    // The signals are connected after the tray, the actions and the menu exist, since the slots
    // use all of them.
    if (FolderMan *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &kestrumGui::slotSyncStateChange);
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &kestrumGui::updateContextMenuNeeded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &kestrumGui::updateContextMenuNeeded);
    // Through these three signals other parts of the program can show a message without knowing
    // this class.
    connect(Logger::instance(), &Logger::guiLog, this, &kestrumGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::optionalGuiLog, this, &kestrumGui::slotShowOptionalTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &kestrumGui::slotShowGuiMessage);
}

kestrumGui::~kestrumGui()
{
    // This menu was made without a parent, so nothing else deletes it.
    delete _navLinksMenu;
    // Windows without a parent; they go with the tray at quit.
    delete _settingsDialog.data();
    // A window that was never needed is a null pointer here, and deleting null does nothing.
    delete _alertPermissionWidget.data();
    delete _declareRansomWidget.data();
    delete _ransomAttackWidget.data();
}

// The actions made here are children of this object, not of a menu. QMenu::clear() deletes only
// actions that the menu itself owns, so these survive every rebuild and can be added again.
void kestrumGui::setupActions()
{
    _actionStatus = new QAction(tr("Unknown status"), this);
    // Enabled only while it says that a folder waits for an answer: it then brings the questions to the front.
    _actionStatus->setEnabled(false);
    connect(_actionStatus, &QAction::triggered, this, &kestrumGui::slotShowWaitingQuestions);
    // Stays disabled until buildNavigationAppsMenu() has put at least one usable entry into it.
    _navLinksMenu = new QMenu(tr("Apps"));
    _navLinksMenu->setEnabled(false);
    _actionSettings = new QAction(tr("Settings ..."), this);
    _actionNewAccountWizard = new QAction(tr("New account ..."), this);
    _actionRecent = new QAction(tr("View more activity ..."), this);
    _actionRecent->setEnabled(true);

    connect(_actionRecent, &QAction::triggered, this, &kestrumGui::slotShowSyncProtocol);
    connect(_actionSettings, &QAction::triggered, this, &kestrumGui::slotShowSettings);
    connect(_actionNewAccountWizard, &QAction::triggered, this, &kestrumGui::slotNewAccountWizard);

    _actionHelp = new QAction(tr("Help"), this);
    connect(_actionHelp, &QAction::triggered, this, &kestrumGui::slotHelp);
    _actionQuit = new QAction(tr("Quit %1").arg(Theme::instance()->appNameGUI()), this);
    QObject::connect(_actionQuit, SIGNAL(triggered(bool)), qApp, SLOT(quit()));

    if (_app && _app->debugMode()) {
        //: Only shows in debug mode to allow testing the crash handler
        _actionCrash = new QAction(tr("Crash now"), this);
        // The entry is made only in debug mode; updateContextMenu() tests the pointer before it
        // adds the entry.
        connect(_actionCrash, &QAction::triggered, _app, &Application::slotCrash);
    }
}

void kestrumGui::setupContextMenu()
{
    // A second call must not connect the timer and the show and hide signals again, or each would
    // run its slot twice.
    if (_contextMenu)
        return;

    _contextMenu = std::make_unique<QMenu>();
    _contextMenu->setTitle(Theme::instance()->appNameGUI());
    // A child of the context menu, but clearing that menu does not delete it: a submenu's entry
    // belongs to the submenu, so it can be added again at the next rebuild.
    _recentActionsMenu = new QMenu(tr("Recent Changes"), _contextMenu.get());
    // The tray icon does not take ownership of the menu; the smart pointer keeps it alive.
    _tray->setContextMenu(_contextMenu.get());

    // The minimal menu is finished here. Neither the timer nor the show and hide signals are
    // connected, and updateContextMenu() returns at once, so Quit stays the only entry.
    if (minimalTrayMenu()) {
        _contextMenu->addAction(_actionQuit);
        return;
    }

    if (qgetenv("KESTRUM_FORCE_QDBUS_TRAY_WORKAROUND") == "1") {
        _qdbusmenuWorkaround = true;
        _workaroundNoAboutToShowUpdate = true;
        _workaroundFakeDoubleClick = true;
    }
    // The menu is rebuilt by the timer, never while it opens; whether it is open is tracked by hand.
    _workaroundNoAboutToShowUpdate = true;
    _workaroundManualVisibility = true;

    // The single switches come last so that they win over the defaults and the group switch above.
    // With KESTRUM_FORCE_QDBUS_TRAY_WORKAROUND=1 and KESTRUM_FORCE_TRAY_SHOW_HIDE=0, the show/hide
    // workaround ends up off while the fake double click stays on. An unset variable changes
    // nothing.
    applyTraySwitch(qgetenv("KESTRUM_FORCE_TRAY_NO_ABOUT_TO_SHOW"), &_workaroundNoAboutToShowUpdate);
    applyTraySwitch(qgetenv("KESTRUM_FORCE_TRAY_FAKE_DOUBLE_CLICK"), &_workaroundFakeDoubleClick);
    applyTraySwitch(qgetenv("KESTRUM_FORCE_TRAY_SHOW_HIDE"), &_qdbusmenuWorkaround);
    applyTraySwitch(qgetenv("KESTRUM_FORCE_TRAY_MANUAL_VISIBILITY"), &_workaroundManualVisibility);

    qCInfo(lcTray) << "Tray menu workarounds:"
                   << "noabouttoshow:" << _workaroundNoAboutToShowUpdate
                   << "fakedoubleclick:" << _workaroundFakeDoubleClick
                   << "showhide:" << _qdbusmenuWorkaround
                   << "manualvisibility:" << _workaroundManualVisibility;

    connect(&_delayedTrayUpdateTimer, &QTimer::timeout, this, &kestrumGui::updateContextMenu);
    _delayedTrayUpdateTimer.setInterval(2000);
    _delayedTrayUpdateTimer.setSingleShot(true);

    connect(_contextMenu.get(), SIGNAL(aboutToShow()), SLOT(slotContextMenuAboutToShow()));
    connect(_contextMenu.get(), SIGNAL(aboutToHide()), SLOT(slotContextMenuAboutToHide()));

    // The first rebuild runs directly, so that the menu has its entries before the tray icon is
    // shown.
    updateContextMenu();
}

// With manual tracking the answer is the flag kept by the two slots below, so it is only as good
// as the pairing of aboutToShow and aboutToHide. Otherwise the widget itself is asked.
bool kestrumGui::contextMenuVisible() const
{
    if (_workaroundManualVisibility)
        return _contextMenuVisibleManual;
    return _contextMenu && _contextMenu->isVisible();
}

void kestrumGui::slotContextMenuAboutToShow()
{
    // Set before the status is computed, because slotComputeOverallSyncStatus() asks
    // contextMenuVisible() which flavour of the icon to use.
    _contextMenuVisibleManual = true;
    // The icon takes its open-menu flavour.
    slotComputeOverallSyncStatus();
    if (!_workaroundNoAboutToShowUpdate)
        updateContextMenu();
}

void kestrumGui::slotContextMenuAboutToHide()
{
    // Cleared first for the same reason. A rebuild that was put off while the menu was open is not
    // made up here: the timer is still running and does it.
    _contextMenuVisibleManual = false;
    slotComputeOverallSyncStatus();
}

// Asks for a rebuild after a change of accounts or folders. The timer is not restarted while it
// runs, so a steady stream of changes cannot keep pushing the rebuild back: changes at 0 s, 1 s
// and 1.9 s give one rebuild at 2 s. When the menu is instead refreshed as it opens, nothing is
// scheduled here, as the opening brings it up to date.
void kestrumGui::updateContextMenuNeeded()
{
    if (contextMenuVisible() && updateWhileVisible()) {
        updateContextMenu();
        return;
    }
    // A burst of changes leads to one rebuild, 2 s after the first.
    if (_workaroundNoAboutToShowUpdate && !_delayedTrayUpdateTimer.isActive())
        _delayedTrayUpdateTimer.start();
}

// Throws the menu's content away and builds it again from the current accounts and folders. A call
// that comes at a bad moment starts the timer and returns, so it is tried again every 2 s until
// the menu is closed.
void kestrumGui::updateContextMenu()
{
    if (minimalTrayMenu())
        return;

    // The last condition lets the call from slotContextMenuAboutToShow() through: there the menu
    // already counts as visible, but it has to be filled right now.
    if (contextMenuVisible() && !updateWhileVisible() && _workaroundNoAboutToShowUpdate) {
        // Not while the user looks at it: try again when the timer fires next.
        if (!_delayedTrayUpdateTimer.isActive())
            _delayedTrayUpdateTimer.start();
        return;
    }

    // This workaround takes the icon away during the rebuild and shows it again at the end, which
    // must not happen under an open menu. Even the switch for updating while visible does not get
    // past this test.
    if (_qdbusmenuWorkaround) {
        if (contextMenuVisible()) {
            if (!_delayedTrayUpdateTimer.isActive())
                _delayedTrayUpdateTimer.start();
            return;
        }
        // Paired with the show() at the end of this method. A return added between the two would
        // leave the user without a tray icon.
        _tray->hide();
    }

    // Deletes the entries the menu made itself, such as those for folders and for pausing,
    // together with their connections. The permanent actions and the submenus are only taken out.
    _contextMenu->clear();
    slotRebuildRecentMenus();

    // The menus may still be on screen; they go once control is back in the event loop.
    for (QMenu *menu : qAsConst(_accountMenus))
        menu->deleteLater();
    // slotNavigationAppsFetched() searches this list, so menus that are about to go must not stay
    // in it.
    _accountMenus.clear();

    const QList<AccountStatePtr> accountList = AccountManager::instance()->accounts();

    // Lists of accounts that are gone are never shown again.
    for (auto it = _navApps.begin(); it != _navApps.end();) {
        // The key is compared as an address and never followed, since its account may be gone.
        // Leaving the entry in would be wrong too: a later account state could get the same
        // address and inherit the old list.
        const bool present = std::any_of(accountList.cbegin(), accountList.cend(),
            [&](const AccountStatePtr &state) { return state.data() == it.key(); });
        // Both branches yield the next position, so the loop itself must not advance the iterator.
        it = present ? std::next(it) : _navApps.erase(it);
    }

    bool isConfigured = !accountList.isEmpty();
    bool atLeastOneConnected = false;
    bool atLeastOnePaused = false;
    bool atLeastOneNotPaused = false;
    for (const AccountStatePtr &state : accountList) {
        if (state->isConnected())
            atLeastOneConnected = true;
    }
    // With no folders both pause flags stay false and neither the resume nor the pause entry
    // appears. If some folders are paused and others are not, both appear.
    const Folder::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    for (Folder *folder : folders) {
        if (folder->syncPaused())
            atLeastOnePaused = true;
        else
            atLeastOneNotPaused = true;
    }

    // Several accounts get a submenu each, a single one has its entries directly in the main menu,
    // and with none the entry for a new account is offered further down.
    if (accountList.count() > 1) {
        for (const AccountStatePtr &account : accountList) {
            auto accountMenu = new QMenu(account->account()->displayName(), _contextMenu.get());
            // Remembered so that the next rebuild can delete it. Clearing the context menu does
            // not delete submenus, so without this list they would pile up until the context menu
            // itself goes.
            _accountMenus.append(accountMenu);
            _contextMenu->addMenu(accountMenu);
            addAccountContextMenu(account, accountMenu, true);
            // Every rebuild asks the server again. The answer comes later and fills the Apps menu
            // directly; starting a rebuild from there would send the next request and never come
            // to rest.
            fetchNavigationApps(account);
        }
    } else if (accountList.count() == 1) {
        addAccountContextMenu(accountList.first(), _contextMenu.get(), false);
        fetchNavigationApps(accountList.first());
    }

    _contextMenu->addSeparator();
    _contextMenu->addAction(_actionStatus);
    if (isConfigured && atLeastOneConnected)
        _contextMenu->addMenu(_recentActionsMenu);
    _contextMenu->addSeparator();
    _contextMenu->addMenu(_navLinksMenu);
    _contextMenu->addSeparator();

    if (accountList.isEmpty())
        _contextMenu->addAction(_actionNewAccountWizard);
    _contextMenu->addAction(_actionSettings);
    // slotHelp() opens this address without a check of its own, so the entry is offered only when
    // there is one.
    if (!Theme::instance()->helpUrl().isEmpty())
        _contextMenu->addAction(_actionHelp);
    if (_actionCrash)
        _contextMenu->addAction(_actionCrash);
    _contextMenu->addSeparator();

    if (atLeastOnePaused) {
        const QString text = accountList.count() > 1 ? tr("Resume all synchronization") : tr("Resume synchronization");
        QAction *action = _contextMenu->addAction(text);
        // This entry carries no account property, which setPauseOnAllFoldersHelper() takes as
        // every account. The same holds for the pause entry below.
        connect(action, &QAction::triggered, this, &kestrumGui::slotUnpauseAllFolders);
    }
    if (atLeastOneNotPaused) {
        const QString text = accountList.count() > 1 ? tr("Pause all synchronization") : tr("Pause synchronization");
        QAction *action = _contextMenu->addAction(text);
        connect(action, &QAction::triggered, this, &kestrumGui::slotPauseAllFolders);
    }
    _contextMenu->addAction(_actionQuit);

    if (_qdbusmenuWorkaround)
        _tray->show();
}

void kestrumGui::addAccountContextMenu(AccountStatePtr accountState, QMenu *menu, bool separateMenu)
{
    // The brand's own name, whatever the theme says.
    QAction *browserOpen = menu->addAction(separateMenu ? tr("Open in browser") : tr("Open %1 in browser").arg(QStringLiteral("Brannoch")));
    // The account itself is stored, not its state, because slotOpenKestrum() casts to that type
    // and needs nothing but the URL.
    browserOpen->setProperty(propertyAccountC, QVariant::fromValue(accountState->account()));
    connect(browserOpen, &QAction::triggered, this, &kestrumGui::slotOpenKestrum);

    FolderMan *folderMan = FolderMan::instance();
    const Folder::Map folders = folderMan ? folderMan->map() : Folder::Map();
    // The folders of all accounts are counted here. The heading is left out only if there is
    // exactly one in total and the theme is made for a single folder.
    const bool singleSyncFolder = folders.size() == 1 && Theme::instance()->singleSyncFolder();
    bool onePaused = false;
    bool allPaused = true;
    bool firstFolder = true;
    for (Folder *folder : folders) {
        // The map holds the folders of every account; only those of this one belong in its menu.
        if (folder->accountState() != accountState.data())
            continue;

        if (folder->syncPaused())
            onePaused = true;
        else
            allPaused = false;

        // The heading is added with the first matching folder, so an account without folders gets
        // none.
        if (firstFolder && !singleSyncFolder) {
            firstFolder = false;
            menu->addSeparator();
            menu->addAction(tr("Managed Folders:"))->setDisabled(true);
        }

        QAction *action = menu->addAction(tr("Open folder '%1'").arg(folder->shortGuiLocalPath()));
        const QString alias = folder->alias();
        // The alias is captured, not the Folder pointer. The folder can be removed while this
        // entry still exists, and slotFolderOpenAction() then simply finds nothing under the
        // alias.
        connect(action, &QAction::triggered, this, [this, alias] { slotFolderOpenAction(alias); });
    }

    menu->addSeparator();
    // In the main menu the pause and resume entries come from updateContextMenu(), so adding them
    // here as well would show them twice.
    if (!separateMenu)
        return;

    // With no folder, allPaused stays true and onePaused false: neither entry.
    if (onePaused) {
        QAction *enable = menu->addAction(tr("Resume all folders"));
        enable->setProperty(propertyAccountC, QVariant::fromValue(accountState));
        connect(enable, &QAction::triggered, this, &kestrumGui::slotUnpauseAllFolders);
    }
    if (!allPaused) {
        QAction *disable = menu->addAction(tr("Pause all folders"));
        disable->setProperty(propertyAccountC, QVariant::fromValue(accountState));
        connect(disable, &QAction::triggered, this, &kestrumGui::slotPauseAllFolders);
    }

    // Depends on being signed out, not on being connected: an account that merely lost its server
    // still offers the log out entry.
    if (accountState->isSignedOut()) {
        QAction *signin = menu->addAction(tr("Log in ..."));
        signin->setProperty(propertyAccountC, QVariant::fromValue(accountState));
        connect(signin, &QAction::triggered, this, &kestrumGui::slotLogin);
    } else {
        QAction *signout = menu->addAction(tr("Log out"));
        signout->setProperty(propertyAccountC, QVariant::fromValue(accountState));
        connect(signout, &QAction::triggered, this, &kestrumGui::slotLogout);
    }
}

// Refills the submenu from the list that slotUpdateProgress() keeps. The entries stand in the
// order they were synced, the newest last, with the link to the full activity at the end.
void kestrumGui::slotRebuildRecentMenus()
{
    // The recent actions belong to this object and survive the clear; the placeholder entry
    // belongs to the menu and is deleted by it.
    _recentActionsMenu->clear();
    if (_recentItemsActions.isEmpty()) {
        _recentActionsMenu->addAction(tr("No items synced recently"))->setEnabled(false);
    } else {
        for (QAction *action : qAsConst(_recentItemsActions))
            _recentActionsMenu->addAction(action);
        _recentActionsMenu->addSeparator();
    }
    _recentActionsMenu->addAction(_actionRecent);
}

void kestrumGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    // Drops an activation that follows an accepted one within 200 ms. A dropped one does not
    // restart the clock: of activations at 0, 150 and 250 ms, the second is ignored and the third
    // goes through. The test comes before the reason is looked at, so every kind of activation
    // starts the clock.
    if (_workaroundFakeDoubleClick) {
        static QElapsedTimer last;
        if (last.isValid() && last.elapsed() < 200)
            return;
        last.start();
    }

    if (reason != QSystemTrayIcon::Trigger)
        return;
    // A running setup wizard comes first; the user is in the middle of it.
    if (KestrumSetupWizard::bringWizardToFrontIfVisible())
        return;
    // Open share dialogs are brought forward instead of the settings window. An entry whose dialog
    // is already gone is a null pointer and is skipped.
    if (!_shareDialogs.isEmpty()) {
        for (const QPointer<QWidget> &shareDialog : qAsConst(_shareDialogs)) {
            if (shareDialog)
                raiseDialog(shareDialog);
        }
    } else {
        // A click on the icon is the way back to a closed window.
        slotShowSettings();
    }
}

void kestrumGui::slotOpenKestrum()
{
    // This slot and the two below must be run by a signal, as sender() is null in a plain call.
    if (auto account = qvariant_cast<AccountPtr>(sender()->property(propertyAccountC)))
        QDesktopServices::openUrl(account->url());
}

void kestrumGui::slotLogin()
{
    // An entry tagged with an account signs in that one, as a request by the user. Without the tag
    // every account is told to sign in.
    if (auto account = qvariant_cast<AccountStatePtr>(sender()->property(propertyAccountC))) {
        account->signInByUi();
        return;
    }
    for (const AccountStatePtr &state : AccountManager::instance()->accounts())
        state->signIn();
}

void kestrumGui::slotLogout()
{
    // Starts with all accounts and narrows the list to one if the entry names it.
    QList<AccountStatePtr> list = AccountManager::instance()->accounts();
    if (auto account = qvariant_cast<AccountStatePtr>(sender()->property(propertyAccountC)))
        list = { account };
    for (const AccountStatePtr &state : qAsConst(list))
        state->signOutByUi();
}

void kestrumGui::slotUnpauseAllFolders()
{
    setPauseOnAllFoldersHelper(false);
}

void kestrumGui::slotPauseAllFolders()
{
    setPauseOnAllFoldersHelper(true);
}

// Pauses or resumes the folders of the account that the triggering entry names, or of all accounts
// if it names none. The sender is tested for null here, so a plain call works as well and means
// all accounts.
void kestrumGui::setPauseOnAllFoldersHelper(bool pause)
{
    QList<AccountState *> accounts;
    QObject *origin = sender();
    // An object without the property gives an invalid QVariant, which casts to a null pointer and
    // so leads to the branch for all accounts. The alarm window is such a sender.
    if (auto account = origin ? qvariant_cast<AccountStatePtr>(origin->property(propertyAccountC)) : AccountStatePtr()) {
        accounts.append(account.data());
    } else {
        for (const AccountStatePtr &state : AccountManager::instance()->accounts())
            accounts.append(state.data());
    }
    FolderMan *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    for (Folder *folder : folderMan->map()) {
        if (!accounts.contains(folder->accountState()))
            continue;
        // The flag is set before a running sync is stopped, so that the folder already counts as
        // paused when its run ends. Resuming only clears the flag and starts nothing here.
        folder->setSyncPaused(pause);
        if (pause)
            folder->slotTerminateSync();
    }
}

void kestrumGui::slotFolderOpenAction(const QString &alias)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!folder)
        return;
    qCInfo(lcTray) << "opening local url " << folder->path();
    // fromLocalFile() is needed because a path may contain "#" or "%", which a plain QUrl would
    // read as part of the address syntax.
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path()));
}

void kestrumGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void kestrumGui::slotOpenPath(const QString &path)
{
    showInFileManager(path);
}

void kestrumGui::slotShowSyncProtocol()
{
    slotShowSettings();
}

// ---- status, progress and messages ----

void kestrumGui::setStatusText(const QString &text)
{
    // A question that waits for the user comes first, whatever else the line would say: it leads to it.
    const bool asking = !foldersWaitingForAnswers().isEmpty();
    // Set at every call, so the line stops being clickable at the first update after the last
    // question was answered.
    _actionStatus->setEnabled(asking);
    if (asking) {
        _actionStatus->setText(tr("A folder waits for your answer"));
        return;
    }
    // While a folder syncs, the line shows its progress.
    if (FolderMan::instance() && FolderMan::instance()->currentSyncFolder())
        return;
    _actionStatus->setText(text);
}

// Writes even while a folder syncs, which setStatusText() refuses to do. Only a waiting question
// keeps progress off the line.
void kestrumGui::setProgressText(const QString &text)
{
    if (foldersWaitingForAnswers().isEmpty())
        _actionStatus->setText(text);
}

void kestrumGui::slotShowWaitingQuestions()
{
    // The folders are looked up again at the click, since a question may have been answered after
    // the text was set.
    const QList<Folder *> waiting = foldersWaitingForAnswers();
    for (Folder *folder : waiting)
        folder->showQuestion();
}

// Works out icon, tooltip and status line in a fixed order of precedence: an account that is not
// connected, then signed out, then everything paused, and only then the combined result of the
// folders. The first that applies returns, so a folder's error stays hidden as long as any account
// is disconnected.
void kestrumGui::slotComputeOverallSyncStatus()
{
    if (!_tray)
        return;
    const Theme *theme = Theme::instance();
    const bool menuOpen = contextMenuVisible();

    // The flags start as true and a single counterexample clears them, so empty lists leave them
    // set. With no account the line reads "Signed out"; with a connected account but no folder it
    // reads "Synchronization is paused".
    bool allSignedOut = true;
    bool allPaused = true;
    bool allDisconnected = true;
    QVector<AccountStatePtr> problemAccounts;
    for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
        if (!state->isSignedOut())
            allSignedOut = false;
        if (!state->isConnected())
            problemAccounts.append(state);
        else
            allDisconnected = false;
    }
    const Folder::Map map = FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    for (Folder *folder : map) {
        if (!folder->syncPaused())
            allPaused = false;
    }

    if (!problemAccounts.isEmpty()) {
        _tray->setIcon(theme->folderOfflineIcon(true, menuOpen));
        // With two accounts and one of them connected, allDisconnected is false and the text
        // speaks of some accounts.
        setStatusText(allDisconnected ? tr("Disconnected") : tr("Disconnected from some accounts"));
        QStringList messages;
        messages.append(tr("Disconnected from accounts:"));
        for (const AccountStatePtr &state : qAsConst(problemAccounts)) {
            QString message = tr("Account %1: %2").arg(state->account()->displayName(), AccountState::stateString(state->state()));
            // Each error gets its own line under its account, while the join below puts an empty
            // line between accounts.
            if (!state->connectionErrors().isEmpty()) {
                message += QLatin1Char('\n');
                message += state->connectionErrors().join(QLatin1Char('\n'));
            }
            messages.append(message);
        }
        _tray->setToolTip(messages.join(QLatin1String("\n\n")));
        return;
    }

    if (allSignedOut) {
        _tray->setIcon(theme->folderOfflineIcon(true, menuOpen));
        _tray->setToolTip(tr("Please sign in"));
        setStatusText(tr("Signed out"));
        return;
    }
    if (allPaused) {
        _tray->setIcon(theme->syncStateIcon(SyncResult::Paused, true, menuOpen));
        _tray->setToolTip(tr("Account synchronization is disabled"));
        setStatusText(tr("Synchronization is paused"));
        return;
    }

    SyncResult::Status overallStatus = SyncResult::Undefined;
    bool hasUnresolvedConflicts = false;
    FolderMan::trayOverallStatus(map.values(), &overallStatus, &hasUnresolvedConflicts);

    // A separate copy, because icon and text may differ: success with conflicts shows the problem
    // icon, while the switch below still sees Success and writes "Unresolved conflicts".
    SyncResult::Status iconStatus = overallStatus;
    if ((iconStatus == SyncResult::Success && hasUnresolvedConflicts) || iconStatus == SyncResult::Undefined)
        iconStatus = SyncResult::Problem;
    _tray->setIcon(theme->syncStateIcon(iconStatus, true, menuOpen));

    QStringList allStatusStrings;
    for (Folder *folder : map) {
        const SyncResult result = folder->syncResult();
        const bool folderConflicts = result.newConflictCount() + result.oldConflictCount() > 0;
        const QString folderMessage =
            FolderMan::trayTooltipStatusString(FolderMan::shownStatus(result), folderConflicts, folder->syncPaused());
        allStatusStrings += tr("Folder %1: %2").arg(folder->shortGuiLocalPath(), folderMessage);
    }
    _tray->setToolTip(allStatusStrings.join(QLatin1Char('\n')));

    switch (overallStatus) {
    case SyncResult::Success:
        setStatusText(hasUnresolvedConflicts ? tr("Unresolved conflicts") : tr("Up to date"));
        break;
    case SyncResult::Problem:
        // As the folder row says it.
        setStatusText(tr("Some items were not synchronized"));
        break;
    case SyncResult::Paused:
        setStatusText(tr("Synchronization is paused"));
        break;
    case SyncResult::WaitingForAnswer:
        setStatusText(tr("A folder waits for your answer"));
        break;
    // Every status not listed above ends here, Undefined included. While a folder syncs,
    // setStatusText() returns before it writes this text.
    default:
        setStatusText(tr("Error during synchronization"));
        break;
    }
}

// Follows a sync run: discovery only changes the status line, propagation also feeds the list of
// recent items, and the end of a run schedules a fresh overall status 2 s later.
void kestrumGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Discovery) {
        // Only one side is named at a time, the remote one first. If neither is set, the previous
        // text stays.
        if (!progress.discoveredRemoteFolder.isEmpty())
            setProgressText(tr("Checking for changes in remote '%1'").arg(progress.discoveredRemoteFolder));
        else if (!progress.discoveredLocalFolder.isEmpty())
            setProgressText(tr("Checking for changes in local '%1'").arg(progress.discoveredLocalFolder));
    } else if (progress.status() == ProgressInfo::Done) {
        // The progress text stays until no folder syncs any more.
        QTimer::singleShot(2000, Qt::CoarseTimer, this, &kestrumGui::slotComputeOverallSyncStatus);
    }
    // Everything below concerns files being transferred or changed, which happens only in this
    // phase.
    if (progress.status() != ProgressInfo::Propagation)
        return;

    // With no bytes to count, a size would tell the user nothing, so the line counts files
    // instead.
    if (progress.totalSize() == 0) {
        const quint64 currentFile = progress.currentFile();
        // The total is never shown below the current number: file 5 of a reported 4 reads "Syncing
        // 5 of 5".
        const quint64 totalFileCount = qMax(progress.totalFiles(), currentFile);
        if (progress.trustEta()) {
            setProgressText(tr("Syncing %1 of %2 (%3 left)")
                                       .arg(currentFile)
                                       .arg(totalFileCount)
                                       .arg(Utility::durationToDescriptiveString2(progress.totalProgress().estimatedEta)));
        } else {
            setProgressText(tr("Syncing %1 of %2").arg(currentFile).arg(totalFileCount));
        }
    } else {
        const QString totalSizeStr = Utility::octetsToString(qint64(progress.totalSize()));
        if (progress.trustEta()) {
            setProgressText(tr("Syncing %1 (%2 left)")
                                       .arg(totalSizeStr, Utility::durationToDescriptiveString2(progress.totalProgress().estimatedEta)));
        } else {
            setProgressText(tr("Syncing %1").arg(totalSizeStr));
        }
    }

    // Removes the warning left by an earlier item. It is set again below only if the item reported
    // now is a warning, so the icon speaks for the latest report alone.
    _actionRecent->setIcon(QIcon());

    const SyncFileItem &item = progress.lastCompletedItem;
    // Reports without a finished file, ignored items and items on which nothing was done would
    // only push real changes out of the short list.
    if (item.file.isEmpty() || Progress::isIgnoredKind(item.status) || item.instruction == TRELK_INSTRUCTION_NONE
        || item.instruction == TRELK_INSTRUCTION_EVAL) {
        return;
    }
    if (Progress::isWarningKind(item.status))
        _actionRecent->setIcon(QIcon(QStringLiteral(":/client/resources/warning")));

    const QString timeStr = QTime::currentTime().toString(QStringLiteral("hh:mm"));
    const QString actionText = tr("%1 (%2, %3)").arg(item.file, Progress::asResultString(item), timeStr);
    // Owned by this object, so that clearing the submenu does not delete it while it is still in
    // the list.
    auto action = new QAction(actionText, this);
    if (Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(folder) : nullptr) {
        const QString fullPath = QDir(f->path()).filePath(item.file);
        // Checked once, when the item completes. A file that was just deleted gets a greyed-out
        // entry.
        if (QFile(fullPath).exists())
            connect(action, &QAction::triggered, this, [this, fullPath] { slotOpenPath(fullPath); });
        else
            action->setEnabled(false);
    }
    // Keeps the list at six: the seventh item first removes the oldest. The deletion waits for the
    // event loop because the action may still be in a menu on screen, and a deleted action leaves
    // its menus by itself.
    if (_recentItemsActions.length() >= 6) {
        QAction *oldest = _recentItemsActions.takeFirst();
        oldest->deleteLater();
    }
    _recentItemsActions.append(action);

    // Otherwise the submenu keeps its old entries until updateContextMenu() next runs.
    if (updateWhileVisible() && contextMenuVisible())
        slotRebuildRecentMenus();
}

void kestrumGui::slotSyncStateChange(Folder *folder)
{
    slotComputeOverallSyncStatus();
    updateContextMenuNeeded();

    // Without a folder there is no result to read, but the tray and the menu above have still been
    // brought up to date.
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcTray) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": " << result.statusString();

    const SyncResult::Status status = result.status();
    if (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::SyncAbortRequested
        || status == SyncResult::Error) {
        // One log file per finished run.
        Logger::instance()->enterNextLogFile();
    }
    // Before a run starts, the activity shown for this folder's account is refreshed.
    if (status == SyncResult::NotYetStarted && _settingsDialog)
        _settingsDialog->slotRefreshActivity(folder->accountState());
}

void kestrumGui::slotFoldersChanged()
{
    slotComputeOverallSyncStatus();
    updateContextMenuNeeded();
}

void kestrumGui::slotAccountStateChanged()
{
    updateContextMenuNeeded();
    slotComputeOverallSyncStatus();
}

// Shows a pop-up unless the burst is full. Of seven messages within 10 s the first four appear and
// three are only counted; when the time is up, one pop-up says that 3 more messages were not
// shown.
void kestrumGui::slotShowTrayMessage(const QString &title, const QString &msg)
{
    if (!_tray) {
        qCWarning(lcTray) << "Tray not ready: " << msg;
        return;
    }
    // Whatever sends them (notifications of several accounts, a run that finds many new big folders), the
    // desktop never gets a flood: past a few pop-ups of a burst, the rest are counted.
    if (!_popupBurst.isActive()) {
        // The first message after a quiet time opens a new burst, with the count back at zero.
        _popupsInBurst = 0;
        _popupBurst.start();
    }
    if (_popupsInBurst >= popupsPerBurst) {
        ++_popupsHeld;
        // Only the title is logged; the text of a message held back is not kept anywhere here.
        qCInfo(lcTray) << "Pop-up held back in a burst:" << title;
        return;
    }
    ++_popupsInBurst;
    _tray->showMessage(title, msg, QSystemTrayIcon::Information, 10000);
}

// Runs when a burst's time is over. The summary takes one place in the next burst and leaves
// three, so even an endless stream gives at most four pop-ups in each such period.
void kestrumGui::slotPopupBurstEnded()
{
    // With nothing held back the timer stays off, and the next message starts a burst of its own.
    if (_popupsHeld == 0 || !_tray)
        return;
    // Reads and resets the counter in one step, so the next summary counts only messages held back
    // from now on.
    const int held = std::exchange(_popupsHeld, 0);
    // The count opens the next burst.
    _popupsInBurst = 1;
    _popupBurst.start();
    const QString text = held == 1 ? tr("One more message was not shown") : tr("%1 more messages were not shown").arg(held);
    _tray->showMessage(Theme::instance()->appNameGUI(), text, QSystemTrayIcon::Information, 10000);
}

void kestrumGui::slotShowOptionalTrayMessage(const QString &title, const QString &msg)
{
    // Optional messages share the same burst and are held back like the others.
    slotShowTrayMessage(title, msg);
}

void kestrumGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    auto msgBox = new QMessageBox;
    msgBox->setWindowFlags(msgBox->windowFlags() | Qt::WindowStaysOnTopHint);
    // The box has no parent and no pointer to it is kept, so it has to delete itself when closed.
    // open() returns at once, which makes this necessary and keeps the caller from waiting for the
    // user.
    msgBox->setAttribute(Qt::WA_DeleteOnClose);
    msgBox->setText(message);
    msgBox->setWindowTitle(title);
    msgBox->setIcon(QMessageBox::Information);
    msgBox->open();
}

void kestrumGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    // Only a warning is shown; nothing here stops or changes the account.
    if (!account->serverVersionUnsupported())
        return;
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an old and unsupported version %2. Using this client with unsupported "
           "server versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

// ---- windows ----

void kestrumGui::raiseDialog(QWidget *raiseWidget)
{
    // Only top-level windows can be raised. This is why the windows of this class are made without
    // a parent; a widget with one would be silently ignored.
    if (!raiseWidget || raiseWidget->parentWidget())
        return;
    // showNormal() also brings back a minimized window, which raise() alone would not do.
    raiseWidget->showNormal();
    raiseWidget->raise();
    raiseWidget->activateWindow();
}

// Works as a switch: it closes the settings window if that is the active one and shows it
// otherwise. A window that is open behind others is therefore raised, not closed. With no account
// there is nothing to set, so the wizard starts instead.
void kestrumGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcTray) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    if (_settingsDialog && QApplication::activeWindow() == _settingsDialog)
        _settingsDialog->close();
    else
        slotShowSettings();
}

void kestrumGui::slotShowSettings()
{
    // Null only after the window was deleted, as the first one merely hides when it is closed.
    if (!_settingsDialog) {
        // Only the first window lives for the whole run; one made again goes when it is closed.
        _settingsDialog = createSettingsDialog();
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose, true);
        _settingsDialog->show();
    }
    raiseDialog(_settingsDialog);
}

// The window gets no parent, as raiseDialog() requires, so the destructor has to delete it. Its
// closing is passed on as settingsWindowClosed.
SettingsDialog *kestrumGui::createSettingsDialog()
{
    auto settings = new SettingsDialog(this, nullptr);
    connect(settings, &QDialog::finished, this, &kestrumGui::settingsWindowClosed);
    return settings;
}

void kestrumGui::slotNewAccountWizard()
{
    // The application finishes the set-up and switches syncing on again.
    KestrumSetupWizard::runWizard(qApp, SLOT(slotkestrumWizardDone(int)), nullptr);
}

void kestrumGui::slotToggleLogBrowser()
{
    // Made at the first use and then kept; later calls only hide or raise it.
    if (!_logBrowser)
        _logBrowser = new LogBrowser;
    if (_logBrowser->isVisible())
        _logBrowser->hide();
    else
        raiseDialog(_logBrowser);
}

void kestrumGui::slotShutdown()
{
    if (_settingsDialog)
        _settingsDialog->close();
    if (_logBrowser)
        _logBrowser->deleteLater();
}

// Opens the share dialog for a local path, or raises the one already open for it, so there is at
// most one per path. A path outside every sync folder is logged and ignored.
void kestrumGui::slotShowShareDialog(const QString &sharePath, const QString &localPath, ShareDialogStartPage startPage)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcTray) << "Could not open share dialog for" << localPath << "no responsible folder found";
        return;
    }

    if (_settingsDialog)
        _settingsDialog->hide();

    // Cuts the folder's path and the separator off. With cleanPath "/home/a/Sync", 12 characters
    // long, "/home/a/Sync/docs/x.txt" becomes "docs/x.txt". For the folder itself nothing is left
    // and the name is empty.
    const QString file = localPath.mid(folder->cleanPath().length() + 1);
    SyncJournalFileRecord fileRecord;
    // Starts with everything allowed, 1 + 2 + 4 + 8 + 16 = 31. It drops to 0 only if the journal
    // has a valid record whose known permissions lack resharing; a missing record or unknown
    // permissions leave it at 31.
    int maxSharingPermissions = allSharePermissions;
    if (folder->journalDb().getFileRecord(file.toUtf8(), &fileRecord) && fileRecord.isValid()) {
        if (!fileRecord.remotePerm.isNull() && !fileRecord.remotePerm.hasPermission(RemotePermissions::CanReshare))
            maxSharingPermissions = 0;
    }

    // A path that is not in the map gives a null pointer, just like a dialog that has already
    // gone; both lead to a new one.
    QPointer<QWidget> shareDialog = _shareDialogs.value(localPath);
    if (shareDialog) {
        qCInfo(lcTray) << "Raising share dialog" << sharePath << localPath;
    } else {
        qCInfo(lcTray) << "Opening share dialog" << sharePath << localPath << maxSharingPermissions;
        auto dialog = new ShareDialog(folder->accountState(), sharePath, localPath, SharePermissions(maxSharingPermissions),
            fileRecord.numericFileId(), startPage);
        // Closing deletes the dialog, and its destroyed signal then removes the entry from the
        // map.
        dialog->setAttribute(Qt::WA_DeleteOnClose, true);
        connect(dialog, &QObject::destroyed, this, &kestrumGui::slotRemoveDestroyedShareDialogs);
        _shareDialogs[localPath] = dialog;
        shareDialog = dialog;
    }
    raiseDialog(shareDialog);
}

// Qt usually has cleared the guarded pointer by the time the signal arrives, so the entry is found
// as null; the comparison with the sender covers one that is still set. The loop runs to the end
// and thus removes other dead entries as well.
void kestrumGui::slotRemoveDestroyedShareDialogs()
{
    QObject *destroyed = sender();
    for (auto it = _shareDialogs.begin(); it != _shareDialogs.end();) {
        if (!it.value() || it.value() == destroyed)
            it = _shareDialogs.erase(it);
        else
            ++it;
    }
}

void kestrumGui::alertFolderPermission()
{
    if (!_alertPermissionWidget)
        _alertPermissionWidget = new AlertPermissionWidget(nullptr);
    // A window already on screen is left alone, so repeated alerts do not disturb it. The texts
    // are set again before each showing because the window is kept and the language may have
    // changed since.
    if (!_alertPermissionWidget->isVisible()) {
        _alertPermissionWidget->retranslateUi();
        _alertPermissionWidget->show();
    }
}

void kestrumGui::showDeclareRansom()
{
    if (!_declareRansomWidget) {
        _declareRansomWidget = new DeclareRansomWidget(nullptr);
        // Connected only when the window is made. Doing it at every showing would run the
        // application's slot several times for one closing.
        if (_app)
            connect(_declareRansomWidget.data(), SIGNAL(ransomDeclareWidgetClose()), _app, SLOT(slotUpdateHoneyFilesFolder()));
    }
    _declareRansomWidget->retranslateUi();
    _declareRansomWidget->show();
    raiseDialog(_declareRansomWidget);
}

// Records the alarm in the configuration, blocks syncing in the settings window and shows the
// alarm window. Folders are not paused here; the user's answer in slotRansomAttackConfrimSync()
// decides about that.
void kestrumGui::alertRansomAttack()
{
    // Stored before any window appears, so the alarm is on record even if the user never answers.
    ConfigFile().setAlertRansomAttack(true);
    if (_settingsDialog)
        _settingsDialog->setSyncBlock(true);
    if (!_ransomAttackWidget) {
        _ransomAttackWidget = new RansomAttackWidget(nullptr);
        connect(_ransomAttackWidget.data(), SIGNAL(ransomAttackConfrim(bool)), this, SLOT(slotRansomAttackConfrimSync(bool)));
    }
    _ransomAttackWidget->retranslateUi();
    _ransomAttackWidget->show();
    raiseDialog(_ransomAttackWidget);
}

// With true the block in the settings window is lifted, the stored alarm is cleared and all
// folders resume. With false the alarm stays stored, the block stays and all folders are paused.
void kestrumGui::slotRansomAttackConfrimSync(bool bSync)
{
    if (bSync && _settingsDialog)
        _settingsDialog->setSyncBlock(false);
    ConfigFile().setAlertRansomAttack(!bSync);
    // The alarm window carries no account: every folder of every account.
    setPauseOnAllFoldersHelper(!bSync);
}

// ---- navigation apps ----

void kestrumGui::fetchNavigationApps(AccountStatePtr account)
{
    auto job = new OcsNavigationAppsJob(account->account());
    // The answer comes later through the event loop, and this tag on the job is how the slots
    // learn which account it belongs to.
    job->setProperty(propertyAccountC, QVariant::fromValue(account));
    // The ETag of the last full answer lets the server reply 304 without a list. The cached list
    // in _navApps must then still be there: code that drops it for a living account has to reset
    // the ETag too, or the Apps menu stays empty.
    const QByteArray etag = account->navigationAppsEtagResponseHeader();
    if (!etag.isEmpty())
        job->addRawHeader("If-None-Match", etag);
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &kestrumGui::slotNavigationAppsFetched);
    connect(job, &OcsNavigationAppsJob::etagResponseHeaderReceived, this, &kestrumGui::slotEtagResponseHeaderReceived);
    connect(job, &OcsNavigationAppsJob::ocsError, this, &kestrumGui::slotOcsError);
    // Started only after all signals are connected, so that no answer can be missed.
    job->getNavigationApps();
}

void kestrumGui::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Only a full answer brings a list that fits the new ETag; after any other status the stored
    // one stays.
    if (statusCode != 200)
        return;
    qCDebug(lcTray) << "New navigation apps ETag Response Header received " << value;
    if (auto account = qvariant_cast<AccountStatePtr>(sender()->property(propertyAccountC)))
        account->setNavigationAppsEtagResponseHeader(value);
}

// Stores a new list if one came and rebuilds the Apps menu from the stored one. A 304 or an empty
// document keeps the old list, while a document without the expected data gives an empty list and
// so an empty menu.
void kestrumGui::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    auto account = qvariant_cast<AccountStatePtr>(sender()->property(propertyAccountC));
    if (!account)
        return;

    if (statusCode == 304) {
        qCWarning(lcTray) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
    } else if (!reply.isEmpty()) {
        // Every entry becomes a menu entry at every rebuild of the menu, each costing more the more there are: a
        // list of any length would hold the main thread. Only the entries kept are stored, not the whole answer.
        const QJsonArray apps = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
        if (apps.size() > maxNavigationApps)
            qCWarning(lcTray) << "The server listed" << apps.size() << "navigation apps; taking the first" << maxNavigationApps;
        // Copies at most the first 200 entries: of 500 listed, 300 are left out, and a shorter
        // list is taken whole.
        QJsonArray kept;
        for (int i = 0; i < std::min(int(apps.size()), maxNavigationApps); ++i)
            kept.append(apps.at(i));
        _navApps.insert(account.data(), kept);
    }

    // The accounts are read again, as their number may have changed since the request was sent.
    const QList<AccountStatePtr> accountList = AccountManager::instance()->accounts();
    if (accountList.size() > 1) {
        // The submenu of the same display name; the Apps menu itself is shared by all accounts.
        for (QMenu *menu : qAsConst(_accountMenus)) {
            // If no submenu carries this name any more, the Apps menu stays as it is.
            if (menu->title() == account->account()->displayName()) {
                buildNavigationAppsMenu(account, menu);
                break;
            }
        }
    } else if (accountList.size() == 1) {
        buildNavigationAppsMenu(account, _contextMenu.get());
    }
}

// Replaces the whole content of the shared Apps menu by the stored list of this account, so with
// several accounts the one built last is shown. An account without a stored list gives an empty
// array. The menu passed in is not used.
void kestrumGui::buildNavigationAppsMenu(AccountStatePtr account, QMenu *)
{
    const QJsonArray navLinks = _navApps.value(account.data());
    // The previous entries belong to the menu and go with the clear.
    _navLinksMenu->clear();
    for (const QJsonValue &value : navLinks) {
        const QJsonObject navLink = value.toObject();
        const QUrl href(navLink.value(QLatin1String("href")).toString());
        // The server names web pages; any other kind of address would hand its text to a local handler.
        const QString scheme = href.scheme().toLower();
        // A missing address or a relative one such as "/apps/x" has an empty scheme and is left
        // out as well.
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            qCWarning(lcTray) << "Ignoring navigation app with an address that is no web page:" << href.toString();
            continue;
        }
        auto action = new QAction(navLink.value(QLatin1String("name")).toString(), _navLinksMenu);
        // The address is captured by value, since the list it was read from is gone when the user
        // clicks.
        connect(action, &QAction::triggered, this, [href] { QDesktopServices::openUrl(href); });
        _navLinksMenu->addAction(action);
    }
    // Counted after the filter, so a list made up only of rejected addresses leaves the menu
    // disabled.
    _navLinksMenu->setEnabled(!_navLinksMenu->actions().isEmpty());
}

void kestrumGui::slotOcsError(int statusCode, const QString &message)
{
    // Passed on as a signal; no message is shown here and the Apps menu keeps its entries.
    emit serverError(statusCode, message);
}

} // namespace KZM
