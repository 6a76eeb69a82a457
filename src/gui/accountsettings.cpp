/*
 * Drives the settings page of one account: it shows the connection state and the quota, lists the
 * sync folders in a tree, and offers menus to sync, pause, add, remove or encrypt them. Signals
 * from the account state, the model and the folder manager reach slots that read the current state
 * again and redraw from it. The account pointer is cleared when the account is removed, and many
 * slots return early once it is null. Encrypting a subfolder is a chain of network jobs (flag,
 * lock, store metadata, unlock) tied together by their result slots. Message boxes run their own
 * event loop, so folders are looked up again afterwards.
 */
#include "accountsettings.h"
#include "ui_accountsettings.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "configfile.h"
#include "creds/httpcredentialsgui.h"
#include "folder.h"
#include "folderman.h"
#include "foldermetadata.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "filesystembase.h"
#include "folderwizard.h"
#include "sslbutton.h"
#include "theme.h"
#include "tooltipupdater.h"
#include "utility.h"

#include <KMessageWidget>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QHoverEvent>
#include <QPropertyAnimation>
#include <QUuid>
#include <QToolTip>
#include <QEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeView>

#include <cmath>

namespace KZM {

// The threshold is info, so the qCDebug output of showConnectionLabel stays silent unless a
// logging rule turns it on.
Q_LOGGING_CATEGORY(lcAccountSettings, "corbelle.gui.account.settings", QtInfoMsg)

namespace {

    // Look of the status label while it lists errors. The background colour is repeated as a
    // QColor in showConnectionLabel, where link colours are matched to it, so change both
    // together.
    const char errorStyleSheetC[] = "color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; "
                                    "border-style: solid; border-color: #aaaaaa;border-radius:5px;";

    // One side of a menu of @p extent opened at @p at in [@p first, @p last): where it starts when it opens
    // forwards (or backwards), turned the other way when there is no room, and moved inside when neither fits.
    int menuStart(int at, int extent, bool backwards, int first, int last)
    {
        // With a window from 0 to 500 and an extent of 200, a forward menu asked for at 450 would
        // end at 650, so it is turned and starts at 250. A backward one asked for at 100 would
        // start at -100, so it is turned and starts at 100.
        int start = backwards ? at - extent : at;
        if (start + extent > last)
            start = at - extent;
        // Reached with the backward start, either chosen at first or just set by the line above,
        // when it sticks out before the window.
        if (start < first)
            start = at;
        // When neither way fits, the menu is moved. In a window from 0 to 150, an extent of 200 at
        // 100 ends up here with 100 and is set to 0. The qMax keeps the upper bound from falling
        // below the lower one when the menu is larger than the window, so the menu's beginning
        // stays in view.
        return qBound(first, start, qMax(first, last - extent));
    }

    // Where to pop up a menu of @p size asked for at @p globalPos so that it opens inside @p window (the menu
    // itself then stays on the screen): a row's options button sits at the window's right edge.
    QPoint menuPositionInside(const QWidget *window, QPoint globalPos, QSize size)
    {
        // Global coordinates, like the position passed in, so that the two can be compared.
        const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
        const bool rtl = window->isRightToLeft();
        // The end is computed as left plus width because menuStart takes an exclusive end, while
        // QRect::right() lies one pixel short of it.
        const int left = menuStart(globalPos.x(), size.width(), rtl, area.left(), area.left() + area.width());
        // Menus drop downwards in both layout directions, so the vertical side does not follow the
        // right-to-left flag.
        const int top = menuStart(globalPos.y(), size.height(), false, area.top(), area.top() + area.height());
        // A right-to-left menu is placed by its right edge.
        return { rtl ? left + size.width() : left, top };
    }

} // namespace

// Builds the page in an order that matters: the model and the log-in action must exist before
// slotAccountStateChanged is called near the end, because that slot uses both. The account state
// must not be null here, since its account is read without a check.
AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::AccountSettings)
    , _accountState(accountState)
    , _quotaInfo(accountState)
{
    _ui->setupUi(this);

    // The model knows its account before the view is attached, so the view finds the account's
    // rows from the start.
    _model = new FolderStatusModel(this);
    _model->setAccountState(_accountState);
    auto *delegate = new FolderStatusDelegate;
    // A view does not own its delegate, so the page takes it as a child and deletes it with
    // itself.
    delegate->setParent(this);
    _ui->_folderList->header()->hide();
    _ui->_folderList->setItemDelegate(delegate);
    _ui->_folderList->setModel(_model);
    _ui->_folderList->setMinimumWidth(400);

    new ToolTipUpdater(_ui->_folderList);
    auto *mouseCursorChanger = new MouseCursorChanger(_ui->_folderList, _model, this);
    _ui->_folderList->setMouseTracking(true);
    // Makes Qt send hover events to the tree; MouseCursorChanger reacts to HoverMove and would see
    // nothing without them.
    _ui->_folderList->setAttribute(Qt::WA_Hover, true);
    _ui->_folderList->installEventFilter(mouseCursorChanger);

    // The account menu.
    _accountMenu = new QMenu(_ui->_accountToolbox);
    // The tray's way back in for a signed-out account; there may be no tray, and it offers none for one account.
    _logInAction = _accountMenu->addAction(tr("Log in ..."));
    // The account pointer is checked when the entry is chosen, as slotAccountRemoved may have
    // cleared it since the menu was built.
    connect(_logInAction, &QAction::triggered, this, [this] {
        if (_accountState)
            _accountState->signInByUi();
    });
    QAction *logoutAction = _accountMenu->addAction(tr("Log out"));
    // Logging out here means removing the account from this client, so the entry leads to the
    // confirmation in slotDeleteAccount and not to a mere sign-out.
    connect(logoutAction, &QAction::triggered, this, &AccountSettings::slotDeleteAccount);
    _ui->_accountToolbox->setText(tr("Account") + QLatin1Char(' '));
    _ui->_accountToolbox->setMenu(_accountMenu);
    _ui->_accountToolbox->setPopupMode(QToolButton::InstantPopup);
    // Entries that depend on the server's capabilities are added when the menu opens, because they
    // may not be known yet while the page is built.
    connect(_accountMenu, &QMenu::aboutToShow, this, &AccountSettings::slotMenuBeforeShow);

    // The folder list.
    connect(_ui->_folderList, &QWidget::customContextMenuRequested, this,
        &AccountSettings::slotCustomContextMenuRequested);
    connect(_ui->_folderList, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    // The panel's notice links a folder name only when the tree has a row for it. Expanding,
    // collapsing and newly inserted rows therefore all lead to a refresh, which can turn a plain
    // name into a link.
    connect(_ui->_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _ui->_folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);
    // Sets the panel's first state, as none of the signals above need have fired yet.
    refreshSelectiveSyncStatus();

    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    // A shortcut works only once its action belongs to a widget; these two actions appear in no
    // menu, so they are added to the page itself.
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    // Both faces of the panel, the one for edited check boxes and the one for undecided big
    // folders, apply through the same model slot.
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_ui->bigFolderApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->bigFolderSyncAll, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_ui->bigFolderSyncNone, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    if (FolderMan *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    // Emitted by this page after it added or removed a folder, so that the tree is rebuilt then
    // too.
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    // The chunk colour is read from the palette once, at construction, and written into the style
    // sheet as a fixed value.
    _ui->quotaProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: 5px;text-align: center;}"
                       "QProgressBar::chunk {background-color: %1; width: 1px;}")
            .arg(palette().highlight().color().name()));

    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    // The account may have reached its state before this page existed, in which case no signal
    // would come; the direct call fills the label and the tree from the present state.
    slotAccountStateChanged();
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &AccountSettings::slotAccountRemoved);
    connect(&_quotaInfo, &QuotaInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    // A request for the mnemonic goes out as a signal of this page to the encryption object, and
    // the answer comes back through showMnemonic to slotShowMnemonic. No return value is involved,
    // so the answer may arrive later.
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    connect(this, &AccountSettings::requesetMnemonic, e2e, &ClientSideEncryption::slotRequestMnemonic);
    connect(e2e, &ClientSideEncryption::showMnemonic, this, &AccountSettings::slotShowMnemonic);
    connect(e2e, &ClientSideEncryption::mnemonicGenerated, this, &AccountSettings::slotNewMnemonicGenerated);
    // A mnemonic may have been generated before this page was connected to the signal, so the flag
    // is checked once; otherwise the message stays hidden until the signal comes.
    if (e2e->newMnemonicGenerated())
        slotNewMnemonicGenerated();
    else
        _ui->encryptionMessage->hide();

    customizeStyle();
}

