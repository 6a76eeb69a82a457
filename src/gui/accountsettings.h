#pragma once

#include "folderstatusmodel.h"
#include "quotainfo.h"

#include <QPointer>
#include <QWidget>

class QMenu;
class QModelIndex;
class QTreeView;
class TestAccountSettings;

namespace KZM {

class AccountState;
class Folder;
class FolderStatusModel;

namespace Ui {
    class AccountSettings;
}

/**
 * The settings page of one account: its connection status with the account menu, the end-to-end-encryption
 * banner, the storage quota, the tree of its sync folders and the panel of pending selective-sync changes and
 * folders left out for their size. Made by the settings window per account and deleted (deferred) when the
 * account goes. Main thread only.
 */
class AccountSettings : public QWidget
{
    Q_OBJECT
public:
    /**
     * @p accountState is not owned. Once the account manager removes it, the page lets go of it (empty tree,
     * no quota polling) and its actions do nothing, until the settings window deletes the page.
     */
    AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;
    QSize sizeHint() const override { return { 800, 500 }; }

    /** The alias of the folder row that is the tree's current item; empty when there is none. */
    QString selectedFolderAlias() const;
    /**
     * Whether the subfolder @p path (relative to the remote root of @p folder, ending in "/") may be encrypted now:
     * the folder's last sync succeeded and the local directory holds no visible entry. Says why not in a message box.
     */
    static bool canEncryptOrDecrypt(Folder *folder, const QString &path);
    bool canEncryptOrDecrypt(const FolderStatusModel::SubFolderInfo *info);

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(KZM::AccountState *account);
    void requesetMnemonic();

public slots:
    void slotAccountStateChanged();
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotStyleChanged();
    AccountState *accountsState() const { return _accountState.data(); }

protected:
    bool event(QEvent *event) override;

protected slots:
    void slotDeleteAccount();
    void slotMenuBeforeShow();
    void slotNewMnemonicGenerated();
    void slotShowMnemonic(const QString &mnemonic);

    void slotCustomContextMenuRequested(const QPoint &pos);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &pos);
    void slotFolderListClicked(const QModelIndex &index);
    void doExpand();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotForceSyncCurrentFolder();
    void slotEnableCurrentFolder();
    void slotRemoveCurrentFolder();
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotAddFolder();
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void refreshSelectiveSyncStatus();
    void slotLinkActivated(const QString &link);

    void slotMarkSubfolderEncrypted(const KZM::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotEncryptionFlagSuccess(const QByteArray &fileId);
    void slotEncryptionFlagError(const QByteArray &fileId, int httpErrorCode);
    void slotLockForEncryptionSuccess(const QByteArray &fileId, const QByteArray &token);
    void slotLockForEncryptionError(const QByteArray &fileId, int httpErrorCode);
    void slotUploadMetadataSuccess(const QByteArray &fileId);
    void slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode);
    void slotUnlockFolderSuccess(const QByteArray &fileId);
    void slotUnlockFolderError(const QByteArray &fileId, int httpReturnCode);

private:
    Q_DISABLE_COPY(AccountSettings)

    void showConnectionLabel(const QString &message, const QStringList &errors = QStringList());
    void customizeStyle();
    Folder *selectedFolder() const;
    /** Starts marking the subfolder @p path of @p folder (server file id @p fileId) as encrypted. */
    void markSubfolderEncrypted(Folder *folder, const QString &path, const QByteArray &fileId);
    void unlockFolder(const QByteArray &fileId);

    void slotAccountRemoved(KZM::AccountState *accountState);

    Ui::AccountSettings *_ui;
    // Null once the account is gone: jobs and the folder manager may still report to the page until its
    // deferred deletion.
    QPointer<AccountState> _accountState;
    FolderStatusModel *_model;
    QuotaInfo _quotaInfo;
    QMenu *_accountMenu = nullptr;
    /** "Log in ...", shown while the account is signed out. */
    QAction *_logInAction = nullptr;
    bool _menuShown = false;
    // Subfolder paths of the encryption runs in progress, by server file id.
    QHash<QByteArray, QString> _encryptingPaths;

    friend class ::TestAccountSettings;
};

/** Shows the pointing hand over the clickable parts of a folder row (options button, error list). */
class MouseCursorChanger : public QObject
{
    Q_OBJECT
public:
    MouseCursorChanger(QTreeView *folderList, FolderStatusModel *model, QObject *parent);
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTreeView *_folderList;
    FolderStatusModel *_model;
};

} // namespace KZM
