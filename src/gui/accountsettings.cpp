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
#include "theme.h"
#include "utility.h"

#include <KMessageWidget>

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>

#include <cmath>

namespace KZM {

Q_LOGGING_CATEGORY(lcAccountSettings, "corbelle.gui.account.settings", QtInfoMsg)

namespace {

    // Roles of the folder tree's items.
    constexpr int aliasRole = Qt::UserRole + 100;
    constexpr int pausedRole = Qt::UserRole + 106;
    constexpr int accountConnectedRole = Qt::UserRole + 108;

    const char errorStyleSheetC[] = "color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; "
                                    "border-style: solid; border-color: #aaaaaa;border-radius:5px;";

} // namespace

AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::AccountSettings)
    , _accountState(accountState)
    , _quotaInfo(accountState)
{
    _ui->setupUi(this);

    _ui->_folderList->header()->hide();
    _ui->_folderList->setMinimumWidth(400);
    _ui->_folderList->setMouseTracking(true);
    _ui->_folderList->setAttribute(Qt::WA_Hover, true);

    // The account menu.
    _accountMenu = new QMenu(_ui->_accountToolbox);
    QAction *logoutAction = _accountMenu->addAction(tr("Log out"));
    connect(logoutAction, &QAction::triggered, this, &AccountSettings::slotDeleteAccount);
    _ui->_accountToolbox->setText(tr("Account") + QLatin1Char(' '));
    _ui->_accountToolbox->setMenu(_accountMenu);
    _ui->_accountToolbox->setPopupMode(QToolButton::InstantPopup);
    connect(_accountMenu, &QMenu::aboutToShow, this, &AccountSettings::slotMenuBeforeShow);

    // The folder list.
    connect(_ui->_folderList, &QWidget::customContextMenuRequested, this,
        &AccountSettings::slotCustomContextMenuRequested);
    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);
    // Nothing to apply until the tree offers check boxes.
    _ui->selectiveSyncStatus->hide();

    _ui->quotaProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: 5px;text-align: center;}"
                       "QProgressBar::chunk {background-color: %1; width: 1px;}")
            .arg(palette().highlight().color().name()));

    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    slotAccountStateChanged();
    connect(&_quotaInfo, &QuotaInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    ClientSideEncryption *e2e = _accountState->account()->e2e();
    connect(this, &AccountSettings::requesetMnemonic, e2e, &ClientSideEncryption::slotRequestMnemonic);
    connect(e2e, &ClientSideEncryption::showMnemonic, this, &AccountSettings::slotShowMnemonic);
    connect(e2e, &ClientSideEncryption::mnemonicGenerated, this, &AccountSettings::slotNewMnemonicGenerated);
    if (e2e->newMnemonicGenerated())
        slotNewMnemonicGenerated();
    else
        _ui->encryptionMessage->hide();

    customizeStyle();
}

AccountSettings::~AccountSettings()
{
    delete _ui;
}

void AccountSettings::setFolderModel(QAbstractItemModel *model)
{
    _model = model;
    _ui->_folderList->setModel(model);
}

void AccountSettings::slotStyleChanged()
{
    customizeStyle();
}

void AccountSettings::customizeStyle()
{
    QString msg = _ui->connectLabel->text();
    Theme::replaceLinkColorStringBackgroundAware(msg);
    _ui->connectLabel->setText(msg);
}

// ---- status line ----

void AccountSettings::slotAccountStateChanged()
{
    const AccountState::State state = _accountState->state();
    const AccountPtr account = _accountState->account();

    QUrl safeUrl(account->url());
    safeUrl.setPassword(QString());
    const QString server = QStringLiteral("<a href=\"%1\">%2</a>")
                               .arg(Utility::escape(account->url().toString()), Utility::escape(safeUrl.toString()));
    QString serverWithUser = server;
    if (AbstractCredentials *cred = account->credentials()) {
        QString user = account->davDisplayName();
        if (user.isEmpty())
            user = cred->user();
        serverWithUser = tr("%1 as <i>%2</i>").arg(server, Utility::escape(user));
    }

    switch (state) {
    case AccountState::SignedOut:
        showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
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
            connect(cred, &HttpCredentialsGui::authorisationLinkChanged, this,
                &AccountSettings::slotAccountStateChanged, Qt::UniqueConnection);
            url = cred->authorisationLink();
        }
        if (url.isValid()) {
            showConnectionLabel(tr("Obtaining authorization from the browser. "
                                   "<a href='%1'>Click here</a> to re-open the browser.")
                                    .arg(url.toString(QUrl::FullyEncoded)));
        } else {
            showConnectionLabel(tr("Connecting to %1 ...").arg(serverWithUser));
        }
        break;
    }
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
    _ui->_folderList->setItemsExpandable(connected);
    if (!connected && _model) {
        for (int i = 0; i < _model->rowCount(); ++i) {
            const QModelIndex index = _model->index(i, 0);
            if (_ui->_folderList->isExpanded(index))
                _ui->_folderList->setExpanded(index, false);
        }
    }

    if (connected) {
        qCInfo(lcAccountSettings) << "Accout" << account->displayName() << "Client Side Encryption"
                                  << (account->capabilities().clientSideEncryptionAvaliable() ? "true" : "false");
    }
}

