#pragma once

#include "account.h"
#include "remotepermissions.h"

#include <QMap>
#include <QNetworkReply>
#include <QStringList>
#include <QTimer>
#include <QWizard>
#include <QWizardPage>

class QTreeWidgetItem;

namespace KZM {

class LsColJob;
class SelectiveSyncWidget;
class Ui_FolderWizardSourcePage;
class Ui_FolderWizardTargetPage;

/** A wizard page that shows its warnings as one rich-text block. */
class FormatWarningsWizardPage : public QWizardPage
{
    Q_OBJECT
protected:
    /** Empty for no warnings; one warning on a line, several as a list, under a bold "Warning:". */
    QString formatWarnings(const QStringList &warnings) const;
};

/** First page: the local folder of the new connection, checked against the folders already synced. */
class FolderWizardLocalPath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardLocalPath(const AccountPtr &account);
    ~FolderWizardLocalPath() override;

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

protected Q_SLOTS:
    void slotChooseLocalFolder();

private:
    QUrl serverIdentity() const;

    AccountPtr _account;
    Ui_FolderWizardSourcePage *_ui;
};

/**
 * Second page: the remote folder, picked from a tree listed from the server as folders are opened, or typed;
 * a new remote folder can be made here. Warns, without blocking, when the folder or one above it is already
 * synced by another connection of the account. Stores the choice in the wizard property "targetPath".
 */
class FolderWizardRemotePath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardRemotePath(const AccountPtr &account);
    ~FolderWizardRemotePath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

protected Q_SLOTS:
    void showWarn(const QString &msg = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &folder);
    void slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error);
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotHandleLsColNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &list, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *item);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);
    void slotTypedPathError(QNetworkReply *reply);

private:
    LsColJob *runLsColJob(const QString &path);
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path);
    bool selectByPath(QString path);
    QIcon getFolderIcon(const QString &path) const;
    QString davPath() const;
    void showListingError(LsColJob *job);

    Ui_FolderWizardTargetPage *_ui;
    AccountPtr _account;
    QTimer _lscolTimer;
    QMap<QString, RemotePermissions> _permissionMap;
    QMap<QString, QString> _ownerMap;
};

/** Last page: which remote subfolders to leave out; stores the black list in "selectiveSyncBlackList". */
class FolderWizardSelectiveSync : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;

    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSync; }

private:
    void resetWidget(const QStringList &blackList);

    SelectiveSyncWidget *_selectiveSync;
};

/**
 * "Add Folder Sync Connection": one more sync connection for an existing account. After acceptance the caller
 * reads the field "sourceFolder" and the properties "targetPath" and "selectiveSyncBlackList".
 */
class FolderWizard : public QWizard
{
    Q_OBJECT
public:
    enum { Page_Source, Page_Target, Page_SelectiveSync };

    FolderWizard(AccountPtr account, QWidget *parent = nullptr);

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_folderWizardSourcePage;
    FolderWizardRemotePath *_folderWizardTargetPage = nullptr;
    FolderWizardSelectiveSync *_folderWizardSelectiveSyncPage;
};

/** The first child of @p parent whose text is exactly @p text, or null. */
QTreeWidgetItem *findFirstChild(QTreeWidgetItem *parent, const QString &text);

} // namespace KZM