AccountSettings::~AccountSettings()
{
    // The form object is a plain helper and not a child of the page, so it needs its own delete.
    // The widgets it points to are children and go with the page.
    delete _ui;
}

void AccountSettings::slotStyleChanged()
{
    customizeStyle();
}

// Link colours are written into the label's HTML, so a change of style has to rewrite the text
// already shown. The replacement works in place on a string, hence the copy out of the label and
// back.
void AccountSettings::customizeStyle()
{
    QString msg = _ui->connectLabel->text();
    Theme::replaceLinkColorStringBackgroundAware(msg);
    _ui->connectLabel->setText(msg);
}

// ---- status line ----

void AccountSettings::slotAccountRemoved(AccountState *accountState)
{
    // The manager announces the removal of any account, and each page hears it; pages of other
    // accounts stay as they are.
    if (accountState != _accountState)
        return;
    // Model and quota let go of the account before the pointer is cleared. After that the null
    // checks in the other slots turn late signals and clicks into no-ops.
    _model->setAccountState(nullptr);
    _quotaInfo.setActive(false);
    _accountState.clear();
}

// Redraws everything that depends on the connection from the current state, without regard to the
// previous one. It may therefore run any number of times, and it is also called directly by the
// constructor and again when an authorisation link changes.
void AccountSettings::slotAccountStateChanged()
{
    if (!_accountState)
        return;
    const AccountState::State state = _accountState->state();
    const AccountPtr account = _accountState->account();
    _ui->sslButton->updateAccountState(_accountState);
    _logInAction->setVisible(state == AccountState::SignedOut);

    QUrl safeUrl(account->url());
    safeUrl.setPassword(QString());
    const QString server = QStringLiteral("<a href=\"%1\">%2</a>")
                               .arg(Utility::escape(account->url().toString()), Utility::escape(safeUrl.toString()));
    // Stays the bare server link when there are no credentials yet, so the messages below can use
    // it in either case.
    QString serverWithUser = server;
    if (AbstractCredentials *cred = account->credentials()) {
        // The display name is preferred, and the login name stands in while no display name is
        // known.
        QString user = account->davDisplayName();
        if (user.isEmpty())
            user = cred->user();
        // Both markers are filled in one pass. Filling them one after the other could take a
        // percent sequence inside the URL for the second marker.
        serverWithUser = tr("%1 as <i>%2</i>").arg(server, Utility::escape(user));
    }

    // All folders are passed on, whichever account they belong to; this loop does not filter them.
    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map())
            _model->slotUpdateFolderState(folder);
    }

    switch (state) {
    case AccountState::SignedOut:
        // A rejected certificate also ends in the signed-out state. The connection status tells
        // the two cases apart, so that the user sees the reason and the error list.
        if (_accountState->connectionStatus() == ConnectionValidator::SslError) {
            showConnectionLabel(tr("The certificate of %1 was not trusted: the account is signed out.").arg(server),
                _accountState->connectionErrors());
        } else {
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
        }
        break;
    case AccountState::Connected:
        showConnectionLabel(tr("Connected to %1.").arg(serverWithUser));
        break;
    case AccountState::ServiceUnavailable:
        showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
        break;
    case AccountState::MaintenanceMode:
        showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
        break;
    case AccountState::AskingCredentials: {
        QUrl url;
        if (auto *cred = qobject_cast<HttpCredentialsGui *>(account->credentials())) {
            // Runs this slot again when the link arrives or changes, which replaces the waiting
            // text by the link. As the slot itself makes the connection, UniqueConnection is
            // needed to keep repeated runs from piling up duplicates.
            connect(cred, &HttpCredentialsGui::authorisationLinkChanged, this,
                &AccountSettings::slotAccountStateChanged, Qt::UniqueConnection);
            url = cred->authorisationLink();
        }
        // The link is invalid when the credentials are of another kind or have not produced one
        // yet; the plain connecting text is shown then.
        if (url.isValid()) {
            showConnectionLabel(tr("Obtaining authorization from the browser. "
                                   "<a href='%1'>Click here</a> to re-open the browser.")
                                    .arg(url.toString(QUrl::FullyEncoded)));
        } else {
            showConnectionLabel(tr("Connecting to %1 ...").arg(serverWithUser));
        }
        break;
    }
    // These three states share one text; what sets them apart is the error list shown beneath it.
    case AccountState::Disconnected:
    case AccountState::NetworkError:
    case AccountState::ConfigurationError:
        showConnectionLabel(tr("No connection to %1 at %2.")
                                .arg(Utility::escape(Theme::instance()->appNameGUI()), server),
            _accountState->connectionErrors());
        break;
    }

    // Only a connected account can list remote subfolders.
    const bool connected = state == AccountState::Connected;
    // Blocks expanding by the user only. Rows that are already open stay open, and code can still
    // expand them, which is why the loop below closes them itself.
    _ui->_folderList->setItemsExpandable(connected);
    if (!connected) {
        for (int i = 0; i < _model->rowCount(); ++i) {
            const QModelIndex index = _model->index(i, 0);
            if (_ui->_folderList->isExpanded(index))
                _ui->_folderList->setExpanded(index, false);
        }
    } else {
        // A row opened while there was no connection (the page shown early) is listed now.
        for (int i = 0; i < _model->rowCount(); ++i) {
            // Only top-level rows are visited, as rows deeper down exist only below a folder that
            // has been listed.
            const QModelIndex index = _model->index(i, 0);
            if (_ui->_folderList->isExpanded(index) && _model->canFetchMore(index))
                _model->fetchMore(index);
        }
        // Unapplied check-box edits stay in view.
        if (_model->isDirty())
            doExpand();
    }
    // The panel depends on the connection as well: pending check-box edits show it only while the
    // account is connected.
    refreshSelectiveSyncStatus();

    if (connected) {
        qCInfo(lcAccountSettings) << "Accout" << account->displayName() << "Client Side Encryption"
                                  << (account->capabilities().clientSideEncryptionAvaliable() ? "true" : "false");
    }
}