void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    if (errors.isEmpty()) {
        QString msg = message;
        Theme::replaceLinkColorStringBackgroundAware(msg);
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QString());
    } else {
        errors.prepend(message);
        QString msg = errors.join(QLatin1String("\n"));
        qCDebug(lcAccountSettings) << msg;
        Theme::replaceLinkColorStringBackgroundAware(msg, QColor(0xbb, 0x4d, 0x4d));
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QLatin1String(errorStyleSheetC));
    }
    _ui->accountStatus->setVisible(!message.isEmpty());
}

// ---- quota ----

void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    if (total > 0) {
        _ui->quotaProgressBar->setVisible(true);
        _ui->quotaProgressBar->setEnabled(true);
        const double percent = double(used) / double(total) * 100;
        _ui->quotaProgressBar->setValue(qMin(int(std::lround(percent)), 100));
        const QString usedStr = Utility::octetsToString(used);
        const QString totalStr = Utility::octetsToString(total);
        _ui->quotaInfoLabel->setText(tr("%1 of %2 in use").arg(usedStr, totalStr));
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
        _quotaInfo.setActive(isVisible());
    }
    if (e->type() == QEvent::Show && _model) {
        // With a single folder there is nothing to choose from: show its subfolders right away.
        if (_model->rowCount() <= 2)
            _ui->_folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// ---- account menu ----

void AccountSettings::slotDeleteAccount()
{
    // A removed account also deletes this page, so the page stays alive through the steps below by being
    // deleted only later.
    const auto choice = [this] {
        QMessageBox messageBox(QMessageBox::Question, tr("Confirm Account Removal"),
            tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
               "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                .arg(_accountState->account()->displayName()),
            QMessageBox::NoButton, this);
        QPushButton *yesButton = messageBox.addButton(tr("Remove connection"), QMessageBox::YesRole);
        messageBox.addButton(tr("Cancel"), QMessageBox::NoRole);
        messageBox.exec();
        return messageBox.clickedButton() == yesButton;
    }();
    if (!choice)
        return;

    // Keeps the state alive through its removal from the account list.
    const AccountStatePtr keep(_accountState);
    AccountManager *manager = AccountManager::instance();
    manager->deleteAccount(_accountState);
    manager->save();
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->slotWipeDatabaseForAccount(_accountState);
}

// ---- end-to-end encryption ----

void AccountSettings::slotNewMnemonicGenerated()
{
    _ui->encryptionMessage->setText(tr("This account supports end-to-end encryption"));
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
    if (_menuShown)
        return;
    if (_accountState->account()->capabilities().clientSideEncryptionAvaliable()) {
        QAction *showMnemonic = _accountMenu->addAction(tr("Show E2E mnemonic"));
        connect(showMnemonic, &QAction::triggered, this, &AccountSettings::requesetMnemonic);
    }
    _menuShown = true;
}

bool AccountSettings::canEncryptOrDecrypt(Folder *folder, const QString &path)
{
    if (folder->syncResult().status() != SyncResult::Success) {
        QMessageBox msgBox;
        msgBox.setText(QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        msgBox.exec();
        return false;
    }

    // Hidden entries do not count: they never leave this machine.
    const QString localPath = folder->path() + path;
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

void AccountSettings::slotMarkSubfolderEncrypted(Folder *folder, const QString &path, const QByteArray &fileId)
{
    if (!folder || !canEncryptOrDecrypt(folder, path))
        return;
    _encryptingPaths.insert(fileId, path);
    auto *job = new SetEncryptionFlagApiJob(_accountState->account(), fileId);
    connect(job, &SetEncryptionFlagApiJob::success, this, &AccountSettings::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &AccountSettings::slotEncryptionFlagError);
    job->start();
}

void AccountSettings::slotEncryptionFlagSuccess(const QByteArray &fileId)
{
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

void AccountSettings::slotEncryptionFlagError(const QByteArray &fileId, int httpErrorCode)
{
    _encryptingPaths.remove(fileId);
    qDebug() << "Error on the encryption flag" << httpErrorCode;
}

void AccountSettings::slotLockForEncryptionSuccess(const QByteArray &fileId, const QByteArray &token)
{
    const AccountPtr account = _accountState->account();
    account->e2e()->setTokenForFolder(fileId, token);

    FolderMetadata emptyMetadata(account);
    const QByteArray encryptedMetadata = emptyMetadata.encryptedMetadata();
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

void AccountSettings::slotLockForEncryptionError(const QByteArray &fileId, int httpErrorCode)
{
    _encryptingPaths.remove(fileId);
    qCInfo(lcAccountSettings) << "Locking error" << httpErrorCode;
}

void AccountSettings::slotUploadMetadataSuccess(const QByteArray &fileId)
{
    unlockFolder(fileId);
}

void AccountSettings::slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    qCInfo(lcAccountSettings) << "Storing the metadata failed" << httpReturnCode;
    unlockFolder(fileId);
}

void AccountSettings::unlockFolder(const QByteArray &fileId)
{
    const AccountPtr account = _accountState->account();
    const QByteArray token = account->e2e()->tokenForFolder(fileId);
    auto *unlockJob = new UnlockEncryptFolderApiJob(account, fileId, token);
    connect(unlockJob, &UnlockEncryptFolderApiJob::success, this, &AccountSettings::slotUnlockFolderSuccess);
    connect(unlockJob, &UnlockEncryptFolderApiJob::error, this, &AccountSettings::slotUnlockFolderError);
    unlockJob->start();
}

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
    const QModelIndex selected = _ui->_folderList->selectionModel()
        ? _ui->_folderList->selectionModel()->currentIndex()
        : QModelIndex();
    if (!selected.isValid())
        return QString();
    return selected.data(aliasRole).toString();
}

Folder *AccountSettings::selectedFolder() const
{
    const QString alias = selectedFolderAlias();
    FolderMan *folderMan = FolderMan::instance();
    if (alias.isEmpty() || !folderMan)
        return nullptr;
    return folderMan->folder(alias);
}

void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTreeView *tv = _ui->_folderList;
    const QModelIndex index = tv->indexAt(pos);
    // Only folder rows carry an alias; subfolder, label and add-folder rows get no folder menu.
    if (!index.isValid() || index.parent().isValid() || index.data(aliasRole).toString().isEmpty())
        return;

    tv->setCurrentIndex(index);
    const QString alias = index.data(aliasRole).toString();
    const bool folderPaused = index.data(pausedRole).toBool();
    const bool folderConnected = index.data(accountConnectedRole).toBool();
    FolderMan *folderMan = FolderMan::instance();

    auto *menu = new QMenu(tv);
    menu->setAttribute(Qt::WA_DeleteOnClose);

    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);

    if (!folderPaused) {
        const bool isCurrent = folderMan && folderMan->currentSyncFolder()
            && folderMan->currentSyncFolder() == folderMan->folder(alias);
        QAction *ac = menu->addAction(isCurrent ? tr("Restart sync") : tr("Force sync now"));
        connect(ac, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
        ac->setEnabled(folderConnected);
    }

    connect(menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync")), &QAction::triggered, this,
        &AccountSettings::slotEnableCurrentFolder);
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this,
        &AccountSettings::slotRemoveCurrentFolder);
    menu->popup(tv->mapToGlobal(pos));
}

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *selected = selectedFolder();
    if (!selected)
        return;
    // The folder that is syncing goes to the back of the queue, the chosen one to its front.
    if (Folder *current = folderMan->currentSyncFolder()) {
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

    const bool paused = folder->syncPaused();
    bool terminate = false;
    if (!paused && folder->isBusy()) {
        QMessageBox msgbox(QMessageBox::Question, tr("Sync Running"),
            tr("The syncing operation is running.<br/>Do you want to terminate it?"),
            QMessageBox::Yes | QMessageBox::No, this);
        msgbox.setWindowFlags(msgbox.windowFlags() | Qt::Sheet);
        msgbox.setDefaultButton(QMessageBox::Yes);
        if (msgbox.exec() != QMessageBox::Yes)
            return;
        terminate = true;
    }
    // The folder may have been removed while the question was open.
    folder = selectedFolder();
    if (!folder)
        return;
    if (terminate && folder->isBusy())
        folder->slotTerminateSync();
    folder->setSyncPaused(!paused);
}

void AccountSettings::slotRemoveCurrentFolder()
{
    Folder *folder = selectedFolder();
    if (!folder)
        return;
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
        folder->journalDb().forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

} // namespace KZM