// Shows one status text in one of two looks. The message is already HTML and is inserted as it is,
// so callers escape what they put in; the errors are plain text and are escaped here.
void AccountSettings::showConnectionLabel(const QString &message, const QStringList &errors)
{
    if (errors.isEmpty()) {
        QString msg = message;
        // Changes its argument in place, so it works on a copy of the constant message.
        Theme::replaceLinkColorStringBackgroundAware(msg);
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        // Takes away the error colours that an earlier call may have left on the label.
        _ui->connectLabel->setStyleSheet(QString());
    } else {
        // The label shows rich text: a plain line break would run the lines together, and the errors
        // carry texts the server wrote.
        QString msg = message;
        for (const QString &error : qAsConst(errors))
            msg += QLatin1String("<br/>") + Utility::escape(error);
        qCDebug(lcAccountSettings) << msg;
        // The colour is the background of the error style, so that links are recoloured to stay
        // readable on it.
        Theme::replaceLinkColorStringBackgroundAware(msg, QColor(0xbb, 0x4d, 0x4d));
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QLatin1String(errorStyleSheetC));
    }
    // An empty message hides the whole status area and not just the label.
    _ui->accountStatus->setVisible(!message.isEmpty());
}

// ---- quota ----

void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    // A positive total is a real limit. Zero and negative values are codes, told apart in the
    // other branch, and must not reach the division.
    if (total > 0) {
        _ui->quotaProgressBar->setVisible(true);
        _ui->quotaProgressBar->setEnabled(true);
        // Computed in floating point, so large byte counts cannot overflow when multiplied by 100.
        const double percent = double(used) / double(total) * 100;
        // Use can exceed the limit: with 12 of 10 units used the percentage is 120, and the bar
        // stops at 100 while the tooltip still gives the true figure. Below that the value is
        // rounded, so 33.6 becomes 34.
        _ui->quotaProgressBar->setValue(qMin(int(std::lround(percent)), 100));
        const QString usedStr = Utility::octetsToString(used);
        const QString totalStr = Utility::octetsToString(total);
        _ui->quotaInfoLabel->setText(tr("%1 of %2 in use").arg(usedStr, totalStr));
        // The third marker is followed by a literal percent sign. All three values are filled in
        // one pass.
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared "
                                   "folders, might have different limits.")
                                    .arg(usedStr, totalStr, Utility::compactFormatDouble(percent, 1));
        _ui->quotaInfoLabel->setToolTip(toolTip);
        _ui->quotaProgressBar->setToolTip(toolTip);
    } else {
        _ui->quotaProgressBar->setVisible(false);
        _ui->quotaInfoLabel->setToolTip(QString());
        // -1 and 0 mean the server does not know; -2 and -3 mean no quota applies.
        if (total == 0 || total == -1)
            _ui->quotaInfoLabel->setText(tr("Currently there is no storage usage information available."));
        else
            _ui->quotaInfoLabel->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
    }
}

bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Show) {
        // Visibility is asked for rather than taken from the event type, because a minimised
        // window also sends a hide event while its widgets still count as visible.
        _quotaInfo.setActive(isVisible());
    }
    // This can happen before the account is connected, when the subfolders cannot be listed. The
    // row then stays open, and slotAccountStateChanged fetches its contents once the connection is
    // there.
    if (e->type() == QEvent::Show) {
        // One folder and the add-folder row: show that folder's subfolders right away.
        if (_accountState && _model->rowCount() <= 2)
            _ui->_folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// ---- account menu ----

void AccountSettings::slotDeleteAccount()
{
    // A removed account also deletes this page, so the page stays alive through the steps below by being
    // deleted only later.
    if (!_accountState)
        return;
    // Asked in a lambda that is called at once, so the message box is destroyed before the removal
    // starts.
    const auto choice = [this] {
        QMessageBox messageBox(QMessageBox::Question, tr("Confirm Account Removal"),
            tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
               "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                .arg(_accountState->account()->displayName()),
            QMessageBox::NoButton, this);
        QPushButton *yesButton = messageBox.addButton(tr("Remove connection"), QMessageBox::YesRole);
        messageBox.addButton(tr("Cancel"), QMessageBox::NoRole);
        messageBox.exec();
        // Closing the box by any way other than the remove button counts as a refusal.
        return messageBox.clickedButton() == yesButton;
    }();
    // The account may have gone while the question was open.
    if (!choice || !_accountState)
        return;

    // The model must not reach the account while it goes.
    _model->setAccountState(nullptr);
    // Keeps the state alive through its removal from the account list.
    const AccountStatePtr keep(_accountState.data());
    // The account leaves the list first, then the remaining accounts are saved, and last its sync
    // databases are wiped. From here on the local pointer is used, because the removal can clear
    // the member through slotAccountRemoved.
    AccountManager *manager = AccountManager::instance();
    manager->deleteAccount(keep.data());
    manager->save();
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->slotWipeDatabaseForAccount(keep.data());
}

// ---- end-to-end encryption ----

void AccountSettings::slotNewMnemonicGenerated()
{
    _ui->encryptionMessage->setText(tr("This account supports end-to-end encryption"));
    // The one action does two things: it requests the mnemonic, which slotShowMnemonic then
    // displays, and it hides the message.
    auto *mnemonic = new QAction(tr("Enable encryption"), this);
    connect(mnemonic, &QAction::triggered, this, &AccountSettings::requesetMnemonic);
    connect(mnemonic, &QAction::triggered, _ui->encryptionMessage, &KMessageWidget::hide);
    _ui->encryptionMessage->addAction(mnemonic);
    _ui->encryptionMessage->show();
}

void AccountSettings::slotShowMnemonic(const QString &mnemonic)
{
    AccountManager::displayMnemonic(mnemonic);
}

void AccountSettings::slotMenuBeforeShow()
{
    // The capability is looked at once, on the first opening with an account present. The flag
    // then keeps later openings from adding the entry a second time.
    if (_menuShown || !_accountState)
        return;
    if (_accountState->account()->capabilities().clientSideEncryptionAvaliable()) {
        QAction *showMnemonic = _accountMenu->addAction(tr("Show E2E mnemonic"));
        connect(showMnemonic, &QAction::triggered, this, &AccountSettings::requesetMnemonic);
    }
    _menuShown = true;
}

bool AccountSettings::canEncryptOrDecrypt(Folder *folder, const QString &path)
{
    // Until a sync has succeeded the local directory may not match the server, so the check for
    // emptiness below would prove nothing.
    if (folder->syncResult().status() != SyncResult::Success) {
        QMessageBox msgBox;
        msgBox.setText(QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        msgBox.exec();
        return false;
    }

    // Hidden entries do not count: they never leave this machine.
    const QString localPath = folder->path() + path;
    // A directory that does not exist locally also gives an empty list and passes.
    const auto entries = QDir(localPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    if (!entries.isEmpty()) {
        QMessageBox msgBox;
        msgBox.setText(QStringLiteral("You cannot encyrpt a folder with contents, please remove the files \n"
                                      "Wait for the new sync, then encrypt it."));
        msgBox.exec();
        return false;
    }
    return true;
}

bool AccountSettings::canEncryptOrDecrypt(const FolderStatusModel::SubFolderInfo *info)
{
    // Accepts a null record or one without a folder and answers false without a message, so
    // callers can hand over whatever the model returned.
    return info && info->_folder && canEncryptOrDecrypt(info->_folder, info->_path);
}

void AccountSettings::slotMarkSubfolderEncrypted(const FolderStatusModel::SubFolderInfo *folderInfo)
{
    // The user has been told the reason by the check itself when the folder was unsuitable.
    if (!canEncryptOrDecrypt(folderInfo))
        return;
    markSubfolderEncrypted(folderInfo->_folder, folderInfo->_path, folderInfo->_fileId);
}

// Starts the encryption chain. The server first flags the folder as encrypted, then
// slotEncryptionFlagSuccess locks it, slotLockForEncryptionSuccess stores empty metadata under
// that lock, and unlockFolder releases it. The file id travels through all the jobs and is the key
// under which the path is kept until the chain ends.
void AccountSettings::markSubfolderEncrypted(Folder *folder, const QString &path, const QByteArray &fileId)
{
    Q_UNUSED(folder)
    if (!_accountState)
        return;
    // The path is kept here rather than looked up in the model again: the tree may be rebuilt meanwhile.
    _encryptingPaths.insert(fileId, path);
    auto *job = new SetEncryptionFlagApiJob(_accountState->account(), fileId);
    connect(job, &SetEncryptionFlagApiJob::success, this, &AccountSettings::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &AccountSettings::slotEncryptionFlagError);
    job->start();
}

void AccountSettings::slotEncryptionFlagSuccess(const QByteArray &fileId)
{
    if (!_accountState)
        return;
    // A missing path does not stop the chain: the local mark is skipped, but the folder is still
    // locked and given its metadata, since those steps need just the file id.
    const auto it = _encryptingPaths.constFind(fileId);
    if (it != _encryptingPaths.cend())
        _accountState->account()->e2e()->setFolderEncryptedStatus(it.value(), true);
    else
        qCInfo(lcAccountSettings) << "Could not get information from the current folder.";

    auto *lockJob = new LockEncryptFolderApiJob(_accountState->account(), fileId);
    connect(lockJob, &LockEncryptFolderApiJob::success, this, &AccountSettings::slotLockForEncryptionSuccess);
    connect(lockJob, &LockEncryptFolderApiJob::error, this, &AccountSettings::slotLockForEncryptionError);
    lockJob->start();
}

// Ends the chain before anything was locked, so it is enough to forget the path.
void AccountSettings::slotEncryptionFlagError(const QByteArray &fileId, int httpErrorCode)
{
    _encryptingPaths.remove(fileId);
    qDebug() << "Error on the encryption flag" << httpErrorCode;
}

void AccountSettings::slotLockForEncryptionSuccess(const QByteArray &fileId, const QByteArray &token)
{
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    // Kept in the encryption object under the file id; unlockFolder fetches it from there,
    // whichever slot calls it.
    account->e2e()->setTokenForFolder(fileId, token);

    // The folder was checked to be empty before the chain began, so its first metadata lists no
    // files.
    FolderMetadata emptyMetadata(account);
    const QByteArray encryptedMetadata = emptyMetadata.encryptedMetadata();
    // Empty output means that the encryption failed. The lock is already held at this point and
    // has to be released before giving up.
    if (encryptedMetadata.isEmpty()) {
        QMessageBox::warning(nullptr, QStringLiteral("Warning"),
            QStringLiteral("Could not generate the metadata for encryption, Unlocking the folder. \n"
                           "This can be an issue with your OpenSSL libraries, please note that OpenSSL 1.1 is \n"
                           "not compatible with Corbelle yet."));
        unlockFolder(fileId);
        return;
    }

    auto *storeMetadataJob = new StoreMetaDataApiJob(account, fileId, encryptedMetadata);
    connect(storeMetadataJob, &StoreMetaDataApiJob::success, this, &AccountSettings::slotUploadMetadataSuccess);
    connect(storeMetadataJob, &StoreMetaDataApiJob::error, this, &AccountSettings::slotUpdateMetadataError);
    storeMetadataJob->start();
}

// No lock was obtained and there is no token, so nothing has to be unlocked here.
void AccountSettings::slotLockForEncryptionError(const QByteArray &fileId, int httpErrorCode)
{
    _encryptingPaths.remove(fileId);
    qCInfo(lcAccountSettings) << "Locking error" << httpErrorCode;
}

void AccountSettings::slotUploadMetadataSuccess(const QByteArray &fileId)
{
    unlockFolder(fileId);
}

// A failed upload is unlocked just like a successful one; otherwise the folder would stay locked
// on the server.
void AccountSettings::slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    qCInfo(lcAccountSettings) << "Storing the metadata failed" << httpReturnCode;
    unlockFolder(fileId);
}

// Common end of the chain once a lock is held, reached after a stored upload, a failed upload and
// failed metadata encryption. It relies on slotLockForEncryptionSuccess having kept the token.
void AccountSettings::unlockFolder(const QByteArray &fileId)
{
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    const QByteArray token = account->e2e()->tokenForFolder(fileId);
    auto *unlockJob = new UnlockEncryptFolderApiJob(account, fileId, token);
    connect(unlockJob, &UnlockEncryptFolderApiJob::success, this, &AccountSettings::slotUnlockFolderSuccess);
    connect(unlockJob, &UnlockEncryptFolderApiJob::error, this, &AccountSettings::slotUnlockFolderError);
    unlockJob->start();
}

// Together with the error slot below this is where the chain ends, so both drop the remembered
// path.
void AccountSettings::slotUnlockFolderSuccess(const QByteArray &fileId)
{
    _encryptingPaths.remove(fileId);
    qCInfo(lcAccountSettings) << "Unlocking success!";
}

void AccountSettings::slotUnlockFolderError(const QByteArray &fileId, int httpReturnCode)
{
    _encryptingPaths.remove(fileId);
    qCInfo(lcAccountSettings) << "Unlocking error!" << httpReturnCode;
}

// ---- folder actions ----

QString AccountSettings::selectedFolderAlias() const
{
    // The current row decides, not the set of selected rows. Code that opens a menu for a folder
    // has to make its row the current one first.
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid())
        return QString();
    return _model->data(selected, FolderStatusDelegate::AliasRole).toString();
}

// Finds the folder afresh from the alias on every call and returns null when no row is current,
// the row has no alias or there is no folder manager. The slots can call it again after a dialog
// to learn whether the folder still exists.
Folder *AccountSettings::selectedFolder() const
{
    const QString alias = selectedFolderAlias();
    FolderMan *folderMan = FolderMan::instance();
    if (alias.isEmpty() || !folderMan)
        return nullptr;
    return folderMan->folder(alias);
}

void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    if (!_accountState)
        return;
    // Handled before the row type is checked, because the add row is no folder row and would be
    // dropped there.
    if (indx.data(FolderStatusDelegate::AddButtonRole).toBool()) {
        if (_model->flags(indx) & Qt::ItemIsEnabled) {
            slotAddFolder();
        } else {
            // A disabled add row answers a click with its tooltip, so the user sees at once why
            // nothing opens.
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this);
        }
        return;
    }
    if (_model->classify(indx) != FolderStatusModel::FolderRow)
        return;

    QTreeView *tv = _ui->_folderList;
    // Rows are laid out in the viewport, and the menu is asked for there too.
    const QPoint pos = tv->viewport()->mapFromGlobal(QCursor::pos());
    const QRect rect = tv->visualRect(indx);
    // The button is painted by the delegate and is no widget, so a click on it is recognised by
    // comparing positions. The same rectangles decide in MouseCursorChanger where the hand cursor
    // appears.
    if (FolderStatusDelegate::optionsButtonRect(rect, layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
        return;
    }
    if (FolderStatusDelegate::errorsListRect(rect).contains(pos)) {
        emit showIssuesList(_accountState);
        return;
    }
    // A click anywhere else on the row opens or closes it, but only while connected, as the
    // subfolders come from the server.
    if (_accountState->isConnected())
        tv->setExpanded(indx, !tv->isExpanded(indx));
}

void AccountSettings::slotAddFolder()
{
    if (!_accountState)
        return;
    // Sync is switched off until the wizard closes; slotFolderWizardAccepted and
    // slotFolderWizardRejected switch it on again. A new way out of the wizard must do the same.
    FolderMan *folderMan = FolderMan::instance();
    // No new sync starts while the wizard is open.
    folderMan->setSyncEnabled(false);

    auto *folderWizard = new FolderWizard(_accountState->account(), this);
    connect(folderWizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(folderWizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    // Returns at once; the outcome arrives in one of the two slots connected above, which also
    // delete the wizard.
    folderWizard->open();
}

void AccountSettings::slotFolderWizardAccepted()
{
    auto *folderWizard = qobject_cast<FolderWizard *>(sender());
    if (!folderWizard)
        return;
    // Only once this slot is done: the warning below runs an event loop of its own.
    const auto deleteWizard = qScopeGuard([folderWizard] { folderWizard->deleteLater(); });
    FolderMan *folderMan = FolderMan::instance();

    qCInfo(lcAccountSettings) << "Folder wizard completed";

    FolderDefinition definition;
    // The local path is a registered wizard field, while the remote path and the exclusion list
    // are handed over as properties of the wizard.
    definition.localPath = FolderDefinition::prepareLocalPath(folderWizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::prepareTargetPath(folderWizard->property("targetPath").toString());

    {
        QDir dir(definition.localPath);
        if (!dir.exists()) {
            qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
            // Creates the directory itself along with any missing parents.
            if (!dir.mkpath(QStringLiteral("."))) {
                QMessageBox::warning(this, tr("Folder creation failed"),
                    tr("<p>Could not create local folder <i>%1</i>.</p>").arg(QDir::toNativeSeparators(definition.localPath)));
                // Leaving early must not leave sync switched off for all the other folders.
                folderMan->setSyncEnabled(true);
                return;
            }
        }
    }
    FileSystem::setFolderMinimumPermissions(definition.localPath);
    Utility::setupFavLink(definition.localPath);

    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    // The class id stays null unless folders are shown in the navigation pane.
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    const QStringList selectiveSyncBlackList = folderWizard->property("selectiveSyncBlackList").toStringList();

    folderMan->setSyncEnabled(true);
    Folder *f = folderMan->addFolder(_accountState, definition);
    if (f) {
        // Both lists are written before anything is scheduled, so the first sync already leaves
        // out what the user unticked.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
        // The user chose at once: every folder that is not left out counts as confirmed.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, QStringList(QStringLiteral("/")));
        folderMan->scheduleAllFolders();
        // Makes the model rebuild its rows, which brings the new folder into the tree.
        emit folderChanged();
    }
}

// Cancelling creates nothing, so all that is left is to drop the wizard and undo the sync stop
// made in slotAddFolder.
void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    if (sender())
        sender()->deleteLater();
    FolderMan::instance()->setSyncEnabled(true);
}

void AccountSettings::doExpand()
{
    // Depth 0 opens the top-level rows, which shows the direct subfolders of every folder but
    // nothing deeper.
    _ui->_folderList->expandToDepth(0);
}

void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTreeView *tv = _ui->_folderList;
    // The position is in viewport coordinates, both when Qt sends the signal and when
    // slotFolderListClicked calls this for the options button.
    const QModelIndex index = tv->indexAt(pos);
    if (!index.isValid())
        return;
    switch (_model->classify(index)) {
    case FolderStatusModel::SubfolderRow:
        slotSubfolderContextMenuRequested(index, pos);
        return;
    case FolderStatusModel::FolderRow:
        break;
    case FolderStatusModel::AddFolderRow:
    case FolderStatusModel::LabelRow:
        return;
    }

    // The slots behind the entries find their folder through the current row, so the row under the
    // mouse must become current before any of them can run.
    tv->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusDelegate::AliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusDelegate::PausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusDelegate::AccountConnectedRole).toBool();
    FolderMan *folderMan = FolderMan::instance();

    auto *menu = new QMenu(tv);
    // The menu is opened with popup(), which returns at once, so it cannot live on the stack and
    // deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);

    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (folder && folder->waitsForAnswer()) {
        // The row says the folder waits for an answer; its question may be behind other windows.
        connect(menu->addAction(tr("Show the question")), &QAction::triggered, this, [alias] {
            // The alias is captured instead of the pointer, because the folder may be removed
            // while the menu is open.
            if (Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr)
                f->showQuestion();
        });
    }

    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);

    // Leads to the check boxes by expanding the tree, so it is pointless on an open row and
    // disabled without a connection.
    if (!tv->isExpanded(index)) {
        QAction *ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::doExpand);
    }

    if (!folderPaused) {
        // For the folder that is syncing the same slot acts as a restart, so just the label
        // differs.
        const bool isCurrent = folder && folderMan->currentSyncFolder() == folder;
        QAction *ac = menu->addAction(isCurrent ? tr("Restart sync") : tr("Force sync now"));
        connect(ac, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
        ac->setEnabled(folder && folder->canSync());
    }

    // One slot serves both labels, as it inverts whatever the pause state is when it runs.
    connect(menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync")), &QAction::triggered, this,
        &AccountSettings::slotEnableCurrentFolder);
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this,
        &AccountSettings::slotRemoveCurrentFolder);
    // The size hint is used because a menu that has not been shown yet has no final size.
    menu->popup(menuPositionInside(window(), tv->viewport()->mapToGlobal(pos), menu->sizeHint()));
}

void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &pos)
{
    // This menu opens at the mouse pointer. It runs with exec(), which blocks until it closes, so
    // it can live on the stack, unlike the folder menu.
    Q_UNUSED(pos)
    QMenu menu;
    QAction *ac = menu.addAction(tr("Open folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);
    const QString fileName = _model->data(index, FolderStatusDelegate::LocalPathRole).toString();
    // A subfolder can be listed from the server without being on this machine, for instance when
    // it is left out of the sync; there is nothing to open then.
    if (!QFile::exists(fileName))
        ac->setEnabled(false);

    const FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index);
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    // Offered only when the row has a record, the server supports end-to-end encryption and the
    // folder is not encrypted already.
    if (info && account->capabilities().clientSideEncryptionAvaliable()
        && !account->e2e()->isFolderEncrypted(info->_path)) {
        QAction *encrypt = menu.addAction(tr("Encrypt"));
        // The record is looked up again when the entry is chosen: the tree may change while the menu is open.
        const QPersistentModelIndex persistent(index);
        connect(encrypt, &QAction::triggered, this, [this, persistent] {
            if (persistent.isValid())
                slotMarkSubfolderEncrypted(_model->infoForIndex(persistent));
        });
    }
    menu.exec(QCursor::pos());
}

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    // The current row need not be a subfolder, as it may have changed since the menu was opened.
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubfolderRow)
        return;
    const QString fileName = _model->data(selected, FolderStatusDelegate::LocalPathRole).toString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *selected = selectedFolder();
    if (!selected)
        return;
    // A folder that cannot run now (it waits for an answer, is refused, or its account is not connected) would
    // stop the folder that syncs for nothing.
    if (!selected->canSync()) {
        qCInfo(lcAccountSettings) << "The folder" << selected->alias() << "cannot sync now, nothing is forced";
        // Brings up the folder's question, as an open question is one of the reasons why it cannot
        // sync.
        selected->showQuestion();
        return;
    }
    // The folder that is syncing goes to the back of the queue, the chosen one to its front.
    if (Folder *current = folderMan->currentSyncFolder()) {
        // The syncing folder was read before it is stopped, so that it can still be queued again.
        // With A syncing and B chosen, A is stopped and queued and B is put ahead of it. When the
        // chosen folder is itself the one syncing, it goes through both calls and so starts over.
        folderMan->terminateSyncProcess();
        folderMan->scheduleFolder(current);
    }
    folderMan->scheduleFolderNext(selected);
}

void AccountSettings::slotEnableCurrentFolder()
{
    Folder *folder = selectedFolder();
    if (!folder)
        return;
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << folder->alias();

    // Read once before the question and inverted at the end, so the click does what its label
    // promised even if the state changes while the box is open.
    const bool paused = folder->syncPaused();
    bool terminate = false;
    // Asked only when pausing a busy folder; resuming, or pausing an idle one, goes ahead without
    // a question.
    if (!paused && folder->isBusy()) {
        QMessageBox msgbox(QMessageBox::Question, tr("Sync Running"),
            tr("The syncing operation is running.<br/>Do you want to terminate it?"),
            QMessageBox::Yes | QMessageBox::No, this);
        msgbox.setWindowFlags(msgbox.windowFlags() | Qt::Sheet);
        msgbox.setDefaultButton(QMessageBox::Yes);
        // Anything but Yes leaves the folder running and not paused.
        if (msgbox.exec() != QMessageBox::Yes)
            return;
        terminate = true;
    }
    // The folder may have been removed while the question was open.
    folder = selectedFolder();
    if (!folder)
        return;
    // The sync may have finished by itself while the question was open, and then there is nothing
    // to stop.
    if (terminate && folder->isBusy())
        folder->slotTerminateSync();
    folder->setSyncPaused(!paused);
    _model->slotUpdateFolderState(folder);
}

void AccountSettings::slotRemoveCurrentFolder()
{
    Folder *folder = selectedFolder();
    if (!folder)
        return;
    // Copied before the question, because the folder pointer cannot be relied on afterwards.
    const QString alias = folder->alias();
    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;

    QMessageBox messageBox(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("Removing the connection will delete all synced files from your desktop and will no longer sync. "
           "Are you sure you want to proceed?"),
        QMessageBox::NoButton, this);
    QPushButton *yesButton = messageBox.addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    messageBox.addButton(tr("Cancel"), QMessageBox::NoRole);
    messageBox.exec();
    if (messageBox.clickedButton() != yesButton)
        return;

    // Looked up again: the folder may have gone while the question was open.
    folder = FolderMan::instance()->folder(alias);
    if (!folder)
        return;
    FolderMan::instance()->removeFolder(folder);
    // The model rebuilds its rows and drops the one of the removed folder.
    emit folderChanged();
}

void AccountSettings::slotScheduleCurrentFolder()
{
    if (Folder *folder = selectedFolder())
        FolderMan::instance()->scheduleFolder(folder);
}

void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (Folder *folder = selectedFolder()) {
        // Set before scheduling, so that the run queued by the next line already does the full
        // remote discovery.
        folder->journalDb().forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

// ---- selective sync panel ----

void AccountSettings::refreshSelectiveSyncStatus()
{
    // Unapplied edits show the panel only with a connection. Undecided folders, found below, show
    // it regardless.
    bool shouldBeVisible = _model->isDirty() && _accountState && _accountState->isConnected();

    QString msg;
    // Counts across all folders of the account, so the comma is set before every name but the very
    // first.
    int cnt = 0;
    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() != _accountState)
                continue;
            bool ok = false;
            const QStringList undecidedList =
                folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
            for (const QString &entry : undecidedList) {
                if (cnt++)
                    msg += QLatin1String(", ");
                // The trailing slash is cut off for the lookup and for display: "Photos/" becomes
                // "Photos".
                QString myFolder = entry;
                if (myFolder.endsWith(QLatin1Char('/')))
                    myFolder.chop(1);
                const QModelIndex theIndx = _model->indexForPath(folder, myFolder);
                if (theIndx.isValid()) {
                    // For the path "Photos" in the folder with alias "3" the link target is
                    // "Photos?folder=3", which slotLinkActivated splits again. The format has to
                    // stay the same in both places.
                    msg += QStringLiteral("<a href=\"%1?folder=%2\">%1</a>")
                               .arg(Utility::escape(myFolder), Utility::escape(folder->alias()));
                } else {
                    // Not in the tree yet: no place to jump to.
                    msg += Utility::escape(myFolder);
                }
            }
        }
    }

    // The panel has two faces that exclude each other: the buttons for edited check boxes, and the
    // notice with the undecided folders and its own buttons. The notice wins when both would
    // apply.
    if (msg.isEmpty()) {
        _ui->selectiveSyncButtons->setVisible(true);
        _ui->bigFolderUi->setVisible(false);
    } else {
        const ConfigFile cfg;
        // The wording follows the settings: without the confirmation for external storage only
        // size can be the reason, with it but no size limit only external storage can, and with
        // both on either one can.
        const QString info = !cfg.confirmExternalStorage()
            ? tr("There are folders that were not synchronized because they are too big: ")
            : !cfg.newBigFolderSizeLimit().first
                ? tr("There are folders that were not synchronized because they are external storages: ")
                : tr("There are folders that were not synchronized because they are too big or external storages: ");
        _ui->selectiveSyncNotification->setText(info + msg);
        _ui->selectiveSyncButtons->setVisible(false);
        _ui->bigFolderUi->setVisible(true);
        shouldBeVisible = true;
    }

    _ui->selectiveSyncApply->setEnabled(_model->isDirty() || !msg.isEmpty());
    // Asks whether the panel itself was hidden. isVisible() would also be false while the whole
    // page is out of view, and the panel would then be taken for closed.
    const bool wasVisible = !_ui->selectiveSyncStatus->isHidden();
    if (wasVisible != shouldBeVisible) {
        const QSize hint = _ui->selectiveSyncStatus->sizeHint();
        if (shouldBeVisible) {
            // Starts from zero height so that the panel grows into view instead of appearing at
            // full size.
            _ui->selectiveSyncStatus->setMaximumHeight(0);
            _ui->selectiveSyncStatus->setVisible(true);
        }
        // No start value is set, so the animation begins at the present maximum height. It is a
        // child of the panel and goes with it.
        auto *anim = new QPropertyAnimation(_ui->selectiveSyncStatus, "maximumHeight", _ui->selectiveSyncStatus);
        anim->setEndValue(shouldBeVisible ? hint.height() : 0);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        // Connecting after the start is early enough, since the animation needs the event loop to
        // advance. It is deleted later and not at once, so the handler may still use it.
        connect(anim, &QPropertyAnimation::finished, [anim, shouldBeVisible] {
            auto *panel = qobject_cast<QWidget *>(anim->targetObject());
            if (!panel)
                return;
            // Lifts the limit left by the animation; otherwise the panel could not grow when its
            // text gets longer.
            panel->setMaximumHeight(QWIDGETSIZE_MAX);
            // Hidden only after it has shrunk, as hiding it at the start would cut the animation
            // short.
            if (!shouldBeVisible)
                panel->hide();
        });
    }
}

void AccountSettings::slotLinkActivated(const QString &link)
{
    // The links of the big-folder notice read "<path>?folder=<alias>".
    const QStringList li = link.split(QStringLiteral("?folder="));
    // Any link without the separator is ignored. "Photos/Trips?folder=3" gives the path
    // "Photos/Trips" and the alias "3".
    if (li.count() < 2)
        return;
    QString myFolder = li[0];
    const QString alias = li[1];
    if (myFolder.endsWith(QLatin1Char('/')))
        myFolder.chop(1);

    FolderMan *folderMan = FolderMan::instance();
    Folder *f = folderMan ? folderMan->folder(alias) : nullptr;
    if (!f)
        return;
    // An empty path stands for the folder's own row. It is expanded before the subfolder is looked
    // up, as its rows may be loaded only when it opens.
    const QModelIndex folderIndx = _model->indexForPath(f, QString());
    if (!_ui->_folderList->isExpanded(folderIndx))
        _ui->_folderList->setExpanded(folderIndx, true);

    const QModelIndex indx = _model->indexForPath(f, myFolder);
    if (indx.isValid()) {
        // Walks up from the found row and opens every ancestor, since a row below a closed one
        // cannot be scrolled to.
        for (QModelIndex parent = indx.parent(); parent.isValid(); parent = parent.parent()) {
            if (!_ui->_folderList->isExpanded(parent))
                _ui->_folderList->setExpanded(parent, true);
        }
        // In single selection mode making the row current also selects it, so the user sees which
        // one was meant.
        _ui->_folderList->setSelectionMode(QAbstractItemView::SingleSelection);
        _ui->_folderList->setCurrentIndex(indx);
        _ui->_folderList->scrollTo(indx);
    } else {
        // Rows further down may not be loaded yet. The folder stays expanded, but there is no row
        // to jump to.
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << myFolder;
    }
}

// ---- mouse cursor ----

MouseCursorChanger::MouseCursorChanger(QTreeView *folderList, FolderStatusModel *model, QObject *parent)
    : QObject(parent)
    , _folderList(folderList)
    , _model(model)
{
}

// Gives the painted buttons the feel of real ones by switching the tree's cursor to a hand above
// them. It only watches: the event is passed to the base class, which does not consume it, so the
// tree still handles its own hovering.
bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove) {
        // Starts from the arrow on every move, so the hand disappears as soon as the mouse leaves
        // a button.
        Qt::CursorShape shape = Qt::ArrowCursor;
        const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
        const QModelIndex index = _folderList->indexAt(pos);
        // Only folder rows have the error list and the options button, so other rows and empty
        // space keep the arrow.
        if (index.isValid() && _model->classify(index) == FolderStatusModel::FolderRow) {
            const QRect rect = _folderList->visualRect(index);
            if (FolderStatusDelegate::errorsListRect(rect).contains(pos)
                || FolderStatusDelegate::optionsButtonRect(rect, _folderList->layoutDirection()).contains(pos)) {
                shape = Qt::PointingHandCursor;
            }
        }
        _folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace KZM
